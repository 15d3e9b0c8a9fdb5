// The launcher's reader of a cached folder's list (launcher/cached/cache_list_form.cpp),
// built for the host: every entry it accepts lies inside the list, has a
// terminated name the folder rule allows, and the walk ends at the list's end
// or refuses.
#include <cstring>

#include "bundle/entry_name_rule.h"
#include "fuzz_helpers.h"
#include "launcher/cached/cache_list_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The list is read into a block of its own size: a copy of that size
  // lets the sanitizer see any read past it.
  std::vector<unsigned char> list(data, data + size);
  uint32_t count;
  size_t at;
  if (!ReadCacheListHead(list.data(), list.size(), &count, &at)) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    wchar_t name[kRecordNameCapacity];
    size_t units, before = at;
    uint64_t listed;
    if (!ReadCacheListEntry(list.data(), list.size(), &at, name, &units, &listed)) {
      FUZZ_ASSERT(at == before);
      return 0;
    }
    FUZZ_ASSERT(at > before && at <= size && units > 0 && units < kRecordNameCapacity);
    FUZZ_ASSERT(name[units] == 0 && EntryNameAllowed(name));
    for (size_t k = 0; k < units; ++k) FUZZ_ASSERT(name[k] != 0 && name[k] != L'/' && name[k] != L':');
  }
  return 0;
}
