// The command-line split of the Microsoft C run time, without wildcard
// expansion: the argument vector that wWinMain's caller gets.
#include <windows.h>

#include "runtime.h"

static bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

wchar_t **rt_parse_command_line(const wchar_t *commandLine, int *argc) {
  size_t length = rt_wcslen(commandLine);
  // Every argument takes at least one character of the line or its blank, so
  // length + 2 slots and 2 * (length + 2) characters always suffice.
  size_t slots = length + 2;
  size_t bytes = slots * sizeof(wchar_t *) + 2 * slots * sizeof(wchar_t);
  wchar_t **argv = (wchar_t **)HeapAlloc(GetProcessHeap(), 0, bytes);
  if (!argv) return nullptr;
  wchar_t *out = (wchar_t *)(argv + slots);
  int count = 0;
  const wchar_t *p = commandLine;

  // Program name: quotes group, no escapes, it ends at a blank outside quotes.
  argv[count++] = out;
  bool inQuotes = false;
  while (*p && (inQuotes || !IsBlank(*p))) {
    if (*p == L'"')
      inQuotes = !inQuotes;
    else
      *out++ = *p;
    p++;
  }
  *out++ = 0;

  for (;;) {
    while (IsBlank(*p)) p++;
    if (!*p) break;
    argv[count++] = out;
    inQuotes = false;
    while (*p && (inQuotes || !IsBlank(*p))) {
      size_t backslashes = 0;
      while (*p == L'\\') backslashes++, p++;
      if (*p == L'"') {
        for (size_t i = 0; i < backslashes / 2; i++) *out++ = L'\\';
        if (backslashes % 2) {
          *out++ = L'"';           // escaped quote
          p++;
        } else if (inQuotes && p[1] == L'"') {
          *out++ = L'"';           // "" inside quotes is a literal quote
          p += 2;
        } else {
          inQuotes = !inQuotes;
          p++;
        }
      } else {
        for (size_t i = 0; i < backslashes; i++) *out++ = L'\\';
        if (*p && (inQuotes || !IsBlank(*p))) *out++ = *p++;
      }
    }
    *out++ = 0;
  }
  argv[count] = nullptr;
  *argc = count;
  return argv;
}
