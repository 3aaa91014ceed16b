// Membership chain verification: the one way a device turns a membership
// log from the vault service into a state it can trust, and the checks of
// the key wraps that travel beside device-adding and rekey events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/membership.h"

namespace zv::zvv1 {

inline constexpr size_t kMaxMembershipEvents = 1000000;

// trust_anchor: the sign_pub that must have authored genesis (empty: any);
// witnessed: a position some earlier trusted source vouched for; vault_id:
// the expected vault (empty: any). A log behind or forked from the witnessed
// position is rollback.
Result<MembershipState> VerifyMembershipChain(const Array& events, std::string_view trust_anchor,
                                              const std::optional<WitnessedMembership>& witnessed,
                                              std::string_view vault_id);

// The devices a genesis, device_add or member_add event adds; empty for
// other types.
Result<std::vector<DeviceRecord>> AddedDevices(const MembershipEvent& e);
Result<std::vector<X25519Wrap>> VerifyDeviceWraps(const Value& event, const Array& wraps);
// state, when given, must be the state right after the rekey event.
Result<std::vector<X25519Wrap>> VerifyRekeyWraps(const Value& event, const Array& wraps,
                                                 const MembershipState* state);

}  // namespace zv::zvv1
