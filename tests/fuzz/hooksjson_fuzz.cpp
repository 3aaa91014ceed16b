// A kit's hooks/hooks.json. The reader may refuse anything but must never
// crash; a manifest it accepts keeps its bytes, merges alone into a text the
// reader accepts again with no event the manifest lacked, and that text
// merges to itself (the re-encoding is stable).
#include <string>
#include <string_view>

#include "fuzz_entry.h"
#include "adapters/hookrefs/manifest.h"

namespace hr = zv::hookrefs;

ZV_FUZZ_TARGET(hooksjson) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = hr::Parse(text);
  if (!doc.ok()) return 0;
  ZV_FUZZ_CHECK((*doc)->Bytes() == text);
  (void)(*doc)->Events();
  (void)(*doc)->References();
  auto merged = hr::Merge({*doc});
  ZV_FUZZ_CHECK(merged.ok());
  ZV_FUZZ_CHECK(*merged != nullptr);
  auto again = hr::Parse((*merged)->Bytes());
  ZV_FUZZ_CHECK(again.ok());
  auto twice = hr::Merge({*again});
  ZV_FUZZ_CHECK(twice.ok() && *twice != nullptr);
  ZV_FUZZ_CHECK((*twice)->Bytes() == (*merged)->Bytes());
  // Merging drops empty events and repeated handlers, and adds nothing.
  const auto before = (*doc)->Events();
  for (const auto& [event, groups] : (*again)->Events()) {
    ZV_FUZZ_CHECK(before.count(event) == 1);
    ZV_FUZZ_CHECK(groups.size() <= before.at(event).size());
  }
  return 0;
}
