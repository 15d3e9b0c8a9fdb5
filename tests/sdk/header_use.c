/* Compiled as C and as C++ with warnings as errors (tests/sdk.cmake): every
 * part of the kit's header in use, as an application would use it. */
#include "onefile_app.h"

int app_main(int argc, char **argv) {
  int i;
  for (i = 0; i < argc; ++i) puts(argv[i]);
  return argc;
}

ONEFILE_MAIN(app_main)

static int app_wmain(int argc, wchar_t **argv) { return argc > 0 && argv[0] ? 0 : 1; }

int call_the_others(int argc, wchar_t **argv);
int call_the_others(int argc, wchar_t **argv) {
  char *narrow = onefile_narrow(argv[0], CP_UTF8);
  free(narrow);
  return onefile_run_main(argc, argv, app_main, CP_UTF8) + onefile_run_wmain(argc, argv, app_wmain) +
         onefile_close_splash();
}
