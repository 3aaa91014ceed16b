// zv's own JSON module.
//
// Values keep object members in the order they were added or read, and keep
// numbers exactly as written (a number is stored as its text). Decoding is
// strict: one value, optional surrounding white space, nothing after it.
// Encoding writes invalid UTF-8 as U+FFFD (unless asked to keep it); by default it escapes '<', '>',
// '&', U+2028 and U+2029 as \u escapes, which documents meant to be read by
// people (the command envelopes) turn off.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"

namespace zv::json {

enum class Type { Null, Bool, Number, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> init);

  // Sets key: replaces the value in place when present, else appends.
  Object& Set(std::string key, Value v);
  // Appends without looking for an existing key (decoding keeps duplicates
  // only when asked; see DecodeOptions).
  Object& Append(std::string key, Value v);
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  bool Erase(std::string_view key);
  // Defined below Value: a member's value type must be complete first.
  size_t size() const;
  bool empty() const;
  // Sorts members by key (byte order), as encoders of maps do.
  void SortKeys();

  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  const std::vector<Member>& members() const { return members_; }

  bool operator==(const Object& o) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::Bool), bool_(b) {}
  // Integers of every width (int64_t and uint64_t are among these types).
  Value(int v) : Value(static_cast<long long>(v)) {}
  Value(long v) : Value(static_cast<long long>(v)) {}
  Value(long long v);
  Value(unsigned v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v);
  Value(double v);  // finite values only; NaN and infinities become null
  Value(const char* s) : type_(Type::String), str_(s) {}
  Value(std::string s) : type_(Type::String), str_(std::move(s)) {}
  Value(std::string_view s) : type_(Type::String), str_(s) {}
  Value(Array a);
  Value(Object o);

  // Copies are independent: arrays and objects are shared until one side is
  // changed through a mutable accessor, which then takes its own copy.
  Value(const Value& o);
  Value& operator=(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(Value&& o) noexcept;
  ~Value() = default;

  // A number from its literal text, kept as written. The text must be a valid
  // JSON number (an invalid one gives null); use Decode to validate untrusted
  // text.
  static Value NumberLiteral(std::string text);
  // True when text is a number in JSON's grammar.
  static bool IsNumberText(std::string_view text);
  static Value MakeArray() { return Value(Array{}); }
  static Value MakeObject() { return Value(Object{}); }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  bool as_bool() const { return bool_; }
  // The number's literal text, exactly as written or produced.
  const std::string& number_text() const { return str_; }
  // Number conversions; false when not a number or out of range/not integral.
  bool GetInt64(int64_t* out) const;
  bool GetUint64(uint64_t* out) const;
  bool GetDouble(double* out) const;
  const std::string& as_string() const { return str_; }
  // The const accessors give an empty array or object for other types; the
  // mutable ones first turn a value of another type into an empty one.
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object and array conveniences; a missing key or index gives nullptr.
  const Value* Get(std::string_view key) const;
  const Value* At(size_t i) const;
  // String member or "" when absent or not a string.
  std::string GetString(std::string_view key) const;

  // Structural equality. Numbers compare by their literal text; objects are
  // equal when they hold the same members, in any order.
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string str_;  // string value or number literal
  std::shared_ptr<Array> arr_;
  std::shared_ptr<Object> obj_;
  // Set once a mutable reference into arr_/obj_ was handed out: from then on
  // copies are deep, since the holder of that reference may still change it.
  bool leaked_ = false;
  void Detach();
  void CopyFrom(const Value& o);
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }

struct DecodeOptions {
  // Largest nesting depth accepted.
  int max_depth = 512;
  // Refuse objects that repeat a key (the default keeps the last value, in
  // the position of the first).
  bool reject_duplicate_keys = false;
  // Keep every member of an object as read, repeats included, in document
  // order, for readers that must name a repeated key by its path (strict
  // receipts). Ignored when reject_duplicate_keys is set.
  bool keep_duplicate_keys = false;  // NOLINT(readability-identifier-naming)
  // Refuse invalid UTF-8 in strings (the default replaces it with U+FFFD).
  bool reject_invalid_utf8 = false;
  // Keep invalid UTF-8 bytes and lone surrogate escapes (\ud800) in strings
  // as they were, for a document rewritten with EncodeOptions::
  // keep_invalid_utf8: a byte stays that byte, a lone surrogate is held as
  // its three-byte form and written back as its escape.
  bool keep_invalid_utf8 = false;
};

// Decodes exactly one JSON document. Errors read like
// "json: invalid character 'x' looking for beginning of value (line 1, column 3)"
// and "json: invalid character 'x' after top-level value (line 1, column 9)".
Result<Value> Decode(std::string_view text, const DecodeOptions& opts = {});
// Whether text is one JSON document as Decode reads it, with Decode's
// error when not; builds no value (a reader that then walks the text
// itself asks this).
Error Validate(std::string_view text, const DecodeOptions& opts = {});

struct EncodeOptions {
  // Indent per level; empty means compact (no white space between tokens).
  std::string indent;
  // Text put before every line after the first (when indenting).
  std::string prefix;
  // Escape '<', '>', '&' as \u003c, \u003e, \u0026.
  bool escape_html = true;
  // Escape U+2028 and U+2029 as \u2028, \u2029.
  bool escape_line_separators = true;
  // Append one "\n" after the document.
  bool trailing_newline = false;
  // Write invalid UTF-8 as it is and kept lone surrogates as their escapes
  // (DecodeOptions::keep_invalid_utf8) instead of U+FFFD. A kept high
  // surrogate right before a kept low one is written as its bytes, and so is
  // the low one: two escapes there would read back as one character.
  bool keep_invalid_utf8 = false;
  // Write each object's keys in byte order, a key given twice once with the
  // value given last, and each number that reads as a finite double as that
  // double's shortest text (1.0 as 1): one text for values that differ only
  // in member order or number spelling.
  bool canonical = false;
};

std::string Encode(const Value& v, const EncodeOptions& opts = {});
// The JSON type of a value as decoding errors name it: "null", "bool",
// "number", "string", "array" or "object".
const char* TypeName(const Value& v);
// Compact, Go-default escaping, no trailing newline.
std::string Compact(const Value& v);
// Two-space indent, no HTML escaping, trailing newline: the form of the
// command envelopes and the state documents meant for people.
std::string Indented(const Value& v);
// A JSON string literal of s (with quotes), Go-default escaping.
std::string Quote(std::string_view s, bool escape_html = true);
// Appends Quote(s, escape_html) to *out: the same bytes Encode writes for
// the string with those options, for writers that lay out a fixed shape.
void AppendQuote(std::string* out, std::string_view s, bool escape_html = true);

}  // namespace zv::json
