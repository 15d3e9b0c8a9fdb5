// UnpackBundle and the directory creation, on blobs built in memory, under
// fresh directories in the Windows TEMP.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "test_blob.h"

namespace {

using testblob::Blob;
using testblob::CompressFrame;
using testblob::Entry;
using testblob::PatternBytes;
using testblob::RecordStream;

// Every folder of one run of the test program lies in
// <root>\bundle_tests\<run>, under the Windows TEMP or under Z:\tmp (a root
// whose Unix path is as short as its Windows one, for the longest paths).
// <run> is made once by the first process and inherited through the
// environment, so that a death test's child (which runs the test body again)
// uses the parent's folders; it tells apart runs of other checkouts, which
// share Z:\tmp.
const std::wstring &RunName() {
  static std::wstring run;
  if (!run.empty()) return run;
  wchar_t value[64] = {};
  if (!GetEnvironmentVariableW(L"BUNDLE_TESTS_RUN", value, 64)) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    swprintf(value, 64, L"%lu_%llx", (unsigned long)GetCurrentProcessId(), (unsigned long long)now.QuadPart);
    SetEnvironmentVariableW(L"BUNDLE_TESTS_RUN", value);
  }
  run = value;
  return run;
}

std::wstring TempRoot() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return temp;
}

// A directory of its own for each call, named after the test, so that a
// death test's child uses the same one; `name` inside it is the path
// returned (not created). `root` defaults to the Windows TEMP.
std::wstring FreshPath(const wchar_t *name, std::wstring root = L"") {
  static int serial;
  static const testing::TestInfo *serialOf;
  if (serialOf != testing::UnitTest::GetInstance()->current_test_info()) {
    serialOf = testing::UnitTest::GetInstance()->current_test_info();
    serial = 0;
  }
  if (root.empty()) root = TempRoot();
  const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
  std::string id = std::string(test->test_suite_name()) + "." + test->name();
  std::wstring base = root + L"bundle_tests\\" + RunName() + L"\\" + std::wstring(id.begin(), id.end()) + L"_" +
                      std::to_wstring(++serial);
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(base), ignored);
  // Another test program may remove bundle_tests, once empty, between its
  // creation here and that of this run's folder inside it; once the run's
  // folder is in, it stays.
  for (int attempt = 0; attempt < 100 && GetFileAttributesW(base.c_str()) == INVALID_FILE_ATTRIBUTES; attempt++)
    std::filesystem::create_directories(std::filesystem::path(base), ignored);
  return base + L"\\" + name;
}

// Deletes a tree in long-path form (the tests make paths of thousands of
// characters), read-only files included.
void RemoveTree(const std::wstring &path) {
  std::wstring full = L"\\\\?\\" + path;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((full + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring leaf = found.cFileName;
      if (leaf == L"." || leaf == L"..") continue;
      std::wstring child = path + L"\\" + leaf;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        SetFileAttributesW((L"\\\\?\\" + child).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW((L"\\\\?\\" + child).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(full.c_str());
}

// The tests of this file leave nothing behind: each ends by deleting its
// run's folders (those of its death tests' children included), and
// bundle_tests when no other run is using it. A listener, not a fixture: the
// suites are named after the functions they test. The run's name is made as
// such a test starts, before any child process that must inherit it.
class RemoveFreshFolders : public testing::EmptyTestEventListener {
  static bool Ours(const testing::TestInfo &test) {
    std::string suite = test.test_suite_name();
    return suite == "UnpackBundle" || suite == "UnpackBundleDeathTest" || suite == "DirectoryCache" ||
           suite == "UnpackBundleOverlapped" || suite == "UnpackBundleOverlappedDeathTest";
  }
  void OnTestStart(const testing::TestInfo &test) override {
    if (Ours(test)) RunName();
  }
  void OnTestEnd(const testing::TestInfo &test) override {
    if (!Ours(test)) return;
    for (const std::wstring &root : {TempRoot(), std::wstring(L"Z:\\tmp\\")}) {
      RemoveTree(root + L"bundle_tests\\" + RunName());
      RemoveDirectoryW((root + L"bundle_tests").c_str());
    }
  }
};
const bool kRemoveFreshFolders = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new RemoveFreshFolders);
  return true;
}();

bool IsDirectory(const std::wstring &path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ReadFileBytes(const std::wstring &path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out;
  char buf[65536];
  DWORD n;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

void WriteFileBytes(const std::wstring &path, const std::string &bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n;
  WriteFile(h, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
  CloseHandle(h);
}

std::vector<std::wstring> CacheFrom(int first) {
  std::vector<std::wstring> out;
  for (int i = first; i < DirectoryCacheSize(); i++) out.push_back(DirectoryCacheEntry(i));
  return out;
}

// Each unpack starts as a process does: no library path yet.
void Unpack(LaunchRole role, const std::wstring &target, const std::string &blob) {
  ApplicationLibraryPath[0] = 0;
  BoundedCopy(TargetDirectory, target.c_str(), kPathCapacity);
  UnpackBundle(role, (const unsigned char *)blob.data(), blob.size());
}

std::vector<Entry> SampleEntries() {
  return {
      {L"app.dll", PatternBytes(4097, 1, false)},
      {L"odd.bin", std::string(5, 'o')},  // leaves the next name at an odd offset
      {L"lib\\empty.txt", ""},
      {L"lib\\exact.bin", PatternBytes(32768, 2, false)},
      {L"lib\\over.bin", PatternBytes(32769, 3, true)},
      {L"lib\\big.bin", PatternBytes(300001, 4, false)},
      {L"a\\b\\c\\d\\deep.txt", "deep"},
  };
}

// The Parent writes every record, creating the missing TargetDirectory with
// the first file and the four levels of the deep name outermost first; a
// changed trailer makes no difference.
TEST(UnpackBundle, ParentWritesEveryRecord) {
  for (uint64_t trailerDelta : {0ull, 0x123456789ull}) {
    std::wstring target = FreshPath(L"target");
    std::vector<Entry> entries = SampleEntries();
    std::string blob = Blob(CompressFrame(RecordStream(entries)), true, trailerDelta);
    ASSERT_EQ(DirectoryCacheSize() < (int)kDirectoryCacheCapacity - 8, true);
    int cacheBefore = DirectoryCacheSize();

    Unpack(LaunchRole::Parent, target, blob);

    EXPECT_EQ(UnpackStarted, 1);
    EXPECT_FALSE(GetBundleStreamStatus().open);
    EXPECT_STREQ(ApplicationLibraryPath, (target + L"\\app.dll").c_str());
    for (const Entry &e : entries)
      EXPECT_EQ(ReadFileBytes(target + L"\\" + e.name), e.content) << std::string(e.name.begin(), e.name.end());
    std::vector<std::wstring> expected = {target, target + L"\\lib", target + L"\\a", target + L"\\a\\b",
                                          target + L"\\a\\b\\c", target + L"\\a\\b\\c\\d"};
    std::vector<std::wstring> cached = CacheFrom(cacheBefore == 0 ? 1 : cacheBefore);
    EXPECT_TRUE(cached == expected);
  }
}

// Existing directories are accepted and existing files replaced, also a
// longer one; a directory named in another case is a second cache entry.
TEST(UnpackBundle, ExistingTreeIsReusedAndFilesReplaced) {
  std::wstring target = FreshPath(L"target");
  CreateDirectoryW(target.c_str(), nullptr);
  CreateDirectoryW((target + L"\\Sub").c_str(), nullptr);
  WriteFileBytes(target + L"\\app.dll", std::string(100000, 'x'));
  WriteFileBytes(target + L"\\Sub\\one.txt", "old");
  std::vector<Entry> entries = {{L"app.dll", "new"}, {L"Sub\\one.txt", "1"}, {L"sub\\two.txt", "2"}};
  std::string blob = Blob(CompressFrame(RecordStream(entries)));
  int cacheBefore = DirectoryCacheSize();

  Unpack(LaunchRole::Parent, target, blob);

  EXPECT_EQ(ReadFileBytes(target + L"\\app.dll"), "new");
  EXPECT_EQ(ReadFileBytes(target + L"\\Sub\\one.txt"), "1");
  EXPECT_EQ(ReadFileBytes(target + L"\\Sub\\two.txt"), "2");
  std::vector<std::wstring> expected = {target, target + L"\\Sub", target + L"\\sub"};
  EXPECT_TRUE(CacheFrom(cacheBefore == 0 ? 1 : cacheBefore) == expected);
}

// The Child takes the first name and nothing more: no size, no directory, no
// file, and the stream stays open.
TEST(UnpackBundle, ChildReadsOnlyTheFirstName) {
  std::wstring target = FreshPath(L"target");
  std::string blob = Blob(CompressFrame(RecordStream(SampleEntries())));
  int cacheBefore = DirectoryCacheSize();

  Unpack(LaunchRole::Child, target, blob);

  EXPECT_STREQ(ApplicationLibraryPath, (target + L"\\app.dll").c_str());
  BundleStreamStatus status = GetBundleStreamStatus();
  EXPECT_TRUE(status.open);
  EXPECT_EQ(status.bytesDelivered, 2u * (7 + 1));
  EXPECT_FALSE(IsDirectory(target));
  EXPECT_EQ(DirectoryCacheSize(), cacheBefore);
  CloseBundleStream();
}

TEST(UnpackBundle, EndRecordFirstLeavesNothing) {
  std::wstring target = FreshPath(L"target");
  std::string blob = Blob(CompressFrame(RecordStream({})));
  for (LaunchRole role : {LaunchRole::Parent, LaunchRole::Child}) {
    Unpack(role, target, blob);
    EXPECT_EQ(ApplicationLibraryPath[0], 0);
    EXPECT_FALSE(GetBundleStreamStatus().open);
    EXPECT_FALSE(IsDirectory(target));
  }
}

// Hundreds of missing levels: created one by one without running out of stack.
TEST(UnpackBundle, NameWithHundredsOfLevels) {
  std::wstring target = FreshPath(L"t");
  std::wstring name;
  for (int i = 0; i < 300; i++) name += L"d\\";
  name += L"f";
  ASSERT_LE(name.size(), 1023u);
  std::string blob = Blob(CompressFrame(RecordStream({{L"app.dll", "x"}, {name, "leaf"}})));
  Unpack(LaunchRole::Parent, target, blob);
  EXPECT_EQ(ReadFileBytes(target + L"\\" + name), "leaf");
}

// Builds a path of exactly `length` characters below an existing directory:
// existing levels of at most 150 characters, then `leaf`.
std::wstring PathOfLength(size_t length, const std::wstring &leaf, std::wstring *directory) {
  std::wstring dir = FreshPath(L"d", L"Z:\\tmp\\");
  CreateDirectoryW(dir.c_str(), nullptr);
  while (dir.size() + 1 + leaf.size() < length) {
    size_t room = length - dir.size() - 1 - leaf.size() - 1;
    dir += L"\\" + std::wstring(room < 200 ? room : 150, L'p');
    if (room < 200) break;
  }
  *directory = dir;
  return dir + L"\\" + leaf;
}

// An entry path of 4095 characters, with a name of 1023 code units, is taken
// in full and opened; one of 4096 ends the process before anything is made
// for it. Wine cannot create the 4095-character file: its Unix path passes
// the Linux limit of 4096 bytes, so the open fails with its message. On
// Windows (long paths enabled) it is written.
TEST(UnpackBundleDeathTest, EntryPathBoundary) {
  std::wstring name;
  while (name.size() + 101 <= 1023 - 10) name += std::wstring(100, L'n') + L"\\";
  name += std::wstring(1023 - name.size(), L'f');
  ASSERT_EQ(name.size(), 1023u);
  std::string blob = Blob(CompressFrame(RecordStream({{L"app.dll", "x"}, {name, "longest"}})));
  std::wstring target;
  ASSERT_EQ(PathOfLength(4095, name, &target).size(), 4095u);
  EXPECT_EXIT(Unpack(LaunchRole::Parent, target, blob), testing::ExitedWithCode(2),
              "failed to open '.*fffff' for writing");

  // First record: the path is refused before the library path is stored.
  std::string shortBlob = Blob(CompressFrame(RecordStream({{L"lib\\x.dll", "x"}})));
  ASSERT_EQ(PathOfLength(4096, L"lib\\x.dll", &target).size(), 4096u);
  EXPECT_EXIT(Unpack(LaunchRole::Parent, target, shortBlob), testing::ExitedWithCode(2), "^$");
  EXPECT_FALSE(IsDirectory(target + L"\\lib"));
}

// Damaged record streams end the process with status 2; what was written
// before the fault stays.
TEST(UnpackBundleDeathTest, DamagedRecordStreamsEndWithStatus2) {
  std::string first = RecordStream({{L"app.dll", "x"}}, false);
  std::string unterminated = first;
  for (int i = 0; i < 1024; i++) unterminated += "ab";
  std::string unterminatedThenEnd = unterminated + std::string(64, '\0');
  std::string sizeTooBig = first + RecordStream({{L"b.txt", std::string(10, 'b')}}, false);
  sizeTooBig.replace(first.size() + 12, 8, std::string("\xE8\x03\0\0\0\0\0\0", 8));  // claims 1000
  std::string noEndRecord = first + RecordStream({{L"c.txt", "c"}}, false);
  std::string halfUnit = first + "c";
  struct Case {
    const char *what;
    std::string stream;
  } cases[] = {{"name without terminator", unterminated},
               {"name longer than the buffer", unterminatedThenEnd},
               {"content shorter than its size", sizeTooBig},
               {"no end record", noEndRecord},
               {"name cut in a code unit", halfUnit}};
  for (const Case &c : cases) {
    std::wstring target = FreshPath(L"target");
    std::string blob = Blob(CompressFrame(c.stream));
    EXPECT_EXIT(Unpack(LaunchRole::Parent, target, blob), testing::ExitedWithCode(2), "") << c.what;
    EXPECT_EQ(ReadFileBytes(target + L"\\app.dll"), "x") << c.what;
  }
  std::string badMagic = Blob(CompressFrame(first + std::string(2, '\0')));
  badMagic[1] = 'W';
  EXPECT_EXIT(Unpack(LaunchRole::Child, FreshPath(L"t"), badMagic), testing::ExitedWithCode(2), "");
}

// A file that cannot be opened (a directory stands in its place) ends the
// process with the earlier files and directories in place.
TEST(UnpackBundleDeathTest, OpenFailureKeepsEarlierFiles) {
  std::wstring target = FreshPath(L"target");
  CreateDirectoryW(target.c_str(), nullptr);
  CreateDirectoryW((target + L"\\third.txt").c_str(), nullptr);
  std::string blob = Blob(CompressFrame(RecordStream(
      {{L"app.dll", "1"}, {L"s\\second.txt", "2"}, {L"third.txt", "3"}, {L"fourth.txt", "4"}})));
  EXPECT_EXIT(Unpack(LaunchRole::Parent, target, blob), testing::ExitedWithCode(2), "failed to open");
  EXPECT_EQ(ReadFileBytes(target + L"\\app.dll"), "1");
  EXPECT_EQ(ReadFileBytes(target + L"\\s\\second.txt"), "2");
  EXPECT_EQ(ReadFileBytes(target + L"\\fourth.txt"), "<missing>");
}

// What the cached launchers' unpacking told its caller about each record.
std::vector<std::pair<std::wstring, uint64_t>> NotedEntries;
void NoteEntry(const wchar_t *name, uint64_t size) { NotedEntries.push_back({name, size}); }

// The cached launchers' three-thread unpacking writes the same files, also
// one larger than its whole ring of slots, sets the library path and notes
// every record in order.
TEST(UnpackBundleOverlapped, WritesWhatUnpackBundleWrites) {
  std::wstring target = FreshPath(L"overlapped");
  std::vector<Entry> entries = SampleEntries();
  entries.push_back({L"lib\\ring.bin", PatternBytes(3 * 1024 * 1024 + 7, 5, true)});
  entries.push_back({L"z.txt", "after the big one"});
  std::string blob = Blob(CompressFrame(RecordStream(entries)));
  ApplicationLibraryPath[0] = 0;
  BoundedCopy(TargetDirectory, target.c_str(), kPathCapacity);
  NotedEntries.clear();
  EXPECT_TRUE(UnpackBundleOverlapped((const unsigned char *)blob.data(), blob.size(), NoteEntry));
  EXPECT_FALSE(GetBundleStreamStatus().open);
  EXPECT_STREQ(ApplicationLibraryPath, (target + L"\\app.dll").c_str());
  ASSERT_EQ(NotedEntries.size(), entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry &e = entries[i];
    EXPECT_EQ(ReadFileBytes(target + L"\\" + e.name), e.content) << std::string(e.name.begin(), e.name.end());
    EXPECT_EQ(NotedEntries[i], std::make_pair(e.name, (uint64_t)e.content.size()));
  }
}

// Two records naming one file (the same name, or names the file system takes
// for one): the later wins, and the caller learns that its notes do not
// describe the folder.
TEST(UnpackBundleOverlapped, SaysWhenARecordReplacedAnEarlierFile) {
  const std::vector<std::vector<Entry>> cases = {
      {{L"app.dll", "1"}, {L"d\\same.txt", "first"}, {L"d\\same.txt", "second!"}},
      {{L"app.dll", "1"}, {L"d\\Same.txt", "first"}, {L"D\\SAME.TXT", "second!"}},
  };
  for (const std::vector<Entry> &entries : cases) {
    std::wstring target = FreshPath(L"overlapped");
    std::string blob = Blob(CompressFrame(RecordStream(entries)));
    ApplicationLibraryPath[0] = 0;
    BoundedCopy(TargetDirectory, target.c_str(), kPathCapacity);
    NotedEntries.clear();
    EXPECT_FALSE(UnpackBundleOverlapped((const unsigned char *)blob.data(), blob.size(), NoteEntry));
    EXPECT_EQ(NotedEntries.size(), 3u);
    EXPECT_EQ(ReadFileBytes(target + L"\\d\\same.txt"), "second!");
  }
}

// A damaged stream and a file that cannot be opened end the process with
// status 2, on any thread. A failed open comes after the writer wrote the
// files before it, also a first file of many slots; a decoding failure ends the process at once, whatever the
// writer had still to write (a cold start's staging folder is thrown away).
TEST(UnpackBundleOverlappedDeathTest, FailuresEndWithStatus2) {
  auto unpack = [](const std::wstring &target, const std::string &blob) {
    ApplicationLibraryPath[0] = 0;
    BoundedCopy(TargetDirectory, target.c_str(), kPathCapacity);
    UnpackBundleOverlapped((const unsigned char *)blob.data(), blob.size(), nullptr);
  };
  std::string first = RecordStream({{L"app.dll", "x"}}, false);
  std::wstring target = FreshPath(L"overlapped");
  EXPECT_EXIT(unpack(target, Blob(CompressFrame(first + RecordStream({{L"a\\..\\..\\b.txt", "b"}})))),
              testing::ExitedWithCode(2), "");
  EXPECT_EXIT(unpack(FreshPath(L"overlapped"), Blob(CompressFrame(first + "c"))), testing::ExitedWithCode(2), "");

  target = FreshPath(L"overlapped");
  CreateDirectoryW(target.c_str(), nullptr);
  CreateDirectoryW((target + L"\\second.txt").c_str(), nullptr);
  const std::string library = PatternBytes(1024 * 1024 + 3, 7, true);
  std::string blob = Blob(CompressFrame(
      RecordStream({{L"app.dll", library}, {L"b.txt", "2"}, {L"second.txt", "2"}, {L"third.txt", "3"}})));
  EXPECT_EXIT(unpack(target, blob), testing::ExitedWithCode(2), "failed to open");
  EXPECT_TRUE(ReadFileBytes(target + L"\\app.dll") == library);
  EXPECT_EQ(ReadFileBytes(target + L"\\b.txt"), "2");
}

// Runs `check` in a process of its own, where the DirectoryCache starts
// empty; it reports a failure as text on standard error.
void InFreshProcess(std::string (*check)()) {
  EXPECT_EXIT(
      {
        std::string failure = check();
        if (!failure.empty()) fprintf(stderr, "%s\n", failure.c_str());
        fflush(stderr);
        _exit(failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

std::string Narrow(const std::wstring &w) { return std::string(w.begin(), w.end()); }

// The profile directory is the first entry; a drive is accepted uncached; a
// directory that cannot be created (a file stands in its path) is false and
// uncached; beyond 1024 entries directories are still created and reported.
TEST(DirectoryCache, FillsUpToItsCapacity) {
  InFreshProcess([]() -> std::string {
    std::wstring base = FreshPath(L"many");
    if (!EnsureDirectory(base.c_str())) return "base";
    wchar_t home[MAX_PATH] = {};
    GetEnvironmentVariableW(L"USERPROFILE", home, MAX_PATH);
    if (DirectoryCacheSize() != 2 || std::wstring(DirectoryCacheEntry(0)) != home)
      return "first entry is not the profile: " + Narrow(DirectoryCacheEntry(0));
    if (!EnsureDirectory(L"C:") || DirectoryCacheSize() != 2) return "drive";
    WriteFileBytes(base + L"\\file", "f");
    if (EnsureDirectory((base + L"\\file\\sub").c_str()) || DirectoryCacheSize() != 2) return "file in the way";
    // The file itself counts as existing (ERROR_ALREADY_EXISTS) and is cached;
    // the level below it cannot be made.
    if (EnsureParentDirectories((base + L"\\file\\x\\y.txt").c_str()) || DirectoryCacheSize() != 3 ||
        std::wstring(DirectoryCacheEntry(2)) != base + L"\\file")
      return "parents under a file";
    for (int i = 0; i < 1100; i++) {
      std::wstring dir = base + L"\\" + std::to_wstring(i);
      if (!EnsureDirectory(dir.c_str())) return "create " + std::to_string(i);
      if (!IsDirectory(dir)) return "missing " + std::to_string(i);
      if (!EnsureDirectory(dir.c_str())) return "again " + std::to_string(i);
    }
    if (DirectoryCacheSize() != (int)kDirectoryCacheCapacity) return "size " + std::to_string(DirectoryCacheSize());
    if (std::wstring(DirectoryCacheEntry(1023)) != base + L"\\1020") return "last entry";
    if (!EnsureParentDirectories((base + L"\\1099\\new\\f.txt").c_str()) || !IsDirectory(base + L"\\1099\\new"))
      return "parents after the cache is full";
    return "";
  });
}

}  // namespace
