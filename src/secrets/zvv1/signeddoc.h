// The steps a signed request document of the library's document packages
// (approval requests and decisions, lease requests and grants) takes the
// same way: its "alg" member checked, its sealed member's length bounded,
// its "sig" member put on, its digest taken over the canonical encoding,
// and its sealed subject or payload opened to a JSON value.
//
// They sit here rather than in each package so that a document added later
// checks and opens itself exactly as the ones before it, message for
// message, and a fix to one (a wipe, a bound) reaches all of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

// Member "alg" must be the text alg (code unsupported_version,
// "<path>: unsupported alg").
Status CheckAlg(const Object& o, std::string_view alg, std::string_view path);
// The base64url ciphertext must hold a tag and at most max_plain bytes
// ("<path>.ct length out of range").
Status CheckCtLength(std::string_view ct_text, std::string_view path, size_t max_plain);
// The signed form of a document: its unsigned object with "sig" added,
// empty or not.
Value WithSig(Value unsigned_doc, std::string_view sig);
// SHA-256 of the canonical encoding, unpadded base64url.
Result<std::string> CJSONDigestB64(const Value& v);
// Opens a base64url nonce and ciphertext and parses the plaintext as
// canonical JSON; the plaintext is wiped before the value returns.
Result<Value> OpenSealedJSON(std::string_view key, std::string_view nonce_text,
                             std::string_view ct_text, const Value& associated);

}  // namespace zv::zvv1
