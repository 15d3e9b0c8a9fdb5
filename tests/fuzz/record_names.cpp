// The record header parser (bundle/format.h) and the rule of record names
// (bundle/entry_name_rule.cpp) as the launcher builds them, on the host: the
// header read in pieces of any size gives what it gives read whole, and a
// name it completes is terminated within its buffer; a header takes the
// bytes the writer counts for it.
#include <cstring>

#include "bundle/entry_name_rule.h"
#include "bundle/format.h"
#include "fuzz_helpers.h"

namespace {

// Feeds `bytes` in pieces whose sizes come from `steps` (cycled); returns
// how many bytes the header took.
size_t Feed(RecordHeader* header, unsigned char* name, const uint8_t* bytes, size_t size, const uint8_t* steps,
            size_t step_count) {
  size_t taken = 0, k = 0;
  while (taken < size) {
    size_t step = step_count ? steps[k++ % step_count] % 17 + 1 : size;
    step = std::min(step, size - taken);
    size_t took = TakeRecordHeaderBytes(header, name, bytes + taken, step);
    FUZZ_ASSERT(took <= step);
    taken += took;
    if (header->state != kRecordHeaderName && header->state != kRecordHeaderSize) break;
    if (took == 0) break;
  }
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step_count = data[0] % 8;
  if (size < 1 + step_count) return 0;
  const uint8_t* steps = data + 1;
  const uint8_t* bytes = data + 1 + step_count;
  size_t length = size - 1 - step_count;
  // Read record after record, whole and in pieces, until the stream ends.
  size_t whole_at = 0, piece_at = 0;
  while (true) {
    static unsigned char whole_name[2 * kRecordNameCapacity], piece_name[2 * kRecordNameCapacity];
    RecordHeader whole, pieces;
    StartRecordHeader(&whole);
    StartRecordHeader(&pieces);
    size_t header_at = whole_at;
    whole_at += Feed(&whole, whole_name, bytes + whole_at, length - whole_at, nullptr, 0);
    piece_at += Feed(&pieces, piece_name, bytes + piece_at, length - piece_at, steps, step_count);
    FUZZ_ASSERT(whole.state == pieces.state && whole_at == piece_at && whole.nameUnits == pieces.nameUnits);
    if (whole.state != kRecordHeaderWhole) break;
    // The header took what the writer counts for a record of no content.
    FUZZ_ASSERT(whole_at - header_at == RecordSize(whole.nameUnits, 0));
    FUZZ_ASSERT(whole.size == pieces.size);
    FUZZ_ASSERT(memcmp(whole_name, piece_name, 2 * (whole.nameUnits + 1)) == 0);
    wchar_t name[kRecordNameCapacity];
    memcpy(name, whole_name, 2 * (whole.nameUnits + 1));
    FUZZ_ASSERT(name[whole.nameUnits] == 0);
    EntryNameAllowed(name);
    // Skip the content the size announces, as far as the input goes.
    whole_at += std::min<uint64_t>(whole.size, length - whole_at);
    piece_at = whole_at;
  }
  return 0;
}
