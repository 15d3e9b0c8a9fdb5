// The tool's entry: the command line in UTF-8 (on Windows from the wide
// arguments, once), and the dispatch to the commands.
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/bundle_command_line.h"
#include "bundle_tool.h"
#include "fs/file_system.h"
#include "cli/tool_output.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace bundle {

namespace {

// The command being run, for messages.
const char* g_command = "";

// Faults end in two ways here: a missing or malformed option throws Usage, which Main turns into
// kExitUsage, while an output path that OutputFault objects to is reported at once and gives
// kExitRefused.
int PackCommandLine(const Arguments& a) {
  // Taken first, so that the time given to PrintSummary also covers the checks before packing.
  Clock::time_point started = Clock::now();
  PackRequest r;
  PackStats stats;
  r.app_dir = Required(a, "app");
  r.main_name = Required(a, "main");
  r.out_path = Required(a, "out");
  r.level = Level(a);
  r.window_log = WindowLog(a);
  // Points to a local of this function, so it is good only until the return; PrintSummary reads it
  // after PackCommand is done.
  r.stats = &stats;
  std::string why = OutputFault(r.out_path, r.app_dir);
  if (!why.empty()) {
    Complain("pack", "%s", why.c_str());
    return kExitRefused;
  }
  int status = PackCommand(r);
  if (status == kExitOk && !Quiet()) PrintSummary("pack", stats, started, r.out_path);
  return status;
}

// `args` without the program's name.
int Dispatch(const std::vector<std::string>& args) {
  // Must come before args[0], which does not exist in an empty list.
  if (args.empty()) throw Usage{"a command is needed"};
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    PrintHelp(kMainHelp);
    return kExitOk;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Static because g_command keeps a pointer into these strings, and Main's handlers read it after
  // Dispatch has been left by an exception. An unknown command matches none, so its message names
  // the program alone.
  static const std::string known[] = {"pack", "exe", "list", "extract", "verify", "info"};
  for (const auto& k : known)
    if (command == k) g_command = k.c_str();
  if (command == "pack") {
    Arguments a = Parse("pack", rest, {"app", "main", "out", "level", "window-log", "quiet"});
    // Help is answered before the positional and required checks, so `pack --help` works without
    // --app. Parse has run by then, so an unknown option beside --help is still an error.
    if (a.help) return PrintHelp(kPackHelp), kExitOk;
    if (!a.positional.empty()) throw Usage{"unexpected argument '" + a.positional[0] + "'"};
    return PackCommandLine(a);
  }
  if (command == "exe") {
    // Being listed only permits a name; Parse itself decides which take no value. Of these, quiet,
    // console, cache, require-signed, import-shell and no-progress do not.
    Arguments a = Parse("exe", rest,
                        {"app", "main", "out", "level", "window-log", "product", "company", "version", "spec",
                         "description", "company-name", "copyright", "comments", "quiet", "icon", "console", "cache",
                         "require-signed", "stack-reserve", "import-shell", "splash", "splash-text", "splash-timeout",
                         "no-progress", "test-image-limit", "test-file-limit"});
    if (a.help) return PrintHelp(kExeHelp), kExitOk;
    if (!a.positional.empty()) throw Usage{"unexpected argument '" + a.positional[0] + "'"};
    return ExeCommand(a);
  }
  if (command == "info") {
    Arguments a = Parse("info", rest, {});
    if (a.help) return PrintHelp(kInfoHelp), kExitOk;
    if (a.positional.size() != 1) throw Usage{"`info` takes one FILE.exe, blob or folder"};
    fs::Entry entry;
    // An empty result from Examine means success. A path that cannot be examined falls through to
    // InfoCommand.
    if (fs::Examine(a.positional[0], entry).empty() && entry.kind == fs::Kind::kFolder)
      return ContentsInfoCommand(a.positional[0]);
    return InfoCommand(a.positional[0]);
  }
  if (command == "list") {
    Arguments a = Parse("list", rest, {});
    if (a.help) return PrintHelp(kListHelp), kExitOk;
    if (a.positional.size() != 1) throw Usage{"`list` takes one FILE"};
    return ListCommand(a.positional[0]);
  }
  if (command == "verify") {
    Arguments a = Parse("verify", rest, {"against"});
    if (a.help) return PrintHelp(kVerifyHelp), kExitOk;
    if (a.positional.size() != 1) throw Usage{"`verify` takes one FILE"};
    std::string against = Optional(a, "against", "");
    fs::Entry entry;
    // The folder check applies only when --against was given; a plain verify passes the fallback
    // on.
    if (a.options.count("against") && (!fs::Examine(against, entry).empty() || entry.kind != fs::Kind::kFolder))
      throw Usage{"--against '" + DisplayPath(against) + "' is not a folder"};
    return VerifyCommand(a.positional[0], against);
  }
  if (command == "extract") {
    Arguments a = Parse("extract", rest, {"to"});
    if (a.help) return PrintHelp(kExtractHelp), kExitOk;
    if (a.positional.size() != 1) throw Usage{"`extract` takes one FILE"};
    // Required runs while the arguments are evaluated, so a missing --to throws before
    // ExtractCommand starts.
    return ExtractCommand(a.positional[0], Required(a, "to"));
  }
  throw Usage{"unknown command '" + command + "'"};
}

int Main(const std::vector<std::string>& argv) {
  // Set outside the try block because the handlers and PrintHelp need the name. An argv without
  // even a program name is allowed for here and in the next line.
  SetProgramName(argv.empty() ? "" : argv[0]);
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  try {
    return Dispatch(args);
  } catch (const Usage& u) {
    const std::string& name = ProgramName();
    // `pack` without --app gives "NAME pack: --app is required" and then the hint. The joined hint
    // is a temporary that lives until PrintError returns, so its c_str() stays valid for the call.
    PrintError("%s%s%s: %s\n%s", name.c_str(), *g_command ? " " : "", g_command, u.message.c_str(),
               (args.empty() ? "Run `" + name + " --help` for the usage.\n"
                             : "Run `" + name + " --help` or `" + name + " COMMAND --help` for the usage.\n")
                   .c_str());
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    // Inputs are checked before what they size is allocated; this is the
    // last guard: a refusal with a message, never an abort.
    PrintError("%s%s%s: not enough memory for this input; refused\n", ProgramName().c_str(), *g_command ? " " : "",
               g_command);
    return kExitRefused;
  } catch (const std::length_error&) {
    // Strings and vectors throw this, not bad_alloc, when a requested size exceeds what they can
    // ever hold.
    PrintError("%s%s%s: this input asks for more memory than can be allocated; refused\n", ProgramName().c_str(),
               *g_command ? " " : "", g_command);
    return kExitRefused;
  }
}

}  // namespace
}  // namespace bundle

#ifdef _WIN32
// The wide command line, turned into UTF-8 once: every name the user gives
// reaches the file system unchanged, whatever the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  // wchar_t has 16 bits on Windows, so the cast below keeps every UTF-16 unit as it is.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.push_back(bundle::ReadableUtf8(std::u16string(reinterpret_cast<const char16_t*>(argv[i]))));
  return bundle::Main(args);
}
#else
// Outside Windows the argument bytes are passed on unconverted.
int main(int argc, char** argv) { return bundle::Main(std::vector<std::string>(argv, argv + argc)); }
#endif
