// The resource writer (tools/exe/launcher_resources.cpp) on any texts, with a
// given icon or the product's own: texts it accepts give a version block
// whose every node length is what the node holds, and a section of the size
// announced; texts it refuses give a reason.
#include "bundle_tool.h"
#include "exe/launcher_write.h"
#include "fuzz_helpers.h"

namespace {

// Walks the block's nodes: every length within its parent, the root's the block's.
bool NodesConsistent(const std::vector<uint8_t>& block, size_t at, size_t end, int depth) {
  while (at + 6 <= end) {
    size_t length = LittleEndian16(&block[at]);
    if (length < 6 || at + length > end) return false;
    if (depth < 4) {
      size_t key = at + 6;
      while (key + 1 < at + length && (block[key] || block[key + 1])) key += 2;
      size_t value = (key + 2 + 3) & ~size_t(3);
      size_t value_length = LittleEndian16(&block[at + 2]);
      size_t type = LittleEndian16(&block[at + 4]);
      size_t children = (value + (type == 1 ? 2 * value_length : value_length) + 3) & ~size_t(3);
      if (children < at + length && !NodesConsistent(block, children, at + length, depth + 1)) return false;
    }
    at = (at + length + 3) & ~size_t(3);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts in{data, size};
  bundle::ResourceTexts texts;
  texts.version = std::to_string(in.Byte()) + "." + std::to_string(in.Byte()) + "." + std::to_string(in.Byte());
  uint8_t choice = in.Byte();  // bits 0-3: doublings of the comments; 4-5: the product; 6: its own icons
  // A product with icons of its own, which the tool carries when it carries
  // the launcher images (a fuzz build after the cross build), or any other.
  // The generic icon of any other is drawn from its name's digest alone and
  // takes about 0.3 s under the sanitizers: the host tests compare it.
  static const char* const kProducts[] = {"Demo", "Halvaren", "Morrowquill", "Demo"};
  texts.product = kProducts[(choice >> 4) & 3];
  bool own_icons = texts.product != "Demo" && bundle::HasEmbeddedLauncherImages();
  // One 16x16 PNG image (its header): the icon is the user's, not drawn.
  const uint8_t icon[6 + 16 + 33] = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 33, 0, 0, 0, 22, 0, 0, 0,
                                     0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                     0, 0, 0, 16, 0, 0, 0, 16};
  if (!(choice & 0x40) || !own_icons) texts.icon_file.assign(icon, icon + sizeof icon);
  texts.description = in.Next();
  texts.company_name = in.Next();
  texts.copyright = in.Next();
  texts.comments = in.Next();
  // Doubled up to 15 times (to at most 64 KiB): past the version block's
  // 16-bit lengths from a few bytes.
  for (int i = 0; i < (choice & 15) && texts.comments.size() <= 32 * 1024; ++i) texts.comments += texts.comments;
  std::string fault = bundle::ResourceTextsFault(texts);
  std::vector<bundle::Resource> resources;
  std::string why = bundle::LauncherResources(texts, resources);
  FUZZ_ASSERT(why == fault);
  if (!why.empty()) return 0;
  for (const bundle::Resource& r : resources)
    if (r.type == 16) {
      FUZZ_ASSERT(r.data.size() <= 0xFFFF && LittleEndian16(&r.data[0]) == r.data.size());
      FUZZ_ASSERT(NodesConsistent(r.data, 0, r.data.size(), 0));
    }
  std::vector<uint8_t> section = bundle::ResourceSection(resources, 0x7000);
  FUZZ_ASSERT(section.size() == bundle::ResourceSectionSize(resources));
  return 0;
}
