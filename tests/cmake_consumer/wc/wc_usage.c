#include <stdio.h>

/* Defined in a file of the program's own, compiled into the DLL too. */
int wc_usage(void) {
  fprintf(stderr, "usage: " WC_NAME " FILE...\n");
  return 2;
}
