// Expansion of directory templates, the known-folder append and the making
// of the TargetDirectory into an absolute path.
//
// The fixture fixes the inputs that vary between machines: the temporary
// path (through TMP and TEMP, which GetTempPathW reads first), the stored
// values of a Parent, and argv[0]. Without TMP/TEMP, Wine's temporary path
// is C:\users\<user>\Temp\ where Windows gives
// C:\Users\<user>\AppData\Local\Temp\.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cwctype>
#include <string>
#include <vector>

#include "common/common.h"
#include "paths/paths.h"
#include "runtime/runtime.h"

namespace {

const wchar_t kTemp[] = L"C:\\T\\";
const wchar_t kParent[] = L"4242";
const wchar_t kStoredTimeUs[] = L"000042";
const wchar_t kStoredRandom[] = L"IQHFT9HQGrI";
const wchar_t kStoredStart[] = L"133541234567890123";

std::wstring Environment(const wchar_t *name) {
  std::vector<wchar_t> buffer(32768);
  DWORD n = GetEnvironmentVariableW(name, buffer.data(), (DWORD)buffer.size());
  return n ? std::wstring(buffer.data(), n) : std::wstring();
}

bool IsDigits(const std::wstring &text) {
  if (text.empty()) return false;
  for (wchar_t c : text)
    if (c < L'0' || c > L'9') return false;
  return true;
}

bool IsToken(const std::wstring &text) {
  return text.size() == 11 &&
         text.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::wstring::npos;
}

class Expand : public testing::Test {
 protected:
  void SetUp() override {
    savedArgc_ = rt_argc;
    savedArgv_ = rt_wargv;
    savedTmp_ = Environment(L"TMP");
    savedTemp_ = Environment(L"TEMP");
    // It must exist: death tests keep their captured output there. Left in
    // place, since another test process may be using it.
    CreateDirectoryW(kTemp, nullptr);
    SetEnvironmentVariableW(L"TMP", kTemp);
    SetEnvironmentVariableW(L"TEMP", kTemp);
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", kParent);
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_TIME_US", kStoredTimeUs);
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_RANDOM", kStoredRandom);
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_START", kStoredStart);
    SetArgv0(L"C:\\Apps\\Tool.EXE");
  }

  void TearDown() override {
    rt_argc = savedArgc_;
    rt_wargv = savedArgv_;
    SetEnvironmentVariableW(L"TMP", savedTmp_.empty() ? nullptr : savedTmp_.c_str());
    SetEnvironmentVariableW(L"TEMP", savedTemp_.empty() ? nullptr : savedTemp_.c_str());
    for (const wchar_t *name : {L"QELTRA_ONEFILE_PARENT", L"QELTRA_ONEFILE_TIME_US", L"QELTRA_ONEFILE_RANDOM",
                                L"QELTRA_ONEFILE_START"})
      SetEnvironmentVariableW(name, nullptr);
  }

  void SetArgv0(const std::wstring &argv0) {
    argv0_ = argv0;
    argv_ = {argv0_.data(), nullptr};
    rt_argc = 1;
    rt_wargv = argv_.data();
  }

  // Expands into a buffer of `capacity` characters that starts out full of
  // junk, and reports the result and the buffer's text.
  bool Run(const std::wstring &spec, size_t capacity = kPathCapacity) {
    buffer_.assign(capacity + 8, L'#');
    bool ok = ExpandPathSpec(buffer_.data(), spec.c_str(), capacity);
    output_ = buffer_.data();
    for (size_t i = capacity; i < buffer_.size(); i++) EXPECT_EQ(buffer_[i], L'#') << "written past the buffer";
    return ok;
  }

  std::wstring output_;

 private:
  std::vector<wchar_t> buffer_;
  std::wstring argv0_;
  std::vector<wchar_t *> argv_;
  int savedArgc_ = 0;
  wchar_t **savedArgv_ = nullptr;
  std::wstring savedTmp_, savedTemp_;
};

struct Case {
  const wchar_t *spec;
  bool ok;
  const wchar_t *expected;
  const wchar_t *argv0 = L"C:\\Apps\\Tool.EXE";
  size_t capacity = kPathCapacity;
};

// Temporary path C:\T\, PID 4242, stored TIME_US/RANDOM/START as above.
const Case kCases[] = {
    {L"", true, L""},
    {L"C:\\plain\\text", true, L"C:\\plain\\text"},
    // Names: unknown, empty, case, unterminated, restarted.
    {L"{}", false, L""},
    {L"{NOPE}", false, L""},
    {L"ab{NOPE}cd", false, L"ab"},
    {L"{TIME_USX}", false, L""},
    {L"{temp}\\x", true, L"C:\\T\\x"},
    {L"{Temp}\\x", true, L"C:\\T\\x"},
    {L"{pRoDuCt_VeRsIoN}", true, L"9.8.7"},
    {L"abc{TEMP", true, L"abc"},
    {L"{AB{PID}", true, L"4242"},
    // A "}" that closes nothing rejects the spec.
    {L"}", false, L""},
    {L"a}b", false, L"a"},
    {L"{PID}}", false, L"4242"},
    // TEMP: trailing backslashes go, over the whole output so far.
    {L"{TEMP}", true, L"C:\\T"},
    {L"{TEMP}\\x", true, L"C:\\T\\x"},
    {L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", true, L"C:\\T\\onefile_4242_000042_IQHFT9HQGrI"},
    // A temporary path that does not fit adds nothing and is no failure.
    {L"X:\\{TEMP}", true, L"X:", L"", 8},
    {L"X:\\{TEMP}\\y", true, L"X:\\y", L"", 8},
    {L"\\\\{TEMP}", true, L"", L"", 3},
    {L"{TEMP}", true, L"C:\\T", L"", 6},  // "C:\T\" and its NUL exactly fill
    {L"{TEMP}", true, L"", L"", 5},
    // Program name placeholders.
    {L"{PROGRAM}", true, L"C:\\Apps\\Tool.EXE"},
    {L"{PROGRAM_BASE}", true, L"C:\\Apps\\Tool"},
    {L"{PROGRAM_DIR}", true, L"C:\\Apps"},
    {L"{PROGRAM_BASE}|{PROGRAM_DIR}", true, L"tool|tool", L"tool"},
    {L"[{PROGRAM_BASE}]", true, L"[]", L".exe"},
    {L"{PROGRAM_BASE}", true, L"exe", L"exe"},
    {L"{PROGRAM_BASE}", true, L"C:\\a.exe", L"C:\\a.exe.eXe"},
    {L"C:\\x\\{PROGRAM_DIR}", true, L"C:\\x\\tool.exe", L"tool.exe"},
    {L"C:\\x\\{PROGRAM_BASE}", true, L"C:\\x\\", L".exe"},
    {L"{PROGRAM_DIR}", true, L"a/b/c.exe", L"a/b/c.exe"},  // only "\" separates
    {L"{PROGRAM_DIR}", true, L"", L"\\tool.exe"},
    {L"{PROGRAM}\\", true, L"tool\\\\", L"tool\\"},         // no backslash removal
    // Build constants.
    {L"{COMPANY}|{PRODUCT}|{VERSION}|{FILE_VERSION}|{PRODUCT_VERSION}", true,
     L"Test Company|TestProduct|9.8.7|9.8.7|9.8.7"},
    // Stored values are taken as found.
    {L"{TIME_US}.{RANDOM}.{TIME}", true, L"000042.IQHFT9HQGrI.133541234567890123"},
    // Room left: a literal needs room for itself and the terminator.
    {L"abc", true, L"abc", L"", 4},
    {L"abcd", false, L"abc", L"", 4},
    {L"x", false, L"", L"", 1},
    {L"{PID}", true, L"4242", L"", 5},
    {L"{PID}x", false, L"4242", L"", 5},
    {L"{RANDOM}", true, L"IQHFT9HQGrI", L"", 12},
};

TEST_F(Expand, TableOfSpecs) {
  for (const Case &c : kCases) {
    SetArgv0(c.argv0);
    bool ok = Run(c.spec, c.capacity);
    EXPECT_EQ(ok, c.ok) << "spec " << testing::PrintToString(std::wstring(c.spec));
    EXPECT_EQ(output_, c.expected) << "spec " << testing::PrintToString(std::wstring(c.spec)) << " capacity "
                                   << c.capacity;
  }
}

// Names longer than the 1023 characters the name buffer holds are unknown,
// and a later "{" still starts a fresh one.
TEST_F(Expand, OverlongNamesAreUnrecognised) {
  EXPECT_FALSE(Run(L"{" + std::wstring(1023, L'A') + L"}"));
  EXPECT_FALSE(Run(L"{" + std::wstring(1024, L'A') + L"}"));
  EXPECT_FALSE(Run(L"{" + std::wstring(5000, L'A') + L"}"));
  EXPECT_TRUE(Run(L"{" + std::wstring(5000, L'A') + L"{PID}"));
  EXPECT_EQ(output_, L"4242");
  EXPECT_TRUE(Run(L"x{" + std::wstring(5000, L'A')));
  EXPECT_EQ(output_, L"x");
}

TEST_F(Expand, ValuesThatDoNotFitEndTheProcess) {
  EXPECT_EXIT(Run(L"{RANDOM}", 11), testing::ExitedWithCode(kFailureStatus), "");
  EXPECT_EXIT(Run(L"ab{PROGRAM}", 17), testing::ExitedWithCode(kFailureStatus), "");
  EXPECT_EXIT(Run(L"{PROGRAM_DIR}", 16), testing::ExitedWithCode(kFailureStatus), "");
  EXPECT_TRUE(Run(L"ab{PROGRAM}", 19));  // 2 + 16 characters and the NUL
}

TEST_F(Expand, ProcessIdWithoutAParentIsOurOwn) {
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", nullptr);
  EXPECT_TRUE(Run(L"{PID}"));
  EXPECT_EQ(output_, std::to_wstring(GetCurrentProcessId()));
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", L"");  // empty counts as unset
  EXPECT_TRUE(Run(L"{PID}"));
  EXPECT_EQ(output_, std::to_wstring(GetCurrentProcessId()));
}

// A Parent's first expansion draws fresh values and leaves them in the
// environment; every later expansion (its own, or its Child's) reuses them.
TEST_F(Expand, FreshValuesAreStoredAndReused) {
  for (const wchar_t *name : {L"QELTRA_ONEFILE_TIME_US", L"QELTRA_ONEFILE_RANDOM", L"QELTRA_ONEFILE_START"})
    SetEnvironmentVariableW(name, nullptr);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_START", L"");  // empty counts as unset

  ASSERT_TRUE(Run(L"{TIME_US}|{RANDOM}|{TIME}"));
  std::wstring first = output_;
  size_t bar1 = first.find(L'|'), bar2 = first.rfind(L'|');
  std::wstring timeUs = first.substr(0, bar1);
  std::wstring random = first.substr(bar1 + 1, bar2 - bar1 - 1);
  std::wstring time = first.substr(bar2 + 1);
  EXPECT_EQ(timeUs.size(), 6u);
  EXPECT_TRUE(IsDigits(timeUs)) << timeUs;
  EXPECT_TRUE(IsToken(random)) << random;
  EXPECT_TRUE(IsDigits(time)) << time;
  EXPECT_GT(std::stoll(time), 130000000000000000LL);  // after 2012, as a FILETIME
  EXPECT_EQ(Environment(L"QELTRA_ONEFILE_TIME_US"), timeUs);
  EXPECT_EQ(Environment(L"QELTRA_ONEFILE_RANDOM"), random);
  EXPECT_EQ(Environment(L"QELTRA_ONEFILE_START"), time);

  Sleep(5);
  ASSERT_TRUE(Run(L"{TIME_US}|{RANDOM}|{TIME}"));
  EXPECT_EQ(output_, first);
}

// The microseconds are always six digits, whatever the clock says. Drawing
// for a little over a second passes through the first tenth of some second,
// where the value is below 100000.
TEST_F(Expand, ComputedMicrosecondsKeepLeadingZeros) {
  bool sawLeadingZero = false;
  ULONGLONG start = GetTickCount64();
  while (!sawLeadingZero && GetTickCount64() - start < 1300) {
    SetEnvironmentVariableW(L"QELTRA_ONEFILE_TIME_US", nullptr);
    ASSERT_TRUE(Run(L"{TIME_US}"));
    ASSERT_EQ(output_.size(), 6u) << testing::PrintToString(output_);
    ASSERT_TRUE(IsDigits(output_));
    sawLeadingZero = output_[0] == L'0';
    Sleep(1);
  }
  EXPECT_TRUE(sawLeadingZero);
}

TEST_F(Expand, DefaultSpecGivesTempOnefilePidMicrosecondsToken) {
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_TIME_US", nullptr);
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_RANDOM", nullptr);
  ASSERT_TRUE(Run(L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"));
  const std::wstring prefix = L"C:\\T\\onefile_4242_";
  ASSERT_EQ(output_.compare(0, prefix.size(), prefix), 0) << testing::PrintToString(output_);
  std::wstring rest = output_.substr(prefix.size());
  ASSERT_EQ(rest.size(), 6u + 1 + 11) << testing::PrintToString(output_);
  EXPECT_TRUE(IsDigits(rest.substr(0, 6)));
  EXPECT_EQ(rest[6], L'_');
  EXPECT_TRUE(IsToken(rest.substr(7)));
  EXPECT_EQ(Environment(L"QELTRA_ONEFILE_TIME_US"), rest.substr(0, 6));
  EXPECT_EQ(Environment(L"QELTRA_ONEFILE_RANDOM"), rest.substr(7));
  EXPECT_EQ(Environment(L"QELTRA_ONEFILE_PARENT"), kParent);
}

// Stored values come from whoever started the process. Anything that could
// reach out of the directory name ends the process, like a bad parent id.
TEST_F(Expand, StoredValuesWithForeignCharactersEndTheProcess) {
  struct Bad {
    const wchar_t *variable;
    const wchar_t *value;
    const wchar_t *spec;
  };
  const Bad kBad[] = {
      {L"QELTRA_ONEFILE_PARENT", L"12a", L"{PID}"},
      {L"QELTRA_ONEFILE_PARENT", L" 42", L"{PID}"},
      {L"QELTRA_ONEFILE_PARENT", L"..", L"{PID}"},
      {L"QELTRA_ONEFILE_TIME_US", L"..\\..\\x", L"{TIME_US}"},
      {L"QELTRA_ONEFILE_TIME_US", L"-00042", L"{TIME_US}"},
      {L"QELTRA_ONEFILE_START", L"1e17", L"{TIME}"},
      {L"QELTRA_ONEFILE_RANDOM", L"a\\b", L"{RANDOM}"},
      {L"QELTRA_ONEFILE_RANDOM", L"C:x", L"{RANDOM}"},
      {L"QELTRA_ONEFILE_RANDOM", L"a.b", L"{RANDOM}"},
      {L"QELTRA_ONEFILE_RANDOM", L"a/b", L"{RANDOM}"},
      {L"QELTRA_ONEFILE_RANDOM", L"\u00e9", L"{RANDOM}"},
  };
  for (const Bad &bad : kBad) {
    EXPECT_EXIT(
        {
          SetEnvironmentVariableW(bad.variable, bad.value);
          Run(bad.spec);
        },
        testing::ExitedWithCode(kFailureStatus), "")
        << testing::PrintToString(std::wstring(bad.variable)) << "="
        << testing::PrintToString(std::wstring(bad.value));
  }
}

TEST_F(Expand, StoredValuesOfTheRightFormAreUsedAsFound) {
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_RANDOM", L"-_aZ09");
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_TIME_US", L"0000000001");
  SetEnvironmentVariableW(L"QELTRA_ONEFILE_PARENT", L"007");
  EXPECT_TRUE(Run(L"{RANDOM}_{TIME_US}_{PID}"));
  EXPECT_EQ(output_, L"-_aZ09_0000000001_007");
}

// Oracles: the profile and local application data folders that the system
// also publishes as USERPROFILE and LOCALAPPDATA.
TEST_F(Expand, HomeAndCacheDirAreShellFolders) {
  std::wstring profile = Environment(L"USERPROFILE");
  std::wstring localAppData = Environment(L"LOCALAPPDATA");
  ASSERT_FALSE(profile.empty());
  ASSERT_FALSE(localAppData.empty());
  EXPECT_TRUE(Run(L"{HOME}\\x"));
  EXPECT_EQ(output_, profile + L"\\x");
  EXPECT_TRUE(Run(L"{cache_dir}"));
  EXPECT_EQ(output_, localAppData);
}

// The session's variables answer for the two folders when they hold an
// absolute path, so no start loads the shell's COM for them; anything else
// is the shell's answer.
TEST_F(Expand, HomeAndCacheDirTakeTheSessionVariablesWhenAbsolute) {
  std::wstring profile = Environment(L"USERPROFILE"), localAppData = Environment(L"LOCALAPPDATA");
  wchar_t shellProfile[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, shellProfile), S_OK);
  struct {
    const wchar_t *profile, *expected;
  } cases[] = {{L"D:\\elsewhere\\me", L"D:\\elsewhere\\me"},
               {L"\\\\server\\share\\me", L"\\\\server\\share\\me"},
               {L"relative\\me", shellProfile},
               {L"D:", shellProfile},
               {L"", shellProfile}};
  for (const auto &c : cases) {
    SetEnvironmentVariableW(L"USERPROFILE", c.profile);
    EXPECT_TRUE(Run(L"{HOME}"));
    EXPECT_EQ(output_, c.expected) << testing::PrintToString(std::wstring(c.profile));
  }
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"E:\\local");
  EXPECT_TRUE(Run(L"{CACHE_DIR}\\x"));
  EXPECT_EQ(output_, L"E:\\local\\x");
  SetEnvironmentVariableW(L"USERPROFILE", profile.c_str());
  SetEnvironmentVariableW(L"LOCALAPPDATA", localAppData.c_str());
}

TEST_F(Expand, AppendKnownFolderAppendsOrLeavesTheOutputAlone) {
  wchar_t buffer[kPathCapacity] = L"pre:";
  EXPECT_TRUE(AppendKnownFolder(buffer, CSIDL_PROFILE, kPathCapacity));
  EXPECT_EQ(std::wstring(buffer), L"pre:" + Environment(L"USERPROFILE"));

  wchar_t unchanged[16] = L"keep";
  EXPECT_FALSE(AppendKnownFolder(unchanged, 0xFF, 16));  // no such folder
  EXPECT_STREQ(unchanged, L"keep");

  EXPECT_EXIT(AppendKnownFolder(unchanged, CSIDL_PROFILE, 8), testing::ExitedWithCode(kFailureStatus), "");
}

class NormalizeTarget : public testing::Test {
 protected:
  void TearDown() override { TargetDirectory[0] = 0; }
};

TEST_F(NormalizeTarget, MakesThePathAbsoluteAndCanonical) {
  BoundedCopy(TargetDirectory, L"C:\\a\\.\\b\\..\\c/d", kPathCapacity);
  NormalizeTargetDirectory();
  EXPECT_STREQ(TargetDirectory, L"C:\\a\\c\\d");

  wchar_t current[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, current), 0u);
  std::wstring expected = current;
  if (expected.back() != L'\\') expected += L'\\';
  BoundedCopy(TargetDirectory, L"rel\\x", kPathCapacity);
  NormalizeTargetDirectory();
  EXPECT_EQ(std::wstring(TargetDirectory), expected + L"rel\\x");
}

TEST_F(NormalizeTarget, FailureOrAnOverlongResultEndsTheProcess) {
  EXPECT_EXIT(
      {
        TargetDirectory[0] = 0;
        NormalizeTargetDirectory();
      },
      testing::ExitedWithCode(kFailureStatus), "");
  // 4095 characters fit the buffer; with the current directory in front the
  // absolute form does not.
  EXPECT_EXIT(
      {
        BoundedCopy(TargetDirectory, std::wstring(4095, L'a').c_str(), kPathCapacity);
        NormalizeTargetDirectory();
      },
      testing::ExitedWithCode(kFailureStatus), "");
}

}  // namespace
