// Role selection: this process is the Child only when QELTRA_ONEFILE_PARENT
// names a live process that runs this very executable file, created this
// process or one of its running ancestors, and runs as the same user at no
// lower integrity level. An environment alone proves nothing: whoever
// starts a process writes it.
#include "run.h"

#include <psapi.h>
#include <winternl.h>

#include "../../paths/paths.h"
#include "../../runtime/runtime.h"

// The image path of `process` into `lookup`. The module lookup reads the
// other process's memory, which fails for a live process that a debugger or
// tracer holds; the Child of such a Parent would then take the Parent role
// too and start another, without end. The system's own record of the image
// name, asked for when the module lookup fails, needs no memory read.
static bool LookUpImagePath(HANDLE process, wchar_t lookup[kRoleLookupCapacity]) {
  if (K32GetModuleFileNameExW(process, nullptr, lookup, kRoleLookupCapacity) != 0) return true;
  DWORD size = kRoleLookupCapacity;
  return QueryFullProcessImageNameW(process, 0, lookup, &size) != 0;
}

// The Child looks the Parent's image path up, resolves it and shortens it,
// all within kRoleLookupCapacity characters; the final form carries the
// long-path prefix, so a path a few characters short of the limit may still
// not fit. The same steps are made here in a buffer large enough for any of
// them, and each length is compared with the limit.
bool RoleLookupFits(const wchar_t *imagePath) {
  if (rt_wcslen(imagePath) >= kRoleLookupCapacity) return false;
  if (FinalPathLength(imagePath) >= kRoleLookupCapacity) return false;
  // The own path's resolved form is the one the Child compares with: made
  // here once, and kept (each resolution looks up every folder of the path).
  if (rt_wcscmp(imagePath, GetOwnExecutablePath(false)) == 0)
    return rt_wcslen(GetOwnExecutablePath(true)) < kRoleLookupCapacity;
  static wchar_t resolved[kOwnPathCapacity];  // main thread, start-up only
  BoundedCopy(resolved, imagePath, kOwnPathCapacity);
  ResolveFinalPath(resolved, kOwnPathCapacity, true);
  ShortenDirectoryPart(resolved, kOwnPathCapacity);
  return rt_wcslen(resolved) < kRoleLookupCapacity;
}

// A process that has ended can still be opened while any handle keeps its
// object (Wine keeps it for a while even with none left), and the system
// still names its image: only a process without an exit code is alive.
static bool IsRunning(HANDLE process) {
  DWORD exitCode;
  return GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE;
}

// `process` (opened with PROCESS_QUERY_INFORMATION | PROCESS_VM_READ) runs
// this very executable file: its image path, resolved as the own path is,
// equals the own resolved path. Any thread: the lookup buffer is its own.
bool RunsOwnExecutable(HANDLE process) {
  wchar_t lookup[kRoleLookupCapacity];
  if (!LookUpImagePath(process, lookup)) return false;
  ResolveFinalPath(lookup, kRoleLookupCapacity, true);
  ShortenDirectoryPart(lookup, kRoleLookupCapacity);
  return rt_wcscmp(lookup, GetOwnExecutablePath(true)) == 0;
}

static bool CreationTime(HANDLE process, ULONGLONG *time) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  *time = ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
  return true;
}

// The id of the process that created `process`, as the system recorded it
// at the creation; 0 when unknown. ntdll's basic query answers it for one
// process, where the documented route, a snapshot of every process and
// thread, costs 10 to 30 ms under Wine at every Child's start. ntdll is in
// every process: looked up, not imported.
typedef LONG(NTAPI *ProcessInformationQuery)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

static DWORD CreatorId(HANDLE process) {
  static ProcessInformationQuery query;
  if (!query) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll) query = (ProcessInformationQuery)(void *)GetProcAddress(ntdll, "NtQueryInformationProcess");
    if (!query) return 0;
  }
  PROCESS_BASIC_INFORMATION basic;
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0) return 0;
  return (DWORD)basic.InheritedFromUniqueProcessId;
}

// More links than any restart through a shell or a helper needs; ids handed
// out again could otherwise make a loop.
enum { kMaxAncestry = 16 };

// Whether `candidate` (running, id `candidateId`) created this process or
// one of its ancestors. Every link is checked: the recorded creator must
// still run and have been created no later than the process it created, so
// an id handed out again to a later process never passes for an ended
// creator. (The system's creation times are clock ticks: a creator and the
// process it made may share one, hence "no later".) Every link must run: a
// chain through an ended process proves nothing about the Parent's folder
// still being in use, and an ended creator's id is free to be reused.
static bool IsRunningAncestor(HANDLE candidate, DWORD candidateId) {
  ULONGLONG candidateCreated, created;
  if (!CreationTime(candidate, &candidateCreated) || !CreationTime(GetCurrentProcess(), &created)) return false;
  HANDLE link = GetCurrentProcess();
  bool found = false;
  for (int depth = 0; depth < kMaxAncestry; depth++) {
    DWORD creator = CreatorId(link);
    if (link != GetCurrentProcess()) CloseHandle(link);
    link = nullptr;
    if (creator == 0 || creator == GetCurrentProcessId()) break;
    if (creator == candidateId) {
      found = candidateCreated <= created;
      break;
    }
    link = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, creator);
    ULONGLONG linkCreated;
    if (!link || !IsRunning(link) || !CreationTime(link, &linkCreated) || linkCreated > created) break;
    created = linkCreated;
  }
  if (link && link != GetCurrentProcess()) CloseHandle(link);
  return found;
}

// Every failure on the way yields the Parent role, silently.
LaunchRole SelectLaunchRole(void) {
  wchar_t *value = GetEnvironmentValue("QELTRA_ONEFILE_PARENT");
  if (!value) return LaunchRole::Parent;

  rt_errno = 0;
  wchar_t *end = nullptr;
  unsigned long candidate = rt_wcstoul10(value, &end);
  if (rt_errno != 0 || *end != 0) return LaunchRole::Parent;
  // A process is never its own Parent. Ids are handed out again at once, so a
  // launcher whose Parent died may inherit its own id; as a Child it would
  // look for a folder nobody unpacked for it.
  if ((DWORD)candidate == GetCurrentProcessId()) return LaunchRole::Parent;

  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, (DWORD)candidate);
  if (!process) return LaunchRole::Parent;

  // Cheapest first; the token check last, as it may load ADVAPI32.
  LaunchRole role = LaunchRole::Parent;
  if (IsRunning(process) && RunsOwnExecutable(process) && IsRunningAncestor(process, (DWORD)candidate) &&
      TrustedAsParent(process))
    role = LaunchRole::Child;
  CloseHandle(process);
  return role;
}
