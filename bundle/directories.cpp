// Directory creation for unpacking, with the DirectoryCache of directories
// known to exist.
#include "bundle.h"

#include "../paths/paths.h"
#include "../runtime/runtime.h"

extern "C" void *malloc(size_t size);

namespace {

int DirectoryCacheCount;
const wchar_t *DirectoryCacheEntries[kDirectoryCacheCapacity];

// A copy that lives until the process ends. Without memory the directory is
// simply not remembered: the cache only spares system calls.
void RememberDirectory(const wchar_t *path) {
  if (DirectoryCacheCount >= (int)kDirectoryCacheCapacity) return;
  size_t length = rt_wcslen(path);
  wchar_t *copy = (wchar_t *)malloc((length + 1) * sizeof(wchar_t));
  if (!copy) return;
  __builtin_memcpy(copy, path, (length + 1) * sizeof(wchar_t));
  DirectoryCacheEntries[DirectoryCacheCount++] = copy;
}

bool IsKnownDirectory(const wchar_t *path) {
  for (int i = 0; i < DirectoryCacheCount; i++)
    if (rt_wcscmp(DirectoryCacheEntries[i], path) == 0) return true;
  return false;
}

// Index of the last "\" above index 0, or 0 when there is none.
size_t LastSeparator(const wchar_t *path, size_t length) {
  for (size_t i = length; i-- > 1;)
    if (path[i] == L'\\') return i;
  return 0;
}

}  // namespace

// True when the directory is known, is a bare drive, was created or already
// existed; false when creating it failed otherwise (nothing cached then).
bool EnsureDirectory(const wchar_t *path) {
  if (DirectoryCacheCount == 0) {
    // The profile directory always exists; it is the cache's first entry.
    static wchar_t home[kPathCapacity];
    if (!ExpandPathSpec(home, L"{HOME}", kPathCapacity)) FailSpecExpansion(L"{HOME}");
    RememberDirectory(home);
  }
  if (IsKnownDirectory(path)) return true;
  if (path[0] != 0 && path[1] == L':' && path[2] == 0) return true;
  // Under Wine made 0700, not the umask's 0755 (null, as ever, on Windows).
  if (!CreateDirectoryW(path, WineOwnerOnlySecurity(true)) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  RememberDirectory(path);
  return true;
}

// Makes the directory that holds `path` exist. Missing levels are tried
// innermost first going up, until one is known, exists or is created (or the
// topmost level is reached, which is then tried once more); the levels below
// it are then tried again outermost first, ending with the directory itself,
// whose result is returned.
//
// This is the sequence of the recursive definition (try the parent; on
// failure make the parent's parents, then try the parent again), walked in
// one buffer instead of a 4096-character copy per level: a name may have
// hundreds of levels, and a copy per level would overrun the stack.
bool EnsureParentDirectories(const wchar_t *path) {
  static wchar_t level[kPathCapacity];
  BoundedCopy(level, path, kPathCapacity);
  size_t length = rt_wcslen(level);
  size_t levelsCut = 0;
  bool result;
  for (;;) {
    size_t cut = LastSeparator(level, length);
    if (cut == 0) {
      if (levelsCut == 0) return true;  // no directory part: nothing to make
      result = EnsureDirectory(level);
      break;
    }
    level[cut] = 0;
    length = cut;
    levelsCut++;
    if (EnsureDirectory(level)) {
      result = true;
      break;
    }
  }
  while (--levelsCut > 0) {
    level[length] = L'\\';
    length = rt_wcslen(level);
    result = EnsureDirectory(level);
  }
  return result;
}

int DirectoryCacheSize(void) { return DirectoryCacheCount; }

const wchar_t *DirectoryCacheEntry(int index) {
  return index >= 0 && index < DirectoryCacheCount ? DirectoryCacheEntries[index] : nullptr;
}
