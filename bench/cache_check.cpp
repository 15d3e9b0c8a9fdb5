// The warm check (FolderMatchesList) against a list of names built to share
// one slot of a hash table, beside plain names of the same count and form
// (tests/unit/colliding_names.h): bench/cache-check runs it.
//
//   bench_cache_check.exe FOLDER COUNT colliding|plain RUNS
//
// Makes FOLDER with app.dll and COUNT empty files of that kind (once: a
// folder already holding COUNT + 1 entries is kept), writes the list beside
// it, then checks it RUNS times. Output: key=value lines, times in
// microseconds; verdict=intact when every check found the folder whole.
#include <windows.h>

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
  bool colliding = wcscmp(argv[3], L"colliding") == 0;
  int runs = _wtoi(argv[4]);
  std::vector<std::wstring> names = colliding ? colliding::Names(count) : colliding::PlainNames(count);
  if (names.size() != count) {
    fprintf(stderr, "only %zu colliding names\n", names.size());
    return 2;
  }
  long long made = NowMicroseconds();
  if (EntriesIn(folder) != count + 1) {
    CreateDirectoryW(folder.c_str(), nullptr);
    Touch(folder + L"\\app.dll");
    for (const std::wstring &name : names) Touch(folder + L"\\" + name);
  }
  made = NowMicroseconds() - made;
  std::wstring list = folder + L".files";
  StartCachedFolderList();
  NoteCachedFolderEntry(L"app.dll", 0);
  for (const std::wstring &name : names) NoteCachedFolderEntry(name.c_str(), 0);
  WriteCachedFolderList(folder.c_str(), list.c_str(), true);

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
  return intact ? 0 : 1;
}
