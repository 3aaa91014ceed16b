// The value trees of kit exports.
//
// A Value is null, a scalar (text, boolean, integer, float), a list or a map
// with text keys; the kinds stay apart. Values are immutable: lists and maps
// are shared between copies, and every change builds a new value, so no
// step of kit loading can change the documents or stages it started from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace zv::kitloader {

class Value {
 public:
  enum class Type { Null, Bool, Int, Float, String, List, Map };
  using List = std::vector<Value>;
  // Members in byte order of their keys.
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double f);
  static Value String(std::string s);
  static Value MakeList(List items);
  static Value MakeMap(Map members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_int() const { return type_ == Type::Int; }
  bool is_float() const { return type_ == Type::Float; }
  bool is_string() const { return type_ == Type::String; }
  bool is_list() const { return type_ == Type::List; }
  bool is_map() const { return type_ == Type::Map; }

  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  double as_float() const { return f_; }
  const std::string& as_string() const { return s_; }
  // An empty list or map for values of another type.
  const List& as_list() const;
  const Map& as_map() const;
  // A map member, or nullptr.
  const Value* Get(std::string_view key) const;

  // Same type and content; floats compare by value.
  bool operator==(const Value& o) const;

 private:
  Type type_ = Type::Null;
  bool b_ = false;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Map> map_;
};

// An export kind to its value.
using ExportMap = Value::Map;

// The value as JSON data: maps become objects with members in byte order of
// key. False (and *out untouched past the failure) when it holds a float
// that JSON cannot write (an infinity or NaN).
bool ToJSON(const Value& v, json::Value* out);

// A plain-text rendering for logs and the previews of values JSON cannot
// write: map[k:v ...], lists [a b], <nil>, floats as +Inf, -Inf, NaN.
std::string PlainText(const Value& v);

}  // namespace zv::kitloader
