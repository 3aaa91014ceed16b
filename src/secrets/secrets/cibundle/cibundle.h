// CI bundles: a small, explicit selection of secrets sealed in the age format
// to one X25519 key that only a CI job holds, for one environment profile,
// and signed (Ed25519) with a key that stays on the machine that made the
// key pair. The job holds the decryption key and, beside it in the same key
// text, the signer's public half: it checks the signature before it
// decrypts, so a bundle sealed by anyone who merely knows the public
// recipient is refused. The job then hands the values to one child process
// as environment variables.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/secrets/profile.h"

namespace zv::cibundle {

const Error& ErrBundleVersion();          // "ci bundle: unsupported bundle version"
const Error& ErrBundleProfile();          // the profile rule
const Error& ErrBundleEmpty();            // "ci bundle: select at least one secret"
const Error& ErrBundleTooMany();          // "ci bundle: too many secrets for one bundle"
const Error& ErrBundleEntry();            // empty, oversized or badly named entry
const Error& ErrBundleDuplicateName();    // "ci bundle: environment variable named twice"
const Error& ErrBundleRecipient();        // not an age1... public key
const Error& ErrBundleTooLarge();         // "ci bundle: larger than the allowed size"
const Error& ErrBundleKey();              // not an age secret key
const Error& ErrNotBundle();              // "ci bundle: not a valid bundle"
const Error& ErrBundleUndecryptable();    // signed, but not sealed to this decryption key
const Error& ErrBundleProfileMismatch();  // "ci bundle: made for a different environment profile"
const Error& ErrBundleUnsigned();         // a v1 bundle, which carries no signature
const Error& ErrBundleSignature();        // not signed by the pinned signer, or altered
const Error& ErrBundleKeyUnpinned();      // the key text pins no signer
const Error& ErrBundleFromFuture();       // createdAt after the opening's clock
const Error& ErrNoSigningKey();           // no signing key for the recipient on this machine

inline constexpr std::string_view kHeader = "ZV-CI-BUNDLE v2\n";
inline constexpr std::string_view kUnsignedHeader = "ZV-CI-BUNDLE v1\n";
// The line after the header: "signature: " and the Base64 Ed25519
// signature of the header and the armoured body that follows the line.
inline constexpr std::string_view kSignaturePrefix = "signature: ";
// The line of the key text that pins the signer: "# ZV-CI-SIGNER ed25519:"
// and the Base64 public key. A comment to age, so the key file stays an
// age identity file.
inline constexpr std::string_view kSignerPrefix = "# ZV-CI-SIGNER ed25519:";
// How far a bundle's createdAt may be ahead of the opening clock.
inline constexpr std::chrono::minutes kClockSkew{5};
inline constexpr size_t kMaxEntries = 64;
inline constexpr size_t kMaxValue = 16384;
inline constexpr size_t kMaxPayloadJSON = 196608;
inline constexpr size_t kMaxBundle = 262144;

struct Entry {
  std::string Env;
  std::string Value;
};

struct Payload {
  int64_t Version = 1;
  std::string Profile;
  secrets::Time CreatedAt{};
  std::vector<Entry> Entries;

  // Forgets every value (overwritten first), keeping the names.
  void Clear();
};

// Accepts an environment variable name (no error) or refuses it.
using NameRule = std::function<Error(std::string_view)>;

struct KeyPair {
  std::string SecretKey;      // "AGE-SECRET-KEY-1..."
  std::string Recipient;      // "age1..."
  std::string SigningSecret;  // the Ed25519 secret key (64 bytes), kept by the maker
  std::string Signer;         // "ed25519:" and the Base64 public key
  // What the CI job holds: the age secret key, then the signer line.
  std::string KeyText() const;
};
Result<KeyPair> GenerateKey();

// The maker keeps a recipient's signing key in its secrets backend (the
// keyring), beside the secrets it seals, under this name and as this text
// (Base64): a value of zv's own that no secret's ref can name.
std::string SigningKeyName(std::string_view recipient);
std::string EncodeSigningKey(const KeyPair& pair);
// `where` names the value in messages.
Result<std::string> DecodeSigningKey(std::string_view text, std::string_view where);
// An earlier build kept it in a 0600 file per recipient in a folder of the
// home; it is read once to move it into the keyring. Load fails with
// ErrNoSigningKey when there is none.
Result<std::string> LoadLegacySigningKey(const std::string& dir, std::string_view recipient);
Error RemoveLegacySigningKey(const std::string& dir, std::string_view recipient);

Error Validate(const Payload& p, const NameRule& rule);
Result<std::string> Seal(Payload payload, std::string_view recipient, std::string_view signing_secret,
                         const NameRule& rule);
// Reads up to n bytes into buf; 0 at the end of the input.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// A ReadFn over bytes held in memory.
ReadFn BytesReader(std::string_view bytes);
// key: the key text (the age secret key and the signer line). The signature
// is checked before anything is decrypted; a createdAt more than kClockSkew
// after `now` is refused.
Result<Payload> Open(const ReadFn& in, std::string_view key, std::string_view expected_profile, const NameRule& rule,
                     secrets::Time now = std::chrono::system_clock::now());

}  // namespace zv::cibundle
