// The entry point. This is the one source compiled per build: the blob's
// length is a constant of the code, next to the reference to the blob.
#include "launcher.h"

#include "../build/build_config.h"

#ifndef BUNDLE_LENGTH
#error "BUNDLE_LENGTH must give the byte count of the build's BundleBlob"
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  return RunLauncher(BundleBlob, (uint64_t)BUNDLE_LENGTH);
}
