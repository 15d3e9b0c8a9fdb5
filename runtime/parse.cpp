// Decimal parsing and the few wide-string helpers.
#include "runtime.h"

// Parses wide decimal text and compares wide strings without a C library; overflow sets rt_errno,
// which nothing here clears, so a caller testing it must zero it first.
int rt_errno;

bool rt_iswdigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

static bool IsSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

unsigned long rt_wcstoul10(const wchar_t *text, wchar_t **end) {
  const wchar_t *p = text;
  while (IsSpace(*p)) p++;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  if (!rt_iswdigit(*p)) {
    if (end) *end = (wchar_t *)text;
    return 0;
  }
  uint32_t value = 0;
  bool overflow = false;
  for (; rt_iswdigit(*p); p++) {
    uint32_t digit = (uint32_t)(*p - L'0');
    // Tested before the multiplication can wrap: after 429496729 a 5 still fits, a 6 overflows.
    // The loop runs on so that *end passes every digit.
    if (value > (0xFFFFFFFFu - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (end) *end = (wchar_t *)p;
  if (overflow) {
    rt_errno = RT_ERANGE;
    return 0xFFFFFFFFul;
  }
  // "-1" gives 4294967295 and leaves rt_errno alone.
  return negative ? (uint32_t)(0u - value) : value;
}

int rt_mbtowc(wchar_t *out, char c) {
  if ((unsigned char)c >= 0x80) return -1;
  *out = (wchar_t)c;
  return 1;
}

size_t rt_wcslen(const wchar_t *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

int rt_wcscmp(const wchar_t *a, const wchar_t *b) {
  while (*a && *a == *b) a++, b++;
  // A proper prefix sorts first: "ab" against "abc" gives 0 - 99.
  return (int)(unsigned short)*a - (int)(unsigned short)*b;
}
