// Expansion of a directory template such as "{TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}",
// and the making of the TargetDirectory into an absolute path. The values that
// differ between processes (time, token) are fixed by the first expansion and
// handed on through the environment, so the Child arrives at the Parent's
// directory.
#include "paths.h"

#include <windows.h>
#include <shlobj.h>

#include "../build/build_config.h"
#include "../common/common.h"
#include "../runtime/runtime.h"

static wchar_t AsciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? (wchar_t)(c - L'a' + L'A') : c; }

static bool EqualIgnoringAsciiCase(const wchar_t *a, const wchar_t *b) {
  for (; *a && *b; a++, b++)
    if (AsciiUpper(*a) != AsciiUpper(*b)) return false;
  return *a == *b;
}

static bool IsDecimalText(const wchar_t *text) {
  for (; *text; text++)
    if (!rt_iswdigit(*text)) return false;
  return true;
}

static bool IsTokenText(const wchar_t *text) {
  for (; *text; text++)
    if (!IsTokenCharacter(*text)) return false;
  return true;
}

// A stored value comes from the environment, which anyone who starts the
// launcher controls; it goes into a path that is later deleted as a whole
// tree. A value that could step out of its directory component ("..", "\",
// ":") ends the process rather than steer the unpacking or the deletion.
static const wchar_t *CheckedDecimal(const wchar_t *stored) {
  if (!IsDecimalText(stored)) EndUnreported();
  return stored;
}

static const wchar_t *CheckedToken(const wchar_t *stored) {
  if (!IsTokenText(stored)) EndUnreported();
  return stored;
}

static int64_t SystemTimeTicks(void) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

// Each of the next three returns the stored value when its variable is set,
// else a fresh one written into `fresh` and stored for every later expansion.
static const wchar_t *RandomValue(wchar_t fresh[kRandomTokenCapacity]) {
  const wchar_t *stored = GetEnvironmentValue("QELTRA_ONEFILE_RANDOM");
  if (stored) return CheckedToken(stored);
  NewRandomToken(fresh);
  SetEnvironmentValue("QELTRA_ONEFILE_RANDOM", fresh);
  return fresh;
}

// Microseconds within the current second, always six digits.
static const wchar_t *TimeUsValue(wchar_t *fresh, size_t capacity) {
  const wchar_t *stored = GetEnvironmentValue("QELTRA_ONEFILE_TIME_US");
  if (stored) return CheckedDecimal(stored);
  rt_swprintf(fresh, capacity, L"%06ld", (long)((SystemTimeTicks() / 10) % 1000000));
  SetEnvironmentValue("QELTRA_ONEFILE_TIME_US", fresh);
  return fresh;
}

static const wchar_t *TimeValue(wchar_t *fresh, size_t capacity) {
  const wchar_t *stored = GetEnvironmentValue("QELTRA_ONEFILE_START");
  if (stored) return CheckedDecimal(stored);
  rt_swprintf(fresh, capacity, L"%lld", (long long)SystemTimeTicks());
  SetEnvironmentValue("QELTRA_ONEFILE_START", fresh);
  return fresh;
}

// The id of this process, as the Parent publishes it.
static void AppendOwnProcessId(wchar_t *writePosition, size_t roomLeft) {
  wchar_t id[kProcessIdCapacity];
  FormatOwnProcessId(id);
  BoundedAppend(writePosition, id, roomLeft);
}

// argv[0] as the start-up parsed it; a process given no command line at all
// has none, which counts as empty.
static const wchar_t *ProgramName(void) {
  return (rt_wargv && rt_argc > 0 && rt_wargv[0]) ? rt_wargv[0] : L"";
}

// Appends the value of one recognised placeholder at the write position
// (output + *length) and moves *length to the new end. False where the
// expansion must fail; a value that does not fit ends the process.
static bool AppendPlaceholder(wchar_t *output, size_t capacity, size_t *length, Placeholder placeholder) {
  wchar_t *writePosition = output + *length;
  size_t roomLeft = capacity - *length;  // includes the terminator's slot
  bool removeTrailingBackslashes = false;
  enum : size_t { kFreshCapacity = 32 };  // a token, or an int64 in decimal
  wchar_t fresh[kFreshCapacity];

  switch (placeholder) {
    case kTempPlaceholder:
      // Written in place, result not examined: a path that does not fit, or a
      // failed call, leaves the write position's NUL as it was (Wine even
      // clears the room). The last slot of the room stays a terminator
      // whatever the call did. Wine's path is C:\users\<user>\Temp\ unless
      // TMP or TEMP say otherwise.
      GetTempPathW(roomLeft > MAXDWORD ? MAXDWORD : (DWORD)roomLeft, writePosition);
      writePosition[roomLeft - 1] = 0;
      removeTrailingBackslashes = true;
      break;
    case kProgramPlaceholder:
      BoundedAppend(writePosition, ProgramName(), roomLeft);
      break;
    case kProgramBasePlaceholder: {
      // Expanded right at the write position, so the cut only sees argv[0].
      if (!ExpandPathSpec(writePosition, L"{PROGRAM}", roomLeft)) return false;
      size_t n = rt_wcslen(writePosition);
      if (n >= 4 && EqualIgnoringAsciiCase(writePosition + n - 4, L".exe")) writePosition[n - 4] = 0;
      break;
    }
    case kProgramDirPlaceholder: {
      if (!ExpandPathSpec(writePosition, L"{PROGRAM}", roomLeft)) return false;
      wchar_t *lastBackslash = nullptr;
      for (wchar_t *p = writePosition; *p; p++)
        if (*p == L'\\') lastBackslash = p;
      if (lastBackslash) *lastBackslash = 0;
      break;
    }
    case kPidPlaceholder: {
      const wchar_t *parent = GetEnvironmentValue("QELTRA_ONEFILE_PARENT");
      if (parent)
        BoundedAppend(writePosition, CheckedDecimal(parent), roomLeft);
      else
        AppendOwnProcessId(writePosition, roomLeft);
      break;
    }
    case kHomePlaceholder:
      if (!AppendKnownFolder(writePosition, CSIDL_PROFILE, roomLeft)) return false;
      removeTrailingBackslashes = true;
      break;
    case kCacheDirPlaceholder:
      if (!AppendKnownFolder(writePosition, CSIDL_LOCAL_APPDATA, roomLeft)) return false;
      removeTrailingBackslashes = true;
      break;
    case kCompanyPlaceholder:
      BoundedAppend(writePosition, CompanyText, roomLeft);
      break;
    case kProductPlaceholder:
      BoundedAppend(writePosition, ProductText, roomLeft);
      break;
    case kVersionPlaceholder:
      BoundedAppend(writePosition, VersionText, roomLeft);
      break;
    case kRandomPlaceholder:
      BoundedAppend(writePosition, RandomValue(fresh), roomLeft);
      break;
    case kTimeUsPlaceholder:
      BoundedAppend(writePosition, TimeUsValue(fresh, kFreshCapacity), roomLeft);
      break;
    case kTimePlaceholder:
      BoundedAppend(writePosition, TimeValue(fresh, kFreshCapacity), roomLeft);
      break;
  }

  size_t newLength = *length + rt_wcslen(writePosition);
  // Over the whole output so far: an empty value takes the spec's own
  // separator before it along.
  if (removeTrailingBackslashes)
    while (newLength > 0 && output[newLength - 1] == L'\\') output[--newLength] = 0;
  *length = newLength;
  return true;
}

// Expands `spec` into `output`, which holds `capacity` characters with the
// NUL. True: `output` holds the whole expansion. False: an unknown or empty
// placeholder name, a failed folder query, a literal without room for itself
// and the terminator, or a "}" that closes no placeholder; `output` then holds
// what was expanded so far. A value that does not fit, or a stored value
// (QELTRA_ONEFILE_PARENT, _TIME_US, _START, _RANDOM) with characters outside
// its form, ends the process without a message.
bool ExpandPathSpec(wchar_t *output, const wchar_t *spec, size_t capacity) {
  if (capacity == 0) EndUnreported();  // not even the terminator fits
  output[0] = 0;
  size_t length = 0;

  wchar_t name[kPlaceholderNameCapacity];
  wchar_t literal;
  for (;;) {
    switch (ReadSpecItem(&spec, name, &literal)) {
      case kSpecEnd:
        return true;
      case kSpecBroken:
        return false;
      case kSpecPlaceholder: {
        const PlaceholderEntry *entry = FindPlaceholder(name);
        if (!entry || !AppendPlaceholder(output, capacity, &length, entry->placeholder)) return false;
        break;
      }
      case kSpecLiteral:
        if (capacity - length < 2) return false;
        output[length++] = literal;
        output[length] = 0;
        break;
    }
  }
}

// An absolute path: a drive letter and a backslash, or a share.
static bool IsAbsolutePath(const wchar_t *path) {
  return (path[0] && path[1] == L':' && path[2] == L'\\') || (path[0] == L'\\' && path[1] == L'\\');
}

// Appends the shell folder `csidl` to `output` (bounded by `capacity`). False,
// `output` unchanged, when the system cannot say where the folder is.
//
// The profile and local application data folders come from USERPROFILE and
// LOCALAPPDATA, which the system sets for every user session, when they hold
// an absolute path of at most MAX_PATH - 1 characters; everything else asks
// the shell. Every unpacking asks for the profile folder (its directory
// cache starts there), and under Wine the shell's query loads COM (ole32,
// combase, rpcrt4) at its first call, a sizeable part of a small
// application's start.
bool AppendKnownFolder(wchar_t *output, int csidl, size_t capacity) {
  wchar_t folder[MAX_PATH];
  const wchar_t *variable = csidl == CSIDL_LOCAL_APPDATA ? L"LOCALAPPDATA"
                            : csidl == CSIDL_PROFILE     ? L"USERPROFILE"
                                                         : nullptr;
  DWORD length = variable ? GetEnvironmentVariableW(variable, folder, MAX_PATH) : 0;
  if (!(length > 0 && length < MAX_PATH && IsAbsolutePath(folder)) &&
      SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK)
    return false;
  BoundedAppend(output, folder, capacity);
  return true;
}

// Makes TargetDirectory absolute and canonical in place, without looking at
// the file system. A path the system cannot make absolute, or whose absolute
// form does not fit, ends the process without a message.
void NormalizeTargetDirectory(void) {
  static wchar_t absolute[kPathCapacity];  // start-up only, main thread
  DWORD length = GetFullPathNameW(TargetDirectory, kPathCapacity, absolute, nullptr);
  if (length == 0 || length >= kPathCapacity) EndUnreported();
  BoundedCopy(TargetDirectory, absolute, kPathCapacity);
}
