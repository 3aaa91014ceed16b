/*
 * Decides whether a remote write to a secret name may go ahead on this device, and settles held
 * input requests. CheckRelayWrite detects local changes, adds the vault's verified state to that
 * same detection, builds the sealed name index from it and then tests the name. The first rule
 * that fails decides the answer, so device-wide refusals come before those about a single name.
 * Refusals travel as typed errors that AsRelayWriteRefusal reads back.
 */
#include "secrets/secretsync/relaywrite.h"

#include "base/errors/error.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/index.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/inputrequests.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/nametags.h"
#include "secrets/secretsync/reconcile.h"
#include "secrets/secretsync/sealeddrain.h"
#include "secrets/secretsync/steps.h"

namespace zv::secretsync {

Error NewRelayWriteRefusal(std::string reason) {
  // The text is built before reason is moved into the typed payload; the other way round it would
  // lose the reason.
  std::string text = "secretsync: this device refuses the remote write (" + reason + ")";
  return Error::Typed(std::move(text), RelayWriteRefusal{std::move(reason)});
}

const RelayWriteRefusal* AsRelayWriteRefusal(const Error& err) {
  return errors::As<RelayWriteRefusal>(err);
}

namespace {

// Values the detection read are secrets; they go on every way out.
struct WipeDetection {
  // Holds a reference, so the detection must outlive it; declared right after the detection, it is
  // destroyed first.
  detection& det;
  ~WipeDetection() {
    for (auto& [ref, v] : det.values) wipe(v);
  }
};

// What the vault's state says of this device's right to write.
struct WriterState {
  bool writer = false;
  bool rekey = false;
};

// Also fills the pending items and item rows of det, so it has to run before the name index and
// the checks that read them.
Result<WriterState> ReadWriterState(const ctx::Context& ctx, Engine& e, detection& det) {
  WriterState out;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(zvv1::MembershipState st, VerifiedState(ctx, tx, e));
    const zvv1::DeviceRecord* self = st.FindDevice(e.cfg.DeviceID);
    // A device missing from the membership, one of another kind than "human", or one with another
    // role than owner or editor is no writer.
    out.writer = self != nullptr && self->Kind == "human" &&
                 (self->Role == "owner" || self->Role == "editor");
    out.rekey = st.RekeyRequired;
    ZV_ASSIGN_OR_RETURN(det.pendingItems, PendingItemRows(ctx, tx));
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ItemRow> items, tx.ListItems(ctx));
    for (syncstate::ItemRow& item : items) det.items[item.ItemID] = std::move(item);
    return {};
  }));
  return out;
}

// A name only a local entry carries.
Error LocalOnlyName(const detection& det, std::string_view nfc) {
  return NewRelayWriteRefusal(UnpushedLocalCreate(det, nfc) ? "local_edit_pending" : "local_entry");
}

Error MassDeleteCheck(const detection& det, int64_t earlier_deletes) {
  // The 1 is the delete being asked for. With 2 earlier deletes and 3 local ones the total is 6:
  // refused at a limit of 5, let through at a limit of 6.
  const int64_t total = earlier_deletes + LocalDeletions(det) + 1;
  if (total > MassDeleteLimit(SyncedRowCount(det))) {
    return NewRelayWriteRefusal("mass_delete_blocked");
  }
  return {};
}

}  // namespace

Error CheckRelayWrite(const ctx::Context& ctx, Engine& e, std::string_view name, bool is_delete,
                      int64_t earlier_deletes, bool allow_mass_delete) {
  SyncOptions opts;
  // The threshold is judged at the end by MassDeleteCheck instead, which also knows the relay's
  // earlier deletes and applies only to deletes.
  opts.AllowMassDelete = true;
  ZV_ASSIGN_OR_RETURN(detection det, detect(ctx, e, opts));
  WipeDetection wiper{det};
  ZV_ASSIGN_OR_RETURN(WriterState st, ReadWriterState(ctx, e, det));
  if (!st.writer) return NewRelayWriteRefusal("device_role");
  if (st.rekey) return NewRelayWriteRefusal("rekey_pending");
  ZV_ASSIGN_OR_RETURN(keystore::VaultKeys vks, e.keys->LoadVaultKeys(ctx, e.cfg.VaultID));
  ZV_ASSIGN_OR_RETURN(SealedNames index, SealedNameIndex(e, det, vks));
  const std::string raw(name);
  // The index is looked up by the normalized name; the raw spelling is kept for the exact
  // comparison further down.
  const std::string nfc = secrets::NFC(raw);
  auto found = index.find(nfc);
  const std::vector<SealedItem> none;
  const std::vector<SealedItem>& items = found == index.end() ? none : found->second;
  if (items.size() >= 2) return NewRelayWriteRefusal("ambiguous_name");
  if (items.size() == 1 && items[0].policy) return NewRelayWriteRefusal("policy_item");
  // No synced item has the name: a delete is either of an unknown name or of an entry that exists
  // only locally, which the relay may not remove.
  if (items.empty() && is_delete) {
    if (EntryByNfc(det, nfc) == nullptr) return secrets::ErrRefNotFound();
    return LocalOnlyName(det, nfc);
  }
  if (items.empty()) {
    const std::string why = RemoteCreateRefusal(det, raw, nfc);
    if (why == "local_entry") return LocalOnlyName(det, nfc);
    if (why == "invalid_name") {
      return Errorf("{}: no synced item can carry this name", secrets::ErrInvalidRef());
    }
    // Any other reason from RemoteCreateRefusal does not stop the create here.
    return {};
  }
  const SealedItem& item = items[0];
  if (det.changedItems.count(item.itemID) > 0) return NewRelayWriteRefusal("local_edit_pending");
  const std::string ref = UsableRefOf(det, item.itemID);
  // The item is known to the vault, but no usable local entry stands for it yet, so there is
  // nothing here to overwrite or delete.
  if (ref.empty()) return NewRelayWriteRefusal("not_applied");
  // The caller's name must be the very ref: a name that differs only in
  // normalization would write a second local entry beside the synced one.
  if (ref != raw) return NewRelayWriteRefusal("ambiguous_name");
  if (is_delete && !allow_mass_delete) return MassDeleteCheck(det, earlier_deletes);
  return {};
}

Error DropInputRequest(const ctx::Context& ctx, Engine& e, std::string_view request_id) {
  return SettleInputRequest(ctx, e, request_id, "");
}

}  // namespace zv::secretsync
