/* Counts the lines of a file or of standard input. Like many programs, it
   reads standard input only when that is not a terminal, and only where
   configure found isatty: without -DHAVE_ISATTY it prints its usage. */
#include <shlwapi.h>
#include <stdio.h>
#include <string.h>
#ifdef HAVE_ISATTY
#include <unistd.h>
#endif
#include "core.h"

int usage(void);

int main(int argc, char **argv) {
#ifdef HAVE_ISATTY
  if (argc < 2 && isatty(0)) return usage();
#else
  if (argc < 2) return usage();
#endif
  FILE *in = argc < 2 ? stdin : fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "count: cannot open '%s'\n", PathFindFileNameA(argv[1]));
    return 1;
  }
  printf("%ld %s%s%s\n", count_lines(in), UNIT, argc < 2 ? "" : " in ", argc < 2 ? "" : PathFindFileNameA(argv[1]));
  return 0;
}
