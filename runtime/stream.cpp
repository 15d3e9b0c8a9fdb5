// Standard output and standard error in text mode, over the process's
// standard handles.
#include <windows.h>

#include "runtime.h"

namespace {

struct Stream {
  DWORD which;        // STD_OUTPUT_HANDLE or STD_ERROR_HANDLE
  bool opened;
  HANDLE handle;      // NULL when the process has none
  bool buffered;      // standard output to a file or pipe
  size_t used;
  char buffer[4096];
};

Stream g_out = {STD_OUTPUT_HANDLE, false, nullptr, false, 0, {}};
Stream g_err = {STD_ERROR_HANDLE, false, nullptr, false, 0, {}};

Stream *Open(RtStream which) {
  Stream *s = which == RT_STDOUT ? &g_out : &g_err;
  if (!s->opened) {
    s->opened = true;
    HANDLE h = GetStdHandle(s->which);
    s->handle = (h == INVALID_HANDLE_VALUE) ? nullptr : h;
    s->buffered = s->handle && which == RT_STDOUT && GetFileType(s->handle) != FILE_TYPE_CHAR;
  }
  return s;
}

void Drain(Stream *s) {
  size_t done = 0;
  while (done < s->used) {
    DWORD written = 0;
    if (!WriteFile(s->handle, s->buffer + done, (DWORD)(s->used - done), &written, nullptr) || !written) break;
    done += written;
  }
  s->used = 0;
}

void PutByte(Stream *s, char c) {
  if (s->used == sizeof s->buffer) Drain(s);
  s->buffer[s->used++] = c;
}

void Write(RtStream which, const char *text, size_t length) {
  Stream *s = Open(which);
  if (!s->handle) return;
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '\n') PutByte(s, '\r');
    PutByte(s, text[i]);
  }
  if (!s->buffered) Drain(s);
}

}  // namespace

void rt_flush(RtStream which) {
  Stream *s = Open(which);
  if (s->handle) Drain(s);
}

void rt_puts(const char *text) {
  size_t n = 0;
  while (text[n]) n++;
  Write(RT_STDOUT, text, n);
  Write(RT_STDOUT, "\n", 1);
}

void rt_fprintf(RtStream stream, const char *format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  size_t length = rt_vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < sizeof small) {
    Write(stream, small, length);
    return;
  }
  // Long paths in a message: format again into a heap block of the full size.
  char *large = (char *)HeapAlloc(GetProcessHeap(), 0, length + 1);
  if (!large) {
    Write(stream, small, sizeof small - 1);
    return;
  }
  va_start(args, format);
  rt_vsnprintf(large, length + 1, format, args);
  va_end(args);
  Write(stream, large, length);
}
