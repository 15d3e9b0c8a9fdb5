// `exe` writing the executable itself (launcher_exe.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exe/launcher_write.h"

namespace bundle {

// The stack the launcher reserves for its main thread, on which the
// application's run_code runs: at least what the launcher itself was made
// for (the deliverables' value, build/link-launcher's default), at most 1 GiB,
// in whole 64 KiB, the granularity Windows reserves in.
constexpr uint64_t kLauncherStackReserve = 1 << 20, kMaxStackReserve = uint64_t{1} << 30,
                   kStackReserveGranularity = 1 << 16;
// The reserve for `given` (--stack-reserve: digits with an optional K, M or G
// for KiB, MiB, GiB; "" when not given), else the larger of
// kLauncherStackReserve and `main_reserve`, the main DLL's header's, where
// its linker records the program's own choice. "" or why it is refused.
std::string ChooseStackReserve(const std::string& given, uint64_t main_reserve, uint64_t& reserve);

// What `exe` was given for one launcher, in UTF-8.
struct ExeTexts {
  std::string company, product, version, folder_template;
  std::string description, company_name, copyright, comments;  // "" as `exe` passes them on
  std::string icon_path;                                       // "" for the drawn icon
  bool cached = false, console = false;
  bool import_shell = false;  // the deliverables' form: SHELL32 imported at start
  uint64_t stack_reserve = kLauncherStackReserve;
  // The show record (exe/splash_image.h) of a build with a splash or a
  // console build; empty for none.
  std::vector<uint8_t> show_record;
  bool splash = false;
  SizeLimits limits;  // the real ones, unless a test lowers them
};

// True when this tool can write the launcher itself: it carries the images.
bool CanWriteLauncher();
// Writes the launcher around the blob at `blob_path` to the new file
// `out_path`, reading the blob in pieces; *blob_offset tells where it put
// it. "" or why not; refused (texts.limits) before anything is written.
std::string WriteLauncherFile(const ExeTexts& texts, const std::string& blob_path, const std::string& out_path,
                              uint64_t* blob_offset);
// "" when the executable at `path`, which carries a blob of `blob_size`
// bytes, keeps below `limits` (its SizeOfImage and its size), read from its
// headers; else the refusal.
std::string ExecutableSizeFault(const std::string& path, uint64_t blob_size, const SizeLimits& limits);
#ifndef BUNDLE_STANDALONE
// Links the launcher around the blob with build/link-launcher instead
// (launcher_link.cpp), with `work` for the build's log: "" or why not.
std::string LinkLauncherFile(const ExeTexts& texts, const std::string& blob_path, const std::string& out_path,
                             const std::string& work);
#endif

}  // namespace bundle
