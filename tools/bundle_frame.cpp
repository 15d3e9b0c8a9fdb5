// The zstd frame header of a blob: the window the packer writes, and the
// headers that list, extract, verify and the launcher take.
#include <cstdio>
#include <cstring>

#include "bundle_tool.h"

namespace bundle {

int FittedWindowLog(uint64_t stream_bytes) {
  int log = kMinWindowLog;
  while (log < kMaxWindowLog && (uint64_t{1} << log) < stream_bytes) ++log;
  return log;
}

uint8_t WindowDescriptor(int window_log) { return static_cast<uint8_t>((window_log - 10) << 3); }

uint64_t WindowSizeOf(uint8_t descriptor) {
  // RFC 8878: base 2^(10 + exponent), plus mantissa eighths of the base.
  uint64_t base = uint64_t{1} << (10 + (descriptor >> 3));
  return base + (base / 8) * (descriptor & 7);
}

std::string FrameHeaderFault(const uint8_t* header) {
  char got[64];
  snprintf(got, sizeof got, "%02X %02X %02X %02X %02X %02X", header[0], header[1], header[2], header[3], header[4],
           header[5]);
  if (memcmp(header, kFrameStart, sizeof kFrameStart) != 0)
    return std::string("frame header is ") + got +
           ", expected 28 B5 2F FD 00 (no content size, no checksum) and a window descriptor";
  if (WindowSizeOf(header[5]) > (uint64_t{1} << kMaxWindowLog))
    return std::string("frame header is ") + got + ": its window of " + std::to_string(WindowSizeOf(header[5])) +
           " bytes is larger than the launcher's decoder takes (at most 2^27, descriptor 88)";
  return "";
}

}  // namespace bundle
