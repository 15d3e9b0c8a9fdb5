// Removing a tree ourselves, bottom-up, never entering or following a link.
#include "launcher.h"

// The shell's delete cannot be trusted with the whole tree: it follows links
// out of it, and on a path of MAX_PATH characters or more it fails, or (under
// Wine) deletes in the current folder instead. So the tree is removed bottom-up
// on long-path names, never entering a link.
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

enum DeleteResult { kDeleted, kResisted, kNotOurs };

// Deletes the entry TreePath names, a directory among them already emptied,
// as described above; a read-only one too.
static DeleteResult DeleteEntry(size_t length, DWORD attributes) {
  HANDLE entry = CreateFileW(TreePath, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return kResisted;
  DeleteResult result = kNotOurs;
  if (HandleIsAtTreePath(entry, length)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO basic = {};  // zero times: left as they are
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    result = SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) ? kDeleted
                                                                                                       : kResisted;
  }
  CloseHandle(entry);
  return result;
}

// Whether what an entry left behind can be handed to the shell's delete: not
// a link, nothing we would not delete, no name of MAX_PATH characters or more.
static bool ShellSafeAfter(DeleteResult result, size_t length, DWORD attributes) {
  if (result == kDeleted) return true;
  return result == kResisted && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && length - TreePathExtra < MAX_PATH;
}

// One pass over the TargetDirectory, depth first, deleting every entry it
// can. Returns true when what remains, if anything, can safely be handed to
// the shell's delete (ShellSafeAfter for every entry that stayed, and no
// directory whose content could not be listed).
bool RemoveTreeOnce(const wchar_t *directory) {
  StartTreePath(directory);
  // The root's own attributes, as a listing shows them: under Wine a link
  // opens as its target, but its listing still shows a reparse point.
  HANDLE probe = FindFirstFileExW(TreePath, FindExInfoStandard, &TreeEntry, FindExSearchNameMatch, nullptr, 0);
  if (probe == INVALID_HANDLE_VALUE) return true;  // gone, or nothing we may see
  FindClose(probe);
  DWORD rootAttributes = TreeEntry.dwFileAttributes;
  if (!(rootAttributes & FILE_ATTRIBUTE_DIRECTORY)) return true;  // not a tree we made
  if (rootAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;

  // The root's name as the system gives it: TargetDirectory may reach it
  // through short names or links above it. Without it nothing can be
  // checked, and nothing is deleted.
  HANDLE root = CreateFileW(TreePath, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (root == INVALID_HANDLE_VALUE) return false;
  bool named = QueryName(root, &RootName);
  CloseHandle(root);
  if (!named) return false;
  size_t length = TreeRootLength;

  size_t depth = 0;
  HANDLE search = OpenSearch(length);
  if (search == INVALID_HANDLE_VALUE) {
    DeleteEntry(length, rootAttributes);
    return false;
  }
  TreeSearches[depth++] = search;
  bool shellSafe = true, haveEntry = true;
  DWORD attributes = rootAttributes;
  while (depth > 0) {
    if (!haveEntry) haveEntry = FindNextFileW(TreeSearches[depth - 1], &TreeEntry);
    if (!haveEntry) {
      // This level is as empty as it could be made.
      FindClose(TreeSearches[--depth]);
      attributes = depth > 0 ? FILE_ATTRIBUTE_DIRECTORY : rootAttributes;
      shellSafe &= ShellSafeAfter(DeleteEntry(length, attributes), length, attributes);
      if (depth > 0) CutToParent(&length);
      continue;
    }
    haveEntry = false;
    if (IsDotEntry(TreeEntry.cFileName)) continue;
    attributes = TreeEntry.dwFileAttributes;
    if (!AppendComponent(&length, TreeEntry.cFileName)) {
      shellSafe = false;
      continue;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // Cleared now: the level's end no longer knows its attributes.
      if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(TreePath, FILE_ATTRIBUTE_NORMAL);
      search = depth < sizeof TreeSearches / sizeof *TreeSearches ? OpenSearch(length) : INVALID_HANDLE_VALUE;
      if (search != INVALID_HANDLE_VALUE) {
        TreeSearches[depth++] = search;
        haveEntry = true;
        continue;
      }
      // Its content is unknown: it may hold anything the shell must not see.
      DeleteEntry(length, attributes);
      shellSafe = false;
    } else {
      shellSafe &= ShellSafeAfter(DeleteEntry(length, attributes), length, attributes);
    }
    CutToParent(&length);
  }
  return shellSafe;
}

// Asked by the long-path name, which a directory of MAX_PATH characters or
// more needs on Windows.
bool DirectoryExistsByLongName(const wchar_t *directory) {
  StartTreePath(directory);
  DWORD attributes = GetFileAttributesW(TreePath);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
