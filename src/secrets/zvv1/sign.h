// Signatures and key identifiers.
//
// Every signed document is signed over "<context>\n" followed by the
// canonical JSON of the document without its "sig" member. Verification is
// strict and cofactorless: S < L, a canonical public key that is not of
// small order, a canonical R, then [S]B - [k]A == R byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

// Signing context labels of the library.
inline constexpr std::string_view kCtxRecord = "zvv1/record";
inline constexpr std::string_view kCtxMembership = "zvv1/membership";
inline constexpr std::string_view kCtxCheckpoint = "zvv1/checkpoint";
inline constexpr std::string_view kCtxAuditCheckpoint = "zvv1/audit-checkpoint";
inline constexpr std::string_view kCtxSealKey = "zvv1/seal-key";
inline constexpr std::string_view kCtxProof = "zvv1/proof";
inline constexpr std::string_view kCtxRelay = "zvv1/relay";
inline constexpr std::string_view kCtxRelayResult = "zvv1/relay-result";

Result<Bytes> SigningInput(std::string_view context, const Value& v);
// Ed25519 signature of the signing input, unpadded base64url.
Result<std::string> SignDetached(std::string_view context, const Value& v, std::string_view seed);
// True only when the strict verification accepts.
bool VerifyDetached(std::string_view context, const Value& v, std::string_view sig_text, std::string_view pub);
// Verifies v's own "sig" member against the base64url public key
// (invalid_signature "<context>: signature verification failed").
Status VerifyObject(std::string_view context, const Value& v, std::string_view pub_text);

// First 16 bytes of SHA-256("zvv1/kid\n" || key), unpadded base64url.
std::string Kid(std::string_view pub);
Result<std::string> DeviceIDFromSignPub(std::string_view pub);
Result<std::string> DeviceIDFromSignPubB64(std::string_view pub_text);

Result<Bytes> SignPublicKey(std::string_view seed);
Result<Bytes> KxPublicKey(std::string_view secret);

// The strict checks and the cofactorless equation over raw bytes.
bool VerifyEd25519Strict(std::string_view pub, std::string_view msg, std::string_view sig);
bool CanonicalPointEncoding(std::string_view p32);
bool IsSmallOrderEncoding(std::string_view p32);

}  // namespace zv::zvv1
