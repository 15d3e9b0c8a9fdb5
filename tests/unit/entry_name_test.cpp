// The one name rule that record names and the names a cached folder's list
// gives back must pass before they are joined to a folder.
#include <gtest/gtest.h>

#include "bundle/bundle.h"

namespace {

struct NameCase {
  const wchar_t *name;
  bool allowed;
};

const NameCase kNames[] = {
    // What the packer writes: plain names, folders, leading dots, inner dots
    // and blanks, any script.
    {L"app.dll", true},
    {L"data\\sub\\file.txt", true},
    {L".hidden", true},
    {L"a..b\\c. d\\x y.txt", true},
    {L"..name", true},
    {L"\u00fcber\\\u6587\u4ef6", true},
    // Empty, or absolute: a leading separator, a drive, a share, a long path.
    {L"", false},
    {L"\\app.dll", false},
    {L"\\\\server\\share\\app.dll", false},
    {L"\\\\?\\C:\\app.dll", false},
    {L"C:\\app.dll", false},
    {L"C:app.dll", false},
    // ":" anywhere (a stream), "/" anywhere (a second separator).
    {L"app.dll:stream", false},
    {L"data/file.txt", false},
    {L"/app.dll", false},
    // Empty components.
    {L"data\\\\file.txt", false},
    {L"data\\", false},
    // Components of dots and blanks alone, anywhere.
    {L"..\\..\\..\\elsewhere\\testapp.dll", false},
    {L"data\\..\\..\\x", false},
    {L"data\\.", false},
    {L".\\app.dll", false},
    {L"...", false},
    {L". .\\x", false},
    {L"data\\ \\x", false},
    {L"x\\.. ", false},
};

TEST(EntryName, AllowedOnlyWhenItStaysInsideTheFolder) {
  for (const NameCase &c : kNames) EXPECT_EQ(EntryNameAllowed(c.name), c.allowed) << testing::PrintToString(std::wstring(c.name));
}

}  // namespace
