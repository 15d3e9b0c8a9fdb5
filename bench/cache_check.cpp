// The warm check (FolderMatchesList) against a list of names built to share
// one slot of a hash table, beside plain names of the same count and form
// (tests/unit/colliding_names.h): bench/cache-check runs it.
//
//   bench_cache_check.exe FOLDER COUNT colliding|plain|deep RUNS
//
// Makes FOLDER with app.dll and COUNT empty files of that kind (once: a
// folder already holding COUNT + 1 entries is kept), writes the list beside
// it, then checks it RUNS times. Output: key=value lines, times in
// microseconds, the peak of the process's private bytes before and after the
// checks; verdict=intact when every check found the folder whole. `deep`
// lists COUNT names of 1,023 units, each in 511 folders of its own, and
// makes none of them: the list is read and sorted whole, and the check then
// finds the folder damaged at once.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "launcher/cached/cached.h"
#include "tests/unit/colliding_names.h"

namespace {

long long NowMicroseconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return now.QuadPart * 1000000 / frequency.QuadPart;
}

void Touch(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot create a file: %lu\n", GetLastError());
    exit(2);
  }
  CloseHandle(file);
}

size_t PeakPrivateBytes() {
  PROCESS_MEMORY_COUNTERS counters = {sizeof counters};
  K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PeakPagefileUsage;
}

// `count` names of 1,023 units: a first folder of their own, then 510
// folders "a" and the file.
std::vector<std::wstring> DeepNames(size_t count) {
  std::vector<std::wstring> names;
  for (size_t i = 0; i < count; i++) {
    std::wstring name = std::to_wstring(i);
    while (name.size() + 2 < 1021) name += L"\\a";
    name += L"\\f";
    name.resize(1023, L'f');
    names.push_back(name);
  }
  return names;
}

size_t EntriesIn(const std::wstring &folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  do count += found.cFileName[0] != L'.';
  while (FindNextFileW(search, &found));
  FindClose(search);
  return count;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: bench_cache_check.exe FOLDER COUNT colliding|plain RUNS\n");
    return 2;
  }
  std::wstring folder = argv[1];
  size_t count = wcstoul(argv[2], nullptr, 10);
  bool colliding = wcscmp(argv[3], L"colliding") == 0, deep = wcscmp(argv[3], L"deep") == 0;
  int runs = _wtoi(argv[4]);
  std::vector<std::wstring> names =
      deep ? DeepNames(count) : colliding ? colliding::Names(count) : colliding::PlainNames(count);
  if (names.size() != count) {
    fprintf(stderr, "only %zu colliding names\n", names.size());
    return 2;
  }
  long long made = NowMicroseconds();
  CreateDirectoryW(folder.c_str(), nullptr);
  Touch(folder + L"\\app.dll");
  if (!deep && EntriesIn(folder) != count + 1)
    for (const std::wstring &name : names) Touch(folder + L"\\" + name);
  made = NowMicroseconds() - made;
  // Not FOLDER.files: the writer stages the list under that name.
  std::wstring list = folder + L".list";
  StartCachedFolderList();
  NoteCachedFolderEntry(L"app.dll", 0);
  for (const std::wstring &name : names) NoteCachedFolderEntry(name.c_str(), 0);
  WriteCachedFolderList(folder.c_str(), list.c_str(), true);

  names.clear();
  names.shrink_to_fit();
  size_t peakBefore = PeakPrivateBytes();
  std::vector<long long> times;
  bool intact = true;
  for (int run = 0; run < runs; run++) {
    long long start = NowMicroseconds();
    intact = FolderMatchesList(folder.c_str(), list.c_str()) == CacheVerdict::Intact && intact;
    times.push_back(NowMicroseconds() - start);
  }
  std::sort(times.begin(), times.end());
  printf("names=%zu\nkind=%ls\nsetup_us=%lld\nruns=%d\n", count, argv[3], made, runs);
  for (long long t : times) printf("check_us=%lld\n", t);
  printf("median_us=%lld\nverdict=%s\n", times.empty() ? 0 : times[times.size() / 2], intact ? "intact" : "damaged");
  printf("peak_private_before=%zu\npeak_private_after=%zu\n", peakBefore, PeakPrivateBytes());
  return intact != deep ? 0 : 1;
}
