// The splash image's PNG reader (DecodeSplashPng, tools/exe/splash_image.cpp)
// and the show record made of what it accepts: an accepted image has the
// size its header gives, within the limits, and its record reads back.
#include "exe/splash_image.h"
#include "fuzz_helpers.h"
#include "launcher/show/splash_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bundle::SplashImage image;
  if (!bundle::DecodeSplashPng(data, size, image).empty()) return 0;
  FUZZ_ASSERT(image.width >= 1 && image.width <= kSplashMaxWidth && image.height >= 1 &&
              image.height <= kSplashMaxHeight);
  FUZZ_ASSERT(image.bgra.size() == size_t{image.width} * image.height * 4);
  bool translucent = false;
  for (size_t i = 0; i < image.bgra.size(); i += 4) {
    // Premultiplied: no colour brighter than its alpha.
    FUZZ_ASSERT(image.bgra[i] <= image.bgra[i + 3] && image.bgra[i + 1] <= image.bgra[i + 3] &&
                image.bgra[i + 2] <= image.bgra[i + 3]);
    translucent |= image.bgra[i + 3] != 255;
  }
  FUZZ_ASSERT(translucent == image.has_alpha);
  bundle::ShowSettings settings;
  settings.image = &image;
  settings.text = u"text";
  settings.stream_bytes = size;
  std::vector<uint8_t> record = bundle::ShowRecord(settings);
  bundle::ShowRecordView view;
  FUZZ_ASSERT(bundle::ReadShowRecord(record.data(), record.size(), view));
  FUZZ_ASSERT(view.width == image.width && view.height == image.height && view.text == u"text" &&
              view.stream_bytes == size && view.flags == kShowSplash);
  return 0;
}
