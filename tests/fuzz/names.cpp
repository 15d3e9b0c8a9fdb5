// The name rules (tools/pack/bundle_names.cpp): UTF-8 and UTF-16 convert
// both ways without loss, and a list of names (one per line) gets one verdict
// whether asked for the first fault or for all of them; names are shown
// escaped.
#include "bundle_tool.h"
#include "fuzz_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::u16string units;
  if (bundle::Utf8ToUtf16(text, units)) {
    std::string back;
    FUZZ_ASSERT(bundle::Utf16ToUtf8(units, back) && back == text);
  }
  // The same bytes as UTF-16 units, which may hold unpaired surrogates.
  std::u16string raw;
  for (size_t i = 0; i + 1 < size; i += 2) raw.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  // What is shown is UTF-8 with nothing a terminal acts on: no control
  // character and no bidirectional-text control.
  for (const std::string& shown : {bundle::DisplayName(raw), bundle::DisplayText(text)}) {
    std::u16string back;
    FUZZ_ASSERT(bundle::Utf8ToUtf16(shown, back));
    for (char16_t c : back)
      FUZZ_ASSERT(!(c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F ||
                    (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)));
  }
  bundle::ReadableUtf8(raw);
  bundle::DisplayPath(text);
  std::vector<std::u16string> names;
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i)
    if (i == raw.size() || raw[i] == u'\n') {
      names.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  for (const std::u16string& name : names) {
    bundle::NameRuleBroken(name);
    bundle::FolderNameRuleBroken(name);
    bundle::FoldCase(name);
  }
  bundle::MainRuleBroken(names[0]);
  std::vector<std::string> faults;
  std::string first = bundle::NameListFault(names);
  size_t count = bundle::NameListFaults(names, faults, 8);
  FUZZ_ASSERT(first.empty() == (count == 0));
  FUZZ_ASSERT(faults.size() == std::min<size_t>(count, 8));
  return 0;
}
