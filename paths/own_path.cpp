// The launcher's own executable path, raw and resolved, and the two steps
// that role selection shares with it.
#include "paths.h"

#include "../common/common.h"
#include "../runtime/runtime.h"

static wchar_t g_rawPath[kOwnPathCapacity];
static wchar_t g_resolvedPath[kOwnPathCapacity];

const wchar_t *GetOwnExecutablePath(bool resolved) {
  wchar_t *slot = resolved ? g_resolvedPath : g_rawPath;
  if (slot[0]) return slot;
  GetModuleFileNameW(nullptr, slot, kOwnPathCapacity);
  if (resolved) {
    ResolveFinalPath(slot, kOwnPathCapacity, true);
    ShortenDirectoryPart(slot, kOwnPathCapacity);
  }
  return slot;
}

static bool StartsWith(const wchar_t *text, const wchar_t *prefix) {
  for (; *prefix; text++, prefix++)
    if (*text != *prefix) return false;
  return true;
}

// Moves the text from `from` to `to` within the same buffer (to < from).
static void ShiftLeft(wchar_t *to, const wchar_t *from) {
  while ((*to++ = *from++)) {
  }
}

typedef DWORD(WINAPI *FinalPathFunction)(HANDLE, LPWSTR, DWORD, DWORD);

void ResolveFinalPath(wchar_t *path, size_t capacity, bool resolve) {
  if (!resolve) return;
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // Looked up on every call and never imported, so that the executable's
  // import table stays the same on systems that lack it.
  DWORD length = 0;
  FinalPathFunction finalPath = (FinalPathFunction)(void *)GetProcAddress(
      GetModuleHandleA("Kernel32.dll"), "GetFinalPathNameByHandleW");
  if (finalPath) length = finalPath(file, path, (DWORD)capacity, 0);
  CloseHandle(file);
  if (length >= capacity) EndUnreported();

  if (StartsWith(path, L"\\\\?\\") && path[4] && path[5] == L':') ShiftLeft(path, path + 4);
  if (StartsWith(path, L"\\\\?\\UNC\\")) ShiftLeft(path + 2, path + 8);
}

size_t FinalPathLength(const wchar_t *path) {
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  FinalPathFunction finalPath = (FinalPathFunction)(void *)GetProcAddress(
      GetModuleHandleA("Kernel32.dll"), "GetFinalPathNameByHandleW");
  // Given too small a buffer, the query answers with the size it needs, the
  // terminating NUL included.
  wchar_t probe[1];
  DWORD needed = finalPath ? finalPath(file, probe, 1, 0) : 0;
  CloseHandle(file);
  return needed > 1 ? needed - 1 : 0;
}

void ShortenDirectoryPart(wchar_t *path, size_t capacity) {
  wchar_t *lastBackslash = nullptr;
  for (wchar_t *p = path; *p; p++)
    if (*p == L'\\') lastBackslash = p;

  wchar_t *finalComponent = nullptr;
  if (lastBackslash) {
    size_t length = rt_wcslen(lastBackslash + 1);
    finalComponent = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(wchar_t));
    if (!finalComponent) EndUnreported();
    for (size_t i = 0; i <= length; i++) finalComponent[i] = lastBackslash[1 + i];
    *lastBackslash = 0;
  }

  // One call into a buffer as large as the path's: each call looks every
  // folder of the path up anew (a listing per folder), and a short form is
  // never longer than the long one. Should it be, its size is asked once
  // more, as the call answers.
  DWORD room = (DWORD)capacity;
  wchar_t *shortForm = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, room * sizeof(wchar_t));
  if (!shortForm) EndUnreported();
  DWORD got = GetShortPathNameW(path, shortForm, room);
  if (got >= room) {
    HeapFree(GetProcessHeap(), 0, shortForm);
    room = got + 1;
    shortForm = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, room * sizeof(wchar_t));
    if (!shortForm) EndUnreported();
    got = GetShortPathNameW(path, shortForm, room);
    if (got >= room) EndUnreported();
  }
  // A failed call (got == 0) leaves the directory part as it was.
  if (got != 0) BoundedCopy(path, shortForm, capacity);
  HeapFree(GetProcessHeap(), 0, shortForm);

  if (finalComponent) {
    BoundedAppend(path, L"\\", capacity);
    BoundedAppend(path, finalComponent, capacity);
    HeapFree(GetProcessHeap(), 0, finalComponent);
  }
}
