// Member splices in JSON with comments and trailing commas, leaving every
// byte the splice does not own as the user wrote it; and a canonical digest
// that tells whether a value is still, in substance, what was written.
//
// Every operation works on bytes in memory and returns new bytes. Offsets
// in nodes hold only for the exact bytes they were parsed from, so every
// splice parses again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::opencode {

struct JsoncMember;

struct JsoncNode {
  size_t start = 0;
  size_t end = 0;
  bool object = false;
  std::vector<JsoncMember> members;  // objects only, document order
};

struct JsoncMember {
  std::string key;  // decoded
  size_t keyStart = 0;
  JsoncNode value;
  int64_t comma = -1;  // offset of the comma after the value, or -1
};

// The root object of a document (a leading byte-order mark is skipped but
// counts in offsets).
Result<JsoncNode> ParseJSONC(std::string_view doc);

// The member with key, or nullptr; "duplicate key %q" when it occurs twice.
Result<const JsoncMember*> FindJSONCMember(const JsoncNode& object, std::string_view key);

// The object the path names, or nullptr when a key is missing;
// "%q is not an object" (the path joined with ".") for a value of another kind.
Result<const JsoncNode*> LookupJSONCObject(const JsoncNode& root,
                                           const std::vector<std::string>& path);

// The bytes without comments and trailing commas.
std::string StripJSONC(std::string_view bytes);

// The digest of the compact, key-sorted form of the one value in bytes.
Result<std::string> CanonicalJSONCHash(std::string_view bytes);
Result<std::string> CanonicalValueHash(const json::Value& value);

// The document's newline ("\r\n" when it holds one) and indent unit.
std::pair<std::string, std::string> DetectJSONCLayout(std::string_view doc, const JsoncNode& root);

// The value's indented text; members in their stored order.
std::string RenderJSONValue(const json::Value& value, std::string_view prefix,
                            std::string_view newline, std::string_view indent);

// The document in which the object at path has member key = value (the
// objects of the path created as needed).
Result<std::string> SetJSONCMember(std::string_view doc, const std::vector<std::string>& path,
                                   std::string_view key, const json::Value& value);

// The document without that member, and whether one was removed.
Result<std::pair<std::string, bool>> RemoveJSONCMember(std::string_view doc,
                                                       const std::vector<std::string>& path,
                                                       std::string_view key);

}  // namespace zv::opencode
