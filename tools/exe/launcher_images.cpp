// The launcher images and drawn icons this packer carries (launcher_images.S),
// and the reading of a recorded image (build/record-launcher-images writes
// the format).
#include <cstring>

#include "bundle_tool.h"
#include "exe/launcher_write.h"

#ifdef BUNDLE_LAUNCHER_IMAGES
// Gives access to launcher images, icons, a manifest and icon tables linked into the tool as byte
// arrays, each bounded by a symbol and its _end twin. EmbeddedLauncherImage picks the variant for
// the requested mode, has ParseLauncherImage verify and decode it, then checks that the decoded
// record is the variant asked for. The other accessors copy bytes out into vectors. Without
// BUNDLE_LAUNCHER_IMAGES the same functions exist as stubs that report nothing embedded, so
// callers need no conditional code.
#define EMBEDDED(symbol) extern "C" const uint8_t symbol[], symbol##_end[];
EMBEDDED(launcher_image_default_gui)
EMBEDDED(launcher_image_default_console)
EMBEDDED(launcher_image_cached_gui)
EMBEDDED(launcher_image_cached_console)
EMBEDDED(launcher_image_shell_gui)
EMBEDDED(launcher_image_default_gui_splash)
EMBEDDED(launcher_image_cached_gui_splash)
EMBEDDED(icon_halvaren_1) EMBEDDED(icon_halvaren_2) EMBEDDED(icon_halvaren_3) EMBEDDED(icon_halvaren_4)
EMBEDDED(icon_halvaren_5) EMBEDDED(icon_halvaren_6) EMBEDDED(icon_halvaren_7)
EMBEDDED(icon_morrowquill_1) EMBEDDED(icon_morrowquill_2) EMBEDDED(icon_morrowquill_3)
EMBEDDED(icon_morrowquill_4) EMBEDDED(icon_morrowquill_5) EMBEDDED(icon_morrowquill_6)
EMBEDDED(icon_morrowquill_7)
EMBEDDED(launcher_manifest)
EMBEDDED(icon_tables)
#endif

namespace bundle {

namespace {


// A half-open byte range that owns nothing; here it points at the linked-in arrays.
struct Span {
  const uint8_t* begin;
  const uint8_t* end;
};

}  // namespace

// Layout: the 8-byte magic, 18 little-endian 32-bit fields, the prefix, the relocation bytes, then
// a 32-byte SHA-256 of everything before it. `image` is filled in along the way, so its contents
// mean something only when "" is returned.
std::string ParseLauncherImage(const uint8_t* data, size_t size, LauncherImage& image) {
  constexpr size_t kHead = 8 + 4 * 18, kDigest = 32;
  if (size < kHead + kDigest || memcmp(data, "QLIMAGE1", 8) != 0) return "not a launcher image";
  // From here `size` leaves out the digest; both the hash and the length check below rely on that.
  size -= kDigest;
  std::string digest = Sha256Hex(data, size);
  for (size_t i = 0; i < kDigest; ++i)
    if (std::stoul(digest.substr(2 * i, 2), nullptr, 16) != data[size + i]) return "its digest does not match";
  uint32_t f[18];
  for (int i = 0; i < 18; ++i) f[i] = LittleEndian32(data + 8 + 4 * i);
  // Field 0 is the mode: 0 default, 1 cached, 2 shell import. Larger values are refused below.
  image.cached = f[0] == 1;
  image.shell_import = f[0] == 2;
  image.subsystem = f[1];
  for (int i = 0; i < 4; ++i) image.slots[i] = {f[2 + 2 * i], f[3 + 2 * i]};
  image.record_offset = f[10];
  image.record_capacity = f[11];
  image.length_offset = f[12];
  image.length_width = f[13];
  image.blob_offset = f[14];
  image.blob_rva = f[15];
  uint32_t prefix_size = f[16];
  image.reloc_size = f[17];
  // The prefix must end exactly where the blob starts, and prefix plus relocation bytes must fill
  // the rest of the data. The sum is made in 64 bits so that two large fields cannot wrap around
  // to a matching size.
  if (f[0] > 2 || (f[1] != 2 && f[1] != 3) || prefix_size != image.blob_offset ||
      static_cast<uint64_t>(prefix_size) + image.reloc_size != size - kHead)
    return "its record does not match its size";
  // Every place the record names lies in the image, in front of the blob.
  auto inside = [&](uint64_t at, uint64_t length) { return at + length <= prefix_size; };
  // Offsets count bytes while a slot's capacity counts two-byte units, hence the doubling: a
  // capacity of 100 needs 200 bytes inside the prefix.
  for (const auto& slot : image.slots)
    if (slot.capacity == 0 || !inside(slot.offset, 2ull * slot.capacity)) return "a text slot lies outside it";
  // A cached image must have a mode record and any other must have none, so a capacity of 0 is
  // right only when `cached` is false.
  if (image.cached != (image.record_capacity != 0) || !inside(image.record_offset, image.record_capacity))
    return "its mode record lies outside it";
  if ((image.length_width != 4 && image.length_width != 8) || !inside(image.length_offset, image.length_width))
    return "its BundleLength lies outside it";
  // These point into `data` rather than copying it, so the buffer must outlive `image`. The
  // embedded arrays last as long as the program.
  image.prefix = data + kHead;
  image.reloc = image.prefix + prefix_size;
  return "";
}

#ifdef BUNDLE_LAUNCHER_IMAGES

bool HasEmbeddedLauncherImages() { return true; }

std::string EmbeddedLauncherImage(bool cached, bool console, bool shell_import, LauncherImage& image, bool splash) {
  const Span variants[5] = {
      {launcher_image_default_gui, launcher_image_default_gui_end},
      {launcher_image_default_console, launcher_image_default_console_end},
      {launcher_image_cached_gui, launcher_image_cached_gui_end},
      {launcher_image_cached_console, launcher_image_cached_console_end},
      {launcher_image_shell_gui, launcher_image_shell_gui_end}};
  const Span splashes[2] = {{launcher_image_default_gui_splash, launcher_image_default_gui_splash_end},
                            {launcher_image_cached_gui_splash, launcher_image_cached_gui_splash_end}};
  // The deliverables' form is recorded for the default mode's GUI program only.
  if (shell_import && (cached || console)) return "--import-shell is the deliverables' form: a GUI program in the default mode";
  // This and the neighbouring refusals leave only combinations that have a recorded image, so the
  // selection below needs no further checks.
  if (shell_import && splash) return "--import-shell is the deliverables' form, which shows no splash";
  if (splash && console) return "a console launcher shows no splash";
  // The order of `variants` matters: 2 * cached + console gives 0 for default GUI, 1 for default
  // console, 2 for cached GUI and 3 for cached console, with the shell form last at 4. `splashes`
  // is indexed by `cached` alone, as console was refused above.
  const Span& span = shell_import ? variants[4] : splash ? splashes[cached] : variants[2 * cached + console];
  std::string why = ParseLauncherImage(span.begin, span.end - span.begin, image);
  if (!why.empty()) return "the embedded launcher image is damaged: " + why;
  // Catches a valid image stored under the wrong symbol. Subsystem 3 is the Windows console
  // subsystem, 2 the GUI one.
  if (image.cached != cached || image.shell_import != shell_import || (image.subsystem == 3) != console)
    return "the embedded launcher image is damaged: it is another variant";
  return "";
}

// The name must match exactly, including case. For any other product it returns false and leaves
// `images` untouched.
bool EmbeddedProductIcons(const std::string& product, std::vector<std::vector<uint8_t>>& images) {
  const Span halvaren[7] = {{icon_halvaren_1, icon_halvaren_1_end}, {icon_halvaren_2, icon_halvaren_2_end},
                            {icon_halvaren_3, icon_halvaren_3_end}, {icon_halvaren_4, icon_halvaren_4_end},
                            {icon_halvaren_5, icon_halvaren_5_end}, {icon_halvaren_6, icon_halvaren_6_end},
                            {icon_halvaren_7, icon_halvaren_7_end}};
  const Span morrowquill[7] = {
      {icon_morrowquill_1, icon_morrowquill_1_end}, {icon_morrowquill_2, icon_morrowquill_2_end},
      {icon_morrowquill_3, icon_morrowquill_3_end}, {icon_morrowquill_4, icon_morrowquill_4_end},
      {icon_morrowquill_5, icon_morrowquill_5_end}, {icon_morrowquill_6, icon_morrowquill_6_end},
      {icon_morrowquill_7, icon_morrowquill_7_end}};
  const Span* set = product == "Halvaren" ? halvaren : product == "Morrowquill" ? morrowquill : nullptr;
  if (!set) return false;
  images.clear();
  for (int i = 0; i < 7; ++i) images.emplace_back(set[i].begin, set[i].end);
  return true;
}

std::vector<uint8_t> EmbeddedManifest() { return {launcher_manifest, launcher_manifest_end}; }
std::vector<uint8_t> EmbeddedIconTables() { return {icon_tables, icon_tables_end}; }

#else

bool HasEmbeddedLauncherImages() { return false; }
// `image` is left as it was; the returned text is the only result.
std::string EmbeddedLauncherImage(bool, bool, bool, LauncherImage&, bool) {
  return "this tool was built without the launcher images (build the cross tree first)";
}
bool EmbeddedProductIcons(const std::string&, std::vector<std::vector<uint8_t>>&) { return false; }
std::vector<uint8_t> EmbeddedManifest() { return {}; }
// DrawGenericIcons given these empty tables draws nothing and returns an error.
std::vector<uint8_t> EmbeddedIconTables() { return {}; }

#endif

}  // namespace bundle
