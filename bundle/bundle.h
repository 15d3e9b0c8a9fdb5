// Bundle extraction: the stream reader over the blob's zstd frame and the
// unpacking of its records.
#ifndef BUNDLE_BUNDLE_H
#define BUNDLE_BUNDLE_H

#include <stddef.h>
#include <stdint.h>

#include "../common/common.h"
#include "entry_name_rule.h"
#include "format.h"  // the blob's format, shared with the packer

// A record name's buffer, in characters, the terminating NUL included.
enum : size_t { kEntryNameCapacity = kRecordNameCapacity };

// Checks the magic, allocates the 128 KiB output buffer and the decoder.
void OpenBundleStream(const unsigned char *blob, uint64_t blobLength);
// Delivers exactly `count` decoded bytes to `dest`, or ends the process.
void ReadBundleBytes(void *dest, uint64_t count);
// Frees the decoder and the output buffer.
void CloseBundleStream(void);

#ifdef LAUNCHER_SHOWS_PROGRESS
// What the stream reader tells the launcher's start-up display
// (launcher/show/): the record stream's bytes decoded so far, once per
// refill, and the unpack's end. Defined there; cheap when nothing shows.
void NoteUnpackProgress(uint64_t decoded);
void NoteUnpackEnded(void);
#endif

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

// Reads a record's name up to its zero into `name`; ends the process with
// the decoding failure when it has no zero within the buffer or, but for the
// end record's empty name, EntryNameAllowed refuses it.
void ReadEntryName(wchar_t name[kEntryNameCapacity]);
// Reads the size that follows the name ReadEntryName read last.
uint64_t ReadEntrySize(void);

// Parent: writes every record under TargetDirectory. Child: records the first
// entry's path in ApplicationLibraryPath and returns with the stream open.
void UnpackBundle(LaunchRole role, const unsigned char *blob, uint64_t blobLength);

// As UnpackBundle(Parent), with the file system's work on two more threads
// (one makes directories and creates files, one writes and closes them) while
// this one decodes: for cached launchers, whose cold start is mostly
// unpacking. Calls `note` (when not NULL) on this thread with every record's
// name and size, in record order, before its file is created. Sets
// ApplicationLibraryPath; returns once every file is written and closed: true
// when every record made a file of its own, false when a record replaced the
// file of an earlier one (two names for one file), so that the noted records
// do not describe the folder.
typedef void (*UnpackedEntryNote)(const wchar_t *name, uint64_t size);
bool UnpackBundleOverlapped(const unsigned char *blob, uint64_t blobLength, UnpackedEntryNote note);

// Directory creation with the DirectoryCache: the profile directory first,
// then every directory created or found existing, up to 1024 entries.
enum : size_t { kDirectoryCacheCapacity = 1024 };
bool EnsureDirectory(const wchar_t *path);
bool EnsureParentDirectories(const wchar_t *path);
// The cache in insertion order, for tests; NULL past the end.
int DirectoryCacheSize(void);
const wchar_t *DirectoryCacheEntry(int index);

#endif
