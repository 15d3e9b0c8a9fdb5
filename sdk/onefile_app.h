/* onefile_app.h: the application side of a one-file launcher, for C and C++.
 *
 * The launcher loads your DLL and calls its `run_code` export once, on its
 * main thread; the value it returns is the process's exit code. This header
 * declares that export and runs an existing `main` or `wmain` program in it
 * with one line:
 *
 *     // app.c, compiled with the program's own sources, which are built
 *     // with -Dmain=app_main (MSVC: /Dmain=app_main)
 *     #include "onefile_app.h"
 *     ONEFILE_MAIN(app_main)
 *
 * The macros:
 *   ONEFILE_MAIN(fn)        int fn(int, char **), arguments in the ANSI code
 *                           page, as the program's own start-up code would
 *                           have given them (the default)
 *   ONEFILE_MAIN_UTF8(fn)   int fn(int, char **), arguments in UTF-8
 *   ONEFILE_WMAIN(fn)       int fn(int, wchar_t **), arguments as they are
 * Each declares fn with the language of the file it is used in (write that
 * file in the program's language) and defines run_code. A program that needs
 * the library path first (to find its data beside its DLL) defines run_code
 * itself and calls onefile_run_main or onefile_run_wmain from it.
 *
 * Which narrow encoding: a C program on Windows opens files with narrow
 * names (fopen, _stat) in the ANSI code page, unless it converts names to
 * UTF-16 itself or runs with a UTF-8 code page. The code page is the
 * process's, that is the launcher's: a manifest in your DLL does not change
 * it, and the UCRT's setlocale(LC_ALL, ".UTF8") changes only what that CRT's
 * own functions expect. So ONEFILE_MAIN keeps the program as it was:
 * characters that the code page lacks become '?' (never a look-alike such as
 * '"' for a full-width quote) and such a file name cannot be opened, exactly
 * as with the plain program. ONEFILE_MAIN_UTF8 passes every character intact
 * and suits programs that treat narrow strings as UTF-8 and widen them
 * before calling Windows; given to a plain fopen() program, non-ASCII file
 * names would no longer be found.
 *
 * What the program sees:
 *   - argv[0] is the launcher's full path, not your DLL's, and so is
 *     GetModuleFileName(NULL). Search paths derived from the executable point
 *     next to the .exe, a folder others may write to: derive them from the
 *     library path instead. argv[argc] is NULL; the converted strings live
 *     until the process ends, as a C program's arguments do.
 *   - Returning from main: run_code flushes every stdio stream of the DLL's C
 *     library (fflush(NULL)) and returns main's result as the exit code.
 *   - exit(n), anywhere in the program: the C library flushes its streams,
 *     runs the atexit handlers and ends the process with n. The launcher
 *     allows that: in the default mode the second process's exit code is
 *     the user's, in the cached mode the one process ends with it.
 *   - The standard handles are the launcher's (a console build inherits the
 *     console or the caller's pipes and files).
 *   - The C library's own copies of the command line (__argc, __argv,
 *     _pgmptr) are not set up for a DLL: use main's arguments.
 * If the arguments cannot be converted (no memory), run_code writes a line
 * to stderr and returns 1 without calling the program.
 *
 * A launcher built with a splash closes it when your first window shows;
 * onefile_close_splash() closes it sooner (see there).
 *
 * Needs C99 or C++98 or later; uses only what MSVC and mingw-w64 both accept.
 */
#ifndef ONEFILE_APP_H
#define ONEFILE_APP_H

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>

#ifdef __cplusplus
#define ONEFILE_EXTERN_C extern "C"
#else
#define ONEFILE_EXTERN_C
#endif

#if defined(_MSC_VER) && !defined(__cplusplus)
#define ONEFILE_INLINE static __inline
#else
#define ONEFILE_INLINE static inline
#endif

/* The export the launcher calls: the argument count, the wide arguments
 * (element 0 the launcher's own path) and the full path of this DLL in the
 * unpacked folder. The result is the process's exit code, all 32 bits. */
ONEFILE_EXTERN_C __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *libraryPath);

typedef int (*onefile_main_fn)(int argc, char **argv);
typedef int (*onefile_wmain_fn)(int argc, wchar_t **argv);

/* Bytes of `text` in `code_page` with its NUL, or 0 on failure. Look-alike
 * ("best fit") substitutes are refused where the code page allows it, so a
 * character the code page lacks becomes '?'. */
ONEFILE_INLINE int onefile_narrow_size(const wchar_t *text, unsigned int code_page, DWORD *flags) {
  int size;
  *flags = (code_page == CP_UTF8 || code_page == CP_UTF7) ? 0 : WC_NO_BEST_FIT_CHARS;
  size = WideCharToMultiByte(code_page, *flags, text, -1, NULL, 0, NULL, NULL);
  if (size == 0 && *flags != 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    /* A code page without best-fit tables (the ANSI code page may be UTF-8). */
    *flags = 0;
    size = WideCharToMultiByte(code_page, 0, text, -1, NULL, 0, NULL, NULL);
  }
  return size;
}

/* `text` converted to `code_page` (CP_ACP, CP_UTF8, ...) in memory from
 * malloc, or NULL when memory or the conversion fails. */
ONEFILE_INLINE char *onefile_narrow(const wchar_t *text, unsigned int code_page) {
  DWORD flags;
  int size = onefile_narrow_size(text, code_page, &flags);
  char *out = size > 0 ? (char *)malloc((size_t)size) : NULL;
  if (out && WideCharToMultiByte(code_page, flags, text, -1, out, size, NULL, NULL) != size) {
    free(out);
    out = NULL;
  }
  return out;
}

/* Runs `main_fn` with the arguments converted once to `code_page`, flushes
 * every stdio stream and returns its result (see the top of this file). */
ONEFILE_INLINE int onefile_run_main(int argc, wchar_t **argv, onefile_main_fn main_fn, unsigned int code_page) {
  /* Never freed: a program may keep its arguments until it ends (atexit
   * handlers included). */
  char **args = (char **)calloc((size_t)argc + 1, sizeof(char *));
  int i, result;
  for (i = 0; args && i < argc; ++i) {
    args[i] = onefile_narrow(argv[i], code_page);
    if (!args[i]) args = NULL;
  }
  if (!args) {
    fputs("run_code: could not convert the command line (out of memory)\n", stderr);
    return 1;
  }
  result = main_fn(argc, args);
  fflush(NULL);
  return result;
}

/* Runs `wmain_fn` with a copy of the argument vector (argv[argc] NULL),
 * flushes every stdio stream and returns its result. */
ONEFILE_INLINE int onefile_run_wmain(int argc, wchar_t **argv, onefile_wmain_fn wmain_fn) {
  wchar_t **args = (wchar_t **)calloc((size_t)argc + 1, sizeof(wchar_t *));
  int result;
  if (!args) {
    fputs("run_code: could not copy the command line (out of memory)\n", stderr);
    return 1;
  }
  memcpy(args, argv, (size_t)argc * sizeof(wchar_t *));
  result = wmain_fn(argc, args);
  fflush(NULL);
  return result;
}

/* Whether `handle` is open on an event named "QeltraOnefileSplash-<id>-..."
 * (`id`: `idLength` digits), asked of ntdll's NtQueryObject, found at run
 * time so that nothing more is linked. */
typedef struct {
  USHORT Length, MaximumLength;
  WCHAR *Buffer;
} onefile_object_text;
typedef LONG(NTAPI *onefile_query_object_fn)(HANDLE, int, void *, ULONG, ULONG *);

ONEFILE_INLINE int onefile_is_splash_event(HANDLE handle, const wchar_t *id, DWORD idLength) {
  static const wchar_t prefix[] = L"QeltraOnefileSplash-";
  const DWORD prefixLength = (DWORD)(sizeof prefix / sizeof prefix[0]) - 1;
  ULONG_PTR space[96]; /* pointer-aligned, as the answers need */
  onefile_object_text *text = (onefile_object_text *)space;
  onefile_query_object_fn query;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  ULONG got = 0;
  DWORD i, start, length;
  if (!ntdll) return 0;
  query = (onefile_query_object_fn)(void (*)(void))GetProcAddress(ntdll, "NtQueryObject");
  if (!query) return 0;
  /* ObjectTypeInformation (2), then ObjectNameInformation (1); each answer
   * begins with its text. */
  if (query(handle, 2, space, sizeof space, &got) < 0 || !text->Buffer ||
      text->Length != 5 * sizeof(WCHAR) || memcmp(text->Buffer, L"Event", 5 * sizeof(WCHAR)) != 0)
    return 0;
  if (query(handle, 1, space, sizeof space, &got) < 0 || !text->Buffer) return 0;
  length = text->Length / sizeof(WCHAR);
  start = length;
  while (start > 0 && text->Buffer[start - 1] != L'\\') --start;
  if (length - start <= prefixLength + idLength + 1) return 0;
  for (i = 0; i < prefixLength; ++i)
    if (text->Buffer[start + i] != prefix[i]) return 0;
  for (i = 0; i < idLength; ++i)
    if (text->Buffer[start + prefixLength + i] != id[i]) return 0;
  return text->Buffer[start + prefixLength + idLength] == L'-';
}

/* The splash of a GUI launcher built with `bundle exe --splash` closes by
 * itself when the application shows its first visible top-level window, when
 * the application (the launcher's second process) ends, or after
 * --splash-timeout. An application that shows no window at once (or wants
 * the splash gone before its window is ready) closes it by calling this.
 * The launcher hands down the handle of an event, inherited, whose value is
 * in QELTRA_ONEFILE_SPLASH with the id of the launcher process that made it
 * ("<handle>:<id>"); the handle is used only when that id is the one in
 * QELTRA_ONEFILE_PARENT, which every launcher sets to its own id, so a value
 * left over from another launcher's run is ignored. The call sets that event
 * and removes the variable, so processes the application starts later do not
 * see it. Without a splash, or a second time, it does nothing. Returns
 * nonzero when it asked.
 *
 * A process the application starts again without inheriting handles (and
 * before this call) still finds the value, and the same id: there the number
 * names nothing, or whatever that process opened under it (a file, a key,
 * an event of its own). So the handle must also be open on an event whose
 * name the launcher made for this id ("QeltraOnefileSplash-<id>-<token>"),
 * asked of the object itself (its type first: asking a name can block on
 * some files). Such a process never holds that event unless it inherited it,
 * and then it is the launcher's and may be set. Nothing is opened by name. */
ONEFILE_INLINE int onefile_close_splash(void) {
  wchar_t value[48], parent[24];
  unsigned long long handle = 0, id = 0, *field = &handle;
  DWORD i, length = GetEnvironmentVariableW(L"QELTRA_ONEFILE_SPLASH", value, 48);
  DWORD parentLength = GetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", parent, 24);
  int digits = 0;
  if (length == 0 || length >= 48 || parentLength == 0 || parentLength >= 24) return 0;
  for (i = 0; i < length; ++i) {
    if (value[i] == L':' && field == &handle && digits > 0) {
      field = &id;
      digits = 0;
      continue;
    }
    if (value[i] < L'0' || value[i] > L'9' || digits == 19) return 0;
    *field = *field * 10 + (unsigned long long)(value[i] - L'0');
    ++digits;
  }
  if (field != &id || digits == 0) return 0;
  /* The id must be the very text of QELTRA_ONEFILE_PARENT. */
  {
    unsigned long long published = 0;
    for (i = 0; i < parentLength; ++i) {
      if (parent[i] < L'0' || parent[i] > L'9') return 0;
      published = published * 10 + (unsigned long long)(parent[i] - L'0');
    }
    if (published != id) return 0;
  }
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_SPLASH", NULL);
  if (!onefile_is_splash_event((HANDLE)(uintptr_t)handle, parent, parentLength)) return 0;
  /* Never closed here: in a cached launcher the handle is the launcher's own. */
  return SetEvent((HANDLE)(uintptr_t)handle) ? 1 : 0;
}

#define ONEFILE_RUN_CODE_CALLING(call)                                                              \
  ONEFILE_EXTERN_C __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *libraryPath) { \
    (void)libraryPath;                                                                              \
    return call;                                                                                    \
  }

#define ONEFILE_MAIN(fn)                                                                            \
  int fn(int argc, char **argv);                                                                    \
  ONEFILE_RUN_CODE_CALLING(onefile_run_main(argc, argv, fn, CP_ACP))

#define ONEFILE_MAIN_UTF8(fn)                                                                       \
  int fn(int argc, char **argv);                                                                    \
  ONEFILE_RUN_CODE_CALLING(onefile_run_main(argc, argv, fn, CP_UTF8))

#define ONEFILE_WMAIN(fn)                                                                           \
  int fn(int argc, wchar_t **argv);                                                                 \
  ONEFILE_RUN_CODE_CALLING(onefile_run_wmain(argc, argv, fn))

#endif
