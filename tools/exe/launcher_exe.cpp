// `exe`'s last step when the packer carries the launcher images: the
// executable written from the embedded image around the packed blob, with no
// compiler, linker or resource compiler.
#include <cstdlib>

#include "bundle_tool.h"
#include "fs/file_system.h"
#include "exe/launcher_exe.h"
#include "exe/launcher_write.h"
#include "launcher/show/splash_record.h"

namespace bundle {

bool CanWriteLauncher() { return HasEmbeddedLauncherImages(); }

std::string ChooseStackReserve(const std::string& given, uint64_t main_reserve, uint64_t& reserve) {
  uint64_t wanted = main_reserve > kLauncherStackReserve ? main_reserve : kLauncherStackReserve;
  if (!given.empty()) {
    size_t digits = given.find_first_not_of("0123456789");
    if (digits == std::string::npos) digits = given.size();
    std::string unit = given.substr(digits);
    int shift = unit == "" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // Eleven digits hold every size up to the limit in any unit.
    if (digits == 0 || digits > 11 || shift < 0)
      return "--stack-reserve must be a size in bytes, or with K, M or G (KiB, MiB, GiB): 8M, not '" + given + "'";
    wanted = std::stoull(given.substr(0, digits));
    if (wanted > kMaxStackReserve >> shift) return "--stack-reserve asks for more than 1G: '" + given + "'";
    wanted <<= shift;
  }
  reserve = (wanted + kStackReserveGranularity - 1) / kStackReserveGranularity * kStackReserveGranularity;
  if (reserve > kMaxStackReserve)
    return (given.empty() ? "the main DLL's header asks for a stack of " : "--stack-reserve asks for ") +
           std::to_string(wanted) + " bytes; the launcher reserves at most 1G" +
           (given.empty() ? ": give --stack-reserve" : "");
  if (reserve < kLauncherStackReserve)
    return "--stack-reserve must be at least 1M, the stack the launcher itself needs, not '" + given + "'";
  return "";
}

std::string WriteLauncherFile(const ExeTexts& texts, const std::string& blob_path, const std::string& out_path) {
  LauncherImage image;
  std::string why = EmbeddedLauncherImage(texts.cached, texts.console, texts.import_shell, image, texts.splash);
  if (!why.empty()) return why;
  ResourceTexts resource_texts;
  resource_texts.product = texts.product;
  resource_texts.version = texts.version;
  resource_texts.description = texts.description;
  resource_texts.company_name = texts.company_name;
  resource_texts.copyright = texts.copyright;
  resource_texts.comments = texts.comments;
  if (!texts.icon_path.empty()) {
    why = ReadWholeFile(texts.icon_path, resource_texts.icon_file);
    if (why.empty()) why = IconFileFault(resource_texts.icon_file, nullptr);
    if (!why.empty()) return "--icon '" + DisplayPath(texts.icon_path) + "' refused: " + why;
  }
  LauncherBuild build;
  why = LauncherResources(resource_texts, build.resources);
  if (!why.empty()) return why;
  if (!texts.show_record.empty()) build.resources.push_back(Resource{kShowRecordType, kShowRecordId, texts.show_record});
  std::vector<uint8_t> blob;
  why = ReadWholeFile(blob_path, blob);
  if (!why.empty()) return why;
  build.company = texts.company;
  build.product = texts.product;
  build.version = texts.version;
  build.folder_template = texts.folder_template;
  build.blob = blob.data();
  build.blob_size = blob.size();
  build.stack_reserve = texts.stack_reserve;
  if (const char* epoch = getenv("SOURCE_DATE_EPOCH")) {
    build.source_date_epoch_set = true;
    build.source_date_epoch = epoch;
  }
  std::vector<uint8_t> exe;
  why = WriteLauncher(image, build, exe);
  if (!why.empty()) return why;
  // `out_path` lies in exe's own private folder: a plain new file.
  fs::Handle file;
  why = fs::CreateNewFile(out_path, file);
  if (why.empty()) why = fs::WriteAll(file, exe.data(), exe.size());
  if (file != fs::kNoHandle) {
    std::string closed = fs::Close(file);
    if (why.empty()) why = closed;
  }
  if (!why.empty()) return "cannot write '" + DisplayPath(out_path) + "': " + why;
  return "";
}

}  // namespace bundle
