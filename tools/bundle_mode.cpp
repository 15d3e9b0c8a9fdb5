// Which run sequence a launcher executable was linked with, from the record
// that build/link-launcher puts into a cached launcher's read-only data.
#include <algorithm>
#include <cstring>

#include "bundle_tool.h"

namespace bundle {

LauncherMode LauncherModeOf(const std::vector<uint8_t>& image, const BlobLocation& where) {
  LauncherMode mode;
  if (!where.in_executable) return mode;
  // The record lies in front of the blob (the blob ends the read-only data),
  // so content of the bundle can never be taken for it.
  static const char kTag[] = "QELTRA-LAUNCHER-MODE";
  const uint8_t* begin = image.data();
  const uint8_t* end = begin + where.offset;
  const uint8_t* found = std::search(begin, end, kTag, kTag + sizeof kTag);
  if (found != end) {
    const char* text = reinterpret_cast<const char*>(found + sizeof kTag);
    size_t room = end - reinterpret_cast<const uint8_t*>(text);
    size_t name_length = strnlen(text, room);
    if (name_length < room) {
      mode.name = std::string(text, name_length);
      size_t spec_room = room - name_length - 1;
      mode.folder_template = std::string(text + name_length + 1, strnlen(text + name_length + 1, spec_room));
    }
  }
  // The file alignment: the optional header's field at offset 36.
  if (image.size() >= 0x40) {
    uint32_t pe;
    memcpy(&pe, begin + 0x3C, 4);
    if (pe + 24 + 40 <= image.size()) memcpy(&mode.file_alignment, begin + pe + 24 + 36, 4);
  }
  return mode;
}

}  // namespace bundle
