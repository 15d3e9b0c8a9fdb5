// A record's header: its name and size read from the stream through the
// format's parser (the rule names pass: entry_name_rule.cpp).
#include "bundle.h"

namespace {

RecordHeader Header;

// Feeds the stream to the parser `step` bytes at a time (a unit of the name,
// or the whole size) while it stays in `state`.
void ReadWhile(RecordHeaderState state, unsigned step, wchar_t *name) {
  unsigned char bytes[kRecordSizeSize];
  while (Header.state == state) {
    ReadBundleBytes(bytes, step);
    TakeRecordHeaderBytes(&Header, (unsigned char *)name, bytes, step);
  }
}

}  // namespace

// Reads one name, code unit by code unit, up to its terminating zero (the
// units are little-endian in the stream, as in memory here). A name that has
// none within the buffer, or that EntryNameAllowed refuses, is a damaged
// stream; the empty name is the end record.
void ReadEntryName(wchar_t name[kEntryNameCapacity]) {
  StartRecordHeader(&Header);
  ReadWhile(kRecordHeaderName, kRecordUnitSize, name);
  if (Header.state == kRecordNameTooLong || (Header.state == kRecordHeaderSize && !EntryNameAllowed(name)))
    FailWithMessage("Error, couldn't decode attached data.");
}

uint64_t ReadEntrySize(void) {
  ReadWhile(kRecordHeaderSize, kRecordSizeSize, nullptr);
  return Header.size;
}
