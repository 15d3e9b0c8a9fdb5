// `exe`'s last step in the developers' tool when it carries no launcher
// images: build/link-launcher links the executable, after the cross build
// made the launcher's libraries. POSIX only; the packer for users never
// links (BUNDLE_STANDALONE).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bundle_tool.h"
#include "fs/file_system.h"
#include "exe/launcher_exe.h"
#include "cli/tool_output.h"

#ifndef BUNDLE_SOURCE_ROOT
#error "BUNDLE_SOURCE_ROOT must name the source tree"
#endif

namespace bundle {

namespace {

// Runs argv in `cwd`; with `log` the output goes there instead of ours.
int Run(const std::vector<std::string>& args, const std::string& cwd, const std::string& log) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (!log.empty()) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
    }
    std::vector<char*> v;
    for (const auto& s : args) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    fprintf(stderr, "cannot run %s: %s\n", v[0], strerror(errno));
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

void PrintLog(const std::string& log) {
  std::vector<uint8_t> text;
  if (ReadWholeFile(log, text).empty()) PrintErrorText(std::string(text.begin(), text.end()));
}

// Builds the cross build's launcher libraries when one is missing.
bool EnsureLauncherLibraries(const std::string& root, const std::string& work) {
  const char* env = getenv("BUILD_WIN");
  std::string build = env && *env ? env : root + "/out/win";
  const char* libs[] = {"launcher/liblauncher_core.a", "runtime/libruntime_core.a", "runtime/libruntime_crt.a",
                        "libzstd_decoder.a"};
  bool missing = false;
  for (const char* lib : libs) missing |= !Exists(build + "/" + lib);
  if (!missing) return true;
  Complain("exe", "building the launcher libraries (cross build in %s)...", build.c_str());
  std::string log = work + "/build.log";
  if (!Exists(build + "/CMakeCache.txt") && Run({"cmake", "--preset", "win"}, root, log) != 0) {
    PrintLog(log);
    Complain("exe", "`cmake --preset win` failed in %s", root.c_str());
    return false;
  }
  if (Run({"cmake", "--build", "--preset", "win", "--target", "launcher_core", "launcher_core_show", "runtime_core", "runtime_crt",
           "zstd_decoder"},
          root, log) != 0) {
    PrintLog(log);
    Complain("exe", "building the launcher libraries failed (see above)");
    return false;
  }
  fs::RemoveFile(log);
  return true;
}

}  // namespace

std::string LinkLauncherFile(const ExeTexts& texts, const std::string& blob, const std::string& out,
                             const std::string& work) {
  std::string root = BUNDLE_SOURCE_ROOT;
  if (!EnsureLauncherLibraries(root, work)) return "the launcher's libraries are missing (see above)";
  std::string icon;
  // link-launcher runs elsewhere.
  if (!texts.icon_path.empty() && !fs::RealPath(texts.icon_path, icon).empty())
    return "--icon '" + DisplayPath(texts.icon_path) + "' cannot be found";
  // The version block's texts are always given: link-launcher's own defaults
  // are the deliverables' texts, and an empty text leaves the entry out.
  std::vector<std::string> link = {root + "/build/link-launcher", "--blob", blob, "--out", out,
                                   "--product", texts.product, "--company", texts.company, "--version", texts.version,
                                   "--spec", texts.folder_template, "--company-name", texts.company_name,
                                   "--copyright", texts.copyright, "--comments", texts.comments,
                                   "--mode", texts.cached ? "cached" : "default",
                                   "--import-shell", texts.import_shell ? "yes" : "no"};
  link.insert(link.end(), {"--description", texts.description});
  if (!icon.empty()) link.insert(link.end(), {"--icon", icon});
  if (texts.console) link.insert(link.end(), {"--subsystem", "console"});
  // The start-up display's record, as the written launcher carries it.
  if (!texts.show_record.empty()) {
    std::string record = work + "/show.rec";
    fs::Handle file;
    std::string why = fs::CreateNewFile(record, file);
    if (why.empty()) why = fs::WriteAll(file, texts.show_record.data(), texts.show_record.size());
    if (file != fs::kNoHandle) fs::Close(file);
    if (!why.empty()) return "cannot write '" + DisplayPath(record) + "': " + why;
    link.insert(link.end(), {"--show", "yes", "--show-record", record});
  }
  link.insert(link.end(), {"--stack-reserve", std::to_string(texts.stack_reserve)});
  int status = Run(link, "", "");
  if (status != 0) return "build/link-launcher failed (status " + std::to_string(status) + ")";
  return "";
}

}  // namespace bundle
