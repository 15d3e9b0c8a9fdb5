// Shared by the tests of the child launch and the cleanup: the scripted child
// process, and patching of the program's import slots so that a test can
// count or check the system calls the launcher makes.
#ifndef TESTS_UNIT_CHILD_TEST_SUPPORT_H
#define TESTS_UNIT_CHILD_TEST_SUPPORT_H

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/common.h"
#include "launcher/folder/folder.h"

namespace childtest {

// The scripted child is this test program started with CHILDTEST_MODE set;
// these variables steer it (child_launch_test.cpp runs it):
//   CHILDTEST_READY        file created once it runs, holding its process id
//   CHILDTEST_MARK(_MS)    file created after that many milliseconds
//   CHILDTEST_SLEEP_MS     how long it runs in all
//   CHILDTEST_EXIT         its exit code (decimal or 0x hex)
//   CHILDTEST_NEEDS        a file that must still exist at the end, else exit 1000
//   CHILDTEST_COMMANDLINE  file that receives its command line and the two
//                          published contract variables, UTF-16LE, one a line
//   CHILDTEST_JOB          when set, its exit code tells whether it runs in a
//                          job: kInAJob or kNotInAJob
inline const wchar_t *const kVariables[] = {
    L"CHILDTEST_MODE",    L"CHILDTEST_READY", L"CHILDTEST_MARK",  L"CHILDTEST_MARK_MS",
    L"CHILDTEST_SLEEP_MS", L"CHILDTEST_EXIT",  L"CHILDTEST_NEEDS", L"CHILDTEST_COMMANDLINE",
    L"CHILDTEST_JOB"};
constexpr DWORD kMissingFileExit = 1000;
constexpr DWORD kInAJob = 1001, kNotInAJob = 1002;

inline void Set(const wchar_t *name, const std::wstring &value) { SetEnvironmentVariableW(name, value.c_str()); }
inline void ClearScript() {
  for (const wchar_t *name : kVariables) SetEnvironmentVariableW(name, nullptr);
}

// Waits (up to 30 s) for the file the child writes when it runs; returns the
// child's process id, or 0.
inline DWORD WaitUntilReady(const std::filesystem::path &ready) {
  for (int i = 0; i < 600; i++) {
    DWORD pid = 0;
    if (std::ifstream(ready) >> pid) return pid;
    Sleep(50);
  }
  return 0;
}

// True when the process object is gone: after the last handle to a process
// that has ended is closed, its id names nothing any more. Wine lets the
// object linger for a moment after the last close, so this waits (up to
// 10 s); a leaked handle keeps it for good.
inline bool ProcessObjectReleased(DWORD pid) {
  for (int i = 0; i < 100; i++) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return true;
    CloseHandle(h);
    Sleep(100);
  }
  return false;
}

// Starts the scripted child directly (no launcher code involved) and returns
// its process handle.
inline HANDLE StartScriptedChild() {
  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(module) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  SetEnvironmentVariableW(L"CHILDTEST_MODE", L"1");
  BOOL ok = CreateProcessW(module, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &process);
  SetEnvironmentVariableW(L"CHILDTEST_MODE", nullptr);
  if (!ok) return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Points an import slot of this program (every caller in it, the launcher's
// code included) at `replacement`; returns the previous target.
template <typename Function>
Function PatchImport(Function *slot, Function replacement) {
  DWORD protection;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
  Function previous = *slot;
  *slot = replacement;
  VirtualProtect(slot, sizeof *slot, protection, &protection);
  FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
  return previous;
}

// Plays the Parent that has just created `folder`: holds it and marks it,
// as the cleanup and the sweep expect of a folder the launcher made.
inline bool HoldAsParent(const std::filesystem::path &folder) {
  HANDLE hold = HoldFolder(folder.c_str());
  if (hold == INVALID_HANDLE_VALUE) return false;
  TargetDirectoryHold = hold;
  TargetDirectoryCreated = 1;
  return MarkRunFolder(hold, folder.c_str());
}

}  // namespace childtest

// The import slots the tests patch.
extern "C" {
extern decltype(&CloseHandle) __imp_CloseHandle;
extern decltype(&GetExitCodeProcess) __imp_GetExitCodeProcess;
extern decltype(&WaitForSingleObject) __imp_WaitForSingleObject;
extern decltype(&TerminateProcess) __imp_TerminateProcess;
extern decltype(&GetFileAttributesW) __imp_GetFileAttributesW;
extern decltype(&Sleep) __imp_Sleep;
extern decltype(&FindFirstFileExW) __imp_FindFirstFileExW;
extern decltype(&FindNextFileW) __imp_FindNextFileW;
extern decltype(&GetFileInformationByHandleEx) __imp_GetFileInformationByHandleEx;
extern decltype(&SetFileAttributesW) __imp_SetFileAttributesW;
extern decltype(&CreateJobObjectW) __imp_CreateJobObjectW;
extern decltype(&AssignProcessToJobObject) __imp_AssignProcessToJobObject;
}

#endif
