// RemoveTargetDirectory and ConsoleControlHandler on real directories: the
// deletion passes, existence tests and pauses are counted through the
// program's import slots, so the loop's bounds are checked without timing.
// Console events are delivered by calling the handler directly (Wine does
// not route them to these processes).
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "child_test_support.h"

namespace fs = std::filesystem;
using namespace childtest;

namespace {

struct Counts {
  int passes = 0, tests = 0, pauses = 0;
  bool operator==(const Counts &o) const { return passes == o.passes && tests == o.tests && pauses == o.pauses; }
};
void PrintTo(const Counts &c, std::ostream *os) {
  *os << "{passes " << c.passes << ", tests " << c.tests << ", pauses " << c.pauses << "}";
}

Counts Seen;
// Attributes changed by path: never, they are changed through a handle on
// the entry checked.
int SetByPath;
decltype(&FindFirstFileExW) RealFindFirstFileExW;
decltype(&FindNextFileW) RealFindNextFileW;
decltype(&SetFileAttributesW) RealSetFileAttributesW;
decltype(&GetFileAttributesW) RealGetFileAttributesW;
decltype(&Sleep) RealSleep;

// Wine (8) keeps no read-only flag set from Windows on a folder (a folder
// of Unix mode 555 shows one): listings show it on "read-only dir", as
// Windows would.
// A name whose listing hides its read-only flag, as for a file made
// read-only between the listing and its deletion.
const wchar_t *ListedWithoutReadOnly = L"";

void ShowReadOnlyFolder(LPVOID data) {
  auto *found = static_cast<WIN32_FIND_DATAW *>(data);
  if (std::wstring_view(found->cFileName) == L"read-only dir") found->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (std::wstring_view(found->cFileName) == ListedWithoutReadOnly)
    found->dwFileAttributes &= ~(DWORD)FILE_ATTRIBUTE_READONLY;
}

// A pass begins by looking the root itself up; every folder it lists after
// that is searched with "\*".
HANDLE WINAPI CountedFindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                                      LPVOID filter, DWORD flags) {
  std::wstring_view p(pattern);
  if (p.size() < 2 || p.substr(p.size() - 2) != L"\\*") Seen.passes++;
  EXPECT_EQ(level, FindExInfoStandard) << "a level Windows 6.0 knows";
  EXPECT_EQ(flags, 0u) << "no large fetch";
  HANDLE search = RealFindFirstFileExW(pattern, level, data, op, filter, flags);
  if (search != INVALID_HANDLE_VALUE) ShowReadOnlyFolder(data);
  return search;
}
BOOL WINAPI ListedFindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
  BOOL found = RealFindNextFileW(search, data);
  if (found) ShowReadOnlyFolder(data);
  return found;
}
BOOL WINAPI CountedSetFileAttributesW(LPCWSTR path, DWORD attributes) {
  SetByPath++;
  return RealSetFileAttributesW(path, attributes);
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
    std::ofstream(target_ / L"read-only dir" / L"in.txt") << "inside a read-only folder";
    SetFileAttributesW((target_ / L"read-only dir").c_str(), FILE_ATTRIBUTE_READONLY);
    BoundedCopy(TargetDirectory, target_.c_str(), kPathCapacity);
    TargetDirectoryCreated = 1;
    Seen = Counts();
    RealFindFirstFileExW = PatchImport(&__imp_FindFirstFileExW, &CountedFindFirstFileExW);
    RealFindNextFileW = PatchImport(&__imp_FindNextFileW, &ListedFindNextFileW);
    RealSetFileAttributesW = PatchImport(&__imp_SetFileAttributesW, &CountedSetFileAttributesW);
    RealGetFileAttributesW = PatchImport(&__imp_GetFileAttributesW, &CountedGetFileAttributesW);
    RealSleep = PatchImport(&__imp_Sleep, &CountedSleep);
  }

  void TearDown() override {
    PatchImport(&__imp_FindFirstFileExW, RealFindFirstFileExW);
    PatchImport(&__imp_FindNextFileW, RealFindNextFileW);
    PatchImport(&__imp_SetFileAttributesW, RealSetFileAttributesW);
    PatchImport(&__imp_GetFileAttributesW, RealGetFileAttributesW);
    PatchImport(&__imp_Sleep, RealSleep);
    for (HANDLE h : held_) CloseHandle(h);
    ClearScript();
    ListedWithoutReadOnly = L"";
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
    SetByPath = 0;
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

// One pass removes an ordinary tree, a read-only folder with its content
// among it, changing attributes only through handles.
TEST_F(Cleanup, DeletesTheWholeTreeInOnePass) {
  EXPECT_EQ(Remove(), (Counts{1, 1, 0}));
  EXPECT_FALSE(fs::exists(target_)) << "read-only, hidden and nested entries go too";
  EXPECT_TRUE(fs::exists(work_)) << "nothing above the TargetDirectory is touched";
  EXPECT_EQ(SetByPath, 0) << "attributes changed by path";
}

// The listing picks the way, the handle has the last word: a file made
// read-only after it was listed still goes in the same pass.
TEST_F(Cleanup, AFileMadeReadOnlySinceItsListingStillGoes) {
  ListedWithoutReadOnly = L"read-only.txt";
  EXPECT_EQ(Remove(), (Counts{1, 1, 0}));
  EXPECT_FALSE(fs::exists(target_));
}

// Names of MAX_PATH characters and more, and a TargetDirectory given with a
// trailing backslash.
TEST_F(Cleanup, DeletesLongNames) {
  fs::path deep = target_ / std::wstring(100, L'p') / std::wstring(130, L'q') / std::wstring(200, L'r');
  fs::create_directories(deep);
  std::ofstream(deep / L"f.txt") << "far down";
  SetFileAttributesW((deep / L"f.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(fs::exists(deep / L"f.txt"));
  BoundedAppend(TargetDirectory, L"\\", kPathCapacity);
  EXPECT_EQ(Remove(), (Counts{1, 1, 0}));
  EXPECT_FALSE(fs::exists(target_));
}

// A tree that resists, under a short name and under a long one, gets 21
// passes, 100 ms apart, an existence test between each two, then it stays,
// silently. Each pass deletes what it can; once the files are released the
// next cleanup finishes the job.
TEST_F(Cleanup, DirectoryThatResistsStaysSilently) {
  fs::path deep = target_ / std::wstring(150, L'p') / std::wstring(150, L'q');
  fs::create_directories(deep);
  std::ofstream(deep / L"held.txt") << "held";
  Hold(deep / L"held.txt");
  Hold(target_ / L"app.dll");
  EXPECT_EQ(Remove(), (Counts{21, 20, 20}));
  EXPECT_TRUE(fs::exists(deep / L"held.txt"));
  EXPECT_TRUE(fs::exists(target_ / L"app.dll"));
  EXPECT_FALSE(fs::exists(target_ / L"lib")) << "everything else went";
  for (HANDLE h : held_) CloseHandle(h);
  held_.clear();
  EXPECT_EQ(Remove(), (Counts{1, 1, 0}));
  EXPECT_FALSE(fs::exists(target_));
}

// The Parent's hold keeps every open for deletion out, the cleanup's own
// too: it is closed, once, before the deletion.
TEST_F(Cleanup, ReleasesTheParentsHoldBeforeDeleting) {
  HANDLE hold = HoldFolder(target_.c_str());
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  TargetDirectoryHold = hold;
  EXPECT_EQ(Remove(), (Counts{1, 1, 0}));
  // Held, the root could not have gone. (Whether the old handle value is
  // closed cannot be asked: the pass's own handles may reuse the value.)
  EXPECT_FALSE(fs::exists(target_)) << "the hold was still open";
  EXPECT_EQ(TargetDirectoryHold, nullptr);
}

TEST_F(Cleanup, DirectoryAlreadyGone) {
  Wipe(target_);
  EXPECT_EQ(Remove(), (Counts{1, 1, 0}));
}

TEST_F(Cleanup, PathNamesAFile) {
  Wipe(target_);
  std::ofstream(target_) << "a file, not a directory";
  EXPECT_EQ(Remove(), (Counts{1, 1, 0}));
  EXPECT_TRUE(fs::is_regular_file(target_)) << "not a tree the Parent unpacked";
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
