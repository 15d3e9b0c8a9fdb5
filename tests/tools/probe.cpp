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
//   probe start VALUE PROGRAM [ARGS...]
//                             sets QELTRA_ONEFILE_PARENT to VALUE, each % replaced by its own
//                             process id ("-" leaves the variable alone), starts PROGRAM with
//                             ARGS (each quoted; none may hold a quote) and its standard handles,
//                             waits, and ends with PROGRAM's exit code (70 when it cannot start)
//   probe hold PATH READY GO  holds the folder PATH as a Parent does (HoldFolder) and marks it
//                             (MarkRunFolder; a mark already there stays), creates the
//                             file READY, waits (up to 60 s) until the file GO exists; exit 3
//                             when it cannot hold the folder
//   probe print TEXT          rt_fprintf to standard output then standard error, exit 0
//   probe memory              checks the runtime's mem* against byte loops; exit 0 when all agree
#include "common/common.h"
#include "launcher/run/run.h"
#include "launcher/folder/folder.h"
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

extern "C" void *memcpy(void *, const void *, size_t);
extern "C" void *memmove(void *, const void *, size_t);
extern "C" void *memset(void *, int, size_t);
extern "C" int memcmp(const void *, const void *, size_t);

// Every length up to past the string-copy threshold, at every alignment, and
// memmove over overlaps in both directions; each against a byte loop.
static int CheckMemoryFunctions(void) {
  static unsigned char source[2048], dest[2048], expect[2048];
  volatile size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65,
                             127, 255, 256, 511, 512, 513, 1000, 1500};
  for (size_t i = 0; i < sizeof source; i++) source[i] = (unsigned char)(i * 131 + 7);
  for (size_t n : sizes)
    for (size_t so = 0; so < 16; so++)
      for (size_t doff = 0; doff < 16; doff++) {
        for (size_t i = 0; i < sizeof dest; i++) dest[i] = expect[i] = 0xEE;
        for (size_t i = 0; i < n; i++) expect[doff + i] = source[so + i];
        memcpy(dest + doff, source + so, n);
        for (size_t i = 0; i < sizeof dest; i++)
          if (dest[i] != expect[i]) return 10;
        if (memcmp(dest + doff, source + so, n) != 0) return 11;
      }
  for (size_t n : sizes)
    for (int shift = -40; shift <= 40; shift += 3) {
      size_t from = 300, to = (size_t)(300 + shift);
      for (size_t i = 0; i < sizeof dest; i++) dest[i] = expect[i] = (unsigned char)(i * 7);
      for (size_t i = 0; i < n; i++) source[i] = expect[from + i];
      for (size_t i = 0; i < n; i++) expect[to + i] = source[i];
      memmove(dest + to, dest + from, n);
      for (size_t i = 0; i < sizeof dest; i++)
        if (dest[i] != expect[i]) return 20;
    }
  for (size_t n : sizes) {
    memset(dest, 0x11, sizeof dest);
    memset(dest + 3, 0xA5, n);
    for (size_t i = 0; i < sizeof dest; i++)
      if (dest[i] != ((i >= 3 && i < 3 + n) ? 0xA5 : 0x11)) return 30;
  }
  unsigned char a[3] = {1, 2, 3}, b[3] = {1, 2, 4};
  if (memcmp(a, b, 3) >= 0 || memcmp(b, a, 3) <= 0 || memcmp(a, a, 3) != 0) return 40;
  return 0;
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
  if (Is(command, L"start") && rt_argc >= 4) {
    static wchar_t text[1024], commandLine[8192];
    wchar_t id[kProcessIdCapacity];
    FormatOwnProcessId(id);
    size_t n = 0;
    for (const wchar_t *p = value; *p && n + kProcessIdCapacity < 1024; p++)
      if (*p == L'%')
        for (const wchar_t *d = id; *d; d++) text[n++] = *d;
      else
        text[n++] = *p;
    text[n] = 0;
    if (!Is(value, L"-")) SetEnvironmentValue("QELTRA_ONEFILE_PARENT", text);
    commandLine[0] = 0;
    for (int i = 3; i < rt_argc; i++) {
      BoundedAppend(commandLine, i > 3 ? L" \"" : L"\"", 8192);
      BoundedAppend(commandLine, rt_wargv[i], 8192);
      BoundedAppend(commandLine, L"\"", 8192);
    }
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    if (!CreateProcessW(rt_wargv[3], commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
      return 70;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 71;
    GetExitCodeProcess(process.hProcess, &code);
    return (int)code;
  }
  if (Is(command, L"hold") && rt_argc == 5) {
    HANDLE folder = HoldFolder(value);
    if (folder == INVALID_HANDLE_VALUE) return 3;
    MarkRunFolder(folder, value);
    CloseHandle(CreateFileW(rt_wargv[3], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    for (int i = 0; i < 3000 && GetFileAttributesW(rt_wargv[4]) == INVALID_FILE_ATTRIBUTES; i++) Sleep(20);
    CloseHandle(folder);
    return 0;
  }
  if (Is(command, L"print")) {
    rt_fprintf(RT_STDOUT, "out:%s\n", Narrow(value));
    rt_fprintf(RT_STDERR, "err:%s\n", Narrow(value));
    return 0;
  }
  if (Is(command, L"memory")) return CheckMemoryFunctions();
  return 64;
}
