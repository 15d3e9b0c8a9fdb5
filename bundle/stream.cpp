// The BundleStream: the blob's zstd frame as a plain byte stream, decoded into
// one fixed output buffer and handed out by copies from it.
#include "bundle.h"

#define ZSTD_STATIC_LINKING_ONLY  // for ZSTD_WINDOWLOG_LIMIT_DEFAULT alone
#include "zstd.h"

// The decoder keeps zstd's default window limit: the one the format names.
static_assert(kMaxWindowLog == ZSTD_WINDOWLOG_LIMIT_DEFAULT, "the window limit is the decoder's default");

// The heap of the runtime layer (the normal C library's in test programs).
extern "C" void *malloc(size_t size);
extern "C" void free(void *block);

namespace {

// The largest zstd block: one decoder call never needs more room to progress.
constexpr size_t kOutputCapacity = 131072;

struct BundleStreamState {
  ZSTD_DCtx *decoder;
  ZSTD_inBuffer input;
  unsigned char *output;
  size_t fill;
  size_t cursor;
  // Bookkeeping for BundleStreamStatus; touched once per refill only.
  uint64_t decodedBeforeBuffer;
  uint64_t decoderCalls;
};

BundleStreamState Stream;

}  // namespace

// Fails before allocating anything when the magic is wrong.
void OpenBundleStream(const unsigned char *blob, uint64_t blobLength) {
  for (size_t i = 0; i < kBundleMagicSize; i++)
    if (blobLength <= (uint64_t)i || blob[i] != kBundleMagic[i])
      FailWithMessage("Error, couldn't find attached data header.");

  Stream.output = (unsigned char *)malloc(kOutputCapacity);
  if (!Stream.output) FailWithMessage("Error, couldn't allocate memory.");
  Stream.decoder = ZSTD_createDCtx();
  if (!Stream.decoder) FailWithMessage("Error, couldn't allocate memory.");

  Stream.input.src = blob + kBundleMagicSize;
  Stream.input.size = (size_t)(blobLength - kBundleMagicSize);
  Stream.input.pos = 0;
  Stream.fill = 0;
  Stream.cursor = 0;
  Stream.decodedBeforeBuffer = 0;
  Stream.decoderCalls = 0;
}

// Refills only once the buffer is drained. A call that filled the whole
// buffer may leave decoded bytes inside the decoder even when it has taken
// all the input, so it is followed by another call within the same read.
void ReadBundleBytes(void *dest, uint64_t count) {
  if (count == 0) return;
  unsigned char *to = (unsigned char *)dest;
  bool bufferFilled = false;
  while (count > 0) {
    if (Stream.cursor < Stream.fill) {
      size_t available = Stream.fill - Stream.cursor;
      size_t k = count < available ? (size_t)count : available;
      __builtin_memcpy(to, Stream.output + Stream.cursor, k);
      Stream.cursor += k;
      to += k;
      count -= k;
    } else if (Stream.input.pos < Stream.input.size || bufferFilled) {
      ZSTD_outBuffer output = {Stream.output, kOutputCapacity, 0};
      size_t result = ZSTD_decompressStream(Stream.decoder, &output, &Stream.input);
      Stream.decoderCalls++;
      bufferFilled = output.pos == kOutputCapacity;
      if (ZSTD_isError(result)) FailWithMessage("Error, couldn't decode attached data.");
      Stream.decodedBeforeBuffer += Stream.fill;
      Stream.fill = output.pos;
      Stream.cursor = 0;
#ifdef LAUNCHER_SHOWS_PROGRESS
      NoteUnpackProgress(Stream.decodedBeforeBuffer + Stream.fill);
#endif
    } else {
      FailWithMessage("Error, couldn't decode attached data.");
    }
  }
}

void CloseBundleStream(void) {
#ifdef LAUNCHER_SHOWS_PROGRESS
  NoteUnpackEnded();
#endif
  ZSTD_freeDCtx(Stream.decoder);
  free(Stream.output);
  Stream.decoder = nullptr;
  Stream.output = nullptr;
}

BundleStreamStatus GetBundleStreamStatus(void) {
  BundleStreamStatus status;
  status.bytesDelivered = Stream.decodedBeforeBuffer + Stream.cursor;
  status.decoderCalls = Stream.decoderCalls;
  status.inputConsumed = Stream.input.pos;
  status.inputSize = Stream.input.size;
  status.open = Stream.decoder != nullptr;
  return status;
}
