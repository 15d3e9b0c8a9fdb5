// The placeholders of a folder template: the one list that the launcher
// expands (paths/expand.cpp) and the packer checks templates against
// (tools/pack/bundle_template.cpp, tools/pack/bundle_cached.cpp). Freestanding:
// constants and pure functions, no library.
#ifndef PATHS_PLACEHOLDERS_H
#define PATHS_PLACEHOLDERS_H

#include <stddef.h>

enum Placeholder : unsigned char {
  kCacheDirPlaceholder,
  kHomePlaceholder,
  kTempPlaceholder,
  kProgramPlaceholder,
  kProgramBasePlaceholder,
  kProgramDirPlaceholder,
  kPidPlaceholder,
  kTimeUsPlaceholder,
  kTimePlaceholder,
  kRandomPlaceholder,
  kCompanyPlaceholder,
  kProductPlaceholder,
  kVersionPlaceholder,
};

// What a placeholder's value is, which decides where a template may use it.
enum PlaceholderKind : unsigned char {
  kUserFolderKind,    // a folder of the user's own: a path of its own, the same in every run
  kStartPathKind,     // from how the launcher was started (argv[0]): a path of its own
  kPerRunDigitsKind,  // digits that differ from run to run
  kPerRunTokenKind,   // a RandomToken, new in every run
  kBuildTextKind,     // a text fixed when the launcher is built
};

struct PlaceholderEntry {
  const char *name;  // without braces, as written in upper case
  Placeholder placeholder;
  PlaceholderKind kind;
};

// In the order the packer lists them in its messages.
constexpr PlaceholderEntry kPlaceholderTable[] = {
    {"CACHE_DIR", kCacheDirPlaceholder, kUserFolderKind},
    {"HOME", kHomePlaceholder, kUserFolderKind},
    {"TEMP", kTempPlaceholder, kUserFolderKind},
    {"PROGRAM", kProgramPlaceholder, kStartPathKind},
    {"PROGRAM_BASE", kProgramBasePlaceholder, kStartPathKind},
    {"PROGRAM_DIR", kProgramDirPlaceholder, kStartPathKind},
    {"PID", kPidPlaceholder, kPerRunDigitsKind},
    {"TIME_US", kTimeUsPlaceholder, kPerRunDigitsKind},
    {"TIME", kTimePlaceholder, kPerRunDigitsKind},
    {"RANDOM", kRandomPlaceholder, kPerRunTokenKind},
    {"COMPANY", kCompanyPlaceholder, kBuildTextKind},
    {"PRODUCT", kProductPlaceholder, kBuildTextKind},
    {"VERSION", kVersionPlaceholder, kBuildTextKind},
    {"FILE_VERSION", kVersionPlaceholder, kBuildTextKind},
    {"PRODUCT_VERSION", kVersionPlaceholder, kBuildTextKind},
};

constexpr bool IsPerRunKind(PlaceholderKind kind) { return kind == kPerRunDigitsKind || kind == kPerRunTokenKind; }

// The entry of the placeholder `name` (without braces, NUL-terminated, any
// ASCII case; narrow or wide), or NULL for no such placeholder.
template <typename Char>
const PlaceholderEntry *FindPlaceholder(const Char *name) {
  for (const PlaceholderEntry &entry : kPlaceholderTable) {
    size_t i = 0;
    for (; entry.name[i]; i++) {
      Char c = name[i];
      if (c >= 'a' && c <= 'z') c = (Char)(c - 'a' + 'A');
      if (c != (Char)entry.name[i]) break;
    }
    if (entry.name[i] == 0 && name[i] == 0) return &entry;
  }
  return nullptr;
}

// The folder template of a default-mode launcher built without one of its
// own: the deliverables' and the packer's default. A macro, so that wide
// text can be made of it too (L"" DEFAULT_FOLDER_TEMPLATE); build/link-launcher
// reads it from this line.
#define DEFAULT_FOLDER_TEMPLATE "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"

#endif
