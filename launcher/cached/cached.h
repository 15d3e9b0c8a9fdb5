// The cached mode: a folder that outlives the run, judged on every start,
// unpacked once, repaired when damaged, and its older versions removed.
#ifndef LAUNCHER_CACHED_CACHED_H
#define LAUNCHER_CACHED_CACHED_H

#include "../../bundle/bundle.h"  // kEntryNameCapacity
#include "../../common/common.h"

// ---- Cached mode -----------------------------------------------------------------
// A cached launcher runs in one process from a folder that outlives the run:
// the first run unpacks it, later runs check it and load the application
// from it. Its template holds no per-run value, so every run of one build
// computes the same TargetDirectory.

// The run sequence of a cached launcher. Returns run_code's result.
int RunCachedLauncher(const unsigned char *blob, uint64_t blobLength);

// The first entry's name, relative to the folder: set by a HoldCachedFolder
// that finds the folder intact, or by unpacking.
extern wchar_t CachedLibraryName[kEntryNameCapacity];

// What a cached folder is to this run. Intact: the user's alone and every
// file of its list there with its size. Damaged: missing, or its list is
// missing or does not match it (unpacked again and replaced). Untrusted: the
// folder, or its list, could be written by another account, or is no folder
// of ours (a file, a link), or its security cannot be read: never loaded
// from, never replaced.
enum class CacheVerdict { Intact, Damaged, Untrusted };

// Holds `folder` (HoldFolder) and judges it through that hold, its list being
// `folder` + ".files": the folder's security is read on the held handle, the
// list's on the handle it is read by, and every listed name must pass
// EntryNameAllowed. Reads no content. `*held` receives the hold when the
// verdict is Intact (kept to the run's end, so that no other launcher renames
// the folder aside meanwhile), else INVALID_HANDLE_VALUE. `lastWrite` (may
// be NULL) receives the held folder's last-write time.
CacheVerdict HoldCachedFolder(const wchar_t *folder, HANDLE *held, LONGLONG *lastWrite = nullptr);
// The list part alone, for any folder and list (by path).
CacheVerdict FolderMatchesList(const wchar_t *folder, const wchar_t *listPath);

// Puts a folder in place for a run whose folder at TargetDirectory was found
// Damaged: unpacks into a new private staging folder beside it, lists it and
// renames it into place, replacing the damaged folder. True: TargetDirectory
// is ready and `*held` holds it. False: the folder could not be replaced (a
// running launcher holds it, or what is there is not to be trusted);
// TargetDirectory now names the staging folder, held by `*held`, the
// caller's to release and remove after the run.
bool PlaceCachedFolder(const unsigned char *blob, uint64_t blobLength, HANDLE *held);
// Unpacks into a new private staging folder for this run alone, held by
// `*held`, and points TargetDirectory at it: for a run whose folder is
// Untrusted. Touches neither that folder nor its list.
void UnpackPerRunFolder(const unsigned char *blob, uint64_t blobLength, HANDLE *held);

// Removes what launchers that are gone left beside TargetDirectory: staging
// folders of killed cold starts, per-run folders, folders renamed aside.
void RemoveCachedLeftovers(void);
// Such a leftover's path beside the folder `final`:
// ".<name of final>.<kind>-<this process's id>-<random token>".
void MakeLeftoverPath(wchar_t out[kPathCapacity], const wchar_t *final, const wchar_t *kind);
// The process id in "staging-<id>-..." or "aside-<id>-..." (what follows a
// leftover's ".<name>."), or 0.
DWORD LeftoverOwner(const wchar_t *rest);
// Whether no process of that id runs any more.
bool ProcessGone(DWORD id);

// Removes, beside the TargetDirectory of a cached run, at most one folder of
// another build of the same product that no run has used for
// kCachedVersionUnusedDays (build/cached_versions.h), with its list
// (launcher/cached/cache_versions.cpp says which count and how it knows). `held`
// holds this run's own folder, in place; `lastWrite` is its last-write time
// as the hold read it, the stamp of its last use. `placed`: this run has
// just put the folder in place. Otherwise a stamp less than a day old ends
// the call at once, without a write or a listing; an older one is set to
// now first. Never reports, never ends the process.
void RemoveUnusedCachedVersions(HANDLE held, LONGLONG lastWrite, bool placed);

// The list of a folder being unpacked, built from its records as they are
// decoded: StartCachedFolderList, then NoteCachedFolderEntry for every record
// (the first is the application library; sets CachedLibraryName), then
// WriteCachedFolderList writes it to `listPath`. When the noted entries do not
// match the folder (`notedEntriesMatch` false: two records named one file),
// the list is made from the folder itself, the entry that
// ApplicationLibraryPath names first.
void StartCachedFolderList(void);
void NoteCachedFolderEntry(const wchar_t *name, uint64_t size);
void WriteCachedFolderList(const wchar_t *folder, const wchar_t *listPath, bool notedEntriesMatch);

// Deletes a folder tree made by the launcher, or a single file, as far as it
// can; never reports. Never follows a link out of the tree.
void RemoveTree(const wchar_t *path);

#endif
