// The engine's side of writes a remote caller asks for through the relay:
// whether this device may make a write so that it syncs cleanly
// (CheckRelayWrite), and dropping a held input request again when the store
// write that would have answered it failed.
//
// The check runs a fresh local detection and the sealed drain's name index,
// so a remote write is judged by the same rules as a sealed one: one synced
// item per name, no policy items, no write over an unsynced local edit, and
// the mass-delete threshold counted with the relay's earlier deletes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::secretsync {

class Engine;

// A refusal of a remote write: "device_role", "rekey_pending",
// "ambiguous_name", "policy_item", "local_edit_pending", "local_entry",
// "not_applied" or "mass_delete_blocked". Its text is
// "secretsync: this device refuses the remote write (<reason>)".
struct RelayWriteRefusal {
  std::string Reason;
  // Only a pending local edit is worth retrying after the next cycle.
  bool Retryable() const { return Reason == "local_edit_pending"; }
};
// Formerly `relayWriteRefusal`.
Error NewRelayWriteRefusal(std::string reason);
const RelayWriteRefusal* AsRelayWriteRefusal(const Error& err);

// None when the write may go ahead; a RelayWriteRefusal; the store's
// "secrets: ref not found" for a delete of a name nobody has; the store's
// invalid-ref error for a create no synced item could carry; or another
// error.
Error CheckRelayWrite(const ctx::Context& ctx, Engine& e, std::string_view name, bool is_delete,
                      int64_t earlier_deletes, bool allow_mass_delete);

// Forgets a held input request; one not held is fine.
Error DropInputRequest(const ctx::Context& ctx, Engine& e, std::string_view request_id);

}  // namespace zv::secretsync
