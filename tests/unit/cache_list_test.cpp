// The list of a cached folder made from the folder itself (when two records
// named one file): every file below it, and nothing behind a link.
#include "common/common.h"
#include "launcher/cached/cached.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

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
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  fs::path base = fs::path(temp) / "cache_list_test";
  std::error_code ignored;
  fs::remove_all(base, ignored);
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

}  // namespace
