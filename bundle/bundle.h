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

// Parent: writes every record under TargetDirectory. Child: records the first
// entry's path in ApplicationLibraryPath and returns with the stream open.
void UnpackBundle(LaunchRole role, const unsigned char *blob, uint64_t blobLength);

// Directory creation with the DirectoryCache.
bool EnsureDirectory(const wchar_t *path);
bool EnsureParentDirectories(const wchar_t *path);

#endif
