// The host-side bundle tool: packs an application folder into a bundle blob,
// and lists, extracts and verifies blobs, alone or inside a launcher .exe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bundle {

// Exit statuses of the tool.
enum ExitStatus { kExitOk = 0, kExitRefused = 1, kExitUsage = 2 };

// Blob framing.
constexpr char kMagic[3] = {'Q', 'V', 'J'};
constexpr uint8_t kFrameHeader[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x88};
constexpr size_t kMaxNameUnits = 1023;
constexpr int kDefaultLevel = 19;

// ---- names (bundle_names.cpp) ----

// Strict UTF-8 to UTF-16; false on any malformed, overlong or surrogate sequence.
bool Utf8ToUtf16(const std::string& in, std::u16string& out);
// UTF-16 to UTF-8; false on an unpaired surrogate.
bool Utf16ToUtf8(const std::u16string& in, std::string& out);
// Printable form of a name for messages: UTF-8, with control characters and
// unpaired surrogates written as \uXXXX.
std::string DisplayName(const std::u16string& name);
// Printable form of a raw file-system path (bytes that are not UTF-8 as \xNN).
std::string DisplayPath(const std::string& path);

// The rule a bundle entry name breaks, or "" when it is acceptable.
std::string NameRuleBroken(const std::u16string& name);
// The rule the first entry breaks beyond NameRuleBroken, or "".
std::string MainRuleBroken(const std::u16string& name);
// Case-folded copy used to compare names as Windows does (per code unit).
std::u16string FoldCase(const std::u16string& name);

// Checks a whole list of names (first = application library) for the
// per-name rules, the first-entry rule and uniqueness ignoring case,
// including a file that has the name of another entry's directory.
// Returns "" or "'<name>': <rule>".
std::string NameListFault(const std::vector<std::u16string>& names);

// ---- progress on a terminal (bundle_main.cpp) ----

// Shows one updating status line on stderr when stderr is a terminal.
void ProgressUpdate(const char* label, uint64_t done, uint64_t total, uint64_t other,
                    const char* other_label);
void ProgressClear();

// ---- packing (bundle_pack.cpp) ----

struct PackRequest {
  std::string app_dir;
  std::string main_name;  // file name of the application library
  std::string out_path;   // written atomically
  int level = kDefaultLevel;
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

// ---- cached launchers (bundle_cached.cpp, bundle_mode.cpp, bundle_sha256.cpp) ----

// The rule a cached launcher's --spec breaks, or "".
std::string CachedTemplateFault(const std::string& spec);
// The first 16 hex digits of the blob's SHA-256: one folder per build.
std::string BlobId(const std::vector<uint8_t>& blob);
// The template a cached launcher gets: the default one, or `spec`, with the
// id as its last component.
std::string CachedFolderTemplate(const std::string& spec, const std::string& id);
std::string Sha256Hex(const uint8_t* data, size_t length);

struct LauncherMode {
  std::string name = "default";  // "default" or "cached"
  std::string folder_template;   // cached: the folder template
  uint32_t file_alignment = 0;
};
// The mode a launcher executable was linked with; `where` locates its blob.
LauncherMode LauncherModeOf(const std::vector<uint8_t>& image, const BlobLocation& where);

int ListCommand(const std::string& path);
int ExtractCommand(const std::string& path, const std::string& to_dir);
int VerifyCommand(const std::string& path);

}  // namespace bundle
