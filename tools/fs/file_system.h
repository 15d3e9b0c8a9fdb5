// Every file and folder access of the tools goes through here: POSIX calls
// (file_system_posix.cpp) or the wide Windows API (file_system_windows.cpp).
// Paths are UTF-8 as the user gave them, relative or absolute; the Windows
// side also takes '\', drive letters, UNC and \\?\ paths, of any length.
// Each operation returns "" or the system's reason ("No such file or
// directory"), which the caller puts into its own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bundle {
namespace fs {

// An open file: a POSIX descriptor or a Windows HANDLE.
using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

// What a path leads to, links followed.
enum class Kind { kMissing, kFile, kFolder, kOther };
struct Entry {
  Kind kind = Kind::kMissing;
  bool link = false;         // the path itself is a symbolic link (Windows: any reparse point)
  std::string target_fault;  // a link whose target cannot be examined: why
  uint64_t size = 0;         // of a file
};

// True for a character that separates path components here ('/', and '\'
// on Windows).
bool IsSeparator(char c);
// The folder part of `path` as given ("." for a bare name).
std::string FolderOf(const std::string& path);
// The last component of `path` ("" when it ends in a separator).
std::string BaseName(const std::string& path);

// Examines `path`: "" and what it is, or why it cannot be examined (the
// entry itself missing included). A dangling link is link with kMissing.
std::string Examine(const std::string& path, Entry& entry);
// The names in the folder `path`, without "." and "..", in no order.
std::string ListFolder(const std::string& path, std::vector<std::string>& names);
// The absolute path with every link resolved.
std::string RealPath(const std::string& path, std::string& real);
// True when the real path `inner` is `outer` or lies below it (compared as
// the file system compares names).
bool IsSameOrBelow(const std::string& inner, const std::string& outer);
// "" when files may be created in the folder, as far as can be told before
// trying (Windows tells only by trying).
std::string CanWriteInto(const std::string& folder);

// Opens a file for reading (links followed).
std::string OpenForReading(const std::string& path, Handle& file);
// Whether an open file is a regular file, and its size.
std::string SizeOf(Handle file, bool& regular, uint64_t& size);
// Reads up to `size` bytes; *got 0 at the end.
std::string Read(Handle file, void* data, size_t size, size_t* got);
std::string WriteAll(Handle file, const void* data, size_t size);
// Writes `size` bytes at `offset` of a file open for writing, over what is
// there (a header filled in once the rest is written); the file position
// for WriteAll is left where it was.
std::string WriteAt(Handle file, uint64_t offset, const void* data, size_t size);
// Makes the written data durable before a rename publishes it.
std::string Flush(Handle file);
// Closes; "" or why the data may not all have been written.
std::string Close(Handle file);

// Creates the new file `path` for writing; fails if anything has its name.
std::string CreateNewFile(const std::string& path, Handle& file);
// Creates a new file ".<name>.tmp-XXXXXX" beside `target`, open for
// writing, with the permissions a new file gets (an executable's with
// `executable`); *temp is its path.
std::string CreateTempBeside(const std::string& target, bool executable, std::string* temp, Handle& file);
// Creates a new empty folder ".<name>.tmp-XXXXXX" beside `target`.
std::string CreateTempFolderBeside(const std::string& target, std::string* folder);
// Gives `from` the name `to`, replacing a file of that name in one step.
std::string Rename(const std::string& from, const std::string& to);
// Lets the user run the file (POSIX: x bits where the umask allows).
void MakeExecutable(const std::string& path);
// Removes a file, or an empty folder; best effort, for cleaning up.
void RemoveFile(const std::string& path);
void RemoveFolder(const std::string& path);
// Both, for the interrupt handler: only plain memory and system calls.
void RemoveOnInterrupt(const char* path);
// Runs `cleanup` when the user interrupts the process (Ctrl+C, or on POSIX
// SIGINT, SIGTERM and SIGHUP), then lets it end as it would have.
void OnInterrupt(void (*cleanup)());

// A folder held open while files are written into it, so that it cannot be
// swapped for a link meanwhile.
struct Folder {
  Handle handle = kNoHandle;
  std::string path;
};
// Opens (creating it and its parents first) the folder at `path`; links on
// the way are followed: it is the user's own choice of target.
std::string CreateAndOpenFolder(const std::string& path, Folder& folder);
// Opens `name` in `parent`, creating it first if missing; never follows a
// link: *not_folder tells that the entry is a link or not a folder.
std::string OpenSubfolder(const Folder& parent, const std::string& name, Folder& folder, bool* not_folder);
// Creates the new file `name` in `folder`; fails if anything has that name.
std::string CreateIn(const Folder& folder, const std::string& name, Handle& file);
// Renames `from` to `to` in `folder`, replacing a file or link named `to`;
// *is_folder tells that `to` is a folder.
std::string RenameIn(const Folder& folder, const std::string& from, const std::string& to, bool* is_folder);
void RemoveIn(const Folder& folder, const std::string& name);
void CloseFolder(Folder& folder);

// This process's id, for names of temporary files.
unsigned long ProcessId();

}  // namespace fs
}  // namespace bundle
