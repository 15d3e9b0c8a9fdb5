// Windows path spellings turned into the \\?\ form (windows_path.h).
#include "windows_path.h"

#include <vector>

namespace bundle {

namespace {

bool IsSlash(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Splits an absolute path (not \\?\) into its root in the \\?\ form and the
// rest; false when it is not absolute or has no share.
bool SplitAbsolute(const std::u16string& path, std::u16string& root, std::u16string& rest) {
  if (path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == u':' && IsSlash(path[2])) {
    root = u"\\\\?\\" + path.substr(0, 2);
    rest = path.substr(3);
    return true;
  }
  if (path.size() >= 2 && IsSlash(path[0]) && IsSlash(path[1])) {
    size_t server_end = 2;
    while (server_end < path.size() && !IsSlash(path[server_end])) ++server_end;
    size_t share_end = server_end + 1;
    while (share_end < path.size() && !IsSlash(path[share_end])) ++share_end;
    if (server_end == 2 || server_end >= path.size() || share_end == server_end + 1) return false;
    root = u"\\\\?\\UNC\\" + path.substr(2, server_end - 2) + u"\\" +
           path.substr(server_end + 1, share_end - server_end - 1);
    rest = share_end < path.size() ? path.substr(share_end + 1) : u"";
    return true;
  }
  return false;
}

bool IsLiteral(const std::u16string& path) {
  return path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.') &&
         path[3] == u'\\';
}

// The root and the rest of the current folder, in any accepted form.
bool SplitCurrent(const std::u16string& current, std::u16string& root, std::u16string& rest) {
  if (!IsLiteral(current)) return SplitAbsolute(current, root, rest);
  // \\?\C:\x or \\?\UNC\server\share\x: the same split on the plain spelling.
  std::u16string plain = current.substr(4);
  if (plain.compare(0, 4, u"UNC\\") == 0) plain = u"\\\\" + plain.substr(4);
  return SplitAbsolute(plain, root, rest);
}

}  // namespace

bool LongPathOf(const std::u16string& path, const std::u16string& current, std::u16string& out) {
  if (path.empty()) return false;
  if (IsLiteral(path)) {
    // No name holds '/', so it can only be a separator that a join added.
    out = path.substr(0, 4);
    for (size_t i = 4; i < path.size(); ++i) {
      char16_t c = IsSlash(path[i]) ? u'\\' : path[i];
      if (c != u'\\' || out.back() != u'\\') out.push_back(c);
    }
    return true;
  }
  std::u16string root, rest, current_root, current_rest;
  if (!SplitAbsolute(path, root, rest)) {
    if (path.size() >= 2 && IsSlash(path[0]) && IsSlash(path[1])) return false;  // \\server without a share
    if (!SplitCurrent(current, current_root, current_rest)) return false;
    bool drive = path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':';
    if (IsSlash(path[0])) {  // \x: the root of the current folder's drive or share
      root = current_root;
      rest = path.substr(1);
    } else if (drive && (current_root.size() != 6 || (current_root[4] | 0x20) != (path[0] | 0x20))) {
      // C:x on another drive than the current folder's: Windows takes that
      // drive's own current folder, which a process keeps in its
      // environment only when it went there; its root serves here.
      root = u"\\\\?\\" + path.substr(0, 2);
      rest = path.substr(2);
    } else {
      root = current_root;
      rest = current_rest + u"\\" + (drive ? path.substr(2) : path);
    }
  }
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSlash(rest[end])) ++end;
    std::u16string part = rest.substr(start, end - start);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();  // above the root stays at the root, as on Windows
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (!parts.empty() && !IsSlash(path.back())) {
    std::u16string& last = parts.back();
    while (!last.empty() && (last.back() == u'.' || last.back() == u' ')) last.pop_back();
    if (last.empty()) parts.pop_back();
  }
  out = root;
  for (const auto& part : parts) out += u"\\" + part;
  if (parts.empty()) out += u"\\";
  return true;
}

}  // namespace bundle
