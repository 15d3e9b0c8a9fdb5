// Measures the bundle's hot path on one blob file: decoding alone, writing
// alone, and UnpackBundle (Parent), each as the median of several runs.
//
//   bench_decode.exe BLOB_FILE WORK_DIR [RUNS]
//
// Built like the launcher (its runtime layer, no C library), so that zstd
// runs on the same mem* and heap. Prints key=value lines; times in
// microseconds, speeds in MB/s (10^6 bytes) of decoded content.
#include <windows.h>

#include "build/build_config.h"
#include "bundle/bundle.h"
#include "runtime/runtime.h"

// The build values the paths code may refer to ({HOME} needs none of them).
extern "C" {
const wchar_t CompanyText[] = L"Bench";
const wchar_t ProductText[] = L"bench_decode";
const wchar_t VersionText[] = L"0.0.0";
const wchar_t TargetDirectorySpec[] = L"{TEMP}\\bench";
}

extern "C" void *malloc(size_t size);

namespace {

constexpr int kMaxRuns = 31;
constexpr DWORD kChunk = 32768;

int64_t NowMicroseconds() {
  static LARGE_INTEGER frequency;
  if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart * 1000000 / frequency.QuadPart;
}

// CPU time of this thread: less disturbed by a loaded machine than the clock.
int64_t ThreadCpuMicroseconds() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  uint64_t k = ((uint64_t)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
  uint64_t u = ((uint64_t)user.dwHighDateTime << 32) | user.dwLowDateTime;
  return (int64_t)((k + u) / 10);
}

int64_t Median(int64_t *values, int count) {
  for (int i = 1; i < count; i++)
    for (int j = i; j > 0 && values[j] < values[j - 1]; j--) {
      int64_t t = values[j];
      values[j] = values[j - 1];
      values[j - 1] = t;
    }
  return values[count / 2];
}

unsigned char *ReadWholeFile(const wchar_t *path, uint64_t *length) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) FailOpenForWriting(path);
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  unsigned char *data = (unsigned char *)malloc((size_t)size.QuadPart);
  uint64_t done = 0;
  DWORD got;
  while (done < (uint64_t)size.QuadPart &&
         ReadFile(file, data + done, (DWORD)((uint64_t)size.QuadPart - done > (1u << 30) ? (1u << 30) : size.QuadPart - done), &got, nullptr) && got)
    done += got;
  CloseHandle(file);
  *length = done;
  return data;
}

// The decoded bundle, kept for the write-alone runs.
struct Record {
  wchar_t *name;
  unsigned char *content;
  uint64_t size;
};
Record Records[8192];
int RecordCount;
uint64_t ContentBytes, StreamBytes;

unsigned char Scratch[kChunk];

// Reads the record stream as UnpackBundle does (names two bytes at a time,
// sizes, content in 32 KiB chunks) without writing anything. With `keep`,
// stores the records.
void DecodeAll(const unsigned char *blob, uint64_t length, bool keep) {
  OpenBundleStream(blob, length);
  static wchar_t name[kEntryNameCapacity];
  for (int index = 0;; index++) {
    size_t n = 0;
    do ReadBundleBytes(&name[n], 2);
    while (name[n++] != 0 && n < kEntryNameCapacity);
    if (name[0] == 0) break;
    uint64_t size;
    ReadBundleBytes(&size, 8);
    unsigned char *content = nullptr;
    if (keep) {
      content = (unsigned char *)malloc(size ? size : 1);
      Records[index].name = (wchar_t *)malloc(n * sizeof(wchar_t));
      __builtin_memcpy(Records[index].name, name, n * sizeof(wchar_t));
      Records[index].content = content;
      Records[index].size = size;
      RecordCount = index + 1;
      ContentBytes += size;
    }
    for (uint64_t left = size; left > 0;) {
      uint64_t chunk = left < kChunk ? left : kChunk;
      ReadBundleBytes(content ? content + (size - left) : Scratch, chunk);
      left -= chunk;
    }
  }
  StreamBytes = GetBundleStreamStatus().bytesDelivered;
  CloseBundleStream();
}

// Writes the kept records under `root` with the calls UnpackBundle makes,
// directories included.
void WriteAll(const wchar_t *root) {
  static wchar_t path[kPathCapacity];
  for (int i = 0; i < RecordCount; i++) {
    BoundedCopy(path, root, kPathCapacity);
    BoundedAppend(path, L"\\", kPathCapacity);
    BoundedAppend(path, Records[i].name, kPathCapacity);
    EnsureParentDirectories(path);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) FailOpenForWriting(path);
    for (uint64_t at = 0; at < Records[i].size;) {
      DWORD chunk = Records[i].size - at < kChunk ? (DWORD)(Records[i].size - at) : kChunk;
      DWORD written;
      if (!WriteFile(file, Records[i].content + at, chunk, &written, nullptr))
        FailWithSystemError("Error, couldn't unpack file to target path.", GetLastError());
      at += chunk;
    }
    CloseHandle(file);
  }
}

void RunDirectory(wchar_t *out, const wchar_t *work, const wchar_t *kind, int run) {
  rt_swprintf(out, kPathCapacity, L"%ls\\%ls_%ld", work, kind, (long)run);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  if (rt_argc < 3) {
    rt_puts("usage: bench_decode.exe BLOB_FILE WORK_DIR [RUNS]");
    return 64;
  }
  int runs = 7;
  if (rt_argc > 3) runs = (int)rt_wcstoul10(rt_wargv[3], nullptr);
  if (runs < 1) runs = 1;
  if (runs > kMaxRuns) runs = kMaxRuns;
  uint64_t length;
  unsigned char *blob = ReadWholeFile(rt_wargv[1], &length);
  const wchar_t *work = rt_wargv[2];
  CreateDirectoryW(work, nullptr);

  DecodeAll(blob, length, true);  // warm-up, and the records for WriteAll
  int64_t decode[kMaxRuns], decodeCpu[kMaxRuns], write[kMaxRuns], unpack[kMaxRuns];
  static wchar_t dir[kPathCapacity];
  for (int r = 0; r < runs; r++) {
    int64_t c0 = ThreadCpuMicroseconds();
    int64_t t0 = NowMicroseconds();
    DecodeAll(blob, length, false);
    int64_t t1 = NowMicroseconds();
    decodeCpu[r] = ThreadCpuMicroseconds() - c0;
    RunDirectory(dir, work, L"write", r);
    WriteAll(dir);
    int64_t t2 = NowMicroseconds();
    RunDirectory(TargetDirectory, work, L"unpack", r);
    ApplicationLibraryPath[0] = 0;
    UnpackBundle(LaunchRole::Parent, blob, length);
    int64_t t3 = NowMicroseconds();
    decode[r] = t1 - t0;
    write[r] = t2 - t1;
    unpack[r] = t3 - t2;
  }
  int64_t d = Median(decode, runs), w = Median(write, runs), u = Median(unpack, runs);
  rt_fprintf(RT_STDOUT, "blob_bytes=%lld\nstream_bytes=%lld\ncontent_bytes=%lld\nfiles=%ld\nruns=%ld\n",
             (long long)length, (long long)StreamBytes, (long long)ContentBytes, (long)RecordCount, (long)runs);
  rt_fprintf(RT_STDOUT, "decode_cpu_us=%lld\n", (long long)Median(decodeCpu, runs));
  rt_fprintf(RT_STDOUT, "decode_us=%lld\nwrite_us=%lld\nunpack_us=%lld\n", (long long)d, (long long)w, (long long)u);
  rt_fprintf(RT_STDOUT, "decode_mb_s=%lld\nunpack_mb_s=%lld\n", (long long)(StreamBytes / (uint64_t)(d ? d : 1)),
             (long long)(StreamBytes / (uint64_t)(u ? u : 1)));
  rt_fprintf(RT_STDOUT, "unpack_vs_floor_permille=%lld\n", (long long)(u * 1000 / (d + w ? d + w : 1)));
  return 0;
}
