// Removing the folders that older builds of a product left in the cache once
// no run uses them: every update leaves a new folder beside the old one.
//
// "Last used" is the folder's own last-write time: nothing the application
// does changes it (it keeps its data elsewhere), so a run sets it, through a
// handle reopened from its hold, when it finds it more than a day old. That
// is one write a day per version in use, and on every other warm start no
// write and no listing: the stamp comes with the hold's own query. Only a
// run that has just set its stamp, or has just put its folder in place,
// looks at its siblings.
//
// An entry beside this run's folder is removed only when all of these hold,
// each checked on the entry itself through the handle it is removed by:
// - its name is one a build of this product gives its folder (16 lowercase
//   hex digits after the version and a hyphen, or alone when the template
//   ends with the id), not this run's own; or ".<such a name>.aside-<pid>-..."
//   or ".staging-..." of a launcher that no longer runs (a removal or cold
//   start killed half-way);
// - it is a folder, not a link or a file, named by the system as the entry
//   of the parent that was listed;
// - its last-write time is kCachedVersionUnusedDays old;
// - no launcher runs from it: a running one holds it without sharing
//   deletion, so the open for DELETE fails;
// - it carries the mark a launcher wrote into it when it made it, and folder
//   and mark are the user's (launcher/folder/run_mark.cpp). Folders of launchers
//   made before the mark, and anything else, stay.
// It is then renamed aside (".<name>.aside-<pid>-<token>", as a repair
// names a damaged folder) through that handle, so no launcher finds it under
// its name any more; its list goes when no folder of that name is left, and
// the tree goes through the cleanup's own pass from the same handle, the
// mark last: what resists still proves itself to a later scan.
#include "cached.h"
#include "../folder/folder.h"

#include "../../build/build_config.h"
#include "../../build/cached_versions.h"
#include "../../runtime/runtime.h"
#include "cache_list_form.h"

namespace {

// In the 100-ns units of FILETIME.
const LONGLONG kDay = 24LL * 3600 * 10000000;
const LONGLONG kUnusedAge = kCachedVersionUnusedDays * kDay;
// Entries of the parent looked at per scan, and folders removed per start:
// a cache of many versions is cleared over several days' starts, none of
// which grows long.
const int kListingBound = 1024;
const int kRemovalsPerStart = 1;
const size_t kIdLength = 16;
const wchar_t kVersionPart[] = L"{VERSION}-";
const size_t kVersionPartLength = sizeof kVersionPart / sizeof kVersionPart[0] - 1;

// How a build of this product names its folder, read from the template's
// last part, which the packer ends with the id.
enum class Shape { None, Id, VersionId };
Shape SiblingShape;

// The parent folder with its trailing backslash, and the name the system
// gives it; this run's own folder name.
wchar_t ParentPath[kPathCapacity];
size_t ParentLength;
union {
  FILE_NAME_INFO info;
  wchar_t space[2 + kPathCapacity];
} ParentName;
const wchar_t *OwnName;
size_t OwnNameLength;

wchar_t SearchPattern[kPathCapacity];
wchar_t CandidatePath[kPathCapacity];
wchar_t AsidePath[kPathCapacity];
wchar_t ListPath[kPathCapacity];

bool IsId(const wchar_t *text, size_t length) {
  if (length != kIdLength) return false;
  for (size_t i = 0; i < length; i++)
    if (!((text[i] >= L'0' && text[i] <= L'9') || (text[i] >= L'a' && text[i] <= L'f'))) return false;
  return true;
}

bool SameUnits(const wchar_t *a, const wchar_t *b, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// The shape of the template's last part: "<id>" (a --spec of the user's, to
// which the packer adds the id as a folder) or "{VERSION}-<id>" (the
// default). Any other template (a launcher linked by hand) gets no scan.
Shape ShapeOfTemplate(const wchar_t *spec) {
  size_t start = 0, length = 0;
  for (; spec[length]; length++)
    if (spec[length] == L'\\') start = length + 1;
  const wchar_t *last = spec + start;
  size_t lastLength = length - start;
  if (IsId(last, lastLength)) return Shape::Id;
  if (lastLength == kVersionPartLength + kIdLength && SameUnits(last, kVersionPart, kVersionPartLength) &&
      IsId(last + kVersionPartLength, kIdLength))
    return Shape::VersionId;
  return Shape::None;
}

// Whether `name` is a folder name of a build of this product: the id, after
// a version of digits and dots (as the packer takes it) and a hyphen when
// the template puts the version there.
bool FitsShape(const wchar_t *name, size_t length) {
  if (length < kIdLength || !IsId(name + length - kIdLength, kIdLength)) return false;
  if (SiblingShape == Shape::Id) return length == kIdLength;
  size_t version = length - kIdLength - 1;
  if (length < kIdLength + 2 || name[version] != L'-' || version >= kVersionTextCapacity) return false;
  if (!rt_iswdigit(name[0])) return false;
  for (size_t i = 0; i < version; i++)
    if (!rt_iswdigit(name[i]) && name[i] != L'.') return false;
  return true;
}

bool IsOwnName(const wchar_t *name, size_t length) {
  return length == OwnNameLength && SameUnits(name, OwnName, length);
}

// For a leftover ".<folder name>.<kind>-<pid>-<token>" of another build
// whose launcher is gone: the length of <folder name>, else 0. A leftover of
// this run's own folder is RemoveCachedLeftovers' to remove.
size_t GoneLeftoverOf(const wchar_t *name, size_t length) {
  if (length < 2 || name[0] != L'.') return 0;
  // A folder name holds no ".aside-" or ".staging-": its first "." followed
  // by one of them ends it.
  for (size_t end = 1; end + 1 < length; end++) {
    if (name[end] != L'.') continue;
    DWORD owner = LeftoverOwner(name + end + 1);
    if (owner == 0) continue;
    if (!FitsShape(name + 1, end - 1) || IsOwnName(name + 1, end - 1)) return 0;
    return owner == GetCurrentProcessId() || ProcessGone(owner) ? end - 1 : 0;
  }
  return 0;
}

// ParentPath + the `length` characters of `name` + `suffix` into `out`;
// false when it would not fit.
bool JoinParent(wchar_t *out, const wchar_t *name, size_t length, const wchar_t *suffix) {
  return JoinPath(out, kPathCapacity, ParentPath, ParentLength, name, length, suffix);
}

bool OldEnough(LONGLONG written, LONGLONG now) { return now - written >= kUnusedAge; }

// Deletes the list ListPath names when it is a plain file of the user's
// that starts as a list does, through the handle that was checked.
void RemoveList(const wchar_t *folderName, size_t folderLength) {
  wchar_t *folder = CandidatePath;  // free again once the folder is aside
  if (!JoinParent(folder, folderName, folderLength, L"") || !JoinParent(ListPath, folderName, folderLength, L".files"))
    return;
  // A folder of that name again (a launcher of that build has put one in
  // place meanwhile) owns the list.
  if (GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES) return;
  HANDLE list = CreateFileW(ListPath, DELETE | GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (list == INVALID_HANDLE_VALUE) return;
  FILE_BASIC_INFO basic;
  unsigned char head[sizeof kCacheListMagic];
  DWORD read = 0;
  size_t nameLength = rt_wcslen(ListPath) - ParentLength;
  bool ours = GetFileInformationByHandleEx(list, FileBasicInfo, &basic, sizeof basic) &&
              !(basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
              HandleNamedInFolder(list, &ParentName.info, ListPath + ParentLength, nameLength) &&
              ReadFile(list, head, sizeof head, &read, nullptr) && read == sizeof head &&
              __builtin_memcmp(head, kCacheListMagic, sizeof head) == 0 && HandleOwnedByUser(list);
  if (ours) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(list, FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(list);
}

// Checks the entry `name` and removes it as described above. `folderLength`:
// for a leftover, the length of the folder name inside its name, else 0.
// True when the entry passed every check (it counts against the bound,
// whether or not all of it could be removed).
bool RemoveIfUnused(const wchar_t *name, size_t length, size_t folderLength, LONGLONG now) {
  if (!JoinParent(CandidatePath, name, length, L"")) return false;
  // No sharing of deletion: a running launcher holds its folder without it,
  // so this open fails on a folder in use, and one that succeeds keeps any
  // launcher from holding the folder until it is gone.
  HANDLE folder = CreateFileW(CandidatePath,
                              DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                                  READ_CONTROL | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;  // held, gone, or not ours to open
  FILE_BASIC_INFO basic;
  bool unused = GetFileInformationByHandleEx(folder, FileBasicInfo, &basic, sizeof basic) &&
                (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                OldEnough(basic.LastWriteTime.QuadPart, now) &&
                HandleNamedInFolder(folder, &ParentName.info, name, length) &&
                RunFolderProven(folder, CandidatePath);
  if (unused && folderLength == 0) {
    MakeLeftoverPath(AsidePath, CandidatePath, L"aside");
    unused = RenameThrough(folder, AsidePath);
  } else if (unused) {
    BoundedCopy(AsidePath, CandidatePath, kPathCapacity);
  }
  if (!unused) {
    CloseHandle(folder);
    return false;
  }
  if (folderLength == 0)
    RemoveList(name, length);
  else
    RemoveList(name + 1, folderLength);
  RemoveTreeThrough(folder, AsidePath, kRunMarkName);
  CloseHandle(folder);
  return true;
}

// One listing of the parent, bounded, removing at most kRemovalsPerStart.
void ScanSiblings(LONGLONG now) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(SearchPattern, FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  int seen = 0, removed = 0;
  do {
    if (++seen > kListingBound || removed == kRemovalsPerStart) break;
    // What the listing shows spares most opens; the handle decides.
    DWORD attributes = found.dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    LONGLONG written = ((LONGLONG)found.ftLastWriteTime.dwHighDateTime << 32) | found.ftLastWriteTime.dwLowDateTime;
    if (!OldEnough(written, now)) continue;
    const wchar_t *name = found.cFileName;
    size_t length = rt_wcslen(name);
    size_t folderLength = 0;
    if (name[0] == L'.') {
      folderLength = GoneLeftoverOf(name, length);
      if (folderLength == 0) continue;
    } else if (!FitsShape(name, length) || IsOwnName(name, length)) {
      continue;
    }
    if (RemoveIfUnused(name, length, folderLength, now)) removed++;
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Sets the folder's last-write time to `now` through a handle reopened from
// the hold: the hold itself keeps read access alone, so that a folder that
// turns out untrusted is still held. Attribute access takes part in no
// sharing check, so other launchers' holds do not stand in the way.
bool SetStamp(HANDLE held, LONGLONG now) {
  HANDLE stamp = ReOpenFile(held, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (stamp == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO basic = {};  // zero times and attributes: left as they are
  basic.LastWriteTime.QuadPart = now;
  bool set = SetFileInformationByHandle(stamp, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(stamp);
  return set;
}

}  // namespace

void RemoveUnusedCachedVersions(HANDLE held, LONGLONG lastWrite, bool placed) {
  FILETIME clock;
  GetSystemTimeAsFileTime(&clock);
  LONGLONG now = ((LONGLONG)clock.dwHighDateTime << 32) | clock.dwLowDateTime;
  if (!placed) {
    // A stamp in the future (a clock set back) is put right as an old one.
    if (now - lastWrite < kDay && lastWrite - now < kDay) return;
    // A stamp that cannot be set would bring a scan at every start: none.
    if (!SetStamp(held, now)) return;
  }

  SiblingShape = ShapeOfTemplate(TargetDirectorySpec);
  if (SiblingShape == Shape::None) return;
  size_t nameStart = PathNameStart(TargetDirectory), length = rt_wcslen(TargetDirectory);
  OwnName = TargetDirectory + nameStart;
  OwnNameLength = length - nameStart;
  if (nameStart == 0 || !FitsShape(OwnName, OwnNameLength)) return;
  if (!JoinPath(ParentPath, kPathCapacity, TargetDirectory, nameStart, L"", 0, L"") ||
      !JoinPath(SearchPattern, kPathCapacity, TargetDirectory, nameStart, L"", 0, L"*"))
    return;
  ParentLength = nameStart;

  HANDLE parent = CreateFileW(ParentPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (parent == INVALID_HANDLE_VALUE) return;
  bool named = GetFileInformationByHandleEx(parent, FileNameInfo, &ParentName, sizeof ParentName);
  CloseHandle(parent);
  if (named) ScanSiblings(now);
}
