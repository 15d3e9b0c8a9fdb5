// Reading the list that lies beside a cached folder, entry by entry: every
// offset checked against the list's length, every name against the rule of
// names joined to a folder. Pure: no system call, so that it builds for the
// host too (tests/fuzz).
#include "cache_list_form.h"

#include "../../bundle/entry_name_rule.h"

const unsigned char kCacheListMagic[4] = {'Q', 'C', 'F', '1'};

bool ReadCacheListHead(const unsigned char *bytes, size_t length, uint32_t *count, size_t *at) {
  if (length < 8 || __builtin_memcmp(bytes, kCacheListMagic, 4) != 0) return false;
  __builtin_memcpy(count, bytes + 4, 4);
  *at = 8;
  return *count != 0;
}

bool ReadCacheListEntry(const unsigned char *bytes, size_t length, size_t *at, wchar_t name[kRecordNameCapacity],
                        size_t *units, uint64_t *size) {
  size_t next = *at;
  uint16_t count;
  if (next > length || length - next < sizeof *size + sizeof count) return false;
  __builtin_memcpy(size, bytes + next, sizeof *size);
  __builtin_memcpy(&count, bytes + next + sizeof *size, sizeof count);
  next += sizeof *size + sizeof count;
  if (count == 0 || count >= kRecordNameCapacity || length - next < count * sizeof(wchar_t)) return false;
  __builtin_memcpy(name, bytes + next, count * sizeof(wchar_t));
  name[count] = 0;
  // A zero inside would cut the name the rule sees short of the one joined
  // to the folder.
  for (size_t k = 0; k < count; k++)
    if (name[k] == 0) return false;
  if (!EntryNameAllowed(name)) return false;
  *units = count;
  *at = next + count * sizeof(wchar_t);
  return true;
}
