// The only access to the process environment.
#include "paths.h"

#include "../common/common.h"
#include "../runtime/runtime.h"

// Names are narrow ASCII; each character is widened on its own.
static void WidenName(const char *name, wchar_t wide[kEnvironmentNameCapacity]) {
  size_t i = 0;
  for (; name[i]; i++) {
    if (i + 1 >= kEnvironmentNameCapacity) EndUnreported();
    if (rt_mbtowc(&wide[i], name[i]) != 1) EndUnreported();
  }
  wide[i] = 0;
}

wchar_t *GetEnvironmentValue(const char *name) {
  wchar_t wideName[kEnvironmentNameCapacity];
  WidenName(name, wideName);
  static wchar_t value[kEnvironmentValueCapacity];
  DWORD length = GetEnvironmentVariableW(wideName, value, kEnvironmentValueCapacity);
  if (length == 0 || length > kEnvironmentValueCapacity - 1) return nullptr;
  wchar_t *copy = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(wchar_t));
  if (!copy) return nullptr;
  for (DWORD i = 0; i <= length; i++) copy[i] = value[i];
  return copy;
}

void SetEnvironmentValue(const char *name, const wchar_t *value) {
  wchar_t wideName[kEnvironmentNameCapacity];
  WidenName(name, wideName);
  SetEnvironmentVariableW(wideName, value);
}

void UnsetEnvironmentValue(const char *name) {
  wchar_t wideName[kEnvironmentNameCapacity];
  WidenName(name, wideName);
  SetEnvironmentVariableW(wideName, nullptr);
}

void FormatOwnProcessId(wchar_t text[kProcessIdCapacity]) {
  char narrow[kProcessIdCapacity];
  rt_snprintf(narrow, sizeof narrow, "%ld", (long)GetCurrentProcessId());
  size_t i = 0;
  for (; narrow[i]; i++)
    if (rt_mbtowc(&text[i], narrow[i]) != 1) EndUnreported();
  text[i] = 0;
}

// The Parent's values of the environment contract: the three stored values
// are gone and QELTRA_ONEFILE_PARENT names this process. A cached launcher,
// the one process of its run, publishes the same. An inherited splash value
// is another run's: a launcher with a splash sets its own after this.
void PublishOwnProcessAsParent(void) {
  UnsetEnvironmentValue("QELTRA_ONEFILE_START");
  UnsetEnvironmentValue("QELTRA_ONEFILE_TIME_US");
  UnsetEnvironmentValue("QELTRA_ONEFILE_RANDOM");
  UnsetEnvironmentValue("QELTRA_ONEFILE_SPLASH");
  wchar_t ownId[kProcessIdCapacity];
  FormatOwnProcessId(ownId);
  SetEnvironmentValue("QELTRA_ONEFILE_PARENT", ownId);
}
