// The TargetDirectory on disk: the Parent creates it new and holds it open
// until its cleanup; the Child holds it before it loads code from it. A
// folder someone else made (or a link by its name) is never unpacked into,
// loaded from or deleted.
#include "run.h"
#include "../folder/folder.h"

#include "../../bundle/bundle.h"
#include "../../runtime/runtime.h"

static const char kCreateFailure[] = "Error, couldn't create target directory.";

// The TargetDirectory without trailing backslashes: the name of its last
// folder, which is what is created and held ("C:\t\x\" names x). Main
// thread only, once per process.
static const wchar_t *LastFolderPath(void) {
  static wchar_t folder[kPathCapacity];
  BoundedCopy(folder, TargetDirectory, kPathCapacity);
  size_t length = rt_wcslen(folder);
  while (length > 1 && folder[length - 1] == L'\\') folder[--length] = 0;
  return folder;
}

// The folders above it are shared ones such as TEMP: made as unpacking makes
// folders, and a failure there shows as the creation's. The creation runs
// under the cleanup lock, so a console event's cleanup either finds the
// folder created and held, or has run before and no folder is created.
void CreateTargetDirectory(void) {
  const wchar_t *folder = LastFolderPath();
  EnsureParentDirectories(folder);
  LockCleanup();
  if (ConsoleCleanupBegun) rt_exit((int)STATUS_CONTROL_C_EXIT);
  if (!CreatePrivateFolder(folder)) FailWithSystemError(kCreateFailure, GetLastError());
  InterlockedExchange(&TargetDirectoryCreated, 1);
  HANDLE hold = HoldFolder(folder);
  if (hold == INVALID_HANDLE_VALUE) FailWithSystemError(kCreateFailure, GetLastError());
  InterlockedExchangePointer((PVOID volatile *)&TargetDirectoryHold, hold);
  // Marked while held: the mark names this very folder, and only a folder
  // that carries it is ever swept should this run be killed.
  if (!MarkRunFolder(hold, folder)) FailWithSystemError(kCreateFailure, GetLastError());
  UnlockCleanup();
}

// While the Parent holds the folder no one can rename or replace it; the
// Child's own hold refuses a link or a file by its name, and keeps the
// folder in place for as long as the application runs from it. The handle
// is closed by the process's end.
void HoldTargetDirectoryInChild(void) {
  static HANDLE hold;
  hold = HoldFolder(LastFolderPath());
  if (hold == INVALID_HANDLE_VALUE) FailWithSystemError("Error, load DLL.", GetLastError());
}

void ReleaseTargetDirectoryHold(void) {
  HANDLE hold = InterlockedExchangePointer((PVOID volatile *)&TargetDirectoryHold, nullptr);
  if (hold) CloseHandle(hold);
}

// Reopened through the hold before the hold is closed: the folder is the one
// the Parent created, whatever its name leads to by now. The hold shares no
// deletion, so the handle with DELETE can only come after it.
HANDLE TakeTargetDirectoryForRemoval(void) {
  HANDLE hold = InterlockedExchangePointer((PVOID volatile *)&TargetDirectoryHold, nullptr);
  if (!hold) return INVALID_HANDLE_VALUE;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  const DWORD walk = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  HANDLE listing = ReOpenFile(hold, walk, share, flags);
  CloseHandle(hold);
  if (listing == INVALID_HANDLE_VALUE) return listing;
  HANDLE removal = ReOpenFile(listing, walk | DELETE, share, flags);
  if (removal == INVALID_HANDLE_VALUE) return listing;
  CloseHandle(listing);
  return removal;
}
