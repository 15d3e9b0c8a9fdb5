// The fatal operations: every failure the launcher detects ends here.
#include "common.h"

#include "../runtime/runtime.h"

// The thread ending the process through the fatal operations, or 0.
static volatile LONG EndingThread;

// The process is ended once, by one thread, and only when no console event's
// cleanup has begun. A failure after that cleanup began is its doing (it
// deletes the folder under the unpacking) and is not reported: the handler,
// which never fails, ends the Parent with the event's status. A cached cold
// start unpacks on three threads, and two may fail at once: the streams'
// buffers are not shared safely, so the first thread to get here ends the
// process and any other waits for that end, silent.
void ClaimProcessEnd(void) {
  if (ConsoleCleanupBegun)
    for (;;) Sleep(INFINITE);
  LONG self = (LONG)GetCurrentThreadId();
  LONG owner = InterlockedCompareExchange(&EndingThread, self, 0);
  if (owner != 0 && owner != self)
    for (;;) Sleep(INFINITE);
}

void FailWithMessage(const char *message) {
  ClaimProcessEnd();
  rt_puts(message);
  rt_exit(kFailureStatus);
}

// One line on standard error: the message, the code in decimal (signed, so
// codes from 0x80000000 up print negative) and the system's English text.
// Only US English is asked for: a system without it gives "(null)".
void PrintSystemError(const char *message, DWORD code) {
  char *text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0x0409, (LPSTR)&text, 0, nullptr);
  if (length > 0) {
    for (DWORD i = length; i-- > 0 && (text[i] == '\r' || text[i] == '\n');) text[i] = 0;
  } else {
    text = nullptr;
  }
  rt_fprintf(RT_STDERR, "%s ([Error %ld] %s)\n", message, (long)(int32_t)code, text);
}

void FailWithSystemError(const char *message, DWORD code) {
  ClaimProcessEnd();
  PrintSystemError(message, code);
  rt_exit(kFailureStatus);
}

void FailOpenForWriting(const wchar_t *path) {
  ClaimProcessEnd();
  rt_fprintf(RT_STDERR, "Error, failed to open '%ls' for writing.\n", path);
  rt_exit(kFailureStatus);
}

void FailSpecExpansion(const wchar_t *spec) {
  ClaimProcessEnd();
  rt_fprintf(RT_STDERR, "Error, couldn't runtime expand spec '%ls'.\n", spec);
  rt_abort();
}

void EndUnreported(void) {
  ClaimProcessEnd();
  rt_exit(kFailureStatus);
}
