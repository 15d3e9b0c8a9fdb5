// Role selection: this process is the Child only when QELTRA_ONEFILE_PARENT
// names a live process that runs this very executable file.
#include "launcher.h"

#include <psapi.h>

#include "../paths/paths.h"
#include "../runtime/runtime.h"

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
  if (K32GetModuleFileNameExW(process, nullptr, lookup, kRoleLookupCapacity) != 0) {
    ResolveFinalPath(lookup, kRoleLookupCapacity, true);
    ShortenDirectoryPart(lookup, kRoleLookupCapacity);
    if (rt_wcscmp(lookup, GetOwnExecutablePath(true)) == 0) role = LaunchRole::Child;
  }
  CloseHandle(process);
  return role;
}
