// The run sequence of a cached launcher: one process, and a folder that stays
// for later runs instead of a fresh one that is deleted at the end.
#include "cached.h"
#include "../run/run.h"

#include "../../build/build_config.h"
#include "../../paths/paths.h"
#include "../../runtime/runtime.h"
#ifdef LAUNCHER_SHOWS_PROGRESS
#include "../show/show.h"
#endif

// The launcher's folder and the name the user invoked it by, published
// before anything loads a C library: msvcrt takes its copy of the narrow
// environment when it initialises, and SHELL32 (a profile folder asked of
// the shell) imports it. Set later,
// the values would reach GetEnvironmentVariable but not the application's
// getenv. Element 0 of the application's arguments becomes the module path
// at the hand-off, as the default mode's second process receives it.
static wchar_t ModulePath[kPathCapacity];

static void PublishLauncherValues(void) {
  DWORD length = GetModuleFileNameW(nullptr, ModulePath, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) EndUnreported();
  wchar_t directory[kPathCapacity];
  BoundedCopy(directory, ModulePath, kPathCapacity);
  wchar_t *lastBackslash = nullptr;
  for (wchar_t *p = directory; *p; p++)
    if (*p == L'\\') lastBackslash = p;
  if (lastBackslash) *lastBackslash = 0;
  SetEnvironmentValue("QELTRA_ONEFILE_DIRECTORY", directory);
  SetEnvironmentValue("QELTRA_ORIGINAL_ARGV0", rt_argc > 0 ? rt_wargv[0] : L"");
}

// The same story every time: compute the folder, hold it and trust it if it
// is the user's alone and matches its list, otherwise unpack (into its place
// when it was damaged, for this run alone when it is not to be trusted),
// then run the application in this process from the held folder. There is
// no second process, so nothing watches for console events: they are the
// application's. A launcher started again from inside the application is
// just another run that finds the folder intact.
int RunCachedLauncher(const unsigned char *blob, uint64_t blobLength) {
  SetDllDirectoryW(L"");
  // As the default mode's two processes leave them for the application: this
  // process unpacked (or found) the folder, so it names itself.
  PublishOwnProcessAsParent();
  PublishLauncherValues();
  if (!ExpandPathSpec(TargetDirectory, TargetDirectorySpec, kPathCapacity))
    FailSpecExpansion(TargetDirectorySpec);
  NormalizeTargetDirectory();

  // Held to the end of the run: no other launcher renames it aside while
  // its library is loaded or about to be.
  HANDLE held;
  LONGLONG lastWrite = 0;
  bool perRunFolder = false;
  switch (HoldCachedFolder(TargetDirectory, &held, &lastWrite)) {
    case CacheVerdict::Intact:
      RemoveCachedLeftovers();
      RemoveUnusedCachedVersions(held, lastWrite, false);
      break;
    case CacheVerdict::Damaged:
#ifdef LAUNCHER_SHOWS_PROGRESS
      ShowStart();  // a cold start or a repair: only these unpack
#endif
      perRunFolder = !PlaceCachedFolder(blob, blobLength, &held);
      // Older builds are looked at only from a folder of our own in place.
      if (!perRunFolder) RemoveUnusedCachedVersions(held, lastWrite, true);
      break;
    case CacheVerdict::Untrusted:
#ifdef LAUNCHER_SHOWS_PROGRESS
      ShowStart();
#endif
      UnpackPerRunFolder(blob, blobLength, &held);
      perRunFolder = true;
      break;
  }

#ifdef LAUNCHER_SHOWS_PROGRESS
  // Also when another launcher placed the folder meanwhile: the display
  // learns that the application is about to run.
  NoteUnpackEnded();
#endif
  BoundedCopy(ApplicationLibraryPath, TargetDirectory, kPathCapacity);
  BoundedAppend(ApplicationLibraryPath, L"\\", kPathCapacity);
  BoundedAppend(ApplicationLibraryPath, CachedLibraryName, kPathCapacity);
  if (rt_argc > 0) rt_wargv[0] = ModulePath;
  int code = HandOffToApplication(rt_argc, rt_wargv, ApplicationLibraryPath);

  if (perRunFolder) {
    // The library stays loaded: threads the application left behind may
    // still run in its code until the process ends, and unloading it under
    // them would crash or hang the process after run_code has returned. On
    // Windows its file (and the folders above it) therefore resist; they
    // stay under the staging name, which a later run removes once this
    // process is gone.
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    RemoveTree(TargetDirectory);
  }
  return code;
}
