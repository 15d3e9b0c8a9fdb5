// The checks of --out before anything is packed.
#include "bundle_tool.h"
#include "fs/file_system.h"

namespace bundle {

// Vets the --out path by a chain of checks, each returning a finished message, with an empty
// string for a usable path. OutputFault looks at the path's form, then at what already stands
// there, then at its folder, and last at whether that folder lies within the application folder.
// WindowsFileNameFault judges the last path component alone.
std::string OutputFault(const std::string& out, const std::string& app_dir) {
  std::string shown = "'" + DisplayPath(out) + "'";
  if (out.empty() || fs::IsSeparator(out.back())) return "--out " + shown + " must name a file, not a folder";
  fs::Entry entry;
  // A failed look at the path is not reported here; the folder checks below still run.
  if (fs::Examine(out, entry).empty() && entry.kind != fs::Kind::kMissing) {
    if (entry.kind == fs::Kind::kFolder)
      return "--out " + shown + " is an existing folder; name the file to write, for instance " +
             DisplayPath(out + "/app.exe");
    if (entry.kind != fs::Kind::kFile) return "--out " + shown + " exists and is not a regular file";
  }
  std::string folder = fs::FolderOf(out);
  std::string why = fs::Examine(folder, entry);
  if (!why.empty() || entry.kind != fs::Kind::kFolder)
    return "--out " + shown + ": cannot create it, the folder '" + DisplayPath(folder) + "' " +
           (why.empty() && entry.kind == fs::Kind::kMissing ? "does not exist; create that first" : "is not a folder");
  why = fs::CanWriteInto(folder);
  if (!why.empty()) return "--out " + shown + ": cannot write into the folder '" + DisplayPath(folder) + "': " + why;
  std::string real_app, real_folder;
  // Tests the folder, not the output itself, since that file need not exist yet.
  if (fs::RealPath(app_dir, real_app).empty() && fs::RealPath(folder, real_folder).empty() &&
      fs::IsSameOrBelow(real_folder, real_app))
    return "--out " + shown + " lies inside the application folder '" + DisplayPath(app_dir) +
           "', so the next build would pack it too; write it elsewhere";
  return "";
}

std::string WindowsFileNameFault(const std::string& out) {
  std::string base = fs::BaseName(out);
  std::u16string name;
  std::string rule;
  // The conversion comes first because the later rules read the UTF-16 name it fills.
  if (!Utf8ToUtf16(base, name)) rule = "it is not valid UTF-8";
  else if (name.find(u'\\') != std::u16string::npos) rule = "it contains '\\'";
  else rule = NameRuleBroken(name);
  if (rule.empty()) return "";
  return "--out '" + DisplayPath(out) + "': Windows cannot use '" + DisplayPath(base) + "' as a file name: " + rule +
         "; choose another name";
}

}  // namespace bundle
