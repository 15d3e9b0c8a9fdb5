// The runtime layer: formatting, the decimal parse, the command-line split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace {

// The full length from rt_vsnprintf is dropped here, so an expected text must stay within 255
// characters or it would be compared cut short.
std::string Format(const char *format, ...) {
  char out[256];
  va_list args;
  va_start(args, format);
  rt_vsnprintf(out, sizeof out, format, args);
  va_end(args);
  return out;
}

TEST(Format, Conversions) {
  EXPECT_EQ(Format("%s|%s", "abc", (const char *)nullptr), "abc|(null)");
  EXPECT_EQ(Format("%ld %ld %ld", 0L, 4242L, -7L), "0 4242 -7");
  // The cast through int32_t makes the value negative before it is widened: 0x80004005 is
  // 2147500037, less 2^32 gives -2147467259.
  EXPECT_EQ(Format("%ld", (long)(int32_t)0x80004005u), "-2147467259");
  EXPECT_EQ(Format("%lld", 133000000000000000LL), "133000000000000000");
  EXPECT_EQ(Format("%06ld|%06ld|%06ld", 42L, 123456L, 0L), "000042|123456|000000");
  // An unknown conversion is copied through as it stands.
  EXPECT_EQ(Format("100%% %q"), "100% %q");
}

// A surrogate pair gives one '?', not two. The literal is split after the escapes because a hex
// escape would swallow a following b, c or d as another digit.
TEST(Format, WideStringsKeepAsciiAndMarkTheRest) {
  EXPECT_EQ(Format("'%ls'", L"C:\\Temp\\x"), "'C:\\Temp\\x'");
  // Cyrillic, CJK and a character outside the BMP (a surrogate pair).
  EXPECT_EQ(Format("%ls", L"a\x0416" L"b\x4E2D" L"c\xD83D\xDE00" L"d"), "a?b?c?d");
}

// Capacity counts the terminator, while the result is the length the whole text would have.
// "abcdef-42" has 9 characters, so 8 units keep 7 of them and the call still returns 9.
TEST(Format, CutsAtCapacityAndReportsFullLength) {
  char out[5];
  EXPECT_EQ(rt_snprintf(out, sizeof out, "%s", "abcdefgh"), 8u);
  EXPECT_STREQ(out, "abcd");
  wchar_t wide[8];
  EXPECT_EQ(rt_swprintf(wide, 8, L"%06ld", 42L), 6u);
  EXPECT_STREQ(wide, L"000042");
  EXPECT_EQ(rt_swprintf(wide, 8, L"%ls-%ld", L"abcdef", 42L), 9u);
  EXPECT_STREQ(wide, L"abcdef-");
  EXPECT_EQ(rt_swprintf(wide, 0, L"%ls", L"abc"), 3u);
}

// A wide result is as long as it needs to be (no narrow buffer on the way,
// whatever the length of format or result) and keeps non-ASCII as it is.
TEST(Format, WideResultsAreWholeAndExact) {
  std::wstring path(300, L'p');
  path += L"\\\x0416\x4E2D\xD83D\xDE00";
  static wchar_t out[1024];
  const wchar_t *format = L"\"%ls\" inner \"%ls\" \"%ls\" round %ld of %lld, %s, 100%%";
  std::wstring expected = L"\"" + path + L"\" inner \"B\" \"W\" round 7 of -8, narrow, 100%";
  EXPECT_EQ(rt_swprintf(out, 1024, format, path.c_str(), L"B", L"W", 7L, -8LL, "narrow"), expected.size());
  EXPECT_EQ(std::wstring(out), expected);
  // Cut at capacity - 1; the length says it did not fit.
  EXPECT_EQ(rt_swprintf(out, 200, format, path.c_str(), L"B", L"W", 7L, -8LL, "narrow"), expected.size());
  EXPECT_EQ(std::wstring(out), expected.substr(0, 199));
}

struct ParseCase {
  const wchar_t *text;
  unsigned long value;
  int error;
  size_t consumed;
};

// A minus sign negates in unsigned arithmetic, so "-1" wraps to the maximum without an error.
// Overflow also gives the maximum but sets RT_ERANGE, and the remaining digits are still consumed.
// Without a digit, end goes back to the start of the text, even past a sign.
TEST(Parse, FollowsTheWcstoulContract) {
  const ParseCase cases[] = {
      {L"4242", 4242, 0, 4},
      {L"  17", 17, 0, 4},
      {L"\t+5", 5, 0, 3},
      {L"-1", 0xFFFFFFFFul, 0, 2},
      {L"12a", 12, 0, 2},
      {L"12 ", 12, 0, 2},
      {L"abc", 0, 0, 0},
      {L"", 0, 0, 0},
      {L"-", 0, 0, 0},
      {L"4294967295", 4294967295ul, 0, 10},
      {L"4294967296", 0xFFFFFFFFul, RT_ERANGE, 10},
      {L"99999999999999999999", 0xFFFFFFFFul, RT_ERANGE, 20},
  };
  for (const ParseCase &c : cases) {
    // Cleared for each row, so an error left by an earlier row cannot pass for this one's.
    rt_errno = 0;
    wchar_t *end = nullptr;
    EXPECT_EQ(rt_wcstoul10(c.text, &end), c.value);
    EXPECT_EQ(rt_errno, c.error);
    EXPECT_EQ((size_t)(end - c.text), c.consumed);
  }
}

std::vector<std::wstring> Split(const wchar_t *line) {
  int argc = 0;
  wchar_t **argv = rt_parse_command_line(line, &argc);
  std::vector<std::wstring> out;
  for (int i = 0; i < argc; i++) out.push_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  return out;
}

TEST(CommandLine, SplitsLikeTheMicrosoftRunTime) {
  using V = std::vector<std::wstring>;
  EXPECT_EQ(Split(L"prog"), V({L"prog"}));
  EXPECT_EQ(Split(L"\"C:\\Program Files\\a.exe\" x"), V({L"C:\\Program Files\\a.exe", L"x"}));
  // Backslashes in the program name are never escapes.
  EXPECT_EQ(Split(L"\"C:\\dir\\\" x"), V({L"C:\\dir\\", L"x"}));
  // Before a quote, backslashes pair up: three give one backslash and a literal quote. Before
  // anything else, as in the last argument, they stay as they are.
  EXPECT_EQ(Split(L"p a\\\\\\\"b \"c d\" \"\" e\\ "), V({L"p", L"a\\\"b", L"c d", L"", L"e\\"}));
  // An even count leaves the quote its role: two backslashes give one, and the quote closes the
  // argument.
  EXPECT_EQ(Split(L"p \"a\\\\\" b"), V({L"p", L"a\\", L"b"}));
  // A doubled quote inside a quoted part stands for one literal quote.
  EXPECT_EQ(Split(L"p \"a\"\"b\""), V({L"p", L"a\"b"}));
  EXPECT_EQ(Split(L"p *.txt \t  "), V({L"p", L"*.txt"}));
  // Even an empty line yields a program name, so argv[0] exists.
  EXPECT_EQ(Split(L""), V({L""}));
}

}  // namespace
