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
// listed files. Names holds them sorted (CompareNames), so that a folder
// comes right before everything below it, which ends at its `end`. Sorting
// makes the check n log n whatever the names: a hash table of names read
// from the disk could be filled with names built to share one slot.
typedef struct {
  uint32_t nameAt;  // offset of the name's units in the list
  uint16_t units;
  bool isFolder;
  bool seen;
  union {
    uint64_t size;  // a file's
    // A folder's: its listed files and folders not yet seen in its listing
    // (a listing that has shown them all is not read on), and the index
    // after the last name below it.
    struct {
      uint32_t left, end;
    } below;
  };
} Listed;

const uint32_t kAtRoot = 0xFFFFFFFFu;

const unsigned char *ListNames;  // the list being checked
Listed *Names;
uint32_t NameCount, FileCount, RootLeft;

const wchar_t *NameOf(const Listed *listed) { return (const wchar_t *)(ListNames + listed->nameAt); }

// A unit as names are ordered: ASCII letters folded (names in another script
// match only in the case they were unpacked in, which is how they stand in
// the list), and the separator before every other unit (no name holds a
// zero unit), so that a folder's name comes right before the names below it.
inline uint32_t OrderOf(wchar_t c) {
  if (c == L'\\') return 0;
  if (c >= L'a' && c <= L'z') return (uint32_t)c - 32;
  return c;
}

// Below 0, 0 or above 0 as `a` comes before, with or after `b`; a file
// before a folder of the same name.
int CompareNames(const wchar_t *a, size_t aUnits, bool aFolder, const wchar_t *b, size_t bUnits, bool bFolder) {
  size_t common = aUnits < bUnits ? aUnits : bUnits;
  for (size_t k = 0; k < common; k++) {
    uint32_t x = OrderOf(a[k]), y = OrderOf(b[k]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (aUnits != bUnits) return aUnits < bUnits ? -1 : 1;
  return (int)aFolder - (int)bFolder;
}

// How many first units `a` and `b` share, as names compare.
size_t SharedUnits(const wchar_t *a, size_t aUnits, const wchar_t *b, size_t bUnits) {
  size_t k = 0;
  while (k < aUnits && k < bUnits && OrderOf(a[k]) == OrderOf(b[k])) k++;
  return k;
}

// The name in Names[lo, hi) called `name` (`units`), whose first `from`
// units every name there shares; null when there is none.
Listed *FindName(uint32_t lo, uint32_t hi, size_t from, const wchar_t *name, size_t units, bool isFolder) {
  while (lo < hi) {
    uint32_t middle = lo + (hi - lo) / 2;
    const Listed *listed = &Names[middle];
    int order = CompareNames(NameOf(listed) + from, listed->units - from, listed->isFolder, name, units, isFolder);
    if (order == 0) return &Names[middle];
    if (order < 0)
      lo = middle + 1;
    else
      hi = middle;
  }
  return nullptr;
}

// The entries of the list, by their offsets, and the name and size of each.
uint32_t *Entries;
size_t EntryUnits(uint32_t entry) {
  uint16_t units;
  __builtin_memcpy(&units, ListNames + entry + sizeof(uint64_t), sizeof units);
  return units;
}
const wchar_t *EntryName(uint32_t entry) {
  return (const wchar_t *)(ListNames + entry + sizeof(uint64_t) + sizeof(uint16_t));
}
uint64_t EntrySize(uint32_t entry) {
  uint64_t size;
  __builtin_memcpy(&size, ListNames + entry, sizeof size);
  return size;
}
int CompareEntries(uint32_t a, uint32_t b) {
  return CompareNames(EntryName(a), EntryUnits(a), false, EntryName(b), EntryUnits(b), false);
}

// Sorts the `count` entries by name: a merge sort, bottom up, through
// `spare` (as many).
void SortEntries(uint32_t count, uint32_t *spare) {
  uint32_t *from = Entries, *to = spare;
  for (uint32_t width = 1; width < count; width *= 2) {
    for (uint32_t lo = 0; lo < count; lo += 2 * width) {
      uint32_t middle = count - lo < width ? count : lo + width;
      uint32_t hi = count - middle < width ? count : middle + width;
      uint32_t i = lo, j = middle, out = lo;
      while (i < middle && j < hi) to[out++] = CompareEntries(from[j], from[i]) < 0 ? from[j++] : from[i++];
      while (i < middle) to[out++] = from[i++];
      while (j < hi) to[out++] = from[j++];
    }
    uint32_t *swap = from;
    from = to;
    to = swap;
  }
  if (from != Entries) __builtin_memcpy(Entries, from, count * sizeof *Entries);
}

// One more name at the end of Names, counted in its folder's `left`.
void AppendName(uint32_t nameAt, size_t units, bool isFolder, uint64_t size, uint32_t parent) {
  Listed *listed = &Names[NameCount];
  listed->nameAt = nameAt;
  listed->units = (uint16_t)units;
  listed->isFolder = isFolder;
  listed->seen = false;
  if (isFolder) {
    listed->below.left = 0;
    listed->below.end = 0;
  } else {
    listed->size = size;
    FileCount++;
  }
  if (parent == kAtRoot)
    RootLeft++;
  else
    Names[parent].below.left++;
  NameCount++;
}

// The folders of the entry walked last, outermost first.
uint32_t Levels[kEntryNameCapacity];

// Walks the sorted entries: each file once (a name listed again with the
// same size is the same file), after the folders above it that the entry
// before did not share. Only counts the names when Names is null. False
// when a file is listed twice with two sizes.
bool WalkSortedEntries(uint32_t count, uint32_t *names) {
  bool fill = Names != nullptr;
  uint32_t made = 0;
  size_t depth = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t entry = Entries[i];
    const wchar_t *name = EntryName(entry);
    size_t units = EntryUnits(entry), shared = 0;
    if (i > 0) {
      uint32_t last = Entries[i - 1];
      size_t lastUnits = EntryUnits(last);
      shared = SharedUnits(EntryName(last), lastUnits, name, units);
      if (shared == units && shared == lastUnits) {
        if (EntrySize(last) != EntrySize(entry)) return false;
        continue;
      }
    }
    // The folders whose separator lies in the shared units are the last
    // entry's too; the rest end here.
    size_t keep = 0;
    for (size_t k = 0; k < shared; k++) keep += name[k] == L'\\';
    for (; depth > keep; depth--)
      if (fill) Names[Levels[depth - 1]].below.end = NameCount;
    uint32_t nameAt = (uint32_t)(entry + sizeof(uint64_t) + sizeof(uint16_t));
    size_t separators = 0;
    for (size_t k = 0; k < units; k++) {
      if (name[k] != L'\\' || separators++ < keep) continue;
      if (fill) AppendName(nameAt, k, true, 0, depth ? Levels[depth - 1] : kAtRoot);
      Levels[depth++] = made++;
    }
    if (fill) AppendName(nameAt, units, false, EntrySize(entry), depth ? Levels[depth - 1] : kAtRoot);
    made++;
  }
  for (; depth > 0; depth--)
    if (fill) Names[Levels[depth - 1]].below.end = NameCount;
  *names = made;
  return true;
}

// Reads every entry of the list into Names. False when the list is
// malformed, or lists a file twice with two sizes.
bool LoadNames(const unsigned char *bytes, uint32_t length) {
  uint32_t count;
  size_t at;
  if (!ReadCacheListHead(bytes, length, &count, &at)) return false;
  wchar_t name[kEntryNameCapacity];
  size_t units;
  uint64_t size;
  // First pass: the list is well formed (so `count` entries lie in it).
  size_t first = at;
  for (uint32_t i = 0; i < count; i++) {
    if (!ReadCacheListEntry(bytes, length, &at, name, &units, &size)) return false;
    if (i == 0) BoundedCopy(CachedLibraryName, name, kEntryNameCapacity);
  }
  if (at != length) return false;
  ListNames = bytes;
  Entries = (uint32_t *)HeapAlloc(GetProcessHeap(), 0, count * sizeof(uint32_t));
  uint32_t *spare = (uint32_t *)HeapAlloc(GetProcessHeap(), 0, count * sizeof(uint32_t));
  bool loaded = false;
  if (Entries && spare) {
    at = first;
    for (uint32_t i = 0; i < count; i++) {
      Entries[i] = (uint32_t)at;
      at += sizeof(uint64_t) + sizeof(uint16_t) + EntryUnits((uint32_t)at) * sizeof(wchar_t);
    }
    SortEntries(count, spare);
    // Counted first, then made: Names takes only the distinct names.
    uint32_t names;
    NameCount = FileCount = RootLeft = 0;
    if (WalkSortedEntries(count, &names)) {
      Names = (Listed *)HeapAlloc(GetProcessHeap(), 0, names * sizeof(Listed));
      loaded = Names && WalkSortedEntries(count, &names);
    }
  }
  if (spare) HeapFree(GetProcessHeap(), 0, spare);
  if (Entries) HeapFree(GetProcessHeap(), 0, Entries);
  Entries = nullptr;
  return loaded;
}

// One listing buffer: folders are read one after the other, never nested.
enum : DWORD { kCheckListingBytes = 65536 };
alignas(8) unsigned char CheckListing[kCheckListingBytes];

// Reads the listing of `folder`, the listed folder Names[index] (kAtRoot
// for the cached folder itself, which holds `*left` listed names), marking
// each listed file and folder it shows. False when a listed file shows with
// another size.
bool CheckFolder(HANDLE folder, uint32_t index, uint32_t *left) {
  // The names below the folder, and the units of its name and separator
  // that all of them share.
  uint32_t lo = index == kAtRoot ? 0 : index + 1, hi = index == kAtRoot ? NameCount : Names[index].below.end;
  size_t from = index == kAtRoot ? 0 : Names[index].units + 1u;
  FILE_INFO_BY_HANDLE_CLASS batch = FileIdBothDirectoryRestartInfo;
  while (*left > 0 && GetFileInformationByHandleEx(folder, batch, CheckListing, kCheckListingBytes)) {
    batch = FileIdBothDirectoryInfo;
    DWORD next = 0;
    for (;;) {
      const FILE_ID_BOTH_DIR_INFO *entry = (const FILE_ID_BOTH_DIR_INFO *)(CheckListing + next);
      size_t units = entry->FileNameLength / sizeof(wchar_t);
      DWORD attributes = entry->FileAttributes;
      // A link to a folder is not entered: what lies behind it is not ours.
      bool plainFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
      bool file = !(attributes & FILE_ATTRIBUTE_DIRECTORY);
      if (plainFolder || file) {
        Listed *listed = FindName(lo, hi, from, entry->FileName, units, plainFolder);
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
uint32_t ChainNames[kEntryNameCapacity / 2];
size_t ChainDepth;

// Whether the listed folder Names[above] holds Names[index], at any depth.
bool Holds(uint32_t above, uint32_t index) { return above < index && index < Names[above].below.end; }

// The listed folder Names[index], opened through the handle of its parent,
// whose listing showed it as a plain folder, and pushed onto OpenChain. Its
// parent was opened and pushed before it, and whatever came between lies
// below the parent: once the folders that do not hold it are closed, the
// parent is the last of the chain. NULL when it cannot be opened.
HANDLE OpenListedFolder(HANDLE root, uint32_t index) {
  while (ChainDepth > 0 && !Holds(ChainNames[ChainDepth - 1], index)) CloseHandle(OpenChain[--ChainDepth]);
  const Listed *listed = &Names[index];
  size_t partStart = ChainDepth ? Names[ChainNames[ChainDepth - 1]].units + 1u : 0;
  HANDLE folder = ChainDepth ? OpenChain[ChainDepth - 1] : root;
  if (ChainDepth == sizeof OpenChain / sizeof *OpenChain) return nullptr;
  HANDLE below = OpenInFolder(folder, NameOf(listed) + partStart, listed->units - partStart, FILE_LIST_DIRECTORY,
                              FILE_DIRECTORY_FILE);
  if (below == INVALID_HANDLE_VALUE) return nullptr;
  OpenChain[ChainDepth] = below;
  ChainNames[ChainDepth++] = index;
  return below;
}

// The listed names against the folder `root` holds: every listed folder is
// opened through its parent's handle once its parent's listing showed it as
// a plain folder, and listed in turn; parents come before their folders in
// Names.
bool NamesMatchFolder(HANDLE root) {
  uint32_t rootLeft = RootLeft;
  if (!CheckFolder(root, kAtRoot, &rootLeft)) return false;
  bool intact = true;
  ChainDepth = 0;
  for (uint32_t i = 0; i < NameCount && intact; i++) {
    Listed *listed = &Names[i];
    if (!listed->seen) intact = false;  // missing, a link, or no folder
    if (!intact || !listed->isFolder) continue;
    HANDLE folder = OpenListedFolder(root, i);
    uint32_t left = listed->below.left;
    intact = folder && CheckFolder(folder, i, &left);
  }
  while (ChainDepth > 0) CloseHandle(OpenChain[--ChainDepth]);
  return intact;
}

// Compares every entry of the list (cache_list_form.cpp reads it) with the
// folder `root` holds (open with FILE_LIST_DIRECTORY).
bool ListMatchesFolder(const unsigned char *bytes, uint32_t length, HANDLE root) {
  Names = nullptr;
  bool intact = LoadNames(bytes, length) && NamesMatchFolder(root);
  if (Names) HeapFree(GetProcessHeap(), 0, Names);
  Names = nullptr;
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
