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
#include <cstdio>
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

// SOURCE_DATE_EPOCH's value, or "" when it is unset: checked before
// anything is written.
std::string EpochStamp(const LauncherBuild& build, uint32_t& value) {
  if (!build.source_date_epoch_set) return "";
  const std::string& epoch = build.source_date_epoch;
  if (epoch.empty() || epoch.size() > 10 || epoch.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(epoch) > 0xFFFFFFFFull)
    return "SOURCE_DATE_EPOCH must be seconds since 1970 that fit 32 bits, not '" + epoch + "'";
  value = static_cast<uint32_t>(std::stoull(epoch));
  return "";
}

// The PE checksum's sum of 16-bit little-endian words, over bytes given in
// order from offset 0: each byte counts by the parity of its offset.
class ChecksumSum {
 public:
  void Add(const uint8_t* p, size_t n) {
    if ((at_ & 1) && n) {
      total_ += uint64_t{*p} << 8;
      ++p, --n, ++at_;
    }
    size_t even = n & ~static_cast<size_t>(1);
    for (size_t i = 0; i < even; i += 2) total_ += p[i] | static_cast<uint32_t>(p[i + 1]) << 8;
    if (n & 1) total_ += p[n - 1];
    at_ += n;
  }
  // A byte counted as zero so far, set to `value` at `offset`.
  void Set(uint64_t offset, uint8_t value) { total_ += uint64_t{value} << (8 * (offset & 1)); }
  // The checksum of a file of `at_` bytes whose checksum field counted zero.
  uint32_t Checksum() const {
    uint64_t total = total_;
    while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
    return static_cast<uint32_t>(total + ((at_ + 1) & ~uint64_t{1}));
  }
  uint64_t size() const { return at_; }

 private:
  uint64_t total_ = 0, at_ = 0;
};

// Where the sections after the blob go, from the blob's size and the
// resource section's.
struct Placement {
  uint64_t rdata_size, rdata_raw_size, rsrc_rva, rsrc_raw, rsrc_raw_size, reloc_rva, reloc_raw, reloc_raw_size;
  uint64_t image_size, file_size;
};

Placement Place(const LauncherImage& image, const PeImage& pe, const PeSection& rdata, uint64_t blob_size,
                uint64_t rsrc_size) {
  Placement p;
  // The blob ends .rdata; the assembler rounds its section to 16 bytes.
  p.rdata_size = AlignUp(image.blob_offset - rdata.raw_offset + blob_size, 16);
  p.rdata_raw_size = AlignUp(p.rdata_size, pe.file_alignment);
  p.rsrc_rva = AlignUp(rdata.rva + p.rdata_size, pe.section_alignment);
  p.rsrc_raw = rdata.raw_offset + p.rdata_raw_size;
  p.rsrc_raw_size = AlignUp(rsrc_size, pe.file_alignment);
  p.reloc_rva = AlignUp(p.rsrc_rva + rsrc_size, pe.section_alignment);
  p.reloc_raw = p.rsrc_raw + p.rsrc_raw_size;
  p.reloc_raw_size = AlignUp(image.reloc_size, pe.file_alignment);
  p.image_size = AlignUp(p.reloc_rva + image.reloc_size, pe.section_alignment);
  p.file_size = p.reloc_raw + p.reloc_raw_size;
  return p;
}

std::string MiB(uint64_t bytes) {
  char text[64];
  if (bytes < (1u << 20))
    snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  else
    snprintf(text, sizeof text, "%.1f MiB (%llu bytes)", bytes / 1048576.0, static_cast<unsigned long long>(bytes));
  return text;
}

}  // namespace

std::string ComputeLauncherSizes(const LauncherImage& image, const LauncherBuild& build, LauncherSizes& sizes) {
  Layout layout;
  std::string why = ReadLayout(image, layout);
  if (!why.empty()) return "the launcher image is damaged: " + why;
  const PeImage& pe = layout.pe;
  sizes.rsrc = ResourceSectionSize(build.resources);
  Placement p = Place(image, pe, pe.sections[pe.sections.size() - 3], build.blob_size, sizes.rsrc);
  sizes.image = p.image_size;
  sizes.file = p.file_size;
  return "";
}

std::string LauncherSizesFault(const LauncherSizes& sizes, uint64_t blob_size, const SizeLimits& limits) {
  std::string parts = " for the packed application's " + MiB(blob_size) + ", the resources' " + MiB(sizes.rsrc) +
                      " and the launcher's code";
  if (sizes.image >= limits.image)
    return "the executable's image would be " + MiB(sizes.image) + parts + "; an image must stay below " +
           MiB(limits.image) + ", since Windows refuses to start larger ones (its limit is 2 GB, and loads fail "
           "above about 1.8 GB). Leave large data files out of the folder, or try a higher --level if they compress";
  if (sizes.file >= limits.file)
    return "the executable would be " + MiB(sizes.file) + parts + "; one executable file must stay below " +
           MiB(limits.file) + ", what the 32-bit offsets of a Windows image can reach";
  return "";
}

std::string WriteLauncher(const LauncherImage& image, const LauncherBuild& build, const ImageSink& sink) {
  Layout layout;
  std::string why = ReadLayout(image, layout);
  if (!why.empty()) return "the launcher image is damaged: " + why;
  const PeImage& pe = layout.pe;
  const PeSection& rdata = pe.sections[pe.sections.size() - 3];
  for (const Resource& r : build.resources)
    if (r.data.size() > 0xFFFFFFFFull)
      return "a resource of " + std::to_string(r.data.size()) + " bytes is past the 4 GiB (32-bit) size of a resource";
  LauncherSizes sizes;
  why = ComputeLauncherSizes(image, build, sizes);
  if (why.empty()) why = LauncherSizesFault(sizes, build.blob_size, build.limits);
  // Whatever limits a test sets, every header field must hold its value.
  if (why.empty() && (sizes.image > 0xFFFFFFFFull || sizes.file > 0xFFFFFFFFull))
    why = LauncherSizesFault(sizes, build.blob_size, SizeLimits{uint64_t{1} << 32, uint64_t{1} << 32});
  if (!why.empty()) return why;
  uint32_t epoch = 0;
  why = EpochStamp(build, epoch);
  if (!why.empty()) return why;

  // The file up to the blob: the image's first part, filled in.
  std::vector<uint8_t> out(image.prefix, image.prefix + image.blob_offset);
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
    out[image.length_offset + i] = static_cast<uint8_t>(build.blob_size >> (8 * i));

  // Below the limits every value fits its 32-bit field.
  std::vector<uint8_t> rsrc = ResourceSection(build.resources, static_cast<uint32_t>(
      AlignUp(rdata.rva + AlignUp(image.blob_offset - rdata.raw_offset + build.blob_size, 16), pe.section_alignment)));
  Placement p = Place(image, pe, rdata, build.blob_size, rsrc.size());
  auto u32 = [](uint64_t value) { return static_cast<uint32_t>(value); };
  PutLittleEndian32(&out[layout.rdata + kSectionVirtualSize], u32(p.rdata_size));
  PutLittleEndian32(&out[layout.rdata + kSectionRawSize], u32(p.rdata_raw_size));
  uint32_t fields[2][4] = {{u32(rsrc.size()), u32(p.rsrc_rva), u32(p.rsrc_raw_size), u32(p.rsrc_raw)},
                           {image.reloc_size, u32(p.reloc_rva), u32(p.reloc_raw_size), u32(p.reloc_raw)}};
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
  if (build.stack_reserve) PutLittleEndian64(&out[optional + kOptionalStackReserve], build.stack_reserve);
  PutLittleEndian32(&out[optional + kOptionalInitialisedDataSize], initialised);
  PutLittleEndian32(&out[optional + kOptionalImageSize], u32(p.image_size));
  size_t resources = optional + kOptionalDirectories + 8 * kResourceDirectory;
  size_t relocations = optional + kOptionalDirectories + 8 * kRelocationDirectory;
  PutLittleEndian32(&out[resources], u32(p.rsrc_rva));
  PutLittleEndian32(&out[resources + 4], u32(rsrc.size()));
  PutLittleEndian32(&out[relocations], u32(p.reloc_rva));
  PutLittleEndian32(&out[relocations + 4], image.reloc_size);
  // The stamp and the checksum are set last: both depend on every byte.
  size_t stamp = pe.header_offset + kPeTimeStamp, checksum = pe.checksum_offset;
  PutLittleEndian32(&out[stamp], 0);
  PutLittleEndian32(&out[checksum], 0);

  Sha256 hash;
  ChecksumSum sum;
  auto emit = [&](const uint8_t* data, size_t size) {
    hash.Update(data, size);
    sum.Add(data, size);
    return sink.append(data, size);
  };
  const std::vector<uint8_t> zeros(4096, 0);
  auto pad_to = [&](uint64_t end) {
    std::string fault;
    while (fault.empty() && sum.size() < end) {
      uint64_t n = end - sum.size() < zeros.size() ? end - sum.size() : zeros.size();
      fault = emit(zeros.data(), static_cast<size_t>(n));
    }
    return fault;
  };
  why = emit(out.data(), out.size());
  uint64_t blob_end = image.blob_offset + build.blob_size;
  if (why.empty())
    why = build.blob([&](const uint8_t* data, size_t size) {
      if (sum.size() + size > blob_end) return std::string("the packed blob grew while it was written");
      return emit(data, size);
    });
  if (why.empty() && sum.size() != blob_end) why = "the packed blob shrank while it was written";
  if (why.empty()) why = pad_to(rdata.raw_offset + p.rdata_raw_size);
  if (why.empty()) why = emit(rsrc.data(), rsrc.size());
  if (why.empty()) why = pad_to(p.rsrc_raw + p.rsrc_raw_size);
  if (why.empty()) why = emit(image.reloc, image.reloc_size);
  if (why.empty()) why = pad_to(p.reloc_raw + p.reloc_raw_size);
  if (!why.empty()) return why;

  // SOURCE_DATE_EPOCH, or 31 bits of the SHA-256 of the file with its stamp
  // and checksum counted as zero: the same inputs give the same stamp.
  uint32_t stamp_value = epoch;
  if (!build.source_date_epoch_set) {
    std::string hex = hash.Hex();
    uint32_t first = static_cast<uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
    // The digest's first four bytes, read as a little-endian number.
    stamp_value = ((first & 0xFF) << 24 | (first & 0xFF00) << 8 | (first >> 8 & 0xFF00) | first >> 24) & 0x7FFFFFFF;
  }
  uint8_t stamp_bytes[4], checksum_bytes[4];
  PutLittleEndian32(stamp_bytes, stamp_value);
  for (int i = 0; i < 4; ++i) sum.Set(stamp + i, stamp_bytes[i]);
  PutLittleEndian32(checksum_bytes, sum.Checksum());
  why = sink.patch(stamp, stamp_bytes, 4);
  if (why.empty()) why = sink.patch(checksum, checksum_bytes, 4);
  return why;
}

}  // namespace bundle
