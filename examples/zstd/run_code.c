/* zstd's command-line program as an application library: zstdcli.c is
 * compiled unchanged with -Dmain=zstd_main, and this is all it takes. The
 * program opens files with fopen() and narrow names, so it gets its
 * arguments in the ANSI code page, as the plain zstd.exe does. */
#include "onefile_app.h"

ONEFILE_MAIN(zstd_main)
