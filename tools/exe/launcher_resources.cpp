// The resources of a launcher executable and the section that holds them:
// the bytes build/resources/make-resources and the resource compiler give
// for the same texts and icon, so that a written launcher equals a linked one.
#include <algorithm>
#include <cstring>

#include "bundle_tool.h"
#include "exe/launcher_write.h"

namespace bundle {

namespace {

constexpr uint16_t kIcon = 3, kGroupIcon = 14, kVersion = 16, kManifest = 24;

void Add16(std::vector<uint8_t>& out, uint32_t value) {
  out.resize(out.size() + 2);
  PutLittleEndian16(&out[out.size() - 2], static_cast<uint16_t>(value));
}
void Add32(std::vector<uint8_t>& out, uint32_t value) {
  out.resize(out.size() + 4);
  PutLittleEndian32(&out[out.size() - 4], value);
}
void Pad(std::vector<uint8_t>& out, size_t alignment) {
  while (out.size() % alignment) out.push_back(0);
}

// Texts of the deliverables' products: their own description; any other
// product gets a generic one.
struct KnownProduct {
  const char* name;
  const char* description;
};
const KnownProduct kKnownProducts[] = {
    {"Halvaren", "Halvaren, single-file edition"},
    {"Morrowquill", "Morrowquill, single-file edition"},
};

// The longest a node of the version block can be: its length is 16-bit.
constexpr size_t kVersionNodeLimit = 0xFFFF;

// One node of the version block: length, value length, type, key, value and
// children, each part on a 4-byte boundary; the length covers the node up to
// the end of its last child, not the padding after it. A node longer than
// kVersionNodeLimit cannot be written: *longest keeps the longest node so far.
std::vector<uint8_t> Node(const std::string& key, const std::vector<uint8_t>& value, uint16_t value_length,
                          uint16_t type, size_t* longest, const std::vector<std::vector<uint8_t>>& children = {}) {
  std::vector<uint8_t> body;
  Add16(body, 0);
  Add16(body, value_length);
  Add16(body, type);
  for (char c : key) Add16(body, static_cast<uint8_t>(c));
  Add16(body, 0);
  Pad(body, 4);
  body.insert(body.end(), value.begin(), value.end());
  for (const auto& child : children) {
    Pad(body, 4);
    body.insert(body.end(), child.begin(), child.end());
  }
  body[0] = static_cast<uint8_t>(body.size());
  body[1] = static_cast<uint8_t>(body.size() >> 8);
  *longest = std::max(*longest, body.size());
  return body;
}

// A string entry of valid UTF-8. Its value length counts UTF-16 units, the
// NUL included (within the node's length whenever that fits).
std::vector<uint8_t> StringNode(const std::string& key, const std::string& text, size_t* longest) {
  std::u16string units;
  Utf8ToUtf16(text, units);
  std::vector<uint8_t> value;
  for (char16_t unit : units) Add16(value, unit);
  Add16(value, 0);
  return Node(key, value, static_cast<uint16_t>(units.size() + 1), 1, longest);
}

// The version block's entries for `texts`, whose version is X.Y.Z.
void VersionEntries(const ResourceTexts& texts, uint16_t numbers[4],
                    std::vector<std::pair<std::string, std::string>>& strings) {
  size_t start = 0;
  for (int i = 0; i < 4; ++i) numbers[i] = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = texts.version.find('.', start);
    numbers[i] = static_cast<uint16_t>(std::stoul(texts.version.substr(start, dot - start)));
    start = dot + 1;
  }
  std::string dotted = texts.version + ".0";
  std::string description = texts.description;
  if (description.empty()) {
    description = texts.product + " single-file launcher";
    for (const KnownProduct& known : kKnownProducts)
      if (texts.product == known.name) description = known.description;
  }
  strings = {{"CompanyName", texts.company_name},  {"ProductName", texts.product},
             {"LegalCopyright", texts.copyright},  {"ProductVersion", dotted},
             {"FileVersion", dotted},              {"OriginalFilename", texts.product + ".exe"},
             {"InternalName", texts.product},      {"FileDescription", description},
             {"Comments", texts.comments}};
  strings.erase(std::remove_if(strings.begin(), strings.end(), [](const auto& s) { return s.second.empty(); }),
                strings.end());
}

// The images of a checked .ico, each as it is in the file, and its group:
// the file's own directory entries with the byte counts and identifiers.
void IconFileResources(const std::vector<uint8_t>& file, std::vector<Resource>& resources) {
  uint16_t count = LittleEndian16(&file[4]);
  std::vector<uint8_t> group;
  Add16(group, 0);
  Add16(group, 1);
  Add16(group, count);
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = &file[6 + 16u * i];
    uint32_t size = LittleEndian32(entry + 8), offset = LittleEndian32(entry + 12);
    resources.push_back({kIcon, static_cast<uint16_t>(i + 1), {file.begin() + offset, file.begin() + offset + size}});
    group.insert(group.end(), entry, entry + 8);
    Add32(group, size);
    Add16(group, i + 1);
  }
  resources.push_back({kGroupIcon, 1, group});
}

// Drawn images, all 32 bits deep, and their group: 256 pixels is stored as 0.
void DrawnIconResources(const std::vector<std::vector<uint8_t>>& images, std::vector<Resource>& resources) {
  std::vector<uint8_t> group;
  Add16(group, 0);
  Add16(group, 1);
  Add16(group, static_cast<uint32_t>(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    const std::vector<uint8_t>& png = images[i];
    uint32_t side = png.size() >= 24 ? (png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19]) : 0;
    uint8_t stored = side >= 256 ? 0 : static_cast<uint8_t>(side);
    resources.push_back({kIcon, static_cast<uint16_t>(i + 1), png});
    group.insert(group.end(), {stored, stored, 0, 0});
    Add16(group, 0);
    Add16(group, 32);
    Add32(group, static_cast<uint32_t>(png.size()));
    Add16(group, static_cast<uint32_t>(i + 1));
  }
  resources.push_back({kGroupIcon, 1, group});
}

}  // namespace

std::string VersionBlock(const uint16_t numbers[4], const std::vector<std::pair<std::string, std::string>>& strings,
                         std::vector<uint8_t>& block) {
  std::u16string units;
  for (const auto& entry : strings)
    if (!Utf8ToUtf16(entry.second, units)) return "the " + entry.first + " text is not valid UTF-8";
  size_t longest = 0;
  uint32_t ms = static_cast<uint32_t>(numbers[0]) << 16 | numbers[1];
  uint32_t ls = static_cast<uint32_t>(numbers[2]) << 16 | numbers[3];
  std::vector<uint8_t> fixed;
  for (uint32_t v : {0xFEEF04BDu, 0x00010000u, ms, ls, ms, ls, 0x3Fu, 0u, 0x4u, 0x1u, 0u, 0u, 0u}) Add32(fixed, v);
  std::vector<std::vector<uint8_t>> entries;
  for (const auto& entry : strings) entries.push_back(StringNode(entry.first, entry.second, &longest));
  std::vector<uint8_t> table = Node("000004b0", {}, 0, 1, &longest, entries);
  std::vector<uint8_t> string_info = Node("StringFileInfo", {}, 0, 1, &longest, {table});
  std::vector<uint8_t> translation = Node("Translation", {0x00, 0x00, 0xB0, 0x04}, 4, 0, &longest);
  std::vector<uint8_t> var_info = Node("VarFileInfo", {}, 0, 1, &longest, {translation});
  block = Node("VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), 0, &longest, {string_info, var_info});
  if (longest > kVersionNodeLimit) {
    block.clear();
    return "the version block would be " + std::to_string(longest) + " bytes, and its lengths are 16-bit (at most " +
           std::to_string(kVersionNodeLimit) + ")";
  }
  return "";
}

std::string ResourceTextsFault(const ResourceTexts& texts) {
  // The texts the user gives, by option; --product and --version have their own checks.
  const std::pair<const char*, const std::string*> options[] = {
      {"--description", &texts.description}, {"--company-name", &texts.company_name},
      {"--copyright", &texts.copyright},     {"--comments", &texts.comments}};
  std::u16string units;
  for (const auto& option : options)
    if (!Utf8ToUtf16(*option.second, units)) return std::string(option.first) + " must be valid UTF-8";
  uint16_t numbers[4];
  std::vector<std::pair<std::string, std::string>> strings;
  VersionEntries(texts, numbers, strings);
  std::vector<uint8_t> block;
  std::string why = VersionBlock(numbers, strings, block);
  if (why.empty()) return "";
  // The options' texts, longest first (a default copyright repeats the company's name).
  std::vector<std::pair<size_t, const char*>> given;
  for (const auto& option : options)
    if (!option.second->empty()) given.push_back({option.second->size(), option.first});
  std::stable_sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string texts_named;
  for (const auto& text : given)
    texts_named += (texts_named.empty() ? "" : ", ") + std::string(text.second) + " (" + std::to_string(text.first) +
                   " bytes)";
  return "the texts do not fit the executable's version information: " + why + "; shorten " + texts_named;
}

std::string LauncherResources(const ResourceTexts& texts, std::vector<Resource>& resources) {
  resources.clear();
  std::string why = ResourceTextsFault(texts);
  if (!why.empty()) return why;
  if (!texts.icon_file.empty()) {
    IconFileResources(texts.icon_file, resources);
  } else {
    std::vector<std::vector<uint8_t>> images;
    if (!EmbeddedProductIcons(texts.product, images)) {
      std::vector<uint8_t> tables = EmbeddedIconTables();
      why = DrawGenericIcons(texts.product, tables.data(), tables.size(), images);
      if (!why.empty()) return why;
    }
    DrawnIconResources(images, resources);
  }
  uint16_t numbers[4];
  std::vector<std::pair<std::string, std::string>> strings;
  VersionEntries(texts, numbers, strings);
  std::vector<uint8_t> block;
  why = VersionBlock(numbers, strings, block);
  if (!why.empty()) return why;
  resources.push_back({kVersion, 1, block});
  resources.push_back({kManifest, 1, EmbeddedManifest()});
  return "";
}

uint64_t ResourceSectionSize(const std::vector<Resource>& resources) {
  std::vector<uint16_t> types;
  for (const Resource& r : resources) types.push_back(r.type);
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  uint64_t size = 16 + 8 * types.size() + types.size() * 16 + resources.size() * (8 + 16 + 8 + 16);
  for (const Resource& r : resources) size = (size + r.data.size() + 7) & ~static_cast<uint64_t>(7);
  return size;
}

std::vector<uint8_t> ResourceSection(std::vector<Resource> resources, uint32_t rva) {
  std::stable_sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
    return a.type != b.type ? a.type < b.type : a.id < b.id;
  });
  // Three levels (type, identifier, language), every entry by number; each
  // directory is followed by those of its entries, depth first.
  std::vector<uint16_t> types;
  for (const Resource& r : resources)
    if (types.empty() || types.back() != r.type) types.push_back(r.type);
  size_t directories = 16 + 8 * types.size();
  for (uint16_t type : types) {
    size_t count = std::count_if(resources.begin(), resources.end(), [&](const Resource& r) { return r.type == type; });
    directories += 16 + 8 * count + count * (16 + 8);
  }
  size_t entries_at = directories;
  size_t data_at = entries_at + 16 * resources.size();

  std::vector<uint8_t> out;
  auto directory = [&](size_t count) {
    for (int i = 0; i < 6; ++i) Add16(out, 0);  // characteristics, time stamp, versions
    Add16(out, 0);                             // named entries
    Add16(out, static_cast<uint32_t>(count));  // numbered entries
  };
  directory(types.size());
  size_t type_entries = out.size();
  out.resize(out.size() + 8 * types.size());
  size_t next_entry = 0;
  for (size_t t = 0; t < types.size(); ++t) {
    PutLittleEndian32(&out[type_entries + 8 * t], types[t]);
    PutLittleEndian32(&out[type_entries + 8 * t + 4], 0x80000000u | static_cast<uint32_t>(out.size()));
    size_t first = next_entry;
    size_t count = 0;
    while (first + count < resources.size() && resources[first + count].type == types[t]) ++count;
    directory(count);
    size_t id_entries = out.size();
    out.resize(out.size() + 8 * count);
    for (size_t i = 0; i < count; ++i) {
      PutLittleEndian32(&out[id_entries + 8 * i], resources[first + i].id);
      PutLittleEndian32(&out[id_entries + 8 * i + 4], 0x80000000u | static_cast<uint32_t>(out.size()));
      directory(1);
      Add32(out, 0);  // the neutral language
      Add32(out, static_cast<uint32_t>(entries_at + 16 * (first + i)));
    }
    next_entry += count;
  }
  // Data entries, then the data, each piece on an 8-byte boundary.
  size_t at = data_at;
  for (const Resource& r : resources) {
    Add32(out, rva + static_cast<uint32_t>(at));
    Add32(out, static_cast<uint32_t>(r.data.size()));
    Add32(out, 0);
    Add32(out, 0);
    at = (at + r.data.size() + 7) & ~static_cast<size_t>(7);
  }
  for (const Resource& r : resources) {
    out.insert(out.end(), r.data.begin(), r.data.end());
    Pad(out, 8);
  }
  return out;
}

}  // namespace bundle
