// Writing a launcher executable without a compiler or linker: a launcher
// image recorded by the cross build (build/record-launcher-images), filled
// in with one build's texts, blob and resources.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One launcher's texts, blob and resources.
struct LauncherBuild {
  std::string company, product, version, folder_template;  // UTF-8
  const uint8_t* blob = nullptr;
  size_t blob_size = 0;
  std::vector<Resource> resources;
  std::string source_date_epoch;  // SOURCE_DATE_EPOCH, or "" when unset
  bool source_date_epoch_set = false;
  uint64_t stack_reserve = 0;  // the main thread's, in bytes; 0 keeps the image's
};

// The finished executable: slots, mode record, BundleLength and the stack
// reserve filled in, the
// blob at the end of .rdata, .rsrc and .reloc after it, headers, time stamp
// and checksum set. "" or why it cannot be written.
std::string WriteLauncher(const LauncherImage& image, const LauncherBuild& build, std::vector<uint8_t>& out);

}  // namespace bundle
