// Removing a tree ourselves, bottom-up, from the folder a handle holds,
// never entering or following a link.
#include "folder.h"

#include "../../runtime/runtime.h"

#include <winternl.h>

// The shell's delete cannot be trusted with any of the tree: it follows links
// out of it (a link made while the cleanup retries included), and on a path
// of MAX_PATH characters or more it fails, or (under Wine) deletes in the
// current folder instead. So the tree is removed bottom-up, and every attempt
// is such a pass.
//
// The root is never looked up by its name: the pass lists the folder the
// caller's handle is open on, and every folder below through a handle of its
// own. An entry is deleted, or entered, only through a handle opened on the
// entry itself (as a reparse point) through its folder's handle, by the name
// that folder's listing showed (OpenInFolder), and that the system names by
// the root's handle's name and the path walked. On Windows the open through
// the folder's handle settles it: whatever is renamed or swapped above, it
// is that folder's entry, and deleting a hard link's name there leaves its
// other names. Under Wine (8) the name check is needed too: a Unix link to
// a file lists as a plain file with the target's id and size, opens as its
// target and is named by the target's path, so the name differs and it is
// left. (No id is asked: the listing gives such a link its target's id, so
// the id proves nothing there, and under Wine the id query cost more per
// entry than a bare deletion.) Deletion
// there happens in Wine's server, by the file's Unix path,
// when the last handle on the file closes: it checks that the path still
// leads to the same file, then unlinks the path. A process that swaps a
// folder above it for a link between that check and the unlink gets the
// link's file deleted: a window inside Wine, after every check made here,
// that no Windows program can close. Such a process runs as the same Unix
// user and could delete that file itself.
//
// A link is deleted as a link: on Windows its handle is the link itself.
// Under Wine a Unix symbolic link opens as its target, whatever the flags,
// and every way of deleting it deletes the target when it can; its handle
// then has the target's id and name, so it stays, with the folders above it.
//
// Read-only is cleared only through the checked handle, never by path, and
// never on a file with more than one name: the attributes belong to the
// file, and its other names may lie outside the tree. Such a name is deleted
// without touching them where the system can (Windows 10 1809 and later),
// else left. Under Wine read-only is a Unix mode without write permission,
// and a folder of that mode keeps its entries from anyone but root: a
// read-only folder is made writable before its content is deleted. What a
// handle says of an entry is asked only where read-only is met: the
// listing's attributes pick the way.
//
// The listing classes are those Windows 6.0 knows.

// The system's limit for a long-path name, the terminating NUL included.
enum : size_t { kLongPathCapacity = 32767 };
// One listing call's worth of entries per level; several entries of the
// longest name fit.
enum : DWORD { kListingBytes = 8192 };

// The long-path name being walked.
static wchar_t TreePath[kLongPathCapacity];
// How many characters the long-path form adds to the name the user would see,
// and TreePath's length at the root.
static size_t TreePathExtra, TreeRootLength;
// The name the system gives a handle (QueryHandleName), and the one it
// gives the root.
typedef struct {
  const wchar_t *text;
  size_t length;
  union {
    UNICODE_STRING head;
    wchar_t space[sizeof(UNICODE_STRING) / sizeof(wchar_t) + kLongPathCapacity + 64];
  } buffer;
} HandleName;
static HandleName EntryName, RootName;

// One folder being walked: its handle, and the part of its listing not yet
// taken. Each level adds a backslash and at least one character, so the
// path's capacity bounds the depth; levels live on the heap while walked.
typedef struct {
  HANDLE folder;
  DWORD next;     // offset of the next entry in `listing`, or kNoEntry
  bool started;   // the listing has been asked once
  bool ended;     // the listing has given its last entry
  bool allGone;   // every entry met so far was deleted
  // Aligned for the entries read from it, and for the names passed on from
  // them, which the system refuses at an odd address.
  alignas(8) unsigned char listing[kListingBytes];
} Level;
static const DWORD kNoEntry = 0xFFFFFFFF;
static Level *Levels[kLongPathCapacity / 2];
static Level RootLevel;

static const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const DWORD kFolderRights = FILE_LIST_DIRECTORY | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// Writes the long-path form of `directory` (absolute, its NUL within
// kPathCapacity characters) into TreePath ("\\?\C:\x",
// "\\?\UNC\server\share\x"), without trailing backslashes.
static void StartTreePath(const wchar_t *directory) {
  const wchar_t *prefix = L"\\\\?\\";
  const wchar_t *rest = directory;
  if (rest[0] == L'\\' && rest[1] == L'\\') {
    if (rest[2] == L'?' || rest[2] == L'.')
      prefix = L"";
    else
      prefix = L"\\\\?\\UNC", rest += 1;
  }
  size_t length = 0;
  while (*prefix) TreePath[length++] = *prefix++;
  TreePathExtra = length - (rest - directory);
  // `directory` holds its NUL within kPathCapacity characters: this fits.
  while (*rest) TreePath[length++] = *rest++;
  while (length > TreePathExtra + 3 && TreePath[length - 1] == L'\\') length--;
  TreePath[length] = 0;
  TreeRootLength = length;
}

// Appends "\" and the `nameLength` characters of `name` to TreePath; false,
// and TreePath unchanged, when that would not fit.
static bool AppendComponent(size_t *length, const wchar_t *name, size_t nameLength) {
  if (*length + 1 + nameLength + 1 > kLongPathCapacity) return false;
  TreePath[(*length)++] = L'\\';
  for (size_t i = 0; i < nameLength; i++) TreePath[(*length)++] = name[i];
  TreePath[*length] = 0;
  return true;
}

static void CutToParent(size_t *length) {
  while (*length > 0 && TreePath[*length - 1] != L'\\') (*length)--;
  if (*length > 0) (*length)--;
  TreePath[*length] = 0;
}

static bool IsDotEntry(const FILE_ID_BOTH_DIR_INFO *entry) {
  const wchar_t *name = entry->FileName;
  size_t length = entry->FileNameLength / sizeof(wchar_t);
  return (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
}

static bool QueryName(HANDLE handle, HandleName *name) {
  return QueryHandleName(handle, &name->buffer, sizeof name->buffer, &name->text, &name->length);
}

static bool SameText(const wchar_t *a, const wchar_t *b, size_t count) {
  return CompareStringOrdinal(a, (int)count, b, (int)count, TRUE) == CSTR_EQUAL;
}

// FileIdInfo where the system has it, else the all-in-one query. An id of
// more than 64 bits (ReFS) fits no listing's id: the entry is not matched.
bool QueryFileIdentity(HANDLE handle, FileIdentity *identity) {
  static bool noIdClass;
  if (!noIdClass) {
    FILE_ID_INFO info;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
      ULONGLONG low, high;
      __builtin_memcpy(&low, info.FileId.Identifier, sizeof low);
      __builtin_memcpy(&high, info.FileId.Identifier + 8, sizeof high);
      identity->volume = info.VolumeSerialNumber;
      identity->id = low;
      return high == 0;
    }
    if (GetLastError() != ERROR_INVALID_PARAMETER) return false;
    noIdClass = true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->id = ((ULONGLONG)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  return true;
}

// Whether the system names `handle` by the root's name and TreePath below
// the root (its first `length` characters).
static bool HandleNamedAsWalked(HANDLE handle, size_t length) {
  if (!QueryName(handle, &EntryName)) return false;
  size_t rootLength = RootName.length;
  size_t below = length - TreeRootLength;
  return EntryName.length == rootLength + below && SameText(EntryName.text, RootName.text, rootLength) &&
         SameText(EntryName.text + rootLength, TreePath + TreeRootLength, below);
}

// The entry `name` (`units` characters) of the folder `folder` holds, which
// TreePath's first `length` characters name, opened through that handle;
// INVALID_HANDLE_VALUE when it cannot be opened or is named otherwise.
static HANDLE OpenListedEntry(HANDLE folder, const wchar_t *name, size_t units, size_t length, DWORD access,
                              DWORD options) {
  HANDLE entry = OpenInFolder(folder, name, units, access | FILE_READ_ATTRIBUTES, options);
  if (entry == INVALID_HANDLE_VALUE) return entry;
  if (HandleNamedAsWalked(entry, length)) return entry;
  CloseHandle(entry);
  SetLastError(ERROR_INVALID_HANDLE);
  return INVALID_HANDLE_VALUE;
}

// What a handle says of its entry, as far as the cleanup needs it.
typedef struct {
  DWORD attributes;
  DWORD links;
  bool isDirectory;
} EntryState;

static bool QueryAttributes(HANDLE entry, DWORD *attributes) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic)) return false;
  *attributes = basic.FileAttributes;
  return true;
}

static bool QueryEntryState(HANDLE entry, EntryState *state) {
  FILE_STANDARD_INFO standard;
  if (!QueryAttributes(entry, &state->attributes) ||
      !GetFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof standard))
    return false;
  state->links = standard.NumberOfLinks;
  state->isDirectory = standard.Directory != 0;
  return true;
}

static bool IsFolder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Clears read-only through `entry`, keeping its other attributes; false when
// the entry is a file with other names. A folder has none, whatever its
// link count says (a Unix one may show there).
static bool ClearReadOnly(HANDLE entry, const EntryState *state) {
  if (!state->isDirectory && !(state->attributes & FILE_ATTRIBUTE_DIRECTORY) && state->links != 1) return false;
  FILE_BASIC_INFO basic = {};  // zero times: left as they are
  basic.FileAttributes = state->attributes & ~(DWORD)FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
}

// A folder's read-only flag, if any, cleared through its handle; false when
// the handle is no plain folder.
static bool MakeFolderWritable(HANDLE folder) {
  EntryState state;
  if (!QueryEntryState(folder, &state) || !IsFolder(state.attributes)) return false;
  return !(state.attributes & FILE_ATTRIBUTE_READONLY) || ClearReadOnly(folder, &state);
}

// Deletion that ignores read-only, leaving the file's attributes alone. Not
// in the headers for Windows 6.0; older systems refuse the class, as does
// Wine (8).
static const FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx = (FILE_INFO_BY_HANDLE_CLASS)21;
enum : DWORD { kDispositionDelete = 0x1, kDispositionIgnoreReadOnly = 0x10 };

static bool MarkDisposition(HANDLE entry) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
}

// `listed` is what the listing showed of the entry: without read-only the
// plain deletion is tried first, and only its refusal asks the handle.
static bool MarkForDeletion(HANDLE entry, DWORD listed) {
  if (!(listed & FILE_ATTRIBUTE_READONLY)) {
    if (MarkDisposition(entry)) return true;
    if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  }
  EntryState state;
  if (!QueryEntryState(entry, &state) || !(state.attributes & FILE_ATTRIBUTE_READONLY)) return false;
  DWORD flags = kDispositionDelete | kDispositionIgnoreReadOnly;
  if (SetFileInformationByHandle(entry, kFileDispositionInfoEx, &flags, sizeof flags)) return true;
  return ClearReadOnly(entry, &state) && MarkDisposition(entry);
}

// Deletes the entry `name` (`units` characters) of the folder `folder`
// holds, which TreePath's first `length` characters name, listed with
// `listed` attributes. False when it stays.
static bool DeleteListedEntry(HANDLE folder, const wchar_t *name, size_t units, size_t length, DWORD listed) {
  HANDLE entry = OpenListedEntry(folder, name, units, length, DELETE | FILE_WRITE_ATTRIBUTES, 0);
  if (entry == INVALID_HANDLE_VALUE) return false;
  bool deleted = MarkForDeletion(entry, listed);
  CloseHandle(entry);
  return deleted;
}

// The next entry of `level`'s listing, taken through its handle a batch at
// a time; nullptr at the end. A listing that fails before its end leaves
// the level not all gone.
static const FILE_ID_BOTH_DIR_INFO *NextEntry(Level *level) {
  while (level->next == kNoEntry) {
    if (level->ended) return nullptr;
    // The handle keeps its place in the listing: a pass over a handle an
    // earlier pass listed starts again from the top.
    FILE_INFO_BY_HANDLE_CLASS batch = level->started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
    level->started = true;
    if (!GetFileInformationByHandleEx(level->folder, batch, level->listing, kListingBytes)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) level->allGone = false;
      level->ended = true;
      return nullptr;
    }
    level->next = 0;
  }
  const FILE_ID_BOTH_DIR_INFO *entry = (const FILE_ID_BOTH_DIR_INFO *)(level->listing + level->next);
  DWORD step = entry->NextEntryOffset;
  level->next = (step == 0 || level->next + step >= kListingBytes) ? kNoEntry : level->next + step;
  return entry;
}

static void StartLevel(Level *level, HANDLE folder) {
  level->folder = folder;
  level->next = kNoEntry;
  level->started = false;
  level->ended = false;
  level->allGone = true;
}

// Whether the root-level entry is the one `keepLast` names.
static bool IsKeptName(const FILE_ID_BOTH_DIR_INFO *entry, const wchar_t *keepLast) {
  if (!keepLast) return false;
  size_t length = entry->FileNameLength / sizeof(wchar_t);
  size_t i = 0;
  for (; i < length && keepLast[i]; i++)
    if (entry->FileName[i] != keepLast[i]) return false;
  return i == length && keepLast[i] == 0;
}

bool RemoveTreeThrough(HANDLE root, const wchar_t *directory, const wchar_t *keepLast) {
  StartTreePath(directory);
  if (!QueryName(root, &RootName) || !MakeFolderWritable(root)) return false;
  size_t length = TreeRootLength;
  size_t depth = 0;
  StartLevel(&RootLevel, root);
  Levels[depth++] = &RootLevel;
  // The entry kept for last, when the root holds one.
  bool keptSeen = false;
  DWORD keptAttributes = 0;

  while (depth > 0) {
    Level *level = Levels[depth - 1];
    const FILE_ID_BOTH_DIR_INFO *entry = NextEntry(level);
    if (!entry) {
      if (depth == 1) break;
      // This level is as empty as it could be made; it goes only when empty.
      bool deleted = level->allGone && MarkDisposition(level->folder);
      CloseHandle(level->folder);
      HeapFree(GetProcessHeap(), 0, level);
      depth--;
      Levels[depth - 1]->allGone &= deleted;
      CutToParent(&length);
      continue;
    }
    if (IsDotEntry(entry)) continue;
    if (depth == 1 && IsKeptName(entry, keepLast)) {
      keptSeen = true;
      keptAttributes = entry->FileAttributes;
      continue;
    }
    size_t units = entry->FileNameLength / sizeof(wchar_t);
    if (!AppendComponent(&length, entry->FileName, units)) {
      level->allGone = false;
      continue;
    }
    if (IsFolder(entry->FileAttributes)) {
      // A folder someone holds without sharing deletion (on Windows, a
      // process's current folder) is still emptied; it stays itself.
      HANDLE folder = OpenListedEntry(level->folder, entry->FileName, units, length, kFolderRights,
                                      FILE_DIRECTORY_FILE);
      if (folder == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
        folder = OpenListedEntry(level->folder, entry->FileName, units, length, kFolderRights & ~(DWORD)DELETE,
                                 FILE_DIRECTORY_FILE);
      Level *below = nullptr;
      if (folder != INVALID_HANDLE_VALUE && depth < sizeof Levels / sizeof *Levels &&
          (!(entry->FileAttributes & FILE_ATTRIBUTE_READONLY) || MakeFolderWritable(folder)))
        below = (Level *)HeapAlloc(GetProcessHeap(), 0, sizeof(Level));
      if (below) {
        StartLevel(below, folder);
        Levels[depth++] = below;
        continue;
      }
      if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
      level->allGone = false;
    } else {
      level->allGone &= DeleteListedEntry(level->folder, entry->FileName, units, length, entry->FileAttributes);
    }
    CutToParent(&length);
  }

  if (!RootLevel.allGone) return false;
  if (keptSeen) {
    size_t units = rt_wcslen(keepLast);
    AppendComponent(&length, keepLast, units);
    bool deleted = DeleteListedEntry(root, keepLast, units, length, keptAttributes);
    CutToParent(&length);
    if (!deleted) return false;
  }
  return MarkDisposition(root);
}

// The folder at `directory`, opened on itself for a pass, once a listing
// shows it as a plain folder: under Wine a link opens as its target, but its
// listing still shows a reparse point.
static HANDLE OpenRootByName(void) {
  WIN32_FIND_DATAW found;
  HANDLE probe = FindFirstFileExW(TreePath, FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
  if (probe == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;  // gone, or nothing we may see
  FindClose(probe);
  if (!IsFolder(found.dwFileAttributes)) return INVALID_HANDLE_VALUE;  // not a tree we made
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE root = CreateFileW(TreePath, kFolderRights, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (root == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    root = CreateFileW(TreePath, kFolderRights & ~(DWORD)DELETE, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  return root;
}

// Returns whether the folder was emptied and is gone.
bool RemoveTreeOnce(const wchar_t *directory) {
  StartTreePath(directory);
  HANDLE root = OpenRootByName();
  if (root == INVALID_HANDLE_VALUE) return false;
  bool removed = RemoveTreeThrough(root, directory, nullptr);
  CloseHandle(root);
  return removed;
}

// Deletes the file at `path` through a handle on it opened through its
// folder's handle and named by the folder's name and its own.
void RemoveFileOnce(const wchar_t *path) {
  StartTreePath(path);
  size_t length = TreeRootLength, slash = length;
  while (slash > 0 && TreePath[slash - 1] != L'\\') slash--;
  if (slash < 2 || slash == length) return;
  // A drive's root folder keeps its backslash: without it the name is the
  // volume's.
  TreeRootLength = TreePath[slash - 2] == L':' ? slash : slash - 1;
  wchar_t cut = TreePath[TreeRootLength];
  TreePath[TreeRootLength] = 0;
  HANDLE folder = CreateFileW(TreePath, FILE_READ_ATTRIBUTES | FILE_TRAVERSE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  TreePath[TreeRootLength] = cut;
  if (folder == INVALID_HANDLE_VALUE) return;
  // No listing was made: should the deletion be refused, the handle is
  // asked for the attributes.
  if (QueryName(folder, &RootName)) DeleteListedEntry(folder, TreePath + slash, length - slash, length, 0);
  CloseHandle(folder);
}

// Asked by the long-path name, which a directory of MAX_PATH characters or
// more needs on Windows.
bool DirectoryExistsByLongName(const wchar_t *directory) {
  StartTreePath(directory);
  DWORD attributes = GetFileAttributesW(TreePath);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
