// What every room of the launcher shares, below all of them but the runtime:
// the buffer capacities, the process-wide state, the fatal operations and
// the bounded copies. Nothing here calls upward: bundle/ and paths/ build on
// this header alone.
#ifndef COMMON_COMMON_H
#define COMMON_COMMON_H

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

// ---- Buffer capacities, in characters, the terminating NUL included ---------
// (The entry name's is the record format's: kEntryNameCapacity, bundle/bundle.h.)
enum : size_t {
  kPathCapacity = 4096,            // TargetDirectory, entry path, library path
  kOwnPathCapacity = 4097,         // raw and resolved slot of the own path
  kRoleLookupCapacity = 2048,      // image path looked up by SelectLaunchRole
  kCommandLineCapacity = 32768,    // ChildCommandLine
  kEnvironmentValueCapacity = 32768,
  kEnvironmentNameCapacity = 40,
};

enum class LaunchRole { Parent, Child };

// ---- Process-wide state (zero at start; common/state.cpp) ----------------------
// One home for all of it: the unpacking (bundle/), the fatal operations, the
// Parent's supervision and its cleanup, which runs on the console handler's
// thread, all read it.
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

// ---- Fatal operations (common/fatal.cpp) --------------------------------------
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

// ---- Bounded copies (common/bounded.cpp) ---------------------------------------
// `capacity` counts the terminating NUL. A text that does not fit is never
// stored cut short: the process ends (EndUnreported).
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


// ---- Under Wine (common/wine_unix.cpp) -----------------------------------------
// Wine shows an access list made from the Unix mode in which the group's
// bits never appear; these see and set the mode itself. On Windows they do
// nothing: the first two give false and null, the last true.
bool RunningUnderWine(void);
// Under Wine, attributes whose descriptor Wine turns into a mode for the
// user alone (0700 for a folder, 0600 for a file); null elsewhere, where the
// caller's own descriptor (or none) stays as it was.
SECURITY_ATTRIBUTES *WineOwnerOnlySecurity(bool folder);
// Under Wine on Linux, whether the Unix mode of the file or folder `object`
// is open on lets neither the group nor others write (false when it cannot
// be read); true elsewhere.
bool UnixModeClosedToOthers(HANDLE object);

#endif
