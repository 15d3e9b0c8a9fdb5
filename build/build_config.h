// The values fixed when one executable is built. Each build defines them in
// a generated source file; the code is the same for every build.
#ifndef BUILD_BUILD_CONFIG_H
#define BUILD_BUILD_CONFIG_H

#include "launcher_slots.h"  // the texts' slots, shared with the packer

// Which run sequence the entry starts. build/link-launcher defines
// LAUNCHER_MODE for the entry source alone; the libraries hold both
// sequences, and the link takes only the one the entry calls.
enum { kLauncherModeDefault = 0, kLauncherModeCached = 1 };
#ifndef LAUNCHER_MODE
#define LAUNCHER_MODE kLauncherModeDefault
#endif

extern "C" {
extern const wchar_t CompanyText[];
extern const wchar_t ProductText[];
extern const wchar_t VersionText[];        // also the file and product version
extern const wchar_t TargetDirectorySpec[];
extern const unsigned char BundleBlob[];   // in the read-only data, 16-byte aligned
}

#endif
