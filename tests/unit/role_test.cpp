// Role selection against this very process, and whether a Child could
// recognise a Parent started from a path of a given length.
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_test_support.h"
#include "paths/paths.h"

extern "C" decltype(&GetProcAddress) __imp_GetProcAddress;

namespace fs = std::filesystem;

namespace {

// The test program runs this very executable, so a value naming its own id
// names "a live process of the same executable": only the rule that a
// process is never its own Parent keeps it from the Child role.
TEST(SelectLaunchRole, OwnIdGivesTheParentRole) {
  wchar_t ownId[kProcessIdCapacity];
  FormatOwnProcessId(ownId);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", ownId);
  EXPECT_EQ(SelectLaunchRole(), LaunchRole::Parent);
  // With leading blanks and a sign it is still this process's id.
  std::wstring padded = L"  +" + std::wstring(ownId);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", padded.c_str());
  EXPECT_EQ(SelectLaunchRole(), LaunchRole::Parent);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", nullptr);
}

// A process of this same executable that has ended, its object kept by
// the handle held here: it can still be opened and the system still names
// its image, but it is nobody's Parent any more.
TEST(SelectLaunchRole, AnEndedProcessOfTheSameExecutableGivesTheParentRole) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --gtest_filter=None.None";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION ended{};
  ASSERT_TRUE(CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &ended));
  ASSERT_EQ(WaitForSingleObject(ended.hProcess, 60000), WAIT_OBJECT_0);
  std::wstring id = std::to_wstring(ended.dwProcessId);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", id.c_str());
  EXPECT_EQ(SelectLaunchRole(), LaunchRole::Parent);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", nullptr);
  CloseHandle(ended.hThread);
  CloseHandle(ended.hProcess);
}

// The final path the system reports for any file, while a test runs. Wine's
// own query fails for final paths of about 260 characters or more, and it
// cannot open such paths without the long-path prefix, so the lengths that
// matter here are given by a stand-in: a short path that resolves to a long
// one, as through a link on Windows.
std::wstring FinalPathAnswer;

DWORD WINAPI StandInFinalPath(HANDLE, LPWSTR buffer, DWORD capacity, DWORD) {
  if (FinalPathAnswer.size() + 1 > capacity) return (DWORD)FinalPathAnswer.size() + 1;
  FinalPathAnswer.copy(buffer, FinalPathAnswer.size());
  buffer[FinalPathAnswer.size()] = 0;
  return (DWORD)FinalPathAnswer.size();
}

decltype(&GetProcAddress) RealGetProcAddress;

FARPROC WINAPI StandInGetProcAddress(HMODULE module, LPCSTR name) {
  if (HIWORD(name) && std::string(name) == "GetFinalPathNameByHandleW") return (FARPROC)(void *)StandInFinalPath;
  return RealGetProcAddress(module, name);
}

// The Child resolves the Parent's path, long-path prefix ("\\?\\") included,
// inside 2048 characters: a raw path of 2044 characters already needs 2049.
TEST(RoleLookupFits, TheFinalFormWithItsPrefixMustFit) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, temp);
  std::wstring file = std::wstring(temp) + L"role_lookup_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  std::ofstream(fs::path(file)) << "x";
  RealGetProcAddress = childtest::PatchImport(&__imp_GetProcAddress, &StandInGetProcAddress);
  struct Case {
    size_t finalLength;  // the prefix included
    bool fits;
  } cases[] = {{300, true}, {2047, true}, {2048, false}, {2051, false}, {5000, false}};
  for (const Case &c : cases) {
    FinalPathAnswer = L"\\\\?\\C:\\" + std::wstring(c.finalLength - 13, L'q') + L"\\t.exe";
    ASSERT_EQ(FinalPathAnswer.size(), c.finalLength);
    EXPECT_EQ(FinalPathLength(file.c_str()), c.finalLength);
    EXPECT_EQ(RoleLookupFits(file.c_str()), c.fits) << c.finalLength;
  }
  childtest::PatchImport(&__imp_GetProcAddress, RealGetProcAddress);
  DeleteFileW(file.c_str());
}

TEST(RoleLookupFits, APathThatCannotBeOpenedIsJudgedByItsOwnLength) {
  EXPECT_TRUE(RoleLookupFits(L"C:\\no such folder\\tl.exe"));
  EXPECT_FALSE(RoleLookupFits((L"C:\\" + std::wstring(2050, L'x')).c_str()));
}

}  // namespace
