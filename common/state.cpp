// The launcher's process-wide state, zero at start.
#include "common.h"

// Carries paths and flags between unpacking and failure handling.
wchar_t TargetDirectory[kPathCapacity];
// Still empty after unpacking means decoding failed.
wchar_t ApplicationLibraryPath[kPathCapacity];
volatile LONG UnpackStarted;
HANDLE volatile ChildProcessHandle;
volatile LONG TargetDirectoryCreated;
HANDLE volatile TargetDirectoryHold;
// Once nonzero, ClaimProcessEnd never returns.
volatile LONG ConsoleCleanupBegun;
volatile DWORD ChildExitCode;
volatile LONG ChildExitCodeKnown;
