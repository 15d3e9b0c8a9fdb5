/* What a C program sees inside a launcher, through its own C library. Built
 * from this one file as a kit DLL against msvcrt (viewapp.dll), as a kit DLL
 * against the UCRT (viewapp_ucrt.dll), and as a plain console program
 * against msvcrt (viewapp.exe), to compare with.
 *
 * It prints, through stdio:
 *   acp N                                   the ANSI code page
 *   pid N                                   this process's id
 *   env NAME getenv=B wgetenv=W system=W    each contract variable as the C
 *                                           library's getenv (bytes in hex),
 *                                           _wgetenv and GetEnvironmentVariableW
 *                                           (UTF-16 units in hex) see it, "-"
 *                                           when unset
 *   argv I W                                each argument main received
 *   cmdline I W                             each element of GetCommandLineW()
 *                                           split again by CommandLineToArgvW
 * then does what its first argument says:
 *   return N | exit N   main returns N, or exit(N) after "exiting"
 *   recurse KIB         nests calls using KIB KiB of stack, prints "depth D"
 *   overflow            nests calls without end
 *   null                writes through a null pointer
 *   abort               abort()
 * Every line is flushed at once, so that a crash loses none. */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#ifndef VIEW_PLAIN
#include "onefile_app.h"
#endif

static const char *const kVariables[] = {
    "QELTRA_ONEFILE_PARENT", "QELTRA_ONEFILE_START",     "QELTRA_ONEFILE_TIME_US",
    "QELTRA_ONEFILE_RANDOM", "QELTRA_ONEFILE_DIRECTORY", "QELTRA_ORIGINAL_ARGV0"};

static void PrintWide(const wchar_t *text) {
  if (!text) {
    printf("-");
    return;
  }
  printf("=");
  for (; *text; ++text) printf("%04x", (unsigned)*text);
}

static void PrintEnvironment(void) {
  size_t i;
  for (i = 0; i < sizeof kVariables / sizeof kVariables[0]; ++i) {
    wchar_t wideName[64], system[32768];
    const char *narrow = getenv(kVariables[i]);
    const unsigned char *c;
    DWORD n;
    MultiByteToWideChar(CP_ACP, 0, kVariables[i], -1, wideName, 64);
    printf("env %s getenv", kVariables[i]);
    if (narrow) {
      printf("=");
      for (c = (const unsigned char *)narrow; *c; ++c) printf("%02x", *c);
    } else {
      printf("-");
    }
    printf(" wgetenv");
    PrintWide(_wgetenv(wideName));
    printf(" system");
    n = GetEnvironmentVariableW(wideName, system, 32768);
    PrintWide(n > 0 && n < 32768 ? system : NULL);
    printf("\n");
  }
}

static void PrintArguments(const char *label, int count, wchar_t **arguments) {
  int i;
  for (i = 0; i < count; ++i) {
    printf("%s %d ", label, i);
    PrintWide(arguments[i]);
    printf("\n");
  }
}

/* Each level holds 1 KiB that the compiler can neither drop nor share. */
static int Nest(int levels) {
  volatile char block[1024];
  block[0] = (char)levels;
  block[sizeof block - 1] = (char)levels;
  if (levels <= 1) return block[0] + 1 - levels;
  return Nest(levels - 1) + 1 + block[sizeof block - 1] - (char)levels;
}

/* Read at run time, so that the compiler cannot turn the write into a trap. */
static int *volatile Nowhere = NULL;

static int ViewMain(int argc, wchar_t **argv) {
  int count = 0;
  wchar_t **again;
  setvbuf(stdout, NULL, _IONBF, 0);
  printf("acp %u\n", GetACP());
  printf("pid %lu\n", GetCurrentProcessId());
  PrintEnvironment();
  PrintArguments("argv", argc, argv);
  again = CommandLineToArgvW(GetCommandLineW(), &count);
  if (again) PrintArguments("cmdline", count, again);
  if (argc < 2) return 0;
  if (wcscmp(argv[1], L"return") == 0 && argc > 2) return (int)wcstoul(argv[2], NULL, 0);
  if (wcscmp(argv[1], L"exit") == 0 && argc > 2) {
    printf("exiting\n");
    exit((int)wcstoul(argv[2], NULL, 0));
  }
  if (wcscmp(argv[1], L"recurse") == 0 && argc > 2) {
    printf("depth %d\n", Nest((int)wcstoul(argv[2], NULL, 0)));
    return 0;
  }
  if (wcscmp(argv[1], L"overflow") == 0) {
    printf("depth %d\n", Nest(0x7FFFFFFF));
    return 0;
  }
  if (wcscmp(argv[1], L"null") == 0) {
    *Nowhere = 1;
    return 0;
  }
  if (wcscmp(argv[1], L"abort") == 0) abort();
  return 100;
}

#ifdef VIEW_PLAIN
int wmain(int argc, wchar_t **argv) { return ViewMain(argc, argv); }
#else
int view_wmain(int argc, wchar_t **argv) { return ViewMain(argc, argv); }
ONEFILE_WMAIN(view_wmain)
#endif
