#include "resource/template/funcs/sprig/funcs_sprig.h"

#include "resource/template/funcs/sprig/funcs_sprig_parts.h"

namespace quillet::resource::template_ {

const texttemplate::FuncMap& SprigFuncs() {
  // Built on first use and never destroyed (process-wide objects outlive
  // every thread that may still render).
  static const texttemplate::FuncMap* const funcs = [] {
    auto* m = new texttemplate::FuncMap;
    sprig::AddTextFuncs(*m);
    sprig::AddRegexFuncs(*m);
    sprig::AddEncodeFuncs(*m);
    sprig::AddNumberFuncs(*m);
    sprig::AddCollectFuncs(*m);
    sprig::AddURLFuncs(*m);
    sprig::AddSemverFuncs(*m);
    return m;
  }();
  return *funcs;
}

}  // namespace quillet::resource::template_
