// The Windows side of bench/peers, built like the launcher (its runtime
// layer and heap, no C library). Two modes:
//
//   bench_peers.exe rounds PLAN ROUNDS
//     Times whole processes inside Wine, where starting a process is much of
//     what is measured, interleaved round by round in a rotating order. PLAN
//     is UTF-16LE text, one process a line, fields separated by tabs:
//       NAME  EMPTY_DIR  TEMP_DIR  EXPECTED_EXIT  COMMAND_LINE
//     EMPTY_DIR ("-" for none) is emptied, untimed, before each start: a
//     cold cache, or an extraction's output. TEMP_DIR becomes the process's
//     TEMP and TMP. First one untimed pass of every line (it fills the warm
//     caches and checks each exit code), then ROUNDS timed ones.
//
//   bench_peers.exe unpack BLOB TARGET_DIR
//     The launcher's unpacking alone as a process of its own: reads the
//     blob file and runs UnpackBundle (Parent) into TARGET_DIR, as a Parent
//     does before it starts its Child.
//
// Output of `rounds`: one line per start, "round=R name=NAME us=T exit=C
// temp_entries=N filled=N" (round -1 is the untimed pass; filled: entries of
// EMPTY_DIR after the run, -1 without one). Exit status: 0, or 70 with a
// message when the plan is bad or a process cannot be started.
#include <windows.h>

#include "build/build_config.h"
#include "bundle/bundle.h"
#include "common/common.h"
#include "runtime/runtime.h"
#include "bench_support.h"

// The build values the paths code may refer to (unpacking needs none).
extern "C" {
const wchar_t CompanyText[] = L"Bench";
const wchar_t ProductText[] = L"bench_peers";
const wchar_t VersionText[] = L"0.0.0";
const wchar_t TargetDirectorySpec[] = L"{TEMP}\\bench";
void free(void *block);
}
const char kBenchProgram[] = "bench_peers";

namespace {

// Empties `path` (keeps the folder itself), in long-path form, clearing
// read-only attributes; a reparse point is removed, never entered.
void EmptyFolder(const wchar_t *path) {
  static wchar_t pattern[kPathCapacity];
  Compose(pattern, L"\\\\?\\%ls\\*", path);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!rt_wcscmp(found.cFileName, L".") || !rt_wcscmp(found.cFileName, L"..")) continue;
    wchar_t *child = (wchar_t *)malloc(kPathCapacity * sizeof(wchar_t));
    if (!child) BenchStop("no memory", nullptr);
    if (rt_swprintf(child, kPathCapacity, L"%ls\\%ls", path, found.cFileName) >= kPathCapacity)
      BenchStop("a path too long to delete under ", path);
    wchar_t longForm[kPathCapacity + 4];
    Compose(longForm, L"\\\\?\\%ls", child);
    SetFileAttributesW(longForm, FILE_ATTRIBUTE_NORMAL);
    bool directory = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if (directory && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) EmptyFolder(child);
    if (directory)
      RemoveDirectoryW(longForm);
    else
      DeleteFileW(longForm);
    free(child);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// This process's environment without TEMP and TMP, then TEMP and TMP set to
// `temp`.
wchar_t *EnvironmentWithTemp(const wchar_t *temp) {
  const size_t capacity = 65536;
  wchar_t *block = (wchar_t *)malloc(capacity * sizeof(wchar_t));
  if (!block) BenchStop("no memory", nullptr);
  size_t at = 0;
  wchar_t *strings = GetEnvironmentStringsW();
  for (wchar_t *entry = strings; *entry; entry += rt_wcslen(entry) + 1) {
    bool temp4 = (entry[0] | 32) == 't' && (entry[1] | 32) == 'e' && (entry[2] | 32) == 'm' &&
                 (entry[3] | 32) == 'p' && entry[4] == '=';
    bool tmp3 = (entry[0] | 32) == 't' && (entry[1] | 32) == 'm' && (entry[2] | 32) == 'p' && entry[3] == '=';
    if (temp4 || tmp3) continue;
    size_t n = rt_wcslen(entry) + 1;
    if (at + n + 1 >= capacity) BenchStop("environment too large", nullptr);
    __builtin_memcpy(block + at, entry, n * sizeof(wchar_t));
    at += n;
  }
  FreeEnvironmentStringsW(strings);
  static wchar_t pair[kPathCapacity + 8];
  const wchar_t *names[] = {L"TEMP", L"TMP"};
  for (const wchar_t *name : names) {
    Compose(pair, L"%ls=%ls", name, temp);
    size_t n = rt_wcslen(pair) + 1;
    if (at + n + 1 >= capacity) BenchStop("environment too large", nullptr);
    __builtin_memcpy(block + at, pair, n * sizeof(wchar_t));
    at += n;
  }
  block[at] = 0;
  return block;
}

struct Entry {
  wchar_t *name, *emptyDir, *temp, *commandLine;
  long expected;
  wchar_t *environment;
};
enum { kMaxEntries = 32 };
Entry Entries[kMaxEntries];
int EntryCount;
HANDLE NullDevice;

// Splits the plan in place into Entries.
void ParsePlan(wchar_t *text) {
  if (*text == 0xFEFF) text++;
  for (wchar_t *line = text; *line;) {
    wchar_t *end = line;
    while (*end && *end != L'\n') end++;
    bool last = !*end;
    *end = 0;
    if (end > line && end[-1] == L'\r') end[-1] = 0;
    if (*line) {
      wchar_t *fields[5];
      int count = 0;
      fields[count++] = line;
      for (wchar_t *p = line; *p && count < 5; p++)
        if (*p == L'\t') {
          *p = 0;
          fields[count++] = p + 1;
        }
      if (count != 5) BenchStop("a plan line without its five fields: ", line);
      if (EntryCount == kMaxEntries) BenchStop("more lines in the plan than this harness takes", nullptr);
      Entry &e = Entries[EntryCount++];
      e.name = fields[0];
      e.emptyDir = rt_wcscmp(fields[1], L"-") ? fields[1] : nullptr;
      e.temp = fields[2];
      e.expected = (long)rt_wcstoul10(fields[3], nullptr);
      e.commandLine = fields[4];
      e.environment = EnvironmentWithTemp(e.temp);
    }
    line = last ? end : end + 1;
  }
  if (!EntryCount) BenchStop("an empty plan", nullptr);
}

// Starts and waits for one entry; its time from CreateProcessW to the end of
// the wait.
void RunEntry(const Entry &e, long round) {
  if (e.emptyDir) {
    CreateDirectoryW(e.emptyDir, nullptr);
    EmptyFolder(e.emptyDir);
  }
  int64_t t0 = NowMicroseconds();
  PROCESS_INFORMATION process = StartBenchProcess(nullptr, e.commandLine, e.environment, NullDevice, NullDevice);
  WaitForSingleObject(process.hProcess, INFINITE);
  int64_t elapsed = NowMicroseconds() - t0;
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  rt_fprintf(RT_STDOUT, "round=%ld name=%ls us=%lld exit=%ld temp_entries=%ld filled=%ld\n", round, e.name,
             (long long)elapsed, (long)code, (long)CountEntries(e.temp),
             (long)(e.emptyDir ? CountEntries(e.emptyDir) : -1));
  rt_flush(RT_STDOUT);
  if ((long)code != e.expected) {
    rt_fprintf(RT_STDERR, "bench_peers: %ls ended with %ld, not %ld: %ls\n", e.name, (long)code, e.expected,
               e.commandLine);
    rt_exit(70);
  }
}

int Rounds(const wchar_t *planPath, long rounds) {
  uint64_t length;
  wchar_t *plan = (wchar_t *)ReadWholeFile(planPath, &length);
  ParsePlan(plan);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  NullDevice = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  for (int i = 0; i < EntryCount; i++) CreateDirectoryW(Entries[i].temp, nullptr);
  for (int i = 0; i < EntryCount; i++) RunEntry(Entries[i], -1);
  for (long round = 0; round < rounds; round++)
    for (int k = 0; k < EntryCount; k++) RunEntry(Entries[(k + round) % EntryCount], round);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  const wchar_t *mode = rt_argc > 1 ? rt_wargv[1] : L"";
  if (!rt_wcscmp(mode, L"rounds") && rt_argc == 4) return Rounds(rt_wargv[2], (long)rt_wcstoul10(rt_wargv[3], nullptr));
  if (!rt_wcscmp(mode, L"unpack") && rt_argc == 4) {
    uint64_t length;
    unsigned char *blob = ReadWholeFile(rt_wargv[2], &length);
    DWORD n = GetFullPathNameW(rt_wargv[3], kPathCapacity, TargetDirectory, nullptr);
    if (n == 0 || n >= kPathCapacity)
      BenchStop("target folder path too long", nullptr);
    UnpackBundle(LaunchRole::Parent, blob, length);
    return 0;
  }
  rt_puts("usage: bench_peers.exe rounds PLAN ROUNDS\n"
          "       bench_peers.exe unpack BLOB TARGET_DIR");
  return 64;
}
