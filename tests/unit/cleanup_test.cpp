// RemoveTargetDirectory and ConsoleControlHandler on real directories: the
// shell's deletion attempts, existence tests and pauses are counted through
// the program's import slots, so the loop's bounds are checked without timing.
// Console events are delivered by calling the handler directly (Wine does
// not route them to these processes).
#include "launcher/launcher.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_test_support.h"

namespace fs = std::filesystem;
using namespace childtest;

namespace {

struct Counts {
  int attempts = 0, tests = 0, pauses = 0;
  bool operator==(const Counts &o) const { return attempts == o.attempts && tests == o.tests && pauses == o.pauses; }
};
void PrintTo(const Counts &c, std::ostream *os) {
  *os << "{attempts " << c.attempts << ", tests " << c.tests << ", pauses " << c.pauses << "}";
}

Counts Seen;
std::wstring SeenFrom;
bool RequestAsExpected = true;
decltype(&SHFileOperationW) RealSHFileOperationW;
decltype(&GetFileAttributesW) RealGetFileAttributesW;
decltype(&Sleep) RealSleep;

int WINAPI CountedSHFileOperationW(LPSHFILEOPSTRUCTW op) {
  Seen.attempts++;
  // A list of one path: the path, then an empty one.
  SeenFrom = op->pFrom;
  bool doubleNul = op->pFrom[SeenFrom.size() + 1] == 0;
  RequestAsExpected &= op->hwnd == nullptr && op->wFunc == FO_DELETE && doubleNul && op->pTo &&
                       op->pTo[0] == 0 && op->fFlags == 0x0414 && !op->fAnyOperationsAborted &&
                       op->hNameMappings == nullptr && op->lpszProgressTitle && op->lpszProgressTitle[0] == 0;
  return RealSHFileOperationW(op);
}
DWORD WINAPI CountedGetFileAttributesW(LPCWSTR path) {
  Seen.tests++;
  return RealGetFileAttributesW(path);
}
void WINAPI CountedSleep(DWORD ms) {
  EXPECT_EQ(ms, 100u);
  Seen.pauses++;
  RealSleep(ms);
}

// fs::remove_all stops at read-only files.
void Wipe(const fs::path &path) {
  std::error_code ignored;
  for (auto &p : fs::recursive_directory_iterator(path, ignored))
    SetFileAttributesW(p.path().c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(path, ignored);
}

HANDLE HoldWithoutDeleteSharing(const fs::path &file) {
  return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

class Cleanup : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    work_ = fs::path(temp) / (L"cleanup_" + std::to_wstring(GetCurrentProcessId()));
    Wipe(work_);
    target_ = work_ / L"onefile_1234_567890_AbCdEfGhIjK";
    fs::create_directories(target_ / L"lib" / L"deep" / L"deeper");
    fs::create_directories(target_ / L"read-only dir");
    std::ofstream(target_ / L"app.dll") << "library";
    std::ofstream(target_ / L"lib" / L"deep" / L"deeper" / L"data.bin") << "data";
    std::ofstream(target_ / L"lib" / L"read-only.txt") << "ro";
    std::ofstream(target_ / L"lib" / L"hidden.txt") << "hidden";
    std::ofstream(target_ / L"\x00e9t\x00e9.txt") << "non-ASCII name";
    SetFileAttributesW((target_ / L"lib" / L"read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW((target_ / L"lib" / L"hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    SetFileAttributesW((target_ / L"read-only dir").c_str(), FILE_ATTRIBUTE_READONLY);
    BoundedCopy(TargetDirectory, target_.c_str(), kPathCapacity);
    TargetDirectoryCreated = 1;
    Seen = Counts();
    SeenFrom.clear();
    RequestAsExpected = true;
    RealSHFileOperationW = PatchImport(&__imp_SHFileOperationW, &CountedSHFileOperationW);
    RealGetFileAttributesW = PatchImport(&__imp_GetFileAttributesW, &CountedGetFileAttributesW);
    RealSleep = PatchImport(&__imp_Sleep, &CountedSleep);
  }

  void TearDown() override {
    PatchImport(&__imp_SHFileOperationW, RealSHFileOperationW);
    PatchImport(&__imp_GetFileAttributesW, RealGetFileAttributesW);
    PatchImport(&__imp_Sleep, RealSleep);
    for (HANDLE h : held_) CloseHandle(h);
    ClearScript();
    TargetDirectory[0] = 0;
    TargetDirectoryCreated = 0;
    ReleaseTargetDirectoryHold();
    ChildProcessHandle = nullptr;
    ConsoleCleanupBegun = 0;
    ChildExitCodeKnown = 0;
    Wipe(work_);
  }

  // One cleanup, counting only what it does itself.
  static Counts Remove() {
    Seen = Counts();
    RemoveTargetDirectory();
    return Seen;
  }

  void Hold(const fs::path &file) {
    HANDLE h = HoldWithoutDeleteSharing(file);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    held_.push_back(h);
  }

  fs::path work_, target_;
  std::vector<HANDLE> held_;
};

// Our own pass removes an ordinary tree; the shell is never needed.
TEST_F(Cleanup, DeletesTheWholeTreeInOnePass) {
  EXPECT_EQ(Remove(), (Counts{0, 1, 0}));
  EXPECT_FALSE(fs::exists(target_)) << "read-only, hidden and nested entries go too";
  EXPECT_TRUE(fs::exists(work_)) << "nothing above the TargetDirectory is touched";
}

// Names of MAX_PATH characters and more, which the shell's delete cannot
// take, and a TargetDirectory given with a trailing backslash.
TEST_F(Cleanup, DeletesLongNames) {
  fs::path deep = target_ / std::wstring(100, L'p') / std::wstring(130, L'q') / std::wstring(200, L'r');
  fs::create_directories(deep);
  std::ofstream(deep / L"f.txt") << "far down";
  SetFileAttributesW((deep / L"f.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(fs::exists(deep / L"f.txt"));
  BoundedAppend(TargetDirectory, L"\\", kPathCapacity);
  EXPECT_EQ(Remove(), (Counts{0, 1, 0}));
  EXPECT_FALSE(fs::exists(target_));
}

// What resists under a long name is never handed to the shell: each retry
// is another pass of ours, and the rest goes once it is released.
TEST_F(Cleanup, LongNameThatResistsIsRetriedWithoutTheShell) {
  fs::path deep = target_ / std::wstring(150, L'p') / std::wstring(150, L'q');
  fs::create_directories(deep);
  std::ofstream(deep / L"held.txt") << "held";
  Hold(deep / L"held.txt");
  EXPECT_EQ(Remove(), (Counts{0, 21, 20}));
  EXPECT_TRUE(fs::exists(deep / L"held.txt"));
  EXPECT_FALSE(fs::exists(target_ / L"app.dll")) << "everything else went in the first pass";
  CloseHandle(held_.back());
  held_.pop_back();
  EXPECT_EQ(Remove(), (Counts{0, 1, 0}));
  EXPECT_FALSE(fs::exists(target_));
}

// The Parent's hold keeps every open for deletion out, the cleanup's own
// too: it is closed, once, before the deletion.
TEST_F(Cleanup, ReleasesTheParentsHoldBeforeDeleting) {
  HANDLE hold = HoldFolder(target_.c_str());
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  TargetDirectoryHold = hold;
  EXPECT_EQ(Remove(), (Counts{0, 1, 0}));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(TargetDirectoryHold, nullptr);
  DWORD flags;
  EXPECT_FALSE(GetHandleInformation(hold, &flags)) << "the hold is closed";
}

TEST_F(Cleanup, DirectoryAlreadyGone) {
  Wipe(target_);
  EXPECT_EQ(Remove(), (Counts{0, 1, 0}));
}

TEST_F(Cleanup, PathNamesAFile) {
  Wipe(target_);
  std::ofstream(target_) << "a file, not a directory";
  EXPECT_EQ(Remove(), (Counts{0, 1, 0}));
  EXPECT_TRUE(fs::is_regular_file(target_)) << "not a tree the Parent unpacked";
}

// A short tree that resists our pass goes to the shell's delete with the
// usual retries: 21 attempts, 100 ms apart, then it stays, silently.
TEST_F(Cleanup, DirectoryThatResistsStaysSilently) {
  Hold(target_ / L"app.dll");
  EXPECT_EQ(Remove(), (Counts{21, 21, 20}));
  EXPECT_EQ(SeenFrom, target_.wstring());
  EXPECT_TRUE(RequestAsExpected) << "a silent, permanent delete of one path";
  EXPECT_TRUE(fs::exists(target_ / L"app.dll"));
  // Once the file is released, the next cleanup finishes the job.
  CloseHandle(held_.back());
  held_.pop_back();
  EXPECT_EQ(Remove(), (Counts{0, 1, 0}));
  EXPECT_FALSE(fs::exists(target_));
}

// Before the Parent has created it, or when the name was taken before the
// Parent came (it then ends without creating anything), the folder is not
// the Parent's: unpacking has not begun, or it is someone else's.
TEST_F(Cleanup, NothingIsDeletedUnlessTheParentCreatedTheFolder) {
  TargetDirectoryCreated = 0;
  UnpackStarted = 1;
  EXPECT_EQ(Remove(), (Counts{0, 0, 0}));
  EXPECT_TRUE(fs::exists(target_ / L"app.dll"));
  UnpackStarted = 0;
}

// The Child ends by itself within its 5 s: it is not terminated, its handle
// is taken out of the slot and closed, the directory goes, and its code is
// the status the Parent ends with.
TEST_F(Cleanup, ConsoleCleanupLetsAChildThatEndsInTimeFinish) {
  Set(L"CHILDTEST_SLEEP_MS", L"1000");
  Set(L"CHILDTEST_EXIT", L"42");
  HANDLE child = StartScriptedChild();
  ASSERT_NE(child, nullptr);
  HANDLE published;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child, GetCurrentProcess(), &published, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ChildProcessHandle = published;

  EXPECT_EQ(CleanUpAfterConsoleEvent(), 42u);

  EXPECT_EQ(ChildProcessHandle, nullptr);
  DWORD flags;
  EXPECT_FALSE(GetHandleInformation(published, &flags)) << "the published handle is closed";
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
  GetExitCodeProcess(child, &code);
  EXPECT_EQ(code, 42u) << "not terminated";
  CloseHandle(child);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(ConsoleCleanupBegun, 1) << "no folder may be created, no Child started any more";
}

// Without a Child in the slot: the code the main thread read once its Child
// ended, else (no Child ended yet) the status of a console program ended by
// the event.
TEST_F(Cleanup, ConsoleCleanupWithoutAChildInTheSlot) {
  EXPECT_EQ(CleanUpAfterConsoleEvent(), (DWORD)STATUS_CONTROL_C_EXIT);
  EXPECT_FALSE(fs::exists(target_));
  ChildExitCode = 0xC0000135;
  ChildExitCodeKnown = 1;
  EXPECT_EQ(CleanUpAfterConsoleEvent(), 0xC0000135u);
}

TEST_F(Cleanup, HandlerIgnoresOtherEvents) {
  HANDLE marker = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Seen = Counts();
  for (DWORD event : {3u, 4u, 7u, 8u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    ChildProcessHandle = marker;
    EXPECT_FALSE(ConsoleControlHandler(event)) << event;
    EXPECT_EQ(ChildProcessHandle, marker) << event << ": the Child's handle is left alone";
  }
  EXPECT_EQ(Seen, (Counts{0, 0, 0}));
  EXPECT_TRUE(fs::exists(target_ / L"app.dll"));
  EXPECT_EQ(ConsoleCleanupBegun, 0) << "the Child may still be started";
  ChildProcessHandle = nullptr;
  CloseHandle(marker);
}

// The five events end the Parent from the handler, with the status of the
// cleanup: here the code the main thread published. Each in a process of
// its own, since the handler ends it.
TEST_F(Cleanup, HandlerEndsTheParentWithTheCleanupsStatus) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    EXPECT_EXIT(
        {
          ChildExitCode = 40 + event;
          ChildExitCodeKnown = 1;
          ConsoleControlHandler(event);
        },
        testing::ExitedWithCode(40 + (int)event), "")
        << event;
  }
}

}  // namespace
