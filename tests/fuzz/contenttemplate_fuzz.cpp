// The post template engine. Whatever the template text, rendering ends (no
// crash, no endless loop), a failure is a parse or an execution error of the
// package, and a success fits the channel: at most its length in code points,
// and valid UTF-8 whenever the template and the variables are.
#include <string_view>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "fuzz_entry.h"
#include "state/contenttemplate/contenttemplate.h"

ZV_FUZZ_TARGET(contenttemplate) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto vars = zv::json::Decode(R"({"name":"zv","n":3,"tags":["a","b"],"m":{"k":"v"},"nil":null,"on":true})");
  ZV_FUZZ_CHECK(vars.ok());
  zv::contentadapters::Capabilities caps{2000, false, true, false};
  auto r = zv::contenttemplate::Render(text, *vars, caps);
  if (!r.ok()) {
    const std::string& m = r.error().Message();
    ZV_FUZZ_CHECK(m.rfind("contenttemplate: parse: ", 0) == 0 || m.rfind("contenttemplate: execute: ", 0) == 0);
    return 0;
  }
  ZV_FUZZ_CHECK(zv::strutil::RuneCount(*r) <= 2000);
  if (zv::strutil::ValidUTF8(text)) ZV_FUZZ_CHECK(zv::strutil::ValidUTF8(*r));
  return 0;
}
