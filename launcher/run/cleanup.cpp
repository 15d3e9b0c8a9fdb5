// Deleting the TargetDirectory, after the Child's end or on a console event.
#include "run.h"
#include "../folder/folder.h"

#include "../../runtime/runtime.h"

// One cleanup at a time. A console event's cleanup may spend 5 s giving the
// Child time to end; a second event, or the main thread after the Child's
// end, waits for it instead of deleting files the running application still
// uses, and then finds the directory gone after one attempt. Zero-initialised,
// so it is ready before any handler can run.
static SRWLOCK CleanupLock = SRWLOCK_INIT;

void LockCleanup(void) { AcquireSRWLockExclusive(&CleanupLock); }
void UnlockCleanup(void) { ReleaseSRWLockExclusive(&CleanupLock); }

// Takes the Child's handle out of the slot, so no other thread can use or
// close it; gives the Child 5 s to end by itself, then ends it with
// STATUS_CONTROL_C_EXIT, as the system ends a console program on Ctrl+C.
// Returns the Child's exit code as the process itself holds it, so that
// every thread reads the same one whichever end came first, and publishes it
// for later cleanups; with the slot empty, the code published by the main
// thread or an earlier cleanup, or STATUS_CONTROL_C_EXIT when no Child has
// ended.
static DWORD StopChild(void) {
  HANDLE child = InterlockedExchangePointer((PVOID volatile *)&ChildProcessHandle, nullptr);
  if (!child) return ChildExitCodeKnown ? ChildExitCode : (DWORD)STATUS_CONTROL_C_EXIT;
  bool ended = WaitForSingleObject(child, 5000) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(child, STATUS_CONTROL_C_EXIT);
    ended = WaitForSingleObject(child, 2000) == WAIT_OBJECT_0;
  }
  DWORD code = STATUS_CONTROL_C_EXIT;
  if (ended && !GetExitCodeProcess(child, &code)) code = 1;
  CloseHandle(child);
  ChildExitCode = code;
  InterlockedExchange(&ChildExitCodeKnown, 1);
  return code;
}

// The deletion; the caller holds the cleanup lock and has stopped the Child.
// The folder is removed through the Parent's hold, never found again by its
// name. Up to 21 attempts, 100 ms apart while it is not gone; every attempt
// is our own pass, which checks each entry anew: what is inside may have
// changed since the last one (a link made by a helper of the application
// that still runs). The mark goes last, so a folder that resists still
// proves itself to the sweep of a later start.
static void RemoveTargetDirectoryLocked(void) {
  if (!TargetDirectoryCreated) return;
  HANDLE folder = TakeTargetDirectoryForRemoval();
  if (folder == INVALID_HANDLE_VALUE) return;
  for (int attempt = 0; attempt < 21; attempt++) {
    if (attempt > 0) Sleep(100);
    if (RemoveTreeThrough(folder, TargetDirectory, kRunMarkName)) break;
  }
  CloseHandle(folder);
}

// Stops the Child if it still runs, then deletes the TargetDirectory if the
// Parent made it. A directory that resists stays, silently. Safe on several
// threads at once.
void RemoveTargetDirectory(void) {
  LockCleanup();
  StopChild();
  RemoveTargetDirectoryLocked();
  UnlockCleanup();
}

// The console event's cleanup under the lock. Marked first, so the folder's
// creation and the Child's start, which check the mark under the same lock,
// either published their folder or Child before this cleanup or see the
// mark and go no further. Other launcher instances running from the folder
// get the Child's grace and are ended with it. The job's kill limit is
// lifted as at a normal end: what the application started and left running
// outlives the Parent.
static DWORD CleanUpAfterConsoleEventLocked(void) {
  ConsoleCleanupBegun = 1;
  // Every instance of the application gets the same 5 s from the event.
  ULONGLONG deadline = GetTickCount64() + 5000;
  DWORD status = StopChild();
  StopLauncherInstances(deadline);
  RemoveTargetDirectoryLocked();
  LiftChildJobKillLimit();
  return status;
}

DWORD CleanUpAfterConsoleEvent(void) {
  LockCleanup();
  DWORD status = CleanUpAfterConsoleEventLocked();
  UnlockCleanup();
  return status;
}

// The handler ends the process itself, the cleanup lock still held, so no
// other cleanup and no step of the main thread that takes the lock can come
// between its cleanup and the end. The system's own handling would end the
// process with a code of its own whatever the Child's (under Wine 8 mostly
// 0). A main thread that returns meanwhile ends with the same code: both
// read it from the Child's process, or the one the other published.
BOOL WINAPI ConsoleControlHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      LockCleanup();
      rt_exit((int)CleanUpAfterConsoleEventLocked());
  }
  return FALSE;
}
