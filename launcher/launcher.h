// The launcher core: the run sequence of both roles, the hand-off to the
// application, the child launch and wait, the cleanup, and the one way in
// which failures end the process.
#ifndef LAUNCHER_LAUNCHER_H
#define LAUNCHER_LAUNCHER_H

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "../bundle/format.h"

// ---- Buffer capacities, in characters, the terminating NUL included ---------
enum : size_t {
  kPathCapacity = 4096,            // TargetDirectory, entry path, library path
  kEntryNameCapacity = kRecordNameCapacity,  // a record name
  kOwnPathCapacity = 4097,         // raw and resolved slot of the own path
  kRoleLookupCapacity = 2048,      // image path looked up by SelectLaunchRole
  kCommandLineCapacity = 32768,    // ChildCommandLine
  kEnvironmentValueCapacity = 32768,
  kEnvironmentNameCapacity = 40,
};

enum class LaunchRole { Parent, Child };

// ---- Process-wide state (zero at start) --------------------------------------
extern wchar_t TargetDirectory[kPathCapacity];
extern wchar_t ApplicationLibraryPath[kPathCapacity];
// Set when unpacking begins; never cleared. (What the cleanup may delete
// is told by TargetDirectoryCreated: the Parent creates the folder first.)
extern volatile LONG UnpackStarted;
// The Child's process handle while the Parent supervises it, else NULL.
// Whoever closes it first takes it out of the slot with an atomic exchange,
// so it is closed exactly once and never used after another thread closed it.
extern HANDLE volatile ChildProcessHandle;
// Set, under the cleanup lock, once the Parent has created the
// TargetDirectory itself; never cleared. The cleanup deletes nothing else.
extern volatile LONG TargetDirectoryCreated;
// The Parent's hold on the TargetDirectory (HoldFolder) from its creation
// until the cleanup deletes it, else NULL. Taken out of the slot with an
// atomic exchange by whoever closes it, as ChildProcessHandle is.
extern HANDLE volatile TargetDirectoryHold;
// Set, under the cleanup lock, when a console event's cleanup begins; from
// then on the Parent creates no folder and starts no Child, and the handler
// ends the process. Never cleared.
extern volatile LONG ConsoleCleanupBegun;
// The Child's exit code as the main thread read it, published (Known set
// after Code) before the main thread takes ChildProcessHandle out of its
// slot, so a console event's cleanup that finds the slot empty still ends
// with it.
extern volatile DWORD ChildExitCode;
extern volatile LONG ChildExitCodeKnown;

// ---- Fatal operations --------------------------------------------------------
// None returns but PrintSystemError. Reported failures end with status 2.
enum { kFailureStatus = 2 };
[[noreturn]] void FailWithMessage(const char *message);          // standard output
void PrintSystemError(const char *message, DWORD code);          // standard error
[[noreturn]] void FailWithSystemError(const char *message, DWORD code);
[[noreturn]] void FailOpenForWriting(const wchar_t *path);       // standard error
[[noreturn]] void FailSpecExpansion(const wchar_t *spec);        // standard error, abort

// Every fatal operation (and EndUnreported) claims the process's end first:
// the first thread to claim it ends the process, a failure on any other
// thread after that waits, silent, for that end. Callable on its own by a
// thread that is about to end the process.
void ClaimProcessEnd(void);

// An unreported end: no message, status 2 like every other launcher failure.
// Used where a text does not fit its buffer and in the few conditions the
// launcher treats as impossible to go on from.
[[noreturn]] void EndUnreported(void);

// Bounded copy rule: `capacity` counts the terminating NUL. A text that does
// not fit is never stored cut short: the process ends (EndUnreported).
void BoundedCopy(wchar_t *dest, const wchar_t *src, size_t capacity);
void BoundedAppend(wchar_t *dest, const wchar_t *src, size_t capacity);
// The one way a path is put together from pieces: the `headLength`
// characters of `head`, the `tailLength` characters of `tail`, then the
// NUL-terminated `suffix` ("" for none), into `out`. False when that and its
// NUL would not fit in `capacity` characters: the caller decides what a path
// that does not fit means (a name skipped, a folder left), so it never ends
// the process.
bool JoinPath(wchar_t *out, size_t capacity, const wchar_t *head, size_t headLength, const wchar_t *tail,
              size_t tailLength, const wchar_t *suffix);
// The index just past the last backslash of `path` (0 when there is none):
// where the last name starts.
size_t PathNameStart(const wchar_t *path);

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

// ---- The mark of a launcher's folder ------------------------------------------------
// The name of the file by which a folder proves a launcher made it
// (launcher/run_mark.cpp says why it holds).
extern const wchar_t kRunMarkName[];
// Writes the mark into the new folder `folder` holds, `path` being its name.
// False, GetLastError set, when it cannot.
bool MarkRunFolder(HANDLE folder, const wchar_t *path);
// Whether the folder `folder` is open on (with READ_CONTROL), named `path`,
// carries the mark written for it, and both are owned by the process's
// user. Loads ADVAPI32 only for a folder that carries its mark.
bool RunFolderProven(HANDLE folder, const wchar_t *path);
// Whether the object `object` is open on (with READ_CONTROL) is owned by the
// process's user; ADVAPI32 is loaded on first use.
bool HandleOwnedByUser(HANDLE object);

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

// One bottom-up pass over the tree of the folder `root` is open on (with
// FILE_LIST_DIRECTORY, FILE_READ_ATTRIBUTES and FILE_WRITE_ATTRIBUTES, and
// DELETE for the folder itself to go), `directory` being its name (absolute,
// its NUL within kPathCapacity). The root is never looked up by that name:
// every entry deleted or entered is opened through its folder's handle by
// the name that folder's listing showed (OpenInFolder), and named by the
// root's handle's name and the path walked. Never enters or follows a
// link, never calls the shell, changes no attributes of a file that has
// names outside the tree, leaves what resists. `keepLast` (may be NULL)
// names an entry of the root deleted only once all else is gone. True when
// the folder was emptied and marked for deletion: it goes once `root` and
// every other handle on it are closed.
// One set of buffers: the caller keeps two passes from running at once (the
// cleanup lock, or a single thread).
bool RemoveTreeThrough(HANDLE root, const wchar_t *directory, const wchar_t *keepLast);
// The same for the folder at `directory`, opened by that name once a listing
// shows a plain folder there (no link); true when it is gone.
bool RemoveTreeOnce(const wchar_t *directory);
// Deletes the file at `path` through a handle on it, checked to be the entry
// of its folder by that name.
void RemoveFileOnce(const wchar_t *path);
// Opens the entry `name` (its `length` characters, one name without a
// backslash) of the folder `folder` is open on, through that handle: never
// looked up by a path, so renaming or swapping what lies above the folder
// cannot make it another folder's entry. Shares everything; a link is
// opened as the link (under Wine 8 a Unix symbolic link opens as its target
// whatever the flags: the caller checks the handle's name). `options`: 0,
// FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE. INVALID_HANDLE_VALUE,
// GetLastError set, when it cannot.
HANDLE OpenInFolder(HANDLE folder, const wchar_t *name, size_t length, DWORD access, DWORD options);
// The name the system gives the object `handle` is open on, in the native
// form (on Windows "\\Device\\HarddiskVolume1\\dir\\file", under Wine
// "\\??\\Z:\\dir\\file": two handles' names compare in it), read into
// `buffer` (`bytes`, pointer-aligned); `*name` points into it, `*length`
// in characters, without a NUL. False when it cannot be had or does not fit.
bool QueryHandleName(HANDLE handle, void *buffer, DWORD bytes, const wchar_t **name, size_t *length);
// A file's identity: its volume and its id there, through its handle.
typedef struct {
  ULONGLONG volume;
  ULONGLONG id;
} FileIdentity;
bool QueryFileIdentity(HANDLE handle, FileIdentity *identity);
bool DirectoryExistsByLongName(const wchar_t *directory);

// ---- Stale folders of killed runs ---------------------------------------------------
// Parent of a default-mode launcher, after the TargetDirectory is computed
// and before unpacking: removes a few folders that killed runs of a build
// with the same template shape left beside the TargetDirectory (launcher/
// sweep.cpp says which count as stale). Never reports, never ends the
// process; a folder that cannot be checked or removed is left. Uses the
// cleanup's pass, so it runs before the console handler is registered.
void SweepStaleFolders(void);
// The same for any template and the folder it expanded to (absolute). Returns
// how many stale folders it removed. For tests and the benchmark.
int SweepStaleFoldersBeside(const wchar_t *spec, const wchar_t *targetDirectory);

// ---- Private folders --------------------------------------------------------------
// Creates `path` as a new folder whose protected DACL grants full control to
// SYSTEM, Administrators and the folder's owner only, inherited by everything
// below. Never takes over what exists: any entry of that name (folder, file,
// link) makes it fail with ERROR_ALREADY_EXISTS. False with GetLastError set.
bool CreatePrivateFolder(const wchar_t *path);
// That descriptor in self-relative form, for tests and for checks that
// compare; `size` (may be NULL) receives its byte count.
const void *PrivateFolderDescriptor(DWORD *size);
// Opens the folder `path` so that, while the handle is open, no other open
// for deletion succeeds: no one can rename or delete the folder, and an
// exclusive open fails. Refuses a link or a file by that name. Files inside
// can be created and deleted as usual. INVALID_HANDLE_VALUE, GetLastError
// set, when it cannot. `lastWrite` (may be NULL) receives the folder's
// last-write time, read through the hold.
HANDLE HoldFolder(const wchar_t *path, LONGLONG *lastWrite = nullptr);

// ---- Cached mode -----------------------------------------------------------------
// A cached launcher runs in one process from a folder that outlives the run:
// the first run unpacks it, later runs check it and load the application
// from it. Its template holds no per-run value, so every run of one build
// computes the same TargetDirectory.

// The run sequence of a cached launcher. Returns run_code's result.
int RunCachedLauncher(const unsigned char *blob, uint64_t blobLength);

// The first entry's name, relative to the folder: set by a HoldCachedFolder
// that finds the folder intact, or by unpacking.
extern wchar_t CachedLibraryName[kEntryNameCapacity];

// What a cached folder is to this run. Intact: the user's alone and every
// file of its list there with its size. Damaged: missing, or its list is
// missing or does not match it (unpacked again and replaced). Untrusted: the
// folder, or its list, could be written by another account, or is no folder
// of ours (a file, a link), or its security cannot be read: never loaded
// from, never replaced.
enum class CacheVerdict { Intact, Damaged, Untrusted };

// Holds `folder` (HoldFolder) and judges it through that hold, its list being
// `folder` + ".files": the folder's security is read on the held handle, the
// list's on the handle it is read by, and every listed name must pass
// EntryNameAllowed. Reads no content. `*held` receives the hold when the
// verdict is Intact (kept to the run's end, so that no other launcher renames
// the folder aside meanwhile), else INVALID_HANDLE_VALUE. `lastWrite` (may
// be NULL) receives the held folder's last-write time.
CacheVerdict HoldCachedFolder(const wchar_t *folder, HANDLE *held, LONGLONG *lastWrite = nullptr);
// The list part alone, for any folder and list (by path).
CacheVerdict FolderMatchesList(const wchar_t *folder, const wchar_t *listPath);

// Whether an object with this owner and DACL is the user's alone: the owner
// is `user`, SYSTEM or Administrators, the DACL is not NULL, and no ACE allows
// any write right (contents, delete, attributes, security, owner, generic
// write or all) to another account than those three and OWNER RIGHTS.
bool CacheSecurityTrusted(const void *owner, const ACL *dacl, const void *user);
// The same for an open file or folder (opened with read access), against the
// process's user; ADVAPI32 is loaded on first use. False when the security
// cannot be read.
bool CacheHandleTrusted(HANDLE object);

// Puts a folder in place for a run whose folder at TargetDirectory was found
// Damaged: unpacks into a new private staging folder beside it, lists it and
// renames it into place, replacing the damaged folder. True: TargetDirectory
// is ready and `*held` holds it. False: the folder could not be replaced (a
// running launcher holds it, or what is there is not to be trusted);
// TargetDirectory now names the staging folder, held by `*held`, the
// caller's to release and remove after the run.
bool PlaceCachedFolder(const unsigned char *blob, uint64_t blobLength, HANDLE *held);
// Unpacks into a new private staging folder for this run alone, held by
// `*held`, and points TargetDirectory at it: for a run whose folder is
// Untrusted. Touches neither that folder nor its list.
void UnpackPerRunFolder(const unsigned char *blob, uint64_t blobLength, HANDLE *held);

// Removes what launchers that are gone left beside TargetDirectory: staging
// folders of killed cold starts, per-run folders, folders renamed aside.
void RemoveCachedLeftovers(void);
// Such a leftover's path beside the folder `final`:
// ".<name of final>.<kind>-<this process's id>-<random token>".
void MakeLeftoverPath(wchar_t out[kPathCapacity], const wchar_t *final, const wchar_t *kind);
// The process id in "staging-<id>-..." or "aside-<id>-..." (what follows a
// leftover's ".<name>."), or 0.
DWORD LeftoverOwner(const wchar_t *rest);
// Whether no process of that id runs any more.
bool ProcessGone(DWORD id);

// Removes, beside the TargetDirectory of a cached run, at most one folder of
// another build of the same product that no run has used for
// kCachedVersionUnusedDays (build/cached_versions.h), with its list
// (launcher/cache_versions.cpp says which count and how it knows). `held`
// holds this run's own folder, in place; `lastWrite` is its last-write time
// as the hold read it, the stamp of its last use. `placed`: this run has
// just put the folder in place. Otherwise a stamp less than a day old ends
// the call at once, without a write or a listing; an older one is set to
// now first. Never reports, never ends the process.
void RemoveUnusedCachedVersions(HANDLE held, LONGLONG lastWrite, bool placed);
// Renames what `handle` is open on (with DELETE) to the absolute `path`,
// never over an existing entry. False, GetLastError set, when it cannot.
bool RenameThrough(HANDLE handle, const wchar_t *path);
// Whether the system names `handle` by the name `parent` (FileNameInfo of a
// folder's handle), "" and the `nameLength` characters of `name`. Under
// Wine a Unix symbolic link opens as its target whatever the flags, and is
// then named by the target's path.
bool HandleNamedInFolder(HANDLE handle, const FILE_NAME_INFO *parent, const wchar_t *name, size_t nameLength);

// The list of a folder being unpacked, built from its records as they are
// decoded: StartCachedFolderList, then NoteCachedFolderEntry for every record
// (the first is the application library; sets CachedLibraryName), then
// WriteCachedFolderList writes it to `listPath`. When the noted entries do not
// match the folder (`notedEntriesMatch` false: two records named one file),
// the list is made from the folder itself, the entry that
// ApplicationLibraryPath names first.
void StartCachedFolderList(void);
void NoteCachedFolderEntry(const wchar_t *name, uint64_t size);
void WriteCachedFolderList(const wchar_t *folder, const wchar_t *listPath, bool notedEntriesMatch);

// Deletes a folder tree made by the launcher, or a single file, as far as it
// can; never reports. Never follows a link out of the tree.
void RemoveTree(const wchar_t *path);


#endif
