// The commands on a whole file: list, verify, info and extract of the input
// as a file, then verify against what extract wrote. Extract may write below
// its target folder alone: the file layer's calls that write (open for
// writing, mkdir, rename, unlink, chmod) are wrapped at link time and any of
// them outside the target is a finding.
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/stat.h>

#include <sanitizer/common_interface_defs.h>

#include <cstring>

#include "bundle_tool.h"
#include "fuzz_helpers.h"

namespace {

std::string g_target;  // while extract runs: the only folder it may write in
bool g_armed = false;
int g_report = 2;  // the standard error the harness started with

// `path` made absolute against the folder of `dirfd` (AT_FDCWD: the current one).
std::string Absolute(int dirfd, const char* path) {
  if (path[0] == '/') return path;
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return path;
  } else {
    std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    ssize_t n = readlink(link.c_str(), base, sizeof base - 1);
    if (n < 0) return path;
    base[n] = 0;
  }
  return std::string(base) + "/" + path;
}

// Lexically inside the target: no ".." component, and under it.
void CheckWrite(int dirfd, const char* path, const char* call) {
  if (!g_armed) return;
  std::string full = Absolute(dirfd, path);
  bool inside = (full == g_target || full.compare(0, g_target.size() + 1, g_target + "/") == 0) &&
                full.find("/../") == std::string::npos && full.find("/..", full.size() - 3) == std::string::npos;
  // The target's parents exist already: making them again changes nothing.
  bool parent = strncmp(call, "mkdir", 5) == 0 && g_target.compare(0, full.size() + 1, full + "/") == 0;
  if (!inside && !parent) {
    dprintf(g_report, "extract wrote outside its target: %s(%s)\n", call, full.c_str());
    abort();
  }
}

bool Writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

}  // namespace

extern "C" {
int __real_open(const char*, int, ...);
int __real_openat(int, const char*, int, ...);
int __real_mkdir(const char*, mode_t);
int __real_mkdirat(int, const char*, mode_t);
int __real_rename(const char*, const char*);
int __real_renameat(int, const char*, int, const char*);
int __real_unlink(const char*);
int __real_unlinkat(int, const char*, int);
int __real_chmod(const char*, mode_t);

int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = static_cast<mode_t>(va_arg(args, unsigned));
  va_end(args);
  if (Writes(flags)) CheckWrite(AT_FDCWD, path, "open");
  return __real_open(path, flags, mode);
}
int __wrap_openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = static_cast<mode_t>(va_arg(args, unsigned));
  va_end(args);
  if (Writes(flags)) CheckWrite(dirfd, path, "openat");
  return __real_openat(dirfd, path, flags, mode);
}
int __wrap_mkdir(const char* path, mode_t mode) {
  CheckWrite(AT_FDCWD, path, "mkdir");
  return __real_mkdir(path, mode);
}
int __wrap_mkdirat(int dirfd, const char* path, mode_t mode) {
  CheckWrite(dirfd, path, "mkdirat");
  return __real_mkdirat(dirfd, path, mode);
}
int __wrap_rename(const char* from, const char* to) {
  CheckWrite(AT_FDCWD, from, "rename");
  CheckWrite(AT_FDCWD, to, "rename");
  return __real_rename(from, to);
}
int __wrap_renameat(int fromfd, const char* from, int tofd, const char* to) {
  CheckWrite(fromfd, from, "renameat");
  CheckWrite(tofd, to, "renameat");
  return __real_renameat(fromfd, from, tofd, to);
}
int __wrap_unlink(const char* path) {
  CheckWrite(AT_FDCWD, path, "unlink");
  return __real_unlink(path);
}
int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  CheckWrite(dirfd, path, "unlinkat");
  return __real_unlinkat(dirfd, path, flags);
}
int __wrap_chmod(const char* path, mode_t mode) {
  CheckWrite(AT_FDCWD, path, "chmod");
  return __real_chmod(path, mode);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietStandardOutput();
  static const std::string scratch = fuzz::ScratchFolder();
  std::string input = scratch + "/input.exe", target = scratch + "/out";
  FILE* f = fopen(input.c_str(), "wb");
  FUZZ_ASSERT(f && fwrite(data, 1, size, f) == size && fclose(f) == 0);
  // The commands' complaints are silenced; the sanitizers' reports and the
  // trap's go to the standard error the harness started with.
  static const int report = [] {
    int fd = getenv("FUZZ_VERBOSE") ? 2 : dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return fd;
  }();
  g_report = report;
  int saved = dup(2), null = open("/dev/null", O_WRONLY);
  if (!getenv("FUZZ_VERBOSE")) dup2(null, 2);
  int list = bundle::ListCommand(input);
  int verify = bundle::VerifyCommand(input, "");
  bundle::InfoCommand(input);
  g_target = target;
  g_armed = true;
  int extract = bundle::ExtractCommand(input, target);
  g_armed = false;
  // What extract wrote, verify (when it takes the file) finds identical.
  int against = extract == 0 && verify == 0 ? bundle::VerifyCommand(input, target) : 0;
  dup2(saved, 2);
  close(saved);
  close(null);
  // One record walk behind them: what verify or extract takes, list takes.
  // Not the other way: verify also wants the packer's frame header, the
  // frame ending right before the separator and the trailer, which extract
  // does not need; extract also judges the names.
  FUZZ_ASSERT(verify != 0 || list == 0);
  FUZZ_ASSERT(extract != 0 || list == 0);
  FUZZ_ASSERT(against == 0);
  fuzz::RemoveTree(target);
  return 0;
}
