// The job object the Child runs in: while the Parent lives it kills the
// Child and everything the Child started when the Parent's handle to it
// closes, which a Parent killed from outside does too.
#include "launcher.h"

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
}

void LiftChildJobKillLimit(void) {
  HANDLE job = ChildJob;
  if (job) SetChildJobLimits(job, JOB_OBJECT_LIMIT_BREAKAWAY_OK);
}
