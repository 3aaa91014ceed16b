// kit.yaml. The reader may refuse anything but must never crash; a document
// it accepts has a name, and the digest pin's text is taken out in one pass
// (taking it out again changes nothing).
#include <string>
#include <string_view>

#include "fuzz_entry.h"
#include "core/kitloader/internal.h"

namespace kl = zv::kitloader;

ZV_FUZZ_TARGET(kityaml) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kit = kl::ParseRaw(text, "kits/fuzz/kit.yaml");
  if (kit.ok()) {
    ZV_FUZZ_CHECK(!kit->Name.empty());
    ZV_FUZZ_CHECK(kit->kitPath == "kits/fuzz/kit.yaml");
  }
  std::string stripped = kl::StripSHA256Line(text);
  ZV_FUZZ_CHECK(stripped.size() <= text.size());
  ZV_FUZZ_CHECK(kl::StripSHA256Line(stripped) == stripped);
  return 0;
}
