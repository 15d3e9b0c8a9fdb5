// The command-line split of the system's CommandLineToArgvW, on KERNEL32
// alone: what a launcher the packer writes gives its application, in both
// modes, so that a program sees the arguments the system's own split makes
// of the line it was started with.
#include <windows.h>

#include "runtime.h"

static bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// An empty line stands for the program alone: element 0 is the module path.
static wchar_t **ModulePathAlone(int *argc) {
  // Two slots and the longest path the system gives, NUL included.
  enum { kCapacity = 32768 };
  SIZE_T bytes = 2 * sizeof(wchar_t *) + kCapacity * sizeof(wchar_t);
  wchar_t **argv = (wchar_t **)LocalAlloc(LMEM_FIXED, bytes);
  if (!argv) return nullptr;
  wchar_t *path = (wchar_t *)(argv + 2);
  DWORD length = GetModuleFileNameW(nullptr, path, kCapacity);
  if (length >= kCapacity) length = 0;
  path[length] = 0;
  argv[0] = path;
  argv[1] = nullptr;
  *argc = 1;
  return argv;
}

wchar_t **rt_split_command_line(const wchar_t *commandLine, int *argc) {
  if (!*commandLine) return ModulePathAlone(argc);
  size_t length = rt_wcslen(commandLine);
  // Every argument takes at least one character of the line, and no
  // argument is longer than the characters it came from, so length + 2
  // slots and 2 * (length + 2) characters always suffice.
  size_t slots = length + 2;
  size_t bytes = slots * sizeof(wchar_t *) + 2 * slots * sizeof(wchar_t);
  wchar_t **argv = (wchar_t **)LocalAlloc(LMEM_FIXED, bytes);
  if (!argv) return nullptr;
  wchar_t *out = (wchar_t *)(argv + slots);
  int count = 0;
  const wchar_t *p = commandLine;

  // Program name: a leading quote runs to the next quote, whatever lies
  // between, and the arguments start right after it, blank or not;
  // otherwise the name runs to the first blank. No escapes. The
  // documentation is silent on what follows a closing quote directly: this
  // is what Wine 8's CommandLineToArgvW does (tests/tools/
  // split_differential.cpp); Windows was not at hand to compare.
  argv[count++] = out;
  if (*p == L'"') {
    p++;
    while (*p && *p != L'"') *out++ = *p++;
    if (*p) p++;
  } else {
    while (*p && !IsBlank(*p)) *out++ = *p++;
  }
  *out++ = 0;

  // Arguments. 2n backslashes and a quote give n backslashes and open or
  // close the quoted part; 2n + 1 and a quote give n backslashes and a
  // literal quote; backslashes before anything else stay. Quotes that
  // follow a quote are counted together with the state: the third of a run
  // (counting the opening one) gives a literal quote and leaves the quoted
  // part, so "a""b" c is one argument, a"b c.
  while (IsBlank(*p)) p++;
  if (*p) {
    argv[count++] = out;
    int quotes = 0;  // 0 outside a quoted part, 1 inside, 2 just after a closing pair
    size_t backslashes = 0;
    while (*p) {
      if (IsBlank(*p) && quotes == 0) {
        *out++ = 0;
        backslashes = 0;
        while (IsBlank(*p)) p++;
        if (*p) argv[count++] = out;
      } else if (*p == L'\\') {
        *out++ = *p++;
        backslashes++;
      } else if (*p == L'"') {
        out -= backslashes / 2;
        if (backslashes % 2) {
          out[-1] = L'"';
        } else {
          quotes++;
        }
        p++;
        backslashes = 0;
        while (*p == L'"') {
          if (++quotes == 3) {
            *out++ = L'"';
            quotes = 0;
          }
          p++;
        }
        if (quotes == 2) quotes = 0;
      } else {
        *out++ = *p++;
        backslashes = 0;
      }
    }
    *out = 0;
  }
  argv[count] = nullptr;
  *argc = count;
  return argv;
}
