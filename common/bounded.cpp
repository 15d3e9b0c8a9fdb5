// The bounded copy rule: every text kept in a fixed buffer goes through here.
#include "common.h"

void BoundedCopy(wchar_t *dest, const wchar_t *src, size_t capacity) {
  if (capacity == 0) EndUnreported();
  dest[0] = 0;
  BoundedAppend(dest, src, capacity);
}

void BoundedAppend(wchar_t *dest, const wchar_t *src, size_t capacity) {
  size_t used = 0;
  while (used < capacity && dest[used]) used++;
  if (used == capacity) EndUnreported();  // not a terminated text
  for (; *src; src++) {
    // This character and the terminating NUL must both fit.
    if (used + 2 > capacity) EndUnreported();
    dest[used++] = *src;
  }
  dest[used] = 0;
}

// Writes every part first and the NUL last: a caller that gets false may
// find a part written, never a text cut short and terminated.
bool JoinPath(wchar_t *out, size_t capacity, const wchar_t *head, size_t headLength, const wchar_t *tail,
              size_t tailLength, const wchar_t *suffix) {
  size_t suffixLength = 0;
  while (suffix[suffixLength]) suffixLength++;
  if (headLength + tailLength + suffixLength >= capacity) return false;
  size_t at = 0;
  for (size_t i = 0; i < headLength; i++) out[at++] = head[i];
  for (size_t i = 0; i < tailLength; i++) out[at++] = tail[i];
  for (size_t i = 0; i < suffixLength; i++) out[at++] = suffix[i];
  out[at] = 0;
  return true;
}

size_t PathNameStart(const wchar_t *path) {
  size_t start = 0;
  for (size_t i = 0; path[i]; i++)
    if (path[i] == L'\\') start = i + 1;
  return start;
}
