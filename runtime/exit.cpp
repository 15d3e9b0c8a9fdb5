// The two ways a process ends through the run time.
#include <windows.h>

#include "runtime.h"

void rt_exit(int status) {
  rt_flush(RT_STDOUT);
  rt_flush(RT_STDERR);
  ExitProcess((UINT)status);
}

// The Microsoft run time's abort ends with status 3 and runs nothing on the
// way out; buffered output is lost (standard error is never buffered).
void rt_abort(void) { TerminateProcess(GetCurrentProcess(), RT_ABORT_STATUS); ExitProcess(RT_ABORT_STATUS); }
