// The host-side bundle tool: packs an application folder into a bundle blob,
// and lists, extracts and verifies blobs, alone or inside a launcher .exe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bundle/format.h"         // the blob's format, shared with the launcher
#include "paths/placeholders.h"    // the template's placeholders, shared with the launcher

namespace bundle {

// Exit statuses of the tool.
enum ExitStatus { kExitOk = 0, kExitRefused = 1, kExitUsage = 2 };

constexpr int kDefaultLevel = 19;

// "" when `header` (kFrameHeaderSize bytes) is a header the launcher takes
// as the packer writes it: kFrameStart and a window of at most
// 2^kMaxWindowLog. Otherwise what is wrong.
std::string FrameHeaderFault(const uint8_t* header);

// ---- names (bundle_names.cpp) ----

// Strict UTF-8 to UTF-16; false on any malformed, overlong or surrogate sequence.
bool Utf8ToUtf16(const std::string& in, std::u16string& out);
// UTF-16 to UTF-8; false on an unpaired surrogate.
bool Utf16ToUtf8(const std::u16string& in, std::string& out);
// Printable form of a name for messages: UTF-8, with control characters (C0,
// DEL, C1), bidirectional-text controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) and unpaired surrogates written as \uXXXX.
std::string DisplayName(const std::u16string& name);
// The same for a UTF-8 text read from a file: DisplayName's rule, and each
// byte that is not UTF-8 as \xNN.
std::string DisplayText(const std::string& text);
// UTF-8 of a text read back (an argument, a name the system gives, a text in
// an executable); its DisplayName when it is not valid UTF-16.
std::string ReadableUtf8(const std::u16string& text);
// Printable form of a raw file-system path (bytes that are not UTF-8 as \xNN).
std::string DisplayPath(const std::string& path);

// The rule a bundle entry name breaks, or "" when it is acceptable.
std::string NameRuleBroken(const std::u16string& name);
// The rule `text` breaks as one folder name, or "": NameRuleBroken's rules,
// no separator at all, and at most 255 units (the longest folder name).
std::string FolderNameRuleBroken(const std::u16string& text);
// The rule the first entry breaks beyond NameRuleBroken, or "".
std::string MainRuleBroken(const std::u16string& name);
// Case-folded copy used to compare names as Windows does (per code unit).
std::u16string FoldCase(const std::u16string& name);

// What the names of one bundle may add up to. Each name is judged against
// all before it, so they are kept, and these bound that memory (about 200 MB
// at most) whatever a blob decodes to: files and folders counted once each,
// and the UTF-16 units of all names together. The packer keeps to them too.
constexpr size_t kMaxEntries = size_t{1} << 20, kMaxNameUnits = size_t{1} << 23;

// Judges a bundle's names one at a time, in order, the application library
// first: each name's own rules and how it meets the names before it (the same
// name ignoring case, a folder spelt otherwise, a file that has a folder's
// name or a folder a file's).
class NameList {
 public:
  // Appends the faults of `name` to `faults` (while it holds fewer than
  // `limit`), as "'<name>': <rule>", and returns their number. Past the
  // limits above it adds the refusal (Overflow()) once, then nothing.
  size_t Add(const std::u16string& name, std::vector<std::string>& faults, size_t limit);
  // "" or the refusal of a list past the limits.
  const std::string& Overflow() const { return overflow_; }

 private:
  struct Node {
    uint32_t parent, spelling;  // the folder it is in; its first spelling in spellings_
    uint16_t length;
    bool file = false, folder = false;
  };
  uint32_t Child(uint32_t folder, const std::u16string& name, size_t start, size_t end) const;
  std::u16string Spelling(uint32_t node) const;

  std::vector<Node> nodes_{Node{0, 0, 0}};  // 0: the top folder
  std::u16string spellings_;
  std::unordered_map<std::u16string, uint32_t> children_;  // ChildKey -> node
  std::set<std::u16string> reported_;                      // folder spellings reported
  size_t units_ = 0;
  bool first_ = true;
  std::string overflow_;
};

// Checks a whole list of names (first = application library) for the
// per-name rules, the first-entry rule and uniqueness ignoring case,
// including a file that has the name of another entry's directory and two
// spellings of one folder that differ only in case.
// Returns "" or the first fault, "'<name>': <rule>".
std::string NameListFault(const std::vector<std::u16string>& names);
// The same checks, every fault: keeps the first `limit` of them in `faults`
// and returns how many there are in all.
size_t NameListFaults(const std::vector<std::u16string>& names, std::vector<std::string>& faults, size_t limit);

// ---- folder template (bundle_template.cpp) ----

// How the launcher treats its folder; each mode has its own rules for the
// template. The default mode unpacks afresh in every run and deletes the
// folder at the end; the cached mode keeps one folder for every run of a
// build (its rules: CachedTemplateFault).
enum TemplateMode { kTemplateDefault, kTemplateCached };

extern const char* const kDefaultTemplate;

// The placeholders that `keep` accepts (all when it is NULL) as "{NAME}",
// in the table's order, joined by `separator`, the last two by `last` when
// it is given: for messages.
std::string PlaceholderNames(bool (*keep)(const PlaceholderEntry&), const char* separator,
                             const char* last = nullptr);

// True when the launcher in `mode` can expand `spec` (UTF-8) and the folder
// it names is safe to delete at the end of a run; otherwise false with the
// reason, in the user's terms, in *why. A default-mode template whose last
// folder others could guess is accepted with the reason in *warning.
bool CheckTemplate(const std::string& spec, TemplateMode mode, std::string* why, std::string* warning);

// Whether a default-mode launcher's sweep removes the folders that killed
// runs of a template CheckTemplate accepted leave; in *reason what it does
// with them, one sentence for the user ("" for a template it could not read).
bool TemplateIsSwept(const std::string& spec, std::string* reason);

// The build's texts that {COMPANY}, {PRODUCT} and the version placeholders
// stand for (UTF-8, as --company, --product and --version give them).
struct TemplateTexts {
  std::string company, product, version;
};
// "" when every build text that `spec` uses is one folder name; otherwise
// the refusal, naming the option, the rule and the folder it would make.
std::string TemplateTextFault(const std::string& spec, const TemplateTexts& texts);

// ---- Windows images (bundle_pe.cpp): the packer's one PE reader and writer ----

// Where the fields the packer reads and writes lie: from the "PE\0\0"
// signature, from the optional header (PE32+), and from a section header.
enum PeField : size_t {
  kPeMachine = 4, kPeSectionCount = 6, kPeTimeStamp = 8, kPeOptionalSize = 20, kPeCharacteristics = 22,
  kPeOptionalHeader = 24,
  kOptionalInitialisedDataSize = 8, kOptionalSectionAlignment = 32, kOptionalFileAlignment = 36,
  kOptionalImageSize = 56, kOptionalChecksum = 64, kOptionalSubsystem = 68, kOptionalStackReserve = 72,
  kOptionalDirectoryCount = 108,
  kOptionalDirectories = 112, kOptionalSizeWithDirectories = 112 + 16 * 8,
  kOptional32DirectoryCount = 92, kOptional32Directories = 96,  // PE32
  kSectionVirtualSize = 8, kSectionRva = 12, kSectionRawSize = 16, kSectionRawOffset = 20,
  kSectionCharacteristics = 36, kSectionHeaderSize = 40,
};
// The data directories the packer uses, by index.
enum PeDirectoryIndex { kExportDirectory = 0, kImportDirectory = 1, kResourceDirectory = 2,
                        kCertificateDirectory = 4, kRelocationDirectory = 5 };
constexpr uint16_t kPe32PlusMagic = 0x20B, kPe32Magic = 0x10B, kMachineX64 = 0x8664;

struct PeSection {
  std::string name;
  uint32_t virtual_size = 0, rva = 0, raw_size = 0, raw_offset = 0, characteristics = 0;
  size_t header_offset = 0;  // of its entry in the section table
};
struct PeDirectory {
  uint32_t rva = 0, size = 0;
};
struct PeImage {
  size_t file_size = 0;
  size_t header_offset = 0;    // of the "PE\0\0" signature
  size_t optional_offset = 0;  // of the optional header
  uint16_t optional_size = 0;
  size_t checksum_offset = 0;  // 0 unless PE32+
  uint16_t machine = 0, characteristics = 0, magic = 0, subsystem = 0;
  uint32_t timestamp = 0;
  uint32_t file_alignment = 0, section_alignment = 0;  // PE32+ only
  uint64_t stack_reserve = 0;                          // the main thread's, PE32+ only
  PeDirectory directories[16];
  std::vector<PeSection> sections;
  // Indices of the sections that map file data, by ascending RVA (then by
  // place in the table): what RvaToOffset searches.
  std::vector<uint16_t> by_rva;
  bool exports_run_code = false;     // PE32+ only
  std::vector<std::string> imports;  // DLL names, each once, PE32+ only; at most so many,
  size_t imports_more = 0;           // and how many more names the image lists
};

// Reads the headers and the section table of the `size` bytes at `data`
// (the whole file, or its first part: the sections' data need not be
// there). "" or what is missing: "no MZ header", "no PE header", "optional
// header cut short", "section table cut short".
std::string ReadPeHeaders(const uint8_t* data, size_t size, PeImage& pe);
// ReadPeHeaders, then whether every section's data lies in the file and no
// two sections overlap in memory (the loader takes no such image), whether
// run_code is exported and the imported DLL names of a Windows
// image; what it keeps is bounded whatever the file claims. "" or the
// reason it cannot be read.
std::string ReadPeImage(const std::vector<uint8_t>& file, PeImage& pe);
// The PE header checksum of `file`, whose checksum field is at `field`.
uint32_t PeChecksum(const std::vector<uint8_t>& file, size_t field);
// File offset of `size` bytes at `rva`; false unless all of them lie in one
// section's data inside the file. A binary search of pe.by_rva; of sections
// that overlap (which ReadPeImage refuses) it looks in one.
bool RvaToOffset(const PeImage& pe, uint64_t rva, uint64_t size, size_t& offset);
// True for a DLL that the system provides (API sets included).
bool IsSystemDll(const std::string& name);
// Reads a file of the application's top folder by name; false if it cannot.
using TopFileReader = std::function<bool(const std::string& name, std::vector<uint8_t>& data)>;
// Checks the application library: "" or the fault that refuses it. Each DLL
// that it, or a DLL of the top folder it brings in, imports and that is found
// neither among `top_files` (the top folder's file names) nor in the system
// adds a warning, and so does a brought-in DLL that is no x86-64 image.
std::string MainLibraryFault(const std::string& display_name, const std::vector<uint8_t>& file,
                             const std::vector<std::string>& top_files, const TopFileReader& read_top,
                             std::vector<std::string>& warnings);

// ---- icons (bundle_icon.cpp) ----

// "" when `file` is a .ico whose every image (PNG, or BMP without its file
// header) is sound and of the size its directory entry gives; otherwise the
// reason. The images' widths go into *sizes.
std::string IconFileFault(const std::vector<uint8_t>& file, std::vector<unsigned>* sizes);

// ---- describing an executable (bundle_info.cpp) ----

// Product, texts, mode and folder, contents, form and signature of a
// launcher executable, for people.
int InfoCommand(const std::string& path);

// ---- executables inside and their signatures (bundle_signatures.cpp) ----

// A PE image (DLL or EXE, whatever its name) among an application's files.
struct InsideExecutable {
  std::string name;             // printable, folders separated by '\\' as in a bundle
  const char* kind = "EXE";     // "DLL", "EXE", or "damaged" (headers unreadable)
  bool has_signature = false;   // carries a certificate table
};
// The executables among the files of a blob, in its order; "" or its fault.
std::string BlobExecutables(const uint8_t* blob, size_t length, std::vector<InsideExecutable>& found);
// How much of a file's first bytes ExecutableOfHead needs at most.
constexpr size_t kExecutableHeadLimit = 64 * 1024;
// Whether the file `name` whose first bytes are `head` (at most
// kExecutableHeadLimit, of `size` in all) is a PE image: then true and
// what it is in *found.
bool ExecutableOfHead(const std::u16string& name, const std::vector<uint8_t>& head, uint64_t size,
                      InsideExecutable& found);
// The executables below the folder `dir`, in name order; "" or why not.
std::string FolderExecutables(const std::string& dir, std::vector<InsideExecutable>& found);
// Prints them with their signature state, for `info`.
void PrintExecutables(const std::vector<InsideExecutable>& found);
// `info` of a folder or a blob: the executables in it.
int ContentsInfoCommand(const std::string& path);
// "" when every one carries a signature, else the refusal naming the others.
std::string UnsignedExecutablesFault(const std::vector<InsideExecutable>& found);

// ---- progress on a terminal (bundle_main.cpp) ----

// Shows one updating status line on stderr when stderr is a terminal and
// the display is not turned off.
void ProgressUpdate(const char* label, uint64_t done, uint64_t total, uint64_t other,
                    const char* other_label);
void ProgressClear();
void ProgressTurnOff();

// ---- checks of --out (bundle_main.cpp) ----

// "" when `out` can be written as the result of packing `app_dir`: it names
// a file (not a folder) in an existing, writable folder outside `app_dir`.
// Otherwise the reason, in the user's terms.
std::string OutputFault(const std::string& out, const std::string& app_dir);
// "" when Windows can use the file name of `out` (its last component), else
// the reason, in the user's terms.
std::string WindowsFileNameFault(const std::string& out);

// ---- packing (bundle_pack.cpp) ----

struct PackStats {
  uint64_t files = 0;
  uint64_t content_bytes = 0;
  uint64_t blob_bytes = 0;
  uint64_t stream_bytes = 0;       // the record stream's decoded size
  uint64_t main_stack_reserve = 0;  // the main DLL's header's, when checked
};

struct PackRequest {
  std::string app_dir;
  std::string main_name;  // file name of the application library
  std::string out_path;   // written atomically
  int level = kDefaultLevel;
  int window_log = 0;             // 0: FittedWindowLog of the record stream
  const char* command = "pack";  // names the command in messages
  bool check_main = false;       // the main library must be a launchable DLL
  bool durable = true;           // flushed to disk before it is renamed (not for exe's own temporary blob)
  PackStats* stats = nullptr;    // filled on success when given
  // Filled with the executables among the files, judged from the very
  // bytes packed (their heads), when given.
  std::vector<InsideExecutable>* executables = nullptr;
};

// Packs; on failure prints the reason and leaves no file behind.
int PackCommand(const PackRequest& request);
// Creates a temporary file next to `target` (same directory), returns fd.
int CreateTempNextTo(const std::string& target, std::string& temp_path, int mode);
// Paths (files or empty folders) to remove if the process is interrupted.
void AddPendingTemp(const std::string& path);
void DropPendingTemp(const std::string& path);

// ---- reading (bundle_read.cpp) ----

struct BlobLocation {
  size_t offset = 0;  // in the file
  size_t length = 0;  // BundleLength
  bool in_executable = false;
};

// Finds the blob: a file that starts with the magic is a blob; a PE image is
// searched in its .rdata section. Returns "" or the reason.
std::string LocateBlob(const std::vector<uint8_t>& file, BlobLocation& where);
// Reads a whole file; "" or the reason.
std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>& data);
// Calls `piece` for each piece of the file at `path`, in order, from
// `offset` on, at most `length` bytes (the rest of the file when it is
// longer): memory stays one buffer whatever the file's size. "" or the
// reason, or what `piece` returned when not "".
using PieceReader = std::function<std::string(const uint8_t* data, size_t size)>;
std::string ReadFilePieces(const std::string& path, uint64_t offset, uint64_t length, const PieceReader& piece);

// ---- cached launchers (bundle_cached.cpp, bundle_mode.cpp, bundle_sha256.cpp) ----

// The rule a cached launcher's --spec breaks, or "".
std::string CachedTemplateFault(const std::string& spec);
// The first 16 hex digits of the blob's SHA-256: one folder per build.
std::string BlobId(const std::vector<uint8_t>& blob);
// The template a cached launcher gets: the default one, or `spec`, with the
// id as its last component.
std::string CachedFolderTemplate(const std::string& spec, const std::string& id);
std::string Sha256Hex(const uint8_t* data, size_t length);
// The same over data given piece by piece; Hex() once, at the end.
class Sha256 {
 public:
  Sha256();
  void Update(const uint8_t* data, size_t length);
  std::string Hex();

 private:
  uint32_t state_[8];
  uint8_t block_[64] = {};
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};
// BlobId of the blob file at `path`, read in pieces; "" or why it cannot be read.
std::string BlobFileId(const std::string& path, std::string& id);

struct LauncherMode {
  std::string name = "default";  // "default" or "cached"
  std::string folder_template;   // cached: the folder template
  uint32_t file_alignment = 0;
};
// The mode a launcher executable was linked with; `where` locates its blob.
LauncherMode LauncherModeOf(const std::vector<uint8_t>& image, const BlobLocation& where);

// Decodes the whole blob: its file count and content bytes; "" or the fault.
std::string BlobContents(const uint8_t* blob, size_t length, uint64_t& files, uint64_t& bytes);

// Calls `visit` for every file of the blob with its name, its size and its
// first bytes (at most `head_limit` of them: one file's head is held at a
// time). "" or the blob's fault.
using FileHeadVisitor = std::function<void(const std::u16string& name, uint64_t size, const std::vector<uint8_t>& head)>;
std::string BlobFileHeads(const uint8_t* blob, size_t length, size_t head_limit, const FileHeadVisitor& visit);

int ListCommand(const std::string& path);
int ExtractCommand(const std::string& path, const std::string& to_dir);
// With `against` not empty, also compares every file with that folder.
int VerifyCommand(const std::string& path, const std::string& against);

}  // namespace bundle
