/*
 * Looks up object members and compares value trees, expanding records through Resolve so that they
 * behave like the plain trees they build.
 */
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

Value::Value(const Value& o) = default;
Value::Value(Value&& o) noexcept = default;
Value& Value::operator=(const Value& o) = default;
Value& Value::operator=(Value&& o) noexcept = default;
Value::~Value() = default;

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value Resolve(const Value& v) {
  if (!v.is_record()) return v;
  return Resolve(v.as_record().JSONValue());
}

bool operator==(const Value& a, const Value& b) {
  // After resolving, neither top node is a record, so this recursion ends in the variant
  // comparison.
  if (a.is_record() || b.is_record()) return Resolve(a) == Resolve(b);
  return a.v_ == b.v_;
}

}  // namespace zv::zvv1
