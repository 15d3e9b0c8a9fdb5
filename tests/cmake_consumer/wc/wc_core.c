/*
 * Counts in one pass; a word counts at its first non-space byte, so one ending at end of file is
 * included.
 */
#include "wc_core.h"

#include <ctype.h>

void wc_count(FILE *f, long *lines, long *words, long *bytes) {
  int c, in_word = 0;
  *lines = *words = *bytes = 0;
  while ((c = getc(f)) != EOF) {
    ++*bytes;
    if (c == '\n') ++*lines;
    if (isspace(c)) {
      in_word = 0;
    } else if (!in_word) {
      in_word = 1;
      ++*words;
    }
  }
}
