/*
 * Creates device keys, wraps a 32-byte vault key for one recipient device, opens such wraps, and
 * turns passwords into keys with Argon2id. Wrapping agrees a secret between an ephemeral X25519
 * key and the recipient's public key, derives a wrap key from it with HKDF, and seals the vault
 * key under associated data naming vault, epoch and recipient. Opening repeats these steps from
 * the recipient's own secret, so both directions must build the same salt and associated data. The
 * public functions draw random secrets and hand them to file-local helpers; the testonly forms
 * call the same helpers with the caller's values.
 */
#include "secrets/zvv1/devicekeys.h"

#include <argon2.h>
#include <sodium.h>
#include <utf8proc.h>

#include <cstdlib>

#include "secrets/zvv1/crypto_internal.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

// A static zv links libargon2 with its names prefixed, since libsodium's
// archive defines the same names for its own Argon2 (see CMakeLists.txt).
#if defined(ZV_ARGON2_PREFIXED)
extern "C" int zvargon2_argon2_ctx(argon2_context* context, argon2_type type);
extern "C" const char* zvargon2_argon2_error_message(int error_code);
// The code below calls Argon2 through these two macros only, so it stays the same whichever set of
// names is linked.
#define ZV_ARGON2_CTX zvargon2_argon2_ctx
#define ZV_ARGON2_ERROR zvargon2_argon2_error_message
#else
#define ZV_ARGON2_CTX argon2_ctx
#define ZV_ARGON2_ERROR argon2_error_message
#endif

namespace zv::zvv1 {
namespace {

// Drops the length, so the caller must check or pass the size separately.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Derives both public keys from the secrets and the device ID from the signing public key, so the
// record always matches the secrets returned beside it.
Result<DeviceKeys> MakeDeviceKeys(std::string_view account, std::string_view role, std::string_view kind,
                                  std::string_view sign_seed, std::string_view kx_secret) {
  ZV_ASSIGN_OR_RETURN(Bytes sign_pub, SignPublicKey(sign_seed));
  ZV_ASSIGN_OR_RETURN(Bytes kx_pub, KxPublicKey(kx_secret));
  DeviceRecord rec;
  rec.DeviceID = Kid(sign_pub);
  rec.SignPub = B64Encode(sign_pub);
  rec.KxPub = B64Encode(kx_pub);
  rec.Account = std::string(account);
  rec.Role = std::string(role);
  rec.Kind = std::string(kind);
  // The trip through JSON and the parser applies the rules for a device record to account, role
  // and kind; a refused value ends the call before any keys are returned.
  ZV_ASSIGN_OR_RETURN(DeviceRecord checked, ParseDevice(rec.JSONValue()));
  return DeviceKeys{std::move(checked), Bytes(sign_seed), Bytes(kx_secret)};
}

// The two IDs are base64url text for 16 bytes, while keys, ephemeral secret and nonce are raw
// bytes. The nonce length is checked later, inside XC20PSeal.
Result<X25519Wrap> MakeWrap(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                            std::string_view recipient_id, std::string_view recipient_kx_pub,
                            std::string_view eph_secret, std::string_view nonce) {
  if (vault_key.size() != 32) return BadRequest("vault key must be 32 bytes");
  ZV_ASSIGN_OR_RETURN(std::string rcpt, AsB64(Value(recipient_id), "recipient.device_id", 16));
  // The upper bound is the largest integer CJSON accepts; the epoch is encoded by it as part of
  // the associated data.
  ZV_ASSIGN_OR_RETURN(int64_t epoch, AsInt(Value(key_epoch), "key_epoch", 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(std::string vid, AsB64(Value(vault_id), "vault_id", 16));
  if (recipient_kx_pub.size() != 32) return BadRequest("kx_pub must be 32 bytes");
  // Only the public half of the ephemeral key goes into the wrap; the recipient needs it to
  // compute the same shared secret.
  ZV_ASSIGN_OR_RETURN(Bytes epk, KxPublicKey(eph_secret));
  ZV_ASSIGN_OR_RETURN(Bytes shared, X25519Shared(eph_secret, recipient_kx_pub));
  ZV_ASSIGN_OR_RETURN(Bytes wrap_key, DeriveWrapKey(shared, epk, recipient_kx_pub));
  // Vault, epoch and recipient are bound into the tag, so changing one of them makes opening fail.
  // The 32-byte key plus a 16-byte tag gives the 48 bytes ParseX25519WrapAs expects.
  ZV_ASSIGN_OR_RETURN(Bytes ct, XC20PSeal(wrap_key, nonce, vault_key, WrapAAD(vid, epoch, rcpt)));
  X25519Wrap w;
  w.Rcpt = rcpt;
  w.KeyEpoch = epoch;
  w.Epk = B64Encode(epk);
  w.N = B64Encode(nonce);
  w.Ct = B64Encode(ct);
  return w;
}

}  // namespace

// The member names must stay in step with the ExactKeys list in ParseX25519WrapAs, which refuses a
// wrap with any other set.
Value X25519Wrap::JSONValue() const {
  return Object{{"v", 1}, {"alg", "x25519-xc20p"}, {"rcpt", Rcpt}, {"key_epoch", KeyEpoch},
                {"epk", Epk}, {"n", N}, {"ct", Ct}};
}

Result<DeviceKeys> CreateDeviceKeys(std::string_view account, std::string_view role, std::string_view kind) {
  Bytes seed = internal::RandomBytes(32);
  Bytes secret = internal::RandomBytes(32);
  return MakeDeviceKeys(account, role, kind, seed, secret);
}

Result<Bytes> X25519Shared(std::string_view own_secret, std::string_view peer_pub) {
  // crypto_scalarmult reads 32 bytes through each bare pointer, so the sizes have to be checked
  // first.
  if (own_secret.size() != 32 || peer_pub.size() != 32) return BadRequest("X25519 keys must be 32 bytes");
  internal::EnsureSodium();
  // libsodium reports every refusal as one failure, which is the all-zero
  // result of a small-order peer key; it refuses no secret or key otherwise.
  unsigned char out[32];
  if (crypto_scalarmult(out, U(own_secret), U(peer_pub)) != 0 || sodium_is_zero(out, 32))
    return BadRequest("X25519 produced an all-zero shared secret");
  return Bytes(reinterpret_cast<const char*>(out), 32);
}

// The salt is the ephemeral public key followed by the recipient's. Swapping them on one side
// gives a different wrap key, and the wrap no longer opens.
Result<Bytes> DeriveWrapKey(std::string_view shared, std::string_view epk, std::string_view rcpt_pub) {
  std::string salt(epk);
  salt.append(rcpt_pub);
  return Hkdf32(shared, salt, kLabelWrap);
}

// Sealing and opening encode this as canonical JSON, so member order here is free, but a changed
// name or value makes existing wraps unreadable.
Value WrapAAD(std::string_view vault_id, int64_t key_epoch, std::string_view recipient) {
  return Object{{"ctx", "zvv1/wrap"}, {"vault_id", vault_id}, {"key_epoch", key_epoch}, {"recipient", recipient}};
}

Result<X25519Wrap> ParseX25519WrapAs(const Value& v, std::string_view path) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, path));
  ZV_TRY_STATUS(CheckVersion(o, path));
  // The algorithm is judged before the member list, so a wrap of another algorithm with other
  // members is reported as unsupported, not as malformed.
  const Value& alg = Field(o, "alg");
  if (!alg.is_string() || alg.as_string() != "x25519-xc20p")
    return NewErr(kUnsupportedVersion, fmt::format("{}: unsupported alg", path));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "alg", "rcpt", "key_epoch", "epk", "n", "ct"}, path));
  X25519Wrap w;
  ZV_ASSIGN_OR_RETURN(w.Rcpt, AsB64(Field(o, "rcpt"), Sub(path, "rcpt"), 16));
  ZV_ASSIGN_OR_RETURN(w.KeyEpoch, AsInt(Field(o, "key_epoch"), Sub(path, "key_epoch"), 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(w.Epk, AsB64(Field(o, "epk"), Sub(path, "epk"), 32));
  ZV_ASSIGN_OR_RETURN(w.N, AsB64(Field(o, "n"), Sub(path, "n"), 24));
  ZV_ASSIGN_OR_RETURN(w.Ct, AsB64(Field(o, "ct"), Sub(path, "ct"), 48));
  return w;
}

Result<X25519Wrap> ParseX25519Wrap(const Value& v) { return ParseX25519WrapAs(v, "wrap"); }

Result<X25519Wrap> WrapToDevice(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                std::string_view recipient_id, std::string_view recipient_kx_pub) {
  Bytes eph = internal::RandomBytes(32);
  Bytes nonce = internal::RandomBytes(24);
  auto w = MakeWrap(vault_key, vault_id, key_epoch, recipient_id, recipient_kx_pub, eph, nonce);
  // The result is held in w rather than returned at once so that the ephemeral secret is wiped on
  // failure too. The nonce needs no wiping, as it is published in the wrap.
  sodium_memzero(eph.data(), eph.size());
  return w;
}

Result<Bytes> UnwrapFromDevice(const Value& wrap, std::string_view vault_id, std::string_view own_device_id,
                               std::string_view own_kx_secret) {
  ZV_ASSIGN_OR_RETURN(X25519Wrap w, ParseX25519WrapAs(wrap, "wrap"));
  // Compares base64url text, before any key work is done.
  if (w.Rcpt != own_device_id) return NewErr(kForbidden, "wrap is addressed to a different device");
  // The sender put the recipient's public key in the salt; it is recomputed here from the secret
  // because the wrap does not carry it.
  ZV_ASSIGN_OR_RETURN(Bytes own_pub, KxPublicKey(own_kx_secret));
  ZV_ASSIGN_OR_RETURN(Bytes epk, B64Decode(w.Epk));
  ZV_ASSIGN_OR_RETURN(Bytes shared, X25519Shared(own_kx_secret, epk));
  ZV_ASSIGN_OR_RETURN(std::string vid, AsB64(Value(vault_id), "vault_id", 16));
  ZV_ASSIGN_OR_RETURN(Bytes wrap_key, DeriveWrapKey(shared, epk, own_pub));
  ZV_ASSIGN_OR_RETURN(Bytes nonce, B64Decode(w.N));
  ZV_ASSIGN_OR_RETURN(Bytes ct, B64Decode(w.Ct));
  // The vault ID comes from the caller and the epoch from the wrap. A wrap sealed for another
  // vault, or with an edited epoch, fails authentication.
  return XC20POpen(wrap_key, nonce, ct, WrapAAD(vid, w.KeyEpoch, w.Rcpt));
}

// Reports the first value out of range, in the order t, m, p. The bounds also keep the later casts
// to uint32_t lossless.
Status ValidateArgonValues(int64_t t, int64_t m, int64_t p) {
  auto check = [](int64_t v, std::string_view path, int64_t lo, int64_t hi) -> Status {
    auto r = AsInt(Value(v), path, lo, hi);
    return r.ok() ? Status() : r.error();
  };
  ZV_TRY_STATUS(check(t, "argon2 t", kArgonMinimum.T, kArgonMaximum.T));
  ZV_TRY_STATUS(check(m, "argon2 m", kArgonMinimum.M, kArgonMaximum.M));
  ZV_TRY_STATUS(check(p, "argon2 p", kArgonMinimum.P, kArgonMaximum.P));
  return {};
}

Status ValidateArgonParams(const ArgonParams& a) { return ValidateArgonValues(a.T, a.M, a.P); }

// One cost below the default is enough: t=4, m=19456, p=1 needs an upgrade, since a higher t does
// not make up for m below 65536.
bool ArgonNeedsUpgrade(const ArgonParams& a) {
  return a.T < kArgonDefault.T || a.M < kArgonDefault.M || a.P < kArgonDefault.P;
}

Result<std::string> NormalizeNFC(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly, so a zero byte inside the text does not end it. utf8proc
  // allocates the result, which must be released with free.
  utf8proc_ssize_t n = utf8proc_map(U(text), static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    std::free(out);
    return BadRequest("text is not valid UTF-8");
  }
  std::string s(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return s;
}

Result<Bytes> DerivePasswordKEK(std::string_view password, std::string_view salt, int64_t t, int64_t m, int64_t p) {
  if (password.empty() || !ValidUTF8(password)) return BadRequest("password must be a non-empty UTF-8 string");
  if (salt.size() != 16) return BadRequest("salt must be 16 bytes");
  ZV_TRY_STATUS(ValidateArgonValues(t, m, p));
  // Different encodings of the same text must give one key: "e" followed by U+0301 and the single
  // character U+00E9 both become U+00E9.
  ZV_ASSIGN_OR_RETURN(std::string nfc, NormalizeNFC(password));
  auto key = testonly::Argon2id(nfc, salt, {}, {}, static_cast<uint32_t>(t), static_cast<uint32_t>(m),
                                static_cast<uint32_t>(p), 32);
  // Runs before the result is looked at, so the normalized copy is wiped even when hashing failed.
  sodium_memzero(nfc.data(), nfc.size());
  return key;
}

namespace testonly {

Result<DeviceKeys> CreateDeviceKeys(std::string_view account, std::string_view role, std::string_view kind,
                                    std::string_view sign_seed, std::string_view kx_secret) {
  return MakeDeviceKeys(account, role, kind, sign_seed, kx_secret);
}

Result<X25519Wrap> WrapToDevice(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                std::string_view recipient_id, std::string_view recipient_kx_pub,
                                std::string_view ephemeral_secret, std::string_view nonce) {
  return MakeWrap(vault_key, vault_id, key_epoch, recipient_id, recipient_kx_pub, ephemeral_secret, nonce);
}

Result<Bytes> Argon2id(std::string_view password, std::string_view salt, std::string_view secret,
                       std::string_view ad, uint32_t t, uint32_t m, uint32_t p, size_t out_len) {
  Bytes out(out_len, '\0');
  // Zero initialisation leaves the allocator callbacks null, which makes libargon2 use its own
  // memory handling.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = static_cast<uint32_t>(out_len);
  ctx.pwd = const_cast<uint8_t*>(U(password));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(U(salt));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<uint8_t*>(U(secret));
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<uint8_t*>(U(ad));
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  // The lane count changes the derived key, whereas the thread count affects only speed.
  ctx.lanes = p;
  ctx.threads = 1;  // the library starts no threads
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = ZV_ARGON2_CTX(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return BadRequest(std::string("argon2: ") + ZV_ARGON2_ERROR(rc));
  return out;
}

}  // namespace testonly

}  // namespace zv::zvv1
