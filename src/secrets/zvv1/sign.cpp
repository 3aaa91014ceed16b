/*
 * Signs documents, verifies signatures under strict Ed25519 rules and derives public keys and key
 * identifiers. SigningInput is the shared base: SignDetached and VerifyDetached both build their
 * bytes with it, so signer and verifier cannot drift apart. VerifyObject goes through
 * VerifyDetached to VerifyEd25519Strict, which checks encodings first, then asks libsodium and, if
 * that refuses, OpenSSL. Code that calls libsodium runs EnsureSodium beforehand.
 */
#include "secrets/zvv1/sign.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "secrets/zvv1/crypto_internal.h"
#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {
namespace {

using Point = std::array<unsigned char, 32>;

// Expects 64 lowercase hex digits and checks neither length nor alphabet, so it suits only the
// literals here. The pair "ed" gives 14 * 16 + 13 = 237.
Point FromHex(const char* hex) {
  Point p{};
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    p[i] = static_cast<unsigned char>(nib(hex[2 * i]) * 16 + nib(hex[2 * i + 1]));
  }
  return p;
}

struct Constants {
  Point l;           // order of the base point, little-endian
  Point p_minus_1;   // 2^255 - 20, little-endian
  std::array<Point, 8> small_order;
};

const Constants& Ed25519Constants() {
  // Built once on first use; C++ makes this initialization thread-safe.
  static const Constants c = [] {
    Constants k;
    k.l = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    k.p_minus_1 = FromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    k.small_order = {
        FromHex("0100000000000000000000000000000000000000000000000000000000000000"),
        FromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        FromHex("0000000000000000000000000000000000000000000000000000000000000000"),
        FromHex("0000000000000000000000000000000000000000000000000000000000000080"),
        FromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
        FromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
        FromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
        FromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
    };
    return k;
  }();
  return c;
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// a < b, both 32-byte little-endian numbers.
bool LessLE(const unsigned char* a, const unsigned char* b) {
  // Starts at index 31, the most significant byte in little-endian order. It stops at the first
  // difference, so its timing depends on the input; the callers here pass only public keys and
  // signature parts.
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// The cofactorless equation as OpenSSL computes it: it accepts an R of
// small order when the equation holds, which libsodium refuses outright.
bool OpenSSLVerify(std::string_view pub, std::string_view msg, std::string_view sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(pub), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing, and the message must be
  // given in one call. A failed context allocation makes ok false, and freeing a null context does
  // nothing.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, U(sig), sig.size(), U(msg), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

bool CanonicalPointEncoding(std::string_view p32) {
  if (p32.size() != 32) return false;
  unsigned char y[32];
  std::memcpy(y, p32.data(), 32);
  bool sign = (y[31] & 0x80) != 0;
  // The top bit holds the sign of x and is not part of y, so it is cleared before the comparison
  // with the field prime.
  y[31] &= 0x7F;
  const Point& pm1 = Ed25519Constants().p_minus_1;
  if (LessLE(pm1.data(), y)) return false;  // y >= p
  // For y = 1 and y = p - 1, x is 0 and has no negative, so a set sign bit would be a second
  // spelling of the same point. This function does not test whether the point is on the curve.
  if (sign) {
    static const Point one = FromHex("0100000000000000000000000000000000000000000000000000000000000000");
    if (std::memcmp(y, one.data(), 32) == 0 || std::memcmp(y, pm1.data(), 32) == 0) return false;
  }
  return true;
}

bool IsSmallOrderEncoding(std::string_view p32) {
  if (p32.size() != 32) return false;
  // Matches whole encodings byte for byte, so another spelling of the same point would be missed.
  // That is why VerifyEd25519Strict checks for canonical form first.
  for (const Point& p : Ed25519Constants().small_order)
    if (std::memcmp(p.data(), p32.data(), 32) == 0) return true;
  return false;
}

bool VerifyEd25519Strict(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  // S is the second half of the signature. Without this bound, S + L would satisfy the same
  // equation and give a second valid signature for one message.
  if (!LessLE(U(sig) + 32, Ed25519Constants().l.data())) return false;
  if (!CanonicalPointEncoding(pub)) return false;
  if (IsSmallOrderEncoding(pub)) return false;
  // R needs only a canonical encoding; unlike the public key, it may be of small order.
  if (!CanonicalPointEncoding(sig.substr(0, 32))) return false;
  internal::EnsureSodium();
  // libsodium computes the same cofactorless equation and is the faster of
  // the two, so an acceptance by it stands. Its refusal does not decide
  // alone: it also refuses an R of small order whose equation holds, which
  // every device must accept, so OpenSSL judges what libsodium refuses.
  if (crypto_sign_ed25519_verify_detached(U(sig), U(msg), msg.size(), U(pub)) == 0) return true;
  return OpenSSLVerify(pub, msg, sig);
}

Result<Bytes> SigningInput(std::string_view context, const Value& v) {
  // The newline ends the context, so a context containing one would blur where the label stops and
  // the document begins.
  if (context.empty() || context.find('\n') != std::string_view::npos) return BadRequest("invalid signing context");
  // A record is first turned into its JSON value, so a typed document and its plain object sign
  // alike.
  if (v.is_record()) return SigningInput(context, v.as_record().JSONValue());
  if (!v.is_object()) return BadRequest("signed value must be an object");
  // The members but "sig", encoded in place: the caller's object is neither
  // copied nor changed.
  Bytes out(context);
  out.push_back('\n');
  // Signed and unsigned forms thus give the same bytes: under "zvv1/seal-key", both {"v":1} and
  // {"sig":"x","v":1} yield that label, a newline and {"v":1}.
  ZV_TRY_STATUS(CJSONAppendObjectWithout(v.as_object(), "sig", out));
  return out;
}

Result<std::string> SignDetached(std::string_view context, const Value& v, std::string_view seed) {
  if (seed.size() != 32) return BadRequest("secret key must be 32 bytes");
  ZV_ASSIGN_OR_RETURN(Bytes input, SigningInput(context, v));
  internal::EnsureSodium();
  unsigned char pk[32], sk[64], sig[64];
  // The secret key libsodium fills in contains the seed, which is why it is wiped once the
  // signature is made.
  crypto_sign_ed25519_seed_keypair(pk, sk, U(seed));
  crypto_sign_ed25519_detached(sig, nullptr, U(input), input.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return B64Encode(std::string_view(reinterpret_cast<const char*>(sig), 64));
}

bool VerifyDetached(std::string_view context, const Value& v, std::string_view sig_text, std::string_view pub) {
  auto sig = B64Decode(sig_text);
  if (!sig.ok() || pub.size() != 32 || sig->size() != 64) return false;
  auto input = SigningInput(context, v);
  if (!input.ok()) return false;
  return VerifyEd25519Strict(pub, *input, *sig);
}

Status VerifyObject(std::string_view context, const Value& v, std::string_view pub_text) {
  // Every failure below returns this one error, so the caller does not learn whether the form, the
  // key or the signature was at fault.
  auto fail = [&] { return NewErr(kInvalidSignature, fmt::format("{}: signature verification failed", context)); };
  auto obj = AsObject(v, "signed value");
  if (!obj.ok()) return fail();
  const Value& sig = Field(*obj, "sig");
  if (!sig.is_string()) return fail();
  auto pub = B64Decode(pub_text);
  if (!pub.ok()) return fail();
  if (!VerifyDetached(context, Value(std::move(*obj)), sig.as_string(), *pub)) return fail();
  return {};
}

// Sixteen bytes become 22 base64url characters. The key's length is not checked here;
// DeviceIDFromSignPub does that.
std::string Kid(std::string_view pub) {
  std::string in = "zvv1/kid\n";
  in.append(pub);
  return B64Encode(SHA256(in).substr(0, 16));
}

Result<std::string> DeviceIDFromSignPub(std::string_view pub) {
  if (pub.size() != 32) return BadRequest("sign_pub must be 32 bytes");
  return Kid(pub);
}

Result<std::string> DeviceIDFromSignPubB64(std::string_view pub_text) {
  ZV_ASSIGN_OR_RETURN(Bytes pub, B64Decode(pub_text));
  return DeviceIDFromSignPub(pub);
}

Result<Bytes> SignPublicKey(std::string_view seed) {
  if (seed.size() != 32) return BadRequest("secret key must be 32 bytes");
  internal::EnsureSodium();
  unsigned char pk[32], sk[64];
  crypto_sign_ed25519_seed_keypair(pk, sk, U(seed));
  sodium_memzero(sk, sizeof sk);
  return Bytes(reinterpret_cast<const char*>(pk), 32);
}

// Takes an X25519 secret, not an Ed25519 seed: both are 32 bytes, so the length check cannot tell
// them apart. libsodium clamps the scalar itself.
Result<Bytes> KxPublicKey(std::string_view secret) {
  if (secret.size() != 32) return BadRequest("secret key must be 32 bytes");
  internal::EnsureSodium();
  unsigned char pk[32];
  if (crypto_scalarmult_base(pk, U(secret)) != 0) return BadRequest("invalid X25519 secret");
  return Bytes(reinterpret_cast<const char*>(pk), 32);
}

}  // namespace zv::zvv1
