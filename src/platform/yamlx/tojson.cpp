/*
 * Converts YAML node trees to JSON values and back by recursion. ToJSON starts a fresh Converter,
 * which walks the tree in document order, remembers anchors as it meets them and expands each
 * alias by converting its target again. The count, the anchors and the set of open nodes are
 * shared across that walk, and the first error ends it. FromJSON needs no such state, since JSON
 * has no aliases.
 */
#include <fmt/format.h>

#include <cmath>
#include <map>

#include "base/strutil/strutil.h"
#include "platform/yamlx/scalar.h"
#include "platform/yamlx/tojson.h"

namespace zv::yamlx {
namespace {

class Converter {
 public:
  explicit Converter(const ToJSONOptions& opts) : opts_(opts) {}

  Result<json::Value> Convert(const Node& n, int depth) {
    // Counted on entry, before any work, so an alias costs one for itself plus everything its
    // target holds. Mapping keys are not counted.
    if (++count_ > opts_.max_values)
      return Errorf("yaml: the document expands to more than {} values", opts_.max_values);
    if (depth > 1000) return Errorf("yaml: line {}: nesting is too deep", n.line());
    // Recorded before the children are visited, so an alias inside its own anchor is found here
    // and reported as a self-reference, not as unknown. The pointers refer into the caller's tree,
    // which must stay unchanged during the walk.
    if (!n.anchor().empty()) anchors_[n.anchor()] = &n;
    switch (n.kind()) {
      case Kind::Alias: {
        auto it = anchors_.find(n.text());
        if (it == anchors_.end())
          return Errorf("yaml: line {}: unknown anchor {}", n.line(), strutil::Quote(n.text()));
        if (active_.count(it->second))
          return Errorf("yaml: line {}: alias {} refers to itself", n.line(),
                        strutil::Quote(n.text()));
        // Marks the target as open while it is expanded. It was not open before, so the erase
        // below cannot close an enclosing collection.
        active_.insert({it->second, true});
        auto v = Convert(*it->second, depth + 1);
        active_.erase(it->second);
        return v;
      }
      case Kind::Scalar:
        return Scalar(n);
      case Kind::Sequence: {
        active_.insert({&n, true});
        json::Array arr;
        arr.reserve(n.items().size());
        for (const Node& item : n.items()) {
          auto v = Convert(item, depth + 1);
          // active_ is left as it is on errors, because the whole conversion stops and the
          // Converter is dropped.
          if (!v.ok()) return v.error();
          arr.push_back(std::move(v).value());
        }
        active_.erase(&n);
        return json::Value(std::move(arr));
      }
      case Kind::Mapping: {
        active_.insert({&n, true});
        json::Object obj;
        for (const Pair& p : n.pairs()) {
          if (!p.key.IsScalar())
            return Errorf("yaml: line {}: a mapping key must be a scalar", p.key.line());
          auto v = Convert(p.value, depth + 1);
          if (!v.ok()) return v.error();
          std::string key = p.key.text();
          if (p.key.IsInt()) {
            // Keys take the canonical form too, so 0x1F becomes "31". An integer key beyond 64
            // bits keeps its written text, whereas such a value is an error.
            if (auto c = detail::CanonicalInt(key)) key = *c;
          }
          obj.Set(std::move(key), std::move(v).value());
        }
        active_.erase(&n);
        return json::Value(std::move(obj));
      }
    }
    return json::Value();
  }

 private:
  static Result<json::Value> Scalar(const Node& n) {
    if (n.IsNull()) return json::Value();
    if (n.IsBool()) return json::Value(*n.AsBool());
    if (n.IsInt()) {
      auto c = detail::CanonicalInt(n.text());
      if (!c) return Errorf("yaml: line {}: integer {} is out of range", n.line(), n.text());
      return json::Value::NumberLiteral(*c);
    }
    if (n.IsFloat()) {
      auto f = detail::ParseFloat(n.text());
      if (!f) return Errorf("yaml: line {}: invalid number {}", n.line(), n.text());
      if (std::isnan(*f)) return json::Value();
      if (std::isinf(*f)) return json::Value::NumberLiteral(*f < 0 ? "-1e999" : "1e999");
      return json::Value(*f);
    }
    // Scalars with any other tag, application tags included, end up as strings and lose the tag.
    return json::Value(n.text());
  }

  const ToJSONOptions& opts_;
  size_t count_ = 0;
  std::map<std::string, const Node*> anchors_;
  std::map<const Node*, bool> active_;
};

}  // namespace

Result<json::Value> ToJSON(const Node& node, const ToJSONOptions& opts) {
  Converter c(opts);
  return c.Convert(node, 0);
}

Node FromJSON(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      return Node::Null();
    case json::Type::Bool:
      return Node::Bool(v.as_bool());
    case json::Type::Number: {
      const std::string& t = v.number_text();
      // Integers keep their digits and never pass through a double, which would round those above
      // 2^53.
      if (detail::ResolvePlainTag(t) == kIntTag) return Node::Scalar(t);
      double d = 0;
      if (v.GetDouble(&d)) return Node::Float(d);
      return Node::Scalar(t, std::string(kFloatTag));
    }
    case json::Type::String:
      return Node::String(v.as_string());
    case json::Type::Array: {
      Node s = Node::Sequence();
      for (const json::Value& item : v.as_array()) s.Push(FromJSON(item));
      return s;
    }
    case json::Type::Object: {
      Node m = Node::Mapping();
      // Keys are made with Node::String so that one like "true" or "12" stays a string. Append
      // skips the search for an existing key that Set would make for each entry.
      for (const auto& [k, val] : v.as_object()) m.Append(Node::String(k), FromJSON(val));
      return m;
    }
  }
  return Node::Null();
}

}  // namespace zv::yamlx
