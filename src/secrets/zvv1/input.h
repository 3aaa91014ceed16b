// Sealed input requests: a remote caller working through the relay asks the
// user's device for a value it does not hold; the device opens a request
// with a fresh X25519 key pair, whoever supplies the value seals it to that
// key, bound to the request (its id, vault, account, device, the secret's
// name, purpose, operation and expiry), and the device opens it. Sealing
// happens outside this library; a sealer must produce the form parsed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

inline constexpr std::string_view kInputSealAlg = "x25519-xc20p-input";

struct InputSealContext : Valuer {
  std::string RequestID;
  std::string VaultID;
  std::string Account;
  std::string DeviceID;
  std::string Name;
  std::string Purpose;  // empty: none (null on the wire)
  std::string Operation;  // "create" or "replace"
  int64_t ExpiresAt = 0;  // milliseconds since 1970; compared with no clock here
  Value JSONValue() const override;
};

struct InputKeyPair {
  std::string Secret;  // 32 bytes
  std::string Public;  // 32 bytes
};

struct InputSeal {
  std::string RequestID;  // base64url text, as the members below
  std::string EPK;
  std::string Nonce;
  std::string CT;
};

// The value a supplier sealed, with its sensitivity ("" when not given).
// It comes from a sender nothing authenticates: callers show where it came
// from before it creates or replaces a secret.
struct OpenedInput {
  std::string Value_;
  std::string Sensitivity;
};

Result<InputKeyPair> GenerateInputKeyPair();
Result<InputSealContext> ParseInputSealContext(const Value& v);
Result<InputSeal> ParseInputSeal(const Value& v);
Result<OpenedInput> ParseInputSealPayload(const Value& v);
// Opens only against the pending request the device made: a seal for
// another request is refused before any key work.
Result<OpenedInput> OpenInput(std::string_view request_secret, const Value& sealed, const InputSealContext& ctx);

}  // namespace zv::zvv1
