// Printing for the tools (tool_output.h).
#include "cli/tool_output.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace bundle {

namespace {

std::string g_program = "bundle";

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return "";
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

void Write(FILE* stream, const std::string& text) {
#ifdef _WIN32
  // A console shows UTF-16; a pipe or file gets the UTF-8 bytes. (Under
  // Wine the tests read pipes: what its console shows is not checked.)
  HANDLE console = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode;
  if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::vector<wchar_t> wide(static_cast<size_t>(units) + 1);
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    fflush(stream);
    DWORD written;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(units), &written, nullptr);
    return;
  }
#endif
  // Text mode: a Windows pipe or file gets "\r\n" line ends, as from other
  // Windows programs.
  fwrite(text.data(), 1, text.size(), stream);
  fflush(stream);
}

}  // namespace

void SetProgramName(const std::string& argv0) {
  size_t slash = argv0.find_last_of(
#ifdef _WIN32
      "/\\"
#else
      "/"
#endif
  );
  std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  if (!name.empty()) g_program = name;
}

const std::string& ProgramName() { return g_program; }

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stdout, Format(format, args));
  va_end(args);
}

void PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stderr, Format(format, args));
  va_end(args);
}

void Complain(const char* command, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stderr, g_program + " " + command + ": " + Format(format, args) + "\n");
  va_end(args);
}

void PrintText(const std::string& text) { Write(stdout, text); }
void PrintErrorText(const std::string& text) { Write(stderr, text); }

bool ErrorIsTerminal() {
#ifdef _WIN32
  // The status line needs the console's escape sequences (Windows 10 and
  // later); without them it is left out.
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  return GetConsoleMode(console, &mode) &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING ||
          SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING));
#else
  return isatty(STDERR_FILENO);
#endif
}

}  // namespace bundle
