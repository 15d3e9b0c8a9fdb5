// The blob's format: one definition that the launcher's unpacking and the
// packer's writing and reading share. Freestanding (constants and pure
// functions, no library), as the launcher is built without one.
//
// The blob: the magic, one zstd frame whose content is the record stream,
// the separator (two zero bytes) and the trailer, a 64-bit little-endian
// number: the trailer's own offset in the blob. A record is a name of
// UTF-16LE code units ending in a zero unit, a 64-bit little-endian size and
// that many content bytes; a record with an empty name (its zero unit alone)
// ends the stream.
#ifndef BUNDLE_FORMAT_H
#define BUNDLE_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "little_endian.h"

constexpr unsigned char kBundleMagic[3] = {'Q', 'V', 'J'};
constexpr size_t kBundleMagicSize = sizeof kBundleMagic;
constexpr size_t kBundleSeparatorSize = 2, kBundleTrailerSize = 8;

// ---- The frame ------------------------------------------------------------------
// The frame header the packer writes: the zstd magic, a descriptor without
// content size, checksum or dictionary, then the window descriptor
// (exponent log - 10, mantissa 0).
constexpr unsigned char kFrameStart[5] = {0x28, 0xB5, 0x2F, 0xFD, 0x00};
constexpr size_t kFrameHeaderSize = sizeof kFrameStart + 1;
constexpr size_t kFrameMagicSize = 4;  // zstd's magic, which every frame starts with
// Window logs the packer writes. The launcher's decoder takes windows up to
// 2^27, zstd's default limit; the running Child keeps its decoder, and so
// the whole window, for its life, which is why the packer fits the window to
// the record stream.
constexpr int kMinWindowLog = 10, kMaxWindowLog = 27;

// The smallest window log (kMinWindowLog..kMaxWindowLog) whose window holds
// a record stream of `streamBytes` whole.
constexpr int FittedWindowLog(uint64_t streamBytes) {
  int log = kMinWindowLog;
  while (log < kMaxWindowLog && ((uint64_t)1 << log) < streamBytes) ++log;
  return log;
}
// The window descriptor byte of the frame header for `windowLog`.
constexpr uint8_t WindowDescriptor(int windowLog) { return (uint8_t)((windowLog - 10) << 3); }
// The window size that a window descriptor byte declares: a base of
// 2^(10 + exponent), plus mantissa eighths of the base.
constexpr uint64_t WindowSizeOf(uint8_t descriptor) {
  uint64_t base = (uint64_t)1 << (10 + (descriptor >> 3));
  return base + base / 8 * (descriptor & 7);
}

// ---- Records ----------------------------------------------------------------------
// A name holds at most kRecordNameCapacity - 1 units before its zero.
constexpr size_t kRecordNameCapacity = 1024;
constexpr size_t kRecordUnitSize = 2, kRecordSizeSize = 8;
constexpr size_t kEndRecordSize = kRecordUnitSize;

// The bytes a record of `nameUnits` units (without the zero) and `size`
// content bytes takes in the stream.
constexpr uint64_t RecordSize(uint64_t nameUnits, uint64_t size) {
  return kRecordUnitSize * (nameUnits + 1) + kRecordSizeSize + size;
}

// The header of one record (name and size) as it is read, from a stream that
// may arrive in pieces of any size. The state moves from Name to Size when
// the name's zero is read, and on to Whole when the size is; the end record
// and a name without a zero within kRecordNameCapacity units end it.
enum RecordHeaderState : unsigned char {
  kRecordHeaderName,
  kRecordHeaderSize,
  kRecordHeaderWhole,
  kRecordStreamEnd,
  kRecordNameTooLong,
};
struct RecordHeader {
  RecordHeaderState state;
  unsigned pendingCount;                  // bytes of the current unit, or of the size
  unsigned char pending[kRecordSizeSize];
  size_t nameUnits;                       // units read so far, without the zero
  uint64_t size;                          // once Whole
};

inline void StartRecordHeader(RecordHeader *header) {
  header->state = kRecordHeaderName;
  header->pendingCount = 0;
  header->nameUnits = 0;
  header->size = 0;
}

// Takes bytes from `bytes` (at most `count`) into `header` until its state
// moves on from Name or Size, and returns how many it took; none when it is
// in neither. Every unit of the name, the zero included, goes to `name` as
// it stands in the stream (two bytes, little-endian): `name` holds
// kRecordNameCapacity units, so a name that is read whole is a
// NUL-terminated UTF-16 text there, and the end record's an empty one.
inline size_t TakeRecordHeaderBytes(RecordHeader *header, unsigned char *name, const unsigned char *bytes,
                                    size_t count) {
  size_t taken = 0;
  while (taken < count) {
    if (header->state == kRecordHeaderName) {
      header->pending[header->pendingCount++] = bytes[taken++];
      if (header->pendingCount < kRecordUnitSize) continue;
      header->pendingCount = 0;
      name[kRecordUnitSize * header->nameUnits] = header->pending[0];
      name[kRecordUnitSize * header->nameUnits + 1] = header->pending[1];
      if (LittleEndian16(header->pending) == 0) {
        header->state = header->nameUnits == 0 ? kRecordStreamEnd : kRecordHeaderSize;
        return taken;
      }
      if (++header->nameUnits == kRecordNameCapacity) {
        header->state = kRecordNameTooLong;
        return taken;
      }
    } else if (header->state == kRecordHeaderSize) {
      header->pending[header->pendingCount++] = bytes[taken++];
      if (header->pendingCount < kRecordSizeSize) continue;
      header->pendingCount = 0;
      header->size = LittleEndian64(header->pending);
      header->state = kRecordHeaderWhole;
      return taken;
    } else {
      return taken;
    }
  }
  return taken;
}

#endif
