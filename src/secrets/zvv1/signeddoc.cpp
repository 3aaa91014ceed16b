/*
 * Holds the small steps that signed documents share: checking the algorithm, bounding the
 * ciphertext, attaching a signature, taking a digest and opening sealed JSON.
 */
#include "secrets/zvv1/signeddoc.h"

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/random.h"
#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {

Status CheckAlg(const Object& o, std::string_view alg, std::string_view path) {
  const Value& a = Field(o, "alg");
  if (!a.is_string() || a.as_string() != alg)
    return NewErr(kUnsupportedVersion, fmt::format("{}: unsupported alg", path));
  return {};
}

Status CheckCtLength(std::string_view ct_text, std::string_view path, size_t max_plain) {
  ZV_ASSIGN_OR_RETURN(Bytes ct, B64Decode(ct_text));
  // The bound is on decoded bytes; with max_plain 0, only a bare tag passes.
  if (ct.size() < kTagBytes || ct.size() > max_plain + kTagBytes)
    return BadRequestf("{}.ct length out of range", path);
  return {};
}

Value WithSig(Value unsigned_doc, std::string_view sig) {
  // The document is taken by value, so a caller that passes a copy keeps its unsigned form.
  unsigned_doc.as_object().emplace("sig", std::string(sig));
  return unsigned_doc;
}

Result<std::string> CJSONDigestB64(const Value& v) {
  ZV_ASSIGN_OR_RETURN(Bytes enc, CJSON(v));
  return SHA256B64(enc);
}

Result<Value> OpenSealedJSON(std::string_view key, std::string_view nonce_text,
                             std::string_view ct_text, const Value& associated) {
  ZV_ASSIGN_OR_RETURN(Bytes nonce, B64Decode(nonce_text));
  ZV_ASSIGN_OR_RETURN(Bytes ct, B64Decode(ct_text));
  ZV_ASSIGN_OR_RETURN(Bytes plain, XC20POpen(key, nonce, ct, associated));
  // Set up before parsing, so the plaintext is wiped on leaving the function even when CJSONParse
  // fails.
  WipeOnExit plainWipe{plain};
  return CJSONParse(plain);
}

}  // namespace zv::zvv1
