// Removing a tree ourselves, bottom-up, from the folder a handle holds,
// never entering or following a link.
#include "folder.h"

#include "../../runtime/runtime.h"

// The shell's delete cannot be trusted with any of the tree: it follows links
// out of it (a link made while the cleanup retries included), and on a path
// of MAX_PATH characters or more it fails, or (under Wine) deletes in the
// current folder instead. So the tree is removed bottom-up, and every attempt
// is such a pass.
//
// The root is never looked up by its name: the pass lists the folder the
// caller's handle is open on, and every folder below through a handle of its
// own. An entry is deleted, or entered, only through a handle opened on the
// entry itself (FILE_FLAG_OPEN_REPARSE_POINT) that is the very entry its
// folder's listing showed, on the root's volume with the listed file id, and
// that the system names by the root's handle's name and the path walked. On
// Windows the id alone settles it; the name check keeps a second name of
// the same file (a hard link outside the tree) from being the one deleted.
// Under Wine (8) both are needed, and are still not everything: a file is
// opened and named by its path, so a process that swaps a folder of the
// tree for a link between those steps gets another file opened (its id
// differs) or a name outside the tree (the name differs), and either is
// left. Deletion there happens in Wine's server, by the file's Unix path,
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
// The listing classes are those Windows 6.0 knows; FileIdInfo (Windows 8)
// is tried first for an entry's id, for under Wine the all-in-one query also
// works out the entry's name, at several times the cost.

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
// The name the system gives a handle (on its volume, "\dir\file"), and the
// one it gives the root.
typedef union {
  FILE_NAME_INFO info;
  wchar_t space[2 + kLongPathCapacity];
} HandleName;
static HandleName EntryName, RootName;

static FileIdentity RootIdentity;

// One folder being walked: its handle, and the part of its listing not yet
// taken. Each level adds a backslash and at least one character, so the
// path's capacity bounds the depth; levels live on the heap while walked.
typedef struct {
  HANDLE folder;
  DWORD next;     // offset of the next entry in `listing`, or kNoEntry
  bool started;   // the listing has been asked once
  bool ended;     // the listing has given its last entry
  bool allGone;   // every entry met so far was deleted
  unsigned char listing[kListingBytes];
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
  return GetFileInformationByHandleEx(handle, FileNameInfo, name, sizeof *name);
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

// Whether `handle` is the entry the listing showed with `listedId`: on the
// root's volume with that id, and named by the root's name and TreePath
// below the root.
static bool HandleIsListedEntry(HANDLE handle, size_t length, LONGLONG listedId) {
  FileIdentity identity;
  if (!QueryFileIdentity(handle, &identity) || identity.volume != RootIdentity.volume ||
      identity.id != (ULONGLONG)listedId)
    return false;
  if (!QueryName(handle, &EntryName)) return false;
  size_t rootLength = RootName.info.FileNameLength / sizeof(wchar_t);
  size_t below = length - TreeRootLength;
  return EntryName.info.FileNameLength / sizeof(wchar_t) == rootLength + below &&
         SameText(EntryName.info.FileName, RootName.info.FileName, rootLength) &&
         SameText(EntryName.info.FileName + rootLength, TreePath + TreeRootLength, below);
}

// The entry TreePath names, opened on itself; INVALID_HANDLE_VALUE when it
// cannot be opened or is not the listed entry.
static HANDLE OpenListedEntry(size_t length, LONGLONG listedId, DWORD access) {
  HANDLE entry = CreateFileW(TreePath, access | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return entry;
  if (HandleIsListedEntry(entry, length, listedId)) return entry;
  CloseHandle(entry);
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

// Deletes the entry TreePath names, the one listed with `listedId` and
// `listed` attributes. False when it stays.
static bool DeleteListedEntry(size_t length, LONGLONG listedId, DWORD listed) {
  HANDLE entry = OpenListedEntry(length, listedId, DELETE | FILE_WRITE_ATTRIBUTES);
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
  if (!QueryName(root, &RootName) || !QueryFileIdentity(root, &RootIdentity) || !MakeFolderWritable(root))
    return false;
  size_t length = TreeRootLength;
  size_t depth = 0;
  StartLevel(&RootLevel, root);
  Levels[depth++] = &RootLevel;
  // The entry kept for last, when the root holds one.
  bool keptSeen = false;
  LONGLONG keptId = 0;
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
      keptId = entry->FileId.QuadPart;
      keptAttributes = entry->FileAttributes;
      continue;
    }
    if (!AppendComponent(&length, entry->FileName, entry->FileNameLength / sizeof(wchar_t))) {
      level->allGone = false;
      continue;
    }
    if (IsFolder(entry->FileAttributes)) {
      // A folder someone holds without sharing deletion (on Windows, a
      // process's current folder) is still emptied; it stays itself.
      HANDLE folder = OpenListedEntry(length, entry->FileId.QuadPart, kFolderRights);
      if (folder == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
        folder = OpenListedEntry(length, entry->FileId.QuadPart, kFolderRights & ~(DWORD)DELETE);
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
      level->allGone &= DeleteListedEntry(length, entry->FileId.QuadPart, entry->FileAttributes);
    }
    CutToParent(&length);
  }

  if (!RootLevel.allGone) return false;
  if (keptSeen) {
    AppendComponent(&length, keepLast, rt_wcslen(keepLast));
    bool deleted = DeleteListedEntry(length, keptId, keptAttributes);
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

// Deletes the file at `path` through a handle on it that is its folder's
// entry: the folder is opened first and the file's id and name are checked
// against it.
void RemoveFileOnce(const wchar_t *path) {
  StartTreePath(path);
  size_t length = TreeRootLength, slash = length;
  while (slash > 0 && TreePath[slash - 1] != L'\\') slash--;
  if (slash < 2) return;
  // A drive's root folder keeps its backslash: without it the name is the
  // volume's.
  TreeRootLength = TreePath[slash - 2] == L':' ? slash : slash - 1;
  wchar_t cut = TreePath[TreeRootLength];
  TreePath[TreeRootLength] = 0;
  HANDLE folder = CreateFileW(TreePath, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  TreePath[TreeRootLength] = cut;
  if (folder == INVALID_HANDLE_VALUE) return;
  bool named = QueryName(folder, &RootName) && QueryFileIdentity(folder, &RootIdentity);
  CloseHandle(folder);
  if (!named) return;
  // The file's own id is the one checked: the folder was only the root of
  // the name check. Its attributes are asked through the handle should the
  // deletion be refused: no listing was made.
  HANDLE entry = CreateFileW(TreePath, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return;
  FileIdentity identity;
  bool known = QueryFileIdentity(entry, &identity) && identity.volume == RootIdentity.volume;
  CloseHandle(entry);
  if (known) DeleteListedEntry(length, (LONGLONG)identity.id, 0);
}

// Asked by the long-path name, which a directory of MAX_PATH characters or
// more needs on Windows.
bool DirectoryExistsByLongName(const wchar_t *directory) {
  StartTreePath(directory);
  DWORD attributes = GetFileAttributesW(TreePath);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
