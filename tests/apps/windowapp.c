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
 * and returns 0. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "onefile_app.h"

int run_code(int argc, wchar_t **argv, const wchar_t *libraryPath) {
  const wchar_t *report = NULL;
  int close = 0, closed = -1;
  DWORD after = INFINITE, hold = 0;
  int i;
  wchar_t found[64] = L"-";
  (void)libraryPath;
  for (i = 1; i < argc; ++i) {
    if (!wcscmp(argv[i], L"--report") && i + 1 < argc) report = argv[++i];
    else if (!wcscmp(argv[i], L"--close-splash")) close = 1;
    else if (!wcscmp(argv[i], L"--window-after") && i + 1 < argc) after = wcstoul(argv[++i], NULL, 10);
    else if (!wcscmp(argv[i], L"--hold") && i + 1 < argc) hold = wcstoul(argv[++i], NULL, 10);
  }
  GetEnvironmentVariableW(L"QELTRA_ONEFILE_SPLASH", found, 64);
  if (close) closed = onefile_close_splash();
  if (report) {
    FILE *f = _wfopen(report, L"w");
    if (f) {
      fprintf(f, "splash %ls\nclosed %d\n", found, closed);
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
