// Which run sequence a launcher executable was linked with, from the record
// that build/link-launcher puts into a cached launcher's read-only data.
#include <algorithm>
#include <cstring>

#include "build/launcher_slots.h"
#include "bundle_tool.h"

namespace bundle {

LauncherMode LauncherModeOf(const std::vector<uint8_t>& image, const BlobLocation& where) {
  LauncherMode mode;
  if (!where.in_executable) return mode;
  // The record lies in front of the blob (the blob ends the read-only data),
  // so content of the bundle can never be taken for it.
  const uint8_t* begin = image.data();
  const uint8_t* end = begin + where.offset;
  const uint8_t* found = std::search(begin, end, kLauncherModeTag, kLauncherModeTag + sizeof kLauncherModeTag);
  if (found != end) {
    const char* text = reinterpret_cast<const char*>(found + sizeof kLauncherModeTag);
    size_t room = end - reinterpret_cast<const uint8_t*>(text);
    size_t name_length = strnlen(text, room);
    if (name_length < room) {
      mode.name = std::string(text, name_length);
      size_t spec_room = room - name_length - 1;
      mode.folder_template = std::string(text + name_length + 1, strnlen(text + name_length + 1, spec_room));
    }
  }
  PeImage pe;
  if (ReadPeHeaders(image.data(), image.size(), pe).empty()) mode.file_alignment = pe.file_alignment;
  return mode;
}

}  // namespace bundle
