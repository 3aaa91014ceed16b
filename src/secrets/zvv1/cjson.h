// Canonical JSON, the strict parser, unpadded base64url and SHA-256.
//
// CJSON is the only way the library turns a value into bytes: members sorted
// by key bytes, no whitespace, integers 0..2^53-1 only, valid UTF-8 only,
// keys of [a-z0-9_]+, depth at most 64; for what it accepts the output is
// byte-identical to RFC 8785. ParseJSON reads the same value set strictly
// (duplicate keys, fractions, signs, lone surrogates and trailing data are
// refused); CJSONParse accepts only input that is already canonical.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

// Byte strings (keys, nonces, ciphertexts, encodings) are held in std::string.
using Bytes = std::string;

inline constexpr int64_t kMaxSafeInt = 9007199254740991;  // 2^53 - 1
inline constexpr int kMaxDepth = 64;

Result<Bytes> CJSON(const Value& v);
Result<std::string> CJSONString(const Value& v);

// Appends the canonical encoding of o without its member `skip` to out.
Status CJSONAppendObjectWithout(const Object& o, std::string_view skip, std::string& out);

Result<Value> ParseJSON(std::string_view input);
Result<Value> CJSONParse(std::string_view input);

std::string B64Encode(std::string_view bytes);
Result<Bytes> B64Decode(std::string_view text);
// As B64Decode; the result must be exactly n bytes ("<name> must be n bytes").
Result<Bytes> B64DecodeLength(std::string_view text, size_t n, std::string_view name);

Bytes SHA256(std::string_view bytes);
std::string SHA256B64(std::string_view bytes);

// The key rule: one or more of a-z, 0-9, _.
bool IsValidKey(std::string_view key);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s);

}  // namespace zv::zvv1
