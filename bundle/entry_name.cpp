// A record's header: its name and size read from the stream through the
// format's parser, and the one rule every name that is joined to a folder
// passes, a record's or one a cached folder's list gives back.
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

// A component of dots and blanks alone (".", "..", "...", ". .") may be taken
// by the system for "." or ".."; an empty one makes the name absolute or
// doubles a separator. "/" would be a second separator and ":" a drive or a
// stream. The packer refuses all of these and more (device names, characters
// Windows forbids, components ending in "." or " "), so every name it writes
// passes.
bool EntryNameAllowed(const wchar_t *name) {
  bool dotsAndBlanksOnly = true;  // so far in this component; true when it is empty
  for (size_t k = 0;; k++) {
    wchar_t c = name[k];
    if (c == 0 || c == L'\\') {
      if (dotsAndBlanksOnly) return false;
      if (c == 0) return true;
      dotsAndBlanksOnly = true;
    } else if (c == L'/' || c == L':') {
      return false;
    } else if (c != L'.' && c != L' ') {
      dotsAndBlanksOnly = false;
    }
  }
}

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
