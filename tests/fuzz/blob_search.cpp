// The blob search and the record walk behind list, verify and info
// (tools/inspect/bundle_read.cpp): a blob it finds lies inside the file, and
// decoding it gives a verdict, never a read outside it.
#include "bundle_tool.h"
#include "fuzz_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  bundle::BlobLocation where;
  if (!bundle::LocateBlob(file, where).empty()) return 0;
  FUZZ_ASSERT(where.offset <= size && where.length <= size - where.offset);
  uint64_t files = 0, bytes = 0;
  bundle::BlobContents(file.data() + where.offset, where.length, files, bytes);
  if (where.in_executable) bundle::LauncherModeOf(file, where);
  return 0;
}
