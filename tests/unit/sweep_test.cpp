// The shape of the template's last folder, and the sweep of stale folders on
// real folders in a scratch parent. Folders are made old by setting their
// times; under Wine that sets the Unix modification time, which Wine reports
// as both the creation and the last-write time.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/common.h"
#include "launcher/folder/folder.h"
#include "paths/paths.h"

namespace fs = std::filesystem;

namespace {

const wchar_t kDefaultSpec[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

// ---- The shape --------------------------------------------------------------------

struct ShapeCase {
  const wchar_t *spec;
  const wchar_t *name;
  bool fits;
};

TEST(FolderShape, NamesThatFitTheTemplatesLastFolder) {
  const ShapeCase cases[] = {
      {kDefaultSpec, L"onefile_4242_123456_mNjhGfVrYqc", true},
      {kDefaultSpec, L"ONEFILE_4242_000042_a-b_c-d_e-f", true},  // literals ignore ASCII case
      {kDefaultSpec, L"onefile_1_2_AAAAAAAAAAA", true},
      {kDefaultSpec, L"onefile_4242_123456_mNjhGfVrYq", false},    // 10 token characters
      {kDefaultSpec, L"onefile_4242_123456_mNjhGfVrYqcc", false},  // 12
      {kDefaultSpec, L"onefile_4242_123456_mNjhGfVr.qc", false},   // not a token character
      {kDefaultSpec, L"onefile__123456_mNjhGfVrYqc", false},       // no digits
      {kDefaultSpec, L"onefile_42a2_123456_mNjhGfVrYqc", false},
      {kDefaultSpec, L"onefile_4242_123456_mNjhGfVrYqc.swept", false},
      {kDefaultSpec, L"xonefile_4242_123456_mNjhGfVrYqc", false},
      {kDefaultSpec, L"onefil\u00e9_4242_123456_mNjhGfVrYqc", false},
      {kDefaultSpec, L"onefile_\u0664\u0662_123456_mNjhGfVrYqc", false},  // digits of another script
      {kDefaultSpec, L"", false},
      // Adjacent digit runs split anywhere; a literal digit after a run.
      {L"{TEMP}\\r{PID}{TIME_US}", L"r12", true},
      {L"{TEMP}\\r{PID}{TIME_US}", L"r1", false},
      {L"{TEMP}\\r{PID}7", L"r1237", true},
      {L"{TEMP}\\r{PID}7", L"r7", false},
      // Lower-case names, "/" as separator, fixed placeholders in the parent.
      {L"{CACHE_DIR}/{company}\\{PRODUCT}\\run-{time}.{random}", L"run-133541234567890123.IQHFT9HQGrI", true},
      {L"{TEMP}\\{RANDOM}", L"IQHFT9HQGrI", true},
      {L"{TEMP}\\{RANDOM}", L"IQHFT9HQGr", false},
      // A placeholder left open at the end adds nothing, as in the expansion.
      {L"{TEMP}\\x{PID}{TEMP", L"x1", true},
  };
  for (const ShapeCase &c : cases) {
    ASSERT_TRUE(SetFolderShape(c.spec)) << testing::PrintToString(std::wstring(c.spec));
    EXPECT_EQ(NameFitsFolderShape(c.name, wcslen(c.name)), c.fits)
        << testing::PrintToString(std::wstring(c.spec)) << " " << testing::PrintToString(std::wstring(c.name));
  }
}

TEST(FolderShape, TemplatesWithoutOneDisableIt) {
  const wchar_t *specs[] = {
      L"{TEMP}\\fixed",                    // no per-run value: a folder of the user's
      L"{TEMP}\\{PRODUCT}_{PID}",          // another placeholder in the last folder
      L"{TEMP}\\x_{PID}_{PROGRAM_BASE}",
      L"{TEMP}\\{PID}\\x",                 // a parent of its own per run
      L"{TEMP}\\{PID}\\x_{RANDOM}",
      L"{TEMP}\\x_{PID}\\",                // no last folder
      L"{TEMP}\\x_{NOPE}",
      L"{TEMP}\\x}_{PID}",
      L"",
  };
  for (const wchar_t *spec : specs) {
    EXPECT_FALSE(SetFolderShape(spec)) << testing::PrintToString(std::wstring(spec));
    EXPECT_FALSE(NameFitsFolderShape(L"x_1", 3));
  }
}

TEST(FolderShape, PrefixIsTheLeadingLiterals) {
  wchar_t prefix[64];
  ASSERT_TRUE(SetFolderShape(kDefaultSpec));
  FolderShapePrefix(prefix, 64);
  EXPECT_STREQ(prefix, L"onefile_");
  FolderShapePrefix(prefix, 4);
  EXPECT_STREQ(prefix, L"one");
  ASSERT_TRUE(SetFolderShape(L"{TEMP}\\{PID}x"));
  FolderShapePrefix(prefix, 64);
  EXPECT_STREQ(prefix, L"");
}

// ---- The sweep ----------------------------------------------------------------------

void SetAge(const fs::path &path, int seconds) {
  HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER then;
  then.LowPart = now.dwLowDateTime;
  then.HighPart = now.dwHighDateTime;
  then.QuadPart -= (ULONGLONG)seconds * 10000000ULL;
  FILETIME old = {then.LowPart, then.HighPart};
  EXPECT_TRUE(SetFileTime(handle, &old, &old, &old)) << GetLastError();
  CloseHandle(handle);
}

std::wstring Stale(int i) { return L"onefile_" + std::to_wstring(i) + L"_000001_AbCdEfGhIj" + (wchar_t)(L'A' + i % 26); }

class Sweep : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    parent_ = fs::path(temp) / (L"sweep_test_" + std::to_wstring(GetCurrentProcessId()));
    outside_ = fs::path(temp) / (L"sweep_outside_" + std::to_wstring(GetCurrentProcessId()));
    std::error_code ignored;
    fs::remove_all(parent_, ignored);
    fs::remove_all(outside_, ignored);
    fs::create_directories(parent_);
    target_ = (parent_ / L"onefile_77_123456_ownOwnOwn00").wstring();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(parent_, ignored);
    fs::remove_all(outside_, ignored);
  }

  // A folder as a killed run leaves it: marked by its Parent (unless
  // `marked` is false), files and a folder inside, old.
  fs::path MakeFolder(const std::wstring &name, int age, bool marked = true) {
    fs::path folder = parent_ / name;
    fs::create_directories(folder / L"lib");
    if (marked) {
      HANDLE hold = HoldFolder(folder.c_str());
      EXPECT_TRUE(hold != INVALID_HANDLE_VALUE && MarkRunFolder(hold, folder.c_str())) << GetLastError();
      CloseHandle(hold);
    }
    std::ofstream(folder / L"app.dll") << "library";
    std::ofstream(folder / L"lib" / L"data.txt") << "data";
    SetAge(folder, age);
    return folder;
  }

  int Run() { return SweepStaleFoldersBeside(kDefaultSpec, target_.c_str()); }

  fs::path parent_, outside_;
  std::wstring target_;
};

TEST_F(Sweep, RemovesAStaleFolderAndNothingElse) {
  fs::path stale = MakeFolder(Stale(1), 3600);
  fs::path young = MakeFolder(Stale(2), 5);
  fs::path held = MakeFolder(Stale(3), 3600);
  fs::path own = MakeFolder(fs::path(target_).filename().wstring(), 3600);
  fs::path others[] = {MakeFolder(L"onefile_4_000001_short", 3600), MakeFolder(L"other_4_000001_AbCdEfGhIjK", 3600),
                       MakeFolder(Stale(5) + L".bak", 3600)};
  fs::path file = parent_ / Stale(6);
  std::ofstream(file) << "a file, not a folder";
  SetAge(file, 3600);

  HANDLE hold = HoldFolder(held.c_str());
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Run(), 1);
  CloseHandle(hold);

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale.wstring() + L".swept"));
  for (const fs::path &kept : {young, held, own, others[0], others[1], others[2]})
    EXPECT_TRUE(fs::exists(kept / L"lib" / L"data.txt")) << kept;
  EXPECT_TRUE(fs::is_regular_file(file));
  // Released, the held folder is as stale as the first was.
  EXPECT_EQ(Run(), 1);
  EXPECT_FALSE(fs::exists(held));
}

TEST_F(Sweep, AFolderOpenForReadingOnlyIsHeldToo) {
  fs::path folder = MakeFolder(Stale(1), 3600);
  // A process whose current folder it is, or that lists it.
  HANDLE open = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Run(), 0);
  CloseHandle(open);
  EXPECT_TRUE(fs::exists(folder / L"app.dll"));
}

// Never more than the bound per start; the folders an earlier sweep could
// not finish come after the fresh ones.
TEST_F(Sweep, RemovesAtMostEightPerStartLeftoversOfEarlierSweepsLast) {
  for (int i = 0; i < 9; i++) MakeFolder(Stale(i), 3600);
  fs::path residue = MakeFolder(Stale(20) + L".swept", 3600);
  EXPECT_EQ(Run(), 8);
  int left = 0;
  for (int i = 0; i < 9; i++) left += fs::exists(parent_ / Stale(i));
  EXPECT_EQ(left, 1);
  EXPECT_TRUE(fs::exists(residue / L"app.dll"));
  EXPECT_EQ(Run(), 2);
  EXPECT_TRUE(fs::is_empty(parent_));
}

// As a listing shows it: under Wine a Unix symbolic link to a folder opens as
// its target, but is listed as a reparse point.
bool IsLink(const fs::path &path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
}

// Under Wine: the Unix name of a Windows path ("" when not under Wine), and
// a Unix program run to its end.
std::string UnixName(const fs::path &path) {
  typedef char *(CDECL * Query)(const wchar_t *);
  Query query = (Query)(void *)GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name");
  char *name = query ? query(path.c_str()) : nullptr;
  if (!name) return "";
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

bool RunUnix(const char *program, std::string commandLine) {
  STARTUPINFOA startup = {sizeof startup};
  PROCESS_INFORMATION process;
  if (!CreateProcessA(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return true;
}

// Under Wine a Unix symbolic link, which Windows programs cannot remove (the
// test does with rm); on Windows a directory symbolic link.
bool MakeDirectoryLink(const fs::path &link, const fs::path &target) {
  std::string unixTarget = UnixName(target), unixParent = UnixName(link.parent_path());
  if (unixTarget.empty()) return CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
  if (!RunUnix("Z:\\bin\\ln", "ln -s " + unixTarget + " " + unixParent + "/" + link.filename().string())) return false;
  // Wine starts a Unix program without a handle to wait on.
  for (int i = 0; i < 100 && !IsLink(link); i++) Sleep(20);
  return IsLink(link);
}

void RemoveLink(const fs::path &link) {
  std::string unixLink = UnixName(link);
  if (unixLink.empty()) {
    RemoveDirectoryW(link.c_str());
    return;
  }
  RunUnix("Z:\\bin\\rm", "rm " + unixLink);
  for (int i = 0; i < 100 && IsLink(link); i++) Sleep(20);
}

TEST_F(Sweep, ALinkWithAFittingNameIsNotFollowed) {
  fs::create_directories(outside_ / L"lib");
  std::ofstream(outside_ / L"canary.txt") << "keep me";
  SetAge(outside_, 3600);
  fs::path link = parent_ / Stale(1);
  ASSERT_TRUE(MakeDirectoryLink(link, outside_));
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(fs::exists(outside_ / L"canary.txt"));
  EXPECT_TRUE(fs::exists(outside_ / L"lib"));
  EXPECT_TRUE(IsLink(link));
  RemoveLink(link);
}

// Wine starts a Unix program without a handle to wait on: waits (up to 2 s)
// until `path` is no longer the user's.
bool OwnerChanges(const fs::path &path) {
  for (int i = 0; i < 100; i++) {
    HANDLE handle = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool mine = HandleOwnedByUser(handle);
    CloseHandle(handle);
    if (!mine) return true;
    Sleep(20);
  }
  return false;
}

// Only a folder its Parent marked goes: a name proves nothing. A mark
// copied from another folder names that folder; a mark of another user's
// (under Wine a Unix file given to another user, which Wine shows as
// another account) is no proof either; neither is a folder that is
// someone else's with a mark of ours.
TEST_F(Sweep, OnlyAFolderThatCarriesItsOwnMarkOfThisUserGoes) {
  fs::path unmarked = MakeFolder(Stale(1), 3600, false);
  fs::path copied = MakeFolder(Stale(2), 3600, false);
  fs::path source = MakeFolder(Stale(3) + L".src", 3600);
  fs::copy_file(source / kRunMarkName, copied / kRunMarkName);
  SetAge(copied, 3600);
  fs::path marked = MakeFolder(Stale(4), 3600);
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(fs::exists(unmarked / L"lib" / L"data.txt"));
  EXPECT_TRUE(fs::exists(copied / L"lib" / L"data.txt"));
  EXPECT_FALSE(fs::exists(marked));

  std::string owner = UnixName(parent_);
  if (owner.empty()) GTEST_SKIP() << "another account's files are made with chown under Wine";
  fs::path othersMark = MakeFolder(Stale(5), 3600), othersFolder = MakeFolder(Stale(6), 3600);
  for (const fs::path &path : {othersMark / kRunMarkName, othersFolder}) {
    ASSERT_TRUE(RunUnix("Z:\\bin\\chown", "chown nobody " + UnixName(path)));
    ASSERT_TRUE(OwnerChanges(path)) << path;
  }
  SetAge(othersMark, 3600);
  SetAge(othersFolder, 3600);
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(fs::exists(othersMark / L"lib" / L"data.txt"));
  EXPECT_TRUE(fs::exists(othersFolder / L"lib" / L"data.txt"));
}

}  // namespace
