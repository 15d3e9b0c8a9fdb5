/* An application with a window, for the splash tests (out/win/testapps/
 * windowapp/windowapp.dll; the tests add a large data folder beside it so
 * that the unpack takes a while). Its arguments, in any order:
 *   --report FILE      writes "splash VALUE" (QELTRA_ONEFILE_SPLASH as it
 *                      found it, "-" when unset) and "closed N" (what
 *                      onefile_close_splash returned, with --close-splash)
 *   --close-splash     calls onefile_close_splash first
 *   --window-after MS  shows a visible green 200 x 120 window at (0, 0)
 *                      after MS ms (default: none)
 *   --hold MS          then lives MS ms more (default 0)
 *   --restart KIND     starts the launcher again, inheriting no handle, with
 *                      --collide KIND and the same --report, waits for it and
 *                      returns its exit code (nothing else)
 *   --collide KIND     when the number in QELTRA_ONEFILE_SPLASH is free,
 *                      opens objects of KIND (file, key or event) until one
 *                      is open under it; then calls onefile_close_splash.
 *                      The report also has "landed TYPE" (the type of what
 *                      the number names then, "-" for nothing), "taken N"
 *                      (1: it was in use before), "setevent N" (the kit's
 *                      calls of SetEvent) and "signalled N" (whether an
 *                      event there is set afterwards)
 * and returns 0. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

/* Every SetEvent of the kit is counted, also one on a handle that is no event. */
static int setEventCalls;
static BOOL ProbeSetEvent(HANDLE handle) {
  ++setEventCalls;
  return SetEvent(handle);
}
#define SetEvent ProbeSetEvent
#include "onefile_app.h"
#undef SetEvent

static int Restart(const wchar_t *kind, const wchar_t *report) {
  wchar_t self[MAX_PATH], line[3 * MAX_PATH];
  STARTUPINFOW start;
  PROCESS_INFORMATION process;
  DWORD code = 1;
  memset(&start, 0, sizeof start);
  start.cb = sizeof start;
  if (!GetModuleFileNameW(NULL, self, MAX_PATH)) return 1;
  _snwprintf(line, 3 * MAX_PATH, L"\"%ls\" --collide %ls --report \"%ls\"", self, kind, report ? report : L"");
  line[3 * MAX_PATH - 1] = 0;
  if (!CreateProcessW(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &start, &process)) return 1;
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return (int)code;
}

/* The type name of the object `handle` is open on; "-" when none. */
static void TypeOf(HANDLE handle, wchar_t *out, size_t capacity) {
  typedef LONG(NTAPI * QueryFn)(HANDLE, int, void *, ULONG, ULONG *);
  struct {
    USHORT Length, MaximumLength;
    WCHAR *Buffer;
  } *text;
  ULONG_PTR space[96];
  QueryFn query = (QueryFn)(void (*)(void))GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
  ULONG got = 0;
  size_t n;
  text = (void *)space;
  wcscpy(out, L"-");
  if (!query || query(handle, 2, space, sizeof space, &got) < 0 || !text->Buffer) return;
  n = text->Length / sizeof(WCHAR);
  if (n >= capacity) n = capacity - 1;
  memcpy(out, text->Buffer, n * sizeof(WCHAR));
  out[n] = 0;
}

/* Opens objects of `kind` until one is open under `target`; closes the
 * others. NULL when none landed there; *taken when the number was in use
 * before. */
static HANDLE Collide(const wchar_t *kind, const wchar_t *libraryPath, HANDLE target, int *taken) {
  static HANDLE opened[4096];
  HANDLE found = NULL;
  DWORD flags, count = 0, i;
  *taken = GetHandleInformation(target, &flags) != 0;
  if (*taken) return NULL;
  while (count < 4096 && !found) {
    HANDLE h = NULL;
    if (!wcscmp(kind, L"file")) {
      h = CreateFileW(libraryPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                      OPEN_EXISTING, 0, NULL);
      if (h == INVALID_HANDLE_VALUE) h = NULL;
    } else if (!wcscmp(kind, L"key")) {
      HKEY key;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key) == ERROR_SUCCESS) h = (HANDLE)key;
    } else {
      h = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    if (!h) break;
    if (h == target) found = h;
    else opened[count++] = h;
  }
  for (i = 0; i < count; ++i) {
    if (!wcscmp(kind, L"key")) RegCloseKey((HKEY)opened[i]);
    else CloseHandle(opened[i]);
  }
  return found;
}

int run_code(int argc, wchar_t **argv, const wchar_t *libraryPath) {
  const wchar_t *report = NULL, *restart = NULL, *collide = NULL;
  int close = 0, closed = -1, taken = 0, signalled = 0;
  HANDLE target = NULL;
  wchar_t landed[32] = L"-";
  DWORD after = INFINITE, hold = 0;
  int i;
  wchar_t found[64] = L"-";
  for (i = 1; i < argc; ++i) {
    if (!wcscmp(argv[i], L"--report") && i + 1 < argc) report = argv[++i];
    else if (!wcscmp(argv[i], L"--close-splash")) close = 1;
    else if (!wcscmp(argv[i], L"--window-after") && i + 1 < argc) after = wcstoul(argv[++i], NULL, 10);
    else if (!wcscmp(argv[i], L"--hold") && i + 1 < argc) hold = wcstoul(argv[++i], NULL, 10);
    else if (!wcscmp(argv[i], L"--restart") && i + 1 < argc) restart = argv[++i];
    else if (!wcscmp(argv[i], L"--collide") && i + 1 < argc) collide = argv[++i];
  }
  if (restart) return Restart(restart, report);
  GetEnvironmentVariableW(L"QELTRA_ONEFILE_SPLASH", found, 64);
  if (collide) {
    target = (HANDLE)(uintptr_t)wcstoull(found, NULL, 10);
    Collide(collide, libraryPath, target, &taken);
    TypeOf(target, landed, 32);
    close = 1;
  }
  if (close) closed = onefile_close_splash();
  if (!wcscmp(landed, L"Event")) signalled = WaitForSingleObject(target, 0) == WAIT_OBJECT_0;
  if (report) {
    FILE *f = _wfopen(report, L"w");
    if (f) {
      fprintf(f, "splash %ls\nclosed %d\n", found, closed);
      if (collide)
        fprintf(f, "landed %ls\ntaken %d\nsetevent %d\nsignalled %d\n", landed, taken, setEventCalls, signalled);
      fclose(f);
    }
  }
  if (after != INFINITE) {
    HWND window;
    MSG message;
    DWORD until;
    Sleep(after);
    window = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"windowapp", WS_POPUP | WS_VISIBLE, 0, 0, 200, 120, NULL,
                             NULL, GetModuleHandleW(NULL), NULL);
    until = GetTickCount() + hold;
    while (window && (LONG)(until - GetTickCount()) > 0) {
      while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      Sleep(10);
    }
  } else {
    Sleep(hold);
  }
  return 0;
}
