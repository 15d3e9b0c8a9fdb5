// The zstd frame header of a blob as verify judges it: the header the packer
// writes, with a window the launcher's decoder takes.
#define ZSTD_STATIC_LINKING_ONLY  // for ZSTD_WINDOWLOG_LIMIT_DEFAULT alone
#include <zstd.h>

#include <cstdio>
#include <cstring>

#include "bundle_tool.h"

// list and extract decode with zstd's default limit: the launcher's.
static_assert(kMaxWindowLog == ZSTD_WINDOWLOG_LIMIT_DEFAULT, "the window limit is the decoder's default");

namespace bundle {

std::string FrameHeaderFault(const uint8_t* header) {
  char got[64];
  snprintf(got, sizeof got, "%02X %02X %02X %02X %02X %02X", header[0], header[1], header[2], header[3], header[4],
           header[kFrameHeaderSize - 1]);
  if (memcmp(header, kFrameStart, sizeof kFrameStart) != 0)
    return std::string("frame header is ") + got +
           ", expected 28 B5 2F FD 00 (no content size, no checksum) and a window descriptor";
  uint64_t window = WindowSizeOf(header[kFrameHeaderSize - 1]);
  if (window > (uint64_t{1} << kMaxWindowLog))
    return std::string("frame header is ") + got + ": its window of " + std::to_string(window) +
           " bytes is larger than the launcher's decoder takes (at most 2^27, descriptor 88)";
  return "";
}

}  // namespace bundle
