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

// Every failure on the way yields the Parent role, silently.
LaunchRole SelectLaunchRole(void) {
  wchar_t *value = GetEnvironmentValue("QELTRA_ONEFILE_PARENT");
  if (!value) return LaunchRole::Parent;

  rt_errno = 0;
  wchar_t *end = nullptr;
  unsigned long candidate = rt_wcstoul10(value, &end);
  if (rt_errno != 0 || *end != 0) return LaunchRole::Parent;

  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, (DWORD)candidate);
  if (!process) return LaunchRole::Parent;

  static wchar_t lookup[kRoleLookupCapacity];
  LaunchRole role = LaunchRole::Parent;
  if (LookUpImagePath(process, lookup)) {
    ResolveFinalPath(lookup, kRoleLookupCapacity, true);
    ShortenDirectoryPart(lookup, kRoleLookupCapacity);
    if (rt_wcscmp(lookup, GetOwnExecutablePath(true)) == 0) role = LaunchRole::Child;
  }
  CloseHandle(process);
  return role;
}
