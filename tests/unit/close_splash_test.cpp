// onefile_close_splash (sdk/onefile_app.h) sets the event the launcher
// handed down only when the value names the launcher of this very run (the
// id after the handle must be the one in QELTRA_ONEFILE_PARENT) and the
// handle is open on that launcher's event: in a process started again
// without inheriting handles the number may name a file, a key or an event
// of the process's own, none of which may be touched.
#include <windows.h>

#include <vector>

// Every SetEvent of the kit goes through this probe, so a call on a handle
// that is no event (which would fail and show nothing) is seen too.
static std::vector<HANDLE> SetEventCalls;
static BOOL ProbeSetEvent(HANDLE handle) {
  SetEventCalls.push_back(handle);
  return SetEvent(handle);
}
#define SetEvent ProbeSetEvent
#include "sdk/onefile_app.h"
#undef SetEvent

#include <gtest/gtest.h>

#include <string>

namespace {

bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

std::wstring Number(HANDLE handle) { return std::to_wstring((unsigned long long)(uintptr_t)handle); }

HANDLE NamedEvent(const wchar_t *name) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
  EXPECT_NE(event, nullptr) << GetLastError();
  return event;
}

struct SplashTest : testing::Test {
  void SetUp() override {
    SetEventCalls.clear();
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", L"4242");
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", nullptr);
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_SPLASH", nullptr);
  }
};

TEST_F(SplashTest, OnlyAnEventOfThisRunsLauncherIsSet) {
  HANDLE event = NamedEvent(L"Local\\QeltraOnefileSplash-4242-unit1");
  std::wstring handle = Number(event);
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
  CloseHandle(event);
}

// A process started again without inheriting handles: the value and the id
// are right, but the number is open on something else of this process.
TEST_F(SplashTest, WhatTheNumberNamesInAnotherProcessIsLeftAlone) {
  wchar_t path[MAX_PATH], folder[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
  ASSERT_NE(GetTempFileNameW(folder, L"spl", 0, path), 0u);
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key), ERROR_SUCCESS);
  HANDLE own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE otherId = NamedEvent(L"Local\\QeltraOnefileSplash-4243-unit2");
  HANDLE longerId = NamedEvent(L"Local\\QeltraOnefileSplash-42420-unit3");
  HANDLE noToken = NamedEvent(L"Local\\QeltraOnefileSplash-4242");
  HANDLE otherName = NamedEvent(L"Local\\SomethingElse-4242-unit4");
  struct {
    const char *what;
    HANDLE handle;
    bool event;
  } cases[] = {
      {"a file", file, false},
      {"a registry key", (HANDLE)key, false},
      {"an event of the process's own, unnamed", own, true},
      {"a launcher event of another id", otherId, true},
      {"a launcher event of an id this one begins", longerId, true},
      {"a launcher event's name without the token", noToken, true},
      {"an event of another name", otherName, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetEventCalls.clear();
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_SPLASH", (Number(c.handle) + L":4242").c_str());
    EXPECT_EQ(onefile_close_splash(), 0);
    EXPECT_TRUE(SetEventCalls.empty());
    if (c.event) EXPECT_FALSE(Signalled(c.handle));
  }
  for (HANDLE h : {file, own, otherId, longerId, noToken, otherName}) CloseHandle(h);
  RegCloseKey(key);
}

}  // namespace
