// What the push does when the vault does not accept one item write.
//
// Failures that say nothing about the record (the network, a server error,
// throttling, a token, sync turned off, a vault that forgot the item or
// claims a rollback) are recorded on the row and end the push; the row waits
// for the next cycle. A conflict answer records the branch the vault logged.
// A remote deletion after the record's base wins over a local edit. Quota
// and rekey refusals keep the row. Any other refusal is counted on the row
// (in its last error, "<code>_r<n>"); the third in a row drops a live
// record, and a secret whose only record was dropped stays local-only. A
// deletion is never dropped by counting: losing it would bring the secret
// back on every other device.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/push.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/items.h"

namespace zv::secretsync {

struct PullState;

// The count of consecutive counted refusals a row's last error carries.
int64_t RefusalCount(std::string_view last_error);

RowResult HandlePushRefusal(const ctx::Context& ctx, Engine& e, const PullState& ps,
                            const Error& failure, Report& report, const syncstate::OutboxRow& row,
                            const zvv1::SignedRecord& rec);
RowResult RecordConflictAnswer(const ctx::Context& ctx, Engine& e, const Error& refusal,
                               Report& report, const syncstate::OutboxRow& row,
                               const zvv1::SignedRecord& rec);
RowResult DropRefusedRecord(const ctx::Context& ctx, Engine& e, const PullState& ps,
                            std::string_view code, Report& report,
                            const syncstate::OutboxRow& row, const zvv1::SignedRecord& rec);

struct OrphanDrop {
  bool rowsRemain = false;
  bool dropped = false;
};
// Drops the item's queued deletions that built on the dropped record's base
// where the vault never had a live item to delete.
Result<OrphanDrop> DropOrphanDeletions(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                       const keystore::VaultKeys& vks,
                                       const zvv1::SignedRecord& rec);
RowResult DiscardDeletedRemotely(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                 Report& report, const syncstate::OutboxRow& row,
                                 const zvv1::SignedRecord& rec);
Error SettleOwnDeletion(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                        const syncstate::OutboxRow& row, bool later_rows,
                        const syncstate::ItemRow& head,
                        const std::optional<syncstate::LocalMapRow>& mapping,
                        const keystore::VaultKeys& vks);

}  // namespace zv::secretsync
