// The age file-encryption format, version 1: X25519 and scrypt passphrase
// recipients, the HMAC-authenticated header, the ChaCha20-Poly1305 STREAM
// payload in 64 KiB chunks, the Bech32 key texts and the ASCII armour. The
// secrets vault, its key file and the CI bundles are files in this format, so
// that a user can always open them with any other age tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::age {

// No recipient stanza of the file opened with any of the identities given
// (a wrong key or a wrong passphrase); everything else is a format or
// integrity failure.
const Error& ErrNoIdentityMatch();  // "age: no identity matched any of the recipients"
const Error& ErrMalformed();        // "age: malformed or altered file"
const Error& ErrWorkFactor();       // "age: scrypt work factor is above the allowed maximum"
const Error& ErrTooLarge();         // "age: plaintext exceeds the allowed size"

inline constexpr std::string_view kSecretKeyPrefix = "AGE-SECRET-KEY-";

// A secret-holding string that is wiped when it is dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view s) : b_(s) {}
  // Takes the string's buffer over, so no unwiped copy is left behind.
  static SecretBytes Adopt(std::string&& s) {
    SecretBytes b;
    b.b_ = std::move(s);
    return b;
  }
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.Wipe(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { Wipe(); }
  void Wipe();
  std::string_view View() const { return b_; }
  std::string& raw() { return b_; }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

 private:
  std::string b_;
};

// An X25519 identity: the 32-byte secret scalar.
class X25519Identity {
 public:
  static Result<X25519Identity> Generate();
  static Result<X25519Identity> Parse(std::string_view text);  // "AGE-SECRET-KEY-1..."
  static X25519Identity FromScalar(std::string_view secret32);
  // The Bech32 secret-key text (upper case).
  std::string String() const;
  // The 32-byte public key and its "age1..." text.
  std::string PublicKey() const;
  std::string Recipient() const;
  std::string_view Scalar() const { return secret_.View(); }

 private:
  SecretBytes secret_;
};

// Parses an "age1..." recipient into its 32-byte public key.
Result<std::string> ParseX25519Recipient(std::string_view text);
std::string EncodeX25519Recipient(std::string_view public_key32);

struct Recipient {
  enum class Kind { kX25519, kScrypt } kind = Kind::kX25519;
  std::string public_key;  // X25519: 32 bytes
  SecretBytes passphrase;  // scrypt
  int work_factor = 18;    // scrypt: log2 of N

  static Recipient X25519(std::string public_key32);
  static Recipient Scrypt(std::string_view passphrase, int work_factor);
};

struct Identity {
  enum class Kind { kX25519, kScrypt } kind = Kind::kX25519;
  SecretBytes secret;  // X25519 scalar, or the passphrase
  int max_work_factor = 22;

  static Identity X25519(const X25519Identity& id);
  static Identity Scrypt(std::string_view passphrase, int max_work_factor);
};

// Encrypts to the recipients (binary form). A scrypt recipient must be the
// only one, as the format requires.
Result<std::string> Encrypt(const std::vector<Recipient>& recipients, std::string_view plaintext);
// Decrypts a binary file. max_plaintext 0 means no limit; a larger plaintext
// fails with ErrTooLarge as soon as it is seen.
Result<SecretBytes> Decrypt(const std::vector<Identity>& identities, std::string_view file,
                            size_t max_plaintext = 0);

// The format's ASCII armour (PEM-like, 64-column standard Base64).
std::string Armor(std::string_view binary);
// Leading and trailing white space is allowed around the armour; anything
// else that is not strict armour fails with ErrMalformed.
Result<std::string> Dearmor(std::string_view text);

// Bech32 (BIP 173 checksum, no length limit, one letter case).
std::string Bech32Encode(std::string_view hrp, std::string_view data);
struct Bech32Decoded {
  std::string hrp, data;
};
Result<Bech32Decoded> Bech32Decode(std::string_view text);

}  // namespace zv::age
