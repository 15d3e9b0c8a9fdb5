// Reading the list beside a cached folder (cache_list_form.cpp): no
// windows.h, so that it builds for the host as well. Its layout: cache_list.cpp.
#ifndef LAUNCHER_CACHE_LIST_FORM_H
#define LAUNCHER_CACHE_LIST_FORM_H

#include <stddef.h>
#include <stdint.h>

#include "../../bundle/format.h"

extern const unsigned char kCacheListMagic[4];

// True when the `length` bytes at `bytes` start with the magic and a count
// other than 0: *count receives it, *at the offset of the first entry.
bool ReadCacheListHead(const unsigned char *bytes, size_t length, uint32_t *count, size_t *at);
// Reads the entry at *at into `name` (kRecordNameCapacity units, NUL-terminated),
// *units (without the NUL) and *size, and moves *at past it. False, *at
// unchanged, when the entry runs past `length`, has an empty name or one too
// long for `name` or holding a zero unit, or one EntryNameAllowed refuses.
bool ReadCacheListEntry(const unsigned char *bytes, size_t length, size_t *at, wchar_t name[kRecordNameCapacity],
                        size_t *units, uint64_t *size);

#endif
