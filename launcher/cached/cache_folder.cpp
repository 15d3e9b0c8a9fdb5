// Putting a cached folder in place: unpacking into a staging folder beside
// it, moving that into place in one rename, replacing a damaged folder, and
// removing what launchers that were killed half-way left behind.
//
// Every folder a launcher makes beside the final one is named
// ".<final name>.<kind>-<process id>-<token>": staging (being unpacked, or a
// per-run folder) and aside (a damaged folder moved out of the way). Every
// later run removes those of processes that are gone: one directory query.
#include "cached.h"
#include "../folder/folder.h"

#include "../../bundle/bundle.h"
#include "../../paths/paths.h"
#include "../../runtime/runtime.h"

namespace {

wchar_t FinalPath[kPathCapacity];
wchar_t StagingPath[kPathCapacity];
wchar_t AsidePath[kPathCapacity];

// The parent of `final` with its trailing backslash, then ".<name>.".
void PrefixOf(wchar_t out[kPathCapacity], const wchar_t *final) {
  size_t start = PathNameStart(final);
  BoundedCopy(out, final, kPathCapacity);
  out[start] = 0;
  BoundedAppend(out, L".", kPathCapacity);
  BoundedAppend(out, final + start, kPathCapacity);
  BoundedAppend(out, L".", kPathCapacity);
}

void SiblingPrefix(wchar_t out[kPathCapacity]) { PrefixOf(out, FinalPath); }

void MakeSiblingPath(wchar_t out[kPathCapacity], const wchar_t *kind) { MakeLeftoverPath(out, FinalPath, kind); }

// A leftover's path, for deleting it.
wchar_t LeftoverPath[kPathCapacity];

}  // namespace

void MakeLeftoverPath(wchar_t out[kPathCapacity], const wchar_t *final, const wchar_t *kind) {
  PrefixOf(out, final);
  BoundedAppend(out, kind, kPathCapacity);
  BoundedAppend(out, L"-", kPathCapacity);
  wchar_t id[kProcessIdCapacity];
  FormatOwnProcessId(id);
  BoundedAppend(out, id, kPathCapacity);
  BoundedAppend(out, L"-", kPathCapacity);
  wchar_t token[kRandomTokenCapacity];
  NewRandomToken(token);
  BoundedAppend(out, token, kPathCapacity);
}

// ---- Leftovers of other launchers -----------------------------------------------

bool ProcessGone(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return gone;
}

DWORD LeftoverOwner(const wchar_t *rest) {
  static const wchar_t *const kKinds[] = {L"staging-", L"aside-"};
  for (const wchar_t *kind : kKinds) {
    size_t n = rt_wcslen(kind);
    size_t i = 0;
    while (i < n && rest[i] == kind[i]) i++;
    if (i < n) continue;
    wchar_t *end;
    rt_errno = 0;
    if (!rt_iswdigit(rest[n])) return 0;
    unsigned long id = rt_wcstoul10(rest + n, &end);
    return (rt_errno == 0 && *end == L'-') ? (DWORD)id : 0;
  }
  return 0;
}

namespace {

// Removes the staging and aside folders (and staging lists) of launchers
// that no longer run. Process ids are handed out again, under Wine at once:
// a leftover that names this very process is one of a predecessor, since
// this run has made none yet. One whose id now belongs to another live
// process stays until a later run.
void RemoveLeftovers(void) {
  static wchar_t pattern[kPathCapacity];
  SiblingPrefix(pattern);
  size_t prefixLength = rt_wcslen(pattern);
  size_t parentLength = PathNameStart(pattern);
  BoundedAppend(pattern, L"*", kPathCapacity);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern, FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  DWORD self = GetCurrentProcessId();
  do {
    size_t nameLength = rt_wcslen(found.cFileName);
    size_t prefixNameLength = prefixLength - parentLength;
    if (nameLength <= prefixNameLength) continue;
    DWORD owner = LeftoverOwner(found.cFileName + prefixNameLength);
    if (owner == 0 || (owner != self && !ProcessGone(owner))) continue;
    if (!JoinPath(LeftoverPath, kPathCapacity, pattern, parentLength, found.cFileName, nameLength, L"")) continue;
    RemoveTree(LeftoverPath);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Makes StagingPath a new private folder beside FinalPath, closed to other
// users like everything unpacked into it (they inherit its DACL), and unpacks
// there; TargetDirectory names it afterwards. Returns what
// UnpackBundleOverlapped returns.
bool UnpackIntoStaging(const unsigned char *blob, uint64_t blobLength) {
  RemoveLeftovers();
  MakeSiblingPath(StagingPath, L"staging");
  EnsureParentDirectories(StagingPath);
  if (!CreatePrivateFolder(StagingPath)) FailOpenForWriting(StagingPath);
  // Marked while held, as a default-mode Parent marks its folder: the mark
  // names this very folder (a rename keeps its id), and only a folder that
  // carries it is ever removed as an unused version.
  HANDLE fresh = HoldFolder(StagingPath);
  if (fresh == INVALID_HANDLE_VALUE) FailOpenForWriting(StagingPath);
  if (!MarkRunFolder(fresh, StagingPath)) FailOpenForWriting(StagingPath);
  CloseHandle(fresh);
  BoundedCopy(TargetDirectory, StagingPath, kPathCapacity);
  ApplicationLibraryPath[0] = 0;
  StartCachedFolderList();
  bool notedEntriesMatch = UnpackBundleOverlapped(blob, blobLength, NoteCachedFolderEntry);
  if (ApplicationLibraryPath[0] == 0) FailWithMessage("Error, couldn't decode attached data.");
  return notedEntriesMatch;
}

// Whether two handles are open on one folder.
bool SameFolder(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

void RemoveCachedLeftovers(void) {
  BoundedCopy(FinalPath, TargetDirectory, kPathCapacity);
  RemoveLeftovers();
}

// Folders go through the cleanup's own pass: an application may have made
// links inside its folder, and deleting through them would reach the
// user's files. A plain file here is one of the launcher's own lists; it
// too is deleted through a handle checked to be the entry at `path`.
void RemoveTree(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    RemoveFileOnce(path);
    return;
  }
  // Up to three passes; what still resists stays. A cached launcher has no
  // console handler, so nothing else uses the pass's buffers meanwhile.
  for (int pass = 0; pass < 3; pass++) {
    RemoveTreeOnce(path);
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) break;
  }
}

void UnpackPerRunFolder(const unsigned char *blob, uint64_t blobLength, HANDLE *held) {
  BoundedCopy(FinalPath, TargetDirectory, kPathCapacity);
  UnpackIntoStaging(blob, blobLength);
  *held = HoldFolder(StagingPath);
}

// The final folder appears complete or not at all: it is only ever made by
// renaming a finished staging folder. When several launchers unpack at once,
// one rename wins and the others find its folder intact and drop their own.
// A damaged folder is renamed aside and deleted. That rename fails while
// another launcher runs from the folder (it holds it), and on Windows also
// while a program has files in it open; this run then takes a per-run
// folder. A folder judged Untrusted is never renamed or deleted.
bool PlaceCachedFolder(const unsigned char *blob, uint64_t blobLength, HANDLE *held) {
  BoundedCopy(FinalPath, TargetDirectory, kPathCapacity);
  bool notedEntriesMatch = UnpackIntoStaging(blob, blobLength);
  static wchar_t listPath[kPathCapacity];
  BoundedCopy(listPath, FinalPath, kPathCapacity);
  BoundedAppend(listPath, L".files", kPathCapacity);
  WriteCachedFolderList(StagingPath, listPath, notedEntriesMatch);

  // Our folder, through a handle that takes part in no sharing check: it
  // does not stand in the way of the rename, and tells afterwards whether
  // the folder held under the final name is still this one.
  HANDLE staged = CreateFileW(StagingPath, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (staged == INVALID_HANDLE_VALUE) FailOpenForWriting(StagingPath);
  BoundedCopy(TargetDirectory, FinalPath, kPathCapacity);
  for (int attempt = 0; attempt < 3; attempt++) {
    if (MoveFileExW(StagingPath, FinalPath, 0)) {
      // Between the rename and the hold a launcher with an older verdict may
      // have renamed it aside: what is held must be this very folder, or
      // what is there now must pass as any other would.
      *held = HoldFolder(FinalPath);
      bool ours = *held != INVALID_HANDLE_VALUE && SameFolder(*held, staged);
      CloseHandle(staged);
      if (ours) return true;
      if (*held != INVALID_HANDLE_VALUE) CloseHandle(*held);
      if (HoldCachedFolder(FinalPath, held) == CacheVerdict::Intact) return true;
      UnpackPerRunFolder(blob, blobLength, held);
      return false;
    }
    CacheVerdict verdict = HoldCachedFolder(FinalPath, held);
    if (verdict == CacheVerdict::Intact) {
      CloseHandle(staged);
      RemoveTree(StagingPath);
      return true;
    }
    if (verdict == CacheVerdict::Untrusted) break;
    MakeSiblingPath(AsidePath, L"aside");
    if (!MoveFileExW(FinalPath, AsidePath, 0)) break;
    // Another launcher may have replaced the damaged folder between the
    // check and the rename and ended since: a good folder goes back into
    // place, to be judged again.
    if (FolderMatchesList(AsidePath, listPath) == CacheVerdict::Intact && MoveFileExW(AsidePath, FinalPath, 0))
      continue;
    RemoveTree(AsidePath);
  }
  CloseHandle(staged);
  *held = HoldFolder(StagingPath);
  BoundedCopy(TargetDirectory, StagingPath, kPathCapacity);
  return false;
}
