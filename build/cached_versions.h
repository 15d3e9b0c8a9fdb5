// How long a cached launcher leaves the folder of another build of its
// product that no run has used: read by the launcher, which removes such
// folders, and by the packer, which says so. Freestanding: constants only.
#ifndef BUILD_CACHED_VERSIONS_H
#define BUILD_CACHED_VERSIONS_H

// Days, not minutes: a user may run two versions in turn, each for weeks.
enum { kCachedVersionUnusedDays = 30 };

#endif
