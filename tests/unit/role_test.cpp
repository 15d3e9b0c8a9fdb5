// Role selection against this very process, and whether a Child could
// recognise a Parent started from a path of a given length.
#include "common/common.h"
#include "launcher/run/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_test_support.h"
#include "paths/paths.h"

extern "C" decltype(&GetProcAddress) __imp_GetProcAddress;
extern "C" decltype(&GetProcessTimes) __imp_GetProcessTimes;

namespace fs = std::filesystem;

namespace {

// ---- The Child's side: this program started by a test below with
// ROLETEST_MODE set runs role selection, after changing what the system
// tells it about other processes as ROLETEST_MODE says, and exits with 1 for
// the Child role, 2 for the Parent role. The test program is the same
// executable and created it, so without a change it is its Parent.
//   plain          nothing changed
//   later-creator  every other process seems created an hour after this one
//   lower-level    the Parent's token a lower integrity level than this one's
//   other-user     the Parent's token another user
std::wstring RoleTestMode() {
  wchar_t mode[64];
  DWORD n = GetEnvironmentVariableW(L"ROLETEST_MODE", mode, 64);
  return n && n < 64 ? std::wstring(mode, n) : std::wstring();
}

decltype(&GetProcessTimes) RealGetProcessTimes;

BOOL WINAPI LaterCreationTimes(HANDLE process, FILETIME *created, FILETIME *exited, FILETIME *kernel,
                               FILETIME *user) {
  if (!RealGetProcessTimes(process, created, exited, kernel, user)) return FALSE;
  if (GetProcessId(process) != GetCurrentProcessId()) {
    ULONGLONG time = ((ULONGLONG)created->dwHighDateTime << 32 | created->dwLowDateTime) + 36000000000ull;
    created->dwLowDateTime = (DWORD)time;
    created->dwHighDateTime = (DWORD)(time >> 32);
  }
  return TRUE;
}

typedef BOOL(WINAPI *ProcessTokenOpen)(HANDLE, DWORD, PHANDLE);
typedef BOOL(WINAPI *TokenQuery)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
ProcessTokenOpen RealOpenProcessToken;
TokenQuery RealGetTokenInformation;
decltype(&GetProcAddress) RealGetProcAddressForTokens;
HANDLE OtherProcessToken;

BOOL WINAPI NotingOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!RealOpenProcessToken(process, access, token)) return FALSE;
  // Handle values are used again once closed: only the latest open counts.
  OtherProcessToken = GetProcessId(process) != GetCurrentProcessId() ? *token : nullptr;
  return TRUE;
}

// The last sub-authority of the SID in the answer: the integrity level's
// value, or the user's relative id.
BOOL WINAPI ChangedTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID buffer, DWORD size,
                                    PDWORD needed) {
  if (!RealGetTokenInformation(token, kind, buffer, size, needed)) return FALSE;
  bool level = RoleTestMode() == L"lower-level";
  if (token == OtherProcessToken && kind == (level ? TokenIntegrityLevel : TokenUser)) {
    unsigned char *sid = (unsigned char *)((SID_AND_ATTRIBUTES *)buffer)->Sid;
    DWORD *last = (DWORD *)(sid + 8 + 4 * (sid[1] - 1));
    *last = level ? *last - 0x1000 : *last + 1;
  }
  return TRUE;
}

FARPROC WINAPI TokenStandIns(HMODULE module, LPCSTR name) {
  FARPROC real = RealGetProcAddressForTokens(module, name);
  if (HIWORD(name) && real && std::string(name) == "OpenProcessToken") {
    RealOpenProcessToken = (ProcessTokenOpen)(void *)real;
    return (FARPROC)(void *)NotingOpenProcessToken;
  }
  if (HIWORD(name) && real && std::string(name) == "GetTokenInformation") {
    RealGetTokenInformation = (TokenQuery)(void *)real;
    return (FARPROC)(void *)ChangedTokenInformation;
  }
  return real;
}

const bool kRoleTestChild = [] {
  std::wstring mode = RoleTestMode();
  if (mode.empty()) return false;
  if (mode == L"later-creator") RealGetProcessTimes = childtest::PatchImport(&__imp_GetProcessTimes, &LaterCreationTimes);
  if (mode == L"lower-level" || mode == L"other-user")
    RealGetProcAddressForTokens = childtest::PatchImport(&__imp_GetProcAddress, &TokenStandIns);
  ExitProcess(SelectLaunchRole() == LaunchRole::Child ? 1 : 2);
}();

// Starts this program in `mode` with QELTRA_ONEFILE_PARENT naming this
// process; its exit code.
DWORD RoleOfChildIn(const wchar_t *mode) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t ownId[kProcessIdCapacity];
  FormatOwnProcessId(ownId);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", ownId);
  SetEnvironmentVariableW(L"ROLETEST_MODE", mode);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  DWORD code = 0;
  if (CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    WaitForSingleObject(child.hProcess, 60000);
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  SetEnvironmentVariableW(L"ROLETEST_MODE", nullptr);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", nullptr);
  return code;
}

// A process this one created is its Child; the same process seen as created
// after it (an id handed out again), as running at a lower integrity level,
// or as another user, is no Parent.
TEST(SelectLaunchRole, TheCreatorOfTheSameUserAndLevelIsTheParent) {
  EXPECT_EQ(RoleOfChildIn(L"plain"), 1u);
  EXPECT_EQ(RoleOfChildIn(L"later-creator"), 2u);
  EXPECT_EQ(RoleOfChildIn(L"lower-level"), 2u);
  EXPECT_EQ(RoleOfChildIn(L"other-user"), 2u);
}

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
