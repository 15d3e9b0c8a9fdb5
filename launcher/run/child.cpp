// The Parent's half of a run: start this executable again as the Child with
// the user's arguments, wait for it, clean up, and hand back its exit code.
#include "run.h"

#include <shellapi.h>

#include "../../paths/paths.h"
#include "../../runtime/runtime.h"

wchar_t ChildCommandLine[kCommandLineCapacity];
static size_t ChildCommandLineLength;
static wchar_t ChildImagePath[kPathCapacity];

static const char kLaunchFailure[] = "Error, couldn't launch child";

// A rebuilt command line that does not fit is refused the way the system
// refuses one that is too long, so the user sees one report for both cases;
// the Child is never started with its arguments cut short.
static void AppendCommandLineCharacter(wchar_t c) {
  if (ChildCommandLineLength + 2 > kCommandLineCapacity)
    FailWithSystemError(kLaunchFailure, ERROR_FILENAME_EXCED_RANGE);
  ChildCommandLine[ChildCommandLineLength++] = c;
  ChildCommandLine[ChildCommandLineLength] = 0;
}

static void AppendRepeated(wchar_t c, size_t count) {
  for (size_t i = 0; i < count; i++) AppendCommandLineCharacter(c);
}

static bool NeedsQuoting(const wchar_t *argument) {
  for (const wchar_t *p = argument; *p; p++)
    if (*p == L' ' || *p == L'\t' || *p == L'\n' || *p == L'\v' || *p == L'"') return true;
  return false;
}

// Appends one argument to ChildCommandLine so that the C run time's split
// gives it back unchanged. Arguments without blanks, tabs, line feeds,
// vertical tabs or quotes go as they are. An empty one is written as "": left
// out, it would vanish and move every later argument up one place.
void AppendArgument(const wchar_t *argument) {
  if (!argument[0]) {
    AppendCommandLineCharacter(L'"');
    AppendCommandLineCharacter(L'"');
    return;
  }
  if (!NeedsQuoting(argument)) {
    for (const wchar_t *p = argument; *p; p++) AppendCommandLineCharacter(*p);
    return;
  }
  AppendCommandLineCharacter(L'"');
  for (const wchar_t *p = argument;;) {
    size_t backslashes = 0;
    while (*p == L'\\') backslashes++, p++;
    if (*p == 0) {
      // They stand before the closing quote: each must be escaped.
      AppendRepeated(L'\\', 2 * backslashes);
      break;
    }
    if (*p == L'"') {
      AppendRepeated(L'\\', 2 * backslashes + 1);
    } else {
      AppendRepeated(L'\\', backslashes);
    }
    AppendCommandLineCharacter(*p++);
  }
  AppendCommandLineCharacter(L'"');
}

// Empties ChildCommandLine and writes the `count` arguments into it, one
// blank between two of them.
void BuildChildCommandLine(int count, wchar_t *const *arguments) {
  ChildCommandLineLength = 0;
  ChildCommandLine[0] = 0;
  for (int i = 0; i < count; i++) {
    if (i > 0) AppendCommandLineCharacter(L' ');
    AppendArgument(arguments[i]);
  }
}

// The directory that holds the launcher, for the application: the raw own
// path cut at its last backslash ("C:" for a launcher in a drive's root).
static void PublishLauncherDirectory(void) {
  wchar_t directory[kOwnPathCapacity];
  BoundedCopy(directory, GetOwnExecutablePath(false), kOwnPathCapacity);
  wchar_t *lastBackslash = nullptr;
  for (wchar_t *p = directory; *p; p++)
    if (*p == L'\\') lastBackslash = p;
  if (lastBackslash) *lastBackslash = 0;
  SetEnvironmentValue("QELTRA_ONEFILE_DIRECTORY", directory);
}

// A module path that filled the whole buffer may have been cut short, and a
// cut path is never used.
static void FetchChildImagePath(void) {
  if (ChildImagePath[0]) return;
  DWORD length = GetModuleFileNameW(nullptr, ChildImagePath, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) EndUnreported();
}

// A start the system refuses for want of a resource of the moment is tried
// again, a few times, after a pause that grows (1.5 s in all): under heavy
// load Wine (8) refused starts with ERROR_INTERNAL_ERROR now and then;
// Windows refuses with the resource codes when memory or desktop heap runs
// short for a moment.
enum { kStartAttempts = 6 };

static bool StartRefusalPasses(DWORD code) {
  return code == ERROR_INTERNAL_ERROR || code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY ||
         code == ERROR_NO_SYSTEM_RESOURCES || code == ERROR_COMMITMENT_LIMIT;
}

// Starts the Child with the Parent's three standard handles and its current
// environment. The Parent keeps the handle from CreateProcessW for its own
// wait; the cleanup gets a duplicate through ChildProcessHandle, so either
// side can close its own without pulling a handle from under the other. The
// duplicate is published under the cleanup lock, so a console event cannot
// slip in between the start and the publication and delete the directory
// under a Child that no cleanup knows of. The Child starts suspended and is
// let run once it is in its job, so nothing it starts escapes the job.
static HANDLE StartChild(void) {
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;

  // Without the split there is nothing correct to pass on, and the only way
  // it fails is a shortage of memory: reported like a failed start.
  int count = 0;
  wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!arguments) FailWithSystemError(kLaunchFailure, GetLastError());
  arguments[0] = ChildImagePath;
  BuildChildCommandLine(count, arguments);
  LocalFree(arguments);

  PROCESS_INFORMATION process;
  ZeroMemory(&process, sizeof process);
  for (int attempt = 1;; attempt++) {
    LockCleanup();
    // A console event's cleanup has deleted the directory, and its handler
    // ends this process with STATUS_CONTROL_C_EXIT: a Child started now would
    // find no directory and might unpack again as an orphan. End the same way.
    if (ConsoleCleanupBegun) rt_exit((int)STATUS_CONTROL_C_EXIT);
    if (CreateProcessW(ChildImagePath, ChildCommandLine, nullptr, nullptr, TRUE,
                       NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED, nullptr, nullptr, &startup, &process))
      break;
    DWORD code = GetLastError();
    if (attempt == kStartAttempts || !StartRefusalPasses(code)) FailWithSystemError(kLaunchFailure, code);
    // Outside the lock: a console event meanwhile ends the Parent.
    UnlockCleanup();
    Sleep(100 * attempt);
  }
  AdmitChildToJob(process.hProcess);
  if (ResumeThread(process.hThread) == (DWORD)-1) {
    DWORD code = GetLastError();
    TerminateProcess(process.hProcess, code);
    FailWithSystemError(kLaunchFailure, code);
  }
  CloseHandle(process.hThread);
  HANDLE forCleanup = nullptr;
  // Should duplication ever fail, the cleanup cannot stop the Child; the
  // Parent still waits for it and reads its code on its own handle.
  if (DuplicateHandle(GetCurrentProcess(), process.hProcess, GetCurrentProcess(), &forCleanup,
                      0, FALSE, DUPLICATE_SAME_ACCESS))
    InterlockedExchangePointer((PVOID volatile *)&ChildProcessHandle, forCleanup);
  UnlockCleanup();
  return process.hProcess;
}

// The exit code is read on the Parent's own handle: a Child that ended by
// itself gives its real code even when a console event's cleanup ran at the
// same time, and one the cleanup terminated gives STATUS_CONTROL_C_EXIT,
// the code that cleanup ends the process with. Published before the slot is
// emptied, for a console event's cleanup that finds no Child any more.
int LaunchChildAndWait(void) {
  PublishLauncherDirectory();
  SetEnvironmentValue("QELTRA_ORIGINAL_ARGV0", rt_wargv[0]);
  FetchChildImagePath();
  // Filled here, once: the instance lookups compare with it on this thread
  // and on a console event's.
  GetOwnExecutablePath(true);

  HANDLE child = StartChild();
  DWORD exitCode = 0;
  WaitForSingleObject(child, INFINITE);
  if (!GetExitCodeProcess(child, &exitCode)) exitCode = 1;
  CloseHandle(child);
  ChildExitCode = exitCode;
  InterlockedExchange(&ChildExitCodeKnown, 1);
  HANDLE unclaimed = InterlockedExchangePointer((PVOID volatile *)&ChildProcessHandle, nullptr);
  if (unclaimed) CloseHandle(unclaimed);

  // The application may have started the launcher again: that instance runs
  // from this folder, and the folder goes only when every instance has ended.
  WaitForLauncherInstances();
  RemoveTargetDirectory();
  LiftChildJobKillLimit();
  return (int)exitCode;
}
