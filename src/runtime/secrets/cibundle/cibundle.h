// CI bundles: a small, explicit selection of secrets sealed in the age format
// to one X25519 key that only a CI job holds, for one environment profile.
// The job opens the bundle with that key and hands the values to one child
// process as environment variables.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "runtime/secrets/profile.h"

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
const Error& ErrBundleUndecryptable();    // wrong key, or altered
const Error& ErrBundleProfileMismatch();  // "ci bundle: made for a different environment profile"

inline constexpr std::string_view kHeader = "ZV-CI-BUNDLE v1\n";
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
  std::string SecretKey;  // "AGE-SECRET-KEY-1..."
  std::string Recipient;  // "age1..."
};
Result<KeyPair> GenerateKey();

Error Validate(const Payload& p, const NameRule& rule);
Result<std::string> Seal(Payload payload, std::string_view recipient, const NameRule& rule);
// Reads up to n bytes into buf; 0 at the end of the input.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// A ReadFn over bytes held in memory.
ReadFn BytesReader(std::string_view bytes);
Result<Payload> Open(const ReadFn& in, std::string_view key, std::string_view expected_profile, const NameRule& rule);

}  // namespace zv::cibundle
