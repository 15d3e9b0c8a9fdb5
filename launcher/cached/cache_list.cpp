// The list that lies beside a cached folder: every file's relative name and
// size, the application library first. A later run compares it with the
// folder's listings (names and sizes), without reading any content.
//
// Layout, little-endian: "QCF1", a 32-bit count, then per file a 64-bit
// size, a 16-bit name length in UTF-16 units and the name's units.
#include "cached.h"
#include "../folder/folder.h"

#include "../../bundle/bundle.h"
#include "../../runtime/runtime.h"
#include "cache_list_form.h"

#include <winternl.h>

wchar_t CachedLibraryName[kEntryNameCapacity];

namespace {

const uint64_t kListSizeLimit = 64u << 20;  // far beyond any real list

// The list being built, on the process heap.
unsigned char *ListBytes;
size_t ListLength, ListCapacity;
uint32_t ListCount;

void AppendListBytes(const void *bytes, size_t count) {
  if (ListLength + count > ListCapacity) {
    size_t capacity = ListCapacity ? ListCapacity * 2 : 65536;
    while (capacity < ListLength + count) capacity *= 2;
    void *grown = ListBytes ? HeapReAlloc(GetProcessHeap(), 0, ListBytes, capacity)
                            : HeapAlloc(GetProcessHeap(), 0, capacity);
    if (!grown) FailWithMessage("Error, couldn't allocate memory.");
    ListBytes = (unsigned char *)grown;
    ListCapacity = capacity;
  }
  __builtin_memcpy(ListBytes + ListLength, bytes, count);
  ListLength += count;
}

void AppendListEntry(const wchar_t *name, size_t units, uint64_t size) {
  uint16_t length = (uint16_t)units;
  AppendListBytes(&size, sizeof size);
  AppendListBytes(&length, sizeof length);
  AppendListBytes(name, units * sizeof(wchar_t));
  ListCount++;
}

// The walk's path: the folder, then the relative name being visited.
wchar_t WalkPath[kPathCapacity];
size_t WalkRootLength;

bool SameName(const wchar_t *a, const wchar_t *b) { return rt_wcscmp(a, b) == 0; }

// Lists every file below WalkPath[0..length), skipping the library, which is
// already first, and the folder's mark, which is the launcher's and not the
// application's. Names that would not fit cannot have been unpacked. A link
// to a folder (a reparse point) is not entered: what lies behind it is not
// the folder's. Under Wine a Unix link to a file shows as a plain file and is
// listed as one. The listing calls are those Windows 6.0 knows (no basic
// information level, no large fetch); a cold start lists a folder only when
// two records named one file.
void ListFilesBelow(size_t length) {
  if (length + 3 > kPathCapacity) return;
  WalkPath[length] = L'\\';
  WalkPath[length + 1] = L'*';
  WalkPath[length + 2] = 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(WalkPath, FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
  WalkPath[length] = 0;
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const wchar_t *name = found.cFileName;
    if (SameName(name, L".") || SameName(name, L"..")) continue;
    if (length == WalkRootLength && SameName(name, kRunMarkName)) continue;
    size_t nameLength = rt_wcslen(name);
    if (length + 1 + nameLength + 1 > kPathCapacity) continue;
    WalkPath[length] = L'\\';
    __builtin_memcpy(WalkPath + length + 1, name, (nameLength + 1) * sizeof(wchar_t));
    size_t childLength = length + 1 + nameLength;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) ListFilesBelow(childLength);
    } else {
      const wchar_t *relative = WalkPath + WalkRootLength + 1;
      if (!SameName(relative, CachedLibraryName))
        AppendListEntry(relative, childLength - WalkRootLength - 1,
                        ((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow);
    }
    WalkPath[length] = 0;
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// The size of the file at `path`; false when it is missing or a folder.
bool FileSize(const wchar_t *path, uint64_t *size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  *size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
  return true;
}

// Reads the whole list into a heap block. NULL with *trusted true when it is
// missing, empty, implausibly large or unreadable (a damaged folder); NULL
// with *trusted false when the file is not the user's alone, judged through
// the handle it would be read by.
unsigned char *ReadList(const wchar_t *listPath, uint32_t *length, bool *trusted) {
  *trusted = true;
  HANDLE file = CreateFileW(listPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (!CacheHandleTrusted(file)) {
    CloseHandle(file);
    *trusted = false;
    return nullptr;
  }
  LARGE_INTEGER size;
  unsigned char *bytes = nullptr;
  DWORD got = 0;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 8 && (uint64_t)size.QuadPart < kListSizeLimit) {
    bytes = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size.QuadPart);
    if (bytes && (!ReadFile(file, bytes, (DWORD)size.QuadPart, &got, nullptr) || got != size.QuadPart)) {
      HeapFree(GetProcessHeap(), 0, bytes);
      bytes = nullptr;
    }
  }
  CloseHandle(file);
  *length = got;
  return bytes;
}

// ---- The warm check: the list against the folder, one listing per folder --------
//
// Every file of the list is looked for, so a folder that a disk cleaner or
// an antivirus partly emptied is found damaged; but the folder is read one
// listing at a time, through handles (the held folder's, and each listed
// folder's opened through its parent's), never by a path per file. Only
// folders the list names files in are opened; what else the application
// keeps there is not looked at. (Under Wine 8 this costs more than a query
// per file: Wine answers an attribute query by path in the process with one
// stat, while each folder read through a handle is four requests to its
// server. On Windows each query by path is a whole open and close.)

// A distinct name of the list: a file with its size, or a folder that holds
// listed files. `left`: for a folder, its listed files and folders not yet
// seen in its listing; a listing that has shown them all is not read on.
typedef struct {
  uint32_t nameAt;  // offset of the name's units in the list
  uint16_t units;
  bool isFolder;
  bool seen;
  uint32_t left;
  uint64_t size;
} Listed;

const unsigned char *ListNames;  // the list being checked
Listed *Names;
uint32_t NameCount, FileCount, RootLeft;
uint32_t *Slots;  // indexes into Names + 1; 0 is empty
size_t SlotMask;

const wchar_t *NameOf(const Listed *listed) { return (const wchar_t *)(ListNames + listed->nameAt); }

// Case folded for ASCII alone: names in another script match only in the
// case they were unpacked in, which is how they stand in the list.
uint32_t HashName(const wchar_t *name, size_t units, bool isFolder) {
  uint32_t hash = isFolder ? 0x811C9DC5u : 0x01000193u;
  for (size_t i = 0; i < units; i++) {
    wchar_t c = name[i];
    if (c >= L'a' && c <= L'z') c = (wchar_t)(c - 32);
    hash = (hash ^ (uint32_t)c) * 0x01000193u;
  }
  return hash;
}

// The slot of `name` (as the system compares names), or of the empty slot
// where it would go.
uint32_t *FindSlot(const wchar_t *name, size_t units, bool isFolder) {
  size_t at = HashName(name, units, isFolder) & SlotMask;
  for (;;) {
    uint32_t *slot = &Slots[at];
    if (*slot == 0) return slot;
    const Listed *listed = &Names[*slot - 1];
    if (listed->isFolder == isFolder && listed->units == units &&
        CompareStringOrdinal(NameOf(listed), (int)units, name, (int)units, TRUE) == CSTR_EQUAL)
      return slot;
    at = (at + 1) & SlotMask;
  }
}

// One more listed name or folder of the list, counted in its folder's
// `left`. False when a file is listed twice with two sizes.
bool AddName(uint32_t nameAt, size_t units, bool isFolder, uint64_t size) {
  const wchar_t *name = (const wchar_t *)(ListNames + nameAt);
  uint32_t *slot = FindSlot(name, units, isFolder);
  if (*slot != 0) return isFolder || Names[*slot - 1].size == size;
  Listed *listed = &Names[NameCount];
  *listed = {nameAt, (uint16_t)units, isFolder, false, 0, size};
  *slot = ++NameCount;
  if (!isFolder) FileCount++;
  size_t parent = units;
  while (parent > 0 && name[parent - 1] != L'\\') parent--;
  if (parent == 0) {
    RootLeft++;
  } else {
    uint32_t *above = FindSlot(name, parent - 1, true);
    Names[*above - 1].left++;  // added before its content, below
  }
  return true;
}

// Reads every entry of the list into Names, each file's folders first.
// False when the list is malformed, or lists a file twice with two sizes.
bool LoadNames(const unsigned char *bytes, uint32_t length) {
  uint32_t count;
  size_t at;
  if (!ReadCacheListHead(bytes, length, &count, &at)) return false;
  wchar_t name[kEntryNameCapacity];
  size_t units, names = 0;
  uint64_t size;
  // First pass: the list is well formed and how many names it can hold.
  size_t first = at;
  for (uint32_t i = 0; i < count; i++) {
    if (!ReadCacheListEntry(bytes, length, &at, name, &units, &size)) return false;
    if (i == 0) BoundedCopy(CachedLibraryName, name, kEntryNameCapacity);
    names++;
    for (size_t k = 0; k < units; k++) names += name[k] == L'\\';
  }
  if (at != length) return false;
  size_t slots = 16;
  while (slots < 2 * names) slots *= 2;
  Names = (Listed *)HeapAlloc(GetProcessHeap(), 0, names * sizeof(Listed));
  Slots = (uint32_t *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, slots * sizeof(uint32_t));
  if (!Names || !Slots) return false;
  SlotMask = slots - 1;
  NameCount = FileCount = RootLeft = 0;
  ListNames = bytes;
  at = first;
  for (uint32_t i = 0; i < count; i++) {
    size_t entryAt = at;
    ReadCacheListEntry(bytes, length, &at, name, &units, &size);
    uint32_t nameAt = (uint32_t)(entryAt + sizeof(uint64_t) + sizeof(uint16_t));
    for (size_t k = 0; k < units; k++)
      if (name[k] == L'\\' && !AddName(nameAt, k, true, 0)) return false;
    if (!AddName(nameAt, units, false, size)) return false;
  }
  return true;
}

// One listing buffer: folders are read one after the other, never nested.
enum : DWORD { kCheckListingBytes = 65536 };
alignas(8) unsigned char CheckListing[kCheckListingBytes];
wchar_t EntryPath[kEntryNameCapacity];

// Reads the listing of `folder`, whose name relative to the cached folder
// is the `prefixUnits` first units of EntryPath (0 for the cached folder
// itself, which holds `*left` listed names), marking each listed file and
// folder it shows. False when a listed file shows with another size.
bool CheckFolder(HANDLE folder, size_t prefixUnits, uint32_t *left) {
  FILE_INFO_BY_HANDLE_CLASS batch = FileIdBothDirectoryRestartInfo;
  while (*left > 0 && GetFileInformationByHandleEx(folder, batch, CheckListing, kCheckListingBytes)) {
    batch = FileIdBothDirectoryInfo;
    DWORD next = 0;
    for (;;) {
      const FILE_ID_BOTH_DIR_INFO *entry = (const FILE_ID_BOTH_DIR_INFO *)(CheckListing + next);
      size_t units = entry->FileNameLength / sizeof(wchar_t);
      size_t start = prefixUnits ? prefixUnits + 1 : 0;
      DWORD attributes = entry->FileAttributes;
      // A link to a folder is not entered: what lies behind it is not ours.
      bool plainFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
      bool file = !(attributes & FILE_ATTRIBUTE_DIRECTORY);
      if ((plainFolder || file) && start + units < kEntryNameCapacity) {
        if (prefixUnits) EntryPath[prefixUnits] = L'\\';
        __builtin_memcpy(EntryPath + start, entry->FileName, units * sizeof(wchar_t));
        uint32_t slot = *FindSlot(EntryPath, start + units, plainFolder);
        Listed *listed = slot ? &Names[slot - 1] : nullptr;
        if (listed && !listed->seen) {
          if (file && listed->size != (uint64_t)entry->EndOfFile.QuadPart) return false;
          listed->seen = true;
          (*left)--;
        }
      }
      if (entry->NextEntryOffset == 0 || next + entry->NextEntryOffset >= kCheckListingBytes) break;
      next += entry->NextEntryOffset;
    }
  }
  return true;
}

// The folders above the one being read, each held open for the folders
// below it that follow: a name has at most as many parts as that.
HANDLE OpenChain[kEntryNameCapacity / 2];
const Listed *ChainNames[kEntryNameCapacity / 2];
size_t ChainDepth;

// Whether `above` names a folder that holds `listed`, at any depth.
bool Holds(const Listed *above, const Listed *listed) {
  return above->units < listed->units && NameOf(listed)[above->units] == L'\\' &&
         CompareStringOrdinal(NameOf(above), above->units, NameOf(listed), above->units, TRUE) == CSTR_EQUAL;
}

// The listed folder `listed`, opened part by part through the handles of
// the folders above it, which its parents' listings showed as plain folders;
// pushed onto OpenChain with those. NULL when a part cannot be opened.
HANDLE OpenListedFolder(HANDLE root, const Listed *listed) {
  while (ChainDepth > 0 && !Holds(ChainNames[ChainDepth - 1], listed)) CloseHandle(OpenChain[--ChainDepth]);
  const wchar_t *name = NameOf(listed);
  size_t partStart = ChainDepth ? ChainNames[ChainDepth - 1]->units + 1 : 0;
  for (size_t k = partStart; k <= listed->units; k++) {
    if (k < listed->units && name[k] != L'\\') continue;
    HANDLE folder = ChainDepth ? OpenChain[ChainDepth - 1] : root;
    HANDLE below = OpenInFolder(folder, name + partStart, k - partStart, FILE_LIST_DIRECTORY, FILE_DIRECTORY_FILE);
    if (below == INVALID_HANDLE_VALUE || ChainDepth == sizeof OpenChain / sizeof *OpenChain) {
      if (below != INVALID_HANDLE_VALUE) CloseHandle(below);
      return nullptr;
    }
    // The part's own entry in Names, for the folders below it; every
    // prefix of a listed name is one.
    OpenChain[ChainDepth] = below;
    ChainNames[ChainDepth++] = &Names[*FindSlot(name, k, true) - 1];
    partStart = k + 1;
  }
  return OpenChain[ChainDepth - 1];
}

// The listed names against the folder `root` holds: every listed folder is
// opened through its parent's handle once its parent's listing showed it as
// a plain folder, and listed in turn; parents come before their folders in
// Names.
bool NamesMatchFolder(HANDLE root) {
  uint32_t rootLeft = RootLeft;
  if (!CheckFolder(root, 0, &rootLeft)) return false;
  bool intact = true;
  ChainDepth = 0;
  for (uint32_t i = 0; i < NameCount && intact; i++) {
    Listed *listed = &Names[i];
    if (!listed->seen) intact = false;  // missing, a link, or no folder
    if (!intact || !listed->isFolder) continue;
    HANDLE folder = OpenListedFolder(root, listed);
    __builtin_memcpy(EntryPath, NameOf(listed), listed->units * sizeof(wchar_t));
    uint32_t left = listed->left;
    intact = folder && CheckFolder(folder, listed->units, &left);
  }
  while (ChainDepth > 0) CloseHandle(OpenChain[--ChainDepth]);
  return intact;
}

// Compares every entry of the list (cache_list_form.cpp reads it) with the
// folder `root` holds (open with FILE_LIST_DIRECTORY).
bool ListMatchesFolder(const unsigned char *bytes, uint32_t length, HANDLE root) {
  Names = nullptr;
  Slots = nullptr;
  bool intact = LoadNames(bytes, length) && NamesMatchFolder(root);
  if (Names) HeapFree(GetProcessHeap(), 0, Names);
  if (Slots) HeapFree(GetProcessHeap(), 0, Slots);
  return intact;
}

}  // namespace

namespace {

CacheVerdict HeldFolderMatchesList(HANDLE folder, const wchar_t *listPath) {
  uint32_t length;
  bool trusted;
  unsigned char *bytes = ReadList(listPath, &length, &trusted);
  if (!bytes) return trusted ? CacheVerdict::Damaged : CacheVerdict::Untrusted;
  bool intact = ListMatchesFolder(bytes, length, folder);
  HeapFree(GetProcessHeap(), 0, bytes);
  return intact ? CacheVerdict::Intact : CacheVerdict::Damaged;
}

}  // namespace

CacheVerdict FolderMatchesList(const wchar_t *folder, const wchar_t *listPath) {
  HANDLE hold = HoldFolder(folder);
  if (hold == INVALID_HANDLE_VALUE) return CacheVerdict::Damaged;
  CacheVerdict verdict = HeldFolderMatchesList(hold, listPath);
  CloseHandle(hold);
  return verdict;
}

CacheVerdict HoldCachedFolder(const wchar_t *folder, HANDLE *held, LONGLONG *lastWrite) {
  *held = INVALID_HANDLE_VALUE;
  static wchar_t listPath[kPathCapacity];
  if (!JoinPath(listPath, kPathCapacity, folder, rt_wcslen(folder), L"", 0, L".files")) return CacheVerdict::Untrusted;
  HANDLE hold = HoldFolder(folder, lastWrite);
  if (hold == INVALID_HANDLE_VALUE) {
    // Missing: unpacked anew. Anything else there (a file, a link, a folder
    // opened by someone who lets no one read it) is not ours to replace.
    DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? CacheVerdict::Damaged
                                                                         : CacheVerdict::Untrusted;
  }
  CacheVerdict verdict = CacheHandleTrusted(hold) ? HeldFolderMatchesList(hold, listPath) : CacheVerdict::Untrusted;
  if (verdict == CacheVerdict::Intact)
    *held = hold;
  else
    CloseHandle(hold);
  return verdict;
}

void StartCachedFolderList(void) {
  ListLength = 0;
  ListCount = 0;
  AppendListBytes(kCacheListMagic, 4);
  AppendListBytes(&ListCount, 4);
}

void NoteCachedFolderEntry(const wchar_t *name, uint64_t size) {
  if (ListCount == 0) BoundedCopy(CachedLibraryName, name, kEntryNameCapacity);
  AppendListEntry(name, rt_wcslen(name), size);
}

// Written beside the staging folder first, then moved over the list of the
// final folder in one step: a reader sees the old list or the new one. Every
// launcher of one build writes the same entries, so it does not matter whose
// list a race leaves in place.
void WriteCachedFolderList(const wchar_t *folder, const wchar_t *listPath, bool notedEntriesMatch) {
  if (!notedEntriesMatch) {
    // The folder itself says what it holds: the library first, then every
    // other file found below it.
    size_t rootLength = rt_wcslen(folder);
    uint64_t librarySize = 0;
    FileSize(ApplicationLibraryPath, &librarySize);
    StartCachedFolderList();
    NoteCachedFolderEntry(ApplicationLibraryPath + rootLength + 1, librarySize);
    BoundedCopy(WalkPath, folder, kPathCapacity);
    WalkRootLength = rootLength;
    ListFilesBelow(rootLength);
  }
  __builtin_memcpy(ListBytes + 4, &ListCount, 4);

  static wchar_t temporary[kPathCapacity];
  if (!JoinPath(temporary, kPathCapacity, folder, rt_wcslen(folder), L"", 0, L".files")) EndUnreported();
  // Closed to other users as the folder is, whatever the folder above allows:
  // a later run trusts the list only then.
  SECURITY_ATTRIBUTES security = {sizeof security, (void *)PrivateFolderDescriptor(nullptr), FALSE};
  SECURITY_ATTRIBUTES *wine = WineOwnerOnlySecurity(false);  // under Wine: 0600, not 0640
  HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, wine ? wine : &security, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) FailOpenForWriting(temporary);
  DWORD written;
  if (!WriteFile(file, ListBytes, (DWORD)ListLength, &written, nullptr) || written != ListLength) {
    DWORD code = GetLastError();
    FailWithSystemError("Error, couldn't unpack file to target path.", code);
  }
  CloseHandle(file);
  // A list that cannot replace the old one (another launcher's, being read
  // on Windows) holds the same entries; this one is simply dropped.
  if (!MoveFileExW(temporary, listPath, MOVEFILE_REPLACE_EXISTING)) DeleteFileW(temporary);
}
