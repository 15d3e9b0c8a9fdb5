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
// that folder's listing showed (OpenInFolder), and that the system names
// exactly (case and separators as it gives them) by the root's handle's
// name and the path walked. On Windows the open through the folder's handle
// settles it: whatever is renamed or swapped above, it is that folder's
// entry, a link opens as itself, and deleting a hard link's name there
// leaves its other names.
//
// Wine (8) differs, and the pass works otherwise there:
// - A Unix symbolic link opens as its target whatever the flags, and the
//   handle carries the target's id, times and size (so does the listing)
//   and the target's real path as its name. Any deletion through it deletes
//   the target. The name is no proof: a target whose path differs only in
//   case passes a check without case, and a target in TEMP whose one Unix
//   name is "<folder>\x" is named exactly as the walked "<folder>", "x".
//   So a file is never deleted through a handle on it: the pass creates a
//   file of its own in the folder (an exclusive create, which no link
//   passes) and renames it over the entry, which replaces the folder's
//   entry itself, link or file, in Wine's server, and never what a link
//   leads to (Wine refuses to replace a folder, a link to one, or a file
//   someone has open: those stay); its own file goes when the folder is
//   done. A folder is entered only when its listing's ".." has the id of
//   the folder it was listed in: the kernel's own parent, which no Unix
//   name can fake.
// - Wine's server names every file it opens by its real path, resolving
//   the whole path, component by component, at each open, and its name
//   query looks up every folder above: each step costs the depth squared,
//   and nothing deeper than 4,096 bytes of Unix path can be opened or
//   deleted at all. So a folder met below the root's own folders is first
//   moved up, through its handle, into the root under a name of the pass's
//   (".qeltra-onefile-up-N"), and entered there: every open and rename
//   happens at most two folders below the root, whatever the depth. A
//   folder that cannot be moved up stays, with the folders above it.
// - Deletion happens in Wine's server, by the Unix path, when the last
//   handle closes: it checks that the path still leads to the same file,
//   then unlinks the path; its rename works by the two paths too. A process
//   that swaps a folder above for a link between those checks and the
//   unlink or rename gets the link's file deleted or replaced: a window
//   inside Wine, after every check made here, that no Windows program can
//   close. Such a process runs as the same Unix user and could delete that
//   file itself.
//
// Read-only is cleared only through the checked handle, never by path, and
// never on a file with more than one name: the attributes belong to the
// file, and its other names may lie outside the tree. Such a name is deleted
// without touching them where the system can (Windows 10 1809 and later),
// else left. Under Wine read-only is a Unix mode without write permission,
// and a folder of that mode keeps its entries from anyone but root: a
// read-only folder is made writable before its content is deleted (the
// replacing rename ignores a file's mode). What a handle says of an entry
// is asked only where read-only is met: the listing's attributes pick the
// way.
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

// Under Wine: the pass's names for its own file and for folders moved up.
static bool OnWine;
static unsigned NameCounter;
// A folder's name below the root, as moved up: one name.
enum : size_t { kComponentCapacity = 261 };

// One folder being walked: its handle, and the part of its listing not yet
// taken. Each level adds a backslash and at least one character, so the
// path's capacity bounds the depth; levels live on the heap while walked.
typedef struct {
  HANDLE folder;
  // Under Wine: the pass's own file in the folder, once made; the folder's
  // id; its name below the root (none for the root).
  HANDLE scratch;
  ULONGLONG id;
  size_t componentLength;
  wchar_t component[kComponentCapacity];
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
  OnWine = RunningUnderWine();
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

// Exact: a name that differs in case may be another file (a case-sensitive
// Unix folder under Wine).
static bool SameText(const wchar_t *a, const wchar_t *b, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (a[i] != b[i]) return false;
  return true;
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

// Writes ".qeltra-onefile-<kind>-N" (a number new to this process) into
// `name` (40 characters); returns its length.
static size_t PassName(wchar_t *name, const wchar_t *kind) {
  size_t length = 0;
  for (const wchar_t *p = L".qeltra-onefile-"; *p; p++) name[length++] = *p;
  for (const wchar_t *p = kind; *p; p++) name[length++] = *p;
  name[length++] = L'-';
  wchar_t digits[10];
  size_t count = 0;
  unsigned number = ++NameCounter;
  do {
    digits[count++] = (wchar_t)(L'0' + number % 10);
    number /= 10;
  } while (number);
  while (count) name[length++] = digits[--count];
  name[length] = 0;
  return length;
}

static bool NameTaken(void) {
  DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// Under Wine: the pass's own file in `level`'s folder, made on first use.
static bool MakeScratch(Level *level) {
  if (level->scratch != INVALID_HANDLE_VALUE) return true;
  wchar_t name[40];
  for (int attempt = 0; attempt < 8; attempt++) {
    size_t length = PassName(name, L"gone");
    level->scratch = CreateFileInFolder(level->folder, name, length, DELETE | FILE_READ_ATTRIBUTES);
    if (level->scratch != INVALID_HANDLE_VALUE) return true;
    if (!NameTaken()) return false;
  }
  return false;
}

// The pass's own file goes, under the name of the last entry it replaced.
static void DropScratch(Level *level) {
  if (level->scratch == INVALID_HANDLE_VALUE) return;
  MarkDisposition(level->scratch);
  CloseHandle(level->scratch);
  level->scratch = INVALID_HANDLE_VALUE;
}

// Deletes the entry `name` (`units` characters) of the folder `level`
// holds, which TreePath's first `length` characters name, listed with
// `listed` attributes. False when it stays. Under Wine the pass's own file
// replaces the entry (above).
static bool DeleteListedEntry(Level *level, const wchar_t *name, size_t units, size_t length, DWORD listed) {
  if (OnWine) return MakeScratch(level) && RenameIntoFolder(level->scratch, level->folder, name, units, true);
  HANDLE entry = OpenListedEntry(level->folder, name, units, length, DELETE | FILE_WRITE_ATTRIBUTES, 0);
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
  level->scratch = INVALID_HANDLE_VALUE;
  level->id = 0;
  level->componentLength = 0;
  level->next = kNoEntry;
  level->started = false;
  level->ended = false;
  level->allGone = true;
}

// Under Wine: whether `level` has given its last entry and every one went,
// asking for one more batch where needed.
static bool LevelDone(Level *level) {
  if (!level->allGone || level->next != kNoEntry) return false;
  if (!level->ended) {
    if (GetFileInformationByHandleEx(level->folder, FileIdBothDirectoryInfo, level->listing, kListingBytes)) {
      level->next = 0;
      return false;
    }
    if (GetLastError() != ERROR_NO_MORE_FILES) level->allGone = false;
    level->ended = true;
  }
  return level->allGone;
}

// Under Wine: TreePath set to `level`'s folder, the root or a name in it.
static void SetLevelPath(size_t *length, const Level *level) {
  *length = TreeRootLength;
  TreePath[*length] = 0;
  if (level->componentLength) AppendComponent(length, level->component, level->componentLength);
}

// Under Wine: reads the first batch of `level`'s listing (walked on from
// there), which holds "." and ".."; takes the folder's id from ".", and
// returns whether ".." has `parentId` (when `parentId` is not 0).
static bool ReadDotEntries(Level *level, ULONGLONG parentId) {
  if (!GetFileInformationByHandleEx(level->folder, FileIdBothDirectoryRestartInfo, level->listing, kListingBytes))
    return false;
  level->started = true;
  level->next = 0;
  bool dot = false, parent = parentId == 0;
  for (DWORD offset = 0;;) {
    const FILE_ID_BOTH_DIR_INFO *entry = (const FILE_ID_BOTH_DIR_INFO *)(level->listing + offset);
    if (IsDotEntry(entry)) {
      ULONGLONG id = (ULONGLONG)entry->FileId.QuadPart;
      if (entry->FileNameLength == sizeof(wchar_t)) {
        level->id = id;
        dot = id != 0;
      } else if (parentId != 0) {
        parent = id == parentId;
      }
    }
    DWORD step = entry->NextEntryOffset;
    if (step == 0 || offset + step >= kListingBytes) break;
    offset += step;
  }
  return dot && parent;
}

// Under Wine: a folder met below the root's own folders is moved up into the
// root, through its handle, before it is entered (`atRoot`: it lies there,
// as `name`). TreePath then names it; unchanged when it cannot be.
static bool PlaceUnderRoot(Level *below, bool atRoot, const wchar_t *name, size_t units, size_t *length) {
  if (atRoot) {
    if (units >= kComponentCapacity) return false;
    for (size_t i = 0; i < units; i++) below->component[i] = name[i];
    below->componentLength = units;
    return true;
  }
  for (int attempt = 0; attempt < 8; attempt++) {
    size_t count = PassName(below->component, L"up");
    if (RenameIntoFolder(below->folder, RootLevel.folder, below->component, count, false)) {
      below->componentLength = count;
      SetLevelPath(length, below);
      return true;
    }
    if (!NameTaken()) return false;
  }
  return false;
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
  if (OnWine && !ReadDotEntries(&RootLevel, 0)) return false;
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
      DropScratch(level);
      bool deleted = level->allGone && MarkDisposition(level->folder);
      CloseHandle(level->folder);
      HeapFree(GetProcessHeap(), 0, level);
      depth--;
      Levels[depth - 1]->allGone &= deleted;
      if (OnWine)
        SetLevelPath(&length, Levels[depth - 1]);
      else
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
      if (folder != INVALID_HANDLE_VALUE && depth < sizeof Levels / sizeof *Levels)
        below = (Level *)HeapAlloc(GetProcessHeap(), 0, sizeof(Level));
      if (below) {
        StartLevel(below, folder);
        if ((!OnWine || ReadDotEntries(below, level->id)) &&
            (!(entry->FileAttributes & FILE_ATTRIBUTE_READONLY) || MakeFolderWritable(folder)) &&
            (!OnWine || PlaceUnderRoot(below, depth == 1, entry->FileName, units, &length))) {
          if (OnWine && depth > 1 && LevelDone(level)) {
            // The folder it was met in is empty now: it goes at once, and
            // the folder moved up takes its place, so a chain keeps one
            // folder moved up at a time (Wine reads all the root's names
            // for each name new there).
            DropScratch(level);
            bool deleted = MarkDisposition(level->folder);
            CloseHandle(level->folder);
            HeapFree(GetProcessHeap(), 0, level);
            Levels[depth - 2]->allGone &= deleted;
            Levels[depth - 1] = below;
            continue;
          }
          Levels[depth++] = below;
          continue;
        }
        HeapFree(GetProcessHeap(), 0, below);
      }
      if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
      level->allGone = false;
    } else {
      level->allGone &= DeleteListedEntry(level, entry->FileName, units, length, entry->FileAttributes);
    }
    CutToParent(&length);
  }

  bool emptied = RootLevel.allGone;
  if (emptied && keptSeen) {
    size_t units = rt_wcslen(keepLast);
    AppendComponent(&length, keepLast, units);
    emptied = DeleteListedEntry(&RootLevel, keepLast, units, length, keptAttributes);
    CutToParent(&length);
  }
  DropScratch(&RootLevel);
  return emptied && MarkDisposition(root);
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
  StartLevel(&RootLevel, folder);
  if (QueryName(folder, &RootName)) DeleteListedEntry(&RootLevel, TreePath + slash, length - slash, length, 0);
  DropScratch(&RootLevel);
  CloseHandle(folder);
}

// Asked by the long-path name, which a directory of MAX_PATH characters or
// more needs on Windows.
bool DirectoryExistsByLongName(const wchar_t *directory) {
  StartTreePath(directory);
  DWORD attributes = GetFileAttributesW(TreePath);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
