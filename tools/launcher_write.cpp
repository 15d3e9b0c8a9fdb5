// Writing a launcher executable from a recorded image: the bytes a link of the
// launcher around the same texts, blob and resources gives (build/link-launcher
// with build/pe-fixup), without the link.
//
// The image holds the linked file up to the blob. Everything in it is fixed
// by build/launcher.ld but for the slots, the mode record and BundleLength,
// which are filled here; what follows (the blob, the rest of .rdata, .rsrc and
// .reloc) is laid out as the linker does, and the headers that describe it
// are set to match.
#include <cstring>

#include "bundle_tool.h"
#include "launcher_write.h"

namespace bundle {

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

constexpr uint32_t kInitialisedData = 0x40;
constexpr char kModeTag[] = "QELTRA-LAUNCHER-MODE";

// The headers of the image that the writer sets.
struct Layout {
  size_t coff = 0, optional = 0, table = 0;
  unsigned sections = 0;
  uint32_t file_alignment = 0, section_alignment = 0;
  size_t rdata = 0, rsrc = 0, reloc = 0;  // offsets of their section headers
};

std::string ReadLayout(const LauncherImage& image, Layout& layout) {
  const uint8_t* p = image.prefix;
  size_t size = image.blob_offset;
  if (size < 0x40 || p[0] != 'M' || p[1] != 'Z') return "not an MZ image";
  layout.coff = U32(p + 0x3C) + 4;
  if (layout.coff < 4 || layout.coff + 20 > size || memcmp(p + layout.coff - 4, "PE\0\0", 4) != 0)
    return "no PE header";
  layout.sections = U16(p + layout.coff + 2);
  layout.optional = layout.coff + 20;
  layout.table = layout.optional + U16(p + layout.coff + 16);
  if (layout.optional + 112 + 16 * 8 > size || layout.table + 40ull * layout.sections > size)
    return "headers cut short";
  layout.section_alignment = U32(p + layout.optional + 32);
  layout.file_alignment = U32(p + layout.optional + 36);
  if (layout.file_alignment == 0 || layout.section_alignment == 0) return "an alignment of 0";
  // .rdata, .rsrc and .reloc are the last three sections, in this order.
  if (layout.sections < 3) return "fewer than three sections";
  const char* names[3] = {".rdata", ".rsrc", ".reloc"};
  size_t* headers[3] = {&layout.rdata, &layout.rsrc, &layout.reloc};
  for (int i = 0; i < 3; ++i) {
    size_t at = layout.table + 40 * (layout.sections - 3 + i);
    char name[9] = {};
    memcpy(name, p + at, 8);
    if (strcmp(name, names[i]) != 0) return std::string("the sections do not end with ") + names[i];
    *headers[i] = at;
  }
  uint32_t rdata_raw = U32(p + layout.rdata + 20), rdata_rva = U32(p + layout.rdata + 12);
  if (image.blob_offset < rdata_raw || image.blob_rva != rdata_rva + (image.blob_offset - rdata_raw))
    return "the blob does not lie in .rdata";
  return "";
}

// Fills a slot with the text as UTF-16 and zeros to its end.
std::string FillSlot(std::vector<uint8_t>& out, const LauncherImage::Slot& slot, const std::string& text,
                     const char* what) {
  std::u16string units;
  if (!Utf8ToUtf16(text, units)) return std::string("the ") + what + " is not valid UTF-8";
  if (units.size() >= slot.capacity)
    return std::string("the ") + what + " takes at most " + std::to_string(slot.capacity - 1) + " UTF-16 units, '" +
           text + "' has " + std::to_string(units.size());
  memset(&out[slot.offset], 0, 2ull * slot.capacity);
  for (size_t i = 0; i < units.size(); ++i) {
    out[slot.offset + 2 * i] = static_cast<uint8_t>(units[i]);
    out[slot.offset + 2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  return "";
}

// SOURCE_DATE_EPOCH, or 31 bits of the SHA-256 of the file with its stamp and
// checksum counted as zero: the same inputs give the same stamp.
std::string TimeStamp(const LauncherBuild& build, std::vector<uint8_t>& out, size_t stamp, size_t checksum,
                      uint32_t& value) {
  if (build.source_date_epoch_set) {
    const std::string& epoch = build.source_date_epoch;
    if (epoch.empty() || epoch.size() > 10 || epoch.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(epoch) > 0xFFFFFFFFull)
      return "SOURCE_DATE_EPOCH must be seconds since 1970 that fit 32 bits, not '" + epoch + "'";
    value = static_cast<uint32_t>(std::stoull(epoch));
    return "";
  }
  Put32(out, stamp, 0);
  Put32(out, checksum, 0);
  std::string hex = Sha256Hex(out.data(), out.size());
  uint32_t first = static_cast<uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
  // The digest's first four bytes, read as a little-endian number.
  value = ((first & 0xFF) << 24 | (first & 0xFF00) << 8 | (first >> 8 & 0xFF00) | first >> 24) & 0x7FFFFFFF;
  return "";
}

}  // namespace

uint32_t PeChecksum(const std::vector<uint8_t>& file, size_t field) {
  uint64_t total = 0;
  size_t even = file.size() & ~static_cast<size_t>(1);
  for (size_t i = 0; i < even; i += 2) total += U16(&file[i]);
  if (file.size() & 1) total += file.back();
  total -= U16(&file[field]) + U16(&file[field + 2]);
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<uint32_t>(total + ((file.size() + 1) & ~static_cast<size_t>(1)));
}

std::string WriteLauncher(const LauncherImage& image, const LauncherBuild& build, std::vector<uint8_t>& out) {
  Layout layout;
  std::string why = ReadLayout(image, layout);
  if (!why.empty()) return "the launcher image is damaged: " + why;
  out.assign(image.prefix, image.prefix + image.blob_offset);

  const std::string* texts[4] = {&build.company, &build.product, &build.version, &build.folder_template};
  const char* what[4] = {"company text", "product text", "version text", "folder template"};
  for (int i = 0; i < 4; ++i) {
    why = FillSlot(out, image.slots[i], *texts[i], what[i]);
    if (!why.empty()) return why;
  }
  if (image.cached) {
    std::string record = std::string(kModeTag, sizeof kModeTag) + "cached" + '\0' + build.folder_template + '\0';
    if (record.size() > image.record_capacity)
      return "the folder template takes at most " + std::to_string(image.record_capacity - 28) + " bytes of UTF-8";
    memset(&out[image.record_offset], 0, image.record_capacity);
    memcpy(&out[image.record_offset], record.data(), record.size());
  }
  if (image.length_width == 4 && build.blob_size > 0xFFFFFFFFull)
    return "the blob is larger than this launcher can carry (4 GiB)";
  for (uint32_t i = 0; i < image.length_width; ++i)
    out[image.length_offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(build.blob_size) >> (8 * i));

  // The blob ends .rdata; the assembler rounds its section to 16 bytes.
  uint32_t rdata_raw = U32(&out[layout.rdata + 20]), rdata_rva = U32(&out[layout.rdata + 12]);
  uint64_t rdata_size = AlignUp(image.blob_offset - rdata_raw + static_cast<uint64_t>(build.blob_size), 16);
  uint64_t rdata_raw_size = AlignUp(rdata_size, layout.file_alignment);
  if (rdata_raw + rdata_raw_size + (1ull << 24) > 0xFFFFFFFFull) return "the blob makes the image larger than 4 GiB";
  out.reserve(rdata_raw + rdata_raw_size + (1 << 20));
  out.insert(out.end(), build.blob, build.blob + build.blob_size);
  out.resize(rdata_raw + rdata_raw_size, 0);

  uint32_t rsrc_rva = static_cast<uint32_t>(AlignUp(rdata_rva + rdata_size, layout.section_alignment));
  std::vector<uint8_t> rsrc = ResourceSection(build.resources, rsrc_rva);
  uint32_t rsrc_raw = static_cast<uint32_t>(out.size());
  uint32_t rsrc_raw_size = static_cast<uint32_t>(AlignUp(rsrc.size(), layout.file_alignment));
  out.insert(out.end(), rsrc.begin(), rsrc.end());
  out.resize(rsrc_raw + rsrc_raw_size, 0);

  uint32_t reloc_rva = static_cast<uint32_t>(AlignUp(rsrc_rva + rsrc.size(), layout.section_alignment));
  uint32_t reloc_raw = static_cast<uint32_t>(out.size());
  uint32_t reloc_raw_size = static_cast<uint32_t>(AlignUp(image.reloc_size, layout.file_alignment));
  out.insert(out.end(), image.reloc, image.reloc + image.reloc_size);
  out.resize(reloc_raw + reloc_raw_size, 0);

  Put32(out, layout.rdata + 8, static_cast<uint32_t>(rdata_size));
  Put32(out, layout.rdata + 16, static_cast<uint32_t>(rdata_raw_size));
  uint32_t fields[2][4] = {{static_cast<uint32_t>(rsrc.size()), rsrc_rva, rsrc_raw_size, rsrc_raw},
                           {image.reloc_size, reloc_rva, reloc_raw_size, reloc_raw}};
  size_t headers[2] = {layout.rsrc, layout.reloc};
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 4; ++i) Put32(out, headers[s] + 8 + 4 * i, fields[s][i]);
  // Size of initialised data: the raw sizes of the sections that hold it.
  uint32_t initialised = 0;
  for (unsigned i = 0; i < layout.sections; ++i) {
    size_t at = layout.table + 40 * i;
    if (U32(&out[at + 36]) & kInitialisedData) initialised += U32(&out[at + 16]);
  }
  Put32(out, layout.optional + 8, initialised);
  Put32(out, layout.optional + 56,
        static_cast<uint32_t>(AlignUp(reloc_rva + static_cast<uint64_t>(image.reloc_size), layout.section_alignment)));
  Put32(out, layout.optional + 112 + 8 * 2, rsrc_rva);
  Put32(out, layout.optional + 112 + 8 * 2 + 4, static_cast<uint32_t>(rsrc.size()));
  Put32(out, layout.optional + 112 + 8 * 5, reloc_rva);
  Put32(out, layout.optional + 112 + 8 * 5 + 4, image.reloc_size);

  size_t stamp = layout.coff + 4, checksum = layout.optional + 64;
  uint32_t stamp_value = 0;
  why = TimeStamp(build, out, stamp, checksum, stamp_value);
  if (!why.empty()) return why;
  Put32(out, stamp, stamp_value);
  Put32(out, checksum, PeChecksum(out, checksum));
  return "";
}

}  // namespace bundle
