// The field readers every document parser of the library checks a decoded
// object with. Each takes the field path that its message names; only
// ExactKeys and AsIDList append to it themselves.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

// A record is first replaced by its tree; the result must be an object.
Result<Object> AsObject(const Value& v, std::string_view path);
// Every required key present (the first missing one in list order is
// named), and no key outside required and optional.
Status ExactKeys(const Object& o, std::initializer_list<std::string_view> required, std::string_view path,
                 std::initializer_list<std::string_view> optional = {});
// Member "v" must be the integer 1 (code unsupported_version).
Status CheckVersion(const Object& o, std::string_view path);
Result<int64_t> AsInt(const Value& v, std::string_view path, int64_t min, int64_t max);
Result<int64_t> AsUint(const Value& v, std::string_view path);
Result<bool> AsBool(const Value& v, std::string_view path);
// Length in UTF-16 code units (a byte that is not UTF-8 counts 1).
Result<std::string> AsString(const Value& v, std::string_view path, int64_t max, int64_t min);
Result<std::string> AsEnum(const Value& v, std::initializer_list<std::string_view> allowed, std::string_view path);
Result<Array> AsArray(const Value& v, std::string_view path, size_t max);
// An array of allowed values, none twice (at most as many entries as there
// are allowed values), in input order.
Result<std::vector<std::string>> AsEnumSet(const Value& v, const std::vector<std::string_view>& allowed,
                                           std::string_view path);
// A strict base64url string of exactly n bytes (any length when n < 0);
// returns the text.
Result<std::string> AsB64(const Value& v, std::string_view path, int64_t n);
Result<std::string> AsID(const Value& v, std::string_view path);
Result<std::vector<std::string>> AsIDList(const Value& v, std::string_view path, size_t max);
Status ValidateID(std::string_view text);
Result<std::string> AsPrintableASCII(const Value& v, std::string_view path, size_t min, size_t max);
Result<std::string> AsWellFormedString(const Value& v, std::string_view path, int64_t max, int64_t min);
Result<std::string> AsUTF8Bytes(const Value& v, std::string_view path, size_t min, size_t max);
Status OptionalInt(const Object& o, std::string_view key, std::string_view path, int64_t min, int64_t max);

// The member key of o, or a null value when absent (readers then refuse it).
const Value& Field(const Object& o, std::string_view key);
// path + "." + key.
std::string Sub(std::string_view path, std::string_view key);

// Length of s in UTF-16 code units.
size_t UTF16Length(std::string_view s);

}  // namespace zv::zvv1
