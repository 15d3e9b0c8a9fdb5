/* A C program run through the application kit (sdk/onefile_app.h), built
 * three times: with ONEFILE_MAIN (kit_acp.dll), ONEFILE_MAIN_UTF8
 * (kit_utf8.dll) and, with KIT_WIDE, ONEFILE_WMAIN (kit_wide.dll).
 *
 * It prints, through stdio and never flushing, "acp N", then one line per
 * argument, "arg I HEX" with the argument's bytes (UTF-16 code units for the
 * wide build, 4 hex digits each), and "argv[argc] null" when the vector ends
 * with a null pointer. Its first argument chooses the end:
 *   exit N     exit(N) from inside the program
 *   return N   return N from main
 * and an atexit handler prints "atexit argv[1]=<its first argument>" (from
 * the arguments it was given, which must still be valid then). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "onefile_app.h"

#ifdef KIT_WIDE
typedef wchar_t Char;
#define STRCMP wcscmp
#define TO_INT(s) ((int)wcstol((s), NULL, 10))
#define TEXT_OF(s) L##s
#else
typedef char Char;
#define STRCMP strcmp
#define TO_INT(s) atoi(s)
#define TEXT_OF(s) s
#endif

static Char **Arguments;

static void AtExit(void) {
#ifdef KIT_WIDE
  printf("atexit argv[1]=%ls\n", Arguments[1]);
#else
  printf("atexit argv[1]=%s\n", Arguments[1]);
#endif
}

static int AppMain(int argc, Char **argv) {
  int i;
  Arguments = argv;
  printf("acp %u\n", GetACP());
  for (i = 0; i < argc; ++i) {
    const Char *c;
    printf("arg %d ", i);
    for (c = argv[i]; *c; ++c) printf(sizeof(Char) == 1 ? "%02x" : "%04x", (unsigned)(sizeof(Char) == 1 ? (unsigned char)*c : *c));
    printf("\n");
  }
  if (!argv[argc]) printf("argv[argc] null\n");
  if (argc < 3) return 100;
  atexit(AtExit);
  if (STRCMP(argv[1], TEXT_OF("exit")) == 0) exit(TO_INT(argv[2]));
  return TO_INT(argv[2]);
}

#ifdef KIT_WIDE
int kit_wmain(int argc, wchar_t **argv) { return AppMain(argc, argv); }
ONEFILE_WMAIN(kit_wmain)
#else
int kit_main(int argc, char **argv) { return AppMain(argc, argv); }
#ifdef KIT_UTF8
ONEFILE_MAIN_UTF8(kit_main)
#else
ONEFILE_MAIN(kit_main)
#endif
#endif
