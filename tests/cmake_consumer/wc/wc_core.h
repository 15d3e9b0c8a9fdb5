#ifndef WC_CORE_H
#define WC_CORE_H
#include <stdio.h>
/* Counts the lines, words and bytes of `f`. */
void wc_count(FILE *f, long *lines, long *words, long *bytes);
#endif
