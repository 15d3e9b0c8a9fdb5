// A record's name: read from the stream, and the one rule on it that
// unpacking itself enforces.
#include "bundle.h"

// True when a component of `name` is made of dots and blanks alone ("..",
// ". .", "..."; either separator): the system may take it for "..", and the
// file would land outside the TargetDirectory, where no cleanup finds it.
bool EntryNameLeavesTargetDirectory(const wchar_t *name) {
  bool dotsAndBlanksOnly = true, sawDot = false;
  for (size_t k = 0;; k++) {
    wchar_t c = name[k];
    if (c == 0 || c == L'\\' || c == L'/') {
      if (dotsAndBlanksOnly && sawDot) return true;
      if (c == 0) return false;
      dotsAndBlanksOnly = true;
      sawDot = false;
    } else if (c == L'.') {
      sawDot = true;
    } else if (c != L' ') {
      dotsAndBlanksOnly = false;
    }
  }
}

// Reads one name, code unit by code unit, up to its terminating zero. A name
// that has none within the buffer, or that would leave the TargetDirectory,
// is a damaged stream.
void ReadEntryName(wchar_t name[kEntryNameCapacity]) {
  for (size_t i = 0; i < kEntryNameCapacity; i++) {
    ReadBundleBytes(&name[i], 2);
    if (name[i] != 0) continue;
    if (EntryNameLeavesTargetDirectory(name)) FailWithMessage("Error, couldn't decode attached data.");
    return;
  }
  FailWithMessage("Error, couldn't decode attached data.");
}
