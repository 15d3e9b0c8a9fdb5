// The job object the Child runs in: while the Parent lives it kills the
// Child and everything the Child started when the Parent's handle to it
// closes, which a Parent killed from outside does too.
#include "run.h"
#ifdef LAUNCHER_SHOWS_PROGRESS
#include "../show/show.h"
#endif

// Set once, under the cleanup lock, before the Child runs. Never closed by
// the launcher: the process's end closes it.
static HANDLE volatile ChildJob;

static bool SetChildJobLimits(HANDLE job, DWORD flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  ZeroMemory(&limits, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = flags;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
}

// The job's handle is not inheritable, so the Child never holds it: only the
// Parent's end closes it. A Parent that runs in a job which forbids another
// (or a system without nested jobs) gets a refusal here, and the Child runs
// as it would without.
void AdmitChildToJob(HANDLE process) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return;
  if (!SetChildJobLimits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK) ||
      !AssignProcessToJobObject(job, process)) {
    CloseHandle(job);
    return;
  }
  ChildJob = job;
#ifdef LAUNCHER_SHOWS_PROGRESS
  NoteChildJob(job);
#endif
}

void LiftChildJobKillLimit(void) {
  HANDLE job = ChildJob;
  if (job) SetChildJobLimits(job, JOB_OBJECT_LIMIT_BREAKAWAY_OK);
}

// ---- Other launcher instances -------------------------------------------------
// A launcher the application starts again takes the Child role and runs from
// the Parent's folder; it runs in the job as everything the application
// starts does (unless started with CREATE_BREAKAWAY_FROM_JOB: such a process
// is not seen here). Its Parent is this process, or it would not be a Child:
// role selection demands a running chain of creators up to the Parent, which
// passes through the Parent's own Child, so every such instance exists, and
// is in the job, before that Child ends.

// The job's process ids, in a fixed list: a job holding more (helpers the
// application left running) is seen in part.
enum { kJobListCapacity = 512 };
union JobProcessList {
  JOBOBJECT_BASIC_PROCESS_ID_LIST list;
  unsigned char bytes[sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + (kJobListCapacity - 1) * sizeof(ULONG_PTR)];
};

// Opens up to `capacity` processes of the job that still run this executable,
// each checked to be in the job through its handle (an id may have been
// handed out again since the list was taken). Returns how many.
static int OpenLauncherInstances(HANDLE *instances, int capacity) {
  HANDLE job = ChildJob;
  if (!job) return 0;
  JobProcessList processes;
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &processes, sizeof processes, nullptr) &&
      GetLastError() != ERROR_MORE_DATA)
    return 0;
  DWORD listed = processes.list.NumberOfProcessIdsInList;
  if (listed > kJobListCapacity) listed = kJobListCapacity;
  const ULONG_PTR *ids = processes.list.ProcessIdList;
  int count = 0;
  for (DWORD i = 0; i < listed && count < capacity; i++) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                 FALSE, (DWORD)ids[i]);
    if (!process) continue;
    BOOL inJob = FALSE;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT && IsProcessInJob(process, job, &inJob) && inJob &&
        RunsOwnExecutable(process))
      instances[count++] = process;
    else
      CloseHandle(process);
  }
  return count;
}

static void CloseAll(HANDLE *handles, int count) {
  for (int i = 0; i < count; i++) CloseHandle(handles[i]);
}

// An instance may start another before it ends: the job is listed again
// after every end.
void WaitForLauncherInstances(void) {
  HANDLE instances[MAXIMUM_WAIT_OBJECTS];
  for (;;) {
    int count = OpenLauncherInstances(instances, MAXIMUM_WAIT_OBJECTS);
    if (count == 0) return;
    if (WaitForMultipleObjects((DWORD)count, instances, FALSE, INFINITE) == WAIT_FAILED) Sleep(100);
    CloseAll(instances, count);
  }
}

// Two rounds: one started by an instance just before it was ended is ended
// too. No new Child-role instance can appear once the Parent's own Child has
// ended (its chain of creators would pass through it).
void StopLauncherInstances(ULONGLONG deadline) {
  HANDLE instances[MAXIMUM_WAIT_OBJECTS];
  for (int round = 0; round < 2; round++) {
    int count = OpenLauncherInstances(instances, MAXIMUM_WAIT_OBJECTS);
    if (count == 0) return;
    ULONGLONG now = GetTickCount64();
    WaitForMultipleObjects((DWORD)count, instances, TRUE, deadline > now ? (DWORD)(deadline - now) : 0);
    for (int i = 0; i < count; i++) {
      if (WaitForSingleObject(instances[i], 0) == WAIT_OBJECT_0) continue;
      TerminateProcess(instances[i], STATUS_CONTROL_C_EXIT);
      WaitForSingleObject(instances[i], 2000);
    }
    CloseAll(instances, count);
  }
}
