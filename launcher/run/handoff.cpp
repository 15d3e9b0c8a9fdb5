// The Child's half of a run: load the application library and give it the
// process.
#include "run.h"

typedef int (*RunCode)(int argc, wchar_t **argv, const wchar_t *libraryPath);

// The library and what it imports are looked for in its own directory, in the
// TargetDirectory and in the system directory, never in the current one.
static const DWORD kApplicationSearchFlags =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;

// Loads `libraryPath`, calls its run_code once on this thread and returns its
// result. The library stays loaded; the directory is the Parent's to remove.
int HandOffToApplication(int argc, wchar_t **argv, const wchar_t *libraryPath) {
  AddDllDirectory(TargetDirectory);
  HMODULE library = LoadLibraryExW(libraryPath, nullptr, kApplicationSearchFlags);
  if (!library) FailWithSystemError("Error, load DLL.", GetLastError());
  RunCode runCode = (RunCode)(void *)GetProcAddress(library, "run_code");
  if (!runCode) FailWithMessage("Error, DLL entry point not found.");
  return runCode(argc, argv, libraryPath);
}
