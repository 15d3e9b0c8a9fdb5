// The splash image of `exe --splash` and the show record a launcher reads at
// start-up (launcher/show/splash_record.h): the PNG is decoded here, once, so that
// the launcher only copies pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bundle {

// A decoded image: premultiplied BGRA, top row first.
struct SplashImage {
  uint32_t width = 0, height = 0;
  bool has_alpha = false;  // some pixel is not opaque
  std::vector<uint8_t> bgra;
};

// Decodes a PNG (8 bits per sample: grey, grey with alpha, RGB, RGBA or a
// palette; tRNS honoured; not interlaced) of at most kSplashMaxWidth x
// kSplashMaxHeight pixels. Time and memory are linear in the file and the
// pixel count: the decoded data is never allowed past the size the header
// gives. "" or what is wrong, for the user.
std::string DecodeSplashPng(const uint8_t* data, size_t size, SplashImage& image);

// The largest splash file read at all: more than any PNG of the largest
// image needs, unless padded with chunks no decoder looks at.
constexpr uint64_t kSplashMaxFileBytes = uint64_t{64} << 20;

// What the launcher is given at start-up.
struct ShowSettings {
  const SplashImage* image = nullptr;  // none: a console build's record
  std::u16string text;                 // --splash-text, at most kShowTextCapacity - 1 units
  uint32_t timeout_ms = 0;
  uint64_t stream_bytes = 0;           // the record stream's decoded size
  bool no_progress = false;
};
std::vector<uint8_t> ShowRecord(const ShowSettings& settings);

// A record read back (for `info`); false when `data` is no sound record.
struct ShowRecordView {
  uint32_t flags = 0, width = 0, height = 0, timeout_ms = 0;
  uint64_t stream_bytes = 0;
  std::u16string text;
};
bool ReadShowRecord(const uint8_t* data, size_t size, ShowRecordView& view);

}  // namespace bundle
