// Linked into cached launchers only, in place of SHELL32's import: a
// launcher that imports SHELL32 loads the shell's libraries at every start
// (about 80 ms under Wine), and a warm start of a cached launcher needs none
// of them. The folder query is the one shell call a cached launcher makes;
// the code calls it through the import slot __imp_SHGetFolderPathW, which
// this file defines, so the shell is loaded only when a run needs it.
#include <windows.h>
#include <shlobj.h>

typedef HRESULT(WINAPI *FolderPathQuery)(HWND, int, HANDLE, DWORD, LPWSTR);

// An absolute path: a drive letter and a backslash, or a share.
static bool Absolute(const wchar_t *path) {
  return (path[0] && path[1] == L':' && path[2] == L'\\') || (path[0] == L'\\' && path[1] == L'\\');
}

// The local application data folder and the profile folder come from
// LOCALAPPDATA and USERPROFILE, which the system sets for every user session,
// when they hold an absolute path of at most MAX_PATH - 1 characters;
// everything else asks the shell, loaded from the system folder on first use.
// A cold start needs the profile folder too (unpacking starts its directory
// cache there), so without this the shell would be loaded at every cold start.
static HRESULT WINAPI FolderPathOnDemand(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path) {
  const wchar_t *variable = csidl == CSIDL_LOCAL_APPDATA ? L"LOCALAPPDATA"
                            : csidl == CSIDL_PROFILE     ? L"USERPROFILE"
                                                         : nullptr;
  if (variable) {
    DWORD length = GetEnvironmentVariableW(variable, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH && Absolute(path)) return S_OK;
  }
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
