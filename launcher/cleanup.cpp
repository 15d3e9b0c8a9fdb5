// Deleting the TargetDirectory, after the Child's end or on a console event.
#include "launcher.h"

#include <shellapi.h>

// One cleanup at a time. A console event's cleanup may spend 5 s giving the
// Child time to end; a second event, or the main thread after the Child's
// end, waits for it instead of deleting files the running application still
// uses, and then finds the directory gone after one attempt. Zero-initialised,
// so it is ready before any handler can run.
static SRWLOCK CleanupLock = SRWLOCK_INIT;

void LockCleanup(void) { AcquireSRWLockExclusive(&CleanupLock); }
void UnlockCleanup(void) { ReleaseSRWLockExclusive(&CleanupLock); }

// Anything but "not there" counts as there: a folder the Parent cannot even
// look at is still not the Parent's to delete.
void KeepTargetDirectoryIfItExists(void) {
  if (GetFileAttributesW(TargetDirectory) != INVALID_FILE_ATTRIBUTES) {
    KeepTargetDirectory = 1;
    return;
  }
  DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) KeepTargetDirectory = 1;
}

// Takes the Child's handle out of the slot, so no other thread can use or
// close it; gives the Child 5 s to end by itself, then ends it with code 0.
static void StopChild(void) {
  HANDLE child = InterlockedExchangePointer((PVOID volatile *)&ChildProcessHandle, nullptr);
  if (!child) return;
  if (WaitForSingleObject(child, 5000) != WAIT_OBJECT_0) TerminateProcess(child, 0);
  CloseHandle(child);
}

// ---- Our own pass over the tree ------------------------------------------------
// The shell's delete cannot be trusted with the whole tree: it follows links
// out of it, and on a path of MAX_PATH characters or more it fails, or (under
// Wine) deletes in the current folder instead. So the tree is removed bottom-up
// with the plain file calls on long-path names, never entering a link.

// The system's limit for a long-path name, the terminating NUL included.
enum : size_t { kLongPathCapacity = 32767 };

static wchar_t TreePath[kLongPathCapacity];
// How many characters the long-path form adds to the name the user would see.
static size_t TreePathExtra;
// One open search per level being walked. Each level adds a backslash and at
// least one character, so the path's capacity bounds the depth.
static HANDLE TreeSearches[kLongPathCapacity / 2];
static WIN32_FIND_DATAW TreeEntry;

// Writes the long-path form of TargetDirectory into TreePath ("\\?\C:\x",
// "\\?\UNC\server\share\x"), without trailing backslashes, which a long-path
// name does not tolerate before the next component. Returns its length.
static size_t StartTreePath(void) {
  const wchar_t *prefix = L"\\\\?\\";
  const wchar_t *rest = TargetDirectory;
  TreePathExtra = 4;
  if (rest[0] == L'\\' && rest[1] == L'\\') {
    if (rest[2] == L'?' || rest[2] == L'.') {
      prefix = L"";
      TreePathExtra = 0;
    } else {
      prefix = L"\\\\?\\UNC";
      rest += 1;
      TreePathExtra = 6;
    }
  }
  size_t length = 0;
  while (*prefix) TreePath[length++] = *prefix++;
  // TargetDirectory holds its NUL within kPathCapacity characters: this fits.
  while (*rest) TreePath[length++] = *rest++;
  while (length > TreePathExtra + 3 && TreePath[length - 1] == L'\\') length--;
  TreePath[length] = 0;
  return length;
}

// Appends "\" and `name` to TreePath; false, and TreePath unchanged, when
// that would not fit.
static bool AppendComponent(size_t *length, const wchar_t *name) {
  size_t nameLength = 0;
  while (name[nameLength]) nameLength++;
  if (*length + 1 + nameLength + 1 > kLongPathCapacity) return false;
  TreePath[(*length)++] = L'\\';
  for (size_t i = 0; i < nameLength; i++) TreePath[(*length)++] = name[i];
  TreePath[*length] = 0;
  return true;
}

static void CutToParent(size_t *length) {
  while (*length > 0 && TreePath[*length - 1] != L'\\') (*length)--;
  if (*length > 0) (*length)--;
  TreePath[*length] = 0;
}

// Opens the search of the directory named by TreePath; TreeEntry receives its
// first entry.
static HANDLE OpenSearch(size_t length) {
  if (length + 3 > kLongPathCapacity) return INVALID_HANDLE_VALUE;
  TreePath[length] = L'\\';
  TreePath[length + 1] = L'*';
  TreePath[length + 2] = 0;
  HANDLE search = FindFirstFileExW(TreePath, FindExInfoBasic, &TreeEntry, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  TreePath[length] = 0;
  return search;
}

static bool IsDotEntry(const wchar_t *name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Deletes what TreePath names, an entry with `attributes`, the directories
// among them already emptied. A link goes as the link itself: RemoveDirectoryW
// for a directory link, DeleteFileW for a file link; neither follows it on
// Windows. Returns false when something remains that the shell's delete must
// not be given: a link, or a name of MAX_PATH characters or more.
static bool DeleteEntry(size_t length, DWORD attributes) {
  bool isLink = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  // A link's attributes are left alone: setting them may reach its target.
  if (!isLink && (attributes & FILE_ATTRIBUTE_READONLY)) SetFileAttributesW(TreePath, FILE_ATTRIBUTE_NORMAL);
  bool deleted = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(TreePath) : DeleteFileW(TreePath);
  return deleted || (!isLink && length - TreePathExtra < MAX_PATH);
}

// One pass over the TargetDirectory, depth first, deleting every entry it
// can. Returns true when what remains, if anything, can safely be handed to
// the shell's delete: no link, no name of MAX_PATH characters or more, and no
// directory whose content could not be listed.
static bool RemoveTreeOnce(void) {
  size_t length = StartTreePath();
  // The root itself: the search on its own name gives its attributes.
  HANDLE probe = FindFirstFileExW(TreePath, FindExInfoBasic, &TreeEntry, FindExSearchNameMatch, nullptr, 0);
  if (probe == INVALID_HANDLE_VALUE) return true;  // gone, or nothing we may see
  FindClose(probe);
  DWORD rootAttributes = TreeEntry.dwFileAttributes;
  if (!(rootAttributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  if (rootAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return DeleteEntry(length, rootAttributes);

  bool shellSafe = true;
  if (rootAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(TreePath, FILE_ATTRIBUTE_NORMAL);
  size_t depth = 0;
  HANDLE search = OpenSearch(length);
  if (search == INVALID_HANDLE_VALUE) {
    DeleteEntry(length, FILE_ATTRIBUTE_DIRECTORY);
    return false;
  }
  TreeSearches[depth++] = search;
  bool haveEntry = true;
  while (depth > 0) {
    if (!haveEntry) haveEntry = FindNextFileW(TreeSearches[depth - 1], &TreeEntry);
    if (!haveEntry) {
      // This level is empty now, as far as it could be emptied.
      FindClose(TreeSearches[--depth]);
      shellSafe &= DeleteEntry(length, FILE_ATTRIBUTE_DIRECTORY);
      if (depth > 0) CutToParent(&length);
      continue;
    }
    haveEntry = false;
    if (IsDotEntry(TreeEntry.cFileName)) continue;
    DWORD attributes = TreeEntry.dwFileAttributes;
    if (!AppendComponent(&length, TreeEntry.cFileName)) {
      shellSafe = false;
      continue;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(TreePath, FILE_ATTRIBUTE_NORMAL);
      search = depth < sizeof TreeSearches / sizeof *TreeSearches ? OpenSearch(length) : INVALID_HANDLE_VALUE;
      if (search != INVALID_HANDLE_VALUE) {
        TreeSearches[depth++] = search;
        haveEntry = true;
        continue;
      }
      // Its content is unknown: it may hold anything the shell must not see.
      DeleteEntry(length, attributes);
      shellSafe = false;
    } else {
      shellSafe &= DeleteEntry(length, attributes);
    }
    CutToParent(&length);
  }
  return shellSafe;
}

// ---- The shell's delete, for what our pass left ---------------------------------

// One deletion attempt. The shell takes a list of paths ended by an empty
// one: the path and two NULs. TargetDirectory always holds its NUL within
// kPathCapacity characters, so the copy cannot overrun and never has to end
// the process on a handler thread.
static void AttemptDeletion(void) {
  wchar_t from[kPathCapacity + 2];
  size_t length = 0;
  for (; length < kPathCapacity - 1 && TargetDirectory[length]; length++)
    from[length] = TargetDirectory[length];
  from[length] = 0;
  from[length + 1] = 0;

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

static bool DirectoryExists(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The cleanup itself; the caller holds the cleanup lock. Our pass first: an
// ordinary tree is gone after it. What resists gets up to 21 more attempts,
// 100 ms apart while it still exists: the shell's delete when what remains is
// safe to give it, else another pass of ours.
static void RemoveTargetDirectoryLocked(void) {
  StopChild();
  if (!UnpackStarted || KeepTargetDirectory) return;
  bool shellSafe = RemoveTreeOnce();
  if (!DirectoryExists(TargetDirectory)) return;
  for (int attempt = 0; attempt < 21; attempt++) {
    if (attempt > 0) {
      if (!DirectoryExists(TargetDirectory)) return;
      Sleep(100);
    }
    if (shellSafe)
      AttemptDeletion();
    else
      shellSafe = RemoveTreeOnce();
  }
}

// Stops the Child if it still runs, then deletes the TargetDirectory if
// unpacking began and the Parent made it. A directory that resists stays,
// silently. Safe on several threads at once.
void RemoveTargetDirectory(void) {
  LockCleanup();
  RemoveTargetDirectoryLocked();
  UnlockCleanup();
}

BOOL WINAPI ConsoleControlHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Marked under the lock, so the Child's start, which checks it under
      // the same lock, either published its Child before this cleanup or
      // sees the mark and starts none over a deleted directory.
      LockCleanup();
      ConsoleCleanupBegun = 1;
      RemoveTargetDirectoryLocked();
      UnlockCleanup();
      break;
  }
  // Never handled here: the next handler, finally the system's, still runs.
  return FALSE;
}
