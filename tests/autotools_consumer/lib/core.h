#include <stdio.h>
long count_lines(FILE *in);
