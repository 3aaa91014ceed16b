/*
 * Builds, compares and renders immutable value trees. Each factory sets the type tag and the one
 * field that belongs to it, leaving the others at their defaults. Lists and maps sit behind shared
 * pointers to const, so copying a value shares its children. Equality, JSON conversion and text
 * rendering switch on the tag and recurse into the children, so their stack use grows with nesting
 * depth.
 */
#include "core/kitloader/value.h"

#include <cmath>

#include <fmt/format.h>

namespace zv::kitloader {

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.type_ = Type::Int;
  v.i_ = i;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.type_ = Type::Float;
  v.f_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.s_ = std::move(s);
  return v;
}

Value Value::MakeList(List items) {
  Value v;
  v.type_ = Type::List;
  v.list_ = std::make_shared<const List>(std::move(items));
  return v;
}

Value Value::MakeMap(Map members) {
  Value v;
  v.type_ = Type::Map;
  v.map_ = std::make_shared<const Map>(std::move(members));
  return v;
}

// The static fallback lets callers loop over a value of any type without a check: a non-list
// simply has no items. A reference to a real list is good only while some Value still shares it.
const Value::List& Value::as_list() const {
  static const List empty;
  return list_ ? *list_ : empty;
}

const Value::Map& Value::as_map() const {
  static const Map empty;
  return map_ ? *map_ : empty;
}

const Value* Value::Get(std::string_view key) const {
  // Null means either not a map or no such key; a key that is present with a null value gives a
  // pointer to a null Value.
  if (!map_) return nullptr;
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& o) const {
  // No numeric conversion: Int 1 and Float 1.0 are different.
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return b_ == o.b_;
    case Type::Int:
      return i_ == o.i_;
    case Type::Float:
      // NaN therefore differs from itself, and 0.0 equals -0.0.
      return f_ == o.f_;
    case Type::String:
      return s_ == o.s_;
    case Type::List:
      // Shared storage skips the walk. It also makes a list holding NaN equal to its own copy,
      // though not to a list built separately.
      return list_ == o.list_ || as_list() == o.as_list();
    case Type::Map:
      return map_ == o.map_ || as_map() == o.as_map();
  }
  return false;
}

bool ToJSON(const Value& v, json::Value* out) {
  switch (v.type()) {
    case Value::Type::Null:
      *out = json::Value();
      return true;
    case Value::Type::Bool:
      *out = json::Value(v.as_bool());
      return true;
    case Value::Type::Int:
      *out = json::Value(static_cast<long long>(v.as_int()));
      return true;
    case Value::Type::Float:
      if (!std::isfinite(v.as_float())) return false;
      *out = json::Value(v.as_float());
      return true;
    case Value::Type::String:
      *out = json::Value(v.as_string());
      return true;
    case Value::Type::List: {
      json::Array arr;
      arr.reserve(v.as_list().size());
      for (const Value& item : v.as_list()) {
        json::Value j;
        // The list is assigned to *out only after every item converts, so a failure deep inside
        // leaves the caller's value alone.
        if (!ToJSON(item, &j)) return false;
        arr.push_back(std::move(j));
      }
      *out = json::Value(std::move(arr));
      return true;
    }
    case Value::Type::Map: {
      json::Object obj;
      for (const auto& [k, item] : v.as_map()) {
        json::Value j;
        if (!ToJSON(item, &j)) return false;
        obj.Append(k, std::move(j));
      }
      *out = json::Value(std::move(obj));
      return true;
    }
  }
  return false;
}

namespace {
// Appends to one string through the whole recursion: {a: 1, b: [true, null]} gives map[a:1 b:[true
// <nil>]]. Text is not quoted, so the lists ["a b"] and ["a", "b"] both print as [a b].
void AppendPlain(std::string* out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      *out += "<nil>";
      return;
    case Value::Type::Bool:
      *out += v.as_bool() ? "true" : "false";
      return;
    case Value::Type::Int:
      *out += std::to_string(v.as_int());
      return;
    case Value::Type::Float: {
      double f = v.as_float();
      // fmt would write these as nan and inf, hence the spelled-out forms.
      if (std::isnan(f))
        *out += "NaN";
      else if (std::isinf(f))
        *out += f > 0 ? "+Inf" : "-Inf";
      else
        *out += fmt::format("{}", f);
      return;
    }
    case Value::Type::String:
      *out += v.as_string();
      return;
    case Value::Type::List: {
      *out += '[';
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) *out += ' ';
        first = false;
        AppendPlain(out, item);
      }
      *out += ']';
      return;
    }
    case Value::Type::Map: {
      *out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) *out += ' ';
        first = false;
        *out += k;
        *out += ':';
        AppendPlain(out, item);
      }
      *out += ']';
      return;
    }
  }
}
}  // namespace

std::string PlainText(const Value& v) {
  std::string out;
  AppendPlain(&out, v);
  return out;
}

}  // namespace zv::kitloader
