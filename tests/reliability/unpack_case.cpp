// Runs the launcher's own UnpackBundle, in the Parent role, over a blob read
// from a file, so that damaged bundles can be tried by the thousand without a
// link each. Linked like the launcher (the runtime layer, no C library), so a
// failure ends the process exactly as it would end the launcher.
//
//   unpack_case one BLOB TARGETFILE
//       TargetDirectory = the UTF-16LE text of TARGETFILE; UnpackBundle.
//       Ends with kUnpacked when UnpackBundle returns.
//   unpack_case batch CASEDIR FIRST END PARALLEL TIMEOUT_MS
//       For every case i in [FIRST, END): starts `one CASEDIR\i\blob
//       CASEDIR\i\target` as a process of its own (a failure ends it), with
//       standard output and error in CASEDIR\i\stdout and CASEDIR\i\stderr,
//       PARALLEL cases at a time; writes the exit code in decimal, or
//       "timeout" after TIMEOUT_MS (the case is then terminated), into
//       CASEDIR\i\exit.
//   unpack_case hold FILE MS READYFILE
//       Opens FILE sharing nothing, creates READYFILE, holds FILE for MS.
//   unpack_case hold-folder FOLDER MS READYFILE
//       The same for a folder, sharing all but deletion, as a process's
//       current folder is held: its entries can be listed and deleted, the
//       folder itself cannot.
#include "build/build_config.h"
#include "bundle/bundle.h"
#include "common/common.h"
#include "runtime/runtime.h"

// What a launcher's link provides around its code. The blob itself comes from
// the case file.
extern "C" {
const wchar_t CompanyText[] = L"Varlo";
const wchar_t ProductText[] = L"Unpackcase";
const wchar_t VersionText[] = L"1.53.7";
const wchar_t TargetDirectorySpec[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
alignas(16) const unsigned char BundleBlob[] = {0};
}

enum { kUnpacked = 77, kUsage = 64, kHarnessFault = 65 };

static bool Is(const wchar_t *a, const wchar_t *b) { return rt_wcscmp(a, b) == 0; }

static unsigned long Number(const wchar_t *text) {
  wchar_t *end;
  return rt_wcstoul10(text, &end);
}

// The whole file in a heap block; *length receives its size.
static unsigned char *ReadWholeFile(const wchar_t *path, uint64_t *length) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) rt_exit(kHarnessFault);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f, &size)) rt_exit(kHarnessFault);
  unsigned char *data = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size.QuadPart + 2);
  if (!data) rt_exit(kHarnessFault);
  uint64_t done = 0;
  while (done < (uint64_t)size.QuadPart) {
    DWORD got;
    if (!ReadFile(f, data + done, (DWORD)((uint64_t)size.QuadPart - done), &got, nullptr) || got == 0)
      rt_exit(kHarnessFault);
    done += got;
  }
  CloseHandle(f);
  data[done] = data[done + 1] = 0;
  *length = done;
  return data;
}

static int RunOne(const wchar_t *blobPath, const wchar_t *targetFile) {
  uint64_t targetBytes;
  wchar_t *target = (wchar_t *)ReadWholeFile(targetFile, &targetBytes);
  if (targetBytes / 2 >= kPathCapacity) rt_exit(kHarnessFault);
  BoundedCopy(TargetDirectory, target, kPathCapacity);
  uint64_t length;
  unsigned char *blob = ReadWholeFile(blobPath, &length);
  UnpackBundle(LaunchRole::Parent, blob, length);
  return kUnpacked;
}

// ---- batch -------------------------------------------------------------------

static wchar_t SelfPath[4096];
static wchar_t CaseDir[2048];

// CaseDir\<index>\<leaf> into a buffer of 4096.
static void CasePath(wchar_t *out, unsigned long index, const wchar_t *leaf) {
  if (rt_swprintf(out, 4096, L"%ls\\%ld\\%ls", CaseDir, (long)index, leaf) >= 4096) rt_exit(kHarnessFault);
}

static HANDLE OpenOutput(const wchar_t *path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
}

static void WriteText(const wchar_t *path, const char *text) {
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) rt_exit(kHarnessFault);
  DWORD written;
  WriteFile(f, text, (DWORD)__builtin_strlen(text), &written, nullptr);
  CloseHandle(f);
}

struct Running {
  HANDLE process;
  unsigned long index;
  DWORD started;
};

static HANDLE StartCase(unsigned long index) {
  wchar_t blob[4096], target[4096], out[4096], err[4096];
  CasePath(blob, index, L"blob");
  CasePath(target, index, L"target");
  CasePath(out, index, L"stdout");
  CasePath(err, index, L"stderr");
  static wchar_t commandLine[16384];
  BoundedCopy(commandLine, L"\"", 16384);
  BoundedAppend(commandLine, SelfPath, 16384);
  BoundedAppend(commandLine, L"\" one \"", 16384);
  BoundedAppend(commandLine, blob, 16384);
  BoundedAppend(commandLine, L"\" \"", 16384);
  BoundedAppend(commandLine, target, 16384);
  BoundedAppend(commandLine, L"\"", 16384);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE output = OpenOutput(out);
  HANDLE error = OpenOutput(err);
  if (output == INVALID_HANDLE_VALUE || error == INVALID_HANDLE_VALUE) rt_exit(kHarnessFault);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION info;
  if (!CreateProcessW(SelfPath, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
    rt_exit(kHarnessFault);
  CloseHandle(info.hThread);
  CloseHandle(input);
  CloseHandle(output);
  CloseHandle(error);
  return info.hProcess;
}

static void FinishCase(const Running &running, bool timedOut) {
  wchar_t exitPath[4096];
  CasePath(exitPath, running.index, L"exit");
  char text[32];
  if (timedOut) {
    TerminateProcess(running.process, 0xDEAD);
    WaitForSingleObject(running.process, INFINITE);
    WriteText(exitPath, "timeout");
  } else {
    DWORD code = 0;
    GetExitCodeProcess(running.process, &code);
    rt_snprintf(text, sizeof text, "%lld", (long long)code);
    WriteText(exitPath, text);
  }
  CloseHandle(running.process);
}

static int RunBatch(unsigned long first, unsigned long end, unsigned long parallel, DWORD timeout) {
  GetModuleFileNameW(nullptr, SelfPath, 4096);
  if (parallel < 1) parallel = 1;
  if (parallel > MAXIMUM_WAIT_OBJECTS) parallel = MAXIMUM_WAIT_OBJECTS;
  Running running[MAXIMUM_WAIT_OBJECTS];
  unsigned long count = 0, next = first;
  while (next < end || count > 0) {
    while (count < parallel && next < end) {
      running[count].process = StartCase(next);
      running[count].index = next++;
      running[count].started = GetTickCount();
      count++;
    }
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (unsigned long i = 0; i < count; i++) handles[i] = running[i].process;
    DWORD result = WaitForMultipleObjects((DWORD)count, handles, FALSE, 200);
    for (unsigned long i = 0; i < count;) {
      bool ended = WaitForSingleObject(running[i].process, 0) == WAIT_OBJECT_0;
      bool late = !ended && GetTickCount() - running[i].started > timeout;
      if (ended || late) {
        FinishCase(running[i], late);
        running[i] = running[--count];
      } else {
        i++;
      }
    }
    (void)result;
  }
  return 0;
}

// Keeps a file or folder open with the sharing given, so that no other
// process can delete it (nor, sharing nothing, its folder) meanwhile.
static int Hold(const wchar_t *path, DWORD share, DWORD flags, DWORD ms, const wchar_t *readyFile) {
  HANDLE held = CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (held == INVALID_HANDLE_VALUE) return kHarnessFault;
  WriteText(readyFile, "held");
  Sleep(ms);
  CloseHandle(held);
  return 0;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  if (rt_argc == 5 && Is(rt_wargv[1], L"hold")) return Hold(rt_wargv[2], 0, 0, (DWORD)Number(rt_wargv[3]), rt_wargv[4]);
  if (rt_argc == 5 && Is(rt_wargv[1], L"hold-folder"))
    return Hold(rt_wargv[2], FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS, (DWORD)Number(rt_wargv[3]),
                rt_wargv[4]);
  if (rt_argc == 4 && Is(rt_wargv[1], L"one")) return RunOne(rt_wargv[2], rt_wargv[3]);
  if (rt_argc == 7 && Is(rt_wargv[1], L"batch")) {
    BoundedCopy(CaseDir, rt_wargv[2], 2048);
    return RunBatch(Number(rt_wargv[3]), Number(rt_wargv[4]), Number(rt_wargv[5]),
                    (DWORD)Number(rt_wargv[6]));
  }
  return kUsage;
}
