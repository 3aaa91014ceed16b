/*
 * Turns this device's sync state into a verdict on one secret reference. Evaluate drives the rest:
 * it reads the configuration, opens the state store, takes keys from LoadKeys, and in one
 * transaction finds the item through SyncedItemID and copies out the vault's items and conflicts.
 * Once that transaction has ended, ResolutionItems decodes the copied rows and ResolveVerdict
 * hands them to the protocol library. The result is a default verdict when sync does not apply, a
 * governed verdict, or an error. Calls on one gate share just its options and the cached keys, and
 * mu_ guards the keys.
 */
#include "secrets/secretsync/policygate.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "base/errors/error.h"
#include "base/parallel/parallel.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/macs.h"
#include "secrets/zvv1/errors.h"

namespace zv::secretsync {

namespace {

// The value MAC of a mapping with no live local value.
const std::string kZeroMAC(43, 'A');

// Collapses failures to read the configuration, state, keys or records into one refusal. The
// underlying cause is dropped.
Error Unavailable() { return secrets::NewPolicyRefusal("policy_unavailable"); }

}  // namespace

Result<std::unique_ptr<SyncPolicyGate>> NewPolicyGate(PolicyGateOptions opts) {
  if (opts.Dir.empty() || !std::filesystem::path(opts.Dir).is_absolute()) {
    return Errorf("{}: sync directory must be an absolute path", ErrInvalidOptions());
  }
  // An empty std::function throws when called, so it is turned into an error here instead of
  // surfacing in LoadKeys.
  if (!opts.OpenKeystore) {
    return Errorf("{}: policy gate needs a keystore opener", ErrInvalidOptions());
  }
  return std::make_unique<SyncPolicyGate>(std::move(opts));
}

Result<std::unique_ptr<SyncPolicyGate>> NewStorePolicyGate(const std::string& dir,
                                                           secrets::Store* store,
                                                           secrets::PassphraseCache* passphrase,
                                                           KeystoreOpener open_keystore) {
  // Must come before Sealer() is called on the pointer. The gate keeps raw pointers to the sealer
  // and the passphrase cache, so both have to outlive it.
  if (store == nullptr) {
    return Errorf("{}: policy gate needs the store it guards", ErrInvalidOptions());
  }
  PolicyGateOptions o;
  o.Dir = dir;
  o.Vault = store->Sealer();
  o.Passphrase = passphrase;
  o.OpenKeystore = std::move(open_keystore);
  return NewPolicyGate(std::move(o));
}

Result<std::shared_ptr<const GateKeys>> SyncPolicyGate::LoadKeys(const ctx::Context& ctx,
                                                                 const Config& cfg) {
  // The lock is held across the keystore opening and loading, so concurrent first callers wait for
  // one load instead of each starting their own. A failed load returns before keys_ is assigned,
  // and the next call tries again.
  std::lock_guard<std::mutex> l(mu_);
  // The cache holds one vault. A configuration naming another vault replaces the entry, while
  // evaluations still holding the old shared_ptr keep their keys alive.
  if (keys_ && keys_->vaultID == cfg.VaultID) return keys_;
  keystore::Config kc;
  kc.Backend = cfg.Target.KeystoreBackend;
  kc.InstallID = cfg.InstallID;
  kc.Dir = opts_.Dir;
  kc.Vault = opts_.Vault;
  kc.Passphrase = opts_.Passphrase;
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<keystore::Keystore> ks, opts_.OpenKeystore(kc));
  ZV_ASSIGN_OR_RETURN(keystore::DeviceAndVaultKeys loaded,
                      keystore::LoadDeviceAndVaultKeys(ctx, *ks, cfg.VaultID));
  auto k = std::make_shared<GateKeys>();
  k->vaultID = cfg.VaultID;
  k->lsk = loaded.Device.LSK;
  k->vks = std::move(loaded.Vault);
  keys_ = k;
  return keys_;
}

Result<std::optional<std::string>> SyncedItemID(const ctx::Context& ctx, syncstate::Tx& tx,
                                                std::string_view lsk, const std::string& ref) {
  // Rows are found by a MAC of the name under lsk, so a different lsk would find no row and the
  // secret would look unsynced.
  ZV_ASSIGN_OR_RETURN(std::string mac, syncstate::LocalMac(lsk, syncstate::kNameMACLabel, {ref}));
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> row, tx.LocalMapByName(ctx, mac));
  if (!row) return std::optional<std::string>();
  // A local-only reason exempts a secret only while nothing of it was synced: with SyncedRevision
  // 0 it is skipped, with SyncedRevision 3 the checks below still decide.
  if (!row->LocalOnlyReason.empty() && row->SyncedRevision == 0) return std::optional<std::string>();
  if (row->ValueMAC == kZeroMAC) return std::optional<std::string>();
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::ItemRow> item, tx.GetItem(ctx, row->ItemID));
  if (!item || item->Tombstone) return std::optional<std::string>();
  return std::optional<std::string>(row->ItemID);
}

// Only a record that cannot be parsed is an error here, which Evaluate reports as
// policy_unavailable. One that parses but does not open is still an entry, so ResolveItemPolicy
// judges it.
Result<zvv1::PolicyResolutionEntry> RecordEntry(const keystore::VaultKeys& vks,
                                                const std::string& record) {
  ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, ParseStoredRecord(record));
  zvv1::PolicyResolutionEntry entry;
  if (rec.Tombstone) {
    entry.Tombstone = true;
    entry.Payload = zvv1::Value(zvv1::Object{{"deleted", true}});
    return entry;
  }
  // A record that does not open leaves no payload: the decision then
  // refuses, since what it holds cannot be known.
  auto payload = OpenRecord(vks, rec);
  if (payload.ok()) entry.Payload = payload->JSONValue();
  return entry;
}

size_t RecordWorkers(size_t n) {
  // Small inputs stay on one worker; beyond that each worker gets at least 64 records. For n = 127
  // the result is 1, for 128 at most 2, and for 1000 on 8 cores min(15, 8) = 8.
  // hardware_concurrency may return 0, hence the lower bound of 1.
  if (n < 128) return 1;
  size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min(n / 64, cpus));
}

Result<std::vector<zvv1::PolicyResolutionEntry>> RecordEntries(
    const keystore::VaultKeys& vks, const std::vector<std::string>& records) {
  // Both vectors get their full size up front and each index is written only by its own call, so
  // the workers need no lock.
  std::vector<zvv1::PolicyResolutionEntry> entries(records.size());
  std::vector<Error> errs(records.size());
  // The lowest index that failed so far: records after it need no work,
  // those before it still decide which error is the first.
  std::atomic<size_t> failed{records.size()};
  parallel::ForEach(records.size(), RecordWorkers(records.size()), [&](size_t i) {
    // A stale value only costs some needless decoding, so relaxed ordering is enough.
    if (i > failed.load(std::memory_order_relaxed)) return;
    auto e = RecordEntry(vks, records[i]);
    if (e.ok()) {
      entries[i] = std::move(e).value();
      return;
    }
    errs[i] = e.error();
    size_t seen = failed.load(std::memory_order_relaxed);
    // Lowers failed to the minimum failing index. If 7 is stored and 3 fails, 3 replaces it; if 3
    // is stored and 7 fails, the loop ends at once. A failed exchange reloads seen, so the
    // comparison is repeated with the current value.
    while (i < seen && !failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  });
  for (Error& err : errs) {
    if (err) return err;
  }
  return entries;
}

Result<std::vector<zvv1::PolicyResolutionItem>> ResolutionItems(
    const keystore::VaultKeys& vks, const std::vector<syncstate::ItemRow>& items,
    const std::vector<syncstate::ConflictRow>& conflicts) {
  std::map<std::string, size_t> index;
  std::vector<std::string> records;
  records.reserve(items.size() + conflicts.size());
  for (const syncstate::ItemRow& it : items) {
    // Heads go in first, so an item's position is the same in items, records and out.
    index.emplace(it.ItemID, records.size());
    records.push_back(it.HeadRecordJSON);
  }
  for (const syncstate::ConflictRow& c : conflicts) {
    // Without this check the index lookup at the end would insert position 0 and hang the branch
    // on the wrong item.
    if (index.count(c.ItemID) == 0) {
      return Error::New("secretsync: an open conflict branch has no item");
    }
    records.push_back(c.RecordJSON);
  }
  ZV_ASSIGN_OR_RETURN(std::vector<zvv1::PolicyResolutionEntry> entries,
                      RecordEntries(vks, records));
  std::vector<zvv1::PolicyResolutionItem> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    out[i].ItemID = items[i].ItemID;
    out[i].Head = std::move(entries[i]);
  }
  for (size_t j = 0; j < conflicts.size(); ++j) {
    // Branch entries follow the heads: with 3 items and 2 conflicts, conflict 1 is entries[4].
    out[index[conflicts[j].ItemID]].Branches.push_back(std::move(entries[items.size() + j]));
  }
  return out;
}

Result<secrets::PolicyVerdict> ResolveVerdict(const std::string& item_id,
                                              const std::vector<zvv1::PolicyResolutionItem>& items) {
  auto resolved = zvv1::ResolveItemPolicy(item_id, items);
  if (!resolved.ok()) {
    // Protocol errors never leave here as they are; a code not named below becomes policy_invalid.
    const std::string code = zvv1::CodeOf(resolved.error());
    if (code == "conflict") return secrets::NewPolicyRefusal("policy_conflict");
    if (code == zvv1::kDecryptFailed) return secrets::NewPolicyRefusal("policy_decrypt_failed");
    return secrets::NewPolicyRefusal("policy_invalid");
  }
  secrets::PolicyVerdict v;
  v.Governed = true;
  v.Policy = resolved->Policy;
  v.Sensitivity = resolved->Sensitivity;
  return v;
}

Result<secrets::PolicyVerdict> SyncPolicyGate::Evaluate(const ctx::Context& ctx,
                                                        const std::string& ref) {
  auto cfg = ReadConfig(opts_.Dir);
  // An unreadable configuration refuses, because sync may well be set up; only one read as absent
  // or incomplete yields the default verdict.
  if (!cfg.ok()) return Unavailable();
  if (!*cfg || (*cfg)->SetupState != kSetupComplete) return secrets::PolicyVerdict{};
  auto state = syncstate::OpenReadOnly(ctx, opts_.Dir);
  if (!state.ok()) return Unavailable();
  // Closes the store on every return path. It is declared after state, so it is destroyed first,
  // while the store still exists.
  struct Closer {
    syncstate::Store& s;
    ~Closer() { (void)s.Close(); }
  } closer{**state};

  auto keys = LoadKeys(ctx, **cfg);
  if (!keys.ok()) {
    // This failure keeps its own text, so the caller learns that a terminal was needed.
    if (errors::Is(keys.error(), secrets::ErrNoTerminal())) {
      return Errorf("checking the synced vault policy: {}", keys.error());
    }
    return Unavailable();
  }
  std::optional<std::string> item;
  std::vector<syncstate::ItemRow> items;
  std::vector<syncstate::ConflictRow> conflicts;
  Error read = (*state)->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(item, SyncedItemID(ctx, tx, (*keys)->lsk, ref));
    if (!item) return {};
    ZV_ASSIGN_OR_RETURN(items, tx.ListItems(ctx));
    ZV_ASSIGN_OR_RETURN(conflicts, tx.Conflicts(ctx, "", true));
    return {};
  });
  // Must precede the test of item: a failed read can leave item empty, which would otherwise pass
  // for a secret that is not synced.
  if (read) return Unavailable();
  if (!item) return secrets::PolicyVerdict{};
  auto resolution = ResolutionItems((*keys)->vks, items, conflicts);
  if (!resolution.ok()) return Unavailable();
  return ResolveVerdict(*item, *resolution);
}

}  // namespace zv::secretsync
