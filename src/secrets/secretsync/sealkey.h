// The vault's seal key: the X25519 pair derived from an epoch's vault key,
// whose public half lets a party without the vault key seal a write to it.
// Each cycle checks the published seal-key document against the verified
// membership and this device's vault key; a human owner device publishes
// it when it is missing or out of date; the cycle drains sealed writes only
// when the published key is the right one.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/zvv1/membership.h"

namespace zv::secretsync {

class Engine;
struct PullState;

enum class SealKeyStatus {
  absent,    // the vault has no seal key
  stale,     // not the current key epoch's, or one this device holds no key of
  invalid,   // does not parse, or does not verify against the membership
  mismatch,  // verifies, but its seal_pub is not derived from this device's key
  valid,
};

Result<SealKeyStatus> FetchSealKey(const ctx::Context& ctx, Engine& e, const PullState& ps);
// Signs and PUTs the seal key of state's epoch; false when another device
// published first ("conflict").
// Formerly publishSealKey.
Result<bool> PublishSealKey(const ctx::Context& ctx, Engine& e, std::string_view vault_key,
                            const zvv1::MembershipState& state);
// Publishes the new epoch's key right after a rekey; failures are dropped
// (the next cycle's check catches up).
// Formerly publishSealKeyAfterRekey.
void PublishSealKeyAfterRekey(const ctx::Context& ctx, Engine& e, std::string_view vault_key,
                              const ServerLimits& limits, const zvv1::MembershipState& state);

}  // namespace zv::secretsync
