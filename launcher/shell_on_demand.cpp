// Linked into every launcher the packer writes for users (both modes), in
// place of SHELL32's import: a launcher that imports SHELL32 loads the
// shell's libraries at every start (about 80 ms under Wine), and no start
// needs them. The folder query is the one shell call left (own_split.cpp
// takes the command line's split); the code calls it through the import
// slot __imp_SHGetFolderPathW, which this file defines, so the shell is
// loaded only when a run needs it.
#include <windows.h>
#include <shlobj.h>

typedef HRESULT(WINAPI *FolderPathQuery)(HWND, int, HANDLE, DWORD, LPWSTR);

// The shell, loaded from the system folder on its first use. The folders a
// cached run needs come from the environment where it can (AppendKnownFolder),
// so a start with the usual session variables never loads it.
static HRESULT WINAPI FolderPathOnDemand(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path) {
  static FolderPathQuery query;
  if (!query) {
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell) query = (FolderPathQuery)(void *)GetProcAddress(shell, "SHGetFolderPathW");
    if (!query) return E_FAIL;
  }
  return query(owner, csidl, token, flags, path);
}

extern "C" {
FolderPathQuery __imp_SHGetFolderPathW = FolderPathOnDemand;
}
