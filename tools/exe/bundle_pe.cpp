// Reading Windows images (PE32+): the headers, the sections, the exports and
// imports of a DLL, for every part of the packer; and the header checksum
// that its writer sets. Every offset and count read from the file is checked
// against the file's size before it is used, so a damaged or hostile file
// gives a reason, never a read out of bounds; what is kept of the names is
// bounded too, whatever the tables claim.
//
// Also the build-time check of the application library: an x86-64 DLL that
// exports run_code, and a warning for every DLL that it, or a bundled DLL it
// brings in, imports and that neither the bundle's top folder nor the system
// provides (the launcher looks for DLLs there and nowhere else).
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "bundle_tool.h"

namespace bundle {

namespace {

// What is kept of the imported DLLs' names (the count can be as large as the
// file allows): real images import a few dozen.
constexpr size_t kMaxImportsKept = 256, kMaxImportBytesKept = 16 * 1024;


// True when [offset, offset + size) lies inside a file of `file_size` bytes.
bool Inside(size_t file_size, uint64_t offset, uint64_t size) {
  return offset <= file_size && size <= file_size - offset;
}

// A NUL-terminated name at `rva`, at most `limit` characters, printable ASCII.
bool NameAt(const std::vector<uint8_t>& file, const PeImage& pe, uint32_t rva, std::string& name) {
  constexpr size_t kLimit = 512;
  name.clear();
  size_t at;
  if (!RvaToOffset(pe, rva, 1, at)) return false;
  size_t room = std::min(file.size() - at, kLimit + 1);
  const uint8_t* end = static_cast<const uint8_t*>(memchr(&file[at], 0, room));
  if (!end) return false;
  for (const uint8_t* p = &file[at]; p < end; ++p)
    if (*p < 0x20 || *p > 0x7E) return false;
  name.assign(reinterpret_cast<const char*>(&file[at]), end - &file[at]);
  return true;
}

std::string ReadExports(const std::vector<uint8_t>& file, PeImage& pe) {
  const PeDirectory& dir = pe.directories[kExportDirectory];
  if (dir.rva == 0 && dir.size == 0) return "";
  size_t at;
  if (!RvaToOffset(pe, dir.rva, 40, at)) return "its export directory lies outside the file";
  uint32_t names = LittleEndian32(&file[at + 24]);
  uint32_t name_table = LittleEndian32(&file[at + 32]);
  // Every name takes a 4-byte pointer: a count beyond the file is damage.
  if (names > file.size() / 4) return "its export directory claims more names than the file can hold";
  size_t table = 0;
  if (names && !RvaToOffset(pe, name_table, 4ull * names, table)) return "its export name table lies outside the file";
  // Only run_code matters, so no name is kept: a hostile image can point
  // every entry of the table at one long name.
  std::string name;
  for (uint32_t i = 0; i < names; ++i) {
    if (!NameAt(file, pe, LittleEndian32(&file[table + 4ull * i]), name)) return "an export name is damaged";
    pe.exports_run_code |= name == "run_code";
  }
  return "";
}

std::string ReadImports(const std::vector<uint8_t>& file, PeImage& pe) {
  const PeDirectory& dir = pe.directories[kImportDirectory];
  if (dir.rva == 0 && dir.size == 0) return "";
  // Each DLL is kept once, and only so many: the descriptors of a hostile
  // image can repeat one long name as often as the file has room.
  std::set<std::string> kept;
  size_t kept_bytes = 0;
  // Descriptors of 20 bytes up to an all-zero one.
  for (uint64_t i = 0;; ++i) {
    size_t at;
    if (i > file.size() / 20 || !RvaToOffset(pe, dir.rva + 20 * i, 20, at))
      return "its import directory runs past the end of the file";
    bool zero = true;
    for (int k = 0; k < 20; ++k) zero &= file[at + k] == 0;
    if (zero) return "";
    std::string name;
    if (!NameAt(file, pe, LittleEndian32(&file[at + 12]), name)) return "the name of an imported DLL is damaged";
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (kept.count(folded)) continue;
    if (kept.size() >= kMaxImportsKept || kept_bytes + name.size() > kMaxImportBytesKept) {
      ++pe.imports_more;
      continue;
    }
    kept.insert(folded);
    kept_bytes += name.size();
    pe.imports.push_back(name);
  }
}

// The data directories of an optional header of `size` bytes at `optional`
// whose count lies at `count_at` and whose table at `table_at`.
void ReadDirectories(const uint8_t* optional, size_t size, size_t count_at, size_t table_at, PeImage& pe) {
  if (count_at + 4 > size) return;
  uint32_t count = LittleEndian32(optional + count_at);
  for (uint32_t i = 0; i < count && i < 16 && table_at + 8 * (i + 1) <= size; ++i) {
    pe.directories[i].rva = LittleEndian32(optional + table_at + 8 * i);
    pe.directories[i].size = LittleEndian32(optional + table_at + 8 * i + 4);
  }
}

}  // namespace

bool RvaToOffset(const PeImage& pe, uint64_t rva, uint64_t size, size_t& offset) {
  for (const PeSection& s : pe.sections) {
    uint64_t extent = s.raw_size < s.virtual_size || s.virtual_size == 0 ? s.raw_size : s.virtual_size;
    if (rva >= s.rva && rva - s.rva <= extent && size <= extent - (rva - s.rva)) {
      uint64_t at = s.raw_offset + (rva - s.rva);
      if (!Inside(pe.file_size, at, size)) return false;
      offset = static_cast<size_t>(at);
      return true;
    }
  }
  return false;
}

std::string ReadPeHeaders(const uint8_t* data, size_t size, PeImage& pe) {
  pe = PeImage{};
  pe.file_size = size;
  if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return "no MZ header";
  uint32_t at = LittleEndian32(data + 0x3C);
  if (!Inside(size, at, kPeOptionalHeader) || memcmp(data + at, "PE\0\0", 4) != 0) return "no PE header";
  pe.header_offset = at;
  pe.machine = LittleEndian16(data + at + kPeMachine);
  uint16_t sections = LittleEndian16(data + at + kPeSectionCount);
  pe.timestamp = LittleEndian32(data + at + kPeTimeStamp);
  pe.optional_size = LittleEndian16(data + at + kPeOptionalSize);
  pe.characteristics = LittleEndian16(data + at + kPeCharacteristics);
  size_t optional = pe.optional_offset = at + kPeOptionalHeader;
  if (!Inside(size, optional, pe.optional_size) || pe.optional_size < 2) return "optional header cut short";
  pe.magic = LittleEndian16(data + optional);
  if (pe.magic == kPe32PlusMagic) {
    if (pe.optional_size < kOptionalDirectories) return "optional header cut short";
    pe.section_alignment = LittleEndian32(data + optional + kOptionalSectionAlignment);
    pe.file_alignment = LittleEndian32(data + optional + kOptionalFileAlignment);
    pe.subsystem = LittleEndian16(data + optional + kOptionalSubsystem);
    pe.checksum_offset = optional + kOptionalChecksum;
    ReadDirectories(data + optional, pe.optional_size, kOptionalDirectoryCount, kOptionalDirectories, pe);
  } else if (pe.magic == kPe32Magic) {
    // A 32-bit image: only its directories are read (a bundle may carry
    // one, and `info` tells whether it is signed).
    ReadDirectories(data + optional, pe.optional_size, kOptional32DirectoryCount, kOptional32Directories, pe);
  }
  size_t table = optional + pe.optional_size;
  if (!Inside(size, table, uint64_t{kSectionHeaderSize} * sections)) return "section table cut short";
  for (uint16_t i = 0; i < sections; ++i) {
    PeSection section;
    section.header_offset = table + kSectionHeaderSize * i;
    const uint8_t* s = data + section.header_offset;
    section.name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
    section.virtual_size = LittleEndian32(s + kSectionVirtualSize);
    section.rva = LittleEndian32(s + kSectionRva);
    section.raw_size = LittleEndian32(s + kSectionRawSize);
    section.raw_offset = LittleEndian32(s + kSectionRawOffset);
    section.characteristics = LittleEndian32(s + kSectionCharacteristics);
    pe.sections.push_back(section);
  }
  return "";
}

std::string ReadPeImage(const std::vector<uint8_t>& file, PeImage& pe) {
  std::string missing = ReadPeHeaders(file.data(), file.size(), pe);
  if (missing == "no MZ header" || missing == "no PE header") return "not a Windows image (" + missing + ")";
  if (!missing.empty()) return "a damaged Windows image (" + missing + ")";
  for (const PeSection& section : pe.sections)
    if (section.raw_size && !Inside(file.size(), section.raw_offset, section.raw_size))
      return "a damaged Windows image (section '" + section.name + "' lies beyond the end of the file)";
  if (pe.magic != kPe32PlusMagic) return "";  // not ours to read further
  std::string why = ReadExports(file, pe);
  if (why.empty()) why = ReadImports(file, pe);
  return why.empty() ? "" : "a damaged Windows image: " + why;
}

uint32_t PeChecksum(const std::vector<uint8_t>& file, size_t field) {
  uint64_t total = 0;
  size_t even = file.size() & ~static_cast<size_t>(1);
  for (size_t i = 0; i < even; i += 2) total += LittleEndian16(&file[i]);
  if (file.size() & 1) total += file.back();
  total -= LittleEndian16(&file[field]) + LittleEndian16(&file[field + 2]);
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<uint32_t>(total + ((file.size() + 1) & ~static_cast<size_t>(1)));
}

bool IsSystemDll(const std::string& name) {
  // DLLs that every Windows from 7 on has in its system folder (Wine too).
  // The C/C++ run times of compilers are not among them: msvcp140.dll,
  // vcruntime140.dll, libstdc++-6.dll and the like ship with the application.
  static const char* const kSystem[] = {
      "advapi32.dll", "avrt.dll",      "bcrypt.dll",     "cfgmgr32.dll",  "comctl32.dll",  "comdlg32.dll",
      "crypt32.dll",  "d2d1.dll",      "d3d11.dll",      "d3d12.dll",     "d3d9.dll",      "d3dcompiler_47.dll",
      "dbghelp.dll",  "dnsapi.dll",    "dwmapi.dll",     "dwrite.dll",    "dxgi.dll",      "gdi32.dll",
      "gdiplus.dll",  "hid.dll",       "imm32.dll",      "iphlpapi.dll",  "kernel32.dll",  "kernelbase.dll",
      "mpr.dll",      "msimg32.dll",   "msvcrt.dll",     "mswsock.dll",   "ncrypt.dll",    "netapi32.dll",
      "normaliz.dll", "ntdll.dll",     "ole32.dll",      "oleacc.dll",    "oleaut32.dll",  "opengl32.dll",
      "powrprof.dll", "propsys.dll",   "psapi.dll",      "rpcrt4.dll",    "secur32.dll",   "setupapi.dll",
      "shcore.dll",   "shell32.dll",   "shlwapi.dll",    "ucrtbase.dll",  "urlmon.dll",    "user32.dll",
      "userenv.dll",  "usp10.dll",     "uxtheme.dll",    "version.dll",   "winhttp.dll",   "wininet.dll",
      "winmm.dll",    "winspool.drv",  "wintrust.dll",   "wldap32.dll",   "ws2_32.dll",    "wtsapi32.dll",
      "xinput1_4.dll", "dinput8.dll",  "dsound.dll",     "winusb.dll",    "credui.dll",    "msi.dll",
  };
  for (const char* s : kSystem)
    if (strcasecmp(s, name.c_str()) == 0) return true;
  // API sets: names the system resolves to its own DLLs.
  return strncasecmp(name.c_str(), "api-ms-win-", 11) == 0 || strncasecmp(name.c_str(), "ext-ms-", 7) == 0;
}

std::string MainLibraryFault(const std::string& display_name, const std::vector<uint8_t>& file,
                             const std::vector<std::string>& top_files, const TopFileReader& read_top,
                             std::vector<std::string>& warnings) {
  PeImage pe;
  std::string why = ReadPeImage(file, pe);
  std::string subject = "main library '" + display_name + "'";
  if (!why.empty()) return subject + " is " + why;
  if (pe.machine != kMachineX64 || pe.magic != kPe32PlusMagic) {
    char machine[16];
    snprintf(machine, sizeof machine, "0x%04X", pe.machine);
    return subject + " is not built for x86-64 (machine " + machine +
           "); the launcher is a 64-bit program and loads 64-bit DLLs only";
  }
  if (!(pe.characteristics & 0x2000)) return subject + " is a program, not a DLL; build it as a DLL (-shared)";
  if (!pe.exports_run_code)
    return subject + " does not export run_code; declare it as extern \"C\" __declspec(dllexport) "
           "int run_code(int argc, wchar_t **argv, const wchar_t *libraryPath)";

  // The imports of the main library, and of every bundled DLL it brings in.
  std::vector<std::pair<std::string, PeImage>> pending = {{display_name, pe}};
  std::vector<std::string> seen = {display_name};
  while (!pending.empty()) {
    std::string importer = pending.back().first;
    std::vector<std::string> imports = pending.back().second.imports;
    size_t unread = pending.back().second.imports_more;
    pending.pop_back();
    if (unread)
      warnings.push_back("'" + importer + "' has " + std::to_string(unread) + " more import entries than are checked "
                         "(the first " + std::to_string(kMaxImportsKept) + " distinct DLLs are); no real DLL imports "
                         "that many, so check how it was built");
    for (const auto& imported : imports) {
      if (IsSystemDll(imported)) continue;
      const std::string* bundled = nullptr;
      for (const auto& f : top_files)
        if (strcasecmp(f.c_str(), imported.c_str()) == 0) bundled = &f;
      if (!bundled) {
        warnings.push_back("'" + importer + "' imports '" + imported +
                           "', which is neither in the top folder of the application nor a system DLL; the "
                           "executable will fail to load it unless every user's system provides it (link that "
                           "library statically or put the DLL beside the main library)");
        continue;
      }
      bool known = false;
      for (const auto& s : seen) known |= strcasecmp(s.c_str(), bundled->c_str()) == 0;
      if (known) continue;
      seen.push_back(*bundled);
      std::vector<uint8_t> data;
      PeImage dependency;
      if (!read_top(*bundled, data) || !ReadPeImage(data, dependency).empty() || dependency.machine != kMachineX64 ||
          dependency.magic != kPe32PlusMagic)
        warnings.push_back("'" + *bundled + "', imported by '" + importer +
                           "', is not an x86-64 Windows DLL; the executable will fail to load it");
      else
        pending.emplace_back(*bundled, dependency);
    }
  }
  return "";
}

}  // namespace bundle
