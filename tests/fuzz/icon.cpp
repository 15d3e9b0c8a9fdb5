// The icon reader (IconFileFault, tools/pack/bundle_icon.cpp): an icon it
// accepts has images that lie in the file and share no bytes, so that the
// resources made from it are never larger than the file.
#include "bundle_tool.h"
#include "exe/launcher_write.h"
#include "fuzz_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  std::vector<unsigned> sizes;
  if (!bundle::IconFileFault(file, &sizes).empty()) return 0;
  FUZZ_ASSERT(!sizes.empty() && sizes.size() == LittleEndian16(&file[4]));
  bundle::ResourceTexts texts;
  texts.product = "Demo";
  texts.version = "1.2.3";
  texts.icon_file = file;
  std::vector<bundle::Resource> resources;
  FUZZ_ASSERT(bundle::LauncherResources(texts, resources).empty());
  uint64_t images = 0;
  for (const bundle::Resource& r : resources)
    if (r.type == 3) images += r.data.size();
  FUZZ_ASSERT(images <= size);
  std::vector<uint8_t> section = bundle::ResourceSection(resources, 0x5000);
  FUZZ_ASSERT(section.size() == bundle::ResourceSectionSize(resources));
  return 0;
}
