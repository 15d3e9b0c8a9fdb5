// The list that lies beside a cached folder: every file's relative name and
// size, the application library first. A later run compares it with the
// folder through file attributes alone, without reading any content.
//
// Layout, little-endian: "QCF1", a 32-bit count, then per file a 64-bit
// size, a 16-bit name length in UTF-16 units and the name's units.
#include "cached.h"
#include "../folder/folder.h"

#include "../../bundle/bundle.h"
#include "../../runtime/runtime.h"
#include "cache_list_form.h"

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

// `path` + `suffix` into `out`; false when it does not fit.
bool JoinFits(wchar_t *out, const wchar_t *path, const wchar_t *separator, const wchar_t *suffix,
              size_t suffixUnits) {
  size_t length = rt_wcslen(path), separatorLength = rt_wcslen(separator);
  if (length + separatorLength + suffixUnits + 1 > kPathCapacity) return false;
  __builtin_memcpy(out, path, length * sizeof(wchar_t));
  __builtin_memcpy(out + length, separator, separatorLength * sizeof(wchar_t));
  __builtin_memcpy(out + length + separatorLength, suffix, suffixUnits * sizeof(wchar_t));
  out[length + separatorLength + suffixUnits] = 0;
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

// Compares every entry of the list (cache_list_form.cpp reads it) with
// `folder`.
bool ListMatchesFolder(const unsigned char *bytes, uint32_t length, const wchar_t *folder) {
  uint32_t count;
  size_t at;
  if (!ReadCacheListHead(bytes, length, &count, &at)) return false;
  static wchar_t path[kPathCapacity];
  for (uint32_t i = 0; i < count; i++) {
    uint64_t listed, actual;
    size_t units;
    wchar_t name[kEntryNameCapacity];
    if (!ReadCacheListEntry(bytes, length, &at, name, &units, &listed)) return false;
    if (!JoinFits(path, folder, L"\\", name, units)) return false;
    if (!FileSize(path, &actual) || actual != listed) return false;
    if (i == 0) BoundedCopy(CachedLibraryName, name, kEntryNameCapacity);
  }
  return at == length;
}

}  // namespace

CacheVerdict FolderMatchesList(const wchar_t *folder, const wchar_t *listPath) {
  uint32_t length;
  bool trusted;
  unsigned char *bytes = ReadList(listPath, &length, &trusted);
  if (!bytes) return trusted ? CacheVerdict::Damaged : CacheVerdict::Untrusted;
  bool intact = ListMatchesFolder(bytes, length, folder);
  HeapFree(GetProcessHeap(), 0, bytes);
  return intact ? CacheVerdict::Intact : CacheVerdict::Damaged;
}

CacheVerdict HoldCachedFolder(const wchar_t *folder, HANDLE *held, LONGLONG *lastWrite) {
  *held = INVALID_HANDLE_VALUE;
  static wchar_t listPath[kPathCapacity];
  if (!JoinFits(listPath, folder, L"", L".files", 6)) return CacheVerdict::Untrusted;
  HANDLE hold = HoldFolder(folder, lastWrite);
  if (hold == INVALID_HANDLE_VALUE) {
    // Missing: unpacked anew. Anything else there (a file, a link, a folder
    // opened by someone who lets no one read it) is not ours to replace.
    DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? CacheVerdict::Damaged
                                                                         : CacheVerdict::Untrusted;
  }
  CacheVerdict verdict = CacheHandleTrusted(hold) ? FolderMatchesList(folder, listPath) : CacheVerdict::Untrusted;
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
  if (!JoinFits(temporary, folder, L"", L".files", 6)) EndUnreported();
  // Closed to other users as the folder is, whatever the folder above allows:
  // a later run trusts the list only then.
  SECURITY_ATTRIBUTES security = {sizeof security, (void *)PrivateFolderDescriptor(nullptr), FALSE};
  HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, &security, CREATE_NEW, 0, nullptr);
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
