// The file-system layer on Windows (file_system.h): the wide API only, every
// path turned into its \\?\ form (windows_path.h) so that names outside the
// ANSI code page and paths beyond 260 characters work.
#include <windows.h>

#include <string>

#include "bundle_tool.h"
#include "fs/file_system.h"
#include "fs/windows_path.h"

namespace bundle {
namespace fs {

namespace {

// Carries out file operations through Win32 calls and reports failures as text, with an empty
// string for success. A caller's UTF-8 path goes through Wide, or through WideIn when a single
// name is added to a folder, and either gives back an empty string that becomes kBadPath. Open
// files and folders travel as Handle values, turned back into a HANDLE for each system call.
// CreateAndOpenFolder comes first when a tree is written: it fills the Folder that OpenSubfolder,
// CreateIn, RenameIn and RemoveIn build their paths from, and CloseFolder releases it. The one
// piece of shared state is the cleanup function run on a console interrupt.
HANDLE H(Handle file) { return reinterpret_cast<HANDLE>(file); }

// A wchar_t is 16 bits wide on Windows, so the units can be read as UTF-16 unchanged; the length
// is explicit, and no terminating NUL is needed.
std::string Utf8(const wchar_t* text, size_t length) {
  return ReadableUtf8(std::u16string(reinterpret_cast<const char16_t*>(text), length));
}

// The system's own text for an error code. The code is a parameter so that a caller can save it
// before cleaning up, since later calls may overwrite the thread's last error.
std::string SystemText(DWORD error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast of a pointer to a pointer; LocalFree releases it below. IGNORE_INSERTS leaves
  // placeholders such as %1 as they are, since no arguments are given for them.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = length ? Utf8(text, length) : "";
  LocalFree(text);
  // System messages end in a full stop and a line break, which would spoil a longer sentence:
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // A code without a message still gives something to look up, such as "error 1234".
  return out.empty() ? "error " + std::to_string(error) : out;
}

// Call this straight after the failing call, before a CloseHandle or any other call that could
// change the last error.
std::string LastError() { return SystemText(GetLastError()); }

// The \\?\ form of a UTF-8 path; empty when it cannot be one.
std::wstring Wide(const std::string& path) {
  std::u16string path16, current, out;
  if (!Utf8ToUtf16(path, path16)) return L"";
  // Asked with no buffer, the call returns the size including the NUL; with a large enough buffer
  // it returns the length without it. For C:\a that is 5, then 4, so `current` is cut to `length`
  // and holds no NUL.
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring buffer(size, L'\0');
  DWORD length = GetCurrentDirectoryW(size, &buffer[0]);
  current.assign(reinterpret_cast<const char16_t*>(buffer.data()), length);
  if (!LongPathOf(path16, current, out)) return L"";
  return std::wstring(reinterpret_cast<const wchar_t*>(out.data()), out.size());
}

const char* const kBadPath = "The path is not valid";

// The folder of `path`'s end component plus `name`: the \\?\ form of the folder joined
// with `name` by hand, since a name beginning "." must not be resolved.
std::wstring WideIn(const std::string& folder, const std::string& name) {
  // Only the folder goes through Wide. The name is added as it stands, so a trailing dot or space,
  // which LongPathOf drops from a last component, is kept: "a." stays "a.".
  std::wstring base = Wide(folder);
  std::u16string name16;
  if (base.empty() || !Utf8ToUtf16(name, name16)) return L"";
  // A drive root already ends in a separator, as in \\?\C:\, while other folders usually do not.
  if (base.back() != L'\\') base += L'\\';
  return base + std::wstring(reinterpret_cast<const wchar_t*>(name16.data()), name16.size());
}

// The attributes of the entry itself, and its reparse tag.
bool Attributes(const std::wstring& path, DWORD& attributes, uint64_t& size, DWORD& tag) {
  // This query describes the entry itself and does not follow a link, but its result has no field
  // for the reparse tag, so the tag takes a second lookup.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  attributes = data.dwFileAttributes;
  size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // If the lookup below fails, the tag stays 0, which IsLinkTag does not count as a link.
  tag = 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW find;
    HANDLE h = FindFirstFileExW(path.c_str(), FindExInfoBasic, &find, FindExSearchNameMatch, nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) {
      // For an entry with the reparse attribute, dwReserved0 holds the reparse tag.
      tag = find.dwReserved0;
      FindClose(h);
    }
  }
  return true;
}

// Symbolic links and junctions are links; other reparse points (cloud
// placeholders, deduplicated files) are the files they stand for. Wine 8
// shows a Unix symbolic link as what it points to, never as a reparse point,
// so there the link rules are only reached by the POSIX build's tests.
bool IsLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

Kind KindOf(DWORD attributes) { return attributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::kFolder : Kind::kFile; }

// The second code is what Windows gives when a folder on the way to the name is missing, so both
// mean that nothing is there.
bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A name for a temporary entry beside `target` that is not likely taken.
std::wstring TempName(const std::string& target, unsigned attempt) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Unsigned arithmetic wraps on overflow, which is harmless here. The process id separates
  // processes that read the same counter value, and `attempt` changes the sum between tries.
  uint64_t mix = static_cast<uint64_t>(now.QuadPart) * 6364136223846793005ull + GetCurrentProcessId() * 31ull + attempt;
  std::string suffix;
  // Each step takes one base-36 digit from the low end of `mix`. A target out\app.exe gives a name
  // like .app.exe.tmp-k3x9ab in the folder out.
  for (int i = 0; i < 6; ++i, mix /= 36) suffix += kLetters[mix % 36];
  return WideIn(FolderOf(target), "." + BaseName(target) + ".tmp-" + suffix);
}

// A new file at `wide` (a long-path name; empty: none could be made), never
// through a link of that name.
std::string CreateNewAt(const std::wstring& wide, Handle& file) {
  file = kNoHandle;
  if (wide.empty()) return kBadPath;
  // CREATE_NEW fails if the name exists, so an existing file is never truncated. Sharing for
  // deletion lets the file be renamed or removed while this handle is open; other writers are kept
  // out.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  file = reinterpret_cast<Handle>(h);
  return "";
}

BOOL WINAPI OnCtrl(DWORD);
// One slot for the whole process: a later OnInterrupt call replaces the function set before.
void (*g_cleanup)() = nullptr;
BOOL WINAPI OnCtrl(DWORD) {
  if (g_cleanup) g_cleanup();
  return FALSE;  // the default handler ends the process
}

}  // namespace

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The part before the last separator: a\b gives a, and a bare name gives ".". For C:\x the cut
// leaves "C:", which would mean the drive's current folder, so the separator is put back.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    // "C:name" lies in the current folder of drive C.
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  }
  std::string folder = path.substr(0, slash);
  // A root keeps its separator: "\", "C:\", "\\?\C:\".
  if (folder.empty() || folder.back() == ':') folder += path[slash];
  return folder;
}

// The counterpart of FolderOf. For "C:name" the colon at index 1 serves as the separator, giving
// "name"; a path that ends in a separator gives an empty name.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos && path.size() >= 2 && path[1] == ':') slash = 1;
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A missing entry is not an error: the result is "" and `entry` keeps its default values. A link
// whose target cannot be opened also returns "", with the reason in target_fault.
std::string Examine(const std::string& path, Entry& entry) {
  entry = Entry{};
  std::wstring wide = Wide(path);
  if (wide.empty()) return kBadPath;
  DWORD attributes, tag;
  if (!Attributes(wide, attributes, entry.size, tag)) {
    DWORD error = GetLastError();
    return IsMissing(error) ? "" : SystemText(error);
  }
  entry.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(tag);
  if (!entry.link) {
    entry.kind = KindOf(attributes);
    return "";
  }
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the handle is the link's target.
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder at all.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) {
    // Taken before CloseHandle, which could change the last error.
    entry.target_fault = LastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return "";
  }
  CloseHandle(h);
  entry.kind = KindOf(info.dwFileAttributes);
  // Replaces the size of the link itself, set by Attributes, with that of its target.
  entry.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return "";
}

std::string ListFolder(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  // WideIn adds the wildcard after the folder has been resolved, so the pattern is \\?\C:\dir\*
  // for C:\dir.
  std::wstring pattern = WideIn(path, "*");
  if (pattern.empty()) return kBadPath;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  do {
    std::wstring name = data.cFileName;
    // In a do-while loop `continue` goes to the condition, so the next entry is still fetched.
    if (name == L"." || name == L"..") continue;
    std::u16string name16(reinterpret_cast<const char16_t*>(name.data()), name.size());
    std::string utf8;
    // One name that cannot be converted ends the listing with an error instead of being left out;
    // `names` then holds the entries read before it.
    if (!Utf16ToUtf8(name16, utf8)) {
      FindClose(h);
      return "the name '" + DisplayName(name16) + "' in it is not valid UTF-16";
    }
    names.push_back(utf8);
  } while (FindNextFileW(h, &data));
  // FindNextFileW returns false both at the end and on failure, and only the last error tells them
  // apart. It has to be read before FindClose.
  DWORD error = GetLastError();
  FindClose(h);
  return error == ERROR_NO_MORE_FILES ? "" : SystemText(error);
}

std::string RealPath(const std::string& path, std::string& real) {
  std::wstring wide = Wide(path);
  if (wide.empty()) return kBadPath;
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(h, &buffer[0], static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
  // When the buffer is too small, the call returns the size it needs; on success it returns the
  // length without the NUL, which is less than the buffer's size. Hence the one retry, and the
  // same test again after it.
  if (length >= buffer.size()) {
    buffer.resize(length + 1);
    length = GetFinalPathNameByHandleW(h, &buffer[0], static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
  }
  DWORD error = GetLastError();
  CloseHandle(h);
  if (length == 0 || length >= buffer.size()) return SystemText(error);
  real = Utf8(buffer.data(), length);
  return "";
}

// A text comparison of the two paths as given; nothing is resolved here, so both should be spelled
// in the same form.
bool IsSameOrBelow(const std::string& inner, const std::string& outer) {
  std::u16string in, out;
  if (!Utf8ToUtf16(inner, in) || !Utf8ToUtf16(outer, out) || in.size() < out.size()) return false;
  if (in.size() > out.size() && in[out.size()] != u'\\' && (out.empty() || out.back() != u'\\')) return false;
  // Names compare as the file system does, ignoring case.
  return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(in.data()), static_cast<int>(out.size()),
                              reinterpret_cast<const wchar_t*>(out.data()), static_cast<int>(out.size()),
                              TRUE) == CSTR_EQUAL;
}

std::string CanWriteInto(const std::string&) { return ""; }

// Shares reading, writing and deletion, so files that others hold open for writing can be read if
// those holders share reading. Without FILE_FLAG_BACKUP_SEMANTICS, a folder fails to open.
std::string OpenForReading(const std::string& path, Handle& file) {
  file = kNoHandle;
  std::wstring wide = Wide(path);
  if (wide.empty()) return kBadPath;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  file = reinterpret_cast<Handle>(h);
  return "";
}

std::string SizeOf(Handle file, bool& regular, uint64_t& size) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(H(file), &info)) return LastError();
  // Pipes and consoles are not FILE_TYPE_DISK, so they do not count as regular.
  regular = GetFileType(H(file)) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return "";
}

std::string Read(Handle file, void* data, size_t size, size_t* got) {
  DWORD read = 0;
  // ReadFile takes a 32-bit count, so a larger request is cut to 1 GiB. The caller must go by
  // `*got`, which may be less than `size` and is 0 at the end of a file.
  DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!ReadFile(H(file), data, ask, &read, nullptr)) return LastError();
  *got = read;
  return "";
}

std::string WriteAll(Handle file, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  // Each pass writes at most 1 GiB and moves on by what was really written; 2.5 GiB takes at least
  // three passes.
  while (size) {
    DWORD written = 0;
    DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!WriteFile(H(file), p, ask, &written, nullptr)) return LastError();
    // Without this check, a write that succeeds with no progress would loop forever.
    if (written == 0) return "nothing was written";
    p += written;
    size -= written;
  }
  return "";
}

std::string WriteAt(Handle file, uint64_t offset, const void* data, size_t size) {
  // An explicit offset moves a synchronous handle's position: put it back.
  LARGE_INTEGER zero{}, position{};
  // Moving by zero from the current place changes nothing and reports the position, which is
  // restored after the last write.
  if (!SetFilePointerEx(H(file), zero, &position, FILE_CURRENT)) return LastError();
  const char* p = static_cast<const char*>(data);
  while (size) {
    OVERLAPPED at{};
    // The 64-bit offset is passed in two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!WriteFile(H(file), p, ask, &written, &at)) return LastError();
    if (written == 0) return "nothing was written";
    p += written;
    offset += written;
    size -= written;
  }
  if (!SetFilePointerEx(H(file), position, nullptr, FILE_BEGIN)) return LastError();
  return "";
}

std::string Flush(Handle file) { return FlushFileBuffers(H(file)) ? "" : LastError(); }

std::string Close(Handle file) { return CloseHandle(H(file)) ? "" : LastError(); }

std::string CreateNewFile(const std::string& path, Handle& file) { return CreateNewAt(Wide(path), file); }

std::string CreateTempBeside(const std::string& target, bool, std::string* temp, Handle& file) {
  file = kNoHandle;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = TempName(target, attempt);
    if (name.empty()) return kBadPath;
    // Shared for deletion so that an interrupt can remove it while it is open.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Only a taken name is worth another try; any other error would most likely repeat, so it is
      // returned at once.
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return LastError();
    }
    file = reinterpret_cast<Handle>(h);
    *temp = Utf8(name.data(), name.size());
    return "";
  }
  return SystemText(ERROR_FILE_EXISTS);
}

std::string CreateTempFolderBeside(const std::string& target, std::string* folder) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = TempName(target, attempt);
    if (name.empty()) return kBadPath;
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      *folder = Utf8(name.data(), name.size());
      return "";
    }
    // CreateDirectoryW reports a taken name as ERROR_ALREADY_EXISTS, where CreateFileW with
    // CREATE_NEW reports ERROR_FILE_EXISTS.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
  }
  return SystemText(ERROR_ALREADY_EXISTS);
}

std::string Rename(const std::string& from, const std::string& to) {
  std::wstring a = Wide(from), b = Wide(to);
  if (a.empty() || b.empty()) return kBadPath;
  // An existing file at `to` is replaced, but an existing folder is not. MOVEFILE_COPY_ALLOWED is
  // not given, so a file cannot be moved to another volume; a temporary file made beside its
  // target avoids that.
  return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING) ? "" : LastError();
}

void MakeExecutable(const std::string&) {}  // any file may be run on Windows

void RemoveFile(const std::string& path) { DeleteFileW(Wide(path).c_str()); }

// Removes only an empty folder, so its entries must go first; a failure is not reported.
void RemoveFolder(const std::string& path) { RemoveDirectoryW(Wide(path).c_str()); }

void RemoveOnInterrupt(const char* path) {
  // The console's handler runs on a thread of its own: allocating is safe.
  std::wstring wide = Wide(path);
  // The path may name a file or a folder. DeleteFileW fails on a folder, and the second call then
  // removes it if it is empty.
  if (!DeleteFileW(wide.c_str())) RemoveDirectoryW(wide.c_str());
}

void OnInterrupt(void (*cleanup)()) {
  // Set before the handler is registered, so that an interrupt arriving right after finds the
  // function.
  g_cleanup = cleanup;
  SetConsoleCtrlHandler(OnCtrl, TRUE);
}

std::string CreateAndOpenFolder(const std::string& path, Folder& folder) {
  std::wstring wide = Wide(path);
  if (wide.empty()) return "cannot create '" + DisplayPath(path) + "': " + kBadPath;
  // Each folder below the root, from the top down.
  size_t root = wide.compare(0, 8, L"\\\\?\\UNC\\") == 0 ? wide.find(L'\\', wide.find(L'\\', 8) + 1)
                                                        : wide.find(L'\\', 4);
  for (size_t at = root; at != std::wstring::npos && at < wide.size();) {
    size_t next = wide.find(L'\\', at + 1);
    std::wstring partial = wide.substr(0, next);
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      DWORD error = GetLastError();
      // Creating a folder that exists can fail with another code, such as access denied on a drive
      // root. If the entry is a folder, the walk goes on. The original error was saved above
      // because this call may replace it.
      DWORD attributes = GetFileAttributesW(partial.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "cannot create '" + DisplayPath(Utf8(partial.data(), partial.size())) + "': " + SystemText(error);
    }
    at = next;
  }
  // Unlike OpenSubfolder, this follows a link at the end of the path, so the user may name one as
  // the destination. Delete sharing is left out here too, which keeps the folder in place while
  // the handle is open.
  HANDLE h = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE) return "cannot open '" + DisplayPath(path) + "': " + LastError();
  if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return "cannot open '" + DisplayPath(path) + "': " + SystemText(ERROR_DIRECTORY);
  }
  folder.handle = reinterpret_cast<Handle>(h);
  // The absolute form is stored, so later names land in this folder even if the process changes
  // its current folder.
  folder.path = Utf8(wide.data(), wide.size());
  return "";
}

std::string OpenSubfolder(const Folder& parent, const std::string& name, Folder& folder, bool* not_folder) {
  *not_folder = false;
  std::wstring wide = WideIn(parent.path, name);
  if (wide.empty()) return kBadPath;
  // ERROR_ALREADY_EXISTS also comes up when a file has the name, so what is really there is
  // checked on the opened handle below.
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
  // Opened as the entry itself, not where a link would lead; held without
  // delete sharing, so it cannot be renamed or replaced while files are
  // written into it (nor, on NTFS, can a folder above it, which holds an
  // open entry; Wine 8 enforces the former only).
  HANDLE h = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info;
  // Any reparse point is refused here, not just the tags IsLinkTag knows. This is the one case
  // that sets `*not_folder`; other failures leave it false.
  if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    *not_folder = true;
    return SystemText(ERROR_DIRECTORY);
  }
  folder.handle = reinterpret_cast<Handle>(h);
  folder.path = Utf8(wide.data(), wide.size());
  return "";
}

std::string CreateIn(const Folder& folder, const std::string& name, Handle& file) {
  return CreateNewAt(WideIn(folder.path, name), file);
}

// `*is_folder` is written only when the move itself fails, so the caller should set it beforehand.
// It tells a folder standing in the way at `to` from other causes.
std::string RenameIn(const Folder& folder, const std::string& from, const std::string& to, bool* is_folder) {
  std::wstring a = WideIn(folder.path, from), b = WideIn(folder.path, to);
  if (a.empty() || b.empty()) return kBadPath;
  // Renaming replaces the entry named `to`, a link included, and never
  // writes through it.
  if (MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) return "";
  DWORD error = GetLastError();
  DWORD attributes = GetFileAttributesW(b.c_str());
  *is_folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  return SystemText(error);
}

// Deletes files only and reports nothing; if the name is a folder, it stays.
void RemoveIn(const Folder& folder, const std::string& name) { DeleteFileW(WideIn(folder.path, name).c_str()); }

void CloseFolder(Folder& folder) {
  if (folder.handle != kNoHandle) CloseHandle(H(folder.handle));
  // Clearing the handle makes a second call do nothing, instead of closing a number that Windows
  // may have given to another object.
  folder.handle = kNoHandle;
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

}  // namespace fs
}  // namespace bundle
