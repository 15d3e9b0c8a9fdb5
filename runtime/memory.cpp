// mem* for zstd and for the compiler's own block copies, and strlen, which
// the compiler makes of a plain counting loop. Built with -fno-builtin so that
// these loops are not turned back into calls to themselves.
//
// Copies are split by size: zstd makes many short copies (literals, matches
// out of the window), where the string instructions' start-up cost would
// dominate, and a few long ones (the flush of each decoded block), where
// "rep movsb" runs at full memory bandwidth on current x86-64 processors.
#include <stddef.h>
#include <stdint.h>

typedef uint64_t Unaligned64 __attribute__((aligned(1), may_alias));
typedef uint32_t Unaligned32 __attribute__((aligned(1), may_alias));
typedef uint16_t Unaligned16 __attribute__((aligned(1), may_alias));
typedef long long Vector16 __attribute__((vector_size(16), aligned(1), may_alias));

static const size_t kStringCopyThreshold = 512;

// Short copies: two overlapping moves cover every length of a size class.
// Every load happens before any store, so overlapping buffers are safe too.
static inline void CopyShort(unsigned char *d, const unsigned char *s, size_t n) {
  if (n >= 16) {
    Vector16 head = *(const Vector16 *)s, tail = *(const Vector16 *)(s + n - 16);
    *(Vector16 *)d = head;
    *(Vector16 *)(d + n - 16) = tail;
  } else if (n >= 8) {
    uint64_t head = *(const Unaligned64 *)s, tail = *(const Unaligned64 *)(s + n - 8);
    *(Unaligned64 *)d = head;
    *(Unaligned64 *)(d + n - 8) = tail;
  } else if (n >= 4) {
    uint32_t head = *(const Unaligned32 *)s, tail = *(const Unaligned32 *)(s + n - 4);
    *(Unaligned32 *)d = head;
    *(Unaligned32 *)(d + n - 4) = tail;
  } else if (n >= 2) {
    uint16_t head = *(const Unaligned16 *)s, tail = *(const Unaligned16 *)(s + n - 2);
    *(Unaligned16 *)d = head;
    *(Unaligned16 *)(d + n - 2) = tail;
  } else if (n == 1) {
    *d = *s;
  }
}

extern "C" {

void *memcpy(void *dest, const void *src, size_t n) {
  unsigned char *d = (unsigned char *)dest;
  const unsigned char *s = (const unsigned char *)src;
  if (n <= 32) {
    CopyShort(d, s, n);
  } else if (n < kStringCopyThreshold) {
    // 16-byte blocks, the last one overlapping the one before it.
    Vector16 tail = *(const Vector16 *)(s + n - 16);
    for (size_t i = 0; i + 16 < n; i += 16) *(Vector16 *)(d + i) = *(const Vector16 *)(s + i);
    *(Vector16 *)(d + n - 16) = tail;
  } else {
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  }
  return dest;
}

void *memmove(void *dest, const void *src, size_t n) {
  unsigned char *d = (unsigned char *)dest;
  const unsigned char *s = (const unsigned char *)src;
  if (d == s || n == 0) return dest;
  if (n <= 32) {
    CopyShort(d, s, n);
    return dest;
  }
  if (d < s || d >= s + n) return memcpy(dest, src, n);
  // Overlap with the destination above the source: copy backwards.
  d += n - 1;
  s += n - 1;
  __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return dest;
}

void *memset(void *dest, int value, size_t n) {
  void *d = dest;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
  return dest;
}

int memcmp(const void *a, const void *b, size_t n) {
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

}
