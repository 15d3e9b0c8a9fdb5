// The Child's command line: the exact text AppendArgument writes, and that
// every splitter the Child may meet (the system's, the deliverables'
// start-up with the C run time's rule, and the launcher's own split with the
// system's rules) gives every argument back.
#include "common/common.h"
#include "launcher/run/run.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace {

std::wstring Build(std::vector<std::wstring> arguments) {
  std::vector<wchar_t *> pointers;
  for (auto &a : arguments) pointers.push_back(a.data());
  BuildChildCommandLine((int)pointers.size(), pointers.data());
  return ChildCommandLine;
}

// A split whose block LocalFree releases, as the system's does.
std::vector<std::wstring> SplitReleasedLocally(wchar_t **(*split)(const wchar_t *, int *), const std::wstring &line) {
  int count = 0;
  wchar_t **argv = split(line.c_str(), &count);
  std::vector<std::wstring> out(argv, argv + count);
  LocalFree(argv);
  return out;
}

std::vector<std::wstring> SplitBySystem(const std::wstring &line) {
  return SplitReleasedLocally(CommandLineToArgvW, line);
}

std::vector<std::wstring> SplitByStartup(const std::wstring &line) {
  int count = 0;
  wchar_t **argv = rt_parse_command_line(line.c_str(), &count);
  std::vector<std::wstring> out(argv, argv + count);
  HeapFree(GetProcessHeap(), 0, argv);
  return out;
}

std::vector<std::wstring> SplitByOwn(const std::wstring &line) {
  return SplitReleasedLocally(rt_split_command_line, line);
}

struct QuotingCase {
  const char *name;
  std::wstring argument;
  std::wstring written;
};

const QuotingCase kQuoting[] = {
    {"plain", L"abc", L"abc"},
    {"blank", L"a b", L"\"a b\""},
    {"tab", L"a\tb", L"\"a\tb\""},
    {"line feed", L"a\nb", L"\"a\nb\""},
    {"vertical tab", L"a\vb", L"\"a\vb\""},
    {"backslash before a quote", L"a\\\"b", L"\"a\\\\\\\"b\""},
    {"bare quote", L"\"", L"\"\\\"\""},
    {"two backslashes before a quote", L"x\\\\\"", L"\"x\\\\\\\\\\\"\""},
    {"blank and a trailing backslash", L"a b\\", L"\"a b\\\\\""},
    {"blank and two trailing backslashes", L"a b\\\\", L"\"a b\\\\\\\\\""},
    {"backslashes inside a quoted argument", L"C:\\a b\\c", L"\"C:\\a b\\c\""},
    {"directory path with trailing backslash", L"C:\\dir\\", L"C:\\dir\\"},
    {"carriage return", L"a\rb", L"a\rb"},
    {"non-ASCII", L"\x00e9t\x00e9 \x65e5\x672c \xd83d\xde00", L"\"\x00e9t\x00e9 \x65e5\x672c \xd83d\xde00\""},
    {"only blanks", L"   ", L"\"   \""},
};

TEST(ChildCommandLine, QuotesEachArgumentExactly) {
  for (const auto &c : kQuoting) {
    EXPECT_EQ(Build({L"C:\\app.exe", c.argument}), L"C:\\app.exe " + c.written) << c.name;
    // Whoever splits it, the Child gets the argument back.
    auto system = SplitBySystem(ChildCommandLine);
    auto startup = SplitByStartup(ChildCommandLine);
    auto own = SplitByOwn(ChildCommandLine);
    ASSERT_EQ(system.size(), 2u) << c.name;
    ASSERT_EQ(startup.size(), 2u) << c.name;
    ASSERT_EQ(own.size(), 2u) << c.name;
    EXPECT_EQ(system[1], c.argument) << c.name;
    EXPECT_EQ(startup[1], c.argument) << c.name;
    EXPECT_EQ(own[1], c.argument) << c.name;
  }
}

TEST(ChildCommandLine, ElementZeroAndSeparators) {
  EXPECT_EQ(Build({L"C:\\Program Files\\Tool\\tool.exe"}), L"\"C:\\Program Files\\Tool\\tool.exe\"");
  EXPECT_EQ(Build({L"C:\\Tools\\tool.exe"}), L"C:\\Tools\\tool.exe");
  // An empty argument is written as "", so it keeps its place.
  EXPECT_EQ(Build({L"C:\\t.exe", L"a", L"", L"b"}), L"C:\\t.exe a \"\" b");
  const std::vector<std::wstring> kept{L"C:\\t.exe", L"a", L"", L"b"};
  EXPECT_EQ(SplitByStartup(ChildCommandLine), kept);
  EXPECT_EQ(SplitBySystem(ChildCommandLine), kept);
  EXPECT_EQ(SplitByOwn(ChildCommandLine), kept);
  EXPECT_EQ(Build({L"C:\\t.exe", L""}), L"C:\\t.exe \"\"");
  // Rebuilding empties what an earlier build left.
  EXPECT_EQ(Build({L"x"}), L"x");
}

// 32,767 characters and the NUL fit; one more character is refused before
// anything could be started with the line cut short.
TEST(ChildCommandLine, FillsToCapacityMinusOne) {
  std::wstring exe = L"C:\\t.exe";
  std::wstring fill(kCommandLineCapacity - 1 - exe.size() - 1, L'x');
  EXPECT_EQ(Build({exe, fill}).size(), kCommandLineCapacity - 1);
}

TEST(ChildCommandLineDeathTest, TooLongIsRefusedLikeTheSystemRefusesIt) {
  std::wstring exe = L"C:\\t.exe";
  std::wstring fill(kCommandLineCapacity - exe.size() - 1, L'x');
  EXPECT_EXIT(Build({exe, fill}), testing::ExitedWithCode(2),
              "Error, couldn't launch child \\(\\[Error 206\\] .*\\)");
  // The quoting alone can push a line that fitted before over the limit.
  std::wstring quotes(kCommandLineCapacity / 2, L'"');
  EXPECT_EXIT(Build({exe, quotes}), testing::ExitedWithCode(2), "\\[Error 206\\]");
}

}  // namespace
