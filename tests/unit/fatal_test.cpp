// The fatal operations end the process with the right status; their exact
// bytes on the streams are checked end to end (tests/e2e).
#include <gtest/gtest.h>

#include "common/common.h"

namespace {

TEST(Fatal, ReportedFailuresEndWithStatus2) {
  EXPECT_EXIT(FailWithMessage("Error, couldn't decode attached data."), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(FailWithSystemError("Error, load DLL.", ERROR_FILE_NOT_FOUND), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(FailOpenForWriting(L"C:\\x\\y.dll"), testing::ExitedWithCode(2), "");
}

TEST(Fatal, SpecExpansionEndsThroughAbort) {
  EXPECT_EXIT(FailSpecExpansion(L"{NOPE}"), testing::ExitedWithCode(3), "");
}

// Once one thread has begun to end the process, a failure on another thread
// neither reports nor ends it: the first one's end is the only one. The
// second thread is given a second to go wrong; without the claim it ends the
// process with its own message before the first one's is written.
TEST(FatalDeathTest, OnlyTheFirstFailingThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        ClaimProcessEnd();
        HANDLE second = CreateThread(
            nullptr, 0, [](void *) -> DWORD { FailOpenForWriting(L"second"); }, nullptr, 0, nullptr);
        WaitForSingleObject(second, 1000);
        FailOpenForWriting(L"first");
      },
      testing::ExitedWithCode(2), "^Error, failed to open 'first' for writing.\r?\n$");
}

// A text of capacity - 1 characters fits; one of capacity characters ends the
// process rather than being stored cut short.
TEST(BoundedCopy, FitsUpToCapacityMinusOne) {
  wchar_t buffer[6] = {L'x', L'x', L'x', L'x', L'x', L'x'};
  BoundedCopy(buffer, L"abcde", 6);
  EXPECT_STREQ(buffer, L"abcde");
  BoundedCopy(buffer, L"ab", 6);
  BoundedAppend(buffer, L"cde", 6);
  EXPECT_STREQ(buffer, L"abcde");
  EXPECT_EXIT(BoundedCopy(buffer, L"abcdef", 6), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(BoundedAppend(buffer, L"f", 6), testing::ExitedWithCode(2), "");
}

// The one path join: head, tail, suffix; a result whose NUL would not fit
// is refused, not cut short and not fatal.
TEST(JoinPath, JoinsWithinCapacityOrRefuses) {
  struct {
    const wchar_t *head;
    size_t headLength;
    const wchar_t *tail;
    size_t tailLength;
    const wchar_t *suffix;
    size_t capacity;
    const wchar_t *expected;  // nullptr: refused
  } cases[] = {
      {L"C:\\dir\\name", 7, L"file.txt", 8, L"", 16, L"C:\\dir\\file.txt"},
      {L"C:\\dir\\name", 7, L"file.txtXX", 8, L".files", 22, L"C:\\dir\\file.txt.files"},
      {L"C:\\dir\\name", 7, L"file.txt", 8, L".files", 21, nullptr},  // one short of the NUL
      {L"C:\\f", 4, L"\\", 1, L"a\\b", 9, L"C:\\f\\a\\b"},
      {L"", 0, L"", 0, L"", 1, L""},
      {L"x", 1, L"", 0, L"", 1, nullptr},
  };
  for (const auto &c : cases) {
    wchar_t out[32];
    wmemset(out, L'#', 32);
    bool joined = JoinPath(out, c.capacity, c.head, c.headLength, c.tail, c.tailLength, c.suffix);
    EXPECT_EQ(joined, c.expected != nullptr) << c.head << L" " << c.tail;
    if (c.expected && joined) EXPECT_STREQ(out, c.expected);
    for (size_t i = c.capacity; i < 32; i++) EXPECT_EQ(out[i], L'#') << "written past the capacity";
  }
  EXPECT_EQ(PathNameStart(L"C:\\a\\bc"), 5u);
  EXPECT_EQ(PathNameStart(L"name"), 0u);
}

TEST(BoundedCopy, NeverWritesPastTheBuffer) {
  struct {
    wchar_t buffer[4];
    wchar_t guard[2];
  } s = {{0}, {L'G', L'G'}};
  EXPECT_EXIT(
      {
        BoundedCopy(s.buffer, L"abcdefgh", 4);
      },
      testing::ExitedWithCode(2), "");
  BoundedCopy(s.buffer, L"abc", 4);
  EXPECT_EQ(s.guard[0], L'G');
}

}  // namespace
