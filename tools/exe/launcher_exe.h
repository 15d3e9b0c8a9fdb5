// `exe` writing the executable itself (launcher_exe.cpp).
#pragma once

#include <string>

namespace bundle {

// What `exe` was given for one launcher, in UTF-8.
struct ExeTexts {
  std::string company, product, version, folder_template;
  std::string description, company_name, copyright, comments;  // "" as `exe` passes them on
  std::string icon_path;                                       // "" for the drawn icon
  bool cached = false, console = false;
};

// True when this tool can write the launcher itself: it carries the images.
bool CanWriteLauncher();
// Writes the launcher around the blob at `blob_path` to `out_path`: "" or why not.
std::string WriteLauncherFile(const ExeTexts& texts, const std::string& blob_path, const std::string& out_path);
#ifndef BUNDLE_STANDALONE
// Links the launcher around the blob with build/link-launcher instead
// (launcher_link.cpp), with `work` for the build's log: "" or why not.
std::string LinkLauncherFile(const ExeTexts& texts, const std::string& blob_path, const std::string& out_path,
                             const std::string& work);
#endif

}  // namespace bundle
