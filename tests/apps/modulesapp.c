/* A run_code library that names the modules loaded in its own process and
 * in the process QELTRA_ONEFILE_PARENT names (the default mode's Parent;
 * the process itself in the cached mode), for the tests of what a launcher
 * loads. Written to the file given as its first argument, one module a
 * line, lower case: "self NAME" and "parent NAME". Exit status 0, or 1 when
 * a list could not be taken.
 *
 * It imports KERNEL32 alone and links no C library, so that whatever else
 * a process holds was loaded by the launcher. */
#include <windows.h>
#include <psapi.h>

BOOL WINAPI DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance, (void)reason, (void)reserved;
  return TRUE;
}

static char report[65536];
static DWORD used;

static void Add(const char *who, const wchar_t *name) {
  for (const char *p = who; *p && used < sizeof report - 2; p++) report[used++] = *p;
  report[used++] = ' ';
  for (const wchar_t *p = name; *p && used < sizeof report - 2; p++) {
    wchar_t c = *p;
    if (c >= L'A' && c <= L'Z') c += L'a' - L'A';
    report[used++] = c < 0x80 ? (char)c : '?';
  }
  report[used++] = '\n';
}

/* Every module of `process`; 0 when the list cannot be taken. */
static int List(const char *who, HANDLE process) {
  static HMODULE modules[1024];
  DWORD needed = 0;
  if (!K32EnumProcessModules(process, modules, sizeof modules, &needed)) return 0;
  for (DWORD i = 0; i < needed / sizeof *modules && i < 1024; i++) {
    wchar_t name[MAX_PATH];
    if (K32GetModuleBaseNameW(process, modules[i], name, MAX_PATH)) Add(who, name);
  }
  return 1;
}

__declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library) {
  (void)library;
  if (argc < 2) return 2;
  int ok = List("self", GetCurrentProcess());
  wchar_t text[32];
  DWORD length = GetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", text, 32);
  DWORD parentId = 0;
  for (DWORD i = 0; i < length && i < 32 && text[i] >= L'0' && text[i] <= L'9'; i++) parentId = parentId * 10 + (text[i] - L'0');
  HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parentId);
  if (parent) {
    ok &= List("parent", parent);
    CloseHandle(parent);
  } else {
    ok = 0;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written;
  WriteFile(file, report, used, &written, NULL);
  CloseHandle(file);
  return ok ? 0 : 1;
}
