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
