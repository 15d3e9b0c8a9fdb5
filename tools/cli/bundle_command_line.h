// The tool's command line: options and their checks (bundle_command_line.cpp),
// the help texts (bundle_help.cpp), the closing summary (bundle_progress.cpp)
// and the commands that bundle_main.cpp dispatches to.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bundle_tool.h"

namespace bundle {

// Wrong usage: the message, then a pointer to --help; exit status 2.
struct Usage {
  std::string message;
};

// Options of the form --name VALUE or --name=VALUE; positional arguments.
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  std::vector<std::string> flags;  // options without a value
  bool help = false;
};

// The arguments after the command; `allowed` names its options. --quiet,
// --console and --cache take no value and go to `flags`; --quiet also
// turns the progress display off. Throws Usage.
Arguments Parse(const char* command, const std::vector<std::string>& args, const std::vector<std::string>& allowed);
// The value of --name; Usage when it is missing or empty.
std::string Required(const Arguments& a, const std::string& name);
std::string Optional(const Arguments& a, const std::string& name, const std::string& fallback);
// --window-log (0 when not given) and --level, checked.
int WindowLog(const Arguments& a);
int Level(const Arguments& a);
// True once --quiet was given.
bool Quiet();

// The help texts; PrintHelp names the program as it was called.
extern const char* const kMainHelp;
extern const char* const kPackHelp;
extern const char* const kExeHelp;
extern const char* const kListHelp;
extern const char* const kExtractHelp;
extern const char* const kVerifyHelp;
extern const char* const kInfoHelp;
void PrintHelp(const char* text);

// The closing line of a successful pack or exe.
using Clock = std::chrono::steady_clock;
void PrintSummary(const char* command, const PackStats& stats, Clock::time_point started, const std::string& out);

// The `exe` command (bundle_exe.cpp).
int ExeCommand(const Arguments& a);

}  // namespace bundle
