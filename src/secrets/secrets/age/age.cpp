/*
 * Reads and writes age files: a text header that wraps one random file key for its recipients,
 * then a payload sealed in chunks under a key derived from that file key. Encrypt builds the
 * stanzas, authenticates them with HeaderMac and seals the chunks; Decrypt goes through
 * ParseHeader, Unwrap, the MAC check and Open in that order. X25519 and scrypt stanzas differ in
 * how the wrapping key is made, and both end in a ChaCha20-Poly1305 box. Bech32 gives identities
 * and recipients their text form, while Armor and Dearmor convert whole files to text and back
 * without reading their contents.
 */
#include "secrets/secrets/age/age.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace zv::age {

// The sentinels are function-local statics, built on first use, so they don't depend on the
// initialization order of other source files. This one means that the header parsed but no given
// identity opened a stanza.
const Error& ErrNoIdentityMatch() {
  static const Error e = Error::Sentinel("age: no identity matched any of the recipients");
  return e;
}
const Error& ErrMalformed() {
  static const Error e = Error::Sentinel("age: malformed or altered file");
  return e;
}
const Error& ErrWorkFactor() {
  static const Error e = Error::Sentinel("age: scrypt work factor is above the allowed maximum");
  return e;
}
// Decrypt returns this only when its caller set a limit above zero.
const Error& ErrTooLarge() {
  static const Error e = Error::Sentinel("age: plaintext exceeds the allowed size");
  return e;
}

namespace {

constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
// Plaintext bytes in a full payload chunk; sealed, a chunk takes 65536 + 16 = 65552 bytes.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTag = 16;
constexpr size_t kFileKey = 16;
// Line width for stanza bodies and armor alike. In a stanza it also carries meaning: a shorter
// line ends the body.
constexpr size_t kColumns = 64;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The static initializer runs once even when several threads arrive together. Functions that draw
// random bytes or start a cryptographic operation call this first.
void EnsureSodium() {
  static const bool ready = [] {
    // sodium_init fails only when the system has no random source; nothing
    // of the library is safe to use then.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

SecretBytes Random(size_t n) {
  EnsureSodium();
  SecretBytes out;
  out.raw().assign(n, '\0');
  randombytes_buf(out.raw().data(), n);
  return out;
}

Result<SecretBytes> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, size_t n) {
  // Fetched once and kept for the life of the process; the context below belongs to one call and
  // is freed before the result is checked.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Error::New("age: HKDF is not available");
  EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
  if (!c) return Error::New("age: HKDF is not available");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Without a salt only four are filled, and
  // the end marker moves up by one.
  OSSL_PARAM params[5];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // HKDF with no salt uses HashLen zero bytes, which is what an empty salt means.
  if (!salt.empty())
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  SecretBytes out;
  out.raw().assign(n, '\0');
  bool ok = EVP_KDF_derive(c, U(out.raw()), n, params) == 1;
  EVP_KDF_CTX_free(c);
  if (!ok) return Error::New("age: HKDF failed");
  return out;
}

// The MAC key comes from the file key under the label "header", while payload keys use "payload",
// so the two uses don't share a key. Only someone who knows the file key can produce a matching
// MAC.
Result<std::string> HeaderMac(std::string_view file_key, std::string_view header) {
  auto k = Hkdf(file_key, "", "header", 32);
  if (!k.ok()) return k.error();
  std::string mac(32, '\0');
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), k->View().data(), static_cast<int>(k->size()), U(header), header.size(), U(mac), &len) ||
      len != 32)
    return Error::New("age: HMAC failed");
  return mac;
}

Result<SecretBytes> Scrypt(std::string_view pass, std::string_view salt, int log_n) {
  const uint64_t n = uint64_t{1} << log_n, r = 8, p = 1;
  // OpenSSL refuses scrypt above its memory limit, and its default is too low for common work
  // factors, so the limit follows the parameters. For log_n 18, n is 262144 and the limit is
  // 268442624 bytes, a little over 256 MiB.
  const uint64_t maxmem = 128 * r * (n + 2) + 128 * r * p + 4096;
  SecretBytes key;
  key.raw().assign(32, '\0');
  if (EVP_PBE_scrypt(pass.data(), pass.size(), U(salt), salt.size(), n, r, p, maxmem, U(key.raw()), 32) != 1)
    return Error::New("age: scrypt failed");
  return key;
}

// A fixed nonce is acceptable only because each wrapping key seals a single message: Encrypt draws
// a new ephemeral key or salt for each stanza. Payload chunks share one key and take their nonces
// from StreamNonce.
const std::array<unsigned char, 12> kZeroNonce{};

// ChaCha20-Poly1305 of a 16-byte file key under a wrapping key, zero nonce.
std::string Seal(std::string_view key, std::string_view msg, const unsigned char* nonce) {
  // The tag is appended to the ciphertext, so a 16-byte file key becomes 32 bytes. Encrypt seals
  // payload chunks through here too, with a counter nonce.
  std::string out(msg.size() + kTag, '\0');
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(U(out), &len, U(msg), msg.size(), nullptr, 0, nullptr, nonce, U(key));
  out.resize(len);
  return out;
}
bool Open(std::string_view key, std::string_view box, const unsigned char* nonce, std::string& out) {
  // Checked first because the subtraction below would wrap around for a box shorter than its tag.
  // A box of exactly 16 bytes is valid and opens to an empty text.
  if (box.size() < kTag) return false;
  out.assign(box.size() - kTag, '\0');
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(U(out), &len, nullptr, U(box), box.size(), nullptr, 0, nonce,
                                                U(key)) != 0) {
    sodium_memzero(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(len);
  return true;
}

std::string B64(std::string_view bin, int variant) {
  std::string out(sodium_base64_encoded_len(bin.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), U(bin), bin.size(), variant);
  // The encoded length includes libsodium's terminating zero byte, which must not stay in the
  // string.
  out.resize(std::strlen(out.c_str()));
  return out;
}
// Strict: every character used, no padding for the raw variant, unused
// trailing bits zero (libsodium refuses the others).
bool UnB64(std::string_view text, int variant, std::string& out) {
  // Slightly more room than needed: 43 characters give 43 * 3 / 4 + 3 = 35 bytes for a 32-byte
  // result.
  out.assign(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so the pointer must be compared with the end of the text.
  if (sodium_base642bin(U(out), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    out.clear();
    return false;
  }
  out.resize(len);
  return true;
}
std::string RawB64(std::string_view bin) { return B64(bin, sodium_base64_VARIANT_ORIGINAL_NO_PADDING); }
bool UnRawB64(std::string_view text, std::string& out) {
  return UnB64(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING, out);
}

struct Stanza {
  std::vector<std::string> args;
  std::string body;
};

std::string EncodeStanza(const Stanza& s) {
  std::string out = "->";
  for (const auto& a : s.args) out += " " + a;
  out += "\n";
  std::string b = RawB64(s.body);
  // The body ends with a line shorter than 64 characters, even an empty one. A 32-byte body gives
  // 43 characters and one line; a 48-byte body gives exactly 64, so an empty line must follow or
  // the reader would take the next header line as body.
  for (size_t i = 0;; i += kColumns) {
    std::string_view line = std::string_view(b).substr(std::min(i, b.size()), kColumns);
    out += line;
    out += "\n";
    if (line.size() < kColumns) break;
  }
  return out;
}

// Printable ASCII without the space, which separates arguments. An empty argument is refused, and
// with it doubled or trailing spaces in a stanza line.
bool IsArg(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

// Reads one line without its "\n"; false at the end of the data.
bool NextLine(std::string_view data, size_t& pos, std::string_view& line) {
  size_t nl = data.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = data.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;
  // Points into the text given to ParseHeader, so that text must outlive the Header.
  std::string_view macced;  // the header up to and including "---"
  size_t end = 0;           // where the payload starts
};

Result<Header> ParseHeader(std::string_view file) {
  if (file.substr(0, kIntro.size()) != kIntro) return ErrMalformed();
  Header h;
  size_t pos = kIntro.size();
  std::string_view line;
  while (true) {
    size_t line_start = pos;
    if (!NextLine(file, pos, line)) return ErrMalformed();
    if (line.substr(0, 3) == "---") {
      // The closing line is exactly 47 characters: "--- " and the 43 of an unpadded 32-byte MAC.
      // Checking the decoded size here lets Decrypt compare 32 bytes without a further test.
      if (line.size() != 4 + 43 || line[3] != ' ' || !UnRawB64(line.substr(4), h.mac) || h.mac.size() != 32)
        return ErrMalformed();
      // The MAC covers the three dashes but not the space after them, the same bytes Encrypt has
      // in its header when it computes the MAC.
      h.macced = file.substr(0, line_start + 3);
      h.end = pos;
      break;
    }
    if (line.substr(0, 3) != "-> ") return ErrMalformed();
    Stanza s;
    std::string_view rest = line.substr(3);
    while (true) {
      size_t sp = rest.find(' ');
      std::string_view a = rest.substr(0, sp);
      if (!IsArg(a)) return ErrMalformed();
      s.args.emplace_back(a);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    std::string body;
    while (true) {
      // A body that runs into the end of the file has no closing short line and is refused.
      if (!NextLine(file, pos, line)) return ErrMalformed();
      if (line.size() > kColumns) return ErrMalformed();
      body += line;
      if (line.size() < kColumns) break;
    }
    if (!UnRawB64(body, s.body)) return ErrMalformed();
    h.stanzas.push_back(std::move(s));
  }
  if (h.stanzas.empty()) return ErrMalformed();
  return h;
}

bool ParseWorkFactor(std::string_view s, int& out) {
  // One decimal spelling per number: "18" gives 18, while "018", "08", "0" and "+8" are refused.
  // Two digits keep the value at 99 or below; Unwrap applies the identity's limit before using it.
  if (s.empty() || s.size() > 2 || s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Unwraps the file key from one stanza with one identity: true with the
// key, false when the identity does not open it, an error for a malformed
// stanza of a kind the identity reads.
Result<bool> Unwrap(const Identity& id, const Stanza& s, size_t stanza_count, SecretBytes& file_key) {
  if (id.kind == Identity::Kind::kX25519) {
    // A stanza of another kind is only skipped, so files may mix kinds this identity can't read.
    if (s.args.empty() || s.args[0] != "X25519") return false;
    std::string share;
    if (s.args.size() != 2 || !UnRawB64(s.args[1], share) || share.size() != 32 || s.body.size() != kFileKey + kTag)
      return Error(ErrMalformed());
    std::string shared(32, '\0');
    // libsodium reports failure when the shared secret would be all zeros, which happens for a
    // low-order share. Such a secret doesn't depend on the private key.
    if (crypto_scalarmult(U(shared), U(id.secret.View()), U(share)) != 0) return Error(ErrMalformed());
    SecretBytes wipe_shared(shared);
    sodium_memzero(shared.data(), shared.size());
    std::string pub(32, '\0');
    crypto_scalarmult_base(U(pub), U(id.secret.View()));
    // The salt joins the ephemeral share and the recipient's public key, in the order Encrypt
    // uses; swapping them would derive another key and the box wouldn't open.
    auto key = Hkdf(wipe_shared.View(), share + pub, kX25519Label, 32);
    if (!key.ok()) return key.error();
    // A failed box means the stanza was made for another key or was altered. Both give false, and
    // Decrypt goes on to the next identity or stanza.
    return Open(key->View(), s.body, kZeroNonce.data(), file_key.raw());
  }
  if (s.args.empty() || s.args[0] != "scrypt") return false;
  std::string salt;
  int wf = 0;
  if (s.args.size() != 3 || !UnRawB64(s.args[1], salt) || salt.size() != 16 || !ParseWorkFactor(s.args[2], wf) ||
      s.body.size() != kFileKey + kTag)
    return Error(ErrMalformed());
  // A passphrase file has one stanza only: otherwise whoever can write a
  // second stanza could make a passphrase-protected file look authentic.
  if (stanza_count != 1) return Error(ErrMalformed());
  // The file chooses its own work factor, and each step up doubles time and memory, so the limit
  // must be checked before scrypt runs.
  if (wf > id.max_work_factor) return Error(ErrWorkFactor());
  auto key = Scrypt(id.secret.View(), std::string(kScryptLabel) + salt, wf);
  if (!key.ok()) return key.error();
  return Open(key->View(), s.body, kZeroNonce.data(), file_key.raw());
}

void StreamNonce(uint64_t counter, bool last, unsigned char nonce[12]) {
  // Bytes 3 to 10 hold the counter in big-endian order and byte 11 marks the final chunk. Counter
  // 1 on a final chunk gives ten zero bytes, then 1 and 1. The counter keeps chunks in order; the
  // mark exposes a file cut at a chunk boundary.
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

// Bech32.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The Bech32 checksum remainder over 5-bit values, kept in 30 bits. The five bits shifted out at
// the top select which generator constants are mixed back in.
uint32_t Polymod(const std::vector<uint8_t>& v) {
  static constexpr uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t x : v) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}
// Lets the checksum cover the prefix: the high bits of each character, a zero, then the low five
// bits. "age" becomes 3, 3, 3, 0, 1, 7, 5. Callers pass lower case, so that both spellings of a
// text have the same checksum.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> v;
  for (char c : hrp) v.push_back(static_cast<uint8_t>(c) >> 5);
  v.push_back(0);
  for (char c : hrp) v.push_back(static_cast<uint8_t>(c) & 31);
  return v;
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Regroups bits from one width to another, most significant first. With padding, 32 bytes are 256
// bits and give 51 groups of five plus one leftover bit, so 52 values. High bits of acc may
// overflow harmlessly, as only the lowest pending bits are read.
bool ConvertBits(std::string_view in, int from, int to, bool pad, std::string& out) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  out.clear();
  for (unsigned char c : in) {
    if ((c >> from) != 0) return false;
    acc = (acc << from) | c;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<char>((acc >> bits) & maxv));
    }
  }
  // When decoding, leftover bits must be fewer than one input group and all zero: 52 values carry
  // 260 bits, 32 bytes and 4 spare bits. Otherwise several texts would decode to the same bytes.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<char>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return false;
  }
  return true;
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  // Without this test a self-assignment would wipe the value before copying it.
  if (this != &o) {
    Wipe();
    b_ = o.b_;
  }
  return *this;
}
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // The old value is overwritten before its buffer is given up, and the source is left empty.
    Wipe();
    b_ = std::move(o.b_);
    o.Wipe();
  }
  return *this;
}
void SecretBytes::Wipe() {
  // Overwrites the current length, so it has to come before clear(), which sets the length to
  // zero. sodium_memzero is used because the compiler may not drop it as a useless write.
  if (!b_.empty()) sodium_memzero(b_.data(), b_.size());
  b_.clear();
}

// The checksum is computed over the lower-case prefix, and an upper-case letter in the prefix
// turns the whole result to upper case. This is how secret keys and recipients get their different
// looks from one routine.
std::string Bech32Encode(std::string_view hrp, std::string_view data) {
  bool upper = false;
  std::string lhrp;
  for (char c : hrp) {
    if (c >= 'A' && c <= 'Z') upper = true;
    lhrp.push_back(Lower(c));
  }
  std::string five;
  ConvertBits(data, 8, 5, true, five);
  std::vector<uint8_t> v = HrpExpand(lhrp);
  v.insert(v.end(), five.begin(), five.end());
  v.insert(v.end(), 6, 0);
  // Computed with six zero values in the checksum's place; flipping the lowest bit makes the
  // finished text yield 1, the value Bech32Decode expects.
  uint32_t mod = Polymod(v) ^ 1;
  std::string out = lhrp + "1";
  for (char c : five) out.push_back(kCharset[static_cast<uint8_t>(c)]);
  // Six groups of five bits, highest first: i = 0 shifts by 25, i = 5 by 0.
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  if (upper)
    for (char& c : out) c = Upper(c);
  return out;
}

Result<Bech32Decoded> Bech32Decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return Error::New("age: bech32: invalid character");
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return Error::New("age: bech32: mixed case");
  // The last '1' is the separator, because the data alphabet has no '1' while a prefix may contain
  // one.
  size_t sep = text.rfind('1');
  // At least six characters must follow the separator, enough for the checksum; an empty prefix is
  // refused.
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size())
    return Error::New("age: bech32: separator misplaced");
  std::string s;
  for (char c : text) s.push_back(Lower(c));
  std::string hrp = s.substr(0, sep);
  std::vector<uint8_t> v = HrpExpand(hrp);
  std::string five;
  for (size_t i = sep + 1; i < s.size(); ++i) {
    size_t k = kCharset.find(s[i]);
    if (k == std::string_view::npos) return Error::New("age: bech32: invalid data character");
    v.push_back(static_cast<uint8_t>(k));
    // The checksum needs all values, but the last six are the checksum itself and stay out of the
    // data.
    if (i + 6 < s.size()) five.push_back(static_cast<char>(k));
  }
  if (Polymod(v) != 1) return Error::New("age: bech32: invalid checksum");
  Bech32Decoded d;
  // The prefix keeps the case it was written in, so a caller's plain comparison tells "AGE" from
  // "age".
  d.hrp = upper ? std::string(text.substr(0, sep)) : hrp;
  if (!ConvertBits(five, 5, 8, false, d.data)) return Error::New("age: bech32: invalid padding");
  return d;
}

// Doesn't check the length: the caller must pass 32 bytes, as Parse makes sure before calling.
X25519Identity X25519Identity::FromScalar(std::string_view secret32) {
  X25519Identity id;
  id.secret_ = SecretBytes(secret32);
  return id;
}

Result<X25519Identity> X25519Identity::Generate() {
  X25519Identity id;
  // Any 32 random bytes will do, because X25519 fixes the required bits of the scalar when it is
  // used.
  id.secret_ = Random(32);
  return id;
}

Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  auto d = Bech32Decode(text);
  if (!d.ok()) return Errorf("malformed secret key: {}", d.error().Message());
  SecretBytes data(d->data);
  // The decoded scalar sits in an ordinary string, so it is overwritten as soon as the copy
  // exists, ahead of the checks that may return early.
  sodium_memzero(d->data.data(), d->data.size());
  if (d->hrp != kSecretKeyPrefix) return Error::New("malformed secret key: unknown type");
  // Only the upper-case text is the format's secret key form.
  if (text.substr(0, kSecretKeyPrefix.size()) != kSecretKeyPrefix) return Error::New("malformed secret key: lower case");
  if (data.size() != 32) return Error::New("malformed secret key: wrong length");
  return FromScalar(data.View());
}

std::string X25519Identity::String() const { return Bech32Encode(kSecretKeyPrefix, secret_.View()); }

std::string X25519Identity::PublicKey() const {
  EnsureSodium();
  std::string pub(32, '\0');
  crypto_scalarmult_base(U(pub), U(secret_.View()));
  return pub;
}

std::string X25519Identity::Recipient() const { return EncodeX25519Recipient(PublicKey()); }

std::string EncodeX25519Recipient(std::string_view public_key32) { return Bech32Encode("age", public_key32); }

// Gives back the raw 32-byte public key that Recipient::X25519 takes. Errors quote the text, which
// is acceptable for a public value; X25519Identity::Parse doesn't quote its input.
Result<std::string> ParseX25519Recipient(std::string_view text) {
  auto d = Bech32Decode(text);
  if (!d.ok()) return Errorf("malformed recipient {:?}: {}", std::string(text), d.error().Message());
  if (d->hrp != "age") return Errorf("malformed recipient {:?}: unknown type", std::string(text));
  if (text.substr(0, 4) != "age1") return Errorf("malformed recipient {:?}: upper case", std::string(text));
  if (d->data.size() != 32) return Errorf("malformed recipient {:?}: wrong length", std::string(text));
  return d->data;
}

Recipient Recipient::X25519(std::string public_key32) {
  Recipient r;
  r.kind = Kind::kX25519;
  r.public_key = std::move(public_key32);
  return r;
}
// The work factor is stored unchecked; Encrypt refuses values outside 1..30.
Recipient Recipient::Scrypt(std::string_view passphrase, int work_factor) {
  Recipient r;
  r.kind = Kind::kScrypt;
  r.passphrase = SecretBytes(passphrase);
  r.work_factor = work_factor;
  return r;
}
Identity Identity::X25519(const X25519Identity& id) {
  Identity i;
  i.kind = Kind::kX25519;
  i.secret = SecretBytes(id.Scalar());
  return i;
}
// The limit bounds what a file may demand at decryption: with 20, a file made with 22 ends in
// ErrWorkFactor before any scrypt work.
Identity Identity::Scrypt(std::string_view passphrase, int max_work_factor) {
  Identity i;
  i.kind = Kind::kScrypt;
  i.secret = SecretBytes(passphrase);
  i.max_work_factor = max_work_factor;
  return i;
}

Result<std::string> Encrypt(const std::vector<Recipient>& recipients, std::string_view plaintext) {
  EnsureSodium();
  if (recipients.empty()) return Error::New("age: no recipients");
  // All recipients are checked before any key is drawn. The rule on passphrases matches Unwrap,
  // which refuses a scrypt stanza that isn't alone.
  for (const auto& r : recipients) {
    if (r.kind == Recipient::Kind::kScrypt && recipients.size() != 1)
      return Error::New("age: a passphrase recipient must be the only recipient");
    if (r.kind == Recipient::Kind::kScrypt && (r.work_factor < 1 || r.work_factor > 30))
      return Error::New("age: scrypt work factor outside 1..30");
    if (r.kind == Recipient::Kind::kX25519 && r.public_key.size() != 32)
      return Error::New("age: X25519 recipient is not 32 bytes");
  }
  SecretBytes file_key = Random(kFileKey);
  std::string header(kIntro);
  for (const auto& r : recipients) {
    Stanza s;
    if (r.kind == Recipient::Kind::kX25519) {
      // A new ephemeral key for each recipient: its public half travels in the stanza, and its
      // secret half is needed only for this one exchange.
      SecretBytes eph = Random(32);
      std::string share(32, '\0'), shared(32, '\0');
      crypto_scalarmult_base(U(share), U(eph.View()));
      if (crypto_scalarmult(U(shared), U(eph.View()), U(r.public_key)) != 0)
        return Error::New("age: X25519 recipient is a low-order point");
      SecretBytes wipe_shared(shared);
      sodium_memzero(shared.data(), shared.size());
      auto key = Hkdf(wipe_shared.View(), share + r.public_key, kX25519Label, 32);
      if (!key.ok()) return key.error();
      s.args = {"X25519", RawB64(share)};
      s.body = Seal(key->View(), file_key.View(), kZeroNonce.data());
    } else {
      SecretBytes salt = Random(16);
      auto key = Scrypt(r.passphrase.View(), std::string(kScryptLabel) + std::string(salt.View()), r.work_factor);
      if (!key.ok()) return key.error();
      s.args = {"scrypt", RawB64(salt.View()), std::to_string(r.work_factor)};
      s.body = Seal(key->View(), file_key.View(), kZeroNonce.data());
    }
    header += EncodeStanza(s);
  }
  // The MAC is taken at this point, after the dashes and before the space, as ParseHeader cuts it.
  header += "---";
  auto mac = HeaderMac(file_key.View(), header);
  if (!mac.ok()) return mac.error();
  header += " " + RawB64(*mac) + "\n";

  // This nonce is the salt of the payload key and is stored openly in front of the chunks, where
  // Decrypt reads it back.
  SecretBytes nonce = Random(16);
  auto payload_key = Hkdf(file_key.View(), nonce.View(), "payload", 32);
  if (!payload_key.ok()) return payload_key.error();
  std::string out = std::move(header);
  out += nonce.View();
  // Rounds up, with one chunk for an empty text so that even this payload carries a tag. 100000
  // bytes make two chunks, 65536 and 34464, and the payload takes 16 + 100000 + 32 = 100048 bytes.
  // An exact multiple gets no empty chunk at the end.
  size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunk - 1) / kChunk;
  out.reserve(out.size() + plaintext.size() + chunks * kTag);
  for (size_t i = 0; i < chunks; ++i) {
    unsigned char n[12];
    StreamNonce(i, i + 1 == chunks, n);
    std::string_view part = plaintext.substr(std::min(i * kChunk, plaintext.size()), kChunk);
    out += Seal(payload_key->View(), part, n);
  }
  return out;
}

// Returns the whole plaintext or an error, without handing out chunks that opened before a later
// one failed. A max_plaintext of 0 means no limit.
Result<SecretBytes> Decrypt(const std::vector<Identity>& identities, std::string_view file, size_t max_plaintext) {
  EnsureSodium();
  auto h = ParseHeader(file);
  if (!h.ok()) return h.error();
  SecretBytes file_key;
  bool found = false;
  for (const auto& s : h->stanzas) {
    for (const auto& id : identities) {
      auto got = Unwrap(id, s, h->stanzas.size(), file_key);
      // An error is different from "not mine": a malformed stanza of a kind the identity reads
      // stops the decryption, even if a later stanza would have matched.
      if (!got.ok()) return got.error();
      if (*got) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) return ErrNoIdentityMatch();
  if (file_key.size() != kFileKey) return ErrMalformed();
  auto mac = HeaderMac(file_key.View(), h->macced);
  if (!mac.ok()) return mac.error();
  // Unwrapping proves only one stanza; the MAC ties the complete header to the file key, so it
  // must match before the payload is touched. The comparison takes the same time wherever the
  // bytes differ.
  if (sodium_memcmp(mac->data(), h->mac.data(), 32) != 0) return ErrMalformed();

  std::string_view rest = file.substr(h->end);
  if (rest.size() < 16) return ErrMalformed();
  auto payload_key = Hkdf(file_key.View(), rest.substr(0, 16), "payload", 32);
  if (!payload_key.ok()) return payload_key.error();
  rest.remove_prefix(16);
  SecretBytes out;
  std::string chunk;
  for (uint64_t i = 0;; ++i) {
    // The final chunk is recognized by what remains, 65552 bytes or fewer. If the file was cut
    // after a full chunk, that chunk is now opened with the final mark it wasn't sealed with, and
    // fails; bytes added at the end fail in a similar way.
    bool last = rest.size() <= kChunk + kTag;
    std::string_view box = rest.substr(0, kChunk + kTag);
    // Only a file's single chunk may be empty; a trailing empty chunk would
    // let a truncated file pass as a whole one.
    if (box.size() < kTag || (last && i > 0 && box.size() == kTag)) return ErrMalformed();
    unsigned char n[12];
    StreamNonce(i, last, n);
    if (!Open(payload_key->View(), box, n, chunk)) return ErrMalformed();
    // Checked before appending, so the result doesn't grow past the limit; a plaintext of exactly
    // the limit passes.
    if (max_plaintext > 0 && out.size() + chunk.size() > max_plaintext) {
      sodium_memzero(chunk.data(), chunk.size());
      return ErrTooLarge();
    }
    out.raw() += chunk;
    sodium_memzero(chunk.data(), chunk.size());
    rest.remove_prefix(box.size());
    if (last) break;
  }
  return out;
}

std::string Armor(std::string_view binary) {
  std::string b = B64(binary, sodium_base64_VARIANT_ORIGINAL);
  std::string out(kArmorBegin);
  out += "\n";
  // 100 bytes become 136 characters, in lines of 64, 64 and 8. An exact multiple of 64 gets no
  // empty line, unlike a stanza body.
  for (size_t i = 0; i < b.size(); i += kColumns) {
    out += std::string_view(b).substr(i, kColumns);
    out += "\n";
  }
  out += kArmorEnd;
  out += "\n";
  return out;
}

Result<std::string> Dearmor(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Accepts files whose line ends were changed to CRLF; the carriage return is not part of the
    // data.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Both markers and at least one data line are required, and text before or after the markers is
  // refused, apart from the whitespace trimmed above.
  if (lines.size() < 3 || lines.front() != kArmorBegin || lines.back() != kArmorEnd) return ErrMalformed();
  std::string b64;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    // Only the last data line may be short, with 1 to 64 characters; the others must be full, so
    // data can't be wrapped in a second way.
    bool last = i + 2 == lines.size();
    if (lines[i].empty() || lines[i].size() > kColumns || (!last && lines[i].size() != kColumns))
      return ErrMalformed();
    b64 += lines[i];
  }
  std::string out;
  if (!UnB64(b64, sodium_base64_VARIANT_ORIGINAL, out)) return ErrMalformed();
  // Canonical only: the same bytes armoured again give the same text.
  if (B64(out, sodium_base64_VARIANT_ORIGINAL) != b64) return ErrMalformed();
  return out;
}

}  // namespace zv::age
