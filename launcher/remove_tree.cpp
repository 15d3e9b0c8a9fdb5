// Removing a tree ourselves, bottom-up, never entering or following a link.
#include "launcher.h"

// The shell's delete cannot be trusted with any of the tree: it follows links
// out of it (a link made while the cleanup retries included), and on a path
// of MAX_PATH characters or more it fails, or (under Wine) deletes in the
// current folder instead. So the tree is removed bottom-up on long-path
// names, never entering a link, and every attempt is such a pass.
//
// Every entry is deleted through a handle opened on the entry itself
// (FILE_FLAG_OPEN_REPARSE_POINT), and only when the system names that handle
// by the very path walked (below the root's own name). On Windows that handle
// is the entry, a link included, and deleting a link through it leaves its
// target alone, as RemoveDirectoryW and DeleteFileW would. Under Wine (8) a
// Unix symbolic link opens as its target, whatever the flags, and every way
// of deleting it (DeleteFileW and RemoveDirectoryW too) deletes the target
// when it can: an empty folder, a file. A link to a file does not even show
// FILE_ATTRIBUTE_REPARSE_POINT there. Its handle is named by the target's
// path, so the comparison leaves such a link, and the folders above it, in
// place. The listing calls are those Windows 6.0 knows: no basic information
// level, no large fetch.
//
// Read-only is cleared the same way, through the checked handle and never by
// path, and never on a file with more than one name: the attributes belong
// to the file, and its other names may lie outside the tree. Such a name is
// deleted without touching them where the system can (Windows 10 1809 and
// later), else left. Under Wine read-only is a Unix mode without write
// permission, and a folder of that mode keeps its entries from anyone but
// root: a read-only folder is made writable before its content is deleted.
//
// What the handle says of an entry is asked only where read-only is met:
// the listing's attributes pick the way, and a deletion refused for an entry
// made read-only since is asked again through the handle. Under Wine the
// all-in-one query (GetFileInformationByHandle) also works out the entry's
// name, and cost more than the rest of an entry's deletion together.

// The system's limit for a long-path name, the terminating NUL included.
enum : size_t { kLongPathCapacity = 32767 };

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
// One open search per level being walked. Each level adds a backslash and at
// least one character, so the path's capacity bounds the depth.
static HANDLE TreeSearches[kLongPathCapacity / 2];
static WIN32_FIND_DATAW TreeEntry;

static const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

// Appends "\" and `name` to TreePath; false, and TreePath unchanged, when
// that would not fit.
static bool AppendComponent(size_t *length, const wchar_t *name) {
  size_t nameLength = 0;
  while (name[nameLength]) nameLength++;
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

// Opens the search of the directory named by TreePath; TreeEntry receives its
// first entry.
static HANDLE OpenSearch(size_t length) {
  if (length + 3 > kLongPathCapacity) return INVALID_HANDLE_VALUE;
  TreePath[length] = L'\\';
  TreePath[length + 1] = L'*';
  TreePath[length + 2] = 0;
  HANDLE search = FindFirstFileExW(TreePath, FindExInfoStandard, &TreeEntry, FindExSearchNameMatch, nullptr, 0);
  TreePath[length] = 0;
  return search;
}

static bool IsDotEntry(const wchar_t *name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

static bool QueryName(HANDLE handle, HandleName *name) {
  return GetFileInformationByHandleEx(handle, FileNameInfo, name, sizeof *name);
}

static bool SameText(const wchar_t *a, const wchar_t *b, size_t count) {
  return CompareStringOrdinal(a, (int)count, b, (int)count, TRUE) == CSTR_EQUAL;
}

// Whether the system names `handle` by the root's name and TreePath below
// the root.
static bool HandleIsAtTreePath(HANDLE handle, size_t length) {
  if (!QueryName(handle, &EntryName)) return false;
  size_t rootLength = RootName.info.FileNameLength / sizeof(wchar_t);
  size_t below = length - TreeRootLength;
  return EntryName.info.FileNameLength / sizeof(wchar_t) == rootLength + below &&
         SameText(EntryName.info.FileName, RootName.info.FileName, rootLength) &&
         SameText(EntryName.info.FileName + rootLength, TreePath + TreeRootLength, below);
}

// The entry TreePath names, opened on itself; INVALID_HANDLE_VALUE when it
// cannot be opened or the system does not name it by TreePath.
static HANDLE OpenCheckedEntry(size_t length, DWORD access) {
  HANDLE entry = CreateFileW(TreePath, access | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return entry;
  if (HandleIsAtTreePath(entry, length)) return entry;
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

// Deletes the entry TreePath names, a folder among them already emptied, as
// described above; `listed` as for MarkForDeletion. False when it stays.
static bool DeleteEntry(size_t length, DWORD listed) {
  HANDLE entry = OpenCheckedEntry(length, DELETE | FILE_WRITE_ATTRIBUTES);
  if (entry == INVALID_HANDLE_VALUE) return false;
  bool deleted = MarkForDeletion(entry, listed);
  CloseHandle(entry);
  return deleted;
}

// Whether the folder TreePath names, listed with `attributes`, may be
// entered: a read-only one only once it is ours and writable. Attributes
// only: a handle without read, write or delete access takes part in no
// sharing check, so a folder held open by others can still be entered.
static bool PrepareToEnter(size_t length, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return true;
  EntryState state;
  HANDLE folder = OpenCheckedEntry(length, FILE_WRITE_ATTRIBUTES);
  if (folder == INVALID_HANDLE_VALUE) return false;
  bool ready = QueryEntryState(folder, &state) && IsFolder(state.attributes) &&
               (!(state.attributes & FILE_ATTRIBUTE_READONLY) || ClearReadOnly(folder, &state));
  CloseHandle(folder);
  return ready;
}

// Names the root by its handle in RootName, once it is a folder and not a
// link; makes it writable. TreePath names the root.
static bool TakeRoot(void) {
  // The root's own attributes, as a listing shows them: under Wine a link
  // opens as its target, but its listing still shows a reparse point.
  HANDLE probe = FindFirstFileExW(TreePath, FindExInfoStandard, &TreeEntry, FindExSearchNameMatch, nullptr, 0);
  if (probe == INVALID_HANDLE_VALUE) return false;  // gone, or nothing we may see
  FindClose(probe);
  if (!IsFolder(TreeEntry.dwFileAttributes)) return false;  // not a tree we made

  // TargetDirectory may reach the root through short names or links above
  // it: its name is the one the system gives its handle. Without it nothing
  // can be checked, and nothing is deleted.
  HANDLE root = CreateFileW(TreePath, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (root == INVALID_HANDLE_VALUE) return false;
  EntryState state;
  bool taken = QueryName(root, &RootName) && QueryEntryState(root, &state) && IsFolder(state.attributes);
  if (taken && (state.attributes & FILE_ATTRIBUTE_READONLY)) ClearReadOnly(root, &state);
  CloseHandle(root);
  return taken;
}

// One pass over the tree, depth first, deleting every entry it can.
void RemoveTreeOnce(const wchar_t *directory) {
  StartTreePath(directory);
  if (!TakeRoot()) return;
  size_t length = TreeRootLength;

  size_t depth = 0;
  HANDLE search = OpenSearch(length);
  // The root's read-only, if any, was cleared when it was taken; so was
  // that of every folder entered.
  if (search == INVALID_HANDLE_VALUE) {
    DeleteEntry(length, 0);
    return;
  }
  TreeSearches[depth++] = search;
  bool haveEntry = true;
  while (depth > 0) {
    if (!haveEntry) haveEntry = FindNextFileW(TreeSearches[depth - 1], &TreeEntry);
    if (!haveEntry) {
      // This level is as empty as it could be made.
      FindClose(TreeSearches[--depth]);
      DeleteEntry(length, 0);
      if (depth > 0) CutToParent(&length);
      continue;
    }
    haveEntry = false;
    if (IsDotEntry(TreeEntry.cFileName)) continue;
    DWORD attributes = TreeEntry.dwFileAttributes;
    if (!AppendComponent(&length, TreeEntry.cFileName)) continue;
    if (IsFolder(attributes)) {
      if (PrepareToEnter(length, attributes) && depth < sizeof TreeSearches / sizeof *TreeSearches) {
        search = OpenSearch(length);
        if (search != INVALID_HANDLE_VALUE) {
          TreeSearches[depth++] = search;
          haveEntry = true;
          continue;
        }
      }
    }
    // A folder not entered goes only when empty.
    DeleteEntry(length, attributes);
    CutToParent(&length);
  }
}

// Deletes the file at `path` through a handle checked to be at that path
// below its folder's own name: its folder is the root of the check.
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
  bool named = QueryName(folder, &RootName);
  CloseHandle(folder);
  // Its attributes are asked through the handle should the deletion be
  // refused: no listing was made.
  if (named) DeleteEntry(length, 0);
}

// Asked by the long-path name, which a directory of MAX_PATH characters or
// more needs on Windows.
bool DirectoryExistsByLongName(const wchar_t *directory) {
  StartTreePath(directory);
  DWORD attributes = GetFileAttributesW(TreePath);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
