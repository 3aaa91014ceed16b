/*
 * Links a secret's name to the vault item that holds it without sending the name, and reports
 * aliases that a sync cycle covers up. On upload, a record is opened again to derive its keyed
 * tag, which joins the request body if there is room. On lookup, the same tag function runs for
 * several epochs, and the vault's answer serves only as a list of candidates: one counts after it
 * is fetched, checked against membership rebuilt from the local store, decrypted and compared by
 * name. The alias part compares the state before and after a cycle body.
 */
#include "secrets/secretsync/nametags.h"

#include <sodium.h>

#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/payload.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvvhttp/client.h"

namespace zv::secretsync {

namespace {

// A lookup hit that names neither a tag nor an epoch asked for, or repeats
// an item, makes the whole answer suspect.
Error MalformedHit() {
  return Errorf("{}: lookup hit names no requested tag", zvvhttp::ErrMalformedResponse());
}

// Both the tagging of uploads and the check of lookup hits use this test, so an item that would
// get no tag is not accepted as a hit either.
bool IsSecretPayload(const zvv1::ItemPayload& p) {
  return !p.Deleted && PayloadKind(p.Meta) == "secret";
}

struct WireHit {
  std::string itemID;
  int64_t revision = 0;
  int64_t keyEpoch = 0;
  std::string tag;
};

// Checks only the shape: a hits array whose entries carry integer revision and key_epoch. One bad
// entry fails the whole answer, and an empty array gives an empty list. Whether item_id and tag
// make sense is left to LookupNameIn, which knows what was asked.
Result<std::vector<WireHit>> DecodeLookup(const json::Value& body) {
  const json::Value* hits = body.Get("hits");
  if (hits == nullptr || !hits->is_array()) {
    return Errorf("{}: lookup answer without hits", zvvhttp::ErrMalformedResponse());
  }
  std::vector<WireHit> out;
  for (const json::Value& h : hits->as_array()) {
    WireHit w;
    const json::Value* rev = h.Get("revision");
    const json::Value* epoch = h.Get("key_epoch");
    if (!h.is_object() || rev == nullptr || !rev->GetInt64(&w.revision) || epoch == nullptr ||
        !epoch->GetInt64(&w.keyEpoch)) {
      return Errorf("{}: lookup hit does not parse", zvvhttp::ErrMalformedResponse());
    }
    w.itemID = h.GetString("item_id");
    w.tag = h.GetString("tag");
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

Result<std::string> ComputeNameTag(std::string_view vault_key, std::string_view vault_id,
                              int64_t epoch, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes key, zvv1::NameIndexKey(vault_key, vault_id, epoch));
  // The Result is kept unopened here so that the derived key is wiped on the next line even when
  // NameTag fails.
  auto tag = zvv1::NameTag(key, name);
  sodium_memzero(key.data(), key.size());
  return tag;
}

Result<std::optional<zvv1::ItemNameTag>> NameTagFor(const Engine& e,
                                                    const keystore::VaultKeys& vks,
                                                    const zvv1::SignedRecord& rec) {
  using none = std::optional<zvv1::ItemNameTag>;
  // Tested before the key lookup: a deletion needs no tag, so it does not fail for want of its
  // epoch's key.
  if (rec.Tombstone) return none();
  auto key = vks.find(rec.KeyEpoch);
  if (key == vks.end()) return Errorf("secretsync: no vault key for epoch {}", rec.KeyEpoch);
  ZV_ASSIGN_OR_RETURN(zvv1::ItemPayload p, OpenRecord(vks, rec));
  if (!IsSecretPayload(p)) return none();
  zvv1::ItemNameTag tag;
  tag.KeyEpoch = rec.KeyEpoch;
  // The record's own epoch is used, not the current one, because a lookup computes one tag per
  // epoch and matches the two as a pair.
  ZV_ASSIGN_OR_RETURN(tag.Tag, ComputeNameTag(key->second, e.cfg.VaultID, rec.KeyEpoch, p.Name));
  return none(std::move(tag));
}

Result<std::string> ItemPutBodyFor(const Engine& e, const PullState& ps, const ServerLimits& limits,
                                   const syncstate::OutboxRow& row, const zvv1::SignedRecord& rec) {
  if (limits.lookup_tags_max <= 0) return row.Body;
  ZV_ASSIGN_OR_RETURN(std::optional<zvv1::ItemNameTag> tag, NameTagFor(e, ps.vks, rec));
  if (!tag) return row.Body;
  ZV_ASSIGN_OR_RETURN(zvv1::ItemPutBody body, zvv1::NewItemPutBody(tag, rec));
  ZV_ASSIGN_OR_RETURN(std::string tagged, zvv1::CJSONString(body.JSONValue()));
  // The limit is inclusive: with a limit of 65536, a tagged body of 65536 bytes is sent and one of
  // 65537 falls back to the stored body, so the item still uploads but without a tag.
  if (static_cast<int64_t>(tagged.size()) > limits.request_body_max_bytes) return row.Body;
  return tagged;
}

Result<zvv1::MembershipState> VerifiedState(const ctx::Context& ctx, syncstate::Tx& tx,
                                            Engine& e) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> anchor, tx.MetaString(ctx, "trust_anchor"));
  ZV_ASSIGN_OR_RETURN(MembershipView view, StoredMembership(ctx, tx));
  if (!anchor || anchor->empty() || view.events.empty()) return ErrNotSynced();
  if (Error err = VerifyMembershipView(e, view, *anchor, std::nullopt)) {
    // A chain that verifies without this device says it was removed; that
    // is no damage of the stored state.
    return errors::Is(err, ErrDeviceRemoved()) ? err : ErrCorruptState();
  }
  return view.state;
}

// An error means that the question could not be answered, and it ends the caller's lookup. None
// means that this item does not count, which includes an item that is gone by now, and the caller
// goes on to the next hit.
Result<std::optional<NameLookupHit>> VerifyLookupHit(const ctx::Context& ctx, Engine& e,
                                                     const keystore::VaultKeys& vks,
                                                     std::string_view item_id,
                                                     std::string_view nfc_name,
                                                     const zvv1::MembershipState& state) {
  using none = std::optional<NameLookupHit>;
  auto got = e.GetJson(ctx, "/v1/vaults/" + e.cfg.VaultID + "/items/" + std::string(item_id));
  if (!got.ok()) {
    if (HasCode(got.error(), "not_found")) return none();
    return got.error();
  }
  const json::Value* tomb = got->Get("tombstone");
  if (tomb != nullptr && tomb->is_bool() && tomb->as_bool()) return none();
  int64_t revision = 0;
  const json::Value* rev = got->Get("revision");
  if (rev == nullptr || !rev->GetInt64(&revision)) {
    return Errorf("{}: item answer without a revision", zvvhttp::ErrMalformedResponse());
  }
  // The record arrives as raw JSON inside the answer; the protocol parser
  // reads its canonical form.
  std::string raw;
  if (const json::Value* r = got->Get("record"); r != nullptr && !r->is_null()) {
    raw = json::Compact(*r);
  }
  ZV_ASSIGN_OR_RETURN(zvv1::Value value, ParseValue(raw));
  auto rec = zvv1::VerifyRecord(value, state);
  // The revision stands outside the signed record, so it is tied to it here: a record written on
  // base 6 can only be revision 7. The ID comparison stops a valid record of another item from
  // answering for this one.
  if (!rec.ok() || rec->ItemID != item_id || rec->Tombstone ||
      revision != rec->BaseRevision + 1) {
    return none();
  }
  auto p = OpenRecord(vks, *rec);
  if (!p.ok() || !IsSecretPayload(*p)) return none();
  // Both sides are compared in NFC, so a name typed with a combining accent matches one stored
  // with the composed letter.
  auto nfc = zvv1::NormalizeNFC(p->Name);
  if (!nfc.ok() || *nfc != nfc_name) return none();
  return none(NameLookupHit{std::string(item_id), revision, rec->KeyEpoch});
}

// Epochs without a key are skipped and do not count against max. With current_epoch 5, max 2 and
// keys for 5, 3 and 2, the loop keeps 5, skips 4, keeps 3 and stops.
std::vector<int64_t> LookupEpochs(int64_t current_epoch, int64_t max,
                                  const keystore::VaultKeys& vks) {
  std::vector<int64_t> out;
  for (int64_t epoch = current_epoch; epoch >= 1 && static_cast<int64_t>(out.size()) < max;
       --epoch) {
    if (vks.count(epoch) > 0) out.push_back(epoch);
  }
  return out;
}

Result<std::vector<NameLookupHit>> LookupNameIn(const ctx::Context& ctx, Engine& e,
                                              std::string_view name) {
  // Asked first, so that a vault without lookups is refused before local state is read or keys are
  // loaded.
  ZV_ASSIGN_OR_RETURN(zvvhttp::Meta meta, e.tr->Meta(ctx));
  const int64_t max = RemoteLimitsFromMeta(meta).lookup_tags_max;
  if (max == 0) return ErrNoLookup();
  zvv1::MembershipState state;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(state, VerifiedState(ctx, tx, e));
    return {};
  }));
  ZV_ASSIGN_OR_RETURN(keystore::VaultKeys vks, e.keys->LoadVaultKeys(ctx, e.cfg.VaultID));

  std::map<int64_t, std::string> asked;
  std::string epochs, tags;
  for (int64_t epoch : LookupEpochs(state.KeyEpoch, max, vks)) {
    ZV_ASSIGN_OR_RETURN(std::string tag, ComputeNameTag(vks.at(epoch), e.cfg.VaultID, epoch, name));
    // For epochs 5 and 3 the query becomes key_epoch=5&key_epoch=3&tag=...&tag=..., with the tags
    // in the same order as the epochs.
    epochs += (epochs.empty() ? "" : "&") + std::string("key_epoch=") + std::to_string(epoch);
    tags += "&tag=" + tag;
    asked[epoch] = std::move(tag);
  }
  if (asked.empty()) return ErrNotSynced();
  ZV_ASSIGN_OR_RETURN(json::Value body,
                      e.GetJson(ctx, "/v1/vaults/" + e.cfg.VaultID + "/lookup?" + epochs + tags));
  ZV_ASSIGN_OR_RETURN(std::vector<WireHit> hits, DecodeLookup(body));

  ZV_ASSIGN_OR_RETURN(std::string nfc, zvv1::NormalizeNFC(name));
  std::vector<NameLookupHit> out;
  std::set<std::string> seen;
  for (const WireHit& h : hits) {
    auto tag = asked.find(h.keyEpoch);
    // The ID is validated before VerifyLookupHit puts it in a request path. The tag must be the
    // one computed for the hit's own epoch, so the tag of epoch 3 reported under epoch 5 fails.
    if (!zvv1::ValidateID(h.itemID).ok() || tag == asked.end() || tag->second != h.tag ||
        !seen.insert(h.itemID).second) {
      return MalformedHit();
    }
    ZV_ASSIGN_OR_RETURN(std::optional<NameLookupHit> hit,
                        VerifyLookupHit(ctx, e, vks, h.itemID, nfc, state));
    // Hits that turn out not to hold the name are dropped, so the result can be shorter than the
    // vault's answer, or empty.
    if (hit) out.push_back(std::move(*hit));
  }
  return out;
}

Result<std::vector<NameLookupHit>> Engine::LookupName(const ctx::Context& ctx,
                                                      std::string_view name) {
  return LookupNameIn(ctx, *this, name);
}

std::string AliasesPath(const Engine& e) {
  const std::filesystem::path home = std::filesystem::path(e.dir).parent_path().parent_path();
  return (home / "secrets" / "aliases.json").string();
}

std::vector<secrets::Alias> UnshadowedAliases(const ctx::Context& ctx, Engine& e) {
  if (e.store == nullptr) return {};
  auto aliases = secrets::LoadAliases(AliasesPath(e));
  // An empty result also makes NewlyShadowed skip its store query, so an unreadable aliases file
  // turns the check off without failing the cycle.
  if (!aliases.ok() || aliases->empty()) return {};
  std::set<std::string> shadowed;
  for (const secrets::Alias& a : secrets::ShadowedAliases(ctx, *e.store, *aliases)) {
    shadowed.insert(a.Name);
  }
  std::vector<secrets::Alias> out;
  for (secrets::Alias& a : *aliases) {
    if (shadowed.count(a.Name) == 0) out.push_back(std::move(a));
  }
  return out;
}

std::vector<Attention> NewlyShadowed(const ctx::Context& ctx, Engine& e,
                                     const std::vector<secrets::Alias>& aliases) {
  std::vector<Attention> out;
  if (e.store == nullptr || aliases.empty()) return out;
  for (const secrets::Alias& a : secrets::ShadowedAliases(ctx, *e.store, aliases)) {
    out.push_back({"alias_shadowed", "alias -> " + a.Ref, "", a.Name});
  }
  return out;
}

// The unshadowed aliases must be listed before body runs. If alias a is already shadowed and body
// pulls in a secret named b, only b was on the list, so only b is reported. An error from body is
// returned unchanged, after the attention items are added.
Error CheckAliasShadows(const ctx::Context& ctx, Engine& e, Report& report,
                        const std::function<Error()>& body) {
  const std::vector<secrets::Alias> before = UnshadowedAliases(ctx, e);
  Error err = body();
  for (Attention& a : NewlyShadowed(ctx, e, before)) report.Attention.push_back(std::move(a));
  return err;
}

}  // namespace zv::secretsync
