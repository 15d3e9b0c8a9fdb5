// Test driver: starts a console program on this program's console, waits
// until it is ready, sends it a real console event, and reports how it ended.
//
//   console_event.exe --event ctrl-c|ctrl-break --ready FILE
//                     [--exit-file FILE] -- PROGRAM [ARGS...]
//
// Both events go to every process on the console (process group 0); this
// program survives them with a handler of its own, installed after PROGRAM
// has started. Under Wine 8 only Ctrl+C arrives: Ctrl+Break to group 0 is
// refused (error 6), and to a group of PROGRAM's own (CREATE_NEW_PROCESS_GROUP)
// it was accepted but the launcher ran on; on Windows both reach it. A failed
// run ends PROGRAM's whole process tree. --ready names a file that
// PROGRAM (or what it starts) creates once it runs. The exit file receives
// PROGRAM's exit code in decimal, "not-ready" or "timeout"; the exit status
// of this program is 0 when the event was sent and PROGRAM ended.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include "quote.h"

namespace {

void WriteText(const std::wstring &path, const std::string &text) {
  if (path.empty()) return;
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(f, text.data(), (DWORD)text.size(), &written, nullptr);
  CloseHandle(f);
}

BOOL WINAPI Survive(DWORD) { return TRUE; }

}  // namespace

int wmain(int argc, wchar_t **argv) {
  std::wstring event, ready, exitFile, commandLine;
  int i = 1;
  for (; i < argc; i++) {
    std::wstring a = argv[i];
    if (a == L"--") break;
    if (i + 1 >= argc) return 64;
    if (a == L"--event") event = argv[++i];
    else if (a == L"--ready") ready = argv[++i];
    else if (a == L"--exit-file") exitFile = argv[++i];
    else return 64;
  }
  if ((event != L"ctrl-c" && event != L"ctrl-break") || ready.empty() || i + 1 >= argc) {
    fprintf(stderr, "usage: console_event --event ctrl-c|ctrl-break --ready FILE [--exit-file FILE] -- PROGRAM...\n");
    return 64;
  }
  for (int k = i + 1; k < argc; k++) commandLine += (k > i + 1 ? L" " : L"") + Quote(argv[k]);

  // A console of our own, shared with PROGRAM. Under Wine a program started
  // from a Linux pipe is attached to a console on which
  // GenerateConsoleCtrlEvent fails (error 12), and AllocConsole refuses
  // while it is attached (error 5); leaving it first gives a working one.
  FreeConsole();
  if (!AllocConsole()) {
    fprintf(stderr, "console_event: no console of our own (error %lu)\n", GetLastError());
    return 65;
  }

  bool breakEvent = event == L"ctrl-break";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  // In a job, so that a failed run ends PROGRAM's whole tree, not only its
  // first process: a launcher's second process would run on otherwise.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job || !CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                              &startup, &process)) {
    fprintf(stderr, "console_event: cannot start the program (error %lu)\n", GetLastError());
    return 65;
  }
  AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  for (int wait = 0; wait < 1200 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; wait++) {
    if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) break;
  }
  if (GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES) {
    WriteText(exitFile, "not-ready");
    TerminateJobObject(job, 1);
    return 66;
  }

  SetConsoleCtrlHandler(Survive, TRUE);
  if (!GenerateConsoleCtrlEvent(breakEvent ? CTRL_BREAK_EVENT : CTRL_C_EVENT, 0)) {
    fprintf(stderr, "console_event: the event was not sent (error %lu)\n", GetLastError());
    TerminateJobObject(job, 1);
    return 67;
  }
  if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
    WriteText(exitFile, "timeout");
    TerminateJobObject(job, 1);
    return 68;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  WriteText(exitFile, std::to_string(code));
  return 0;
}
