// The tool's options: parsing and the checks of the numbers they give.
#include <cstdlib>

#include "cli/bundle_command_line.h"

namespace bundle {

namespace {
// Set by Parse and never cleared, so --quiet holds for the rest of the process.
bool g_quiet = false;
}  // namespace

bool Quiet() { return g_quiet; }

Arguments Parse(const char* command, const std::vector<std::string>& args, const std::vector<std::string>& allowed) {
  Arguments a;
  size_t argc = args.size();
  for (size_t i = 0; i < argc; ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      a.help = true;
      continue;
    }
    // Whole-word matches, tested before the general "--" branch, which would otherwise take the
    // next argument as the flag's value.
    if (arg == "--quiet" || arg == "-q" || arg == "--console" || arg == "--cache" ||
        arg == "--require-signed" || arg == "--import-shell" || arg == "--no-progress") {
      std::string flag = arg == "-q" ? "quiet" : arg.substr(2);
      bool allowed_here = false;
      for (const auto& n : allowed) allowed_here |= n == flag;
      if (!allowed_here) throw Usage{std::string("`") + command + "` has no --" + flag};
      a.flags.push_back(flag);
      if (flag == "quiet") {
        g_quiet = true;
        ProgressTurnOff();
      }
      continue;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2), value;
      // The first '=' splits: --spec=a=b gives the name spec and the value a=b.
      size_t eq = name.find('=');
      bool inline_value = eq != std::string::npos;
      if (inline_value) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      bool known = false;
      for (const auto& n : allowed) known |= n == name;
      if (!known) throw Usage{std::string("unknown option '--") + name + "' for `" + command + "`"};
      if (!inline_value) {
        if (i + 1 >= argc) throw Usage{"--" + name + " needs a value"};
        // The next argument is taken whatever it looks like: `--app --help` sets app to "--help"
        // and asks for no help.
        value = args[++i];
      }
      if (a.options.count(name)) throw Usage{"--" + name + " is given twice"};
      a.options[name] = value;
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

std::string Required(const Arguments& a, const std::string& name) {
  auto it = a.options.find(name);
  if (it == a.options.end() || it->second.empty()) throw Usage{"--" + name + " is required"};
  return it->second;
}

std::string Optional(const Arguments& a, const std::string& name, const std::string& fallback) {
  auto it = a.options.find(name);
  return it == a.options.end() ? fallback : it->second;
}

int WindowLog(const Arguments& a) {
  // 0 can stand for "not given" because it lies below the lowest accepted value, 10.
  if (!a.options.count("window-log")) return 0;
  std::string text = a.options.at("window-log");
  char* end = nullptr;
  long log = strtol(text.c_str(), &end, 10);
  // "20x" leaves end on the x and is refused. Empty text leaves *end at zero, hence its own test.
  // A number too large for long comes back as LONG_MAX or LONG_MIN, and the range test refuses it.
  if (text.empty() || *end || log < kMinWindowLog || log > kMaxWindowLog)
    throw Usage{"--window-log must be a number from 10 to 27 (a window of 2^N bytes)"};
  return static_cast<int>(log);
}

int Level(const Arguments& a) {
  // The default passes through the same parsing and range check as a given level, so kDefaultLevel
  // must itself lie in 1 to 22.
  std::string text = Optional(a, "level", std::to_string(kDefaultLevel));
  char* end = nullptr;
  long level = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || level < 1 || level > 22) throw Usage{"--level must be a number from 1 to 22"};
  return static_cast<int>(level);
}

}  // namespace bundle
