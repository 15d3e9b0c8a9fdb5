// The folder template of a cached launcher: its rules and the identity of
// the build that ends it.
#include <cctype>

#include "bundle_tool.h"

namespace bundle {
namespace {

bool UserFolder(const PlaceholderEntry& p) { return p.kind == kUserFolderKind; }

// The cast to unsigned char keeps bytes of 0x80 and above, as in UTF-8 text, from reaching toupper
// as negative values, which is undefined.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Returns "" for a usable template, else the message for the first rule broken. Placeholders are
// sought in an upper-cased copy, so their case in the spec does not matter.
std::string CachedTemplateFault(const std::string& spec) {
  std::string upper = Upper(spec);
  bool user_space = false;
  for (const PlaceholderEntry& p : kPlaceholderTable) {
    std::string s = std::string("{") + p.name + "}";
    // The placeholder must be the whole first component: with a name X, "{X}" and "{X}\a" pass but
    // "{X}a" does not.
    if (p.kind == kUserFolderKind && upper.compare(0, s.size(), s) == 0 &&
        (upper.size() == s.size() || upper[s.size()] == '\\'))
      user_space = true;
  }
  if (!user_space)
    return "--spec with --cache must begin with " + PlaceholderNames(UserFolder, ", ", " or ") +
           " (then a backslash): later runs trust the code in that folder, so it must lie in the user's own space";
  for (PlaceholderKind kind : {kPerRunDigitsKind, kPerRunTokenKind, kStartPathKind})
    for (const PlaceholderEntry& p : kPlaceholderTable) {
      std::string name = std::string("{") + p.name + "}";
      if (p.kind == kind && upper.find(name) != std::string::npos)
        return "--spec with --cache must not contain " + name +
               (kind == kStartPathKind ? ": it depends on how the launcher is started"
                                       : ": it differs from run to run") +
               ", and every run must find the same folder";
    }
  // A ".." component would lead out of the user's space again.
  size_t start = 0;
  // Both separators split here, so "a/../b" is refused for its ".." before the check for '/' below
  // is reached.
  while (start <= spec.size()) {
    size_t end = spec.find_first_of("\\/", start);
    if (end == std::string::npos) end = spec.size();
    std::string part = spec.substr(start, end - start);
    // Refuses a component made only of dots and spaces, such as "." or ".. "; "a..b" passes, and
    // so does the empty one between two backslashes.
    if (!part.empty() && part.find_first_not_of(". ") == std::string::npos)
      return "--spec with --cache must not contain '" + part + "' as a folder name: the folder must stay in "
             "the user's own space";
    start = end + 1;
  }
  if (spec.find('/') != std::string::npos) return "--spec with --cache separates folders with '\\', not '/'";
  return "";
}

std::string BlobId(const std::vector<uint8_t>& blob) { return Sha256Hex(blob.data(), blob.size()).substr(0, 16); }

// Gives the same id as BlobId for the same bytes, hashing piece by piece instead of holding the
// file in memory; on failure `id` is left as it was.
std::string BlobFileId(const std::string& path, std::string& id) {
  Sha256 hash;
  std::string why = ReadFilePieces(path, 0, UINT64_MAX, [&](const uint8_t* data, size_t size) {
    hash.Update(data, size);
    return std::string();
  });
  if (why.empty()) id = hash.Hex().substr(0, 16);
  return why;
}

// The id comes last, so a changed blob gets another folder: "X\" and "X" both give "X\" plus the
// id.
std::string CachedFolderTemplate(const std::string& spec, const std::string& id) {
  if (spec.empty()) return "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}-" + id;
  std::string base = spec;
  while (!base.empty() && base.back() == '\\') base.pop_back();
  return base + "\\" + id;
}

}  // namespace bundle
