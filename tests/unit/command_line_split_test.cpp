// The launcher's own split of a command line (rt_split_command_line): the
// system's CommandLineToArgvW rules, case by case, checked against the
// expected arguments and against the system's function on the same line;
// and the Parent's rebuilt line split back into the arguments it was built
// from. tools/split_differential.cpp compares the two on many more lines.
#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "launcher/run/run.h"
#include "runtime/runtime.h"

namespace {

using Arguments = std::vector<std::wstring>;

Arguments OwnSplit(const std::wstring &line) {
  int count = -1;
  wchar_t **argv = rt_split_command_line(line.c_str(), &count);
  EXPECT_NE(argv, nullptr);
  if (!argv) return {};
  Arguments out(argv, argv + count);
  EXPECT_EQ(argv[count], nullptr);
  EXPECT_EQ(LocalFree(argv), nullptr);  // one block, released as the system's is
  return out;
}

Arguments SystemSplit(const std::wstring &line) {
  int count = -1;
  wchar_t **argv = CommandLineToArgvW(line.c_str(), &count);
  if (!argv) return {L"<CommandLineToArgvW failed>"};
  Arguments out(argv, argv + count);
  LocalFree(argv);
  return out;
}

struct SplitCase {
  const char *name;
  std::wstring line;
  Arguments expected;
};

const SplitCase kCases[] = {
    {"program alone", L"p", {L"p"}},
    {"quoted program name with a blank", L"\"C:\\Program Files\\a.exe\" x", {L"C:\\Program Files\\a.exe", L"x"}},
    // The program name knows no escapes: its backslash stays, the quote ends it.
    {"backslash before the program's closing quote", L"\"C:\\dir\\\" x", {L"C:\\dir\\", L"x"}},
    // Unquoted, it runs to the first blank, quotes and all.
    {"quote inside an unquoted program name", L"a\"b c\" d", {L"a\"b", L"c d"}},
    {"program name ends at a tab", L"p\tx", {L"p", L"x"}},
    // The arguments start right after the program's closing quote.
    {"argument right after the quoted program name", L"\"a b\"c d", {L"a b", L"c", L"d"}},
    {"quote right after the quoted program name", L"\"p\"\"x y\"", {L"p", L"x y"}},
    {"empty quoted program name", L"\"\" x", {L"", L"x"}},
    {"lone quote as the program name", L"\"", {L""}},
    {"one backslash before a quote", L"p a\\\"b", {L"p", L"a\"b"}},
    {"two backslashes before a quote", L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
    {"three backslashes before a quote", L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
    {"backslashes before anything else stay", L"p C:\\dir\\ a\\\\b", {L"p", L"C:\\dir\\", L"a\\\\b"}},
    {"trailing backslashes inside quotes", L"p \"a b\\\\\" c", {L"p", L"a b\\", L"c"}},
    {"doubled quote inside quotes ends them", L"app.exe \"a\"\"b\" c", {L"app.exe", L"a\"b c"}},
    {"doubled quote outside quotes", L"p a\"\"b", {L"p", L"ab"}},
    {"tripled quote", L"p \"\"\"a\"\"\" b", {L"p", L"\"a\"", L"b"}},
    {"six quotes", L"p \"\"\"\"\"\" x", {L"p", L"\"\"", L"x"}},
    {"empty arguments", L"p \"\" \"\" x", {L"p", L"", L"", L"x"}},
    {"empty argument at the end", L"p a \"\"", {L"p", L"a", L""}},
    {"lone trailing quote", L"p a \"", {L"p", L"a", L""}},
    {"trailing quote opens a part that never closes", L"p a\"", {L"p", L"a"}},
    {"unclosed quote keeps blanks", L"p \"a b   c", {L"p", L"a b   c"}},
    {"tabs and blanks separate", L"p\t a \t\tb\t", {L"p", L"a", L"b"}},
    {"tab inside quotes stays", L"p \"a\tb\"", {L"p", L"a\tb"}},
    {"line feed and vertical tab are no separators", L"p a\nb c\vd", {L"p", L"a\nb", L"c\vd"}},
    {"trailing blanks add nothing", L"p a   ", {L"p", L"a"}},
    {"blanks after the program name only", L"p   ", {L"p"}},
    {"escaped quote then a closing quote", L"p \"a\\\"\" b", {L"p", L"a\"", L"b"}},
    {"non-ASCII", L"p \x00e9t\x00e9 \"\x65e5 \xd83d\xde00\"", {L"p", L"\x00e9t\x00e9", L"\x65e5 \xd83d\xde00"}},
};

TEST(CommandLineSplit, FollowsTheSystemsRules) {
  for (const auto &c : kCases) {
    EXPECT_EQ(OwnSplit(c.line), c.expected) << c.name;
    EXPECT_EQ(SystemSplit(c.line), c.expected) << c.name << " (the system's split)";
  }
}

// An empty line stands for the program alone, as the system documents it.
TEST(CommandLineSplit, EmptyLineGivesTheModulePath) {
  wchar_t path[MAX_PATH * 4];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH * 4), 0u);
  EXPECT_EQ(OwnSplit(L""), Arguments({path}));
  EXPECT_EQ(SystemSplit(L""), Arguments({path}));
}

// What the Parent writes for the Child (BuildChildCommandLine) comes back
// whole through the same split: the round trip of the default mode.
TEST(CommandLineSplit, RebuiltLineSplitsBackIntoItsArguments) {
  std::mt19937 random(20261218);
  const wchar_t alphabet[] = L"ab \t\\\"\n\v\x00e9";
  for (int round = 0; round < 3000; round++) {
    Arguments arguments{L"C:\\Program Files\\t.exe"};
    int count = random() % 5;
    for (int i = 0; i < count; i++) {
      std::wstring argument;
      for (int length = random() % 8; length > 0; length--) argument += alphabet[random() % (sizeof alphabet / sizeof *alphabet - 1)];
      arguments.push_back(argument);
    }
    std::vector<wchar_t *> pointers;
    for (auto &a : arguments) pointers.push_back(a.data());
    BuildChildCommandLine((int)pointers.size(), pointers.data());
    ASSERT_EQ(OwnSplit(ChildCommandLine), arguments) << "line: " << testing::PrintToString(std::wstring(ChildCommandLine));
  }
}

}  // namespace
