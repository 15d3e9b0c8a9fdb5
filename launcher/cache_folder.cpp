// Putting a cached folder in place: unpacking into a staging folder beside
// it, moving that into place in one rename, replacing a damaged folder, and
// removing what launchers that were killed half-way left behind.
//
// Every folder a launcher makes beside the final one is named
// ".<final name>.<kind>-<process id>-<token>": staging (being unpacked, or a
// per-run folder) and aside (a damaged folder moved out of the way). Every
// later run removes those of processes that are gone: one directory query.
#include "launcher.h"

#include "../bundle/bundle.h"
#include "../paths/paths.h"
#include "../runtime/runtime.h"

namespace {

wchar_t FinalPath[kPathCapacity];
wchar_t StagingPath[kPathCapacity];
wchar_t AsidePath[kPathCapacity];

// Index just past the last backslash of `path` (0 when there is none).
size_t NameStart(const wchar_t *path) {
  size_t start = 0;
  for (size_t i = 0; path[i]; i++)
    if (path[i] == L'\\') start = i + 1;
  return start;
}

// The parent of FinalPath with its trailing backslash, then ".<name>.".
void SiblingPrefix(wchar_t out[kPathCapacity]) {
  size_t start = NameStart(FinalPath);
  BoundedCopy(out, FinalPath, kPathCapacity);
  out[start] = 0;
  BoundedAppend(out, L".", kPathCapacity);
  BoundedAppend(out, FinalPath + start, kPathCapacity);
  BoundedAppend(out, L".", kPathCapacity);
}

void MakeSiblingPath(wchar_t out[kPathCapacity], const wchar_t *kind) {
  SiblingPrefix(out);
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

// A leftover's path, for deleting it.
wchar_t LeftoverPath[kPathCapacity];

// ---- Leftovers of other launchers -----------------------------------------------

bool ProcessGone(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return gone;
}

// The process id in "<kind>-<id>-..." after the sibling prefix, or 0.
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

// Removes the staging and aside folders (and staging lists) of launchers
// that no longer run. Process ids are handed out again, under Wine at once:
// a leftover that names this very process is one of a predecessor, since
// this run has made none yet. One whose id now belongs to another live
// process stays until a later run.
void RemoveLeftovers(void) {
  static wchar_t pattern[kPathCapacity];
  SiblingPrefix(pattern);
  size_t prefixLength = rt_wcslen(pattern);
  size_t parentLength = NameStart(pattern);
  BoundedAppend(pattern, L"*", kPathCapacity);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  DWORD self = GetCurrentProcessId();
  do {
    size_t nameLength = rt_wcslen(found.cFileName);
    size_t prefixNameLength = prefixLength - parentLength;
    if (nameLength <= prefixNameLength) continue;
    DWORD owner = LeftoverOwner(found.cFileName + prefixNameLength);
    if (owner == 0 || (owner != self && !ProcessGone(owner))) continue;
    if (parentLength + nameLength + 1 > kPathCapacity) continue;
    BoundedCopy(LeftoverPath, pattern, kPathCapacity);
    LeftoverPath[parentLength] = 0;
    BoundedAppend(LeftoverPath, found.cFileName, kPathCapacity);
    RemoveTree(LeftoverPath);
  } while (FindNextFileW(search, &found));
  FindClose(search);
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

// The final folder appears complete or not at all: it is only ever made by
// renaming a finished staging folder. When several launchers unpack at once,
// one rename wins and the others find its folder intact and drop their own.
// A damaged folder is renamed aside and deleted. On Windows that rename fails
// while a running instance has files open in the folder; Wine renames a
// folder with open files all the same, so there the running instance loses
// its folder instead and this run replaces it.
bool PlaceCachedFolder(const unsigned char *blob, uint64_t blobLength) {
  RemoveCachedLeftovers();
  MakeSiblingPath(StagingPath, L"staging");
  BoundedCopy(TargetDirectory, StagingPath, kPathCapacity);
  StartCachedFolderList();
  bool notedEntriesMatch = UnpackBundleOverlapped(blob, blobLength, NoteCachedFolderEntry);
  if (ApplicationLibraryPath[0] == 0) FailWithMessage("Error, couldn't decode attached data.");
  static wchar_t listPath[kPathCapacity];
  BoundedCopy(listPath, FinalPath, kPathCapacity);
  BoundedAppend(listPath, L".files", kPathCapacity);
  WriteCachedFolderList(StagingPath, listPath, notedEntriesMatch);

  BoundedCopy(TargetDirectory, FinalPath, kPathCapacity);
  for (int attempt = 0; attempt < 3; attempt++) {
    if (MoveFileExW(StagingPath, FinalPath, 0)) return true;
    if (CachedFolderIntact()) {
      RemoveTree(StagingPath);
      return true;
    }
    MakeSiblingPath(AsidePath, L"aside");
    if (!MoveFileExW(FinalPath, AsidePath, 0)) break;
    // Another launcher may have replaced the damaged folder between the
    // check and the rename: a good folder goes back into place.
    if (FolderMatchesList(AsidePath, listPath) && MoveFileExW(AsidePath, FinalPath, 0)) {
      RemoveTree(StagingPath);
      return true;
    }
    RemoveTree(AsidePath);
  }
  BoundedCopy(TargetDirectory, StagingPath, kPathCapacity);
  return false;
}
