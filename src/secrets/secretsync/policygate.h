// The synced policy gate: before the secrets store releases a secret, the
// access-control resolver asks whether a synced vault policy governs it.
// The answer comes from this device's sync state alone: the secret's name
// maps (through its keyed name MAC) to its synced item; the heads and open
// conflict branches of every item of the vault are decrypted with this
// device's keys; the protocol library decides which policy items bind the
// secret and at what sensitivity.
//
// Once sync is set up and the secret is a live synced item, every failure
// to decide is a refusal, never a release: one record that does not decrypt
// refuses every synced secret of the vault, since the policy it might hold
// cannot be ruled out.
//
// Evaluate may be called from several threads. Keys are loaded once per
// gate and vault under mu; each evaluation opens its own read-only sync.db
// connection and reads in one transaction. Records are decoded on a few
// threads (base/parallel), the first error in input order reported.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/config.h"
#include "secrets/secrets/resolver.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/policy.h"

namespace zv::secrets {
class Store;
class VaultSealer;
class PassphraseCache;
}  // namespace zv::secrets

namespace zv::secretsync {

using KeystoreOpener =
    std::function<Result<std::shared_ptr<keystore::Keystore>>(const keystore::Config&)>;

struct PolicyGateOptions {
  std::string Dir;  // <home>/secrets/sync; absolute
  secrets::VaultSealer* Vault = nullptr;
  secrets::PassphraseCache* Passphrase = nullptr;
  KeystoreOpener OpenKeystore;
};

struct GateKeys {
  std::string vaultID;
  std::string lsk;
  keystore::VaultKeys vks;
};

class SyncPolicyGate : public secrets::PolicyGate {
 public:
  explicit SyncPolicyGate(PolicyGateOptions opts) : opts_(std::move(opts)) {}
  Result<secrets::PolicyVerdict> Evaluate(const ctx::Context& ctx, const std::string& ref) override;

  // The keys of the configuration's vault: cached, or loaded once.
  Result<std::shared_ptr<const GateKeys>> LoadKeys(const ctx::Context& ctx, const Config& cfg);

 private:
  PolicyGateOptions opts_;
  std::mutex mu_;
  std::shared_ptr<const GateKeys> keys_;
};

Result<std::unique_ptr<SyncPolicyGate>> NewPolicyGate(PolicyGateOptions opts);
// A gate over the store it guards: the store's file vault (when it has
// one) and the caller's passphrase cache for the store.
Result<std::unique_ptr<SyncPolicyGate>> NewStorePolicyGate(const std::string& dir,
                                                           secrets::Store* store,
                                                           secrets::PassphraseCache* passphrase,
                                                           KeystoreOpener open_keystore);

// The item a secret is synced as; none when it is not a live synced item.
// Formerly `syncedItem`.
Result<std::optional<std::string>> SyncedItemID(const ctx::Context& ctx, syncstate::Tx& tx,
                                                std::string_view lsk, const std::string& ref);
// One entry per stored record, in input order.
Result<std::vector<zvv1::PolicyResolutionEntry>> RecordEntries(
    const keystore::VaultKeys& vks, const std::vector<std::string>& records);
Result<zvv1::PolicyResolutionEntry> RecordEntry(const keystore::VaultKeys& vks,
                                                const std::string& record);
// Every item with its head and open branches.
Result<std::vector<zvv1::PolicyResolutionItem>> ResolutionItems(
    const keystore::VaultKeys& vks, const std::vector<syncstate::ItemRow>& items,
    const std::vector<syncstate::ConflictRow>& conflicts);
Result<secrets::PolicyVerdict> ResolveVerdict(const std::string& item_id,
                                              const std::vector<zvv1::PolicyResolutionItem>& items);
// The worker count for n records.
size_t RecordWorkers(size_t n);

}  // namespace zv::secretsync
