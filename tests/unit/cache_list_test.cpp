// The list of a cached folder made from the folder itself (when two records
// named one file): every file below it, and nothing behind a link.
#include "common/common.h"
#include "launcher/cached/cached.h"
#include "tests/unit/colliding_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A folder of that name under the temporary folder, emptied of what an
// earlier run left.
fs::path FreshTempFolder(const char *name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  fs::path base = fs::path(temp) / name;
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return base;
}

// The names of a list file, in its layout: "QCF1", a count, then per file a
// 64-bit size, a 16-bit length and the name's UTF-16 units.
std::set<std::wstring> ListedNames(const fs::path &list) {
  std::ifstream in(list, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::wstring> names;
  size_t at = 8;
  while (at + 10 <= bytes.size()) {
    uint16_t units;
    std::memcpy(&units, bytes.data() + at + 8, 2);
    std::wstring name(units, L'\0');
    std::memcpy(name.data(), bytes.data() + at + 10, units * 2);
    names.insert(name);
    at += 10 + units * 2;
  }
  return names;
}

// Under Wine a folder link made here is a Unix symbolic link, which shows as
// a reparse point, as a junction or symbolic link does on Windows.
TEST(CachedFolderList, MadeFromTheFolderNeverEntersALink) {
  fs::path base = FreshTempFolder("cache_list_test");
  std::error_code ignored;
  fs::path folder = base / "folder", outside = base / "outside";
  fs::create_directories(folder / "sub");
  fs::create_directories(outside);
  std::ofstream(folder / "app.dll") << "lib";
  std::ofstream(folder / "sub" / "a.txt") << "a";
  std::ofstream(outside / "outside.txt") << "not the folder's";
  ASSERT_TRUE(CreateSymbolicLinkW((folder / "link").c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
      << GetLastError();
  ASSERT_TRUE(GetFileAttributesW((folder / "link").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

  wcscpy(ApplicationLibraryPath, (folder / "app.dll").c_str());
  fs::path list = base / "folder.list";
  WriteCachedFolderList(folder.c_str(), list.c_str(), false);
  EXPECT_EQ(ListedNames(list), (std::set<std::wstring>{L"app.dll", L"sub\\a.txt"}));
  EXPECT_STREQ(CachedLibraryName, L"app.dll");
  fs::remove(folder / "link", ignored);
  fs::remove_all(base, ignored);
}

// The warm check against a folder laid out as the list says, after one
// change each: every listed file is looked for, folder by folder, with its
// size; what the list does not name is not looked at.
struct CheckCase {
  const char *what;
  void (*change)(const fs::path &folder, const fs::path &outside);
  CacheVerdict expected;
};

void Write(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

const CheckCase kCheckCases[] = {
    {"unchanged", [](const fs::path &, const fs::path &) {}, CacheVerdict::Intact},
    {"unlisted file and folder added",
     [](const fs::path &f, const fs::path &) {
       Write(f / "a" / "b" / "new.txt", "new");
       fs::create_directories(f / "extra" / "deeper");
       Write(f / "extra" / "deeper" / "x", "x");
     },
     CacheVerdict::Intact},
    {"name in another case", [](const fs::path &f, const fs::path &) { fs::rename(f / "a" / "b" / "c.txt", f / "a" / "b" / "C.TXT"); },
     CacheVerdict::Intact},
    {"file deep in a folder removed", [](const fs::path &f, const fs::path &) { fs::remove(f / "a" / "b" / "c.txt"); },
     CacheVerdict::Damaged},
    {"folder deep in the tree removed", [](const fs::path &f, const fs::path &) { fs::remove_all(f / "a" / "b"); },
     CacheVerdict::Damaged},
    {"top folder removed", [](const fs::path &f, const fs::path &) { fs::remove_all(f / "a"); }, CacheVerdict::Damaged},
    {"file resized", [](const fs::path &f, const fs::path &) { Write(f / "a" / "b" / "c.txt", "cc"); },
     CacheVerdict::Damaged},
    {"library removed", [](const fs::path &f, const fs::path &) { fs::remove(f / "app.dll"); }, CacheVerdict::Damaged},
    {"file replaced by a folder",
     [](const fs::path &f, const fs::path &) {
       fs::remove(f / "a" / "one.txt");
       fs::create_directories(f / "a" / "one.txt");
     },
     CacheVerdict::Damaged},
    // A link to an intact copy holds every listed file with its size.
    {"folder replaced by a link to a copy",
     [](const fs::path &f, const fs::path &outside) {
       fs::copy(f / "a" / "b", outside / "b", fs::copy_options::recursive);
       fs::remove_all(f / "a" / "b");
       CreateSymbolicLinkW((f / "a" / "b").c_str(), (outside / "b").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
     },
     CacheVerdict::Damaged},
};

TEST(CachedFolderCheck, EveryListedFileFolderByFolder) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  fs::path base = fs::path(temp) / "cache_check_test";
  for (const CheckCase &c : kCheckCases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(base / "folder" / "a" / "b", ignored);  // a link, not what it names
    fs::remove_all(base, ignored);
    fs::path folder = base / "folder", outside = base / "outside";
    fs::create_directories(folder / "a" / "b");
    fs::create_directories(outside);
    Write(folder / "app.dll", "library");
    Write(folder / "a" / "one.txt", "1");
    Write(folder / "a" / "b" / "c.txt", "c");
    Write(folder / "a" / "b" / "d.bin", std::string(70000, 'd'));
    StartCachedFolderList();
    NoteCachedFolderEntry(L"app.dll", 7);
    NoteCachedFolderEntry(L"a\\b\\c.txt", 1);
    NoteCachedFolderEntry(L"a\\one.txt", 1);
    NoteCachedFolderEntry(L"a\\b\\d.bin", 70000);
    fs::path list = base / "list.files";
    WriteCachedFolderList(folder.c_str(), list.c_str(), true);
    ASSERT_EQ(FolderMatchesList(folder.c_str(), list.c_str()), CacheVerdict::Intact);
    c.change(folder, outside);
    EXPECT_EQ(FolderMatchesList(folder.c_str(), list.c_str()), c.expected);
    fs::remove(folder / "a" / "b", ignored);
    fs::remove_all(base, ignored);
  }
}

// A list that names one file twice with two sizes cannot match any folder.
TEST(CachedFolderCheck, FileListedTwiceWithTwoSizesIsDamage) {
  fs::path base = FreshTempFolder("cache_check_twice");
  std::error_code ignored;
  fs::create_directories(base / "folder" / "d");
  Write(base / "folder" / "app.dll", "library");
  Write(base / "folder" / "d" / "x", "x");
  fs::path list = base / "list.files";
  // The verdict on the folder of a list that names d\x once with size 1,
  // then again, upper-cased, with `secondSize`.
  auto verdict = [&](uint64_t secondSize) {
    StartCachedFolderList();
    NoteCachedFolderEntry(L"app.dll", 7);
    NoteCachedFolderEntry(L"d\\x", 1);
    NoteCachedFolderEntry(L"D\\X", secondSize);
    WriteCachedFolderList((base / "folder").c_str(), list.c_str(), true);
    return FolderMatchesList((base / "folder").c_str(), list.c_str());
  };
  EXPECT_EQ(verdict(1), CacheVerdict::Intact);
  EXPECT_EQ(verdict(2), CacheVerdict::Damaged);
  fs::remove_all(base, ignored);
}

// The verdict on `folder` of a list naming `names` (each an empty file of
// the folder, which holds them), app.dll first; then with one of them
// removed.
struct Verdicts {
  CacheVerdict whole, oneMissing;
};
Verdicts CheckListedNames(const fs::path &base, const std::vector<std::wstring> &names, size_t missing) {
  std::error_code ignored;
  fs::remove_all(base, ignored);
  fs::path folder = base / "folder", list = base / "list.files";
  fs::create_directories(folder);
  Write(folder / "app.dll", "library");
  StartCachedFolderList();
  NoteCachedFolderEntry(L"app.dll", 7);
  for (const std::wstring &name : names) {
    fs::path path = folder / name;
    fs::create_directories(path.parent_path());
    Write(path, "");
    NoteCachedFolderEntry(name.c_str(), 0);
  }
  WriteCachedFolderList(folder.c_str(), list.c_str(), true);
  Verdicts verdicts;
  verdicts.whole = FolderMatchesList(folder.c_str(), list.c_str());
  fs::remove(folder / names[missing]);
  verdicts.oneMissing = FolderMatchesList(folder.c_str(), list.c_str());
  fs::remove_all(base, ignored);
  return verdicts;
}

// Names built to share one slot of a hash table keyed by the former hash
// (the generator's own check: they do) are each found, and one missing
// among them is missed. How long the check takes is bench/cache-check's.
TEST(CachedFolderCheck, NamesBuiltToCollideAreEachFound) {
  std::vector<std::wstring> names = colliding::Names(1000);
  ASSERT_EQ(names.size(), 1000u);
  for (const std::wstring &name : names)
    ASSERT_EQ(colliding::FormerHash(name) & colliding::kLowBits, colliding::FormerHash(names[0]) & colliding::kLowBits);
  Verdicts verdicts = CheckListedNames(FreshTempFolder("cache_check_colliding"), names, 777);
  EXPECT_EQ(verdicts.whole, CacheVerdict::Intact);
  EXPECT_EQ(verdicts.oneMissing, CacheVerdict::Damaged);
}

// Names whose order turns on the separator, on case and on a name that is
// the start of another: each is found in its folder, and each one missing
// is missed.
TEST(CachedFolderCheck, NamesThatSortCloseTogether) {
  const std::vector<std::wstring> names = {
      L"a-b", L"a\\b", L"a\\B2", L"a b\\c", L"A\\c\\d", L"ab\\e", L"a\\c\\D1", L"a.b", L"A\\b3",
      L"b\\a\\a\\a", L"b\\a\\a-", L"B\\A\\A b", L"b\\a.x"};
  for (size_t missing = 0; missing < names.size(); missing++) {
    SCOPED_TRACE(missing);
    Verdicts verdicts = CheckListedNames(FreshTempFolder("cache_check_order"), names, missing);
    EXPECT_EQ(verdicts.whole, CacheVerdict::Intact);
    EXPECT_EQ(verdicts.oneMissing, CacheVerdict::Damaged);
  }
}

}  // namespace
