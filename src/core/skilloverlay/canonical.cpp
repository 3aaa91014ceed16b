/*
 * Turns a JSON value into one fixed text and hashes that text. A recursive pass first builds a
 * copy with valid UTF-8, stopping at the first number it refuses; the registry's writer then
 * renders the copy, and the digest is taken over that output. The caller's value stays unmodified.
 */
#include "core/skilloverlay/canonical.h"

#include <fmt/core.h>

#include "base/strutil/strutil.h"
#include "core/vendrasource/canonical.h"
#include "install/skilltree/tree.h"
#include "platform/digest/sha256.h"

namespace zv::skilloverlay {
namespace {

// The value with its texts made valid UTF-8, or the refusal of the first
// number that is not an integer.
Result<json::Value> Prepared(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Number: {
      const std::string& text = v.number_text();
      // The test looks at the spelling, not the value: 1.0 and 1e3 are refused although both are
      // whole, while -7 passes as written.
      if (text.find_first_of(".eE") != std::string::npos)
        return zv::Error::New(
            fmt::format("skilloverlay: canonical JSON allows integers only, got {}", text));
      return v;
    }
    case json::Type::String:
      if (strutil::ValidUTF8(v.as_string())) return v;
      return json::Value(strutil::ToValidUTF8(v.as_string()));
    case json::Type::Array: {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const json::Value& item : v.as_array()) {
        ZV_ASSIGN_OR_RETURN(json::Value p, Prepared(item));
        out.push_back(std::move(p));
      }
      return json::Value(std::move(out));
    }
    case json::Type::Object: {
      json::Object out;
      for (const auto& [key, value] : v.as_object()) {
        ZV_ASSIGN_OR_RETURN(json::Value p, Prepared(value));
        // Names are repaired here but not sorted, so the writer orders them by their repaired
        // form.
        out.Append(strutil::ValidUTF8(key) ? key : strutil::ToValidUTF8(key), std::move(p));
      }
      return json::Value(std::move(out));
    }
    default:
      return v;
  }
}

}  // namespace

Result<std::string> CanonicalJSON(const json::Value& v) {
  ZV_ASSIGN_OR_RETURN(json::Value p, Prepared(v));
  return vendrasource::CanonicalJSON(p);
}

Result<std::string> CanonicalDigest(const json::Value& v) {
  ZV_ASSIGN_OR_RETURN(std::string text, CanonicalJSON(v));
  return PrefixedSha256(text);
}

std::string PrefixedSha256(std::string_view bytes) { return "sha256:" + digest::Sha256Hex(bytes); }

bool IsTreeDigest(std::string_view s) {
  constexpr std::string_view kPrefix = "sha256:";
  // A text shorter than the prefix compares unequal, and && then skips the second substr, which
  // would throw for a start beyond the end.
  return s.substr(0, kPrefix.size()) == kPrefix &&
         skilltree::IsLowerHex64(s.substr(kPrefix.size()));
}

}  // namespace zv::skilloverlay
