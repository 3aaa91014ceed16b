// Input requests this device holds: a person is to type a secret's value on
// another device, and the push that carries the value completes the
// request. They live in sync.db's meta "input_requests", keyed by the vault's
// request id, and know the secret only by the MAC of its name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/syncstate/store.h"

namespace zv::secretsync {

class Engine;

inline constexpr size_t kMaxHeldInputRequests = 32;

// "secretsync: too many pending input requests"
const Error& ErrTooManyInputRequests();

// Holds the request under the name's MAC until expires_at_ms; a request
// already held is left as it is.
Error HoldInputRequest(const ctx::Context& ctx, Engine& e, std::string_view name,
                       std::string_view request_id, int64_t expires_at_ms);
// Whether the request is held, and its receipt once the value was pushed.
// Requests expired by now are dropped.
Result<std::pair<bool, std::string>> InputRequestHeld(const ctx::Context& ctx, Engine& e,
                                                      std::string_view request_id);
// For every held request without a receipt whose secret maps to an item:
// the id of the last of the given rows of that item, to the request id.
Result<std::map<int64_t, std::string>> InputRequestRows(
    const ctx::Context& ctx, Engine& e, const std::vector<syncstate::OutboxRow>& rows);
// Stores a non-empty receipt with the held request, or drops the request
// when the receipt is empty; a request not held is ignored.
Error SettleInputRequest(const ctx::Context& ctx, Engine& e, std::string_view request_id,
                         std::string_view receipt);

}  // namespace zv::secretsync
