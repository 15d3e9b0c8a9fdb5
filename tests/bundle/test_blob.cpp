/*
 * Builds test input in layers, each a byte string handed to the next. Entries become a record
 * stream, which is either compressed by zstd or cut into hand-made raw blocks, and the resulting
 * frame is wrapped with a prefix and an optional trailer. Compression errors, an unexpected frame
 * header and block sizes that do not add up throw std::runtime_error.
 */
#include "test_blob.h"

#include <stdexcept>

#include "zstd.h"

namespace testblob {

static void PutU64(std::string &out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back((char)(v >> (8 * i)));
}

// Each name is written as two bytes per unit, low byte first, and ended by two zero bytes. The end
// record is therefore just an empty name, with no size after it.
std::string RecordStream(const std::vector<Entry> &entries, bool endRecord) {
  std::string out;
  for (const Entry &e : entries) {
    for (wchar_t c : e.name) {
      out.push_back((char)(c & 0xFF));
      out.push_back((char)((c >> 8) & 0xFF));
    }
    out.append(2, '\0');
    PutU64(out, e.content.size());
    out += e.content;
  }
  if (endRecord) out.append(2, '\0');
  return out;
}

std::string CompressFrame(const std::string &content, int windowLog, int level) {
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string out;
  std::vector<char> chunk(ZSTD_CStreamOutSize());
  // Feeding the content before ending keeps its size unknown to the
  // compressor, so the window stays as set and no content size is written.
  ZSTD_inBuffer in = {content.data(), content.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer o = {chunk.data(), chunk.size(), 0};
    size_t r = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
    if (ZSTD_isError(r)) throw std::runtime_error("compression failed");
    out.append(chunk.data(), o.pos);
  }
  // One call may fill the chunk before the frame is finished; only a return of 0 means that
  // everything is flushed.
  for (;;) {
    ZSTD_outBuffer o = {chunk.data(), chunk.size(), 0};
    size_t left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) throw std::runtime_error("compression failed");
    out.append(chunk.data(), o.pos);
    if (left == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  // Frame header descriptor 0: no content size, no checksum, no dictionary.
  if (out.size() < 6 || out[4] != 0) throw std::runtime_error("unexpected frame header");
  return out;
}

static std::string FrameHeader(int windowLog) {
  std::string h = "\x28\xB5\x2F\xFD";
  h.push_back('\0');                          // descriptor: window descriptor follows
  // Window 27 gives (27 - 10) << 3 = 0x88.
  h.push_back((char)((windowLog - 10) << 3));  // exponent, mantissa 0
  return h;
}

std::string RawBlockFrame(const std::string &content, const std::vector<size_t> &blockSizes,
                          int windowLog) {
  std::string out = FrameHeader(windowLog);
  size_t at = 0;
  for (size_t i = 0; i < blockSizes.size(); i++) {
    // Bit 0 marks the last block, bits 1 and 2 stay 0 for a raw block, and the size starts at bit
    // 3: a last block of 5 bytes gives 41, stored as 29 00 00.
    uint32_t header = (uint32_t)(blockSizes[i] << 3) | (i + 1 == blockSizes.size() ? 1u : 0u);
    out.push_back((char)(header & 0xFF));
    out.push_back((char)((header >> 8) & 0xFF));
    out.push_back((char)((header >> 16) & 0xFF));
    out += content.substr(at, blockSizes[i]);
    at += blockSizes[i];
  }
  if (at != content.size()) throw std::runtime_error("block sizes do not cover the content");
  return out;
}

std::string SkippableFrame(size_t payloadSize) {
  std::string out = "\x50\x2A\x4D\x18";
  for (int i = 0; i < 4; i++) out.push_back((char)(payloadSize >> (8 * i)));
  out.append(payloadSize, '\0');
  return out;
}

std::string Blob(const std::string &frame, bool withTail, uint64_t trailerDelta) {
  std::string out = "QVJ" + frame;
  if (withTail) {
    out.append(2, '\0');
    // The size is taken before PutU64 appends, so it covers prefix, frame and separator but not
    // the trailer: a 10-byte frame gives 15.
    PutU64(out, out.size() + trailerDelta);
  }
  return out;
}

std::string PatternBytes(size_t size, uint32_t seed, bool compressible) {
  std::string out;
  out.reserve(size);
  // The + 1 keeps seed 0 from giving state 0, which the xorshift steps below would never leave.
  uint32_t x = seed * 2654435761u + 1;
  static const char *words[] = {"alpha ", "bravo ", "delta\n", "echo ", "kilo\t", "lima ", "mike ", "zulu\n"};
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (compressible)
      out += words[x & 7];
    else
      out.push_back((char)(x >> 11));
  }
  // The last word may run past the requested size.
  out.resize(size);
  return out;
}

}  // namespace testblob
