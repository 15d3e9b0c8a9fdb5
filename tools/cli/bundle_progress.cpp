// What the tool shows while it works: the updating status line on a
// terminal, and the closing summary of pack and exe.
#include <chrono>
#include <cstdio>
#include <string>

#include "cli/bundle_command_line.h"
#include "bundle_tool.h"
#include "cli/tool_output.h"

namespace bundle {

namespace {
// Draws a single status line on stderr that rewrites itself, and prints the closing summary
// through Print. ProgressUpdate measures its delays from the shared start and last times;
// ProgressClear erases the line and re-arms the start, so the next stretch of work gets its own
// quiet period. ProgressTurnOff holds for the rest of the process.
bool g_progress_shown = false;
bool g_progress_off = false;
bool g_progress_started = false;
Clock::time_point g_progress_start, g_progress_last;

std::string Megabytes(uint64_t bytes) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
  return buf;
}
}  // namespace

void ProgressUpdate(const char* label, uint64_t done, uint64_t total, uint64_t other, const char* other_label) {
  // Asked once and kept, since the answer may involve switching the console's mode on Windows.
  static const bool terminal = ErrorIsTerminal();
  if (!terminal || g_progress_off) return;
  Clock::time_point now = Clock::now();
  // The first call only starts the clock and draws nothing.
  if (!g_progress_started) {
    g_progress_started = true;
    g_progress_start = g_progress_last = now;
    return;
  }
  // Quiet for short work; then at most ten updates a second.
  if (now - g_progress_start < std::chrono::milliseconds(300) || now - g_progress_last < std::chrono::milliseconds(100))
    return;
  g_progress_last = now;
  // A total of zero shows 0% instead of dividing by it.
  unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 0;
  std::string line = std::string(label) + ": " + Megabytes(done) + " of " + Megabytes(total) + " (" +
                     std::to_string(percent) + "%)";
  if (other_label) line += ", " + Megabytes(other) + " " + other_label;
  PrintErrorText("\r\033[K" + line);
  g_progress_shown = true;
}

void ProgressClear() {
  // Guarded so that a piped stderr gets no escape sequence.
  if (g_progress_shown) PrintErrorText("\r\033[K");
  g_progress_shown = false;
  g_progress_started = false;
}

void ProgressTurnOff() { g_progress_off = true; }

void PrintSummary(const char* command, const PackStats& stats, Clock::time_point started, const std::string& out) {
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // 30 MB of content in a 10 MB blob gives 3.00; an empty blob gives 0.
  double ratio = stats.blob_bytes ? static_cast<double>(stats.content_bytes) / stats.blob_bytes : 0;
  Print("%s %s: wrote '%s': %llu %s, %s, blob %s (ratio %.2f), %.1f s\n", ProgramName().c_str(), command,
        DisplayPath(out).c_str(), static_cast<unsigned long long>(stats.files), stats.files == 1 ? "file" : "files",
        Megabytes(stats.content_bytes).c_str(),
        Megabytes(stats.blob_bytes).c_str(), ratio, seconds);
}

}  // namespace bundle
