// Folders a launcher makes and acts on: created private and held, marked as
// a launcher's, judged by their owner and access list, removed through the
// handle that was checked, and the sweep of folders that killed runs left.
#ifndef LAUNCHER_FOLDER_FOLDER_H
#define LAUNCHER_FOLDER_FOLDER_H

#include "../../common/common.h"
#include "security_form.h"

// ---- Private folders --------------------------------------------------------------
// Creates `path` as a new folder whose protected DACL grants full control to
// SYSTEM, Administrators and the folder's owner only, inherited by everything
// below. Never takes over what exists: any entry of that name (folder, file,
// link) makes it fail with ERROR_ALREADY_EXISTS. False with GetLastError set.
bool CreatePrivateFolder(const wchar_t *path);
// That descriptor in self-relative form, for tests and for checks that
// compare; `size` (may be NULL) receives its byte count.
const void *PrivateFolderDescriptor(DWORD *size);
// Opens the folder `path` so that, while the handle is open, no other open
// for deletion succeeds: no one can rename or delete the folder, and an
// exclusive open fails. Refuses a link or a file by that name. Files inside
// can be created and deleted as usual. INVALID_HANDLE_VALUE, GetLastError
// set, when it cannot. `lastWrite` (may be NULL) receives the folder's
// last-write time, read through the hold.
HANDLE HoldFolder(const wchar_t *path, LONGLONG *lastWrite = nullptr);

// ---- The mark of a launcher's folder ------------------------------------------------
// The name of the file by which a folder proves a launcher made it
// (launcher/folder/run_mark.cpp says why it holds).
extern const wchar_t kRunMarkName[];
// Writes the mark into the new folder `folder` holds, `path` being its name.
// False, GetLastError set, when it cannot.
bool MarkRunFolder(HANDLE folder, const wchar_t *path);
// Whether the folder `folder` is open on (with READ_CONTROL), named `path`,
// carries the mark written for it, and both are owned by the process's
// user. Reads the security only of a folder that carries its mark.
bool RunFolderProven(HANDLE folder, const wchar_t *path);
// Whether the object `object` is open on (with READ_CONTROL) is owned by the
// process's user.
bool HandleOwnedByUser(HANDLE object);

// ---- Removal ------------------------------------------------------------------
// One bottom-up pass over the tree of the folder `root` is open on (with
// FILE_LIST_DIRECTORY, FILE_READ_ATTRIBUTES and FILE_WRITE_ATTRIBUTES, and
// DELETE for the folder itself to go), `directory` being its name (absolute,
// its NUL within kPathCapacity). The root is never looked up by that name:
// every entry deleted or entered is opened through its folder's handle by
// the name that folder's listing showed (OpenInFolder), and named by the
// root's handle's name and the path walked, exactly. Under Wine a file
// entry is instead replaced by a file of the pass's own, a folder is entered
// only when its listing's ".." is the folder it was listed in, and a folder
// below the root's own folders is first moved up into the root
// (remove_tree.cpp says why). Never enters or follows a link, never calls
// the shell, changes no attributes of a file that has names outside the
// tree, leaves what resists. `keepLast` (may be NULL)
// names an entry of the root deleted only once all else is gone. True when
// the folder was emptied and marked for deletion: it goes once `root` and
// every other handle on it are closed.
// One set of buffers: the caller keeps two passes from running at once (the
// cleanup lock, or a single thread).
bool RemoveTreeThrough(HANDLE root, const wchar_t *directory, const wchar_t *keepLast);
// The same for the folder at `directory`, opened by that name once a listing
// shows a plain folder there (no link); true when it is gone.
bool RemoveTreeOnce(const wchar_t *directory);
// Deletes the file at `path` through a handle on it, checked to be the entry
// of its folder by that name.
void RemoveFileOnce(const wchar_t *path);
// Opens the entry `name` (its `length` characters, one name without a
// backslash) of the folder `folder` is open on, through that handle: never
// looked up by a path, so renaming or swapping what lies above the folder
// cannot make it another folder's entry. Shares everything; a link is
// opened as the link (under Wine 8 a Unix symbolic link opens as its target
// whatever the flags: the caller checks the handle's name). `options`: 0,
// FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE. INVALID_HANDLE_VALUE,
// GetLastError set, when it cannot.
HANDLE OpenInFolder(HANDLE folder, const wchar_t *name, size_t length, DWORD access, DWORD options);
// Creates the new file `name` (`length` characters, one name) in the folder
// `folder` is open on, through that handle; fails when any entry has that
// name (a link included). INVALID_HANDLE_VALUE, GetLastError set, when it
// cannot.
HANDLE CreateFileInFolder(HANDLE folder, const wchar_t *name, size_t length, DWORD access);
// Renames what `handle` is open on (with DELETE) to the entry `name` (one
// name of at most 260 characters) of the folder `folder` is open on, given
// as that handle; `replace`: an existing file of that name is replaced.
// False, GetLastError set, when it cannot.
bool RenameIntoFolder(HANDLE handle, HANDLE folder, const wchar_t *name, size_t length, bool replace);
// The name the system gives the object `handle` is open on, in the native
// form (on Windows "\\Device\\HarddiskVolume1\\dir\\file", under Wine
// "\\??\\Z:\\dir\\file": two handles' names compare in it), read into
// `buffer` (`bytes`, pointer-aligned); `*name` points into it, `*length`
// in characters, without a NUL. False when it cannot be had or does not fit.
bool QueryHandleName(HANDLE handle, void *buffer, DWORD bytes, const wchar_t **name, size_t *length);
// A file's identity: its volume and its id there, through its handle.
typedef struct {
  ULONGLONG volume;
  ULONGLONG id;
} FileIdentity;
bool QueryFileIdentity(HANDLE handle, FileIdentity *identity);
bool DirectoryExistsByLongName(const wchar_t *directory);

// ---- Stale folders of killed runs ---------------------------------------------------
// Parent of a default-mode launcher, after the TargetDirectory is computed
// and before unpacking: removes a few folders that killed runs of a build
// with the same template shape left beside the TargetDirectory (launcher/
// folder/sweep.cpp says which count as stale). Never reports, never ends the
// process; a folder that cannot be checked or removed is left. Uses the
// cleanup's pass, so it runs before the console handler is registered.
void SweepStaleFolders(void);
// The same for any template and the folder it expanded to (absolute). Returns
// how many stale folders it removed. For tests and the benchmark.
int SweepStaleFoldersBeside(const wchar_t *spec, const wchar_t *targetDirectory);

// ---- Through a held handle -------------------------------------------------------
// Renames what `handle` is open on (with DELETE) to the absolute `path`,
// never over an existing entry. False, GetLastError set, when it cannot.
bool RenameThrough(HANDLE handle, const wchar_t *path);
// Whether the system names `handle` by the name `parent` (FileNameInfo of a
// folder's handle), "" and the `nameLength` characters of `name`. Under
// Wine a Unix symbolic link opens as its target whatever the flags, and is
// then named by the target's path.
bool HandleNamedInFolder(HANDLE handle, const FILE_NAME_INFO *parent, const wchar_t *name, size_t nameLength);

// ---- Trust -------------------------------------------------------------------
// The rule on owner and DACL, and reading them from a descriptor: security_form.h.
// That rule for an open file or folder (opened with read access), against the
// process's user. False when the security cannot be read.
bool CacheHandleTrusted(HANDLE object);

#endif
