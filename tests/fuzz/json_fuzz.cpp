// The JSON module. A document it reads must be written as a text that reads
// back as the same value and writes back byte for byte; the same holds when
// invalid UTF-8 is kept as it came; a document the strict options accept
// reads the same under the lenient defaults, and its canonical text is
// canonical again once read back. Checking a text without reading it
// gives what reading it gives: the same error, or none.
#include <string>
#include <string_view>

#include "fuzz_entry.h"
#include "base/json/json.h"

namespace json = zv::json;

namespace {

// Validate agrees with Decode under these options.
void SameVerdict(std::string_view text, const json::DecodeOptions& dopts) {
  auto v = json::Decode(text, dopts);
  zv::Error checked = json::Validate(text, dopts);
  ZV_FUZZ_CHECK(v.ok() == !checked);
  if (!v.ok()) ZV_FUZZ_CHECK(checked.Message() == v.error().Message());
}

void RoundTrip(std::string_view text, const json::DecodeOptions& dopts,
               const json::EncodeOptions& eopts) {
  SameVerdict(text, dopts);
  auto v = json::Decode(text, dopts);
  if (!v.ok()) return;
  std::string out = json::Encode(*v, eopts);
  auto back = json::Decode(out, dopts);
  ZV_FUZZ_CHECK(back.ok());
  ZV_FUZZ_CHECK(*back == *v);
  ZV_FUZZ_CHECK(json::Encode(*back, eopts) == out);
}

}  // namespace

ZV_FUZZ_TARGET(json) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip(text, {}, {});
  json::EncodeOptions indented;
  indented.indent = "  ";
  indented.trailing_newline = true;
  indented.escape_html = false;
  RoundTrip(text, {}, indented);
  json::DecodeOptions keep;
  keep.keep_invalid_utf8 = true;
  json::EncodeOptions keep_out;
  keep_out.keep_invalid_utf8 = true;
  RoundTrip(text, keep, keep_out);

  json::DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  strict.reject_invalid_utf8 = true;
  SameVerdict(text, strict);
  json::DecodeOptions shallow;
  shallow.max_depth = 3;
  SameVerdict(text, shallow);
  auto s = json::Decode(text, strict);
  if (s.ok()) {
    auto lenient = json::Decode(text);
    ZV_FUZZ_CHECK(lenient.ok());
    ZV_FUZZ_CHECK(*lenient == *s);
    // The canonical text of valid UTF-8 reads back as a value whose
    // canonical text it is.
    json::EncodeOptions canon;
    canon.canonical = true;
    std::string c = json::Encode(*s, canon);
    auto again = json::Decode(c, strict);
    ZV_FUZZ_CHECK(again.ok());
    ZV_FUZZ_CHECK(json::Encode(*again, canon) == c);
  }
  return 0;
}
