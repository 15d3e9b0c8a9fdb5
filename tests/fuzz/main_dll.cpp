// The check of the application library (MainLibraryFault, bundle_pe.cpp): the
// input is the library, a second DLL of the top folder follows a 0xFF 0xFE
// marker; every name it imports resolves to that DLL.
#include <cstring>

#include "bundle_tool.h"
#include "fuzz_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t marker[2] = {0xFF, 0xFE};
  size_t split = size;
  for (size_t i = 0; i + 1 < size; ++i)
    if (memcmp(data + i, marker, 2) == 0) {
      split = i;
      break;
    }
  std::vector<uint8_t> main(data, data + split);
  std::vector<uint8_t> other(data + std::min(size, split + 2), data + size);
  std::vector<std::string> top = {"app.dll", "other.dll", "B.DLL"};
  size_t reads = 0;
  bundle::TopFileReader read = [&](const std::string&, std::vector<uint8_t>& out) {
    ++reads;
    out = other;
    return true;
  };
  std::vector<std::string> warnings;
  bundle::MainLibraryFault("app.dll", main, top, read, warnings);
  FUZZ_ASSERT(reads <= top.size());  // each DLL of the top folder read once at most
  return 0;
}
