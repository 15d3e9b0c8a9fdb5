// apphost: runs an already unpacked application directly, the way the
// launcher's child does, without any bundle:
//
//   apphost.exe PATH\TO\APP.dll [arguments for the application...]
//
// It loads the DLL with the launcher's search flags, calls run_code with its
// own path as argument 0 and the remaining arguments, and exits with the
// result. Used by the application's tests and as the baseline in benchmarks.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

typedef int (*RunCode)(int, wchar_t **, const wchar_t *);

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) {
    fwprintf(stderr, L"usage: apphost APP.dll [arguments...]\n");
    return 2;
  }
  wchar_t library[4096];
  DWORD length = GetFullPathNameW(argv[1], 4096, library, nullptr);
  if (length == 0 || length >= 4096) {
    fwprintf(stderr, L"apphost: bad path %ls\n", argv[1]);
    return 2;
  }
  std::wstring directory(library);
  directory.resize(directory.find_last_of(L'\\'));
  SetDllDirectoryW(L"");
  AddDllDirectory(directory.c_str());
  HMODULE module = LoadLibraryExW(library, nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    fwprintf(stderr, L"apphost: cannot load %ls (error %lu)\n", library, GetLastError());
    return 2;
  }
  RunCode run = reinterpret_cast<RunCode>(reinterpret_cast<void *>(GetProcAddress(module, "run_code")));
  if (!run) {
    fwprintf(stderr, L"apphost: %ls has no run_code export\n", library);
    return 2;
  }
  wchar_t self[4096];
  GetModuleFileNameW(nullptr, self, 4096);
  std::vector<wchar_t *> arguments{self};
  for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  fflush(stdout);
  return run(static_cast<int>(arguments.size() - 1), arguments.data(), library);
}
