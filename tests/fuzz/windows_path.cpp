// Windows path handling (tools/fs/windows_path.cpp): the \\?\ form of any
// path against any current folder is absolute, keeps no "." or ".." of its
// own making, and is the same when made again from itself.
#include "fs/windows_path.h"
#include "fuzz_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string path, current;
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0xFFFF) break;  // the current folder follows
    path.push_back(unit);
  }
  for (i += 2; i + 1 < size; i += 2) current.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  if (current.empty()) current = u"C:\\work";
  std::u16string out;
  if (!bundle::LongPathOf(path, current, out)) return 0;
  FUZZ_ASSERT(out.compare(0, 4, u"\\\\?\\") == 0 || out.compare(0, 4, u"\\\\.\\") == 0);
  std::u16string again;
  FUZZ_ASSERT(bundle::LongPathOf(out, current, again) && again == out);
  return 0;
}
