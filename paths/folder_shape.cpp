// The template's last folder as a pattern of names: what the folders of
// every run of one build are called, so that a Parent can tell the folders
// of killed runs from everything else beside its own.
// Pure: no system call, so that it builds for the host too (tests/fuzz).
#include "paths.h"

namespace {

enum ShapeElementKind : unsigned char { kLiteral, kDigits, kToken };

// One element matches one character, or, for kDigits, one or more digits.
struct ShapeElement {
  ShapeElementKind kind;
  wchar_t literal;
};

// A Windows name has at most 255 characters and every element takes one at
// least: a longer shape fits no name.
enum : size_t { kShapeCapacity = 255, kRandomTokenLength = kRandomTokenCapacity - 1 };
ShapeElement Shape[kShapeCapacity];
size_t ShapeLength;
bool ShapeValid;

bool Append(ShapeElementKind kind, wchar_t literal) {
  if (ShapeLength == kShapeCapacity) return false;
  Shape[ShapeLength].kind = kind;
  Shape[ShapeLength].literal = literal;
  ShapeLength++;
  return true;
}

wchar_t AsciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? (wchar_t)(c - L'a' + L'A') : c; }

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool Accepts(const ShapeElement &element, wchar_t c) {
  switch (element.kind) {
    case kLiteral:
      return AsciiUpper(c) == AsciiUpper(element.literal);
    case kDigits:
      return IsDigit(c);
    case kToken:
      return IsTokenCharacter(c);
  }
  return false;
}

}  // namespace

// Reads the template as ExpandPathSpec does. The sweep runs only after the
// template expanded, so a template it refuses never gets this far; it
// refuses it here too all the same.
bool SetFolderShape(const wchar_t *spec) {
  ShapeLength = 0;
  ShapeValid = false;
  bool perRunInLast = false, otherInLast = false, perRunInParent = false, fits = true;
  wchar_t name[kPlaceholderNameCapacity];
  wchar_t literal;
  for (SpecItem item; (item = ReadSpecItem(&spec, name, &literal)) != kSpecEnd;) {
    if (item == kSpecBroken) return false;
    if (item == kSpecLiteral && (literal == L'\\' || literal == L'/')) {
      // The template's folders are made absolute with "/" read as "\".
      perRunInParent |= perRunInLast;
      perRunInLast = otherInLast = false;
      ShapeLength = 0;
      fits = true;
    } else if (item == kSpecLiteral) {
      fits &= Append(kLiteral, literal);
    } else {
      switch (VariationOfPlaceholder(name)) {
        case kNoSuchPlaceholder:
          return false;
        case kSameEveryRun:
          otherInLast = true;
          break;
        case kPerRunDigits:
          perRunInLast = true;
          fits &= Append(kDigits, 0);
          break;
        case kPerRunToken:
          perRunInLast = true;
          for (size_t i = 0; i < kRandomTokenLength; i++) fits &= Append(kToken, 0);
          break;
      }
    }
  }
  ShapeValid = fits && perRunInLast && !otherInLast && !perRunInParent;
  if (!ShapeValid) ShapeLength = 0;
  return ShapeValid;
}

// Runs the shape as a set of positions over the name, one character at a
// time: linear in the name whatever the template, so no name can make it
// slow. Position j means the first j elements are matched; a digit may stay
// in a position reached through kDigits.
bool NameFitsFolderShape(const wchar_t *name, size_t length) {
  if (!ShapeValid || length == 0) return false;
  static bool current[kShapeCapacity + 1], next[kShapeCapacity + 1];
  for (size_t j = 0; j <= ShapeLength; j++) current[j] = j == 0;
  for (size_t i = 0; i < length; i++) {
    wchar_t c = name[i];
    bool any = false;
    for (size_t j = 0; j <= ShapeLength; j++) next[j] = false;
    for (size_t j = 0; j <= ShapeLength; j++) {
      if (!current[j]) continue;
      if (j < ShapeLength && Accepts(Shape[j], c)) next[j + 1] = any = true;
      if (j > 0 && Shape[j - 1].kind == kDigits && IsDigit(c)) next[j] = any = true;
    }
    if (!any) return false;
    for (size_t j = 0; j <= ShapeLength; j++) current[j] = next[j];
  }
  return current[ShapeLength];
}

void FolderShapePrefix(wchar_t *prefix, size_t capacity) {
  size_t length = 0;
  for (size_t j = 0; j < ShapeLength && Shape[j].kind == kLiteral && length + 1 < capacity; j++) {
    wchar_t c = Shape[j].literal;
    if (c == L'*' || c == L'?' || c == L'<' || c == L'>' || c == L'"') {
      length = 0;
      break;
    }
    prefix[length++] = c;
  }
  if (capacity > 0) prefix[length] = 0;
}
