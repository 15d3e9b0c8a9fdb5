// The template's syntax read one item at a time, and how each placeholder's
// value varies between runs: what the expansion (expand.cpp) and the folder
// shape (folder_shape.cpp) share. Pure: no system call, so that it builds
// for the host too (tests/fuzz).
#include "paths.h"

PlaceholderVariation VariationOfPlaceholder(const wchar_t *name) {
  const PlaceholderEntry *entry = FindPlaceholder(name);
  if (!entry) return kNoSuchPlaceholder;
  switch (entry->kind) {
    case kPerRunDigitsKind:
      return kPerRunDigits;
    case kPerRunTokenKind:
      return kPerRunToken;
    default:
      return kSameEveryRun;
  }
}

// Where the syntax says nothing: a stray "}" rejects the spec, since it can
// only be a mistake in the template. A name longer than the 1023 characters the
// name buffer holds is unrecognised (no placeholder comes near that length);
// collection goes on without storing, so "{" can still start a fresh name.
SpecItem ReadSpecItem(const wchar_t **position, wchar_t *name, wchar_t *literal) {
  const wchar_t *p = *position;
  if (*p == 0) return kSpecEnd;
  if (*p == L'}') {
    *position = p + 1;
    return kSpecBroken;
  }
  if (*p != L'{') {
    *literal = *p;
    *position = p + 1;
    return kSpecLiteral;
  }
  size_t nameLength = 0;
  bool nameTooLong = false;
  for (p++; *p && *p != L'}'; p++) {
    if (*p == L'{') {
      nameLength = 0;
      nameTooLong = false;
    } else if (nameLength + 1 < kPlaceholderNameCapacity) {
      name[nameLength++] = *p;
    } else {
      nameTooLong = true;
    }
  }
  *position = p;
  if (*p == 0) return kSpecEnd;  // a name still open here adds nothing
  *position = p + 1;
  name[nameLength] = 0;
  return nameTooLong ? kSpecBroken : kSpecPlaceholder;
}
