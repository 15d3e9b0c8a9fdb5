/*
 * Prints the usage line to standard error and returns 2 for main to pass on.
 */
#include <stdio.h>

int usage(void) {
  fputs("usage: count [FILE]\n", stderr);
  return 2;
}
