// The help texts of the tool. "bundle" in a usage line or a `bundle ...`
// example stands for the program as the user called it.
#include "build/cached_versions.h"
#include "bundle_tool.h"
#include "paths/placeholders.h"
#include "cli/bundle_command_line.h"
#include "cli/tool_output.h"

namespace bundle {

// The help of extract and verify tells the limits of a bundle in figures.
static_assert(kMaxEntries == 1048576 && kMaxNameUnits == 8388608, "the help tells these limits");
// The help of exe tells how long a cached launcher leaves other builds' folders.
static_assert(kCachedVersionUnusedDays == 30, "the help tells this age");

// Printed by Dispatch for --help, -h and help before any command is looked at. The six commands
// here are the ones Dispatch compares against, so a new command needs a line here, an entry in the
// `known` array and a branch of its own. The exit statuses are promises to scripts: Main returns
// kExitUsage for a Usage exception, and kExitRefused when memory runs out.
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

// The options shown are the names Dispatch lets Parse accept for pack, so the two lists change
// together. The ranges repeat what Level and WindowLog enforce: 1 to 22, and 10 to 27. They are
// plain text here, as is the default of 19, while the code takes them from kDefaultLevel,
// kMinWindowLog and kMaxWindowLog; the static_asserts above do not cover them, so a change of
// those constants needs an edit here too. The figure for the largest window is 2^27 = 134,217,728
// bytes, which is 128 MiB. Leaving --window-log out makes WindowLog return 0, which stands for the
// default described here.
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
    "                  [--comments TEXT] [--icon FILE.ico] [--console] [--cache]\n"
    "                  [--stack-reserve SIZE] [--require-signed] [--import-shell]\n"
    "                  [--quiet]\n"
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
    "                    (default " DEFAULT_FOLDER_TEMPLATE "); its last\n"
    "                    folder must hold {PID}, {TIME_US}, {TIME} or {RANDOM}, and\n"
    "                    without {RANDOM} there it is warned of (others can guess it).\n"
    "                    With it alone there, later starts remove the folders of\n"
    "                    killed runs that the launcher marked (never any other);\n"
    "                    the tool says which a --spec gets\n"
    "  --level N         zstd level 1..22 (default 19)\n"
    "  --window-log N    the frame's window, as for `bundle pack`\n"
    "  --company TEXT    the text of the {COMPANY} placeholder (default: the product)\n"
    "                    Texts that the template uses must be one folder name each.\n"
    "  --icon FILE.ico   the executable's icon: a .ico of PNG or BMP images, any\n"
    "                    number of sizes (default: one drawn from the product name)\n"
    "  --console         a console program, for command-line applications: a\n"
    "                    console waits for it, passes Ctrl+C to it and gets its exit\n"
    "                    code (default: a GUI program, which has no console)\n"
    "  --stack-reserve SIZE  the stack reserved for the main thread, on which the\n"
    "                    application runs (bytes, or with K, M, G; 1M to 1G, in\n"
    "                    whole 64K). Default: what the main DLL's header reserves\n"
    "                    (its linker's --stack, /STACK), at least 1M. Memory is\n"
    "                    committed only as the stack grows.\n"
    "  --quiet           no progress display and no closing summary line\n"
    "  --require-signed  refuse (status 1, no file written) when a DLL or EXE in DIR\n"
    "                    carries no Authenticode signature, naming each: sign them\n"
    "                    first, then pack, then sign the executable\n"
    "  --import-shell    the form of the Halvaren and Morrowquill deliverables: a\n"
    "                    GUI program in the default mode that imports SHELL32 as\n"
    "                    well as KERNEL32, so the shell and what it needs (user32,\n"
    "                    gdi32...) are loaded at every start of both processes.\n"
    "                    Without it a launcher imports KERNEL32 alone, splits its\n"
    "                    command line itself by the system's rules and loads the\n"
    "                    shell only in a run that asks it for a folder ({HOME} or\n"
    "                    {CACHE_DIR} without their variables). Not with --cache\n"
    "                    or --console\n"
    "  --cache           cached mode: the first run unpacks into a folder that\n"
    "                    stays, later runs check it and start from it at once\n"
    "                    (one process). Folder: {CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\\n"
    "                    {VERSION}-ID by default; a --spec must begin with\n"
    "                    {CACHE_DIR}, {HOME} or {TEMP} and hold no per-run value.\n"
    "                    ID (the blob's SHA-256, 16 hex digits) is added as its\n"
    "                    last part, so each build has a folder of its own.\n"
    "                    `bundle info FILE.exe` prints the folder. A run removes\n"
    "                    the folders of other builds beside it that no run has\n"
    "                    used for 30 days.\n"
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

// FILE is the single positional argument that Dispatch insists on: none, or two, is wrong usage.
// Dispatch gives Parse an empty list of options for this command, so anything but --help or -h is
// refused, --quiet included. An option added to list has to go into that list as well as into this
// text.
const char* const kListHelp =
    "usage: bundle list FILE\n"
    "\n"
    "Prints size and name of every file in the blob FILE, or in the blob that a\n"
    "launcher executable FILE carries, then a total line.\n";

// Both limits are powers of two: 1,048,576 is 2^20 and 8,388,608 is 2^23, so a bundle with the
// full number of entries has 8 UTF-16 units for each name on average. The static_assert compares
// the constants with numbers, not with this text: when a limit changes, the build stops there, and
// the figures must then be edited by hand both here and in kVerifyHelp. The memory figure of about
// 200 MB has no such check. --to has no default: Dispatch fetches it with Required, so leaving it
// out is wrong usage.
const char* const kExtractHelp =
    "usage: bundle extract FILE --to DIR\n"
    "\n"
    "Writes the files of the blob (or launcher executable) FILE below DIR,\n"
    "creating folders as needed and replacing files of the same name. All names\n"
    "are checked first with the rules of `bundle pack`: a blob with a name that\n"
    "would leave DIR is refused before anything is written. Symbolic links in\n"
    "DIR are never followed: each file is written new and renamed into place,\n"
    "so a link (hard or symbolic) in its place is replaced, never written\n"
    "through; a linked folder is refused.\n"
    "\n"
    "A bundle may hold at most 1,048,576 files and folders, and its names at most\n"
    "8,388,608 UTF-16 units together (each name counts whole): within these the\n"
    "names are judged in bounded memory (about 200 MB at most) however much the\n"
    "blob decodes to; a blob beyond them is refused, nothing written (status 1).\n";

// The descriptor range says the same as the window limit. In a zstd window descriptor the upper
// five bits are an exponent added to 10 and the lower three a fraction: 00 gives 2^10 bytes, and
// 88 has exponent 17 and fraction 0, which gives 2^27. These are also the ends of the --window-log
// range. The 00 that closes the frame header is the descriptor of a frame without content size or
// checksum, as kPackHelp describes it. Exit status 1 here is for a fault or a difference found; an
// --against that is not a folder is wrong usage and ends with status 2 before anything is
// verified.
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
    "Names are judged as they are read, within the limits of a bundle: at most\n"
    "1,048,576 files and folders, and names of at most 8,388,608 UTF-16 units\n"
    "together; so memory stays bounded (about 200 MB at most) whatever the blob\n"
    "decodes to, and a blob beyond them is a FAULT.\n"
    "\n"
    "This checks structure and decodability, not content: the format carries no\n"
    "checksum, so changed bytes that still decode pass. Signing the executable\n"
    "is what protects its content.\n"
    "\n"
    "  --against DIR  also compare every file, byte for byte, with the folder the\n"
    "                 executable was built from (files missing, differing, or in\n"
    "                 DIR but not packed are each reported; exit status 1)\n";

// The two paragraphs match two paths in Dispatch. A path that fs::Examine reports as a folder goes
// to ContentsInfoCommand, and everything else goes to InfoCommand, which has to tell an executable
// from a blob itself. The command takes exactly one path and no options besides help.
const char* const kInfoHelp =
    "usage: bundle info FILE.exe\n"
    "       bundle info BLOB\n"
    "       bundle info DIR\n"
    "\n"
    "Describes a launcher executable: product, company, version and description\n"
    "of its version block, launcher mode and folder template, the {COMPANY} text,\n"
    "the files it carries and their bytes, the blob's size and ratio, the size of\n"
    "the launcher's code, the icon sizes, the subsystem (GUI or console) and\n"
    "whether it carries a signature.\n"
    "\n"
    "For an executable, a blob or an application folder: the executables inside\n"
    "(every file that is a PE image, DLL or EXE, whatever its name), each with\n"
    "whether it carries an Authenticode signature (a certificate table). Whether\n"
    "a signature is valid is for Windows to judge when the file loads; Smart App\n"
    "Control, WDAC and AppLocker publisher rules check every DLL that loads.\n";

// Puts the program's name into a help text by plain search and replace. Only a "bundle " that
// directly follows "usage: " or a backtick is replaced, so prose such as "a bundle blob" keeps its
// word. An example in a help text must therefore open with a backtick, then bundle, then a space,
// on one line: a line break inside that sequence would hide it from the search. SetProgramName
// must have run before, which Main sees to.
void PrintHelp(const char* text) {
  // The replacement works on a copy, since the help texts are constant literals and the name can
  // be longer or shorter than the word it replaces.
  std::string out = text;
  const std::string& name = ProgramName();
  for (const char* form : {"usage: bundle ", "`bundle "}) {
    // 7 is the length of "bundle " with its space, and each form must end in exactly that. For a
    // program called qv, "usage: bundle " has 14 characters, the first 7 are kept, and the result
    // is "usage: qv "; the other form keeps only its backtick.
    std::string from = form, to = from.substr(0, from.size() - 7) + name + " ";
    // The search goes on behind the inserted text, not at its start. When the program is called
    // bundle, the replacement equals what was searched for, and a search from the same place would
    // find it again without end.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  }
  PrintText(out);
}

}  // namespace bundle
