// The launcher's benchmark harness, built like the launcher itself (its
// runtime layer, its heap and mem*, no C library), so that zstd and the
// writes run exactly as they do in a launcher process. Its modes:
//
//   bench_decode.exe inner BLOB WORK_DIR ROUND
//     One round of inner figures in a fresh process (a fresh DirectoryCache
//     and heap, as in a launcher): decoding alone through ReadBundleBytes,
//     writing the decoded files alone from memory with UnpackBundle's calls,
//     deleting them alone (SHFileOperationW), UnpackBundle (Parent) and
//     RemoveTargetDirectory on what it wrote. Odd rounds unpack before they
//     write, so neither side always meets a fuller DirectoryCache.
//
//   bench_decode.exe child BLOB TARGET_DIR
//     UnpackBundle (Child) with TargetDirectory = TARGET_DIR: what the Child's
//     decoder produces and what its heap holds at the hand-off.
//
//   bench_decode.exe starts BLOB WORK_DIR RUNS APPHOST LAUNCHER...
//     Child-role starts of several variants of a launcher (same blob) and of
//     the direct host, interleaved: each round's times, then the medians.
//
//   bench_decode.exe cached BLOB WORK_DIR RUNS CACHED_LAUNCHER LAUNCHER APPHOST
//     A cached launcher around BLOB (template {TEMP}\cache) against the
//     default-mode LAUNCHER of the same blob and the direct host, interleaved
//     round by round: see CachedRounds.
//
//   bench_decode.exe sweep BLOB WORK_DIR RUNS
//     The sweep of stale folders at a Parent's start (SweepStaleFoldersBeside,
//     default template) in three folders standing for TEMP, round by round in
//     a rotating order: empty; 1,000 unrelated entries and nothing stale;
//     kSweepStale stale folders, each the bundle's files made a minute old
//     and more. See SweepRounds.
//
//   bench_decode.exe small BLOB WORK_DIR RUNS LAUNCHER APPHOST
//     Whole runs of a default-mode LAUNCHER around BLOB (a small application)
//     against the direct host on a copy of the same files, alternating which
//     goes first: see SmallRounds.
//
//   bench_decode.exe suite BLOB WORK_DIR RUNS LAUNCHER APPHOST MEMORY_RUNS
//     Whole processes, interleaved round by round with an `inner` round in a
//     process of its own: a run of LAUNCHER --exit 0; the direct host on an
//     unpacked copy; a Child-role LAUNCHER on that copy (see StartAnchor);
//     native decoding on the Linux side (see AwaitNativeDecoding); then peak
//     memory of each role, sampled while they run.
//
// Output: key=value lines on standard output (times in microseconds, sizes
// in bytes); `suite` writes each inner round to WORK_DIR\inner_N.txt.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <psapi.h>

#include "build/build_config.h"
#include "bundle/bundle.h"
#include "paths/placeholders.h"
#include "runtime/runtime.h"
#include "zstd.h"

#include "bench_support.h"

// The build values the paths code may refer to ({HOME} needs none of them).
extern "C" {
const wchar_t CompanyText[] = L"Bench";
const wchar_t ProductText[] = L"bench_decode";
const wchar_t VersionText[] = L"0.0.0";
const wchar_t TargetDirectorySpec[] = L"{TEMP}\\bench";
}

// ---- Counting wrappers (linked with --wrap) ----------------------------------
// The heap that the launcher code and zstd commit, and the bytes the decoder
// produces. Under Wine, process memory counters show touched pages only; the
// committed heap is what Windows counts as private bytes.
extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void __real_free(void *block);
size_t __real_ZSTD_decompressStream(ZSTD_DStream *stream, ZSTD_outBuffer *output, ZSTD_inBuffer *input);

int64_t HeapLive, HeapPeak;
uint64_t DecoderProduced;

static void CountAllocation(void *block) {
  if (!block) return;
  HeapLive += (int64_t)HeapSize(GetProcessHeap(), 0, block);
  if (HeapLive > HeapPeak) HeapPeak = HeapLive;
}
void *__wrap_malloc(size_t size) {
  void *block = __real_malloc(size);
  CountAllocation(block);
  return block;
}
void *__wrap_calloc(size_t count, size_t size) {
  void *block = __real_calloc(count, size);
  CountAllocation(block);
  return block;
}
void __wrap_free(void *block) {
  if (block) HeapLive -= (int64_t)HeapSize(GetProcessHeap(), 0, block);
  __real_free(block);
}
size_t __wrap_ZSTD_decompressStream(ZSTD_DStream *stream, ZSTD_outBuffer *output, ZSTD_inBuffer *input) {
  size_t before = output->pos;
  size_t result = __real_ZSTD_decompressStream(stream, output, input);
  DecoderProduced += output->pos - before;
  return result;
}
}
const char kBenchProgram[] = "bench_decode";

namespace {

constexpr DWORD kChunk = 32768;

// CPU time of this thread: less disturbed by a loaded machine than the clock.
int64_t ThreadCpuMicroseconds() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  uint64_t k = ((uint64_t)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
  uint64_t u = ((uint64_t)user.dwHighDateTime << 32) | user.dwLowDateTime;
  return (int64_t)((k + u) / 10);
}

[[noreturn]] void Die(const char *what) {
  rt_fprintf(RT_STDERR, "bench_decode: %s (error %ld)\n", what, (long)GetLastError());
  rt_exit(70);
}

// ---- Inner figures ----------------------------------------------------------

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

// Reads the record stream as UnpackBundle does (its record headers, content
// in 32 KiB chunks) without writing anything. With `keep`, stores the records.
void DecodeAll(const unsigned char *blob, uint64_t length, bool keep) {
  OpenBundleStream(blob, length);
  static wchar_t name[kEntryNameCapacity];
  for (int index = 0;; index++) {
    ReadEntryName(name);
    if (name[0] == 0) break;
    size_t n = rt_wcslen(name) + 1;
    uint64_t size = ReadEntrySize();
    unsigned char *content = nullptr;
    if (keep) {
      if (index >= 8192) Die("more than 8192 records");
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

// The deletion request of RemoveTargetDirectory, once.
void DeleteTree(const wchar_t *root) {
  static wchar_t from[kPathCapacity + 2];
  BoundedCopy(from, root, kPathCapacity);
  from[rt_wcslen(from) + 1] = 0;
  SHFILEOPSTRUCTW operation;
  operation.hwnd = nullptr;
  operation.wFunc = FO_DELETE;
  operation.pFrom = from;
  operation.pTo = L"";
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  operation.fAnyOperationsAborted = FALSE;
  operation.hNameMappings = nullptr;
  operation.lpszProgressTitle = L"";
  SHFileOperationW(&operation);
}

bool Exists(const wchar_t *path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// The same tree deleted with plain calls (find, delete, remove, depth first):
// what deleting costs the file system, without the shell's own work.
void DeleteTreeDirectly(wchar_t *path) {
  size_t length = rt_wcslen(path);
  BoundedAppend(path, L"\\*", kPathCapacity);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path, &found);
  path[length] = 0;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (!rt_wcscmp(found.cFileName, L".") || !rt_wcscmp(found.cFileName, L"..")) continue;
      BoundedAppend(path, L"\\", kPathCapacity);
      BoundedAppend(path, found.cFileName, kPathCapacity);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        DeleteTreeDirectly(path);
      else
        DeleteFileW(path);
      path[length] = 0;
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path);
}

int InnerRound(const unsigned char *blob, uint64_t length, const wchar_t *work, long round) {
  CreateDirectoryW(work, nullptr);
  DecodeAll(blob, length, true);  // warm-up, and the records for WriteAll

  int64_t c0 = ThreadCpuMicroseconds(), t0 = NowMicroseconds();
  DecodeAll(blob, length, false);
  int64_t decode = NowMicroseconds() - t0, decodeCpu = ThreadCpuMicroseconds() - c0;

  static wchar_t writeDir[kPathCapacity];
  Compose(writeDir, L"%ls\\write_%ld", work, round);
  Compose(TargetDirectory, L"%ls\\unpack_%ld", work, round);
  int64_t write = 0, remove = 0, unpack = 0, cleanup = 0, unpackHeap = 0;
  // Its own copy, so the other two are not disturbed by its leftovers.
  static wchar_t directDir[kPathCapacity];
  Compose(directDir, L"%ls\\direct_%ld", work, round);
  WriteAll(directDir);
  int64_t t0Direct = NowMicroseconds();
  DeleteTreeDirectly(directDir);
  int64_t removeDirect = NowMicroseconds() - t0Direct;
  for (int step = 0; step < 2; step++) {
    if ((step == 0) == (round % 2 == 0)) {
      int64_t t = NowMicroseconds();
      WriteAll(writeDir);
      int64_t t1 = NowMicroseconds();
      DeleteTree(writeDir);
      int64_t t2 = NowMicroseconds();
      write = t1 - t;
      remove = t2 - t1;
    } else {
      ApplicationLibraryPath[0] = 0;
      int64_t heapBefore = HeapLive;
      HeapPeak = HeapLive;
      int64_t t = NowMicroseconds();
      // As the Parent does: its own folder, held, then unpacked into; the
      // cleanup deletes only a folder so made.
      CreateTargetDirectory();
      UnpackBundle(LaunchRole::Parent, blob, length);
      int64_t t1 = NowMicroseconds();
      unpackHeap = HeapPeak - heapBefore;
      RemoveTargetDirectory();
      int64_t t2 = NowMicroseconds();
      unpack = t1 - t;
      cleanup = t2 - t1;
    }
  }
  rt_fprintf(RT_STDOUT, "round=%ld\nblob_bytes=%lld\nstream_bytes=%lld\ncontent_bytes=%lld\nfiles=%ld\n", round,
             (long long)length, (long long)StreamBytes, (long long)ContentBytes, (long)RecordCount);
  rt_fprintf(RT_STDOUT, "decode_us=%lld\ndecode_cpu_us=%lld\nwrite_us=%lld\ndelete_us=%lld\n", (long long)decode,
             (long long)decodeCpu, (long long)write, (long long)remove);
  rt_fprintf(RT_STDOUT, "unpack_us=%lld\ncleanup_us=%lld\nparent_heap_peak_bytes=%lld\n", (long long)unpack,
             (long long)cleanup, (long long)unpackHeap);
  rt_fprintf(RT_STDOUT, "delete_direct_us=%lld\n", (long long)removeDirect);
  rt_fprintf(RT_STDOUT, "left_behind=%ld\n", (long)(Exists(writeDir) + Exists(TargetDirectory) + Exists(directDir)));
  return 0;
}

int ChildProbe(const unsigned char *blob, uint64_t length, const wchar_t *target) {
  BoundedCopy(TargetDirectory, target, kPathCapacity);
  ApplicationLibraryPath[0] = 0;
  int64_t heapBefore = HeapLive;
  HeapPeak = HeapLive;
  DecoderProduced = 0;
  UnpackBundle(LaunchRole::Child, blob, length);
  BundleStreamStatus status = GetBundleStreamStatus();
  rt_fprintf(RT_STDOUT, "child_decoded_bytes=%lld\nchild_decoder_calls=%lld\nchild_bytes_delivered=%lld\n",
             (long long)DecoderProduced, (long long)status.decoderCalls, (long long)status.bytesDelivered);
  rt_fprintf(RT_STDOUT, "child_input_consumed=%lld\nchild_stream_open=%ld\nchild_heap_bytes=%lld\n",
             (long long)status.inputConsumed, (long)status.open, (long long)(HeapPeak - heapBefore));
  rt_fprintf(RT_STDOUT, "child_library=%ls\n", ApplicationLibraryPath);
  return 0;
}

// ---- Whole processes --------------------------------------------------------

wchar_t LauncherPath[kPathCapacity], HostPath[kPathCapacity], SelfPath[kPathCapacity];
HANDLE NullDevice;

// An environment block: this process's environment without TEMP, TMP and
// the QELTRA_ variables, then the given NAME=value strings.
wchar_t *BuildEnvironment(const wchar_t *const *extra, int extraCount) {
  const size_t capacity = 65536;
  wchar_t *block = (wchar_t *)malloc(capacity * sizeof(wchar_t));
  size_t at = 0;
  wchar_t *strings = GetEnvironmentStringsW();
  for (wchar_t *entry = strings; *entry; entry += rt_wcslen(entry) + 1) {
    wchar_t upper[16];
    int i = 0;
    for (; i < 15 && entry[i] && entry[i] != L'='; i++)
      upper[i] = entry[i] >= L'a' && entry[i] <= L'z' ? entry[i] - 32 : entry[i];
    upper[i] = 0;
    bool drop = !rt_wcscmp(upper, L"TEMP") || !rt_wcscmp(upper, L"TMP");
    drop = drop || (i >= 7 && upper[0] == 'Q' && upper[1] == 'E' && upper[2] == 'L' && upper[3] == 'T' &&
                    upper[4] == 'R' && upper[5] == 'A' && upper[6] == '_');
    if (drop) continue;
    size_t n = rt_wcslen(entry) + 1;
    if (at + n + 1 >= capacity) Die("environment too large");
    __builtin_memcpy(block + at, entry, n * sizeof(wchar_t));
    at += n;
  }
  FreeEnvironmentStringsW(strings);
  for (int i = 0; i < extraCount; i++) {
    size_t n = rt_wcslen(extra[i]) + 1;
    if (at + n + 1 >= capacity) Die("environment too large");
    __builtin_memcpy(block + at, extra[i], n * sizeof(wchar_t));
    at += n;
  }
  block[at] = 0;
  return block;
}

// Starts `commandLine` (the image is its first, quoted element `image`) with
// the environment block and `out` as standard output and error.
PROCESS_INFORMATION Start(const wchar_t *image, const wchar_t *commandLine, wchar_t *environment, HANDLE out) {
  return StartBenchProcess(image, commandLine, environment, NullDevice, out);
}

// Start to end of one process, in microseconds; its exit code in *code.
int64_t TimeProcess(const wchar_t *image, const wchar_t *commandLine, wchar_t *environment, HANDLE out,
                    DWORD *code) {
  int64_t t0 = NowMicroseconds();
  PROCESS_INFORMATION process = Start(image, commandLine, environment, out);
  WaitForSingleObject(process.hProcess, INFINITE);
  int64_t elapsed = NowMicroseconds() - t0;
  GetExitCodeProcess(process.hProcess, code);
  CloseHandle(process.hProcess);
  return elapsed;
}

DWORD FindChildOf(DWORD parent) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent) found = entry.th32ProcessID;
  CloseHandle(snapshot);
  return found;
}

// Private memory: PrivateUsage and the peak commit on Windows. Wine 8 reports
// PrivateUsage as 0, PagefileUsage as the touched anonymous pages and its
// "peak" as the current value, and nothing once the process has ended, so
// the peak is taken by sampling while the process runs.
struct MemoryPeak {
  uint64_t privateBytes;
  uint64_t workingSet;
  int samples;
};

void Sample(HANDLE process, MemoryPeak *peak) {
  PROCESS_MEMORY_COUNTERS_EX counters;
  __builtin_memset(&counters, 0, sizeof counters);
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(process, (PROCESS_MEMORY_COUNTERS *)&counters, sizeof counters)) return;
  uint64_t values[3] = {counters.PrivateUsage, counters.PagefileUsage, counters.PeakPagefileUsage};
  for (uint64_t v : values)
    if (v > peak->privateBytes) peak->privateBytes = v;
  if (counters.PeakWorkingSetSize > peak->workingSet) peak->workingSet = counters.PeakWorkingSetSize;
  if (counters.PagefileUsage) peak->samples++;
}

// A whole run sampled every millisecond, its Child too once it appears.
void SampleRun(const wchar_t *commandLine, wchar_t *environment, MemoryPeak *parent, MemoryPeak *child) {
  PROCESS_INFORMATION process = Start(LauncherPath, commandLine, environment, NullDevice);
  HANDLE childProcess = nullptr;
  while (WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT) {
    Sample(process.hProcess, parent);
    if (!childProcess) {
      DWORD id = FindChildOf(process.dwProcessId);
      if (id) childProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, id);
    }
    if (childProcess) Sample(childProcess, child);
  }
  if (childProcess) CloseHandle(childProcess);
  CloseHandle(process.hProcess);
}

// A process whose standard output is a pipe that nobody reads: it blocks on
// its first write and stays alive until the pipe is closed.
struct Blocked {
  PROCESS_INFORMATION process;
  HANDLE pipe;
};

Blocked StartBlocked(const wchar_t *image, const wchar_t *commandLine, wchar_t *environment) {
  static long serial;
  wchar_t name[128];
  Compose(name, L"\\\\.\\pipe\\bench-blocked-%ld-%ld", (long)GetCurrentProcessId(), ++serial);
  Blocked blocked;
  blocked.pipe = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  if (blocked.pipe == INVALID_HANDLE_VALUE) Die("cannot create a pipe");
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE client = CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) Die("cannot open a pipe");
  blocked.process = Start(image, commandLine, environment, client);
  CloseHandle(client);
  return blocked;
}

// Unblocks by closing the pipe; the process's writes fail and it ends.
void Release(Blocked *blocked) {
  CloseHandle(blocked->pipe);
  if (WaitForSingleObject(blocked->process.hProcess, 60000) != WAIT_OBJECT_0)
    TerminateProcess(blocked->process.hProcess, 1);
  CloseHandle(blocked->process.hProcess);
}

// A process blocked in run_code, sampled for `milliseconds`.
void SampleBlocked(const wchar_t *image, const wchar_t *commandLine, wchar_t *environment, MemoryPeak *peak,
                   int milliseconds) {
  Blocked blocked = StartBlocked(image, commandLine, environment);
  int64_t end = NowMicroseconds() + milliseconds * 1000LL;
  while (NowMicroseconds() < end && WaitForSingleObject(blocked.process.hProcess, 2) == WAIT_TIMEOUT)
    Sample(blocked.process.hProcess, peak);
  Release(&blocked);
}

bool FileContains(const wchar_t *path, const wchar_t *text) {
  uint64_t length;
  unsigned char *data = ReadWholeFile(path, &length);
  size_t n = rt_wcslen(text);
  for (uint64_t i = 0; i + n <= length; i++) {
    size_t k = 0;
    while (k < n && data[i + k] == (unsigned char)text[k]) k++;
    if (k == n) return true;
  }
  return false;
}

HANDLE CreateOutputFile(const wchar_t *path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) Die("cannot create an output file");
  return file;
}

void FullPath(wchar_t *out, const wchar_t *path) {
  DWORD n = GetFullPathNameW(path, kPathCapacity, out, nullptr);
  if (n == 0 || n >= kPathCapacity) Die("bad path");
}

// Native decoding runs on the Linux side, which watches WORK_DIR: this round
// asks for it with native_N.request and waits for native_N.done, so that
// native and Wine figures of a round see the same machine load. Without a
// watcher (no answer within 5 s of the first request) it is left out.
void AwaitNativeDecoding(const wchar_t *work, int round) {
  static bool noWatcher;
  if (noWatcher) return;
  wchar_t request[kPathCapacity], done[kPathCapacity];
  Compose(request, L"%ls\\native_%ld.request", work, (long)round);
  Compose(done, L"%ls\\native_%ld.done", work, (long)round);
  CloseHandle(CreateOutputFile(request));
  int limit = round == 0 ? 5000 : 600000;
  for (int waited = 0; !Exists(done); waited += 10) {
    if (waited > limit) {
      noWatcher = true;
      return;
    }
    Sleep(10);
  }
}

// The Child role needs QELTRA_ONEFILE_PARENT to name a live process of the
// same executable that created it (or an ancestor): Child-role processes are
// started as the anchor's children (BenchAdoptiveParent). The anchor is a real Parent: LAUNCHER --list, whose Child
// blocks on its first write to a pipe that nobody reads, so the Parent stays
// alive, idle in its wait, for as long as the pipe stays open. Child-role
// processes under test then get the environment that a Parent leaves (its ID,
// stored TIME_US and RANDOM values, the launcher's directory and argv[0], a
// TEMP) and find a directory unpacked at the name those values expand to.
Blocked StartAnchor(const wchar_t *anchorTemp) {
  wchar_t temp[kPathCapacity + 8];
  Compose(temp, L"TEMP=%ls", anchorTemp);
  wchar_t tmp[kPathCapacity + 8];
  Compose(tmp, L"TMP=%ls", anchorTemp);
  const wchar_t *extra[] = {temp, tmp};
  wchar_t *environment = BuildEnvironment(extra, 2);
  wchar_t line[kPathCapacity + 32];
  Compose(line, L"\"%ls\" --list", LauncherPath);
  Blocked anchor = StartBlocked(LauncherPath, line, environment);
  for (int waited = 0; !FindChildOf(anchor.process.dwProcessId); waited += 50) {
    if (waited > 300000 || WaitForSingleObject(anchor.process.hProcess, 50) == WAIT_OBJECT_0)
      Die("the anchor launcher did not start its Child");
  }
  Sleep(500);  // let its Child reach the blocked write
  return anchor;
}

const wchar_t kTimeUs[] = L"123456", kToken[] = L"benchAnchor";

// What a Child-role process of LauncherPath needs: a live anchor, the bundle
// unpacked where the stored values lead, and a Parent's environment.
struct ChildRole {
  Blocked anchor;
  wchar_t library[kPathCapacity];
  wchar_t *environment;
};

void PrepareChildRole(ChildRole *role, const unsigned char *blob, uint64_t length, const wchar_t *anchorTemp,
                      const wchar_t *childTemp) {
  role->anchor = StartAnchor(anchorTemp);
  DWORD anchorId = role->anchor.process.dwProcessId;
  // The unpacked copy, written by the launcher's own UnpackBundle.
  Compose(TargetDirectory, L"%ls\\onefile_%ld_%ls_%ls", childTemp, (long)anchorId, kTimeUs, kToken);
  ApplicationLibraryPath[0] = 0;
  UnpackBundle(LaunchRole::Parent, blob, length);
  BoundedCopy(role->library, ApplicationLibraryPath, kPathCapacity);

  wchar_t launcherDir[kPathCapacity];
  BoundedCopy(launcherDir, LauncherPath, kPathCapacity);
  for (size_t i = rt_wcslen(launcherDir); i > 0; i--)
    if (launcherDir[i - 1] == L'\\') {
      launcherDir[i - 1] = 0;
      break;
    }
  static wchar_t v[7][kPathCapacity + 40];
  Compose(v[0], L"TEMP=%ls", childTemp);
  Compose(v[1], L"TMP=%ls", childTemp);
  Compose(v[2], L"QELTRA_ONEFILE_PARENT=%ld", (long)anchorId);
  Compose(v[3], L"QELTRA_ONEFILE_TIME_US=%ls", kTimeUs);
  Compose(v[4], L"QELTRA_ONEFILE_RANDOM=%ls", kToken);
  Compose(v[5], L"QELTRA_ONEFILE_DIRECTORY=%ls", launcherDir);
  Compose(v[6], L"QELTRA_ORIGINAL_ARGV0=%ls", LauncherPath);
  const wchar_t *extra[] = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  role->environment = BuildEnvironment(extra, 7);
}

int64_t MedianOf(int64_t *values, int count) {
  for (int i = 1; i < count; i++)
    for (int j = i; j > 0 && values[j] < values[j - 1]; j--) {
      int64_t t = values[j];
      values[j] = values[j - 1];
      values[j - 1] = t;
    }
  return count ? values[count / 2] : 0;
}

// Child-role starts of several launchers (variants of one build, same blob)
// against the direct host, interleaved round by round: for trying a change.
int Starts(const unsigned char *blob, uint64_t length, const wchar_t *work, int runs, int launcherCount,
           wchar_t **launchers) {
  enum { kMaxLaunchers = 8, kMaxRounds = 101 };
  if (launcherCount > kMaxLaunchers) launcherCount = kMaxLaunchers;
  if (runs > kMaxRounds) runs = kMaxRounds;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  NullDevice = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  CreateDirectoryW(work, nullptr);
  static ChildRole roles[kMaxLaunchers];
  static wchar_t paths[kMaxLaunchers][kPathCapacity], lines[kMaxLaunchers][kPathCapacity + 64];
  for (int i = 0; i < launcherCount; i++) {
    FullPath(paths[i], launchers[i]);
    BoundedCopy(LauncherPath, paths[i], kPathCapacity);
    wchar_t anchorTemp[kPathCapacity], childTemp[kPathCapacity];
    Compose(anchorTemp, L"%ls\\at%ld", work, (long)i);
    Compose(childTemp, L"%ls\\ct%ld", work, (long)i);
    CreateDirectoryW(anchorTemp, nullptr);
    CreateDirectoryW(childTemp, nullptr);
    PrepareChildRole(&roles[i], blob, length, anchorTemp, childTemp);
    Compose(lines[i], L"\"%ls\" --exit 0", paths[i]);
  }
  static wchar_t hostLine[2 * kPathCapacity + 64];
  Compose(hostLine, L"\"%ls\" \"%ls\" --exit 0", HostPath, roles[0].library);
  static int64_t times[kMaxLaunchers + 1][kMaxRounds];
  DWORD code;
  for (int round = 0; round < runs; round++)
    for (int k = 0; k <= launcherCount; k++) {
      int i = (k + round) % (launcherCount + 1);
      if (i == launcherCount)
        times[i][round] = TimeProcess(HostPath, hostLine, roles[0].environment, NullDevice, &code);
      else {
        BenchAdoptiveParent = roles[i].anchor.process.hProcess;
        times[i][round] = TimeProcess(paths[i], lines[i], roles[i].environment, NullDevice, &code);
        BenchAdoptiveParent = nullptr;
      }
      if (code != 0) Die("a start failed");
    }
  for (int round = 0; round < runs; round++) {
    rt_fprintf(RT_STDOUT, "start_round=%ld host_us=%lld", (long)round, (long long)times[launcherCount][round]);
    for (int i = 0; i < launcherCount; i++)
      rt_fprintf(RT_STDOUT, " launcher_%ld_us=%lld", (long)i, (long long)times[i][round]);
    rt_fprintf(RT_STDOUT, "\n");
  }
  int64_t host = MedianOf(times[launcherCount], runs);
  rt_fprintf(RT_STDOUT, "host_us=%lld\n", (long long)host);
  for (int i = 0; i < launcherCount; i++) {
    int64_t median = MedianOf(times[i], runs);
    rt_fprintf(RT_STDOUT, "launcher_%ld_us=%lld vs_host_permille=%lld %ls\n", (long)i, (long long)median,
               (long long)(median * 1000 / (host ? host : 1)), paths[i]);
  }
  for (int i = 0; i < launcherCount; i++) Release(&roles[i].anchor);
  return 0;
}

int Suite(const unsigned char *blob, uint64_t length, const wchar_t *work, int runs, int memoryRuns) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  NullDevice = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  static wchar_t runTemp[kPathCapacity], childTemp[kPathCapacity], anchorTemp[kPathCapacity],
      innerWork[kPathCapacity];
  Compose(runTemp, L"%ls\\rt", work);
  Compose(childTemp, L"%ls\\ct", work);
  Compose(anchorTemp, L"%ls\\at", work);
  Compose(innerWork, L"%ls\\inner", work);
  CreateDirectoryW(work, nullptr);
  CreateDirectoryW(runTemp, nullptr);
  CreateDirectoryW(childTemp, nullptr);
  CreateDirectoryW(anchorTemp, nullptr);

  ChildRole role;
  PrepareChildRole(&role, blob, length, anchorTemp, childTemp);
  Blocked anchor = role.anchor;
  DWORD anchorId = anchor.process.dwProcessId;
  const wchar_t *timeUs = kTimeUs, *token = kToken;
  const wchar_t *library = role.library;
  wchar_t *childEnvironment = role.environment;

  // A user's environment for whole runs.
  static wchar_t v[2][kPathCapacity + 40];
  Compose(v[0], L"TEMP=%ls", runTemp);
  Compose(v[1], L"TMP=%ls", runTemp);
  const wchar_t *runExtra[] = {v[0], v[1]};
  wchar_t *runEnvironment = BuildEnvironment(runExtra, 2);

  static wchar_t runLine[kPathCapacity + 64], hostLine[2 * kPathCapacity + 64], childLine[kPathCapacity + 64];
  Compose(runLine, L"\"%ls\" --exit 0", LauncherPath);
  Compose(childLine, L"\"%ls\" --exit 0", LauncherPath);
  Compose(hostLine, L"\"%ls\" \"%ls\" --exit 0", HostPath, library);

  // Checks: exit codes pass, the Child-role process really takes that role
  // (the application reports the library it was loaded from), runs clean up.
  DWORD code = 0;
  static wchar_t line[2 * kPathCapacity + 64];
  Compose(line, L"\"%ls\" --exit 7", LauncherPath);
  TimeProcess(LauncherPath, line, runEnvironment, NullDevice, &code);
  long runOk = code == 7;
  BenchAdoptiveParent = anchor.process.hProcess;
  TimeProcess(LauncherPath, line, childEnvironment, NullDevice, &code);
  BenchAdoptiveParent = nullptr;
  long childOk = code == 7;
  Compose(line, L"\"%ls\" \"%ls\" --exit 7", HostPath, library);
  TimeProcess(HostPath, line, childEnvironment, NullDevice, &code);
  long hostOk = code == 7;
  static wchar_t verifyPath[kPathCapacity];
  Compose(verifyPath, L"%ls\\child_role.txt", work);
  HANDLE verify = CreateOutputFile(verifyPath);
  Compose(line, L"\"%ls\"", LauncherPath);
  BenchAdoptiveParent = anchor.process.hProcess;
  TimeProcess(LauncherPath, line, childEnvironment, verify, &code);
  BenchAdoptiveParent = nullptr;
  CloseHandle(verify);
  static wchar_t expected[256];
  Compose(expected, L"onefile_%ld_%ls_%ls", (long)anchorId, timeUs, token);
  long childRoleSeen = FileContains(verifyPath, expected);
  rt_fprintf(RT_STDOUT, "check_run_exit=%ld\ncheck_child_exit=%ld\ncheck_host_exit=%ld\n", runOk, childOk, hostOk);
  rt_fprintf(RT_STDOUT, "check_child_role=%ld\ncheck_child_role_verify_exit=%ld\n", childRoleSeen, (long)code);
  rt_fprintf(RT_STDOUT, "anchor_pid=%ld\n", (long)anchorId);

  // Rounds: the four measurements in a rotating order.
  for (int round = 0; round < runs; round++) {
    int64_t run = 0, host = 0, child = 0;
    long runCode = 0, hostCode = 0, childCode = 0;
    for (int k = 0; k < 5; k++) {
      switch ((k + round) % 5) {
        case 0:
          run = TimeProcess(LauncherPath, runLine, runEnvironment, NullDevice, &code);
          runCode = (long)code;
          break;
        case 1:
          host = TimeProcess(HostPath, hostLine, childEnvironment, NullDevice, &code);
          hostCode = (long)code;
          break;
        case 2:
          BenchAdoptiveParent = anchor.process.hProcess;
          child = TimeProcess(LauncherPath, childLine, childEnvironment, NullDevice, &code);
          BenchAdoptiveParent = nullptr;
          childCode = (long)code;
          break;
        case 3: {
          static wchar_t innerLine[3 * kPathCapacity], innerOut[kPathCapacity], blobPath[kPathCapacity];
          FullPath(blobPath, rt_wargv[2]);
          Compose(innerOut, L"%ls\\inner_%ld.txt", work, (long)round);
          Compose(innerLine, L"\"%ls\" inner \"%ls\" \"%ls\" %ld", SelfPath, blobPath, innerWork,
                  (long)round);
          HANDLE out = CreateOutputFile(innerOut);
          TimeProcess(SelfPath, innerLine, runEnvironment, out, &code);
          CloseHandle(out);
          if (code != 0) Die("an inner round failed");
          break;
        }
        case 4:
          AwaitNativeDecoding(work, round);
          break;
      }
    }
    rt_fprintf(RT_STDOUT, "round=%ld run_us=%lld host_us=%lld child_role_us=%lld", (long)round, (long long)run,
               (long long)host, (long long)child);
    rt_fprintf(RT_STDOUT, " run_exit=%ld host_exit=%ld child_role_exit=%ld run_left_behind=%ld\n", runCode,
               hostCode, childCode, (long)CountEntries(runTemp));
    rt_flush(RT_STDOUT);
  }

  // Memory: whole runs sampled; each role blocked in run_code (--list on a
  // pipe nobody reads), the direct host alike for the application's share.
  MemoryPeak parent = {}, runChild = {}, blockedChild = {}, blockedHost = {};
  for (int i = 0; i < memoryRuns; i++) SampleRun(runLine, runEnvironment, &parent, &runChild);
  if (memoryRuns > 0) {
    Compose(line, L"\"%ls\" --list", LauncherPath);
    BenchAdoptiveParent = anchor.process.hProcess;
    SampleBlocked(LauncherPath, line, childEnvironment, &blockedChild, 1500);
    BenchAdoptiveParent = nullptr;
    Compose(line, L"\"%ls\" \"%ls\" --list", HostPath, library);
    SampleBlocked(HostPath, line, childEnvironment, &blockedHost, 1500);
  }
  rt_fprintf(RT_STDOUT, "parent_private_peak_bytes=%lld\nparent_working_set_peak_bytes=%lld\nparent_samples=%ld\n",
             (long long)parent.privateBytes, (long long)parent.workingSet, (long)parent.samples);
  rt_fprintf(RT_STDOUT, "run_child_private_peak_bytes=%lld\nrun_child_samples=%ld\n",
             (long long)runChild.privateBytes, (long)runChild.samples);
  rt_fprintf(RT_STDOUT, "child_private_peak_bytes=%lld\nchild_working_set_peak_bytes=%lld\nchild_samples=%ld\n",
             (long long)blockedChild.privateBytes, (long long)blockedChild.workingSet, (long)blockedChild.samples);
  rt_fprintf(RT_STDOUT, "host_private_peak_bytes=%lld\nhost_working_set_peak_bytes=%lld\n",
             (long long)blockedHost.privateBytes, (long long)blockedHost.workingSet);

  Release(&anchor);
  rt_fprintf(RT_STDOUT, "anchor_left_behind=%ld\n", (long)CountEntries(anchorTemp));
  return 0;
}

// ---- A small application's whole run -----------------------------------------

// Each round: LAUNCHER --exit 0 in a TEMP of its own (checked empty after the
// run) and the direct host on the same DLL, unpacked once beforehand by
// UnpackBundle; odd rounds start the host first. One line per round:
// small_round=N run_us= host_us= run_exit= host_exit= run_left=, and the
// run's start and end as system time (100 ns units, run_start_ft=
// run_end_ft=) for lining it up with a trace of its phases.
int SmallRounds(const unsigned char *blob, uint64_t length, const wchar_t *work, int runs) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  NullDevice = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  static wchar_t runTemp[kPathCapacity], library[kPathCapacity];
  CreateDirectoryW(work, nullptr);
  Compose(runTemp, L"%ls\\rt", work);
  CreateDirectoryW(runTemp, nullptr);
  Compose(TargetDirectory, L"%ls\\host", work);
  ApplicationLibraryPath[0] = 0;
  UnpackBundle(LaunchRole::Parent, blob, length);
  BoundedCopy(library, ApplicationLibraryPath, kPathCapacity);

  static wchar_t v[2][kPathCapacity + 40];
  Compose(v[0], L"TEMP=%ls", runTemp);
  Compose(v[1], L"TMP=%ls", runTemp);
  const wchar_t *extra[] = {v[0], v[1]};
  wchar_t *environment = BuildEnvironment(extra, 2);
  static wchar_t runLine[kPathCapacity + 64], hostLine[2 * kPathCapacity + 64];
  Compose(runLine, L"\"%ls\" --exit 0", LauncherPath);
  Compose(hostLine, L"\"%ls\" \"%ls\" --exit 0", HostPath, library);
  DWORD code;
  // Once each untimed: the first start of an executable fills caches.
  TimeProcess(LauncherPath, runLine, environment, NullDevice, &code);
  TimeProcess(HostPath, hostLine, environment, NullDevice, &code);
  for (int round = 0; round < runs; round++) {
    int64_t run = 0, host = 0;
    long runCode = 0, hostCode = 0;
    FILETIME start, end;
    for (int k = 0; k < 2; k++) {
      if ((k + round) % 2 == 0) {
        GetSystemTimePreciseAsFileTime(&start);
        run = TimeProcess(LauncherPath, runLine, environment, NullDevice, &code);
        GetSystemTimePreciseAsFileTime(&end);
        runCode = (long)code;
      } else {
        host = TimeProcess(HostPath, hostLine, environment, NullDevice, &code);
        hostCode = (long)code;
      }
    }
    rt_fprintf(RT_STDOUT,
               "small_round=%ld run_us=%lld host_us=%lld run_exit=%ld host_exit=%ld run_left=%ld "
               "run_start_ft=%lld run_end_ft=%lld\n",
               (long)round, (long long)run, (long long)host, runCode, hostCode, (long)CountEntries(runTemp),
               (long long)((uint64_t)start.dwHighDateTime << 32 | start.dwLowDateTime),
               (long long)((uint64_t)end.dwHighDateTime << 32 | end.dwLowDateTime));
    rt_flush(RT_STDOUT);
  }
  return 0;
}

// ---- Cached launchers ------------------------------------------------------------

// One round: a cold run of the cached launcher (its cache emptied first), a
// run of the default-mode launcher, a warm run, the direct host on the cached
// folder, and the warm folder check alone (HoldCachedFolder in this
// process, on the same folder: the hold, the security of folder and list,
// the list). Each on a line of its own:
// cached_round=N cold_us= default_us= warm_us= host_us= check_us= and the
// exit codes, and what the default run left in its TEMP.
int CachedRounds(const wchar_t *work, int runs, const wchar_t *cachedLauncher, const wchar_t *defaultLauncher) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  NullDevice = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  static wchar_t cacheTemp[kPathCapacity], defaultTemp[kPathCapacity], folder[kPathCapacity];
  BoundedCopy(cacheTemp, work, kPathCapacity);
  BoundedAppend(cacheTemp, L"\\cc", kPathCapacity);
  BoundedCopy(defaultTemp, work, kPathCapacity);
  BoundedAppend(defaultTemp, L"\\dt", kPathCapacity);
  BoundedCopy(folder, cacheTemp, kPathCapacity);
  BoundedAppend(folder, L"\\cache", kPathCapacity);
  CreateDirectoryW(work, nullptr);
  CreateDirectoryW(defaultTemp, nullptr);

  static wchar_t v[4][kPathCapacity + 40];
  const wchar_t *names[] = {L"TEMP=", L"TMP=", L"TEMP=", L"TMP="};
  for (int i = 0; i < 4; i++) {
    BoundedCopy(v[i], names[i], kPathCapacity + 40);
    BoundedAppend(v[i], i < 2 ? cacheTemp : defaultTemp, kPathCapacity + 40);
  }
  const wchar_t *cachedExtra[] = {v[0], v[1]}, *defaultExtra[] = {v[2], v[3]};
  wchar_t *cachedEnvironment = BuildEnvironment(cachedExtra, 2);
  wchar_t *defaultEnvironment = BuildEnvironment(defaultExtra, 2);

  static wchar_t cachedLine[kPathCapacity + 64], defaultLine[kPathCapacity + 64],
      hostLine[2 * kPathCapacity + 64], library[kPathCapacity], emptied[kPathCapacity];
  Compose(cachedLine, L"\"%ls\" --exit 0", cachedLauncher);
  Compose(defaultLine, L"\"%ls\" --exit 0", defaultLauncher);
  for (int round = 0; round < runs; round++) {
    DWORD coldExit, defaultExit, warmExit, hostExit;
    BoundedCopy(emptied, cacheTemp, kPathCapacity);
    DeleteTreeDirectly(emptied);
    CreateDirectoryW(cacheTemp, nullptr);
    // Odd rounds run the default launcher first, so neither always follows
    // the other's writes.
    int64_t defaultUs = 0;
    if (round & 1) defaultUs = TimeProcess(defaultLauncher, defaultLine, defaultEnvironment, NullDevice, &defaultExit);
    int64_t coldUs = TimeProcess(cachedLauncher, cachedLine, cachedEnvironment, NullDevice, &coldExit);
    if (!(round & 1))
      defaultUs = TimeProcess(defaultLauncher, defaultLine, defaultEnvironment, NullDevice, &defaultExit);
    int64_t warmUs = TimeProcess(cachedLauncher, cachedLine, cachedEnvironment, NullDevice, &warmExit);

    BoundedCopy(TargetDirectory, folder, kPathCapacity);
    int64_t t0 = NowMicroseconds();
    HANDLE held;
    bool intact = HoldCachedFolder(TargetDirectory, &held) == CacheVerdict::Intact;
    int64_t checkUs = NowMicroseconds() - t0;
    if (intact) CloseHandle(held);
    if (!intact) Die("the cached folder does not match its list");
    BoundedCopy(library, folder, kPathCapacity);
    BoundedAppend(library, L"\\", kPathCapacity);
    BoundedAppend(library, CachedLibraryName, kPathCapacity);
    Compose(hostLine, L"\"%ls\" \"%ls\" --exit 0", HostPath, library);
    int64_t hostUs = TimeProcess(HostPath, hostLine, cachedEnvironment, NullDevice, &hostExit);

    rt_fprintf(RT_STDOUT,
               "cached_round=%ld cold_us=%lld default_us=%lld warm_us=%lld host_us=%lld check_us=%lld "
               "cold_exit=%ld default_exit=%ld warm_exit=%ld host_exit=%ld default_left=%ld\n",
               (long)round, (long long)coldUs, (long long)defaultUs, (long long)warmUs, (long long)hostUs,
               (long long)checkUs, (long)coldExit, (long)defaultExit, (long)warmExit, (long)hostExit,
               (long)CountEntries(defaultTemp));
  }
  return 0;
}

// ---- The sweep at a Parent's start ----------------------------------------------

const wchar_t kDefaultSpec[] = L"" DEFAULT_FOLDER_TEMPLATE;
// As many as one start removes.
const int kSweepStale = 8;
const int kUnrelatedEntries = 1000;

// Sets both times of `path` an hour back: older than the sweep's minute.
void MakeOld(const wchar_t *path) {
  HANDLE handle = CreateFileW(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) Die("cannot open a stale folder");
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t then = (((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime) - 3600ULL * 10000000ULL;
  FILETIME old = {(DWORD)then, (DWORD)(then >> 32)};
  if (!SetFileTime(handle, &old, &old, &old)) Die("cannot age a stale folder");
  CloseHandle(handle);
}

// One sweep as a Parent in `temp` makes it, timed; the folders it removed.
int64_t TimeSweep(const wchar_t *temp, int *removed) {
  static wchar_t target[kPathCapacity];
  Compose(target, L"%ls\\onefile_1_000001_benchOwn000", temp);
  int64_t t = NowMicroseconds();
  *removed = SweepStaleFoldersBeside(kDefaultSpec, target);
  return NowMicroseconds() - t;
}

// Each round: the sweep in the empty folder, in the crowded one (half files,
// half folders, names as other programs leave them in TEMP), and over
// kSweepStale stale folders written afresh for the round.
int SweepRounds(const unsigned char *blob, uint64_t length, const wchar_t *work, int runs) {
  DecodeAll(blob, length, true);
  static wchar_t empty[kPathCapacity], crowded[kPathCapacity], stale[kPathCapacity], path[kPathCapacity];
  CreateDirectoryW(work, nullptr);
  Compose(empty, L"%ls\\empty", work);
  Compose(crowded, L"%ls\\crowded", work);
  Compose(stale, L"%ls\\stale", work);
  CreateDirectoryW(empty, nullptr);
  CreateDirectoryW(crowded, nullptr);
  CreateDirectoryW(stale, nullptr);
  for (int i = 0; i < kUnrelatedEntries; i++) {
    if (i & 1) {
      Compose(path, L"%ls\\tmp%04ld.tmp", crowded, (long)i);
      CloseHandle(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    } else {
      Compose(path, L"%ls\\%ls_%ld", crowded, (i % 4) ? L"chrome_drag" : L"msi_setup", (long)i);
      CreateDirectoryW(path, nullptr);
    }
  }
  if (CountEntries(crowded) != kUnrelatedEntries) Die("the crowded folder is not as made");

  for (int round = 0; round < runs; round++) {
    for (int i = 0; i < kSweepStale; i++) {
      // A name of its own per round: the directory cache of the writes
      // remembers every folder it made.
      Compose(path, L"%ls\\onefile_%ld_000001_benchStale%ld", stale, (long)(round * 100 + i), (long)i);
      WriteAll(path);
      // Marked as its Parent marks a folder: only such a folder is swept.
      HANDLE hold = HoldFolder(path);
      if (hold == INVALID_HANDLE_VALUE || !MarkRunFolder(hold, path)) Die("cannot mark a stale folder");
      CloseHandle(hold);
      MakeOld(path);
    }
    int64_t us[3];
    int removed[3];
    for (int step = 0; step < 3; step++) {
      int which = (step + round) % 3;
      us[which] = TimeSweep(which == 0 ? empty : which == 1 ? crowded : stale, &removed[which]);
    }
    rt_fprintf(RT_STDOUT,
               "sweep_round=%ld empty_us=%lld crowded_us=%lld stale_us=%lld empty_removed=%ld crowded_removed=%ld "
               "stale_removed=%ld stale_left=%ld crowded_left=%ld files=%ld\n",
               (long)round, (long long)us[0], (long long)us[1], (long long)us[2], (long)removed[0], (long)removed[1],
               (long)removed[2], (long)CountEntries(stale), (long)CountEntries(crowded), (long)RecordCount);
  }
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  const wchar_t *mode = rt_argc > 1 ? rt_wargv[1] : L"";
  bool inner = !rt_wcscmp(mode, L"inner") && rt_argc == 5;
  bool child = !rt_wcscmp(mode, L"child") && rt_argc == 4;
  bool suite = !rt_wcscmp(mode, L"suite") && rt_argc == 8;
  bool starts = !rt_wcscmp(mode, L"starts") && rt_argc >= 7;
  bool cached = !rt_wcscmp(mode, L"cached") && rt_argc == 8;
  bool sweep = !rt_wcscmp(mode, L"sweep") && rt_argc == 5;
  bool small = !rt_wcscmp(mode, L"small") && rt_argc == 7;
  if (!inner && !child && !suite && !starts && !cached && !sweep && !small) {
    rt_puts("usage: bench_decode.exe inner BLOB WORK_DIR ROUND\n"
            "       bench_decode.exe child BLOB TARGET_DIR\n"
            "       bench_decode.exe suite BLOB WORK_DIR RUNS LAUNCHER APPHOST MEMORY_RUNS\n"
            "       bench_decode.exe starts BLOB WORK_DIR RUNS APPHOST LAUNCHER...\n"
            "       bench_decode.exe cached BLOB WORK_DIR RUNS CACHED_LAUNCHER LAUNCHER APPHOST\n"
            "       bench_decode.exe sweep BLOB WORK_DIR RUNS\n"
            "       bench_decode.exe small BLOB WORK_DIR RUNS LAUNCHER APPHOST");
    return 64;
  }
  uint64_t length;
  unsigned char *blob = ReadWholeFile(rt_wargv[2], &length);
  if (inner) return InnerRound(blob, length, rt_wargv[3], (long)rt_wcstoul10(rt_wargv[4], nullptr));
  if (child) return ChildProbe(blob, length, rt_wargv[3]);
  if (sweep) {
    static wchar_t work[kPathCapacity];
    FullPath(work, rt_wargv[3]);
    return SweepRounds(blob, length, work, (int)rt_wcstoul10(rt_wargv[4], nullptr));
  }
  if (starts) {
    FullPath(HostPath, rt_wargv[5]);
    static wchar_t work[kPathCapacity];
    FullPath(work, rt_wargv[3]);
    return Starts(blob, length, work, (int)rt_wcstoul10(rt_wargv[4], nullptr), rt_argc - 6, rt_wargv + 6);
  }
  if (small) {
    static wchar_t work[kPathCapacity];
    FullPath(work, rt_wargv[3]);
    FullPath(LauncherPath, rt_wargv[5]);
    FullPath(HostPath, rt_wargv[6]);
    return SmallRounds(blob, length, work, (int)rt_wcstoul10(rt_wargv[4], nullptr));
  }
  if (cached) {
    static wchar_t work[kPathCapacity], cachedLauncher[kPathCapacity];
    FullPath(work, rt_wargv[3]);
    FullPath(cachedLauncher, rt_wargv[5]);
    FullPath(LauncherPath, rt_wargv[6]);
    FullPath(HostPath, rt_wargv[7]);
    return CachedRounds(work, (int)rt_wcstoul10(rt_wargv[4], nullptr), cachedLauncher, LauncherPath);
  }
  FullPath(LauncherPath, rt_wargv[5]);
  FullPath(HostPath, rt_wargv[6]);
  if (!GetModuleFileNameW(nullptr, SelfPath, kPathCapacity)) Die("no own path");
  static wchar_t work[kPathCapacity];
  FullPath(work, rt_wargv[3]);
  return Suite(blob, length, work, (int)rt_wcstoul10(rt_wargv[4], nullptr), (int)rt_wcstoul10(rt_wargv[7], nullptr));
}
