// LaunchChildAndWait and the cleanup with real child processes, including
// several cleanups running at once on other threads while the main path
// waits. The child is this test program itself: started with
// CHILDTEST_MODE set, it plays a small scripted application before gtest
// ever runs (RunScriptedChild; its variables are in child_test_support.h).
//
// Wine cannot deliver console control events to these processes the way a
// console would, so the handler is called directly, on threads of its own,
// as the system would call it.
#include "common/common.h"
#include "launcher/run/run.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_test_support.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;
using namespace childtest;

namespace {

std::wstring Env(const wchar_t *name) {
  static wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

void RunScriptedChild() {
  std::wstring commandLine = Env(L"CHILDTEST_COMMANDLINE");
  if (!commandLine.empty()) {
    std::wstring text = std::wstring(GetCommandLineW()) + L"\n" + Env(L"QELTRA_ONEFILE_DIRECTORY") + L"\n" +
                        Env(L"QELTRA_ORIGINAL_ARGV0") + L"\n";
    std::ofstream(fs::path(commandLine), std::ios::binary)
        .write(reinterpret_cast<const char *>(text.data()), text.size() * sizeof(wchar_t));
  }
  std::wstring ready = Env(L"CHILDTEST_READY");
  if (!ready.empty()) {
    fs::path partial = fs::path(ready + L".part");
    std::ofstream(partial) << GetCurrentProcessId();
    fs::rename(partial, fs::path(ready));
  }
  DWORD sleep = wcstoul(Env(L"CHILDTEST_SLEEP_MS").c_str(), nullptr, 10);
  std::wstring mark = Env(L"CHILDTEST_MARK");
  if (!mark.empty()) {
    DWORD markAfter = wcstoul(Env(L"CHILDTEST_MARK_MS").c_str(), nullptr, 10);
    Sleep(markAfter);
    std::ofstream(fs::path(mark)) << "alive";
    sleep = sleep > markAfter ? sleep - markAfter : 0;
  }
  Sleep(sleep);
  DWORD code = wcstoul(Env(L"CHILDTEST_EXIT").c_str(), nullptr, 0);
  std::wstring needs = Env(L"CHILDTEST_NEEDS");
  if (!needs.empty() && GetFileAttributesW(needs.c_str()) == INVALID_FILE_ATTRIBUTES) code = kMissingFileExit;
  if (!Env(L"CHILDTEST_JOB").empty()) {
    BOOL inJob = FALSE;
    code = IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) && inJob ? kInAJob : kNotInAJob;
  }
  ExitProcess(code);
}

const bool kScriptedChild = [] {
  if (!Env(L"CHILDTEST_MODE").empty()) RunScriptedChild();
  return false;
}();

// Every handle operation in the process is watched while a test runs: one
// that meets a handle that is no longer open (closed by another thread) is
// counted. The launcher's code calls through the same import slots.
std::atomic<int> InvalidHandleUses{0};
decltype(&CloseHandle) RealCloseHandle;
decltype(&GetExitCodeProcess) RealGetExitCodeProcess;
decltype(&WaitForSingleObject) RealWaitForSingleObject;
decltype(&TerminateProcess) RealTerminateProcess;

void CountIfInvalid(bool failed) {
  if (failed && GetLastError() == ERROR_INVALID_HANDLE) InvalidHandleUses++;
}
BOOL WINAPI WatchedCloseHandle(HANDLE h) {
  BOOL ok = RealCloseHandle(h);
  CountIfInvalid(!ok);
  return ok;
}
BOOL WINAPI WatchedGetExitCodeProcess(HANDLE h, LPDWORD code) {
  BOOL ok = RealGetExitCodeProcess(h, code);
  CountIfInvalid(!ok);
  return ok;
}
DWORD WINAPI WatchedWaitForSingleObject(HANDLE h, DWORD ms) {
  DWORD result = RealWaitForSingleObject(h, ms);
  CountIfInvalid(result == WAIT_FAILED);
  return result;
}
BOOL WINAPI WatchedTerminateProcess(HANDLE h, UINT code) {
  BOOL ok = RealTerminateProcess(h, code);
  CountIfInvalid(!ok);
  return ok;
}

class ChildLaunch : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    work_ = fs::path(temp) / (L"childlaunch_" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(work_);
    target_ = work_ / L"onefile_target";
    FillTarget();
    BoundedCopy(TargetDirectory, target_.c_str(), kPathCapacity);
    savedArgc_ = rt_argc;
    savedArgv_ = rt_wargv;
    rt_argc = 1;
    rt_wargv = argv_;
    Set(L"CHILDTEST_MODE", L"1");
    InvalidHandleUses = 0;
    RealCloseHandle = PatchImport(&__imp_CloseHandle, &WatchedCloseHandle);
    RealGetExitCodeProcess = PatchImport(&__imp_GetExitCodeProcess, &WatchedGetExitCodeProcess);
    RealWaitForSingleObject = PatchImport(&__imp_WaitForSingleObject, &WatchedWaitForSingleObject);
    RealTerminateProcess = PatchImport(&__imp_TerminateProcess, &WatchedTerminateProcess);
  }

  void TearDown() override {
    PatchImport(&__imp_CloseHandle, RealCloseHandle);
    PatchImport(&__imp_GetExitCodeProcess, RealGetExitCodeProcess);
    PatchImport(&__imp_WaitForSingleObject, RealWaitForSingleObject);
    PatchImport(&__imp_TerminateProcess, RealTerminateProcess);
    ClearScript();
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_DIRECTORY", nullptr);
    SetEnvironmentVariableW(L"QELTRA_ORIGINAL_ARGV0", nullptr);
    rt_argc = savedArgc_;
    rt_wargv = savedArgv_;
    TargetDirectory[0] = 0;
    TargetDirectoryCreated = 0;
    ReleaseTargetDirectoryHold();
    ConsoleCleanupBegun = 0;
    ChildExitCodeKnown = 0;
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  void FillTarget() {
    fs::create_directories(target_ / L"sub" / L"deeper");
    std::ofstream(target_ / L"app.dll") << "library";
    std::ofstream(target_ / L"support.txt") << "support";
    std::ofstream(target_ / L"sub" / L"deeper" / L"data.bin") << "data";
    ASSERT_TRUE(HoldAsParent(target_));
  }

  // Every handle to the child closed, none used after it was closed.
  void ExpectHandlesSettled(DWORD childPid) {
    EXPECT_EQ(ChildProcessHandle, nullptr);
    EXPECT_EQ(InvalidHandleUses, 0) << "a handle was used after another thread closed it";
    EXPECT_TRUE(ProcessObjectReleased(childPid)) << "a handle to the Child was left open";
  }

  fs::path work_, target_;
  wchar_t typedName_[16] = L".\\tool";
  wchar_t *argv_[2] = {typedName_, nullptr};
  int savedArgc_ = 0;
  wchar_t **savedArgv_ = nullptr;
};

std::vector<std::wstring> Split(const std::wstring &line) {
  int count = 0;
  wchar_t **argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(argv, argv + count);
  LocalFree(argv);
  return out;
}

TEST_F(ChildLaunch, RunsTheChildAndReturnsItsWholeExitCode) {
  fs::path commandLineFile = work_ / L"commandline.txt";
  fs::path ready = work_ / L"ready";
  Set(L"CHILDTEST_COMMANDLINE", commandLineFile.wstring());
  Set(L"CHILDTEST_READY", ready.wstring());
  Set(L"CHILDTEST_EXIT", L"0xC0000135");

  int code = LaunchChildAndWait();

  EXPECT_EQ((DWORD)code, 0xC0000135u);
  EXPECT_FALSE(fs::exists(target_)) << "the TargetDirectory is removed after the Child's end";
  ExpectHandlesSettled(WaitUntilReady(ready));

  std::ifstream in(commandLineFile, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wstring text(reinterpret_cast<const wchar_t *>(bytes.data()), bytes.size() / sizeof(wchar_t));
  std::vector<std::wstring> lines;
  for (size_t start = 0, end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u);

  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::vector<std::wstring> expected = Split(GetCommandLineW());
  expected[0] = module;
  EXPECT_EQ(Split(lines[0]), expected) << "element 0 is the module path, the rest as the Parent got them";
  EXPECT_EQ(lines[1], fs::path(module).parent_path().wstring());
  EXPECT_EQ(lines[2], L".\\tool") << "the Parent's own argv[0], unchanged";
}

// A Child that ends by itself while cleanups run on other threads: its real
// exit code reaches the main path, no cleanup deletes files while it still
// runs, and the directory is gone at the end. Several rounds, since the
// threads meet in a different order each time.
TEST_F(ChildLaunch, ConcurrentCleanupsWhileTheChildEndsByItself) {
  for (int round = 0; round < 3; round++) {
    if (round > 0) FillTarget();
    ConsoleCleanupBegun = 0;  // each round plays a fresh Parent
    ChildExitCodeKnown = 0;
    fs::path ready = work_ / (L"ready" + std::to_wstring(round));
    Set(L"CHILDTEST_READY", ready.wstring());
    Set(L"CHILDTEST_NEEDS", (target_ / L"support.txt").wstring());
    Set(L"CHILDTEST_SLEEP_MS", L"1500");
    Set(L"CHILDTEST_EXIT", L"42");

    std::atomic<int> code{-1};
    std::thread main([&] { code = LaunchChildAndWait(); });
    DWORD pid = WaitUntilReady(ready);
    ASSERT_NE(pid, 0u);
    std::vector<std::thread> cleanups;
    for (int event = 0; event < 3; event++)
      cleanups.emplace_back([round] { EXPECT_EQ(CleanUpAfterConsoleEvent(), 42u) << "round " << round; });
    cleanups.emplace_back([] { RemoveTargetDirectory(); });
    for (auto &t : cleanups) t.join();
    main.join();

    EXPECT_NE(code, (int)kMissingFileExit) << "round " << round << ": a cleanup deleted files under the running Child";
    EXPECT_EQ(code, 42) << "round " << round;
    EXPECT_FALSE(fs::exists(target_));
    ExpectHandlesSettled(pid);
  }
}

// A Child that ignores the event: the cleanup gives it its 5 s, then ends it
// with STATUS_CONTROL_C_EXIT, which is what the main path then returns and
// what every cleanup ends the Parent with.
TEST_F(ChildLaunch, ConcurrentCleanupsTerminateAChildThatKeepsRunning) {
  fs::path ready = work_ / L"ready";
  fs::path mark = work_ / L"alive-after-4s";
  Set(L"CHILDTEST_READY", ready.wstring());
  Set(L"CHILDTEST_MARK", mark.wstring());
  Set(L"CHILDTEST_MARK_MS", L"4000");
  Set(L"CHILDTEST_SLEEP_MS", L"60000");
  Set(L"CHILDTEST_EXIT", L"42");

  std::atomic<int> code{-1};
  std::thread main([&] { code = LaunchChildAndWait(); });
  DWORD pid = WaitUntilReady(ready);
  ASSERT_NE(pid, 0u);
  std::atomic<DWORD> firstStatus{0}, secondStatus{0};
  std::thread first([&] { firstStatus = CleanUpAfterConsoleEvent(); });
  std::thread second([&] { secondStatus = CleanUpAfterConsoleEvent(); });
  first.join();
  second.join();
  main.join();

  EXPECT_EQ((DWORD)code, (DWORD)STATUS_CONTROL_C_EXIT);
  EXPECT_EQ(firstStatus, (DWORD)STATUS_CONTROL_C_EXIT);
  EXPECT_EQ(secondStatus, (DWORD)STATUS_CONTROL_C_EXIT);
  EXPECT_TRUE(fs::exists(mark)) << "terminated before its grace period";
  EXPECT_FALSE(fs::exists(target_));
  ExpectHandlesSettled(pid);
}

HANDLE WINAPI RefusedCreateJobObjectW(LPSECURITY_ATTRIBUTES, LPCWSTR) {
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}
BOOL WINAPI RefusedAssignProcessToJobObject(HANDLE, HANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// The Child runs in a job; where the system refuses one (no job object, or
// none that this process may put a Child in), the Child runs all the same.
// What the job does (killed with the Parent, lifted at its normal end) is
// seen end to end: Wine (8) reports no limits back to a query.
TEST_F(ChildLaunch, ChildRunsInAJobOrWithoutWhereRefused) {
  Set(L"CHILDTEST_JOB", L"1");
  EXPECT_EQ((DWORD)LaunchChildAndWait(), kInAJob);
  EXPECT_FALSE(fs::exists(target_));

  auto realCreate = PatchImport(&__imp_CreateJobObjectW, &RefusedCreateJobObjectW);
  FillTarget();
  EXPECT_EQ((DWORD)LaunchChildAndWait(), kNotInAJob);
  PatchImport(&__imp_CreateJobObjectW, realCreate);

  auto realAssign = PatchImport(&__imp_AssignProcessToJobObject, &RefusedAssignProcessToJobObject);
  FillTarget();
  EXPECT_EQ((DWORD)LaunchChildAndWait(), kNotInAJob);
  PatchImport(&__imp_AssignProcessToJobObject, realAssign);
  EXPECT_FALSE(fs::exists(target_));
}

extern "C" decltype(&CreateProcessW) __imp_CreateProcessW;
decltype(&CreateProcessW) RealCreateProcessW;
int StartsRefused, StartCalls;
DWORD StartRefusal;

// Refuses the first StartsRefused starts with StartRefusal, then starts. A
// refusal other than ERROR_INTERNAL_ERROR is given once; asked again, it
// answers ERROR_BAD_FORMAT, so that a retry shows in the message.
BOOL WINAPI SometimesRefusedCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                           LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                           LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  if (StartCalls++ < StartsRefused) {
    SetLastError(StartCalls > 1 && StartRefusal != ERROR_INTERNAL_ERROR ? ERROR_BAD_FORMAT : StartRefusal);
    return FALSE;
  }
  return RealCreateProcessW(application, commandLine, process, thread, inherit, flags, environment, directory,
                            startup, info);
}

// A start refused for want of a resource of the moment is tried again, a
// bounded number of times; any other refusal ends the Parent at once.
TEST_F(ChildLaunch, AStartRefusedForAPassingReasonIsTriedAgain) {
  Set(L"CHILDTEST_EXIT", L"7");
  RealCreateProcessW = PatchImport(&__imp_CreateProcessW, &SometimesRefusedCreateProcessW);
  StartCalls = 0, StartsRefused = 3, StartRefusal = ERROR_INTERNAL_ERROR;
  EXPECT_EQ(LaunchChildAndWait(), 7);
  EXPECT_EQ(StartCalls, 4);
  EXPECT_FALSE(fs::exists(target_));
  struct Case {
    DWORD refusal;
    const char *message;
  } cases[] = {{ERROR_INTERNAL_ERROR, "Error, couldn't launch child \\(\\[Error 1359\\] "},
               {ERROR_ACCESS_DENIED, "Error, couldn't launch child \\(\\[Error 5\\] "}};
  for (const Case &c : cases) {
    StartCalls = 0, StartsRefused = 1000, StartRefusal = c.refusal;
    // The last case's folder stays held and marked in this process (its end
    // was the death test's own): a fresh one for each case.
    ReleaseTargetDirectoryHold();
    std::error_code ignored;
    fs::remove_all(target_, ignored);
    FillTarget();
    // Set inside: the death test's own process is this program started again.
    SetEnvironmentVariableW(L"CHILDTEST_MODE", nullptr);
    EXPECT_EXIT(
        {
          Set(L"CHILDTEST_MODE", L"1");
          LaunchChildAndWait();
        },
        testing::ExitedWithCode(kFailureStatus), c.message);
  }
  PatchImport(&__imp_CreateProcessW, RealCreateProcessW);
}

// A console event's cleanup that ran before the Child's start: no Child is
// started over the deleted directory, and the Parent ends the way the
// system's handling of the event ends it. In a process of its own, since the
// Parent ends there; a Child started by mistake would write `ready`.
TEST_F(ChildLaunch, NoChildOnceAConsoleCleanupBegan) {
  fs::path ready = work_ / L"ready";
  Set(L"CHILDTEST_READY", ready.wstring());
  SetEnvironmentVariableW(L"CHILDTEST_MODE", nullptr);
  EXPECT_EXIT(
      {
        Set(L"CHILDTEST_MODE", L"1");
        CleanUpAfterConsoleEvent();
        fs::remove_all(work_);  // this process's own; it ends before TearDown
        LaunchChildAndWait();
      },
      testing::ExitedWithCode((int)STATUS_CONTROL_C_EXIT), "");
  EXPECT_FALSE(fs::exists(ready)) << "a Child was started";
}

}  // namespace
