// A small read-only YAML node tree with the facts the skill manifest reader
// checks: kinds, scalar text and tag, anchors, aliases and line numbers.
// libfyaml stays inside yamltree.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::skillloader {

struct YNode {
  enum class Kind { Scalar, Mapping, Sequence, Alias };
  Kind kind = Kind::Scalar;
  std::string text;    // scalars: the value; aliases: the anchor named
  std::string tag;     // explicit tag as resolved ("tag:yaml.org,2002:str"), or ""
  bool plain = false;  // a plain (unquoted, non-block) scalar
  bool anchored = false;
  int line = 0;  // 1-based
  // Mappings: key, value, key, value...; sequences: the items.
  std::vector<YNode> children;

  bool IsNull() const;               // null scalar: ~, null, empty plain, or !!null
  bool IsString() const;             // scalar that resolves to !!str
  std::string_view TypeTag() const;  // "!!str", "!!int", "!!map", "!!seq", ...
};

// The content of the first document of text, or nothing when the text holds
// no node. Syntax errors read "yaml: line N: <what>".
Result<std::optional<YNode>> ReadYAMLTree(std::string_view text);

}  // namespace zv::skillloader
