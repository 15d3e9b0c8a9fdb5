// RemoveTargetDirectory and ConsoleControlHandler on real directories: the
// deletion passes, existence tests and pauses are counted through the
// program's import slots, so the loop's bounds are checked without timing.
// Console events are delivered by calling the handler directly (Wine does
// not route them to these processes).
#include "common/common.h"
#include "launcher/run/run.h"
#include "launcher/folder/folder.h"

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
  int passes = 0, pauses = 0;
  bool operator==(const Counts &o) const { return passes == o.passes && pauses == o.pauses; }
};
void PrintTo(const Counts &c, std::ostream *os) { *os << "{passes " << c.passes << ", pauses " << c.pauses << "}"; }

Counts Seen;
// Attributes changed by path: never, they are changed through a handle on
// the entry checked. Entries looked up by name: never, every folder is
// listed through its handle.
int SetByPath, Searches;
decltype(&FindFirstFileExW) RealFindFirstFileExW;
decltype(&GetFileInformationByHandleEx) RealGetFileInformationByHandleEx;
decltype(&SetFileAttributesW) RealSetFileAttributesW;
decltype(&Sleep) RealSleep;

// Wine (8) keeps no read-only flag set from Windows on a folder (a folder
// of Unix mode 555 shows one): listings show it on "read-only dir", as
// Windows would.
// A name whose listing hides its read-only flag, as for a file made
// read-only between the listing and its deletion.
const wchar_t *ListedWithoutReadOnly = L"";

void ShowReadOnlyFolder(unsigned char *listing) {
  for (;;) {
    auto *entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO *>(listing);
    std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    if (name == L"read-only dir") entry->FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (name == ListedWithoutReadOnly) entry->FileAttributes &= ~(DWORD)FILE_ATTRIBUTE_READONLY;
    if (!entry->NextEntryOffset) return;
    listing += entry->NextEntryOffset;
  }
}

// A pass begins by listing the root from its top, which shows the mark
// (kept for last); no other folder holds it.
BOOL WINAPI CountedGetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS type, LPVOID data,
                                                DWORD size) {
  BOOL ok = RealGetFileInformationByHandleEx(handle, type, data, size);
  if (!ok) return ok;
  if (type == FileIdBothDirectoryInfo || type == FileIdBothDirectoryRestartInfo)
    ShowReadOnlyFolder(static_cast<unsigned char *>(data));
  if (type == FileIdBothDirectoryRestartInfo) {
    for (auto *at = static_cast<unsigned char *>(data);;) {
      auto *entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO *>(at);
      if (std::wstring_view(entry->FileName, entry->FileNameLength / sizeof(wchar_t)) == kRunMarkName)
        Seen.passes++;
      if (!entry->NextEntryOffset) break;
      at += entry->NextEntryOffset;
    }
  }
  return ok;
}
HANDLE WINAPI CountedFindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                                      LPVOID filter, DWORD flags) {
  Searches++;
  return RealFindFirstFileExW(pattern, level, data, op, filter, flags);
}
BOOL WINAPI CountedSetFileAttributesW(LPCWSTR path, DWORD attributes) {
  SetByPath++;
  return RealSetFileAttributesW(path, attributes);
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
    ASSERT_TRUE(HoldAsParent(target_));
    Seen = Counts();
    RealFindFirstFileExW = PatchImport(&__imp_FindFirstFileExW, &CountedFindFirstFileExW);
    RealGetFileInformationByHandleEx =
        PatchImport(&__imp_GetFileInformationByHandleEx, &CountedGetFileInformationByHandleEx);
    RealSetFileAttributesW = PatchImport(&__imp_SetFileAttributesW, &CountedSetFileAttributesW);
    RealSleep = PatchImport(&__imp_Sleep, &CountedSleep);
  }

  void TearDown() override {
    PatchImport(&__imp_FindFirstFileExW, RealFindFirstFileExW);
    PatchImport(&__imp_GetFileInformationByHandleEx, RealGetFileInformationByHandleEx);
    PatchImport(&__imp_SetFileAttributesW, RealSetFileAttributesW);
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
    SetByPath = Searches = 0;
    RemoveTargetDirectory();
    EXPECT_EQ(Searches, 0) << "an entry looked up by name";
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
  EXPECT_EQ(Remove(), (Counts{1, 0}));
  EXPECT_FALSE(fs::exists(target_)) << "read-only, hidden and nested entries go too";
  EXPECT_TRUE(fs::exists(work_)) << "nothing above the TargetDirectory is touched";
  EXPECT_EQ(SetByPath, 0) << "attributes changed by path";
}

// The listing picks the way, the handle has the last word: a file made
// read-only after it was listed still goes in the same pass.
TEST_F(Cleanup, AFileMadeReadOnlySinceItsListingStillGoes) {
  ListedWithoutReadOnly = L"read-only.txt";
  EXPECT_EQ(Remove(), (Counts{1, 0}));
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
  EXPECT_EQ(Remove(), (Counts{1, 0}));
  EXPECT_FALSE(fs::exists(target_));
}

// Where the held file is after the cleanup: in its folder, or (under Wine,
// where a folder below the TargetDirectory's own is moved up into it before
// it is emptied) in a folder moved up.
static bool HeldFileStays(const fs::path &target, const fs::path &deep) {
  if (fs::exists(deep / L"held.txt")) return true;
  for (const fs::directory_entry &entry : fs::directory_iterator(target))
    if (entry.path().filename().wstring().rfind(L".qeltra-onefile-up-", 0) == 0 &&
        fs::exists(entry.path() / L"held.txt"))
      return true;
  return false;
}

// A tree that resists, under a short name and under a long one, gets 21
// passes, 100 ms apart, then it stays, silently, with its mark: a later
// start's sweep knows it. Each pass deletes what it can; once the files are
// released the next run's cleanup finishes the job.
TEST_F(Cleanup, DirectoryThatResistsStaysSilently) {
  fs::path deep = target_ / std::wstring(150, L'p') / std::wstring(150, L'q');
  fs::create_directories(deep);
  std::ofstream(deep / L"held.txt") << "held";
  Hold(deep / L"held.txt");
  Hold(target_ / L"app.dll");
  EXPECT_EQ(Remove(), (Counts{21, 20}));
  EXPECT_TRUE(HeldFileStays(target_, deep));
  EXPECT_TRUE(fs::exists(target_ / L"app.dll"));
  EXPECT_TRUE(fs::exists(target_ / kRunMarkName)) << "the mark goes last";
  EXPECT_FALSE(fs::exists(target_ / L"lib")) << "everything else went";
  for (HANDLE h : held_) CloseHandle(h);
  held_.clear();
  TargetDirectoryHold = HoldFolder(target_.c_str());
  ASSERT_NE(TargetDirectoryHold, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Remove(), (Counts{1, 0}));
  EXPECT_FALSE(fs::exists(target_));
}

// The folder removed is the one the Parent holds, found through its hold:
// once its name leads to another folder, nothing there is deleted. The held
// folder's entries are opened through its handle, never by that name, so it
// goes all the same.
TEST_F(Cleanup, ANameThatLeadsElsewhereDeletesNothingThere) {
  fs::path other = work_ / L"other";
  fs::create_directories(other / L"lib");
  for (const wchar_t *name : {L"app.dll", L"lib\\data.txt", L"\x00e9t\x00e9.txt"})
    std::ofstream(other / name) << "someone else's";
  BoundedCopy(TargetDirectory, other.c_str(), kPathCapacity);
  Remove();
  EXPECT_TRUE(fs::exists(other / L"app.dll"));
  EXPECT_TRUE(fs::exists(other / L"lib" / L"data.txt"));
  EXPECT_TRUE(fs::exists(other / L"\x00e9t\x00e9.txt"));
  EXPECT_FALSE(fs::exists(target_)) << "removed through its hold";
  EXPECT_EQ(TargetDirectoryHold, nullptr) << "the hold was taken, once";
}

// Without the hold (taken by an earlier cleanup) nothing is looked up by
// name and nothing is deleted.
TEST_F(Cleanup, WithoutTheHoldNothingIsDeleted) {
  ReleaseTargetDirectoryHold();
  EXPECT_EQ(Remove(), (Counts{0, 0}));
  EXPECT_TRUE(fs::exists(target_ / L"app.dll"));
}

// Before the Parent has created it, or when the name was taken before the
// Parent came (it then ends without creating anything), the folder is not
// the Parent's: unpacking has not begun, or it is someone else's.
TEST_F(Cleanup, NothingIsDeletedUnlessTheParentCreatedTheFolder) {
  TargetDirectoryCreated = 0;
  UnpackStarted = 1;
  EXPECT_EQ(Remove(), (Counts{0, 0}));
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
  EXPECT_EQ(Seen, (Counts{0, 0}));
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
