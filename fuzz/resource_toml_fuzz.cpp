// libFuzzer target for template-resource files: any input is decoded as a
// resource file into a fresh resource. Warnings are filtered out (the level
// is set to panic). Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log.h"
#include "resource/template/template_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillet::log::SetLevel(quillet::log::kPanic);
  quillet::resource::template_::TemplateResource t;
  (void)quillet::resource::template_::DecodeResourceText(
      "/etc/quillet/conf.d/fuzz.toml", std::string(reinterpret_cast<const char*>(data), size), &t);
  return 0;
}
