// `bundle info`: what a launcher executable is, read from its headers, its
// resources, its build texts and its blob.
//
// The build texts (company, product, version, folder template) are the
// fixed-size wide slots of build/launcher_slots.h, in the order laid out
// there; they are found by the version and product texts that the version
// block also carries.
#include <cstdio>
#include <cstring>

#include "build/cached_versions.h"
#include "build/launcher_slots.h"
#include "bundle_tool.h"
#include "cli/tool_output.h"
#include "exe/splash_image.h"
#include "launcher/show/splash_record.h"

namespace bundle {

namespace {

// The slots' sizes in bytes.
constexpr size_t kSpecSlot = 2 * kTargetDirectorySpecCapacity, kVersionSlot = 2 * kVersionTextCapacity,
                 kProductSlot = 2 * kProductTextCapacity, kCompanySlot = 2 * kCompanyTextCapacity;

// The first resource of one type (first id, first language) as a place in
// the file; false when there is none. The directory's tables may claim
// tens of thousands of entries that lead nowhere, so only so many are looked
// at in all.
bool FirstResource(const std::vector<uint8_t>& file, const PeImage& pe, uint32_t type, size_t& offset,
                   size_t& size) {
  constexpr unsigned kMaxEntriesVisited = 4096;
  unsigned visited = 0;
  const PeDirectory& dir = pe.directories[kResourceDirectory];
  size_t root;
  if (dir.rva == 0 || !RvaToOffset(pe, dir.rva, 16, root)) return false;
  // Entries of the directory at `at` (relative to the root): {id, target}.
  auto entries = [&](uint32_t at) {
    std::vector<std::pair<uint32_t, uint32_t>> list;
    size_t table;
    if (!RvaToOffset(pe, dir.rva + static_cast<uint64_t>(at), 16, table)) return list;
    unsigned count = LittleEndian16(&file[table + 12]) + LittleEndian16(&file[table + 14]);
    if (count > kMaxEntriesVisited - visited) count = kMaxEntriesVisited - visited;
    visited += count;
    size_t first;
    if (!RvaToOffset(pe, dir.rva + static_cast<uint64_t>(at) + 16, 8ull * count, first)) return list;
    for (unsigned i = 0; i < count; ++i)
      list.emplace_back(LittleEndian32(&file[first + 8 * i]), LittleEndian32(&file[first + 8 * i + 4]));
    return list;
  };
  for (const auto& t : entries(0)) {
    if (t.first != type || !(t.second & 0x80000000u)) continue;
    for (const auto& id : entries(t.second & 0x7FFFFFFFu)) {
      if (!(id.second & 0x80000000u)) continue;
      auto languages = entries(id.second & 0x7FFFFFFFu);
      if (languages.empty() || (languages[0].second & 0x80000000u)) continue;
      size_t entry;
      if (!RvaToOffset(pe, dir.rva + static_cast<uint64_t>(languages[0].second), 16, entry)) continue;
      uint32_t length = LittleEndian32(&file[entry + 4]);
      if (!RvaToOffset(pe, LittleEndian32(&file[entry]), length, offset)) continue;
      size = length;
      return true;
    }
  }
  return false;
}

// A NUL-terminated UTF-16 text at `at` of at most `limit` bytes; false when
// no NUL ends it there.
bool WideAt(const uint8_t* p, size_t limit, std::u16string& text, size_t& bytes) {
  text.clear();
  for (size_t i = 0; i + 1 < limit; i += 2) {
    char16_t c = static_cast<char16_t>(LittleEndian16(p + i));
    if (c == 0) {
      bytes = i + 2;
      return true;
    }
    text.push_back(c);
  }
  return false;
}

// The String entries of a version block (key, value), and its file version.
// A block's length is a 16-bit number, so all it keeps is bounded by that.
void VersionStrings(const uint8_t* block, size_t block_size,
                    std::vector<std::pair<std::u16string, std::u16string>>& strings, std::string& file_version) {
  // A node: length, value length, type, key, padding, value, padding,
  // children; `depth` 0 is VS_VERSIONINFO, 2 a string table, 3 a String.
  struct Walker {
    const uint8_t* b;
    std::vector<std::pair<std::u16string, std::u16string>>& strings;
    std::string& version;
    void Node(size_t at, size_t end, int depth, bool in_strings) {
      if (at + 6 > end || depth > 3) return;  // nothing lies deeper than a String
      size_t length = LittleEndian16(&b[at]), value_length = LittleEndian16(&b[at + 2]);
      if (length < 6 || at + length > end) return;
      std::u16string key;
      size_t key_bytes;
      if (!WideAt(&b[at + 6], length - 6, key, key_bytes)) return;
      size_t value = (at + 6 + key_bytes + 3) & ~size_t{3};
      size_t node_end = at + length;
      if (depth == 0 && value + 52 <= node_end && value_length >= 52 && LittleEndian32(&b[value]) == 0xFEEF04BD) {
        uint32_t ms = LittleEndian32(&b[value + 8]), ls = LittleEndian32(&b[value + 12]);
        version = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) +
                  "." + std::to_string(ls & 0xFFFF);
      }
      if (in_strings && depth == 3) {
        std::u16string text;
        size_t text_bytes;
        if (value < node_end && WideAt(&b[value], node_end - value, text, text_bytes))
          strings.emplace_back(key, text);
        return;
      }
      // Text values count in characters, binary ones in bytes.
      size_t value_bytes = LittleEndian16(&b[at + 4]) == 1 ? value_length * 2 : value_length;
      size_t child = (value + value_bytes + 3) & ~size_t{3};
      bool strings_below = in_strings || (depth == 1 && key == u"StringFileInfo");
      while (child + 6 <= node_end) {
        size_t child_length = LittleEndian16(&b[child]);
        if (child_length == 0) break;
        Node(child, node_end, depth + 1, strings_below);
        child = (child + child_length + 3) & ~size_t{3};
      }
    }
  } walker{block, strings, file_version};
  walker.Node(0, block_size < 0x10000 ? block_size : 0xFFFF, 0, false);
}

// The bytes of a slot of `capacity` bytes that holds `text`: its units, then
// NULs. Empty when the text does not fit.
std::vector<uint8_t> SlotBytes(const std::u16string& text, size_t capacity) {
  if ((text.size() + 1) * 2 > capacity) return {};
  std::vector<uint8_t> bytes(capacity);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return bytes;
}

// The first place `at` in [from, end - pattern size], at an even distance
// from `from`, where `pattern` lies; npos if none. Knuth-Morris-Pratt: one
// pass over the bytes, however often a prefix of the pattern repeats there.
size_t FindAtEvenStep(const std::vector<uint8_t>& file, size_t from, size_t end, const std::vector<uint8_t>& pattern) {
  size_t m = pattern.size();
  if (m == 0 || end > file.size() || from > end || end - from < m) return std::string::npos;
  std::vector<size_t> border(m + 1, 0);  // border[i]: longest proper border of pattern[0, i)
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k && pattern[i] != pattern[k]) k = border[k];
    if (pattern[i] == pattern[k]) ++k;
    border[i + 1] = k;
  }
  for (size_t i = from, k = 0; i < end; ++i) {
    while (k && file[i] != pattern[k]) k = border[k];
    if (file[i] == pattern[k]) ++k;
    if (k == m) {
      size_t at = i + 1 - m;
      if ((at - from) % 2 == 0) return at;
      k = border[k];
    }
  }
  return std::string::npos;
}

std::u16string SlotText(const std::vector<uint8_t>& file, size_t at, size_t capacity) {
  std::u16string text;
  size_t bytes;
  WideAt(&file[at], capacity, text, bytes);
  return text;
}

}  // namespace

int InfoCommand(const std::string& path) {
  std::vector<uint8_t> file;
  PeImage pe;
  BlobLocation where;
  std::string why = ReadWholeFile(path, file);
  if (why.empty() && file.size() >= kBundleMagicSize && memcmp(file.data(), kBundleMagic, kBundleMagicSize) == 0)
    return ContentsInfoCommand(path);  // a blob: the executables it carries
  if (why.empty()) why = ReadPeImage(file, pe);
  if (why.empty()) why = LocateBlob(file, where);
  if (!why.empty()) {
    Complain("info", "%s", why.c_str());
    return kExitRefused;
  }

  std::vector<std::pair<std::u16string, std::u16string>> strings;
  std::string file_version = "(none)";
  size_t resource, resource_size;
  if (FirstResource(file, pe, 16, resource, resource_size))
    VersionStrings(&file[resource], resource_size, strings, file_version);
  auto text16 = [&](const char16_t* key, std::u16string& value) {
    for (const auto& s : strings) {
      if (s.first != key) continue;
      value = s.second;
      return true;
    }
    return false;
  };
  // Every text read from the file is shown by the names' rule.
  auto text = [&](const char16_t* key) {
    std::u16string value;
    return text16(key, value) ? DisplayName(value) : std::string("(none)");
  };

  // The build texts, found through the version and product slots, which lie
  // between the template's slot and the company's, in the one .rdata.
  std::string spec = "(not found)", company_text = "(not found)";
  std::u16string product16, version16;
  if (text16(u"ProductName", product16) && text16(u"FileVersion", version16)) {
    if (version16.size() > 2 && version16.compare(version16.size() - 2, 2, u".0") == 0)
      version16.resize(version16.size() - 2);
    std::vector<uint8_t> pattern = SlotBytes(version16, kVersionSlot), product = SlotBytes(product16, kProductSlot);
    pattern.insert(pattern.end(), product.begin(), product.end());
    for (const PeSection& s : pe.sections) {
      if (s.name != ".rdata" || pattern.size() != kVersionSlot + kProductSlot || where.offset < kCompanySlot)
        continue;
      size_t at = FindAtEvenStep(file, s.raw_offset + kSpecSlot, where.offset - kCompanySlot, pattern);
      if (at == std::string::npos) continue;
      spec = DisplayName(SlotText(file, at - kSpecSlot, kSpecSlot));
      company_text = DisplayName(SlotText(file, at + kVersionSlot + kProductSlot, kCompanySlot));
      break;
    }
  }

  uint64_t files = 0, bytes = 0;
  why = BlobContents(file.data() + where.offset, where.length, files, bytes);

  // The first group is the executable's icon; a real one has a handful of
  // sizes, a hostile one up to 65535.
  constexpr size_t kMaxIconSizesShown = 32;
  std::string icons;
  if (FirstResource(file, pe, 14, resource, resource_size) && resource_size >= 6) {
    const uint8_t* g = &file[resource];
    size_t n = LittleEndian16(g + 4);
    if (n > (resource_size - 6) / 14) n = (resource_size - 6) / 14;
    for (size_t i = 0; i < n && i < kMaxIconSizesShown; ++i)
      icons += (icons.empty() ? "" : " ") + std::to_string(g[6 + 14 * i] ? g[6 + 14 * i] : 256);
    if (n > kMaxIconSizesShown) icons += " ... and " + std::to_string(n - kMaxIconSizesShown) + " more";
  }
  uint32_t code = 0;
  for (const PeSection& s : pe.sections)
    if (s.name == ".text") code = s.virtual_size;
  const PeDirectory& certificates = pe.directories[kCertificateDirectory];

  Print("product:        %s\n", text(u"ProductName").c_str());
  Print("company:        %s\n", text(u"CompanyName").c_str());
  Print("version:        %s\n", file_version.c_str());
  Print("description:    %s\n", text(u"FileDescription").c_str());
  LauncherMode mode = LauncherModeOf(file, where);
  if (mode.name == "cached") {
    Print("mode:           cached\n");
    std::string folder = DisplayText(mode.folder_template);
    Print("folder:         %s\n", folder.c_str());
    Print("                (its list of files beside it: %s.files; delete both to clear the cache)\n",
           folder.c_str());
    Print("other builds:   their folders beside it, once no run has used them for %d days, are removed\n"
          "                by a run of this one (only those a launcher of the user's made)\n",
          static_cast<int>(kCachedVersionUnusedDays));
  } else {
    Print("mode:           default\n");
    Print("folder:         %s\n", spec.c_str());
    std::string sweep;
    TemplateIsSwept(spec, &sweep);
    Print("killed runs:    %s\n", sweep.c_str());
  }
  Print("{COMPANY}:      %s\n", company_text.c_str());
  Print("files:          %llu, %llu bytes\n", static_cast<unsigned long long>(files),
         static_cast<unsigned long long>(bytes));
  Print("blob:           %llu bytes (ratio %.2f)\n", static_cast<unsigned long long>(where.length),
         where.length ? static_cast<double>(bytes) / where.length : 0.0);
  if (where.length >= kBundleMagicSize + kFrameHeaderSize)
    Print("window:         %llu KiB (held by the running application's decoder)\n",
          static_cast<unsigned long long>(
              WindowSizeOf(file[where.offset + kBundleMagicSize + kFrameHeaderSize - 1]) >> 10));
  Print("launcher code:  %u bytes\n", code);
  Print("icon sizes:     %s\n", icons.empty() ? "(no icon)" : icons.c_str());
  Print("subsystem:      %s\n", pe.subsystem == 2 ? "windows (GUI)" : pe.subsystem == 3 ? "console" : "other");
  ShowRecordView show;
  bool has_show = FirstResource(file, pe, kShowRecordType, resource, resource_size) &&
                  ReadShowRecord(&file[resource], resource_size, show);
  if (pe.subsystem == 3) {
    Print("progress line:  %s\n", !has_show ? "none (this launcher carries no stream size)"
                                  : (show.flags & kShowNoProgress) ? "off (--no-progress)"
                                  : "on standard error when it is a console, after 1 s of unpacking");
  } else if (has_show && (show.flags & kShowSplash)) {
    Print("splash:         %u x %u pixels, over %llu bytes of records\n", show.width, show.height,
          static_cast<unsigned long long>(show.stream_bytes));
    Print("splash text:    %s\n", show.text.empty() ? "(none)" : DisplayName(show.text).c_str());
    if (show.timeout_ms)
      Print("splash closes:  at the application's first window, its call, its end, or after %u s\n",
            show.timeout_ms / 1000);
    else
      Print("splash closes:  at the application's first window, its call or its end\n");
  } else {
    Print("splash:         none\n");
  }
  Print("stack:          %llu KiB reserved for the main thread, which runs the application\n",
        static_cast<unsigned long long>(pe.stack_reserve >> 10));
  if (certificates.size)
    Print("signed:         yes (certificate table of %u bytes; check it with a signature tool)\n", certificates.size);
  else
    Print("signed:         no\n");
  std::vector<InsideExecutable> inside;
  if (why.empty()) why = BlobExecutables(file.data() + where.offset, where.length, inside);
  if (why.empty()) PrintExecutables(inside);
  fflush(stdout);
  if (!why.empty()) {
    Complain("info", "the blob is damaged: %s", why.c_str());
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace bundle
