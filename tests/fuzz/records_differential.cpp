// The launcher's record reader and the packer's against libzstd: the blob is
// decoded by libzstd and walked with the launcher's parser (bundle/format.h,
// bundle/entry_name_rule.cpp, built for the host), and walked by the
// packer's reader (BlobContents, tools/inspect/bundle_read.cpp). A blob the
// packer takes, the launcher takes too, with the same files and bytes; a
// blob the launcher refuses (or libzstd cannot decode), the packer refuses.
// The packer's rules are the stricter ones (device names, characters
// Windows forbids), so the other way round is no finding.
//
// An input whose first byte is even is a record stream, packed here into a
// blob as the packer frames it; an odd one is taken as the blob itself.
#include <zstd.h>

#include <cstring>

#include "bundle/entry_name_rule.h"
#include "bundle/format.h"
#include "bundle_tool.h"
#include "fuzz_helpers.h"

namespace {

constexpr size_t kDecodedLimit = 8u << 20;  // beyond it the comparison is skipped

// The blob as the packer writes it around `stream`: magic, one frame without
// content size or checksum, two zero bytes, the trailer.
std::vector<uint8_t> Blob(const uint8_t* stream, size_t size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, FittedWindowLog(size));
  std::vector<uint8_t> frame(ZSTD_compressBound(size) + 64);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{stream, size, 0};
  size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  FUZZ_ASSERT(left == 0);
  std::vector<uint8_t> blob(kBundleMagic, kBundleMagic + kBundleMagicSize);
  blob.insert(blob.end(), frame.begin(), frame.begin() + out.pos);
  blob.push_back(0);
  blob.push_back(0);
  uint64_t trailer = blob.size();
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<uint8_t>(trailer >> (8 * i)));
  return blob;
}

// libzstd's decoding of the frame after the magic; false when it fails or
// is cut short, or decodes to more than kDecodedLimit (*too_large then).
bool Decode(const std::vector<uint8_t>& blob, std::vector<uint8_t>& out, bool* too_large) {
  *too_large = false;
  if (blob.size() < kBundleMagicSize || memcmp(blob.data(), kBundleMagic, kBundleMagicSize) != 0) return false;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxWindowLog);
  ZSTD_inBuffer in{blob.data() + kBundleMagicSize, blob.size() - kBundleMagicSize, 0};
  std::vector<uint8_t> chunk(1 << 16);
  size_t status = 1;
  while (status != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    size_t before = in.pos;
    status = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(status)) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + o.pos);
    if (out.size() > kDecodedLimit) {
      *too_large = true;
      break;
    }
    if (status != 0 && o.pos == 0 && in.pos == before) break;  // cut short
  }
  ZSTD_freeDCtx(dctx);
  return status == 0;
}

// The launcher's walk of a decoded record stream: every record's header, its
// name's rule, its content within the stream, the end record last.
bool LauncherWalk(const std::vector<uint8_t>& stream, uint64_t& files, uint64_t& bytes) {
  size_t at = 0;
  files = bytes = 0;
  static unsigned char name[2 * kRecordNameCapacity];
  while (true) {
    RecordHeader header;
    StartRecordHeader(&header);
    // The parser stops where its state moves on: once after the name, once after the size.
    while ((header.state == kRecordHeaderName || header.state == kRecordHeaderSize) && at < stream.size())
      at += TakeRecordHeaderBytes(&header, name, stream.data() + at, stream.size() - at);
    if (header.state == kRecordStreamEnd) return at == stream.size();
    if (header.state != kRecordHeaderWhole) return false;
    wchar_t wide[kRecordNameCapacity];
    memcpy(wide, name, 2 * (header.nameUnits + 1));
    if (!EntryNameAllowed(wide)) return false;
    if (header.size > stream.size() - at) return false;
    at += header.size;
    ++files;
    bytes += header.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> blob = data[0] & 1 ? std::vector<uint8_t>(data + 1, data + size) : Blob(data + 1, size - 1);
  std::vector<uint8_t> stream;
  bool too_large;
  bool decoded = Decode(blob, stream, &too_large);
  if (too_large) return 0;
  uint64_t launcher_files = 0, launcher_bytes = 0;
  bool launcher_ok = decoded && LauncherWalk(stream, launcher_files, launcher_bytes);
  uint64_t packer_files = 0, packer_bytes = 0;
  bool packer_ok = bundle::BlobContents(blob.data(), blob.size(), packer_files, packer_bytes).empty();
  if (packer_ok) {
    fuzz::QuietStandardOutput();
    static const std::string path = fuzz::ScratchFolder() + "/blob";
    FILE* f = fopen(path.c_str(), "wb");
    FUZZ_ASSERT(f && fwrite(blob.data(), 1, blob.size(), f) == blob.size() && fclose(f) == 0);
    packer_ok = bundle::VerifyCommand(path, "") == 0;
  }
  if (getenv("FUZZ_VERBOSE"))
    fprintf(stderr, "decoded %d (%zu bytes), launcher %d, packer %d\n", decoded, stream.size(), launcher_ok, packer_ok);
  if (packer_ok) {
    FUZZ_ASSERT(launcher_ok);
    FUZZ_ASSERT(packer_files == launcher_files && packer_bytes == launcher_bytes);
  }
  return 0;
}
