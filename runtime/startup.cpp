// Process entry of a wide-character GUI program: split the command line,
// call wWinMain, end with its result.
#include <windows.h>

#include "runtime.h"

int rt_argc;
wchar_t **rt_wargv;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);

// The part of the command line after the program name, as wWinMain receives it.
static wchar_t *SkipProgramName(wchar_t *p) {
  bool inQuotes = false;
  while (*p && (inQuotes || (*p != L' ' && *p != L'\t'))) {
    if (*p == L'"') inQuotes = !inQuotes;
    p++;
  }
  while (*p == L' ' || *p == L'\t') p++;
  return p;
}

extern "C" void wWinMainCRTStartup(void) {
  wchar_t *commandLine = GetCommandLineW();
  rt_wargv = rt_parse_command_line(commandLine, &rt_argc);
  if (!rt_wargv) ExitProcess(255);  // no memory for the vector: nothing can run
  STARTUPINFOW startup;
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  int show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : SW_SHOWDEFAULT;
  rt_exit(wWinMain(GetModuleHandleW(nullptr), nullptr, SkipProgramName(commandLine), show));
}
