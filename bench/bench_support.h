// What the benchmark's Windows programs (bench_decode, bench_peers) share:
// the clock, bounded formatting, reading a whole file, counting a folder's
// entries. Built like the launcher: the runtime layer, no C library.
#ifndef BENCH_BENCH_SUPPORT_H
#define BENCH_BENCH_SUPPORT_H

#include <windows.h>

#include <stdarg.h>
#include <stdint.h>

#include "common/common.h"
#include "launcher/cached/cached.h"
#include "launcher/folder/folder.h"
#include "launcher/run/run.h"
#include "runtime/runtime.h"

extern "C" void *malloc(size_t size);

// Each program's name, for its messages.
extern const char kBenchProgram[];

// Ends the program with status 70 and "<program>: <what><detail> (error N)".
[[noreturn]] inline void BenchStop(const char *what, const wchar_t *detail) {
  rt_fprintf(RT_STDERR, "%s: %s%ls (error %ld)\n", kBenchProgram, what, detail ? detail : L"", (long)GetLastError());
  rt_exit(70);
}

inline int64_t NowMicroseconds() {
  static LARGE_INTEGER frequency;
  if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart * 1000000 / frequency.QuadPart;
}

// Formats into a fixed buffer, or stops the program with a message: a path
// or command line cut short would name another file or lose arguments.
template <size_t N>
void Compose(wchar_t (&out)[N], const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = rt_vswprintf(out, N, format, args);
  va_end(args);
  if (length < N) return;
  out[N > 64 ? 64 : N - 1] = 0;
  rt_fprintf(RT_STDERR,
             "%s: a path or command line of %lld characters does not fit its buffer of %lld "
             "(it begins \"%ls\"); run the benchmark from a shorter folder\n",
             kBenchProgram, (long long)length, (long long)N, out);
  rt_exit(70);
}

// Starts `commandLine` (copied first: CreateProcessW may write into it) with
// `environment` (a wide block), standard input from `input` and standard
// output and error to `out`, all three inherited; closes the thread handle
// and returns the process, or stops the program when it cannot start.
// `image` may be NULL: the command line's first element names the program.
// When set, the process to start is created as a child of this process
// (the Child role requires the named Parent to be its creator or an
// ancestor): its standard handles are duplicated into that process, whence
// the new process inherits them, and closed there again after the start.
inline HANDLE BenchAdoptiveParent = nullptr;

inline PROCESS_INFORMATION StartBenchProcess(const wchar_t *image, const wchar_t *commandLine,
                                             wchar_t *environment, HANDLE input, HANDLE out) {
  static wchar_t line[32768];
  Compose(line, L"%ls", commandLine);
  STARTUPINFOEXW startup;
  __builtin_memset(&startup, 0, sizeof startup);
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = out;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  HANDLE parent = BenchAdoptiveParent, remote[2] = {nullptr, nullptr};
  alignas(16) static unsigned char attributeSpace[256];
  if (parent) {
    SIZE_T size = sizeof attributeSpace;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = (LPPROC_THREAD_ATTRIBUTE_LIST)attributeSpace;
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof parent,
                                   nullptr, nullptr))
      BenchStop("cannot set the parent of ", commandLine);
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, input, parent, &remote[0], 0, TRUE, DUPLICATE_SAME_ACCESS) ||
        !DuplicateHandle(self, out, parent, &remote[1], 0, TRUE, DUPLICATE_SAME_ACCESS))
      BenchStop("cannot hand the standard handles to the parent of ", commandLine);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.hStdInput = remote[0];
    startup.StartupInfo.hStdOutput = remote[1];
    startup.StartupInfo.hStdError = remote[1];
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION process;
  BOOL started = CreateProcessW(image, line, nullptr, nullptr, TRUE, flags, environment, nullptr,
                                &startup.StartupInfo, &process);
  if (parent) {
    DeleteProcThreadAttributeList((LPPROC_THREAD_ATTRIBUTE_LIST)attributeSpace);
    for (HANDLE h : remote) DuplicateHandle(parent, h, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
  }
  if (!started) BenchStop("cannot start ", commandLine);
  CloseHandle(process.hThread);
  return process;
}

// The whole file, followed by two NUL bytes (UTF-16 text ends there too).
inline unsigned char *ReadWholeFile(const wchar_t *path, uint64_t *length) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) BenchStop("cannot open ", path);
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  unsigned char *data = (unsigned char *)malloc((size_t)size.QuadPart + 2);
  if (!data) BenchStop("no memory for ", path);
  uint64_t done = 0;
  DWORD got;
  while (done < (uint64_t)size.QuadPart) {
    uint64_t left = (uint64_t)size.QuadPart - done;
    if (!ReadFile(file, data + done, (DWORD)(left > (1u << 30) ? (1u << 30) : left), &got, nullptr) || !got) break;
    done += got;
  }
  CloseHandle(file);
  data[done] = data[done + 1] = 0;
  *length = done;
  return data;
}

// Entries of `directory` other than "." and "..", 0 when it cannot be listed.
inline int CountEntries(const wchar_t *directory) {
  wchar_t pattern[kPathCapacity + 8];
  Compose(pattern, L"%ls\\*", directory);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  do
    if (rt_wcscmp(found.cFileName, L".") && rt_wcscmp(found.cFileName, L"..")) count++;
  while (FindNextFileW(search, &found));
  FindClose(search);
  return count;
}

#endif
