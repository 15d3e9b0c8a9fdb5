// The format's record header parser, which the launcher's unpacking and the
// packer's list, extract and verify share: the same headers whatever pieces
// the stream arrives in, and its limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle/format.h"

namespace {

std::vector<unsigned char> Record(const std::u16string &name, uint64_t size) {
  std::vector<unsigned char> bytes(RecordSize(name.size(), size));
  for (size_t i = 0; i < name.size(); i++) PutLittleEndian16(&bytes[kRecordUnitSize * i], name[i]);
  PutLittleEndian64(&bytes[kRecordUnitSize * (name.size() + 1)], size);
  for (uint64_t i = 0; i < size; i++) bytes[bytes.size() - size + i] = (unsigned char)(0xA0 + i);
  return bytes;
}

// The records of `stream` as "name:size" (content skipped), then "end" or
// "too long", feeding the parser `piece` bytes at a time.
std::vector<std::string> Walk(const std::vector<unsigned char> &stream, size_t piece) {
  std::vector<std::string> seen;
  RecordHeader header;
  StartRecordHeader(&header);
  unsigned char name[kRecordUnitSize * kRecordNameCapacity];
  uint64_t skip = 0;
  for (size_t at = 0; at < stream.size();) {
    size_t n = std::min(piece, stream.size() - at);
    if (skip > 0) {
      size_t k = (size_t)std::min<uint64_t>(skip, n);
      skip -= k;
      at += k;
      continue;
    }
    at += TakeRecordHeaderBytes(&header, name, &stream[at], n);
    if (header.state == kRecordHeaderWhole) {
      std::string text;
      for (size_t i = 0; LittleEndian16(name + 2 * i) != 0; i++) text += (char)LittleEndian16(name + 2 * i);
      seen.push_back(text + ":" + std::to_string(header.size));
      skip = header.size;
      StartRecordHeader(&header);
    } else if (header.state == kRecordStreamEnd) {
      seen.push_back("end");
      break;
    } else if (header.state == kRecordNameTooLong) {
      seen.push_back("too long");
      break;
    }
  }
  return seen;
}

TEST(RecordHeader, SameRecordsWhateverThePieces) {
  std::vector<unsigned char> stream;
  for (const auto &record : {Record(u"app.dll", 5), Record(u"a\\b", 0), Record(u"x", 300)})
    stream.insert(stream.end(), record.begin(), record.end());
  stream.insert(stream.end(), {0, 0});
  const std::vector<std::string> expected = {"app.dll:5", "a\\b:0", "x:300", "end"};
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, stream.size()})
    EXPECT_EQ(Walk(stream, piece), expected) << "pieces of " << piece;
}

TEST(RecordHeader, NameLimitIsTheLaunchersBuffer) {
  std::u16string longest(kRecordNameCapacity - 1, u'n');
  auto fits = Record(longest, 1);
  fits.insert(fits.end(), {0, 0});
  EXPECT_EQ(Walk(fits, 64), (std::vector<std::string>{std::string(kRecordNameCapacity - 1, 'n') + ":1", "end"}));

  // One unit more and no zero within the buffer: the parser stops right at
  // the unit that fills it.
  std::vector<unsigned char> unending(kRecordUnitSize * (kRecordNameCapacity + 4), 'n');
  RecordHeader header;
  StartRecordHeader(&header);
  unsigned char name[kRecordUnitSize * kRecordNameCapacity];
  EXPECT_EQ(TakeRecordHeaderBytes(&header, name, unending.data(), unending.size()),
            kRecordUnitSize * kRecordNameCapacity);
  EXPECT_EQ(header.state, kRecordNameTooLong);
}

// The Child reads the first name only: the parser stops at the name's zero,
// before the size.
TEST(RecordHeader, StopsAfterTheName) {
  auto record = Record(u"app.dll", 1);
  RecordHeader header;
  StartRecordHeader(&header);
  unsigned char name[kRecordUnitSize * kRecordNameCapacity];
  EXPECT_EQ(TakeRecordHeaderBytes(&header, name, record.data(), record.size()), kRecordUnitSize * 8);
  EXPECT_EQ(header.state, kRecordHeaderSize);
  EXPECT_EQ(header.nameUnits, 7u);
  EXPECT_EQ(TakeRecordHeaderBytes(&header, name, record.data() + 16, record.size() - 16), kRecordSizeSize);
  EXPECT_EQ(header.state, kRecordHeaderWhole);
  EXPECT_EQ(header.size, 1u);
}

}  // namespace
