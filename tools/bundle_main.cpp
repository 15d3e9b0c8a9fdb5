// Command line of the bundle tool, progress display, and the `exe` command
// that packs a folder and links a launcher executable around it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bundle_tool.h"
#include "launcher_exe.h"

#ifndef BUNDLE_SOURCE_ROOT
#error "BUNDLE_SOURCE_ROOT must name the source tree"
#endif

namespace bundle {

// ---- progress ----

namespace {
using Clock = std::chrono::steady_clock;
// True while a progress line is on the terminal, so ProgressClear erases only what ProgressUpdate
// has drawn.
bool g_progress_shown = false;
// Set by ProgressTurnOff and not reset in this file: once off, progress stays off for the whole
// run.
bool g_progress_off = false;
// False until the first ProgressUpdate of a piece of work. ProgressClear sets it back, so the next
// piece gets its own quiet period.
bool g_progress_started = false;
Clock::time_point g_progress_start, g_progress_last;

// Decimal megabytes with one digit after the point: 1,500,000 bytes give "1.5 MB", not a figure in
// units of 2^20.
std::string Megabytes(uint64_t bytes) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
  return buf;
}
}  // namespace

// Draws one line on stderr and overwrites it in place. The first call only starts the clock, so
// callers may report as often as they like from a tight loop. `other` is shown only when
// other_label is not null.
void ProgressUpdate(const char* label, uint64_t done, uint64_t total, uint64_t other, const char* other_label) {
  // Asked once per process. With stderr sent to a file or a pipe nothing is drawn, which keeps the
  // control sequences out of logs.
  static const bool terminal = isatty(STDERR_FILENO);
  if (!terminal || g_progress_off) return;
  Clock::time_point now = Clock::now();
  if (!g_progress_started) {
    g_progress_started = true;
    // Both times start equal, so the 300 ms wait below decides when the first line appears; after
    // that the 100 ms spacing does.
    g_progress_start = g_progress_last = now;
    return;
  }
  // Quiet for short work; then at most ten updates a second.
  if (now - g_progress_start < std::chrono::milliseconds(300) || now - g_progress_last < std::chrono::milliseconds(100))
    return;
  g_progress_last = now;
  // A total of 0 gives 0 percent instead of a division by zero. For 5,000,000 of 20,000,000 bytes
  // this is 500,000,000 / 20,000,000 = 25.
  unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 0;
  std::string line = std::string(label) + ": " + Megabytes(done) + " of " + Megabytes(total) + " (" +
                     std::to_string(percent) + "%)";
  if (other_label) line += ", " + Megabytes(other) + " " + other_label;
  // The carriage return goes back to the first column and the escape sequence erases to the end of
  // the line, so a shorter line leaves no rest of a longer one. There is no newline, hence the
  // flush.
  fprintf(stderr, "\r\033[K%s", line.c_str());
  fflush(stderr);
  g_progress_shown = true;
}

// Removes the progress line, so that text printed next starts in an empty line, and ends the
// current piece of work. Calling it when nothing was drawn prints nothing.
void ProgressClear() {
  if (g_progress_shown) {
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
  }
  g_progress_shown = false;
  g_progress_started = false;
}

void ProgressTurnOff() { g_progress_off = true; }

namespace {

// The folder part of a path as given ("." for a bare name).
std::string FolderOf(const std::string& path) {
  // "d/app.exe" gives "d", "app.exe" gives ".", and "/app.exe" gives "/", since the part before
  // its slash would be empty.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The absolute path with symbolic links resolved, or "" when the path cannot be resolved; callers
// test for that.
std::string RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, so it has to be freed after the
  // copy.
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return "";
  std::string out = real;
  free(real);
  return out;
}

}  // namespace

// Returns the reason why `out` cannot be written, or "". It creates nothing, so both `pack` and
// `exe` call it before the long work of packing. The tests go from the path's spelling to the file
// and then to its folder, so the message names the most direct cause.
std::string OutputFault(const std::string& out, const std::string& app_dir) {
  std::string shown = "'" + DisplayPath(out) + "'";
  if (out.empty() || out.back() == '/') return "--out " + shown + " must name a file, not a folder";
  struct stat info;
  // A failing stat is no fault here: the output normally does not exist yet. An existing regular
  // file is accepted too, since it gets replaced.
  if (stat(out.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode))
      return "--out " + shown + " is an existing folder; name the file to write, for instance " +
             DisplayPath(out + "/app.exe");
    if (!S_ISREG(info.st_mode)) return "--out " + shown + " exists and is not a regular file";
  }
  std::string folder = FolderOf(out);
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return "--out " + shown + ": cannot create it, the folder '" + DisplayPath(folder) + "' " +
           (errno == ENOENT ? "does not exist; create that first" : "is not a folder");
  // Creating or renaming an entry needs both write and search permission on the folder; permission
  // on an existing output file does not matter.
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return "--out " + shown + ": cannot write into the folder '" + DisplayPath(folder) + "': " + strerror(errno);
  // Comparing resolved paths also finds an output that reaches the application folder through a
  // symbolic link, ".." or a relative spelling.
  std::string real_app = RealPath(app_dir), real_folder = RealPath(folder);
  // The slash added to the prefix keeps siblings apart. With the application in /a/app, /a/app/sub
  // begins with "/a/app/" and is refused, while /a/app2 does not and passes. If either path cannot
  // be resolved, this test is skipped.
  if (!real_app.empty() && !real_folder.empty() &&
      (real_folder == real_app || real_folder.compare(0, real_app.size() + 1, real_app + "/") == 0))
    return "--out " + shown + " lies inside the application folder '" + DisplayPath(app_dir) +
           "', so the next build would pack it too; write it elsewhere";
  return "";
}

// Tests the last component only, because the folders above it belong to the system the tool runs
// on. Returns "" for a usable name. ExeCommand calls it after OutputFault, which has already
// refused an empty path or a trailing slash, so the base name is not empty.
std::string WindowsFileNameFault(const std::string& out) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is taken whole.
  std::string base = out.substr(out.rfind('/') + 1);
  std::u16string name;
  std::string rule;
  // The conversion has to come first, as the other two tests read `name`. A backslash is an
  // ordinary character in a file name here but a separator on Windows, so it gets a message of its
  // own.
  if (!Utf8ToUtf16(base, name)) rule = "it is not valid UTF-8";
  else if (name.find(u'\\') != std::u16string::npos) rule = "it contains '\\'";
  else rule = NameRuleBroken(name);
  if (rule.empty()) return "";
  return "--out '" + DisplayPath(out) + "': Windows cannot use '" + DisplayPath(base) + "' as a file name: " + rule +
         "; choose another name";
}

namespace {

// The closing line of a successful pack or exe.
void PrintSummary(const char* command, const PackStats& stats, double seconds, const std::string& out) {
  // Content divided by blob: 30,000,000 bytes packed into 10,000,000 print as 3.00. An empty blob
  // prints 0.00 instead of dividing by zero.
  double ratio = stats.blob_bytes ? static_cast<double>(stats.content_bytes) / stats.blob_bytes : 0;
  printf("bundle %s: wrote '%s': %llu files, %s, blob %s (ratio %.2f), %.1f s\n", command,
         DisplayPath(out).c_str(), static_cast<unsigned long long>(stats.files),
         Megabytes(stats.content_bytes).c_str(), Megabytes(stats.blob_bytes).c_str(), ratio, seconds);
  fflush(stdout);
}

// The clock is a steady one, so a change of the system time during a long pack does not distort
// the result.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- help ----

const char* const kMainHelp =
    "usage: bundle COMMAND [OPTIONS]\n"
    "\n"
    "Packs an application folder into a bundle blob for the launcher, builds a\n"
    "launcher executable around it, and inspects blobs and executables.\n"
    "\n"
    "commands:\n"
    "  pack     pack a folder into a bundle blob\n"
    "  exe      pack a folder and link a launcher executable around it\n"
    "  list     print the files of a blob or launcher executable\n"
    "  extract  write the files of a blob or launcher executable into a folder\n"
    "  verify   check a blob or launcher executable thoroughly\n"
    "  info     describe a launcher executable\n"
    "\n"
    "`bundle COMMAND --help` describes a command.\n"
    "\n"
    "exit status: 0 success; 1 input refused, damaged bundle or failed step\n"
    "(the message says which file and which rule); 2 wrong usage.\n";

// The limits and defaults are typed into this text, not taken from kDefaultLevel, kMinWindowLog
// and kMaxWindowLog; a change of those constants needs a change here and in the messages of Level
// and WindowLog.
const char* const kPackHelp =
    "usage: bundle pack --app DIR --main NAME.dll --out FILE [--level N]\n"
    "                   [--window-log N] [--quiet]\n"
    "\n"
    "Packs every file below DIR into one bundle blob at FILE: the magic \"QVJ\",\n"
    "one zstd frame (no content size, no checksum) of the records, two zero\n"
    "bytes and the 8-byte trailer.\n"
    "\n"
    "  --app DIR        the application folder\n"
    "  --main NAME.dll  the application library, a .dll directly in DIR (its\n"
    "                   case need not match, as on Windows); it becomes the\n"
    "                   first record\n"
    "  --out FILE       the blob to write (replaced atomically; nothing is left\n"
    "                   behind on failure)\n"
    "  --level N        zstd level 1..22 (default 19; decoding speed does not\n"
    "                   depend on it)\n"
    "  --window-log N   the frame's window, 2^N bytes, N from 10 to 27 (default:\n"
    "                   the smallest window that holds all the records, at most\n"
    "                   2^27). A running application holds its decoder's window\n"
    "                   for its whole life: 2^27 is 128 MiB\n"
    "  --quiet          no progress display and no closing summary line\n"
    "\n"
    "Order: the library first, then the other files sorted by folder and then\n"
    "by name (UTF-16 code unit order), so the same folder gives the same bytes.\n"
    "Symbolic links to regular files are carried with their target's content;\n"
    "links to folders, dangling links and special files are refused. Empty\n"
    "folders cannot be carried and are left out with a warning.\n"
    "\n"
    "Names are refused unless they are valid UTF-8, at most 1023 UTF-16 units\n"
    "long, unique ignoring case, free of \\ : < > \" | ? * and control characters,\n"
    "without components ending in '.' or ' ' and without Windows device names\n"
    "(CON, NUL, COM1...).\n";

const char* const kExeHelp =
    "usage: bundle exe --app DIR --main NAME.dll --product NAME --out FILE.exe\n"
    "                  [--version X.Y.Z] [--spec TEMPLATE] [--level N] [--window-log N]\n"
    "                  [--company TEXT]\n"
    "                  [--description TEXT] [--company-name TEXT] [--copyright TEXT]\n"
    "                  [--comments TEXT] [--icon FILE.ico] [--console] [--cache] [--quiet]\n"
    "\n"
    "Packs DIR as `bundle pack` does and writes a launcher executable around the\n"
    "blob from the launcher images this tool carries: the same bytes as a link\n"
    "of the launcher (build/link-launcher). A tool built without the images\n"
    "links instead, building the launcher's libraries of the cross build first\n"
    "when they are missing.\n"
    "\n"
    "  --product NAME    product name: a valid file name of 1..63 characters\n"
    "  --version X.Y.Z   three numbers 0..65535 (default 1.0.0)\n"
    "  --spec TEMPLATE   target folder template\n"
    "                    (default {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}); its last\n"
    "                    folder must hold {PID}, {TIME_US}, {TIME} or {RANDOM}, and\n"
    "                    without {RANDOM} there it is warned of (others can guess it)\n"
    "  --level N         zstd level 1..22 (default 19)\n"
    "  --window-log N    the frame's window, as for `bundle pack`\n"
    "  --company TEXT    the text of the {COMPANY} placeholder (default: the product)\n"
    "                    Texts that the template uses must be one folder name each.\n"
    "  --icon FILE.ico   the executable's icon: a .ico of PNG or BMP images, any\n"
    "                    number of sizes (default: one drawn from the product name)\n"
    "  --console         a console program, for command-line applications: a\n"
    "                    console waits for it, passes Ctrl+C to it and gets its exit\n"
    "                    code (default: a GUI program, which has no console)\n"
    "  --quiet           no progress display and no closing summary line\n"
    "  --cache           cached mode: the first run unpacks into a folder that\n"
    "                    stays, later runs check it and start from it at once\n"
    "                    (one process). Folder: {CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\\n"
    "                    {VERSION}-ID by default; a --spec must begin with\n"
    "                    {CACHE_DIR}, {HOME} or {TEMP} and hold no per-run value.\n"
    "                    ID (the blob's SHA-256, 16 hex digits) is added as its\n"
    "                    last part, so each build has a folder of its own.\n"
    "                    `bundle info FILE.exe` prints the folder.\n"
    "\n"
    "Texts of the version block (the file's properties):\n"
    "  --description TEXT   FileDescription (default: the product name)\n"
    "  --company-name TEXT  CompanyName (left out by default)\n"
    "  --copyright TEXT     LegalCopyright (default \"Copyright \xC2\xA9 <company name>\",\n"
    "                       left out without a company name)\n"
    "  --comments TEXT      Comments (left out by default)\n"
    "\n"
    "The main library must be an x86-64 DLL that exports run_code; a DLL it\n"
    "imports that is neither in the top of DIR nor part of Windows is warned of.\n"
    "--out must name a file in an existing folder outside DIR, with a name that\n"
    "Windows can use (no device name such as CON or NUL.exe, no trailing '.' or\n"
    "' ', none of \\ : < > \" | ? *). The executable is\n"
    "written atomically; nothing is left behind on failure. The same inputs give\n"
    "the same bytes; the link time stamp is taken from the contents, or from\n"
    "SOURCE_DATE_EPOCH when that is set.\n";

const char* const kListHelp =
    "usage: bundle list FILE\n"
    "\n"
    "Prints size and name of every file in the blob FILE, or in the blob that a\n"
    "launcher executable FILE carries, then a total line.\n";

const char* const kExtractHelp =
    "usage: bundle extract FILE --to DIR\n"
    "\n"
    "Writes the files of the blob (or launcher executable) FILE below DIR,\n"
    "creating folders as needed and replacing files of the same name. All names\n"
    "are checked first with the rules of `bundle pack`: a blob with a name that\n"
    "would leave DIR is refused before anything is written. Symbolic links in\n"
    "DIR are never followed: each file is written new and renamed into place,\n"
    "so a link (hard or symbolic) in its place is replaced, never written\n"
    "through; a linked folder is refused.\n";

// Descriptor 88 is the upper limit because its exponent is 0x88 >> 3 = 17 and its mantissa 0,
// which gives a window of 2^(10 + 17) = 2^27 bytes.
const char* const kVerifyHelp =
    "usage: bundle verify FILE [--against DIR]\n"
    "\n"
    "Checks the blob (or the blob in the launcher executable) FILE: magic, frame\n"
    "header 28 B5 2F FD 00 with a window of at most 2^27 (descriptor 00 to 88),\n"
    "the whole frame decoding, a record stream whose\n"
    "end record ends the frame, the separator, the trailer, and every name.\n"
    "Prints OK, or FAULT with the first fault and exit status 1; for an\n"
    "executable also whether it carries a signature.\n"
    "\n"
    "This checks structure and decodability, not content: the format carries no\n"
    "checksum, so changed bytes that still decode pass. Signing the executable\n"
    "is what protects its content.\n"
    "\n"
    "  --against DIR  also compare every file, byte for byte, with the folder the\n"
    "                 executable was built from (files missing, differing, or in\n"
    "                 DIR but not packed are each reported; exit status 1)\n";

const char* const kInfoHelp =
    "usage: bundle info FILE.exe\n"
    "\n"
    "Describes a launcher executable: product, company, version and description\n"
    "of its version block, launcher mode and folder template, the {COMPANY} text,\n"
    "the files it carries and their bytes, the blob's size and ratio, the size of\n"
    "the launcher's code, the icon sizes, the subsystem (GUI or console) and\n"
    "whether it carries a signature.\n";

// Thrown for a wrong command line and caught in main, which prints the message and returns
// kExitUsage. Input that is well formed but refused does not use it: the commands print their own
// message and return kExitRefused.
struct Usage {
  std::string message;
};

// The command being run, for messages; --quiet.
const char* g_command = "";
// Hides the closing summary of `pack` and `exe`. The progress display has its own switch, which
// Parse sets at the same time.
bool g_quiet = false;

// Options of the form --name VALUE or --name=VALUE; positional arguments.
struct Arguments {
  // Keyed by the name without its dashes. An option given with an empty value, such as --icon=,
  // has an entry too, so count() tells "given" from "absent" where the value alone cannot.
  std::map<std::string, std::string> options;
  // Parse accepts any number of these; each command checks the count it needs.
  std::vector<std::string> positional;
  std::vector<std::string> flags;  // options without a value
  bool help = false;
};

// --quiet, --console and --cache take no value; they go to `flags`.
Arguments Parse(const char* command, int argc, char** argv, const std::vector<std::string>& allowed) {
  // The arguments passed in start after the command name. Parse checks names and values for
  // presence only; ranges and required options are left to Level, WindowLog, Required and the
  // commands.
  Arguments a;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // Parsing goes on after --help, so a wrong option elsewhere on the line is still reported. The
    // commands look at `help` before they ask for required options.
    if (arg == "--help" || arg == "-h") {
      a.help = true;
      continue;
    }
    // These must be recognised before the general option branch, which would take the following
    // argument as their value.
    if (arg == "--quiet" || arg == "-q" || arg == "--console" || arg == "--cache") {
      std::string flag = arg == "-q" ? "quiet" : arg.substr(2);
      bool allowed_here = false;
      // A flag known to the tool may still be wrong for this command: `pack` lists "quiet" but not
      // "console", so `bundle pack --console` is refused.
      for (const auto& n : allowed) allowed_here |= n == flag;
      if (!allowed_here) throw Usage{std::string("`") + command + "` has no --" + flag};
      a.flags.push_back(flag);
      if (flag == "quiet") {
        // Takes effect while parsing, so it already holds when the command starts its work.
        g_quiet = true;
        ProgressTurnOff();
      }
      continue;
    }
    // A bare "--" and words with a single dash do not match here and count as positional
    // arguments.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2), value;
      // The split is at the first '=', so --comments=a=b gives the name "comments" and the value
      // "a=b".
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
        // The next argument is taken as it is, even if it begins with dashes, and `i` moves past
        // it so that it is not parsed a second time.
        value = argv[++i];
      }
      // A repeated option is an error rather than a silent choice between two values. This covers
      // both spellings, as --level 3 and --level=3 share one key.
      if (a.options.count(name)) throw Usage{"--" + name + " is given twice"};
      a.options[name] = value;
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

// An empty value counts as missing, so callers can rely on a text that is not empty.
std::string Required(const Arguments& a, const std::string& name) {
  auto it = a.options.find(name);
  if (it == a.options.end() || it->second.empty()) throw Usage{"--" + name + " is required"};
  return it->second;
}

std::string Optional(const Arguments& a, const std::string& name, const std::string& fallback) {
  auto it = a.options.find(name);
  return it == a.options.end() ? fallback : it->second;
}

// 0 when --window-log is not given.
int WindowLog(const Arguments& a) {
  // 0 is outside the accepted range of 10 to 27, so it cannot be confused with a value the user
  // gave.
  if (!a.options.count("window-log")) return 0;
  std::string text = a.options.at("window-log");
  char* end = nullptr;
  long log = strtol(text.c_str(), &end, 10);
  // A nonzero *end means characters were left after the number, as in "20x". A number too large
  // for long comes back from strtol as its limit and fails the range test.
  if (text.empty() || *end || log < kMinWindowLog || log > kMaxWindowLog)
    throw Usage{"--window-log must be a number from 10 to 27 (a window of 2^N bytes)"};
  return static_cast<int>(log);
}

// The default passes through the same parsing and range check as a given value, so kDefaultLevel
// has to lie within 1 to 22 itself.
int Level(const Arguments& a) {
  std::string text = Optional(a, "level", std::to_string(kDefaultLevel));
  char* end = nullptr;
  long level = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || level < 1 || level > 22) throw Usage{"--level must be a number from 1 to 22"};
  return static_cast<int>(level);
}

// ---- running other programs ----

// Runs argv in `cwd`; with `log` the output goes there instead of ours.
int Run(const std::vector<std::string>& args, const std::string& cwd, const std::string& log) {
  // The child runs the program while the parent waits for it. The result is the program's exit
  // status, 128 plus the signal number if a signal ended it, or -1 if it could not be started or
  // waited for.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // 127 is the status shells use for a command that cannot be run; the failed execvp below gives
    // the same.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (!log.empty()) {
      // Append mode lets the configure and the build step of EnsureLauncherLibraries share one
      // log. If the log cannot be opened, the program still runs and prints to our own output.
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // Descriptors made by dup2 do not inherit close-on-exec, so the program keeps these two
        // while the original `fd` is closed at the exec.
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
    }
    // execvp wants an array of pointers that ends with a null pointer. They point into `args`,
    // which stays alive until the exec replaces the process.
    std::vector<char*> v;
    for (const auto& s : args) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    // Looks the program up in PATH unless its name has a slash, and returns only on failure, so
    // the two lines after it are the error path.
    execvp(v[0], v.data());
    fprintf(stderr, "cannot run %s: %s\n", v[0], strerror(errno));
    // _exit rather than exit: the child has a copy of the parent's stdio buffers and exit
    // handlers, and must neither flush the one nor run the other.
    _exit(127);
  }
  int status;
  // A signal handled in the parent can interrupt the wait without the child having ended, so only
  // other errors give up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit status of 2 gives 2; a child killed by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// stat follows symbolic links, so a dangling link counts as not existing.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Copies the log to stderr byte for byte. A log that cannot be read prints nothing, as the caller
// reports the failed step itself.
void PrintLog(const std::string& log) {
  std::vector<uint8_t> text;
  if (ReadWholeFile(log, text).empty()) fwrite(text.data(), 1, text.size(), stderr);
}

// Builds the cross build's launcher libraries when one is missing.
bool EnsureLauncherLibraries(const std::string& root, const std::string& work) {
  // An empty BUILD_WIN is treated like an unset one and leaves the default folder below the source
  // root.
  const char* env = getenv("BUILD_WIN");
  std::string build = env && *env ? env : root + "/out/win";
  const char* libs[] = {"launcher/liblauncher_core.a", "runtime/libruntime_core.a", "runtime/libruntime_crt.a",
                        "libzstd_decoder.a"};
  bool missing = false;
  // One missing library is enough to start the build; with all four present the function returns
  // without running cmake.
  for (const char* lib : libs) missing |= !Exists(build + "/" + lib);
  if (!missing) return true;
  fprintf(stderr, "bundle exe: building the launcher libraries (cross build in %s)...\n", build.c_str());
  std::string log = work + "/build.log";
  // Configuring is skipped when the build folder already has its cache. The log has to be printed
  // before returning, because the caller's cleanup deletes it with the work folder.
  if (!Exists(build + "/CMakeCache.txt") && Run({"cmake", "--preset", "win"}, root, log) != 0) {
    PrintLog(log);
    fprintf(stderr, "bundle exe: `cmake --preset win` failed in %s\n", root.c_str());
    return false;
  }
  if (Run({"cmake", "--build", "--preset", "win", "--target", "launcher_core", "runtime_core", "runtime_crt",
           "zstd_decoder"},
          root, log) != 0) {
    PrintLog(log);
    fprintf(stderr, "bundle exe: building the launcher libraries failed (see above)\n");
    return false;
  }
  unlink(log.c_str());
  return true;
}

// The rule a product name breaks, or "".
std::string ProductRuleBroken(const std::string& product) {
  // The limit of 63 below counts the units of this UTF-16 string, so a character outside the basic
  // plane takes two of them and an accented letter one, however many UTF-8 bytes it has.
  std::u16string name;
  if (product.empty()) return "--product must not be empty";
  if (!Utf8ToUtf16(product, name)) return "--product must be valid UTF-8";
  if (name.size() > 63) return "--product must be at most 63 characters";
  // Refusing both separators keeps the product a single path component, which the folder templates
  // rely on when they use it as a folder name.
  if (name.find(u'\\') != std::u16string::npos || name.find(u'/') != std::u16string::npos)
    return "--product must be a file name, without '/' or '\\'";
  std::string rule = NameRuleBroken(name);
  if (!rule.empty()) return "--product is not a valid file name: " + rule;
  return "";
}

bool VersionValid(const std::string& version) {
  // Three numbers that fit the 16-bit fields of the version block.
  int parts = 0;
  // Start of the current part; each round cuts out the text up to the next dot. "1.2." is refused
  // because the part after its last dot is empty.
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // The order protects std::stoul, which throws on text without digits and on overflow: it sees
    // only one to five digits. "65536" gets that far and is refused by its value.
    if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(part) > 65535)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

// Works in stages: check every option, make a private folder beside the output, pack the blob
// there, write or link the executable around it, compare the blob it carries with the packed one,
// and only then rename it to `out`. Wrong usage throws before the folder exists; after that, each
// return must go through `cleanup`.
int ExeCommand(const Arguments& a) {
  Clock::time_point started = Clock::now();
  PackRequest pack;
  PackStats stats;
  pack.command = "exe";
  // Only `exe` sets this; the `pack` command leaves it at its default.
  pack.check_main = true;
  // PackCommand fills the local `stats` through this pointer, and the closing summary reads it.
  pack.stats = &stats;
  pack.app_dir = Required(a, "app");
  pack.main_name = Required(a, "main");
  std::string product = Required(a, "product");
  std::string out = Required(a, "out");
  std::string version = Optional(a, "version", "1.0.0");
  std::string spec = Optional(a, "spec", kDefaultTemplate);
  std::string description = Optional(a, "description", "");
  // Unlike the other optional texts, an empty description falls back to the product name as well.
  if (description.empty()) description = product;
  std::string company_name = Optional(a, "company-name", "");
  // This is the text of the {COMPANY} placeholder and defaults to the product. `company_name` goes
  // into the version block and stays empty unless given.
  std::string company = Optional(a, "company", product);
  // Without a company name there is nobody to name in the default, so it is empty and the entry is
  // left out.
  std::string copyright = Optional(a, "copyright", company_name.empty() ? "" : "Copyright \xC2\xA9 " + company_name);
  std::string comments = Optional(a, "comments", "");
  bool cached = false;
  for (const auto& f : a.flags) cached |= f == "cache";
  pack.level = Level(a);
  pack.window_log = WindowLog(a);
  std::string rule = ProductRuleBroken(product);
  if (!rule.empty()) throw Usage{rule};
  if (!VersionValid(version)) throw Usage{"--version must be X.Y.Z, three numbers from 0 to 65535"};
  if (company.empty()) throw Usage{"--company must not be empty"};
  std::string why, warning;
  // A cached build's own default is {CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}-ID.
  bool spec_given = Optional(a, "spec", "") != "";
  // In cached mode without --spec the check is skipped, as `spec` then still holds the default of
  // the other mode, which is not going to be used.
  if ((!cached || spec_given) &&
      !CheckTemplate(spec, cached ? kTemplateCached : kTemplateDefault, &why, &warning)) {
    fprintf(stderr, "bundle exe: --spec '%s' refused: %s\n", DisplayPath(spec).c_str(), why.c_str());
    return kExitRefused;
  }
  // The texts go into the folder's path wherever the template uses them
  // (the build's id is known only once the folder is packed).
  why = TemplateTextFault(cached ? CachedFolderTemplate(spec_given ? spec : "", "<id>") : spec,
                          TemplateTexts{company, product, version});
  if (!why.empty()) {
    fprintf(stderr, "bundle exe: %s\n", why.c_str());
    return kExitRefused;
  }
  // A warning does not stop the build; only `why` does.
  if (!warning.empty())
    fprintf(stderr, "bundle exe: warning: --spec '%s': %s\n", DisplayPath(spec).c_str(), warning.c_str());
  // Both output checks run before packing, so a bad name is reported at once and not after minutes
  // of compression.
  why = OutputFault(out, pack.app_dir);
  if (why.empty()) why = WindowsFileNameFault(out);
  if (!why.empty()) {
    fprintf(stderr, "bundle exe: %s\n", why.c_str());
    return kExitRefused;
  }
  std::string icon = Optional(a, "icon", "");
  if (!icon.empty()) {
    std::vector<uint8_t> data;
    why = ReadWholeFile(icon, data);
    // Run only if the file could be read; otherwise the read error is the one reported.
    if (why.empty()) why = IconFileFault(data, nullptr);
    if (!why.empty()) {
      fprintf(stderr, "bundle exe: --icon '%s' refused: %s\n", DisplayPath(icon).c_str(), why.c_str());
      return kExitRefused;
    }
    icon = RealPath(icon);  // link-launcher runs elsewhere
  }
  bool console = false;
  for (const auto& f : a.flags) console |= f == "console";

  std::string root = BUNDLE_SOURCE_ROOT;
  // A private folder next to the output holds the blob and the linked image.
  size_t slash = out.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : out.substr(0, slash));
  // For "d/app.exe" this is "d/.app.exe.tmp-XXXXXX"; for a bare name `slash + 1` wraps to 0 and
  // takes it whole. Being in the output's own folder keeps the final rename within one file
  // system, which it needs to be atomic.
  std::string pattern = dir + "/." + out.substr(slash + 1) + ".tmp-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  // mkdtemp replaces the X's in the buffer by a unique ending, hence the writable copy with its
  // closing zero, and creates the folder for the current user only.
  if (!mkdtemp(buf.data())) {
    fprintf(stderr, "bundle exe: cannot write into the folder of '%s': %s\n", DisplayPath(out).c_str(), strerror(errno));
    return kExitRefused;
  }
  std::string work = buf.data();
  std::string blob = work + "/bundle.blob", linked = work + "/launcher.exe";
  // Registered before either file exists, so there is no moment when one is on disk but not on the
  // list. `cleanup` takes each name off again.
  AddPendingTemp(work);
  AddPendingTemp(blob);
  AddPendingTemp(linked);
  // Serves failure and success alike. Missing files do no harm, as the results of unlink are
  // ignored. The files must go before the folder, because rmdir removes only an empty one.
  auto cleanup = [&] {
    unlink(blob.c_str());
    unlink(linked.c_str());
    unlink((work + "/build.log").c_str());
    rmdir(work.c_str());
    DropPendingTemp(blob);
    DropPendingTemp(linked);
    DropPendingTemp(work);
  };

  // The blob goes into the private folder, not to the user's path. PackCommand's status is passed
  // on unchanged if it fails.
  pack.out_path = blob;
  int status = PackCommand(pack);
  if (status != kExitOk) {
    cleanup();
    return status;
  }
  // Initialised by position, so the order must follow the members of ExeTexts. The folder template
  // is set again below, once the cached one is known.
  ExeTexts texts{company, product, version, spec, description, company_name, copyright, comments, icon, cached,
                 console};
  // If the tool can write the launcher itself, neither the libraries nor the link script are
  // needed, and the first half of the next condition skips the build.
  bool write = CanWriteLauncher();
  if (!write && !EnsureLauncherLibraries(root, work)) {
    cleanup();
    return kExitRefused;
  }
  if (cached) {
    std::vector<uint8_t> packed;
    // This `why` is local to the block and hides the outer one; a failure is reported and returned
    // right here.
    std::string why = ReadWholeFile(blob, packed);
    if (!why.empty()) {
      cleanup();
      fprintf(stderr, "bundle exe: %s\n", why.c_str());
      return kExitRefused;
    }
    // The id is computed from the blob's bytes, so the final template cannot exist before packing
    // is done. Both ways of making the executable read `spec` after this point.
    spec = CachedFolderTemplate(spec_given ? spec : "", BlobId(packed));
  }
  // The version block's texts are always given: link-launcher's own defaults
  // are the deliverables' texts, and an empty text leaves the entry out.
  std::vector<std::string> link = {root + "/build/link-launcher", "--blob", blob, "--out", linked,
                                   "--product", product, "--company", company, "--version", version,
                                   "--spec", spec, "--company-name", company_name, "--copyright", copyright,
                                   "--comments", comments, "--mode", cached ? "cached" : "default"};
  link.insert(link.end(), {"--description", description});
  if (!icon.empty()) link.insert(link.end(), {"--icon", icon});
  if (console) link.insert(link.end(), {"--subsystem", "console"});
  // Brings `texts` in line with the `spec` passed to the link script, so that both ways use the
  // same folder.
  texts.folder_template = spec;
  if (write) {
    // Writes to the same path as the link script would, so the comparison and the rename below
    // serve both ways.
    std::string why = WriteLauncherFile(texts, blob, linked);
    if (!why.empty()) {
      cleanup();
      fprintf(stderr, "bundle exe: %s\n", why.c_str());
      return kExitRefused;
    }
  }
  // The empty folder and log names mean that the script starts in our current folder and prints
  // straight to our output. When the tool wrote the file itself, nothing is run and the status is
  // 0.
  int linked_status = write ? 0 : Run(link, "", "");
  if (linked_status != 0) {
    cleanup();
    fprintf(stderr, "bundle exe: build/link-launcher failed (status %d)\n", linked_status);
    return kExitRefused;
  }

  // The executable must carry exactly the blob that was packed.
  std::vector<uint8_t> image, packed;
  BlobLocation where;
  why = ReadWholeFile(linked, image);
  if (why.empty()) why = ReadWholeFile(blob, packed);
  if (why.empty()) why = LocateBlob(image, where);
  // The lengths are compared first, so memcmp runs only when both sides have the same number of
  // bytes. Each step of this chain runs only if the ones before it found no fault.
  if (why.empty() && (!where.in_executable || where.length != packed.size() ||
                      memcmp(image.data() + where.offset, packed.data(), packed.size()) != 0))
    why = "the linked executable does not carry the packed blob unchanged";
  if (!why.empty()) {
    cleanup();
    fprintf(stderr, "bundle exe: %s\n", why.c_str());
    return kExitRefused;
  }
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022 the mode becomes 0777 & ~022 = 0755. Done before the rename, so the output
  // appears with its final permissions.
  chmod(linked.c_str(), 0777 & ~mask);
  // Replaces an existing output in one step; until here, an older executable at that path has not
  // been touched.
  if (rename(linked.c_str(), out.c_str()) != 0) {
    // Printed before `cleanup`, whose own calls could change errno.
    fprintf(stderr, "bundle exe: cannot move the executable to '%s': %s\n", DisplayPath(out).c_str(), strerror(errno));
    cleanup();
    return kExitRefused;
  }
  // The executable has left the work folder by now; this removes the blob and the folder itself.
  cleanup();
  if (!g_quiet) PrintSummary("exe", stats, SecondsSince(started), out);
  return kExitOk;
}

// Picks the command, parses its options and returns the exit status. Usage errors leave as
// exceptions for main. Each command handles --help first, then the positional arguments, and only
// then the required options, so `bundle pack --help` works without any other argument.
int Dispatch(int argc, char** argv) {
  if (argc < 2) throw Usage{"a command is needed"};
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kMainHelp, stdout);
    return kExitOk;
  }
  int rest_count = argc - 2;
  char** rest = argv + 2;
  // Static, because g_command keeps a pointer into these strings that main still reads after this
  // function has been left by an exception.
  static const std::string known[] = {"pack", "exe", "list", "extract", "verify", "info"};
  // An unknown command leaves g_command empty, and the error message then starts with "bundle:"
  // alone.
  for (const auto& k : known)
    if (command == k) g_command = k.c_str();
  if (command == "pack") {
    Arguments a = Parse("pack", rest_count, rest, {"app", "main", "out", "level", "window-log", "quiet"});
    // The comma expression prints the help and then yields kExitOk as the value returned.
    if (a.help) return fputs(kPackHelp, stdout), kExitOk;
    if (!a.positional.empty()) throw Usage{"unexpected argument '" + a.positional[0] + "'"};
    Clock::time_point started = Clock::now();
    PackRequest r;
    PackStats stats;
    r.app_dir = Required(a, "app");
    r.main_name = Required(a, "main");
    r.out_path = Required(a, "out");
    r.level = Level(a);
    r.window_log = WindowLog(a);
    r.stats = &stats;
    // Only the general output check applies here. The test for Windows file names belongs to
    // `exe`, whose output is a program to be run there.
    std::string why = OutputFault(r.out_path, r.app_dir);
    if (!why.empty()) {
      fprintf(stderr, "bundle pack: %s\n", why.c_str());
      return kExitRefused;
    }
    int status = PackCommand(r);
    if (status == kExitOk && !g_quiet) PrintSummary("pack", stats, SecondsSince(started), r.out_path);
    return status;
  }
  if (command == "exe") {
    Arguments a = Parse("exe", rest_count, rest,
                        {"app", "main", "out", "level", "window-log", "product", "company", "version", "spec",
                         "description", "company-name", "copyright", "comments", "quiet", "icon", "console", "cache"});
    if (a.help) return fputs(kExeHelp, stdout), kExitOk;
    if (!a.positional.empty()) throw Usage{"unexpected argument '" + a.positional[0] + "'"};
    return ExeCommand(a);
  }
  if (command == "info") {
    // The empty list refuses every option except --help; even --quiet is an error here.
    Arguments a = Parse("info", rest_count, rest, {});
    if (a.help) return fputs(kInfoHelp, stdout), kExitOk;
    if (a.positional.size() != 1) throw Usage{"`info` takes one FILE.exe"};
    return InfoCommand(a.positional[0]);
  }
  if (command == "list") {
    Arguments a = Parse("list", rest_count, rest, {});
    if (a.help) return fputs(kListHelp, stdout), kExitOk;
    if (a.positional.size() != 1) throw Usage{"`list` takes one FILE"};
    return ListCommand(a.positional[0]);
  }
  if (command == "verify") {
    Arguments a = Parse("verify", rest_count, rest, {"against"});
    if (a.help) return fputs(kVerifyHelp, stdout), kExitOk;
    if (a.positional.size() != 1) throw Usage{"`verify` takes one FILE"};
    std::string against = Optional(a, "against", "");
    struct stat info;
    // Asks whether the option was given, not whether it has text: --against= has an empty path,
    // fails in stat and is refused, instead of passing for a run without a comparison.
    if (a.options.count("against") && (stat(against.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
      throw Usage{"--against '" + DisplayPath(against) + "' is not a folder"};
    return VerifyCommand(a.positional[0], against);
  }
  if (command == "extract") {
    Arguments a = Parse("extract", rest_count, rest, {"to"});
    if (a.help) return fputs(kExtractHelp, stdout), kExitOk;
    if (a.positional.size() != 1) throw Usage{"`extract` takes one FILE"};
    // A missing or empty --to throws before ExtractCommand is entered.
    return ExtractCommand(a.positional[0], Required(a, "to"));
  }
  throw Usage{"unknown command '" + command + "'"};
}

}  // namespace
}  // namespace bundle

// Turns usage errors into a message and kExitUsage; other results are the status that Dispatch
// returns.
int main(int argc, char** argv) {
  try {
    return bundle::Dispatch(argc, argv);
  } catch (const bundle::Usage& u) {
    // With a command the line begins "bundle exe: ", without one "bundle: ". The hint about
    // `bundle COMMAND --help` is left out when no argument was given at all.
    fprintf(stderr, "bundle%s%s: %s\n%s", *bundle::g_command ? " " : "", bundle::g_command, u.message.c_str(),
            argc >= 2 ? "Run `bundle --help` or `bundle COMMAND --help` for the usage.\n"
                      : "Run `bundle --help` for the usage.\n");
    return bundle::kExitUsage;
  }
}
