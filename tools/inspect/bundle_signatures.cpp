// The executables an application carries and whether each is signed: for
// `info` on a launcher, a blob or a folder, and for `exe --require-signed`.
//
// An executable is any file that is a PE image, whatever its name (a .pyd or
// a DLL without extension loads like any other). Signed here means that the
// image carries a certificate table, as Authenticode signing adds: whether
// the signature is valid and trusted is for Windows to judge when the file
// loads. Smart App Control, WDAC and AppLocker's publisher rules check every
// image that loads, so an unsigned DLL inside a signed launcher is blocked.
#include <algorithm>

#include "bundle_tool.h"
#include "cli/tool_output.h"
#include "fs/file_system.h"

namespace bundle {

namespace {

// The headers of real images fit in their first 4 KiB; this leaves room and
// bounds what is held of each file.
constexpr size_t kHeadLimit = kExecutableHeadLimit;

// Whether the file whose first bytes are `head` (of `size` bytes in all) is
// a PE image, and if so its kind and whether it carries a certificate table.
bool ExecutableOf(const std::vector<uint8_t>& head, uint64_t size, InsideExecutable& found) {
  PeImage pe;
  std::string missing = ReadPeHeaders(head.data(), head.size(), pe);
  if (missing == "no MZ header" || missing == "no PE header") return false;
  if (!missing.empty()) {
    found.kind = "damaged";  // Windows would refuse to load it too
    found.has_signature = false;
    return true;
  }
  found.kind = pe.characteristics & 0x2000 ? "DLL" : "EXE";
  // The certificate table's place is a file offset, not an address.
  const PeDirectory& table = pe.directories[kCertificateDirectory];
  found.has_signature = table.rva != 0 && table.size >= 8 && table.rva <= size && table.size <= size - table.rva;
  return true;
}

// The first kHeadLimit bytes of the file at `path` and its size.
std::string ReadHead(const std::string& path, std::vector<uint8_t>& head, uint64_t& size) {
  fs::Handle file;
  std::string why = fs::OpenForReading(path, file);
  if (!why.empty()) return why;
  bool regular = false;
  why = fs::SizeOf(file, regular, size);
  if (why.empty() && !regular) why = "not a regular file";
  head.resize(kHeadLimit);
  size_t done = 0;
  while (why.empty() && done < head.size()) {
    size_t got = 0;
    why = fs::Read(file, head.data() + done, head.size() - done, &got);
    if (got == 0) break;
    done += got;
  }
  head.resize(done);
  fs::Close(file);
  return why;
}

// Walks `relative` below `top` in name order, as `exe` would carry it:
// links to files are read through, links to folders are not entered.
std::string WalkFolder(const std::string& top, const std::string& relative, std::vector<InsideExecutable>& found) {
  std::string path = relative.empty() ? top : top + "/" + relative;
  std::vector<std::string> names;
  std::string why = fs::ListFolder(path, names);
  if (!why.empty()) return "cannot list '" + DisplayPath(path) + "': " + why;
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    fs::Entry entry;
    if (!fs::Examine(top + "/" + rel, entry).empty()) continue;
    if (entry.kind == fs::Kind::kFolder && !entry.link) {
      why = WalkFolder(top, rel, found);
      if (!why.empty()) return why;
    } else if (entry.kind == fs::Kind::kFile) {
      std::vector<uint8_t> head;
      uint64_t size = 0;
      why = ReadHead(top + "/" + rel, head, size);
      if (!why.empty()) return "cannot read '" + DisplayPath(rel) + "': " + why;
      InsideExecutable e;
      if (!ExecutableOf(head, size, e)) continue;
      e.name = DisplayPath(rel);
      std::replace(e.name.begin(), e.name.end(), '/', '\\');  // as the bundle names it
      found.push_back(e);
    }
  }
  return "";
}

}  // namespace

std::string BlobExecutables(const uint8_t* blob, size_t length, std::vector<InsideExecutable>& found) {
  return BlobFileHeads(blob, length, kHeadLimit,
                       [&](const std::u16string& name, uint64_t size, const std::vector<uint8_t>& head) {
                         InsideExecutable e;
                         if (!ExecutableOf(head, size, e)) return;
                         e.name = DisplayName(name);
                         found.push_back(e);
                       });
}

bool ExecutableOfHead(const std::u16string& name, const std::vector<uint8_t>& head, uint64_t size,
                      InsideExecutable& found) {
  if (!ExecutableOf(head, size, found)) return false;
  found.name = DisplayName(name);
  return true;
}

std::string FolderExecutables(const std::string& dir, std::vector<InsideExecutable>& found) {
  return WalkFolder(dir, "", found);
}

void PrintExecutables(const std::vector<InsideExecutable>& found) {
  size_t with = 0;
  for (const auto& e : found) with += e.has_signature;
  Print("executables:    %llu (DLL or EXE images), %llu with an Authenticode signature\n",
        static_cast<unsigned long long>(found.size()), static_cast<unsigned long long>(with));
  Print("                (a certificate table is present; whether it is valid is for Windows to judge)\n");
  for (const auto& e : found)
    Print("  %-9s %-7s %s\n", e.has_signature ? "signed" : "unsigned", e.kind, e.name.c_str());
}

int ContentsInfoCommand(const std::string& path) {
  fs::Entry entry;
  std::vector<InsideExecutable> found;
  std::string why = fs::Examine(path, entry);
  if (why.empty() && entry.kind == fs::Kind::kFolder) {
    why = FolderExecutables(path, found);
    if (why.empty()) Print("folder:         %s\n", DisplayPath(path).c_str());
  } else {
    std::vector<uint8_t> file;
    BlobLocation where;
    why = ReadWholeFile(path, file);
    if (why.empty()) why = LocateBlob(file, where);
    if (why.empty()) why = BlobExecutables(file.data() + where.offset, where.length, found);
    if (why.empty()) Print("blob:           %llu bytes\n", static_cast<unsigned long long>(where.length));
  }
  if (!why.empty()) {
    Complain("info", "%s", why.c_str());
    return kExitRefused;
  }
  PrintExecutables(found);
  return kExitOk;
}

std::string UnsignedExecutablesFault(const std::vector<InsideExecutable>& found) {
  std::string names;
  size_t count = 0;
  for (const auto& e : found) {
    if (e.has_signature) continue;
    names += (count++ ? ", '" : "'") + e.name + "'";
  }
  if (!count) return "";
  return "--require-signed: " + std::to_string(count) + " of " + std::to_string(found.size()) +
         " executables " + (count == 1 ? "carries" : "carry") + " no signature: " + names +
         "; sign them first (signtool or osslsigncode), then pack, then sign the executable";
}

}  // namespace bundle
