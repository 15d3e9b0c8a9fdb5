/*
 * Counts newline characters up to end of file, so a last line without one is not counted.
 */
#include "core.h"

long count_lines(FILE *in) {
  long lines = 0;
  int c;
  while ((c = getc(in)) != EOF)
    if (c == '\n') ++lines;
  return lines;
}
