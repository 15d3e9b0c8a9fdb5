// Deleting the TargetDirectory, after the Child's end or on a console event.
#include "launcher.h"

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

static bool TargetDirectoryExists(void) { return DirectoryExistsByLongName(TargetDirectory); }

// The cleanup itself; the caller holds the cleanup lock. Up to 21 attempts,
// 100 ms apart while the directory still exists; every attempt is our own
// pass, which checks each entry anew: what is inside may have changed since
// the last one (a link made by a helper of the application that still runs).
static void RemoveTargetDirectoryLocked(void) {
  StopChild();
  if (!UnpackStarted || KeepTargetDirectory) return;
  for (int attempt = 0; attempt < 21; attempt++) {
    if (attempt > 0) Sleep(100);
    RemoveTreeOnce(TargetDirectory);
    if (attempt < 20 && !TargetDirectoryExists()) return;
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
