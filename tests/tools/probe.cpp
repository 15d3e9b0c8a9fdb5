// A launcher-like test program: linked exactly as the launcher is (the
// runtime layer, no C library), it runs one piece of the launcher chosen by
// its first argument, so that tests can watch real streams, exit statuses and
// processes.
//
//   probe message TEXT        FailWithMessage
//   probe system CODE         FailWithSystemError("Error, load DLL.", CODE)
//   probe open PATH           FailOpenForWriting
//   probe spec SPEC           FailSpecExpansion
//   probe unreported          an unreported end
//   probe role                prints "Parent" or "Child"
//   probe ownpath             writes the raw and resolved own path, UTF-16LE, one per line
//   probe args                writes the argument vector, UTF-16LE, one per line
//   probe sleep MS PIDFILE    writes its process id to PIDFILE, then sleeps
//   probe print TEXT          rt_fprintf to standard output then standard error, exit 0
#include "launcher/launcher.h"
#include "paths/paths.h"
#include "runtime/runtime.h"

static bool Is(const wchar_t *a, const wchar_t *b) { return rt_wcscmp(a, b) == 0; }

static char *Narrow(const wchar_t *wide) {
  static char out[4096];
  size_t i = 0;
  for (; wide[i] && i + 1 < sizeof out; i++) out[i] = (char)wide[i];
  out[i] = 0;
  return out;
}

static void WriteWideLine(const wchar_t *text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written;
  WriteFile(out, text, (DWORD)(rt_wcslen(text) * sizeof(wchar_t)), &written, nullptr);
  WriteFile(out, L"\n", sizeof(wchar_t), &written, nullptr);
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  if (rt_argc < 2) return 64;
  const wchar_t *command = rt_wargv[1];
  const wchar_t *value = rt_argc > 2 ? rt_wargv[2] : L"";
  if (Is(command, L"message")) FailWithMessage(Narrow(value));
  if (Is(command, L"system")) {
    wchar_t *end;
    DWORD code = (DWORD)rt_wcstoul10(value, &end);
    FailWithSystemError("Error, load DLL.", code);
  }
  if (Is(command, L"open")) FailOpenForWriting(value);
  if (Is(command, L"spec")) FailSpecExpansion(value);
  if (Is(command, L"unreported")) EndUnreported();
  if (Is(command, L"role")) {
    rt_puts(SelectLaunchRole() == LaunchRole::Child ? "Child" : "Parent");
    return 0;
  }
  if (Is(command, L"ownpath")) {
    const wchar_t *raw = GetOwnExecutablePath(false);
    const wchar_t *resolved = GetOwnExecutablePath(true);
    WriteWideLine(raw);
    WriteWideLine(resolved);
    // Cached: the same slot and text on every call.
    return (GetOwnExecutablePath(false) == raw && GetOwnExecutablePath(true) == resolved) ? 0 : 1;
  }
  if (Is(command, L"args")) {
    for (int i = 0; i < rt_argc; i++) WriteWideLine(rt_wargv[i]);
    return 0;
  }
  if (Is(command, L"sleep")) {
    char id[32];
    rt_snprintf(id, sizeof id, "%ld", (long)GetCurrentProcessId());
    HANDLE f = CreateFileW(rt_argc > 3 ? rt_wargv[3] : L"pid.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    DWORD written;
    WriteFile(f, id, (DWORD)__builtin_strlen(id), &written, nullptr);
    CloseHandle(f);
    wchar_t *end;
    Sleep((DWORD)rt_wcstoul10(value, &end));
    return 0;
  }
  if (Is(command, L"print")) {
    rt_fprintf(RT_STDOUT, "out:%s\n", Narrow(value));
    rt_fprintf(RT_STDERR, "err:%s\n", Narrow(value));
    return 0;
  }
  return 64;
}
