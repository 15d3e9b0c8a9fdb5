/*
 * Declares the line counter with C linkage, so C++ callers can link to it.
 */
#include <stdio.h>
#ifdef __cplusplus
extern "C" {
#endif
long count_lines(FILE *in);
#ifdef __cplusplus
}
#endif
