// The run of a default-mode launcher: the choice of role, the Parent's folder
// and its hold, the Child's start, job and wait, the hand-off to the
// application, and the cleanup after the Child or a console event.
#ifndef LAUNCHER_RUN_RUN_H
#define LAUNCHER_RUN_RUN_H

#include "../../common/common.h"

// ---- Run sequence --------------------------------------------------------------
// Decides the role from QELTRA_ONEFILE_PARENT: Child only when it names a live
// process of this very executable file that created this process or one of
// its running ancestors, and that TrustedAsParent accepts. Changes nothing
// in the environment.
LaunchRole SelectLaunchRole(void);
// Whether `process` (opened with PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)
// runs this very executable file, compared as role selection compares.
bool RunsOwnExecutable(HANDLE process);
// Whether `process` runs as this process's user at no lower integrity level.
// False when either token cannot be read.
bool TrustedAsParent(HANDLE process);
// Whether a Child could recognise a Parent started from `imagePath`: the
// path, its final form (long-path prefix included) and its resolved form
// each fit the role lookup's kRoleLookupCapacity characters.
bool RoleLookupFits(const wchar_t *imagePath);

// The run sequence of both roles, given the blob and its length. Returns the
// process's exit code.
int RunLauncher(const unsigned char *blob, uint64_t blobLength);

// Child: loads ApplicationLibraryPath and returns what its run_code returns.
int HandOffToApplication(int argc, wchar_t **argv, const wchar_t *libraryPath);

// Parent: starts this executable again as the Child, waits, cleans up and
// returns the Child's exit code.
int LaunchChildAndWait(void);

// The Child's command line, rebuilt from the Parent's arguments with one
// blank between two of them; each argument quoted so that the C run time's
// split gives it back. A result that does not fit ends the Parent with
// "Error, couldn't launch child" and ERROR_FILENAME_EXCED_RANGE.
extern wchar_t ChildCommandLine[kCommandLineCapacity];
void AppendArgument(const wchar_t *argument);
void BuildChildCommandLine(int count, wchar_t *const *arguments);

// One cleanup at a time; the folder's creation and the Child's start hold
// it too, so a console event never sees a created folder or a started Child
// that is not yet published.
void LockCleanup(void);
void UnlockCleanup(void);

// Parent, before unpacking: creates the TargetDirectory's parent folders as
// unpacking would, then the TargetDirectory itself with CreatePrivateFolder,
// and holds it (TargetDirectoryHold). Only a folder it creates is the
// Parent's: any entry by that name (folder, file, link) ends the Parent with
// "Error, couldn't create target directory." and the system's code,
// ERROR_ALREADY_EXISTS for such an entry, before anything is written.
void CreateTargetDirectory(void);
// Child, before it loads anything: holds the TargetDirectory for the rest of
// the process. A name that is not a plain folder ends the Child with
// "Error, load DLL." and the system's code: no code is loaded from it.
void HoldTargetDirectoryInChild(void);
// Closes the Parent's hold, once.
void ReleaseTargetDirectoryHold(void);
// Trades the Parent's hold, once, for a handle on the same folder that a
// pass can remove it through (RemoveTreeThrough): reopened from the hold,
// never by name; without DELETE when another process keeps the folder
// itself from being deleted. INVALID_HANDLE_VALUE when there is no hold.
HANDLE TakeTargetDirectoryForRemoval(void);

// The Child's job: killed with the Parent, so that a Parent ended from
// outside takes the application and what it started along. The application
// may break away. Where the system refuses the job, the run goes on without.
// AdmitChildToJob is given the Child's process while it is still suspended.
void AdmitChildToJob(HANDLE process);
// Lets the job's processes outlive the Parent, as processes the application
// started and left running always have: called before the Parent ends by
// itself. Safe to call more than once, or without a job.
void LiftChildJobKillLimit(void);
// The other launcher processes of this executable in the Child's job: an
// application that starts the launcher again runs a second instance from the
// same folder. WaitForLauncherInstances returns once none runs any more
// (without a job, at once). StopLauncherInstances waits for them until
// `deadline` (GetTickCount64) and ends those still running with
// STATUS_CONTROL_C_EXIT. Both safe on any thread.
void WaitForLauncherInstances(void);
void StopLauncherInstances(ULONGLONG deadline);

// Deletes the TargetDirectory once the Child is gone, never anything outside
// it: links inside are not followed. Never reports, never ends the process;
// safe to run on several threads at once.
void RemoveTargetDirectory(void);
// A console event's cleanup: RemoveTargetDirectory after marking
// ConsoleCleanupBegun, giving a running Child 5 s before it is ended with
// STATUS_CONTROL_C_EXIT. Returns the status the Parent then ends with: the
// Child's exit code once it has ended, STATUS_CONTROL_C_EXIT when there is
// none. Never ends the process itself.
DWORD CleanUpAfterConsoleEvent(void);
// For the five events that end a console program: CleanUpAfterConsoleEvent,
// then ends the Parent with its status. Returns FALSE for any other event.
BOOL WINAPI ConsoleControlHandler(DWORD event);

#endif
