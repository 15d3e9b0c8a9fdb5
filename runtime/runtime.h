// The launcher's own C run-time layer: the few services of a C library that
// the launcher needs, on top of KERNEL32 alone. The deliverables link this
// instead of any C library; test programs link the parts they exercise
// (formatting, streams, the decimal parse) next to the normal mingw library.
#ifndef RUNTIME_RUNTIME_H
#define RUNTIME_RUNTIME_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// ---- Start-up and the argument vector ---------------------------------------
// The start-up parses the process command line once, by the Microsoft C run
// time's rules and without wildcard expansion, into these two values, then
// calls wWinMain and ends through rt_exit with its result.
extern int rt_argc;
extern wchar_t **rt_wargv;

// Parses `commandLine` into a NULL-terminated argument vector allocated on the
// heap (one block) and returns it; *argc receives the count. Returns NULL when
// memory is short. Element 0 follows the program-name rule (quotes group, no
// backslash escapes); the other elements follow the argument rules.
wchar_t **rt_parse_command_line(const wchar_t *commandLine, int *argc);

// Parses `commandLine` by the rules of the system's CommandLineToArgvW into a
// NULL-terminated argument vector in one block that LocalFree releases, as
// the system's does; *argc receives the count. Returns NULL when memory is
// short. Element 0 follows the program-name rule (a leading quote runs to
// the next quote, else to the first blank; no escapes); an empty line gives
// the module path alone. Launchers without the SHELL32 import split with it
// (launcher/own_split.cpp).
wchar_t **rt_split_command_line(const wchar_t *commandLine, int *argc);

// ---- Ending the process ------------------------------------------------------
// Normal end: flushes standard output, then ends the process with `status`.
[[noreturn]] void rt_exit(int status);
// Abnormal end: no flush, no handlers; exit status 3.
[[noreturn]] void rt_abort(void);
enum { RT_ABORT_STATUS = 3 };

// ---- Standard streams --------------------------------------------------------
// Both streams are in text mode: every "\n" reaches the handle as "\r\n".
// Standard output is buffered when its handle is not a character device and
// is flushed by rt_exit; standard error is written out at the end of every
// call. A process without the handle (started from the desktop) drops what is
// written to it.
enum RtStream { RT_STDOUT = 1, RT_STDERR = 2 };
void rt_puts(const char *text);                          // text and "\n" to standard output
void rt_fprintf(RtStream stream, const char *format, ...);
void rt_flush(RtStream stream);

// ---- Formatting --------------------------------------------------------------
// Conversions: %s (narrow string; a null pointer prints "(null)"), %ls (wide
// string, see below), %ld (int32), %lld (int64), the zero-padded width of
// "%06ld", and "%%". Nothing else is understood; an unknown conversion is
// copied as it stands. Formats, narrow or wide, hold ASCII only.
//
// %ls into narrow text: the launcher never sets a locale, and its narrow
// text is plain ASCII. A wide character outside ASCII is written as one "?"
// (a surrogate pair as one "?" too), so a message never carries bytes that
// some code page would misread; the path stays recognisable by its ASCII
// parts. rt_swprintf and rt_vswprintf write %ls unchanged, and %s's bytes as code units.
//
// All four return the length the full result has, in code units; the output
// is cut short at capacity - 1 and always NUL-terminated when capacity > 0.
// A result fits only when the returned length is below the capacity: callers
// that must not go on with a cut text test that.
size_t rt_vsnprintf(char *out, size_t capacity, const char *format, va_list args);
size_t rt_snprintf(char *out, size_t capacity, const char *format, ...);
size_t rt_vswprintf(wchar_t *out, size_t capacity, const wchar_t *format, va_list args);
size_t rt_swprintf(wchar_t *out, size_t capacity, const wchar_t *format, ...);

// ---- Decimal parse with wcstoul's contract -----------------------------------
// Skips leading white space, takes an optional sign, then decimal digits. On
// overflow of 32 bits sets rt_errno to RT_ERANGE and returns 0xFFFFFFFF; a
// minus sign negates the result modulo 2^32 as wcstoul does. *end points past
// the last digit used, or at `text` when no digits were found.
extern int rt_errno;
enum { RT_ERANGE = 34 };
unsigned long rt_wcstoul10(const wchar_t *text, wchar_t **end);
bool rt_iswdigit(wchar_t c);   // '0'..'9' only

// One narrow character to one wide character, as the run time's conversion in
// the "C" locale does for ASCII. Returns 1, or -1 for a byte outside ASCII.
int rt_mbtowc(wchar_t *out, char c);

// ---- Wide strings ------------------------------------------------------------
size_t rt_wcslen(const wchar_t *s);
int rt_wcscmp(const wchar_t *a, const wchar_t *b);

#endif
