// The BundleStream over blobs built in memory: refills, spans, large reads,
// window limits and damaged input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "test_blob.h"

namespace {

using testblob::Blob;
using testblob::CompressFrame;
using testblob::PatternBytes;
using testblob::RawBlockFrame;

constexpr size_t kOutput = 131072;

std::string ReadAll(size_t size) {
  std::string out(size, '\0');
  ReadBundleBytes(out.data(), size);
  return out;
}

// Reads spanning the end of the output buffer and reads larger than it, at
// the window the deliverables use.
TEST(BundleStream, ServesSpansAndLargeReadsAcrossRefills) {
  std::string content = PatternBytes(3 * kOutput + 4321, 7, false) + PatternBytes(200000, 8, true);
  std::string frame = CompressFrame(content, 27);
  ASSERT_EQ((unsigned char)frame[5], 0x88);  // window 2^27
  std::string blob = Blob(frame);
  OpenBundleStream((const unsigned char *)blob.data(), blob.size());

  EXPECT_EQ(ReadAll(kOutput - 3), content.substr(0, kOutput - 3));
  uint64_t callsBefore = GetBundleStreamStatus().decoderCalls;
  EXPECT_EQ(ReadAll(7), content.substr(kOutput - 3, 7));  // 3 from this buffer, 4 from the next
  EXPECT_EQ(GetBundleStreamStatus().decoderCalls, callsBefore + 1);

  callsBefore = GetBundleStreamStatus().decoderCalls;
  size_t at = kOutput + 4;
  EXPECT_EQ(ReadAll(2 * kOutput + 1000), content.substr(at, 2 * kOutput + 1000));
  EXPECT_GE(GetBundleStreamStatus().decoderCalls, callsBefore + 2);
  at += 2 * kOutput + 1000;
  EXPECT_EQ(ReadAll(content.size() - at), content.substr(at));
  BundleStreamStatus status = GetBundleStreamStatus();
  EXPECT_EQ(status.bytesDelivered, content.size());
  // The decoder stops at the end of the frame: separator and trailer unread.
  EXPECT_EQ(status.inputConsumed, frame.size());
  CloseBundleStream();
  EXPECT_FALSE(GetBundleStreamStatus().open);
}

TEST(BundleStream, ReadOfZeroMakesNoDecoderCall) {
  std::string blob = Blob(CompressFrame(PatternBytes(1000, 1, true)));
  OpenBundleStream((const unsigned char *)blob.data(), blob.size());
  char byte = 'x';
  ReadBundleBytes(&byte, 0);
  EXPECT_EQ(GetBundleStreamStatus().decoderCalls, 0u);
  EXPECT_EQ(byte, 'x');
  ReadBundleBytes(&byte, 1);
  uint64_t calls = GetBundleStreamStatus().decoderCalls;
  ReadBundleBytes(&byte, 0);
  EXPECT_EQ(GetBundleStreamStatus().decoderCalls, calls);
  CloseBundleStream();
}

// Raw blocks of chosen sizes and no tail after the frame: the content is
// still delivered in full, in one read and across reads, when the call that
// fills the whole buffer has taken (nearly) all the input.
TEST(BundleStream, BlobEndingWithTheFrameIsReadToTheEnd) {
  std::string content = PatternBytes(kOutput + 5, 3, false);
  for (std::vector<size_t> blocks : std::vector<std::vector<size_t>>{{kOutput, 5}, {kOutput - 10, 15}}) {
    std::string blob = Blob(RawBlockFrame(content, blocks), /*withTail=*/false);
    OpenBundleStream((const unsigned char *)blob.data(), blob.size());
    EXPECT_EQ(ReadAll(content.size()), content);
    CloseBundleStream();
    OpenBundleStream((const unsigned char *)blob.data(), blob.size());
    EXPECT_EQ(ReadAll(kOutput), content.substr(0, kOutput));
    EXPECT_EQ(ReadAll(5), content.substr(kOutput));
    CloseBundleStream();
  }
}

// A skippable frame between two frames: the decoder consumes it and produces
// nothing, which must not end the read.
TEST(BundleStream, DecoderCallProducingNothingDoesNotEndTheRead) {
  std::string a = PatternBytes(1000, 4, true), b = PatternBytes(3000, 5, false);
  std::string blob = Blob(CompressFrame(a) + testblob::SkippableFrame(64) + RawBlockFrame(b, {1000, 0, 2000}));
  OpenBundleStream((const unsigned char *)blob.data(), blob.size());
  EXPECT_EQ(ReadAll(a.size() + b.size()), a + b);
  EXPECT_GE(GetBundleStreamStatus().decoderCalls, 3u);
  CloseBundleStream();
}

TEST(BundleStreamDeathTest, WrongMagicByteFailsWithStatus2) {
  std::string good = Blob(CompressFrame("abc"));
  for (int i = 0; i < 3; i++) {
    std::string blob = good;
    blob[i] ^= 0x20;
    EXPECT_EXIT(OpenBundleStream((const unsigned char *)blob.data(), blob.size()),
                testing::ExitedWithCode(2), "")
        << "magic byte " << i;
  }
  // Shorter than the magic itself: refused without reading past the blob.
  EXPECT_EXIT(OpenBundleStream((const unsigned char *)"QV", 2), testing::ExitedWithCode(2), "");
}

TEST(BundleStreamDeathTest, WindowAbove2To27IsRefused) {
  std::string content = PatternBytes(5000, 9, true);
  std::string frame = CompressFrame(content, 28);
  ASSERT_EQ((unsigned char)frame[5], 0x90);  // window 2^28
  std::string blob = Blob(frame);
  OpenBundleStream((const unsigned char *)blob.data(), blob.size());
  char byte;
  EXPECT_EXIT(ReadBundleBytes(&byte, 1), testing::ExitedWithCode(2), "");
  CloseBundleStream();
  // The same content in a raw frame that declares 2^28 is refused as well.
  std::string raw = Blob(RawBlockFrame(content, {content.size()}, 28));
  OpenBundleStream((const unsigned char *)raw.data(), raw.size());
  EXPECT_EXIT(ReadBundleBytes(&byte, 1), testing::ExitedWithCode(2), "");
  CloseBundleStream();
}

// Asking for more than the frame holds fails at the first missing byte, with
// and without the separator and trailer behind the frame.
TEST(BundleStreamDeathTest, ReadPastTheContentFails) {
  std::string content = PatternBytes(70000, 2, true);
  for (bool withTail : {true, false}) {
    std::string blob = Blob(CompressFrame(content), withTail);
    OpenBundleStream((const unsigned char *)blob.data(), blob.size());
    EXPECT_EQ(ReadAll(content.size() - 1), content.substr(0, content.size() - 1));
    EXPECT_EXIT(ReadAll(2), testing::ExitedWithCode(2), "") << "tail " << withTail;
    EXPECT_EQ(ReadAll(1), content.substr(content.size() - 1));
    char byte;
    EXPECT_EXIT(ReadBundleBytes(&byte, 1), testing::ExitedWithCode(2), "");
    CloseBundleStream();
  }
}

TEST(BundleStreamDeathTest, TruncatedOrCorruptFrameFails) {
  std::string content = PatternBytes(300000, 6, false);
  std::string frame = CompressFrame(content);
  std::string cut = Blob(frame.substr(0, frame.size() / 2));
  OpenBundleStream((const unsigned char *)cut.data(), cut.size());
  EXPECT_EXIT(ReadAll(content.size()), testing::ExitedWithCode(2), "");
  CloseBundleStream();

  std::string header = frame;
  header[4] = (char)0x08;  // reserved bit of the frame header descriptor
  std::string bad = Blob(header);
  OpenBundleStream((const unsigned char *)bad.data(), bad.size());
  char byte;
  EXPECT_EXIT(ReadBundleBytes(&byte, 1), testing::ExitedWithCode(2), "");
  CloseBundleStream();
}

}  // namespace
