// The entry point. This is the one source compiled per build: the blob's
// length is a constant of the code, next to the reference to the blob, and
// the build's mode picks the run sequence.
#include "cached/cached.h"
#include "run/run.h"

#include "../build/build_config.h"

#ifndef BUNDLE_LENGTH
#error "BUNDLE_LENGTH must give the byte count of the build's BundleBlob"
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  if (LAUNCHER_MODE == kLauncherModeCached) return RunCachedLauncher(BundleBlob, (uint64_t)BUNDLE_LENGTH);
  return RunLauncher(BundleBlob, (uint64_t)BUNDLE_LENGTH);
}
