// Templates as extensions and configuration values bring them: parse and execute with the
// filter library and the node-file functions (sha256Files left out: it reads host files by the
// names it is given). Input: the template text, then after a line "---" a YAML document used
// as the data.
#include <memory>

#include "core/pkg/node/kubelet/template_funcs.h"
#include "fuzz/fuzz_input.h"
#include "lib/gotemplate/gotemplate.h"
#include "lib/yaml/yaml.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const lib::gotemplate::FuncMap funcs = [] {
    lib::gotemplate::FuncMap m = kubelet::NodeFileFuncs();
    m.erase("sha256Files");
    return m;
  }();
  fuzz::Input in(data, size);
  const std::string text(in.Next("\n---\n"));
  auto doc = lib::yaml::Parse(in.Rest());
  const lib::value::Value values = doc ? *doc : lib::value::Value();
  for (bool html : {false, true}) {
    lib::gotemplate::Template t("t");
    t.Funcs(funcs);
    t.SetEscapeHTML(html);
    // The kind of bounds every caller sets (one file rendered from the overlay).
    t.SetOutputLimit(size_t{1} << 22).SetStepLimit(1000000).SetMemoryLimit(size_t{16} << 20);
    if (t.Parse(text)) return 0;
    std::string out;
    (void)t.Execute(out, values);
  }
  return 0;
}
