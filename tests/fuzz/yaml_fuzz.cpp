// libFuzzer entry over the YAML reader, emitter and leaf editor. Whatever the
// reader accepts must be written back as a text that reads as the same data
// and writes back unchanged, and an edited document must read back as the
// intended one. The suite also runs the same properties with fixed seeds in
// tests/platform/yamlx/property_test.cpp.
#include <string>

#include "fuzz_entry.h"

#include "base/strutil/strutil.h"
#include "platform/yamlx/yamlx.h"

using zv::yamlx::Emit;
using zv::yamlx::Node;
using zv::yamlx::Parse;
using zv::yamlx::SameValue;

ZV_FUZZ_TARGET(yaml) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = Parse(text);
  if (!doc.ok()) return 0;
  std::string out = Emit(*doc);
  auto back = Parse(out);
  ZV_FUZZ_CHECK(back.ok());
  ZV_FUZZ_CHECK(doc->root.has_value() == back->root.has_value());
  ZV_FUZZ_CHECK(!doc->root || SameValue(*doc->root, *back->root));
  ZV_FUZZ_CHECK(Emit(*back) == out);
  // One edit: a new entry in the root mapping, valued by the input's tail.
  if (doc->root && doc->root->IsMapping()) {
    Node want = *doc->root;
    // YAML text is Unicode: the value is made valid UTF-8 first.
    std::string value = zv::strutil::ToValidUTF8(text.substr(size / 2));
    doc->root->Set("fuzz-key", Node::String(value));
    want.Set("fuzz-key", Node::String(value));
    auto edited = Parse(Emit(*doc));
    ZV_FUZZ_CHECK(edited.ok() && edited->root && SameValue(want, *edited->root));
  }
  return 0;
}
