// Bundle extraction: the stream reader over the blob's zstd frame and the
// unpacking of its records.
#ifndef BUNDLE_BUNDLE_H
#define BUNDLE_BUNDLE_H

#include <stddef.h>
#include <stdint.h>

#include "../launcher/launcher.h"

// The blob: "QVJ", one zstd frame of records, two zero bytes, a 64-bit trailer.
// A record is a UTF-16LE name ending in a 16-bit zero, a 64-bit little-endian
// size and that many content bytes; an empty name ends the stream.

// Checks the magic, allocates the 128 KiB output buffer and the decoder.
void OpenBundleStream(const unsigned char *blob, uint64_t blobLength);
// Delivers exactly `count` decoded bytes to `dest`, or ends the process.
void ReadBundleBytes(void *dest, uint64_t count);
// Frees the decoder and the output buffer.
void CloseBundleStream(void);

// Where the stream stands, for tests and measurements: bytes handed out by
// ReadBundleBytes, decoder calls made and compressed bytes consumed since
// OpenBundleStream. Costs the reader nothing per read.
struct BundleStreamStatus {
  uint64_t bytesDelivered;
  uint64_t decoderCalls;
  uint64_t inputConsumed;
  uint64_t inputSize;
  bool open;
};
BundleStreamStatus GetBundleStreamStatus(void);

// Parent: writes every record under TargetDirectory. Child: records the first
// entry's path in ApplicationLibraryPath and returns with the stream open.
void UnpackBundle(LaunchRole role, const unsigned char *blob, uint64_t blobLength);

// Directory creation with the DirectoryCache: the profile directory first,
// then every directory created or found existing, up to 1024 entries.
enum : size_t { kDirectoryCacheCapacity = 1024 };
bool EnsureDirectory(const wchar_t *path);
bool EnsureParentDirectories(const wchar_t *path);
// The cache in insertion order, for tests; NULL past the end.
int DirectoryCacheSize(void);
const wchar_t *DirectoryCacheEntry(int index);

#endif
