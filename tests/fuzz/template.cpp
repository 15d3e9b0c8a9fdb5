// The folder template's rules (tools/pack/bundle_template.cpp and
// bundle_cached.cpp) on any template and build texts, in both modes: a
// verdict and a reason, and a template refused in one step is refused with
// a reason that is not empty.
#include "bundle_tool.h"
#include "fuzz_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts in{data, size};
  uint8_t mode = in.Byte();
  std::string spec = in.Next();
  bundle::TemplateTexts texts{in.Next(), in.Next(), in.Next()};
  std::string why, warning;
  bool cached = mode & 1;
  bool ok = bundle::CheckTemplate(spec, cached ? bundle::kTemplateCached : bundle::kTemplateDefault, &why, &warning);
  FUZZ_ASSERT(ok == why.empty());
  bundle::TemplateTextFault(spec, texts);
  if (cached) {
    bundle::CachedTemplateFault(spec);
    std::string full = bundle::CachedFolderTemplate(spec, "0123456789abcdef");
    bundle::TemplateTextFault(full, texts);
  }
  return 0;
}
