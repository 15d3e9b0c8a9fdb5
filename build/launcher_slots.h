// Where one build's texts lie in a launcher: each is linked as a wide
// constant of a fixed size (build/link-launcher), so every constant behind
// it, and the blob, keeps its place whatever the texts' lengths. The packer
// fills the same slots in a recorded image (tools/exe/launcher_write.cpp) and
// `bundle info` reads them back; build/link-launcher and
// build/record-launcher-images take the numbers from here
// (build/launcher_slots.py). Freestanding: constants only.
#ifndef BUILD_LAUNCHER_SLOTS_H
#define BUILD_LAUNCHER_SLOTS_H

#include <stddef.h>

// Capacities of the text slots in UTF-16 units, the NUL included. The
// compiler lays the slots out in reverse order of definition: the template
// first, then the version, the product and the company.
enum : size_t {
  kCompanyTextCapacity = 256,
  kProductTextCapacity = 256,
  kVersionTextCapacity = 64,
  kTargetDirectorySpecCapacity = 1024,
};

// A cached launcher's mode record, in front of the blob in the read-only
// data: kLauncherModeTag, a NUL, the mode, a NUL, the template in UTF-8, a
// NUL, zero-filled to kModeRecordCapacity bytes. Default launchers carry
// none. `bundle verify` and `bundle info` tell the mode by it.
enum : size_t { kModeRecordCapacity = 4096 };
constexpr char kLauncherModeTag[] = "QELTRA-LAUNCHER-MODE";

#endif
