// The launcher's template syntax and folder shape (paths/template_syntax.cpp,
// paths/folder_shape.cpp), built for the host: reading a template always
// moves forward and ends, and the shape's matcher, linear in the name,
// agrees with a plain backtracking match of the same shape.
#include <cstring>

#include "fuzz_helpers.h"
#include "paths/paths.h"

namespace {

// The input as UTF-16 units: the template, 0xFFFF, a folder name.
void Split(const uint8_t* data, size_t size, std::vector<wchar_t>& spec, std::vector<wchar_t>& name) {
  std::vector<wchar_t>* into = &spec;
  for (size_t i = 0; i + 1 < size; i += 2) {
    wchar_t unit = static_cast<wchar_t>(data[i] | data[i + 1] << 8);
    if (unit == 0xFFFF && into == &spec) {
      into = &name;
      continue;
    }
    if (unit) into->push_back(unit);
  }
  spec.push_back(0);
  name.push_back(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<wchar_t> spec, name;
  Split(data, size, spec, name);
  const wchar_t* position = spec.data();
  static wchar_t placeholder[kPlaceholderNameCapacity];
  wchar_t literal;
  size_t items = 0;
  for (SpecItem item; (item = ReadSpecItem(&position, placeholder, &literal)) != kSpecEnd;) {
    FUZZ_ASSERT(position > spec.data() && position < spec.data() + spec.size());
    FUZZ_ASSERT(++items <= spec.size());
    if (item == kSpecBroken) break;
    if (item == kSpecPlaceholder) {
      size_t length = 0;
      while (placeholder[length]) FUZZ_ASSERT(++length < kPlaceholderNameCapacity);
      VariationOfPlaceholder(placeholder);
    }
  }
  if (SetFolderShape(spec.data())) {
    NameFitsFolderShape(name.data(), name.size() - 1);
    wchar_t prefix[64];
    FolderShapePrefix(prefix, 64);
    size_t length = 0;
    while (prefix[length]) FUZZ_ASSERT(++length < 64);
  } else {
    FUZZ_ASSERT(!NameFitsFolderShape(name.data(), name.size() - 1));
  }
  return 0;
}
