// Sealed operations: a write (set or delete one named secret) made by a
// remote client that holds no vault key, encrypted to the vault's seal key
// of one epoch and queued by the vault service until a device that holds
// the vault key drains it: opens it, checks it against the drain rules and
// applies it to its own store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

inline constexpr std::string_view kSealedOpAlg = "x25519-xc20p-seal";
inline constexpr std::string_view kSealedOpContext = "zvv1/sealed-op";
inline constexpr int64_t kMaxSealedTTLSeconds = 9007199254740;
inline constexpr int64_t kSealedFutureSkewMs = 300000;

struct SealedOrigin : Valuer {
  std::string Kind;  // "mcp"
  std::string Account;
  std::string ClientID;
  std::string GrantID;
  Value JSONValue() const override;
};

struct SealedOp : Valuer {
  std::string SealedID;
  std::string VaultID;
  int64_t KeyEpoch = 0;
  std::string Epk;
  std::string N;
  std::string Ct;
  SealedOrigin Origin;
  int64_t TS = 0;
  Value JSONValue() const override;
  // The additional data the ciphertext is bound to.
  Value BoundContext() const;
};

struct SealedOpPlaintext {
  std::string Op;  // "set" or "delete"
  std::string Name;
  std::string Value_;
  std::string Sensitivity;
};

struct OpenedSealedOp {
  SealedOp Sealed;
  SealedOpPlaintext Plain;
};

Result<SealedOp> ParseSealedOp(const Value& v);
Result<SealedOpPlaintext> ParseSealedOpPlaintext(const Value& v);
Result<OpenedSealedOp> OpenSealedOp(std::string_view seal_secret, const Value& wire, std::string_view vault_id);

// Whether the draining device holds a live local grant for this client and
// grant that allows this action ("set" or "delete") on this name. Nothing
// authenticates an operation's sender and its origin is the sender's own
// claim, so the device's own grants decide, not the origin.
using SealedGrantTest = std::function<bool(const SealedOrigin& origin, std::string_view op, std::string_view name)>;

// Nothing when the operation may be applied; recording it as handled is
// the caller's task.
Status CheckSealedDrain(std::string_view account, int64_t now_ms, int64_t ttl_s,
                        const std::function<bool(std::string_view sealed_id)>& handled_before,
                        const SealedGrantTest& live_grant, const OpenedSealedOp& op);

}  // namespace zv::zvv1
