// The file-system layer on POSIX (file_system.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bundle_tool.h"
#include "fs/file_system.h"

namespace bundle {
namespace fs {

namespace {

// Implements the file-system layer with POSIX calls, turning a failure into the text of errno,
// which must be read before another call can overwrite it. Files are written either beside their
// target under a temporary name and renamed, or through a Folder whose open descriptor anchors the
// *at calls, so that a path swapped meanwhile does not redirect them. The one piece of shared
// state is the cleanup function that the signal handler runs.
std::string Errno() { return strerror(errno); }

// The mask can only be read by setting it, so it is set to 0 and put back at once.
mode_t Umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// ".<name>.tmp-XXXXXX" beside `target`, for mkstemp and mkdtemp.
std::vector<char> TempPattern(const std::string& target) {
  // The temporary name stays in the target's folder, so a later rename does not cross file
  // systems. "out/app" gives "out/.app.tmp-XXXXXX" and "app" gives "./.app.tmp-XXXXXX".
  std::string pattern = FolderOf(target) + "/." + BaseName(target) + ".tmp-XXXXXX";
  // mkostemp and mkdtemp overwrite the X's in place, so they need a writable buffer ending in NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  return buf;
}

void (*g_cleanup)() = nullptr;

// After the cleanup the default action is restored and the signal raised again, so that the parent
// process sees a death by that signal and not a normal exit.
void OnSignal(int sig) {
  if (g_cleanup) g_cleanup();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool IsSeparator(char c) { return c == '/'; }

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Without a slash rfind returns npos, and npos + 1 wraps to 0, which yields the whole path.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string Examine(const std::string& path, Entry& entry) {
  entry = Entry{};
  struct stat info;
  // lstat looks at the entry itself, so a link is noticed before it is followed. A missing entry
  // is no error here: the result is "" with kind left at kMissing.
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT ? "" : Errno();
  entry.link = S_ISLNK(info.st_mode);
  // A link is examined a second time through its target. If that fails, the reason goes into
  // target_fault and the call still succeeds, with link set and kind kMissing.
  if (entry.link && stat(path.c_str(), &info) != 0) {
    entry.target_fault = Errno();
    return "";
  }
  entry.kind = S_ISDIR(info.st_mode) ? Kind::kFolder : S_ISREG(info.st_mode) ? Kind::kFile : Kind::kOther;
  entry.size = static_cast<uint64_t>(info.st_size);
  return "";
}

std::string ListFolder(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(path.c_str());
  if (!dir) return Errno();
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  int read_errno = errno;
  closedir(dir);
  return read_errno ? strerror(read_errno) : "";
}

std::string RealPath(const std::string& path, std::string& real) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return Errno();
  real = resolved;
  free(resolved);
  return "";
}

bool IsSameOrBelow(const std::string& inner, const std::string& outer) {
  // The slash is part of the comparison, so "/a/b" lies below "/a" but "/ab" does not.
  return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

std::string CanWriteInto(const std::string& folder) {
  // Creating an entry takes both write and search permission on the folder.
  return access(folder.c_str(), W_OK | X_OK) == 0 ? "" : Errno();
}

std::string OpenForReading(const std::string& path, Handle& file) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open gives -1, which is kNoHandle.
  file = fd;
  return fd < 0 ? Errno() : "";
}

std::string SizeOf(Handle file, bool& regular, uint64_t& size) {
  struct stat info;
  if (fstat(static_cast<int>(file), &info) != 0) return Errno();
  regular = S_ISREG(info.st_mode);
  size = static_cast<uint64_t>(info.st_size);
  return "";
}

std::string Read(Handle file, void* data, size_t size, size_t* got) {
  while (true) {
    ssize_t r = read(static_cast<int>(file), data, size);
    // A signal that arrives before any data is not a failure, so the read is repeated. Fewer bytes
    // than asked for may come back; callers go by *got.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno();
    *got = static_cast<size_t>(r);
    return "";
  }
}

std::string WriteAll(Handle file, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    // write may accept only part of the data, so the loop goes on from the first byte not yet
    // taken.
    ssize_t w = write(static_cast<int>(file), p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Errno();
    p += w;
    size -= static_cast<size_t>(w);
  }
  return "";
}

std::string WriteAt(Handle file, uint64_t offset, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    // pwrite neither uses nor moves the file position. After a short write of 3 out of 8 bytes at
    // offset 100, the next call writes 5 bytes at 103.
    ssize_t w = pwrite(static_cast<int>(file), p, size, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Errno();
    p += w;
    offset += static_cast<uint64_t>(w);
    size -= static_cast<size_t>(w);
  }
  return "";
}

std::string Flush(Handle file) { return fsync(static_cast<int>(file)) == 0 ? "" : Errno(); }

std::string Close(Handle file) { return close(static_cast<int>(file)) == 0 ? "" : Errno(); }

std::string CreateNewFile(const std::string& path, Handle& file) {
  // O_EXCL makes an existing name an error, even when it is a dangling link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  file = fd;
  return fd < 0 ? Errno() : "";
}

std::string CreateTempBeside(const std::string& target, bool executable, std::string* temp, Handle& file) {
  std::vector<char> buf = TempPattern(target);
  int fd = mkostemp(buf.data(), O_CLOEXEC);
  file = fd;
  if (fd < 0) return Errno();
  *temp = buf.data();
  // mkostemp creates the file for its owner alone, so the usual permissions are applied
  // afterwards: with a umask of 022, 0755 for an executable and 0644 otherwise.
  fchmod(fd, (executable ? 0777 : 0666) & ~Umask());
  return "";
}

std::string CreateTempFolderBeside(const std::string& target, std::string* folder) {
  std::vector<char> buf = TempPattern(target);
  if (!mkdtemp(buf.data())) return Errno();
  *folder = buf.data();
  return "";
}

std::string Rename(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? "" : Errno();
}

void MakeExecutable(const std::string& path) { chmod(path.c_str(), 0777 & ~Umask()); }

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

void RemoveFolder(const std::string& path) { rmdir(path.c_str()); }

void RemoveOnInterrupt(const char* path) {
  // unlink and rmdir may both be called from a signal handler. A folder makes unlink fail, and
  // rmdir then removes it if it is empty.
  if (unlink(path) != 0) rmdir(path);
}

void OnInterrupt(void (*cleanup)()) {
  // Stored before the handlers are installed, so that a signal arriving in between finds it.
  g_cleanup = cleanup;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnSignal);
}

std::string CreateAndOpenFolder(const std::string& path, Folder& folder) {
  size_t start = 0;
  // Creates the prefixes in turn: "a/b/c" makes "a", "a/b" and "a/b/c". The empty prefix of an
  // absolute path is skipped, and an existing name is accepted here; if the last one is not a
  // folder, O_DIRECTORY below refuses it.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string partial = path.substr(0, slash);
    if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
      return "cannot create '" + DisplayPath(partial) + "': " + Errno();
    start = slash + 1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open '" + DisplayPath(path) + "': " + Errno();
  folder.handle = fd;
  folder.path = path;
  return "";
}

std::string OpenSubfolder(const Folder& parent, const std::string& name, Folder& folder, bool* not_folder) {
  *not_folder = false;
  int dir = static_cast<int>(parent.handle);
  if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return Errno();
  // An existing name passed the mkdirat above, so its nature is settled here: O_NOFOLLOW refuses a
  // link and O_DIRECTORY anything else that is not a folder. On success the caller owns the
  // descriptor and releases it with CloseFolder.
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *not_folder = errno == ELOOP || errno == ENOTDIR;
    return Errno();
  }
  folder.handle = fd;
  folder.path = parent.path + "/" + name;
  return "";
}

std::string CreateIn(const Folder& folder, const std::string& name, Handle& file) {
  int fd = openat(static_cast<int>(folder.handle), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
  file = fd;
  return fd < 0 ? Errno() : "";
}

std::string RenameIn(const Folder& folder, const std::string& from, const std::string& to, bool* is_folder) {
  int dir = static_cast<int>(folder.handle);
  // Both names are resolved against the open folder. *is_folder is written only when the rename
  // fails.
  if (renameat(dir, from.c_str(), dir, to.c_str()) == 0) return "";
  *is_folder = errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST;
  return Errno();
}

void RemoveIn(const Folder& folder, const std::string& name) {
  // With flags 0 a folder is not removed, and for a link the link itself goes, not its target.
  unlinkat(static_cast<int>(folder.handle), name.c_str(), 0);
}

void CloseFolder(Folder& folder) {
  if (folder.handle != kNoHandle) close(static_cast<int>(folder.handle));
  // Resetting the handle makes a second call do nothing, instead of closing a descriptor number
  // that may have been reused.
  folder.handle = kNoHandle;
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

}  // namespace fs
}  // namespace bundle
