// The packaged application: one source for every product, the product name
// compiled in through APP_PRODUCT. The launcher loads it in its child process
// and calls run_code; that process has no console of its own, so all output
// goes through the inherited standard handles.
//
// Exit codes: 0 all files intact, 1 a file is missing or damaged, 3 a bad
// command line, 4 the manifest is missing or unreadable; --exit N returns N.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef APP_PRODUCT
#error "APP_PRODUCT must name the product"
#endif
#define APP_TEXT2(x) L## #x
// The extra macro step makes the preprocessor expand APP_PRODUCT before # turns it into text.
// Using APP_TEXT2 directly would give the literal L"APP_PRODUCT" instead of the product's name.
#define APP_TEXT(x) APP_TEXT2(x)

namespace {

const wchar_t *const kProduct = APP_TEXT(APP_PRODUCT);
const wchar_t *const kVersion = L"1.53.7";
const wchar_t *const kManifestName = L"manifest.txt";

// An unscoped enum, so the values convert to the int that run_code returns. The value 2 is left
// out; apphost returns 2 for its own failures, such as a DLL it cannot load.
enum ExitCode { kIntact = 0, kDamaged = 1, kBadCommandLine = 3, kNoManifest = 4 };

// Writes to an inherited handle: wide text to a console, UTF-8 to a file or a
// pipe; nothing when the process has no such handle.
void WriteTo(DWORD which, const std::wstring &text) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0, written = 0;
  // GetConsoleMode succeeds only for a console handle, so it serves as the test between the two
  // ways of writing. A redirected handle fails here and falls through to the UTF-8 path.
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  // The first call only measures. Because the length is passed explicitly, no terminating null is
  // counted or written, so the byte count goes to WriteFile unchanged.
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return;
  std::string bytes(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], length, nullptr, nullptr);
  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void Say(const std::wstring &line) { WriteTo(STD_OUTPUT_HANDLE, line + L"\r\n"); }
void Complain(const std::wstring &line) { WriteTo(STD_ERROR_HANDLE, line + L"\r\n"); }

// Puts a comma wherever the number of digits still to come is a multiple of three. For 1234567
// that happens at i = 1 (six left) and i = 4 (three left), giving 1,234,567. The test on i keeps
// 123 from becoming ",123".
std::wstring Grouped(uint64_t value) {
  std::wstring digits = std::to_wstring(value), text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) text += L',';
    text += digits[i];
  }
  return text;
}

std::wstring Widen(const std::string &text) {
  if (text.empty()) return std::wstring();
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

std::wstring SystemErrorText(DWORD code) {
  wchar_t *buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast of &buffer and the LocalFree below. IGNORE_INSERTS is needed because system messages may
  // hold placeholders such as %1 and no arguments are passed. If no message is found the result is
  // just "error N".
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::wstring text = L"error " + std::to_wstring(code);
  if (length && buffer) {
    std::wstring message(buffer, length);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) message.pop_back();
    text += L": " + message;
  }
  if (buffer) LocalFree(buffer);
  return text;
}

std::wstring EnvironmentValue(const wchar_t *name) {
  // The measuring call counts the terminating null, the second call does not. For a value of four
  // characters needed is 5 and length is 4, so the resize drops the null. If the variable grew in
  // between, length is not below needed and the result is empty. An unset variable and an empty
  // one look the same to the caller.
  DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::wstring();
  std::wstring value(needed, L'\0');
  DWORD length = GetEnvironmentVariableW(name, &value[0], needed);
  value.resize(length < needed ? length : 0);
  return value;
}

// The library's own path when the caller gave none.
std::wstring OwnModulePath() {
  HMODULE self = nullptr;
  // Finds the module that contains this very function, which is the DLL and not the process
  // executable. UNCHANGED_REFCOUNT means that no matching FreeLibrary is owed.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModulePath), &self);
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(self, &path[0], static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

// The result has no trailing separator, and callers add one: "C:\app\x.dll" gives "C:\app", and
// "C:\x.dll" gives "C:", which becomes "C:\manifest.txt" again. A bare file name gives ".".
std::wstring DirectoryOf(const std::wstring &path) {
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

// Takes the running hash as a parameter so that a file can be hashed block by block: start with
// kFnvStart and pass each result to the next call. The outcome is the same as for one call over
// the whole content. It must stay in step with Fnv1a64 in supportgen, which produces the
// manifest's hashes.
uint64_t Fnv1a64(const unsigned char *bytes, size_t length, uint64_t hash) {
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}
const uint64_t kFnvStart = 0xcbf29ce484222325ULL;

struct ManifestEntry {
  std::wstring name;
  uint64_t size;
  uint64_t hash;
};

bool ParseUnsigned(const std::string &text, int base, uint64_t &value) {
  // Twenty characters are enough for the largest 64-bit value, 18446744073709551615.
  if (text.empty() || text.size() > 20) return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would reject
  // good input. It also accepts a sign and would wrap "-1" to a huge number, which is why the
  // first character is checked below.
  errno = 0;
  value = strtoull(text.c_str(), &end, base);
  return errno == 0 && end && *end == '\0' && text[0] != '-' && text[0] != '+';
}

// Reads "name<TAB>size<TAB>fnv1a64-hex" lines; '#' starts a comment line.
// On failure `problem` says why.
bool ReadManifest(const std::wstring &directory, std::vector<ManifestEntry> &entries, std::wstring &problem) {
  std::wstring path = directory + L"\\" + kManifestName;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    problem = L"cannot open " + path + L" (" + SystemErrorText(GetLastError()) + L")";
    return false;
  }
  std::string content;
  char buffer[65536];
  DWORD got = 0;
  BOOL ok;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got) content.append(buffer, got);
  // The error code is taken before CloseHandle, which may replace the thread's last error.
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(file);
  if (!ok) {
    problem = L"cannot read " + path + L" (" + SystemErrorText(error) + L")";
    return false;
  }
  size_t lineNumber = 0, start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    // Counted before blank and comment lines are skipped, so the number in the error message
    // matches the line in an editor.
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t tab1 = line.find('\t'), tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    ManifestEntry entry;
    // Requires a name that is not empty and exactly two tabs. The order matters: the substr calls
    // run only after both tab positions are known to be valid. If there is no first tab, tab2
    // takes over npos and the line is refused.
    if (tab1 == 0 || tab2 == std::string::npos || line.find('\t', tab2 + 1) != std::string::npos ||
        !ParseUnsigned(line.substr(tab1 + 1, tab2 - tab1 - 1), 10, entry.size) ||
        !ParseUnsigned(line.substr(tab2 + 1), 16, entry.hash)) {
      problem = std::wstring(kManifestName) + L" line " + std::to_wstring(lineNumber) + L" is malformed";
      return false;
    }
    entry.name = Widen(line.substr(0, tab1));
    entries.push_back(entry);
  }
  // An empty list counts as a failure; otherwise the check would end with "0 files ... OK".
  if (entries.empty()) {
    problem = std::wstring(kManifestName) + L" lists no files";
    return false;
  }
  return true;
}

// Checks one file against its manifest entry; returns an empty text when it
// is intact, else what is wrong with it: "missing", "unreadable (why)" or
// "damaged (how)".
std::wstring CheckFile(const std::wstring &directory, const ManifestEntry &entry, uint64_t &bytesRead) {
  std::wstring path = directory + L"\\" + entry.name;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return L"missing";
    return L"unreadable (" + SystemErrorText(error) + L")";
  }
  // Static, so 256 KB stay off the stack. The buffer is shared between calls, so only one thread
  // at a time may run CheckFile.
  static unsigned char buffer[256 * 1024];
  uint64_t hash = kFnvStart, size = 0;
  DWORD got = 0;
  BOOL ok;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got) {
    hash = Fnv1a64(buffer, got, hash);
    size += got;
  }
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(file);
  // Added before the verdict, so the summary's byte count also includes damaged and partly read
  // files.
  bytesRead += size;
  if (!ok) return L"unreadable (" + SystemErrorText(error) + L")";
  if (size != entry.size) return L"damaged (" + Grouped(size) + L" bytes, expected " + Grouped(entry.size) + L")";
  if (hash != entry.hash) return L"damaged (content differs)";
  return std::wstring();
}

int CheckInstallation(const std::wstring &libraryPath) {
  std::wstring directory = DirectoryOf(libraryPath);
  std::wstring launcherDirectory = EnvironmentValue(L"QELTRA_ONEFILE_DIRECTORY");
  Say(std::wstring(kProduct) + L" " + kVersion);
  Say(L"  library:   " + libraryPath);
  Say(L"  directory: " + directory);
  Say(L"  launcher:  " + (launcherDirectory.empty() ? std::wstring(L"(none: not started by its launcher)") : launcherDirectory));

  std::vector<ManifestEntry> entries;
  std::wstring problem;
  if (!ReadManifest(directory, entries, problem)) {
    Complain(std::wstring(kProduct) + L": " + problem);
    return kNoManifest;
  }
  LARGE_INTEGER frequency, started, finished;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&started);
  uint64_t bytes = 0;
  size_t bad = 0;
  for (const ManifestEntry &entry : entries) {
    std::wstring fault = CheckFile(directory, entry, bytes);
    if (!fault.empty()) {
      // "damaged (how)" becomes "  damaged: NAME (how)"
      size_t space = fault.find(L' ');
      // The text up to the first space is the verdict and the rest is detail, so new texts in
      // CheckFile must keep that shape. "missing" has no space: detail stays empty and substr(0,
      // npos) yields the whole word.
      std::wstring detail = space == std::wstring::npos ? std::wstring() : fault.substr(space);
      Say(L"  " + fault.substr(0, space) + L": " + entry.name + detail);
      ++bad;
    }
  }
  QueryPerformanceCounter(&finished);
  // Multiplying before dividing keeps the fraction: 123456 ticks at 10000000 per second give 12345
  // microseconds. The next statement prints the last three digits one by one, which keeps leading
  // zeros: 12345 becomes 12.345 and 12005 becomes 12.005.
  uint64_t micros = static_cast<uint64_t>(finished.QuadPart - started.QuadPart) * 1000000ULL / static_cast<uint64_t>(frequency.QuadPart);
  std::wstring millis = std::to_wstring(micros / 1000) + L"." + std::to_wstring(micros % 1000 / 100) + std::to_wstring(micros % 100 / 10) +
                        std::to_wstring(micros % 10);
  std::wstring summary = L"Checked " + Grouped(entries.size()) + L" files, " + Grouped(bytes) + L" bytes in " + millis + L" ms: ";
  if (bad == 0) {
    Say(summary + L"OK");
    return kIntact;
  }
  Say(summary + Grouped(bad) + (bad == 1 ? L" file" : L" files") + L" missing or damaged");
  return kDamaged;
}

int ListFiles(const std::wstring &libraryPath) {
  std::vector<ManifestEntry> entries;
  std::wstring problem;
  if (!ReadManifest(DirectoryOf(libraryPath), entries, problem)) {
    Complain(std::wstring(kProduct) + L": " + problem);
    return kNoManifest;
  }
  uint64_t total = 0;
  for (const ManifestEntry &entry : entries) {
    // The sizes come from the manifest; the listed files are not opened, so a missing file is
    // still listed.
    Say(entry.name + L"\t" + std::to_wstring(entry.size));
    total += entry.size;
  }
  Say(Grouped(entries.size()) + L" files, " + Grouped(total) + L" bytes");
  return kIntact;
}

void Usage() {
  Say(std::wstring(kProduct) + L" " + kVersion + L"\r\n"
      L"Checks that every file of this installation is present and intact.\r\n\r\n"
      L"  (no option)  show where the application runs from and check its files\r\n"
      L"  --list       list the application's files\r\n"
      L"  --args       print the arguments as received, one per line\r\n"
      L"  --exit N     return N at once, without further work\r\n"
      L"  --version    print the product name and version\r\n"
      L"  --help       show this text\r\n\r\n"
      L"Exit codes: 0 intact, 1 a file missing or damaged, 3 bad command line,\r\n"
      L"4 manifest missing or unreadable.");
}

int BadCommandLine(const std::wstring &why) {
  Complain(std::wstring(kProduct) + L": " + why + L" (try --help)");
  return kBadCommandLine;
}

// Accepts what a process exit code can hold: -2147483648 to 4294967295.
bool ParseExitCode(const wchar_t *text, int &code) {
  if (!text || !*text) return false;
  wchar_t *end = nullptr;
  errno = 0;
  long long value = wcstoll(text, &end, 10);
  if (errno || !end || *end || value < -2147483648LL || value > 4294967295LL) return false;
  // Going through uint32_t keeps the low 32 bits, so both spellings of a code meet: 4294967295 and
  // -1 both return -1, and 3221225786 returns -1073741510.
  code = static_cast<int>(static_cast<uint32_t>(value));
  return true;
}

}  // namespace

// The C linkage keeps the exported name plain, because apphost looks it up as "run_code". A
// missing argument vector is treated like a call without options, which runs the full check.
extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *libraryPath) {
  std::wstring library = libraryPath && *libraryPath ? std::wstring(libraryPath) : OwnModulePath();
  if (argc < 1 || !argv) argc = 1;
  if (argc == 1) return CheckInstallation(library);
  std::wstring option = argv[1];
  // --exit and --args are handled before the test for extra arguments because they take some
  // themselves. The options below that test stand alone.
  if (option == L"--exit") {
    int code = 0;
    if (argc != 3 || !ParseExitCode(argv[2], code)) return BadCommandLine(L"--exit takes one whole number");
    return code;
  }
  if (option == L"--args") {
    for (int i = 0; i < argc; ++i) Say(L"argv[" + std::to_wstring(i) + L"]=" + (argv[i] ? argv[i] : L"(null)"));
    return kIntact;
  }
  if (argc > 2) return BadCommandLine(L"unexpected argument " + std::wstring(argv[2]));
  if (option == L"--help" || option == L"-h" || option == L"/?") {
    Usage();
    return kIntact;
  }
  if (option == L"--version") {
    Say(std::wstring(kProduct) + L" " + kVersion);
    return kIntact;
  }
  if (option == L"--list") return ListFiles(library);
  return BadCommandLine(L"unknown option " + option);
}
