/* A small wc: lines, words and bytes of each file; status 1 when a file
 * cannot be opened, 2 without arguments. Buffered output and exit() on the
 * way out, as real programs have. */
#include <stdio.h>
#include <stdlib.h>

#include "wc_core.h"

int wc_usage(void);

int main(int argc, char **argv) {
  int i, status = 0;
  if (argc < 2) return wc_usage();
  for (i = 1; i < argc; ++i) {
    long lines, words, bytes;
    FILE *f = fopen(argv[i], "rb");
    if (!f) {
      fprintf(stderr, WC_NAME ": cannot open %s\n", argv[i]);
      status = 1;
      continue;
    }
    wc_count(f, &lines, &words, &bytes);
    fclose(f);
    printf("%ld lines, %ld " WC_UNIT ", %ld bytes: %s\n", lines, words, bytes, argv[i]);
  }
  exit(status);
}
