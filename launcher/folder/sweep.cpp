// Removing the folders that killed default-mode runs left in the folder
// where the template makes folders. A Parent killed from outside (Task
// Manager, taskkill /f) deletes nothing; every later Parent of a build with
// the same template shape removes a few such folders at its start.
//
// A folder is stale only when all of these hold, each checked on the entry
// itself, never through a link:
// - its name fits the template's last folder (paths/folder_shape.cpp) and is
//   not this run's own;
// - it carries the mark its Parent wrote into it (launcher/folder/run_mark.cpp):
//   the proof that a launcher of this user made it. A name alone proves
//   nothing: a template's names may be any user's ("2023" for {PID},
//   eleven letters for {RANDOM});
// - it is a folder, not a link or a file: a link of a fitting name is left
//   alone, and so is what it points to;
// - no process holds it: a running launcher's Parent holds its folder from
//   creation to cleanup and its Child from its start (HoldFolder); so does
//   any open that does not share deletion or that reads (on Windows, a
//   process's current folder); the open for DELETE with no sharing fails on
//   such a folder;
// - it is older than kStaleAge, by the newer of its creation and last-write
//   times.
// The age covers the moment between a launcher making its folder and
// holding it, and file systems whose clocks differ from ours. A minute is
// far longer than that moment and short enough that a killed run's folder
// is gone at the next start a minute later.
//
// The folder is then renamed, through the handle that was checked, to
// "<name>.swept": from then on no launcher can compute its name and start
// using it. The cleanup's own pass removes the tree through that same
// handle, never entering or following a link inside it. What resists stays
// as "<name>.swept", its mark still in it, and is tried again by later
// starts, after the fresh stale folders.
#include "folder.h"

#include "../../build/build_config.h"
#include "../../paths/paths.h"
#include "../../runtime/runtime.h"

namespace {

// One minute, in the 100-ns units of FILETIME.
const int64_t kStaleAge = 60LL * 10000000LL;
// At most this many folders go through the cleanup's pass per start. Each
// costs a pass over its tree (for a bundle of a thousand files about as long
// as the cleanup at a run's end): a machine where many runs were killed
// is cleared over a few starts, none of which grows long.
const int kSweepBound = 8;

const wchar_t kResidueSuffix[] = L".swept";
const size_t kResidueSuffixLength = sizeof kResidueSuffix / sizeof kResidueSuffix[0] - 1;

// The folder the template makes folders in, with its trailing backslash,
// and the name the system gives it.
wchar_t ParentPath[kPathCapacity];
size_t ParentLength;
typedef union {
  FILE_NAME_INFO info;
  wchar_t space[2 + kPathCapacity];
} HandleName;
HandleName ParentName, CandidateName;
// This run's own folder name: never a candidate.
const wchar_t *OwnName;
size_t OwnNameLength;

wchar_t CandidatePath[kPathCapacity];
wchar_t ResiduePath[kPathCapacity];
wchar_t SearchPattern[kPathCapacity];

int64_t Ticks(FILETIME time) { return (int64_t)(((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime); }

int64_t Now;

// Old enough by both times: on Windows the creation time is when the folder
// was made and the last-write time when its list of entries last changed.
// Wine 8 has no creation time of its own: it reports the last change for
// both.
bool OldEnough(FILETIME created, FILETIME written) {
  int64_t newest = Ticks(created) > Ticks(written) ? Ticks(created) : Ticks(written);
  return Now - newest >= kStaleAge;
}

bool SameText(const wchar_t *a, const wchar_t *b, size_t count) {
  return CompareStringOrdinal(a, (int)count, b, (int)count, TRUE) == CSTR_EQUAL;
}

bool HandleIsEntry(HANDLE handle, const wchar_t *name, size_t nameLength) {
  return HandleNamedInFolder(handle, &ParentName.info, name, nameLength);
}

bool IsResidueName(const wchar_t *name, size_t length) {
  return length > kResidueSuffixLength &&
         SameText(name + length - kResidueSuffixLength, kResidueSuffix, kResidueSuffixLength) &&
         NameFitsFolderShape(name, length - kResidueSuffixLength);
}

// `ParentPath` + `name` + `suffix` into `path`; false when it would reach
// MAX_PATH, which the plain names used here cannot take on every system.
bool JoinParent(wchar_t *path, const wchar_t *name, size_t nameLength, const wchar_t *suffix) {
  return JoinPath(path, MAX_PATH, ParentPath, ParentLength, name, nameLength, suffix);
}

bool RenameToResidue(HANDLE handle) { return RenameThrough(handle, ResiduePath); }

enum Outcome { kNotStale, kRemoved, kResisted };

// Checks the entry `name` of the parent through a handle that excludes every
// other open for deletion, reading or writing, then removes it as described
// above. `residue`: a folder an earlier sweep renamed already.
Outcome RemoveIfStale(const wchar_t *name, size_t nameLength, bool residue) {
  if (!JoinParent(CandidatePath, name, nameLength, L"")) return kNotStale;
  if (residue)
    JoinParent(ResiduePath, name, nameLength, L"");
  else if (!JoinParent(ResiduePath, name, nameLength, kResidueSuffix))
    return kNotStale;
  HANDLE folder = CreateFileW(CandidatePath,
                              DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL,
                              0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (folder == INVALID_HANDLE_VALUE) return kNotStale;  // held, gone, or not ours to open
  BY_HANDLE_FILE_INFORMATION information;
  bool stale = GetFileInformationByHandle(folder, &information) &&
               (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
               !(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
               OldEnough(information.ftCreationTime, information.ftLastWriteTime) &&
               HandleIsEntry(folder, name, nameLength) && RunFolderProven(folder, CandidatePath) &&
               (residue || RenameToResidue(folder));
  if (!stale) {
    CloseHandle(folder);
    return kNotStale;
  }
  // Removed through the handle that was checked; the mark goes last, so what
  // resists still proves itself to a later start.
  bool removed = RemoveTreeThrough(folder, ResiduePath, kRunMarkName);
  CloseHandle(folder);
  return removed ? kRemoved : kResisted;
}

// One listing of the parent: the fresh stale folders, or (`residues`) those
// an earlier sweep left. Counts what it removed; `budget` is the number of
// passes still allowed. Sets `*residuesSeen` when it passed over residues.
int SweepListing(bool residues, int *budget, bool *residuesSeen) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(SearchPattern, FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    if (*budget == 0) break;
    size_t length = rt_wcslen(found.cFileName);
    bool residue = IsResidueName(found.cFileName, length);
    if (residue && !residues) *residuesSeen = true;
    if (residue != residues) continue;
    if (!residue && (!NameFitsFolderShape(found.cFileName, length) ||
                     (length == OwnNameLength && SameText(found.cFileName, OwnName, length))))
      continue;
    // What the listing already shows spares most opens; the handle decides.
    DWORD attributes = found.dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !OldEnough(found.ftCreationTime, found.ftLastWriteTime))
      continue;
    Outcome outcome = RemoveIfStale(found.cFileName, length, residue);
    if (outcome == kNotStale) continue;
    (*budget)--;
    if (outcome == kRemoved) removed++;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return removed;
}

}  // namespace

// The name goes in full: Windows and Wine read it as a DOS path, and Wine
// takes a bare name as relative to the current folder, not to the parent.
bool RenameThrough(HANDLE handle, const wchar_t *path) {
  static union {
    FILE_RENAME_INFO info;
    wchar_t space[2 + sizeof(FILE_RENAME_INFO) / sizeof(wchar_t) + kPathCapacity];
  } Rename;
  size_t length = rt_wcslen(path);
  if (length >= kPathCapacity) return false;
  Rename.info.ReplaceIfExists = FALSE;
  Rename.info.RootDirectory = nullptr;
  Rename.info.FileNameLength = (DWORD)(length * sizeof(wchar_t));
  for (size_t i = 0; i <= length; i++) Rename.info.FileName[i] = path[i];
  return SetFileInformationByHandle(handle, FileRenameInfo, &Rename, sizeof Rename);
}

bool HandleNamedInFolder(HANDLE handle, const FILE_NAME_INFO *parentName, const wchar_t *name, size_t nameLength) {
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, &CandidateName, sizeof CandidateName)) return false;
  size_t parent = parentName->FileNameLength / sizeof(wchar_t);
  // A folder at the root of a volume is named "\": no second separator.
  size_t separator = (parent > 0 && parentName->FileName[parent - 1] == L'\\') ? 0 : 1;
  size_t length = CandidateName.info.FileNameLength / sizeof(wchar_t);
  return length == parent + separator + nameLength &&
         SameText(CandidateName.info.FileName, parentName->FileName, parent) &&
         (separator == 0 || CandidateName.info.FileName[parent] == L'\\') &&
         SameText(CandidateName.info.FileName + parent + separator, name, nameLength);
}

int SweepStaleFoldersBeside(const wchar_t *spec, const wchar_t *targetDirectory) {
  if (!SetFolderShape(spec)) return 0;
  size_t nameStart = PathNameStart(targetDirectory), length = rt_wcslen(targetDirectory);
  OwnName = targetDirectory + nameStart;
  OwnNameLength = length - nameStart;
  // A folder name that the shape does not describe (the system made the
  // path absolute in a way the template did not say) leaves everything.
  if (nameStart == 0 || !NameFitsFolderShape(OwnName, OwnNameLength)) return 0;
  if (!JoinPath(ParentPath, kPathCapacity, targetDirectory, nameStart, L"", 0, L"")) return 0;
  ParentLength = nameStart;

  HANDLE parent = CreateFileW(ParentPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (parent == INVALID_HANDLE_VALUE) return 0;
  bool named = GetFileInformationByHandleEx(parent, FileNameInfo, &ParentName, sizeof ParentName);
  CloseHandle(parent);
  if (!named) return 0;

  wchar_t prefix[MAX_PATH];
  FolderShapePrefix(prefix, MAX_PATH);
  if (ParentLength + rt_wcslen(prefix) + 2 > kPathCapacity) return 0;
  BoundedCopy(SearchPattern, ParentPath, kPathCapacity);
  BoundedAppend(SearchPattern, prefix, kPathCapacity);
  BoundedAppend(SearchPattern, L"*", kPathCapacity);

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  Now = Ticks(now);
  int budget = kSweepBound;
  bool residuesSeen = false;
  int removed = SweepListing(false, &budget, &residuesSeen);
  if (residuesSeen && budget > 0) removed += SweepListing(true, &budget, &residuesSeen);
  return removed;
}

void SweepStaleFolders(void) { SweepStaleFoldersBeside(TargetDirectorySpec, TargetDirectory); }
