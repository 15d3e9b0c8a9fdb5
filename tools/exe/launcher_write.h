// Writing a launcher executable without a compiler or linker: a launcher
// image recorded by the cross build (build/record-launcher-images), filled
// in with one build's texts, blob and resources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bundle {

// One launcher variant as build/record-launcher-images records it.
struct LauncherImage {
  bool cached = false;
  bool shell_import = false;  // the deliverables' form: SHELL32 imported (default mode, GUI)
  uint32_t subsystem = 0;  // 2 GUI, 3 console
  struct Slot {
    uint32_t offset = 0, capacity = 0;  // file offset; UTF-16 units, NUL included
  } slots[4];                           // company, product, version, template
  uint32_t record_offset = 0, record_capacity = 0;  // the mode record (cached only)
  uint32_t length_offset = 0, length_width = 0;     // BundleLength in the code
  uint32_t blob_offset = 0, blob_rva = 0;
  const uint8_t* prefix = nullptr;  // the linked file up to the blob
  const uint8_t* reloc = nullptr;   // .reloc's contents
  uint32_t reloc_size = 0;
};
enum LauncherSlot { kSlotCompany = 0, kSlotProduct, kSlotVersion, kSlotTemplate };

// Reads a recorded image: "" or why it is damaged. `image` points into `data`,
// which must outlive it.
std::string ParseLauncherImage(const uint8_t* data, size_t size, LauncherImage& image);

// The embedded image of one variant; "" or why it is missing or damaged.
// `shell_import` asks for the deliverables' form, which exists for the
// default mode's GUI program only; `splash`, the GUI launcher that shows a
// splash.
std::string EmbeddedLauncherImage(bool cached, bool console, bool shell_import, LauncherImage& image,
                                  bool splash = false);
// True when this tool was built with the launcher images.
bool HasEmbeddedLauncherImages();
// The images drawn for a product that has icons of its own (the
// deliverables'), in the order of their sizes; false for any other product.
bool EmbeddedProductIcons(const std::string& product, std::vector<std::vector<uint8_t>>& images);
// The application manifest every launcher carries.
std::vector<uint8_t> EmbeddedManifest();
// What the generic icon's every size shares (build/resources/record-icon-tables).
std::vector<uint8_t> EmbeddedIconTables();
// The generic icon of `product` in every size, as PNG images, from `tables`.
// "" or why it cannot be drawn.
std::string DrawGenericIcons(const std::string& product, const uint8_t* tables, size_t tables_size,
                             std::vector<std::vector<uint8_t>>& images);

// One resource of the executable: type, identifier, bytes (language neutral).
struct Resource {
  uint16_t type = 0, id = 0;
  std::vector<uint8_t> data;
};

// The .rsrc section of resources sorted by type and identifier, for a section
// that starts at `rva`: directories, data entries, then the data, each on an
// 8-byte boundary, as the resource compiler and the linker lay it out.
// The caller checks first that the section and its offsets fit 32 bits
// (ResourceSectionSize).
std::vector<uint8_t> ResourceSection(std::vector<Resource> resources, uint32_t rva);
// The size ResourceSection gives for `resources`, computed without writing it.
uint64_t ResourceSectionSize(const std::vector<Resource>& resources);

// What a launcher build puts into its resources, as the user gave it.
struct ResourceTexts {
  std::string product, version;  // version X.Y.Z
  std::string description;       // "" for the product's default
  std::string company_name, copyright, comments;  // "" leaves the entry out
  std::vector<uint8_t> icon_file;                 // a checked .ico, or empty
};
// The icons (the .ico's images, or those drawn for the product), the icon
// group, the version block and the manifest. "" or why they cannot be made.
std::string LauncherResources(const ResourceTexts& texts, std::vector<Resource>& resources);
// "" when every text of `texts` (version X.Y.Z, product checked apart) can go
// whole into the version block; otherwise the refusal, naming the option:
// invalid UTF-8, or a block past the 16-bit lengths of its nodes.
std::string ResourceTextsFault(const ResourceTexts& texts);
// The version block (RT_VERSION) of `numbers` and the (key, text) entries, in
// UTF-8, into `block`: "" or why it cannot be written whole (a text that is
// not UTF-8, a node longer than its 16-bit length can say).
std::string VersionBlock(const uint16_t numbers[4], const std::vector<std::pair<std::string, std::string>>& strings,
                         std::vector<uint8_t>& block);

// The largest executable the packer writes. Windows refuses an image
// (SizeOfImage) of 2 GB or more and loads were seen failing above about
// 1.8 GB, so the image stays below 1.75 GiB; and one file below 4 GiB, what
// the 32-bit offsets of a Windows image can reach.
constexpr uint64_t kMaxImageSize = 0x70000000, kMaxExecutableFileSize = uint64_t{1} << 32;
struct SizeLimits {
  uint64_t image = kMaxImageSize, file = kMaxExecutableFileSize;  // each must stay below
};

// The blob's bytes, piece by piece in order, to `piece`: "" or why not.
using BlobPieces = std::function<std::string(const std::function<std::string(const uint8_t*, size_t)>& piece)>;

// One launcher's texts, blob and resources.
struct LauncherBuild {
  std::string company, product, version, folder_template;  // UTF-8
  uint64_t blob_size = 0;
  BlobPieces blob;  // gives blob_size bytes
  std::vector<Resource> resources;
  std::string source_date_epoch;  // SOURCE_DATE_EPOCH, or "" when unset
  bool source_date_epoch_set = false;
  uint64_t stack_reserve = 0;  // the main thread's, in bytes; 0 keeps the image's
  SizeLimits limits;
};

// The sizes of the executable a build gives, computed before anything is
// written (64-bit: nothing is cut to the headers' 32 bits here).
struct LauncherSizes {
  uint64_t image = 0;  // SizeOfImage
  uint64_t file = 0;
  uint64_t rsrc = 0;   // the resource section's own size
};
// "" and the sizes, or why the image cannot be read.
std::string ComputeLauncherSizes(const LauncherImage& image, const LauncherBuild& build, LauncherSizes& sizes);
// "" when the sizes keep below the limits; otherwise the refusal, naming the
// limit and the size the executable would need.
std::string LauncherSizesFault(const LauncherSizes& sizes, uint64_t blob_size, const SizeLimits& limits);

// Where the executable goes: its bytes in order (`append`), then the few
// header bytes that depend on all of them (`patch`, at a file offset).
struct ImageSink {
  std::function<std::string(const uint8_t*, size_t)> append;
  std::function<std::string(uint64_t, const uint8_t*, size_t)> patch;
};

// The finished executable: slots, mode record, BundleLength and the stack
// reserve filled in, the blob at the end of .rdata, .rsrc and .reloc after
// it, headers, time stamp and checksum set. The blob passes through in
// pieces: memory does not grow with it. Nothing is written when the build is
// refused (its sizes included). "" or why it cannot be written.
std::string WriteLauncher(const LauncherImage& image, const LauncherBuild& build, const ImageSink& sink);

}  // namespace bundle
