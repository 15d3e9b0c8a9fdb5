// Checking an icon file (.ico) before it becomes the executable's icon.
//
// A .ico is a directory (reserved 0, type 1, a count) of 16-byte entries,
// each pointing at one image in the file: a PNG, or a BMP without its file
// header (a BITMAPINFOHEADER whose height counts the colour and the mask
// rows, so twice the icon's). The build copies each image into one RT_ICON
// resource and the directory into RT_GROUP_ICON; Windows reads nothing else,
// so whatever is checked here is what Explorer will show.
#include <algorithm>
#include <cstring>

#include "bundle_tool.h"

namespace bundle {

namespace {

uint32_t Big32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// "" or what is wrong with one image; `side` is its size in the directory
// (0 meaning 256).
std::string ImageFault(const uint8_t* image, size_t size, unsigned width, unsigned height) {
  if (size >= 8 && memcmp(image, kPngSignature, 8) == 0) {
    if (size < 33 || memcmp(image + 12, "IHDR", 4) != 0) return "a PNG image without its IHDR header";
    uint32_t w = Big32(image + 16), h = Big32(image + 20);
    if (w != width || h != height)
      return "a PNG image of " + std::to_string(w) + "x" + std::to_string(h) + " listed as " +
             std::to_string(width) + "x" + std::to_string(height);
    return "";
  }
  if (size < 40) return "neither a PNG nor a BMP image";
  uint32_t header = LittleEndian32(image);
  if (header != 40 && header != 108 && header != 124) return "neither a PNG nor a BMP image";
  int32_t w = static_cast<int32_t>(LittleEndian32(image + 4)), h = static_cast<int32_t>(LittleEndian32(image + 8));
  uint16_t bits = LittleEndian16(image + 14);
  if (LittleEndian16(image + 12) != 1) return "a BMP image whose planes are not 1";
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    return "a BMP image of " + std::to_string(bits) + " bits per pixel";
  if (w != static_cast<int32_t>(width) || h != 2 * static_cast<int32_t>(height))
    return "a BMP image of " + std::to_string(w) + "x" + std::to_string(h / 2) + " listed as " +
           std::to_string(width) + "x" + std::to_string(height);
  return "";
}

}  // namespace

std::string IconFileFault(const std::vector<uint8_t>& file, std::vector<unsigned>* sizes) {
  if (file.size() < 6 || LittleEndian16(&file[0]) != 0 || LittleEndian16(&file[2]) != 1)
    return "not an icon file (.ico): it does not start with the icon directory (0, 1)";
  uint16_t count = LittleEndian16(&file[4]);
  if (count == 0) return "the icon file holds no image";
  if (file.size() < 6 + 16ull * count) return "the icon file is cut short inside its directory";
  // Each image is copied into a resource of its own: entries that share
  // bytes would multiply one image in the executable, so they are refused.
  std::vector<std::pair<uint32_t, uint16_t>> starts;  // (offset, entry), checked below
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = &file[6 + 16u * i];
    unsigned width = entry[0] ? entry[0] : 256, height = entry[1] ? entry[1] : 256;
    uint32_t size = LittleEndian32(entry + 8), offset = LittleEndian32(entry + 12);
    std::string which = "image " + std::to_string(i + 1) + " (" + std::to_string(width) + "x" +
                        std::to_string(height) + ")";
    if (size == 0 || offset > file.size() || size > file.size() - offset)
      return which + " lies beyond the end of the icon file";
    if (offset < 6 + 16u * count) return which + " overlaps the icon directory";
    std::string why = ImageFault(&file[offset], size, width, height);
    if (!why.empty()) return which + " is " + why;
    if (sizes) sizes->push_back(width);
    starts.push_back({offset, i});
  }
  std::sort(starts.begin(), starts.end());
  for (size_t k = 1; k < starts.size(); ++k) {
    const uint8_t* before = &file[6 + 16u * starts[k - 1].second];
    if (starts[k].first < starts[k - 1].first + LittleEndian32(before + 8)) {
      uint16_t a = std::min(starts[k - 1].second, starts[k].second), b = std::max(starts[k - 1].second, starts[k].second);
      return "images " + std::to_string(a + 1) + " and " + std::to_string(b + 1) +
             " share bytes of the icon file; each entry must point at an image of its own";
    }
  }
  return "";
}

}  // namespace bundle
