// What the sync engine gives the device relay: who this device is, the
// synced facts of a secret name, and the audit of relayed calls.
//
// A call id is claimed once in sync.db (for 30 days), so a call replayed by
// the service or anyone in between is refused also after a restart. Each
// accepted call gets a local audit row "started" that its end turns into
// the outcome; the sync cycle moves finished rows into the vault's encrypted
// audit stream (queueCycleAudit), leaving the rows of calls still running
// (marked live in the engine's memory) for a later cycle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::secretsync {

class Engine;

// "secretsync: this relay call was already accepted on this device"
const Error& ErrRelayCallAccepted();

struct RelayIdentity {
  std::string DeviceID;
  std::string Account;
  std::string VaultID;
  std::string VaultOrigin;
  std::string RegistryURL;
  std::string SignSeed;  // a fresh copy; the receiver wipes it
};
// Formerly `relayIdentity`.
RelayIdentity RelayIdentityOf(const Engine& e);

struct SyncedItem {
  bool Synced = false;
  std::string ItemID;
  int64_t Revision = 0;
  std::string Sensitivity = "normal";
  bool Conflict = false;
};
// The synced facts of a secret name; a name with no mapped item gives the
// defaults and no error.
// Formerly `syncedItem`.
Result<SyncedItem> ReadSyncedItem(const ctx::Context& ctx, Engine& e, std::string_view name);

// One relayed call's audit row.
struct RelayCall {
  int64_t seq = 0;
  std::string tool;
  std::string clientID;
};
// Claims the call id and queues the row "started"; a replayed id writes a
// "duplicate" row (when there is room) and is ErrRelayCallAccepted; a full
// queue is ErrRelayAuditFull with nothing claimed.
Result<RelayCall> RelayAuditStart(const ctx::Context& ctx, Engine& e, std::string_view call_id,
                                  std::string_view tool, std::string_view client_id);
// Sets the call's outcome; an outcome outside the audit's list is refused
// and the row stays "started".
Error RelayAuditFinish(const ctx::Context& ctx, Engine& e, const RelayCall& call,
                       std::string_view outcome);

}  // namespace zv::secretsync
