// Moving the vault to a new key epoch once a device or member left: the
// replayed membership carries a rekey mark after every removal, and the
// device that answers it draws a new vault key, wraps it to every device
// that remains, posts the signed "rekey" event listing the secrets the
// leaver could read, keeps the key and publishes the new epoch's seal key.
//
// The list of secrets to rotate is left empty only when the one departure
// since the last rekey is the retirement of the keys that enrolled this very
// device (its own previous keys after a device key rotation): nothing left
// the user's hands then.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/membership.h"

namespace zv::secretsync {

class Engine;

// Posts the rekey when the freshest pull carries the mark. None (and no
// error) when no rekey was needed; otherwise the item ids the posted event
// names in "needs_rotate", possibly empty. self_rotation: the removal that
// led here retired this device's own previous keys. Runs inside the
// caller's locked membership operation.
Result<std::optional<std::vector<std::string>>> RekeyIfRequired(const ctx::Context& ctx,
                                                                Engine& e, Report& report,
                                                                bool self_rotation,
                                                                const ServerLimits& limits);

// Whether every departure since the last rekey is the "retired" removal of
// the device that added device_id (no member left).
// Formerly selfRotationOnly.
bool SelfRotationOnly(const MembershipView& view, std::string_view device_id);

// The ids of the synced items that are live secrets (no tombstone, not a
// policy; quarantined ones count), ascending by bytes.
Result<std::vector<std::string>> LiveSecretItems(const ctx::Context& ctx, Engine& e);

}  // namespace zv::secretsync
