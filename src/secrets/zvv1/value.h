// The value tree every vault document is built as.
//
// A Value is null, a boolean, an integer, a string, an array, an object or
// a record: a typed protocol record (a Valuer) that hands its own tree to
// the encoder and to the readers wherever a tree is accepted. Objects keep
// their members in a map ordered by key bytes, which is the canonical
// order. Values are plain copyable data; nothing is shared between trees
// except a record's immutable handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zv::zvv1 {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A typed protocol record: JSONValue builds its tree under the wire keys.
class Valuer {
 public:
  virtual ~Valuer() = default;
  virtual Value JSONValue() const = 0;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, String, Array, Object, Record };

  Value() = default;  // null
  // Out of line: GCC 12 misjudges inlined moves of the variant as reads of
  // uninitialised storage (-Wmaybe-uninitialized).
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // A record node; its tree is taken when it is encoded or read.
  static Value Record(std::shared_ptr<const Valuer> r) {
    Value v;
    v.v_ = std::move(r);
    return v;
  }
  // A record node holding a copy of rec.
  template <typename R, std::enable_if_t<std::is_base_of_v<Valuer, R>, int> = 0>
  static Value Of(const R& rec) {
    return Record(std::make_shared<const R>(rec));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_record() const { return kind() == Kind::Record; }

  // Accessors; each must be called only on a node of that kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Valuer& as_record() const { return *std::get<std::shared_ptr<const Valuer>>(v_); }

  // The member key of an object, or nullptr (also for other kinds).
  const Value* Find(std::string_view key) const;

  // Structural equality; a record compares as its tree.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, std::string, Array, Object,
               std::shared_ptr<const Valuer>>
      v_;
};

// A record replaced by its tree (recursively at the top only); any other
// value unchanged.
Value Resolve(const Value& v);

}  // namespace zv::zvv1
