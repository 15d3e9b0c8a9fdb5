// Test driver: starts a Windows program the way a test chooses (environment,
// TEMP, current directory, standard handles, exact command line) and reports
// its full 32-bit exit code, which a Linux caller of Wine only sees in part.
//
//   spawn.exe [--env NAME=VALUE]... [--unset NAME]... [--cwd DIR] [--no-std]
//             [--exit-file FILE] [--pid-file FILE] [--timeout MS]
//             [--state-file FILE] [--cmdline TEXT] [--suspended MS]
//             -- PROGRAM [ARGS...]
//
// Without --cmdline the command line is PROGRAM and ARGS quoted as the
// Microsoft run time splits them. The exit file receives the code in decimal
// (unsigned) or "timeout". spawn.exe itself ends with the program's code.
// --suspended creates the program suspended and lets it run MS milliseconds
// later: a program that times its start from its creation sees a slow start.
// --state-file tells the caller how far the start got, one line per step:
// "started" once spawn.exe's own code runs, then "created PID" once the
// program exists, or "refused ERROR" when CreateProcessW failed. A missing
// file means Wine never ran spawn.exe; "refused 1359" means Wine's loader
// ended the program before its initialisation was done, before any of its
// code ran. With a state file the caller decides about starting again;
// without one, spawn.exe starts again itself after error 1359.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>
#include "quote.h"

namespace {

struct CaseLess {
  bool operator()(const std::wstring &a, const std::wstring &b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

bool WriteText(const std::wstring &path, const std::string &text, bool append = false) {
  HANDLE f = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written;
  BOOL done = WriteFile(f, text.data(), (DWORD)text.size(), &written, nullptr);
  CloseHandle(f);
  return done && written == text.size();
}

}  // namespace

// The state file's name is looked up before anything else, so that the
// first line proves only that this code runs.
std::wstring StateFile(int argc, wchar_t **argv) {
  for (int i = 1; i + 1 < argc && wcscmp(argv[i], L"--") != 0; i++)
    if (wcscmp(argv[i], L"--state-file") == 0) return argv[i + 1];
  return L"";
}

int wmain(int argc, wchar_t **argv) {
  std::wstring stateFile = StateFile(argc, argv);
  // Without its first line a caller could not tell this run from one that
  // Wine never started: nothing is started then.
  if (!stateFile.empty() && !WriteText(stateFile, "started\n")) {
    fwprintf(stderr, L"spawn: cannot write %ls\n", stateFile.c_str());
    return 122;
  }
  std::map<std::wstring, std::wstring, CaseLess> env;
  for (wchar_t *block = GetEnvironmentStringsW(), *p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    size_t eq = entry.find(L'=', 1);
    if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::wstring cwd, exitFile, pidFile, cmdline;
  bool noStd = false, haveCmdline = false;
  DWORD timeout = INFINITE, suspended = 0;
  int i = 1;
  for (; i < argc; i++) {
    std::wstring a = argv[i];
    if (a == L"--") { i++; break; }
    if (a == L"--no-std") { noStd = true; continue; }
    if (i + 1 >= argc) { fwprintf(stderr, L"spawn: %ls needs a value\n", a.c_str()); return 120; }
    std::wstring v = argv[++i];
    if (a == L"--env") {
      size_t eq = v.find(L'=', 1);
      env[v.substr(0, eq)] = eq == std::wstring::npos ? L"" : v.substr(eq + 1);
    } else if (a == L"--unset") env.erase(v);
    else if (a == L"--cwd") cwd = v;
    else if (a == L"--exit-file") exitFile = v;
    else if (a == L"--pid-file") pidFile = v;
    else if (a == L"--state-file") continue;
    else if (a == L"--timeout") timeout = wcstoul(v.c_str(), nullptr, 10);
    else if (a == L"--suspended") suspended = wcstoul(v.c_str(), nullptr, 10);
    else if (a == L"--cmdline") { cmdline = v; haveCmdline = true; }
    else { fwprintf(stderr, L"spawn: unknown option %ls\n", a.c_str()); return 120; }
  }
  if (i >= argc) { fwprintf(stderr, L"spawn: no program\n"); return 120; }
  std::wstring program = argv[i];
  if (!haveCmdline) {
    cmdline = Quote(program);
    for (int k = i + 1; k < argc; k++) cmdline += L" " + Quote(argv[k]);
  }
  std::wstring block;
  for (auto &kv : env) block += kv.first + L"=" + kv.second + L'\0';
  block += L'\0';

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  if (noStd) si.dwFlags = STARTF_USESTDHANDLES;  // all three handles left empty
  PROCESS_INFORMATION pi = {};
  std::vector<wchar_t> line(cmdline.begin(), cmdline.end());
  line.push_back(0);
  // Wine 8 now and then fails to start a process with ERROR_INTERNAL_ERROR
  // while the machine is loaded: the new process ended before its
  // initialisation was done, as when Wine's loader cannot map the shared
  // user data page. Windows gives no such transient error, and the program
  // under test has not run yet, so that one error is retried; every other
  // fails at once.
  BOOL started = FALSE;
  DWORD error = 0;
  int attempts = stateFile.empty() ? 3 : 1;
  for (int attempt = 0; attempt < attempts && !started; attempt++) {
    if (attempt > 0) Sleep(200);
    started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !noStd,
                             CREATE_UNICODE_ENVIRONMENT | (suspended ? CREATE_SUSPENDED : 0),
                             block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    error = started ? 0 : GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) {
    if (!stateFile.empty()) WriteText(stateFile, "refused " + std::to_string(error) + "\n", true);
    fwprintf(stderr, L"spawn: CreateProcessW failed with %lu\n", error);
    return 121;
  }
  if (!stateFile.empty()) WriteText(stateFile, "created " + std::to_string(pi.dwProcessId) + "\n", true);
  if (suspended) {
    Sleep(suspended);
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  if (!pidFile.empty()) WriteText(pidFile, std::to_string(pi.dwProcessId));
  if (WaitForSingleObject(pi.hProcess, timeout) == WAIT_TIMEOUT) {
    TerminateProcess(pi.hProcess, 0xDEAD);
    WaitForSingleObject(pi.hProcess, INFINITE);
    if (!exitFile.empty()) WriteText(exitFile, "timeout");
    return 124;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (!exitFile.empty()) WriteText(exitFile, std::to_string(code));
  return (int)code;
}
