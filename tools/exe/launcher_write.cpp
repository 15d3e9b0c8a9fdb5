// Writing a launcher executable from a recorded image: the bytes a link of the
// launcher around the same texts, blob and resources gives (build/link-launcher
// with build/pe-fixup), without the link.
//
// The image holds the linked file up to the blob. Everything in it is fixed
// by build/launcher.ld but for the slots, the mode record and BundleLength,
// which are filled here; what follows (the blob, the rest of .rdata, .rsrc and
// .reloc) is laid out as the linker does, and the headers that describe it
// are set to match.
#include <algorithm>
#include <cstring>

#include "build/launcher_slots.h"
#include "bundle_tool.h"
#include "exe/launcher_write.h"

namespace bundle {

namespace {

uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

constexpr uint32_t kInitialisedData = 0x40;

// The headers of the image that the writer sets.
struct Layout {
  PeImage pe;                             // as the image's first part has them
  size_t rdata = 0, rsrc = 0, reloc = 0;  // offsets of their section headers
};

std::string ReadLayout(const LauncherImage& image, Layout& layout) {
  std::string why = ReadPeHeaders(image.prefix, image.blob_offset, layout.pe);
  if (!why.empty()) return why;
  const PeImage& pe = layout.pe;
  if (pe.magic != kPe32PlusMagic || pe.optional_size < kOptionalSizeWithDirectories) return "headers cut short";
  if (pe.file_alignment == 0 || pe.section_alignment == 0) return "an alignment of 0";
  // .rdata, .rsrc and .reloc are the last three sections, in this order.
  size_t count = pe.sections.size();
  if (count < 3) return "fewer than three sections";
  const char* names[3] = {".rdata", ".rsrc", ".reloc"};
  size_t* headers[3] = {&layout.rdata, &layout.rsrc, &layout.reloc};
  for (int i = 0; i < 3; ++i) {
    const PeSection& section = pe.sections[count - 3 + i];
    if (section.name != names[i]) return std::string("the sections do not end with ") + names[i];
    *headers[i] = section.header_offset;
  }
  const PeSection& rdata = pe.sections[count - 3];
  if (image.blob_offset < rdata.raw_offset || image.blob_rva != rdata.rva + (image.blob_offset - rdata.raw_offset))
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
  PutLittleEndian32(&out[stamp], 0);
  PutLittleEndian32(&out[checksum], 0);
  std::string hex = Sha256Hex(out.data(), out.size());
  uint32_t first = static_cast<uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
  // The digest's first four bytes, read as a little-endian number.
  value = ((first & 0xFF) << 24 | (first & 0xFF00) << 8 | (first >> 8 & 0xFF00) | first >> 24) & 0x7FFFFFFF;
  return "";
}

// Every size and offset the headers will hold is 32-bit: "" when the whole
// image (the blob in .rdata, .rsrc and .reloc after it) keeps within that, in
// the file and in memory, or the refusal naming the limit. Checked before the
// image is written, so that nothing is cut by a cast.
std::string SizesFault(const LauncherImage& image, const LauncherBuild& build, const PeImage& pe,
                       const PeSection& rdata) {
  constexpr uint64_t kLimit = 0xFFFFFFFFull;
  for (const Resource& r : build.resources)
    if (r.data.size() > kLimit)
      return "a resource of " + std::to_string(r.data.size()) + " bytes is past the 4 GiB (32-bit) size of a resource";
  uint64_t file_alignment = pe.file_alignment, section_alignment = pe.section_alignment;
  uint64_t rdata_size = AlignUp(image.blob_offset - rdata.raw_offset + static_cast<uint64_t>(build.blob_size), 16);
  uint64_t rsrc_size = ResourceSectionSize(build.resources);
  uint64_t file_end = AlignUp(rdata.raw_offset + rdata_size, file_alignment) + AlignUp(rsrc_size, file_alignment) +
                      AlignUp(image.reloc_size, file_alignment);
  uint64_t rsrc_rva = AlignUp(rdata.rva + rdata_size, section_alignment);
  uint64_t image_end = AlignUp(AlignUp(rsrc_rva + rsrc_size, section_alignment) + image.reloc_size, section_alignment);
  uint64_t largest = std::max(file_end, image_end);
  if (largest > kLimit)
    return "the executable would be " + std::to_string(largest >> 20) + " MiB (the packed folder " +
           std::to_string(build.blob_size >> 20) + " MiB, resources " + std::to_string(rsrc_size >> 20) +
           " MiB), past the 4 GiB that the 32-bit sizes and offsets of a Windows image can describe";
  return "";
}

}  // namespace

std::string WriteLauncher(const LauncherImage& image, const LauncherBuild& build, std::vector<uint8_t>& out) {
  Layout layout;
  std::string why = ReadLayout(image, layout);
  if (!why.empty()) return "the launcher image is damaged: " + why;
  const PeImage& pe = layout.pe;
  const PeSection& rdata = pe.sections[pe.sections.size() - 3];
  why = SizesFault(image, build, pe, rdata);
  if (!why.empty()) return why;
  out.assign(image.prefix, image.prefix + image.blob_offset);

  const std::string* texts[4] = {&build.company, &build.product, &build.version, &build.folder_template};
  const char* what[4] = {"company text", "product text", "version text", "folder template"};
  for (int i = 0; i < 4; ++i) {
    why = FillSlot(out, image.slots[i], *texts[i], what[i]);
    if (!why.empty()) return why;
  }
  if (image.cached) {
    std::string record =
        std::string(kLauncherModeTag, sizeof kLauncherModeTag) + "cached" + '\0' + build.folder_template + '\0';
    if (record.size() > image.record_capacity)
      return "the folder template takes at most " +
             std::to_string(image.record_capacity - (record.size() - build.folder_template.size())) +
             " bytes of UTF-8";
    memset(&out[image.record_offset], 0, image.record_capacity);
    memcpy(&out[image.record_offset], record.data(), record.size());
  }
  if (image.length_width == 4 && build.blob_size > 0xFFFFFFFFull)
    return "the blob is larger than this launcher can carry (4 GiB)";
  for (uint32_t i = 0; i < image.length_width; ++i)
    out[image.length_offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(build.blob_size) >> (8 * i));

  // The blob ends .rdata; the assembler rounds its section to 16 bytes.
  uint32_t rdata_raw = rdata.raw_offset, rdata_rva = rdata.rva;
  uint64_t rdata_size = AlignUp(image.blob_offset - rdata_raw + static_cast<uint64_t>(build.blob_size), 16);
  uint64_t rdata_raw_size = AlignUp(rdata_size, pe.file_alignment);
  out.reserve(rdata_raw + rdata_raw_size + (1 << 20));
  out.insert(out.end(), build.blob, build.blob + build.blob_size);
  out.resize(rdata_raw + rdata_raw_size, 0);

  uint32_t rsrc_rva = static_cast<uint32_t>(AlignUp(rdata_rva + rdata_size, pe.section_alignment));
  std::vector<uint8_t> rsrc = ResourceSection(build.resources, rsrc_rva);
  uint32_t rsrc_raw = static_cast<uint32_t>(out.size());
  uint32_t rsrc_raw_size = static_cast<uint32_t>(AlignUp(rsrc.size(), pe.file_alignment));
  out.insert(out.end(), rsrc.begin(), rsrc.end());
  out.resize(rsrc_raw + rsrc_raw_size, 0);

  uint32_t reloc_rva = static_cast<uint32_t>(AlignUp(rsrc_rva + rsrc.size(), pe.section_alignment));
  uint32_t reloc_raw = static_cast<uint32_t>(out.size());
  uint32_t reloc_raw_size = static_cast<uint32_t>(AlignUp(image.reloc_size, pe.file_alignment));
  out.insert(out.end(), image.reloc, image.reloc + image.reloc_size);
  out.resize(reloc_raw + reloc_raw_size, 0);

  PutLittleEndian32(&out[layout.rdata + kSectionVirtualSize], static_cast<uint32_t>(rdata_size));
  PutLittleEndian32(&out[layout.rdata + kSectionRawSize], static_cast<uint32_t>(rdata_raw_size));
  uint32_t fields[2][4] = {{static_cast<uint32_t>(rsrc.size()), rsrc_rva, rsrc_raw_size, rsrc_raw},
                           {image.reloc_size, reloc_rva, reloc_raw_size, reloc_raw}};
  size_t headers[2] = {layout.rsrc, layout.reloc};
  const size_t order[4] = {kSectionVirtualSize, kSectionRva, kSectionRawSize, kSectionRawOffset};
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 4; ++i) PutLittleEndian32(&out[headers[s] + order[i]], fields[s][i]);
  // Size of initialised data: the raw sizes of the sections that hold it
  // (the last three's as just set).
  uint32_t initialised = 0;
  for (const PeSection& section : pe.sections) {
    size_t at = section.header_offset;
    if (LittleEndian32(&out[at + kSectionCharacteristics]) & kInitialisedData)
      initialised += LittleEndian32(&out[at + kSectionRawSize]);
  }
  size_t optional = pe.optional_offset;
  PutLittleEndian32(&out[optional + kOptionalInitialisedDataSize], initialised);
  uint64_t image_end = reloc_rva + static_cast<uint64_t>(image.reloc_size);
  PutLittleEndian32(&out[optional + kOptionalImageSize],
                    static_cast<uint32_t>(AlignUp(image_end, pe.section_alignment)));
  size_t resources = optional + kOptionalDirectories + 8 * kResourceDirectory;
  size_t relocations = optional + kOptionalDirectories + 8 * kRelocationDirectory;
  PutLittleEndian32(&out[resources], rsrc_rva);
  PutLittleEndian32(&out[resources + 4], static_cast<uint32_t>(rsrc.size()));
  PutLittleEndian32(&out[relocations], reloc_rva);
  PutLittleEndian32(&out[relocations + 4], image.reloc_size);

  size_t stamp = pe.header_offset + kPeTimeStamp, checksum = pe.checksum_offset;
  uint32_t stamp_value = 0;
  why = TimeStamp(build, out, stamp, checksum, stamp_value);
  if (!why.empty()) return why;
  PutLittleEndian32(&out[stamp], stamp_value);
  PutLittleEndian32(&out[checksum], PeChecksum(out, checksum));
  return "";
}

}  // namespace bundle
