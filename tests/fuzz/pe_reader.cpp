// The packer's PE reader (tools/exe/bundle_pe.cpp) on any bytes: the headers,
// the sections, exports and imports, RVA mapping and the checksum. What it
// keeps must agree with the file: every section it accepts lies inside it.
#include "bundle_tool.h"
#include "fuzz_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  bundle::PeImage pe;
  std::string why = bundle::ReadPeImage(file, pe);
  if (why.empty()) {
    for (const bundle::PeSection& s : pe.sections) {
      FUZZ_ASSERT(s.header_offset + bundle::kSectionHeaderSize <= size);
      size_t offset = 0;
      if (bundle::RvaToOffset(pe, s.rva, 1, offset)) FUZZ_ASSERT(offset < size);
    }
    FUZZ_ASSERT(pe.imports.size() <= 4096);
    if (pe.checksum_offset && pe.checksum_offset + 4 <= size) bundle::PeChecksum(file, pe.checksum_offset);
  }
  // Headers alone, from a prefix as the writer reads its image.
  bundle::PeImage headers;
  bundle::ReadPeHeaders(data, size / 2, headers);
  return 0;
}
