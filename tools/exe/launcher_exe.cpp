// `exe`'s last step when the packer carries the launcher images: the
// executable written from the embedded image around the packed blob, with no
// compiler, linker or resource compiler.
#include <cstdlib>

#include "bundle_tool.h"
#include "fs/file_system.h"
#include "exe/launcher_exe.h"
#include "exe/launcher_write.h"

namespace bundle {

bool CanWriteLauncher() { return HasEmbeddedLauncherImages(); }

std::string WriteLauncherFile(const ExeTexts& texts, const std::string& blob_path, const std::string& out_path) {
  LauncherImage image;
  std::string why = EmbeddedLauncherImage(texts.cached, texts.console, image);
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
  std::vector<uint8_t> blob;
  why = ReadWholeFile(blob_path, blob);
  if (!why.empty()) return why;
  build.company = texts.company;
  build.product = texts.product;
  build.version = texts.version;
  build.folder_template = texts.folder_template;
  build.blob = blob.data();
  build.blob_size = blob.size();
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
