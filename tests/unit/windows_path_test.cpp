// The packer's Windows paths in the \\?\ form (tools/fs/windows_path.cpp).
#include "tools/fs/windows_path.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char16_t* path;
  const char16_t* current;
  const char16_t* expected;  // nullptr: refused
};

TEST(WindowsPath, EverySpellingBecomesOneLongForm) {
  const Case cases[] = {
      // Drive paths, either separator, repeated and trailing separators.
      {u"C:\\app\\x.dll", u"D:\\w", u"\\\\?\\C:\\app\\x.dll"},
      {u"c:/app//sub/", u"D:\\w", u"\\\\?\\c:\\app\\sub"},
      {u"C:\\", u"D:\\w", u"\\\\?\\C:\\"},
      {u"C:/", u"D:\\w", u"\\\\?\\C:\\"},
      // Relative paths against the current folder, "." and "..".
      {u"my app", u"C:\\work", u"\\\\?\\C:\\work\\my app"},
      {u".\\a\\..\\b/./c", u"C:\\work\\", u"\\\\?\\C:\\work\\b\\c"},
      {u"..\\..\\..\\x", u"C:\\work", u"\\\\?\\C:\\x"},
      {u".", u"C:\\work", u"\\\\?\\C:\\work"},
      // Root-relative and drive-relative.
      {u"\\top\\x", u"C:\\work", u"\\\\?\\C:\\top\\x"},
      {u"/top", u"\\\\srv\\share\\work", u"\\\\?\\UNC\\srv\\share\\top"},
      {u"C:x", u"C:\\work", u"\\\\?\\C:\\work\\x"},
      {u"d:x", u"C:\\work", u"\\\\?\\d:\\x"},
      // UNC paths, and a current folder that is one or in the long form.
      {u"\\\\srv\\share\\dir\\f.exe", u"C:\\w", u"\\\\?\\UNC\\srv\\share\\dir\\f.exe"},
      {u"//srv/share", u"C:\\w", u"\\\\?\\UNC\\srv\\share\\"},
      {u"f.exe", u"\\\\srv\\share\\dir", u"\\\\?\\UNC\\srv\\share\\dir\\f.exe"},
      {u"f.exe", u"\\\\?\\C:\\deep", u"\\\\?\\C:\\deep\\f.exe"},
      {u"f.exe", u"\\\\?\\UNC\\srv\\share\\d", u"\\\\?\\UNC\\srv\\share\\d\\f.exe"},
      // The long form as it is, but for its separators.
      {u"\\\\?\\C:\\a b\\..\\c.", u"D:\\w", u"\\\\?\\C:\\a b\\..\\c."},
      {u"\\\\?\\C:\\w/blob\\\\x", u"D:\\w", u"\\\\?\\C:\\w\\blob\\x"},
      {u"\\\\?\\UNC\\srv\\share\\x", u"D:\\w", u"\\\\?\\UNC\\srv\\share\\x"},
      {u"\\\\.\\pipe\\p", u"D:\\w", u"\\\\.\\pipe\\p"},
      // Trailing dots and spaces of the last component go, as Windows drops them.
      {u"C:\\a.\\name. . ", u"D:\\w", u"\\\\?\\C:\\a.\\name"},
      // Names outside the ANSI code page and beyond MAX_PATH are kept whole.
      {u"\u00fc\\\u65e5\u672c", u"C:\\w", u"\\\\?\\C:\\w\\\u00fc\\\u65e5\u672c"},
      // No file: empty, a server without share, no usable current folder.
      {u"", u"C:\\w", nullptr},
      {u"\\\\srv", u"C:\\w", nullptr},
      {u"\\\\srv\\", u"C:\\w", nullptr},
      {u"x", u"", nullptr},
      {u"x", u"relative", nullptr},
  };
  for (const Case& c : cases) {
    std::u16string out;
    bool ok = bundle::LongPathOf(c.path, c.current, out);
    std::string shown(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    if (!c.expected) {
      EXPECT_FALSE(ok) << shown;
      continue;
    }
    EXPECT_TRUE(ok) << shown;
    EXPECT_EQ(out, std::u16string(c.expected)) << shown;
  }
}

TEST(WindowsPath, DeepPathsStayWhole) {
  std::u16string deep = u"C:\\w";
  for (int i = 0; i < 40; ++i) deep += u"\\folder " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
  std::u16string out;
  ASSERT_TRUE(bundle::LongPathOf(deep + u"/f\u00fc.dll", u"D:\\", out));
  EXPECT_GT(out.size(), 260u);
  EXPECT_EQ(out, u"\\\\?\\" + deep + u"\\f\u00fc.dll");
}

}  // namespace
