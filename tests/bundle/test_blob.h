// Builds record streams, zstd frames and blobs in memory for the bundle tests.
#ifndef TESTS_BUNDLE_TEST_BLOB_H
#define TESTS_BUNDLE_TEST_BLOB_H

#include <cstdint>
#include <string>
#include <vector>

namespace testblob {

struct Entry {
  std::wstring name;     // relative, "\" separated; UTF-16 on Windows
  std::string content;
};

// Names, sizes and contents back to back; the end record when asked for.
std::string RecordStream(const std::vector<Entry> &entries, bool endRecord = true);

// One frame as the deliverables write it: streaming, no content size, no
// checksum, the given window.
std::string CompressFrame(const std::string &content, int windowLog = 27, int level = 3);

// A hand-made frame of raw blocks of the given sizes (the content is cut into
// them in order; their sum must equal its size), window 2^windowLog.
std::string RawBlockFrame(const std::string &content, const std::vector<size_t> &blockSizes,
                          int windowLog = 27);

// A skippable frame carrying `payloadSize` zero bytes.
std::string SkippableFrame(size_t payloadSize);

// "QVJ", the frame, the separator and the trailer (its value plus `trailerDelta`).
// Without `withTail` the blob ends with the frame.
std::string Blob(const std::string &frame, bool withTail = true, uint64_t trailerDelta = 0);

// Deterministic bytes: compressible text-like or pseudo-random.
std::string PatternBytes(size_t size, uint32_t seed, bool compressible);

}  // namespace testblob

#endif
