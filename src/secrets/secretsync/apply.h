// Carrying reconciliation's plans out on the secrets store, which other
// processes change at any moment and which cannot be written in one step
// with sync.db. So every planned write is first journalled (apply_pending,
// in the transaction that also writes the link plans and the create markers
// that claim a name ahead of a create), then the store is written in one
// batch where each write is guarded by the entry sequence last seen, then
// each outcome is recorded in local_map and its journal row cleared.
//
// The replay of the journal at the start of every cycle (and after a
// refused write) judges every row against the store as it is now: a write
// that landed is recorded without a second store write, a write that did
// not land is done again, and a write whose entry the user changed since is
// dropped, so the user's change stays and goes out as a local change.
#pragma once

#include <cstdint>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/reconcile.h"
#include "secrets/syncstate/store.h"

namespace zv::secretsync {

// Journals the plans, writes the store, records the outcomes; a write the
// store's guard refused is settled by a replay at once.
Error ApplyPlans(const ctx::Context& ctx, Engine& e, detection& det,
                 const std::vector<ApplyPlan>& applies, Report& report,
                 const std::vector<LinkPlan>& links);
// Claims the plan's name for its item ahead of a create.
Error PutCreateMarker(const ctx::Context& ctx, syncstate::Tx& tx, int64_t snapshot_seq,
                      const ApplyPlan& plan);
// One guarded store batch and its outcomes; true when the guard refused at
// least one write (its journal row stays). det may be null (a replay).
Result<bool> RunApplyBatch(const ctx::Context& ctx, Engine& e, detection* det,
                           const std::vector<ApplyPlan>& plans, Report& report);
// Formerly `syncedOp`.
secrets::SyncedOp SyncedOpOf(const ApplyPlan& plan);
// Records a deletion the store carried out: no live value, the revision
// raised.
Error MarkAppliedDeletion(const ctx::Context& ctx, syncstate::Tx& tx, int64_t entry_seq,
                          const ApplyPlan& plan);

}  // namespace zv::secretsync
