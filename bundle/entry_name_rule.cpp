// The one rule every name that is joined to a folder passes, a record's or
// one a cached folder's list gives back. Pure: no system call, so that it
// builds for the host too (tests/fuzz).
#include "entry_name_rule.h"

#include <stddef.h>

// A component of dots and blanks alone (".", "..", "...", ". .") may be taken
// by the system for "." or ".."; an empty one makes the name absolute or
// doubles a separator. "/" would be a second separator and ":" a drive or a
// stream. The packer refuses all of these and more (device names, characters
// Windows forbids, components ending in "." or " "), so every name it writes
// passes.
bool EntryNameAllowed(const wchar_t *name) {
  bool dotsAndBlanksOnly = true;  // so far in this component; true when it is empty
  for (size_t k = 0;; k++) {
    wchar_t c = name[k];
    if (c == 0 || c == L'\\') {
      if (dotsAndBlanksOnly) return false;
      if (c == 0) return true;
      dotsAndBlanksOnly = true;
    } else if (c == L'/' || c == L':') {
      return false;
    } else if (c != L'.' && c != L' ') {
      dotsAndBlanksOnly = false;
    }
  }
}
