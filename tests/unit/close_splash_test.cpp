// onefile_close_splash (sdk/onefile_app.h) sets the event the launcher
// handed down only when the value names the launcher of this very run: the
// id after the handle must be the one in QELTRA_ONEFILE_PARENT.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "sdk/onefile_app.h"

namespace {

bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

TEST(CloseSplash, OnlyAnEventOfThisRunsLauncherIsSet) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::wstring handle = std::to_wstring((unsigned long long)(uintptr_t)event);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", L"4242");
  struct {
    const wchar_t *what;
    std::wstring value;
  } refused[] = {
      {L"another launcher's run", handle + L":4243"},
      {L"no launcher id", handle},
      {L"an empty id", handle + L":"},
      {L"no handle", L":4242"},
      {L"a sign", L"-" + handle + L":4242"},
      {L"two ids", handle + L":4242:4242"},
      {L"too many digits", std::wstring(20, L'1') + L":4242"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(std::string(c.what, c.what + wcslen(c.what)));
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_SPLASH", c.value.c_str());
    EXPECT_EQ(onefile_close_splash(), 0);
    EXPECT_FALSE(Signalled(event));
  }
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_SPLASH", (handle + L":4242").c_str());
  EXPECT_EQ(onefile_close_splash(), 1);
  EXPECT_TRUE(Signalled(event));
  EXPECT_EQ(GetEnvironmentVariableW(L"QELTRA_ONEFILE_SPLASH", nullptr, 0), 0u);
  EXPECT_EQ(onefile_close_splash(), 0);  // a second time: nothing
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", nullptr);
  CloseHandle(event);
}

}  // namespace
