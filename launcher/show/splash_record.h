// The record a packer writes for the launcher's start-up display: the splash
// image of a GUI build, the progress line's settings of a console build, and
// the record stream's size that both measure progress against. One resource
// (kShowRecordType, kShowRecordId, neutral language), read in place from the
// mapped image; shared by the launcher and the packer.
#ifndef LAUNCHER_SPLASH_RECORD_H
#define LAUNCHER_SPLASH_RECORD_H

#include <stdint.h>

// RT_RCDATA, identifier 1.
enum : uint32_t { kShowRecordType = 10, kShowRecordId = 1 };

// Little-endian, all fields at their natural alignment:
//   0  "QLSHOW01"
//   8  u32 flags (kShow*)
//  12  u32 width, 16 u32 height (0, 0 without an image)
//  20  u32 timeout in milliseconds (0: none)
//  24  u64 record stream bytes (the frame's decoded size)
//  32  u32 text length in UTF-16 units (at most kShowTextCapacity - 1)
//  36  u16 text[kShowTextCapacity], zero-filled
// 292  u32 reserved (0)
// 296  width * height premultiplied BGRA pixels, top row first
enum : uint32_t {
  kShowRecordMagicSize = 8,
  kShowTextCapacity = 128,
  kShowOffsetFlags = 8,
  kShowOffsetWidth = 12,
  kShowOffsetHeight = 16,
  kShowOffsetTimeout = 20,
  kShowOffsetStreamBytes = 24,
  kShowOffsetTextLength = 32,
  kShowOffsetText = 36,
  kShowHeaderSize = 296,
};
static const char kShowRecordMagic[kShowRecordMagicSize + 1] = "QLSHOW01";

enum : uint32_t {
  kShowSplash = 1,        // an image follows the header
  kShowNoProgress = 2,    // a console build that shows no progress line
};

// What a packer takes: the largest image, and the longest timeout (seconds).
enum : uint32_t { kSplashMaxWidth = 1920, kSplashMaxHeight = 1080, kSplashMaxTimeoutSeconds = 3600 };

#endif
