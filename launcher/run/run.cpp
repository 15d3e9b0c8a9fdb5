// The run sequence of one launcher process, in either role.
#include "run.h"
#include "../folder/folder.h"

#include "../../build/build_config.h"
#include "../../bundle/bundle.h"
#include "../../paths/paths.h"
#include "../../runtime/runtime.h"
#ifdef LAUNCHER_SHOWS_PROGRESS
#include "../show/show.h"
#endif

// The Child is recognised by comparing the Parent's image path, looked up and
// resolved in a buffer of kRoleLookupCapacity characters, with its own
// resolved path. A path that does not fit there can never match: its Child
// would take the Parent role and start a third process without end, or end
// unreported. The Parent refuses before it writes anything, the way the
// system refuses a file name it cannot take.
static void RefuseUnrecognisableChild(void) {
  if (!RoleLookupFits(GetOwnExecutablePath(false)))
    FailWithSystemError("Error, couldn't launch child", ERROR_FILENAME_EXCED_RANGE);
}

int RunLauncher(const unsigned char *blob, uint64_t blobLength) {
  SetDllDirectoryW(L"");
  LaunchRole role = SelectLaunchRole();

  if (role == LaunchRole::Parent) {
    RefuseUnrecognisableChild();
    PublishOwnProcessAsParent();
  }

  // The expansion's result is tested before the path is made absolute: a
  // template that fails on its first placeholder leaves an empty path, which
  // the system refuses to make absolute, and the documented report would be
  // lost to an unreported end.
  if (!ExpandPathSpec(TargetDirectory, TargetDirectorySpec, kPathCapacity))
    FailSpecExpansion(TargetDirectorySpec);
  NormalizeTargetDirectory();
#ifdef LAUNCHER_SHOWS_PROGRESS
  // Before the sweep and the unpack: something shows at once.
  if (role == LaunchRole::Parent) ShowStart();
#endif
  if (role == LaunchRole::Parent) SweepStaleFolders();

  if (role == LaunchRole::Parent && !SetConsoleCtrlHandler(ConsoleControlHandler, TRUE))
    FailWithMessage("Error, failed to register signal handler.");

  // Only a folder the Parent makes is its own to unpack into and delete.
  if (role == LaunchRole::Parent) CreateTargetDirectory();
  UnpackBundle(role, blob, blobLength);

  if (role == LaunchRole::Child) {
    // A bundle without records leaves nothing to load; starting a further
    // launcher from here would never end.
    if (ApplicationLibraryPath[0] == 0) FailWithMessage("Error, couldn't decode attached data.");
    // The Child's unpacking only read the first name; nothing is loaded
    // from a folder it does not hold.
    HoldTargetDirectoryInChild();
    return HandOffToApplication(rt_argc, rt_wargv, ApplicationLibraryPath);
  }
  return LaunchChildAndWait();
}
