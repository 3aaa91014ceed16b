// Name tags, name lookup and alias shadows.
//
// The vault never sees a secret's name. A live secret record this device
// uploads may carry a name tag, a keyed digest of the name under a key only
// members derive for the record's epoch, so that a device can ask the vault
// which item holds a name. A lookup answer is never trusted by itself: each
// hit is fetched, verified against the verified membership, opened, and its
// name compared with the one asked for.
//
// The alias-shadow check wraps a cycle: a secret pulled in under a name that
// is also an alias of this home shadows the alias, and the cycle says so
// once, when it happens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/membership.h"

namespace zv::secretsync {

class Engine;
struct PullState;

// One verified item that holds the name asked for.
struct NameLookupHit {
  std::string ItemID;
  int64_t Revision = 0;
  int64_t KeyEpoch = 0;
  bool operator==(const NameLookupHit&) const = default;
};

// The tag of name under the name-index key of vault_key at epoch.
// Formerly `nameTagOf`.
Result<std::string> ComputeNameTag(std::string_view vault_key, std::string_view vault_id,
                                   int64_t epoch, std::string_view name);
// The tag a record carries: none for a deletion, a deleted payload or an
// item of another kind than "secret".
Result<std::optional<zvv1::ItemNameTag>> NameTagFor(const Engine& e,
                                                    const keystore::VaultKeys& vks,
                                                    const zvv1::SignedRecord& rec);
// The body the push uploads for row: the record with its name tag when the
// vault offers lookups and the tagged body fits the request limit, else the
// row's stored body.
// Formerly `itemPutBody`.
Result<std::string> ItemPutBodyFor(const Engine& e, const PullState& ps, const ServerLimits& limits,
                                   const syncstate::OutboxRow& row, const zvv1::SignedRecord& rec);

// The membership state verified from the stored events and the pinned
// trust anchor. Without either: ErrNotSynced; a chain that does not verify:
// ErrCorruptState.
Result<zvv1::MembershipState> VerifiedState(const ctx::Context& ctx, syncstate::Tx& tx,
                                            Engine& e);

// The key epochs a lookup asks about: newest first from current_epoch down
// to 1, those this device holds a key for, at most max of them.
std::vector<int64_t> LookupEpochs(int64_t current_epoch, int64_t max,
                                  const keystore::VaultKeys& vks);
// The items that hold name, each verified; no lock, nothing written.
// Formerly `lookupName`.
Result<std::vector<NameLookupHit>> LookupNameIn(const ctx::Context& ctx, Engine& e,
                                                std::string_view name);
// One hit fetched and checked; none when it is not a verified hit.
Result<std::optional<NameLookupHit>> VerifyLookupHit(const ctx::Context& ctx, Engine& e,
                                                     const keystore::VaultKeys& vks,
                                                     std::string_view item_id,
                                                     std::string_view nfc_name,
                                                     const zvv1::MembershipState& state);

// <home>/secrets/aliases.json for the usual sync directory
// <home>/secrets/sync: the aliases file two levels above the sync directory.
std::string AliasesPath(const Engine& e);
// The aliases not shadowed now, in the file's order; none on any failure.
std::vector<secrets::Alias> UnshadowedAliases(const ctx::Context& ctx, Engine& e);
// One "alias_shadowed" attention item for each of aliases shadowed now.
std::vector<Attention> NewlyShadowed(const ctx::Context& ctx, Engine& e,
                                     const std::vector<secrets::Alias>& aliases);

}  // namespace zv::secretsync
