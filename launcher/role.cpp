// Role selection: this process is the Child only when QELTRA_ONEFILE_PARENT
// names a live process that runs this very executable file.
#include "launcher.h"

#include <psapi.h>

#include "../paths/paths.h"
#include "../runtime/runtime.h"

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

  static wchar_t lookup[kRoleLookupCapacity];
  LaunchRole role = LaunchRole::Parent;
  if (IsRunning(process) && LookUpImagePath(process, lookup)) {
    ResolveFinalPath(lookup, kRoleLookupCapacity, true);
    ShortenDirectoryPart(lookup, kRoleLookupCapacity);
    if (rt_wcscmp(lookup, GetOwnExecutablePath(true)) == 0) role = LaunchRole::Child;
  }
  CloseHandle(process);
  return role;
}
