/*
 * Builds the signed proof string for one request. BuildProof fills a TransportProof with the
 * request's data and the hashes of token and body, checks the resulting tree with
 * ParseProofObject, then encodes and signs that same tree.
 */
#include "secrets/zvv1/proof.h"

#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
namespace {

Status ParseProofObject(const Value& v) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, "proof"));
  ZV_TRY_STATUS(ExactKeys(o, {"htm", "htu", "ts", "jti", "ath", "bh"}, "proof"));
  ZV_ASSIGN_OR_RETURN(std::string htm, AsString(Field(o, "htm"), "proof.htm", 16, 1));
  for (char c : htm)
    if (c < 'A' || c > 'Z') return BadRequest("proof.htm must be an uppercase method");
  // From here on only the outcome of each check counts; the returned text is dropped.
  ZV_TRY_STATUS(AsString(Field(o, "htu"), "proof.htu", 2048, 1).error());
  ZV_TRY_STATUS(AsInt(Field(o, "ts"), "proof.ts", 0, kMaxSafeInt).error());
  ZV_TRY_STATUS(AsB64(Field(o, "jti"), "proof.jti", 16).error());
  ZV_TRY_STATUS(AsB64(Field(o, "ath"), "proof.ath", 32).error());
  ZV_TRY_STATUS(AsB64(Field(o, "bh"), "proof.bh", 32).error());
  return {};
}

}  // namespace

Value TransportProof::JSONValue() const {
  return Object{{"htm", HTM}, {"htu", HTU}, {"ts", TS}, {"jti", JTI}, {"ath", ATH}, {"bh", BH}};
}

Result<std::string> BuildProof(std::string_view method, std::string_view url, int64_t ts,
                               std::string_view access_token, std::string_view body, std::string_view seed,
                               std::string_view request_id) {
  TransportProof p;
  p.HTM = std::string(method);
  p.HTU = std::string(url);
  p.TS = ts;
  p.JTI = request_id.empty() ? RandomID() : std::string(request_id);
  p.ATH = SHA256B64(access_token);
  p.BH = SHA256B64(body);
  Value tree = p.JSONValue();
  // Checking before signing means that a method such as "get" or a request id that is not 16 bytes
  // in base64url ends in an error instead of a signed proof.
  ZV_TRY_STATUS(ParseProofObject(tree));
  ZV_ASSIGN_OR_RETURN(Bytes payload, CJSON(tree));
  ZV_ASSIGN_OR_RETURN(std::string sig, SignDetached(kCtxProof, tree, seed));
  return B64Encode(payload) + "." + sig;
}

}  // namespace zv::zvv1
