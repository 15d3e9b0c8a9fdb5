/* A DLL for the launcher: prints the files packed beside it, found from
 * its own path, and returns 40 plus the number of arguments. */
#include <stdio.h>
#include <wchar.h>

#include "onefile_app.h"

static void print_file(const wchar_t *library, const wchar_t *name) {
  wchar_t path[4096];
  const wchar_t *slash = wcsrchr(library, L'\\');
  size_t folder = slash ? (size_t)(slash - library) + 1 : 0;
  char line[256];
  FILE *f;
  if (folder + wcslen(name) + 1 > sizeof path / sizeof path[0]) return;
  wmemcpy(path, library, folder);
  wcscpy(path + folder, name);
  f = _wfopen(path, L"r");
  if (!f) {
    printf("missing %ls\n", name);
    return;
  }
  while (fgets(line, sizeof line, f)) printf("%ls: %s", name, line);
  fclose(f);
}

int run_code(int argc, wchar_t **argv, const wchar_t *libraryPath) {
  (void)argv;
  print_file(libraryPath, L"hello.txt");
  print_file(libraryPath, L"assets\\words.txt");
  print_file(libraryPath, L"assets\\sub\\more.txt");
  print_file(libraryPath, L"assets\\added.txt");
  fflush(stdout);
  return 40 + argc;
}
