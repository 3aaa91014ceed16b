/*
 * Judges the profile of each replayed record against the revision it builds on, and remembers
 * where each accepted field came from. CheckReplayedProfile gets the base from ProfileAtBase, then
 * writes the outcome to the store and to r.prov, which serves as the base for the next record of
 * the same item, so records must be replayed in revision order. HeadLocalProfile and
 * BaseProfileFor later read the stored origins, and trust a row only when its revision matches the
 * head in question. WithHeadProfile then merges the head's profile into the secret to be stored.
 */
#include "secrets/secretsync/provenance.h"

#include <utility>

#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/profilewire.h"
#include "secrets/syncstate/errors.h"

namespace zv::secretsync {

namespace {

Error StoreError(const Error& err) {
  if (errors::Is(err, syncstate::ErrRollback())) return alarm("rollback");
  return err;
}

// DeviceID and TS name this device and the time of the pull, not the author and time of the
// offending record.
AuditEvent ProfileEvent(const ProvenanceContext& pc, std::string type, const ItemReplay& r,
                        int64_t revision) {
  AuditEvent ev;
  ev.Type = std::move(type);
  ev.ItemID = r.st.ItemID;
  ev.Revision = revision;
  ev.DeviceID = pc.deviceID;
  ev.TS = pc.nowMS;
  return ev;
}

// Only the fields with an origin entry: fields an earlier check dropped
// stay dropped.
zvv1::Profile WithOrigins(const zvv1::Profile& p,
                          const std::map<std::string, std::string>& origins) {
  zvv1::Profile out;
  for (const auto& [key, f] : p.Fields)
    if (origins.count(key)) out.Fields.emplace(key, f);
  return out;
}

// The record's wire profile when it opens as a secret with a valid (or no)
// profile; not usable otherwise.
struct OpenedProfile {
  bool usable = false;
  bool present = false;   // the payload has a "profile" key
  zvv1::Profile profile;  // empty when the payload has none
};
OpenedProfile OpenedProfileOf(const keystore::VaultKeys& vks, const zvv1::SignedRecord& record) {
  OpenedProfile out;
  auto opened = OpenRecord(vks, record);
  // Not usable means that nothing is known about the profile. A secret that opens but has no
  // profile is usable with present false, which ProfileAtBase treats as a known, empty base.
  if (!opened.ok() || PayloadKind(opened->Meta) != "secret") return out;
  PayloadProfileResult pp = PayloadProfile(*opened);
  if (pp.present && !pp.profile) return out;
  out.usable = true;
  out.present = pp.present;
  if (pp.profile) out.profile = std::move(*pp.profile);
  return out;
}

}  // namespace

Result<std::optional<syncstate::ProfileOriginsRow>> LoadProfileOrigins(const ctx::Context& ctx,
                                                                       syncstate::Tx& tx,
                                                                       std::string_view item_id) {
  return tx.ProfileOrigins(ctx, item_id);
}

Result<ProfileBase> ProfileAtBase(const ctx::Context& ctx, syncstate::Tx& tx,
                                  const ProvenanceContext& pc, const ItemReplay& r,
                                  const ItemSnapshot& before, const zvv1::SignedRecord& record) {
  // Two results look alike but differ: an empty Profile means the base is known to have no fields,
  // while ProfileBase{} means it is unknown. A first record, with BaseRevision 0, has a known,
  // empty base.
  if (record.BaseRevision == 0) return ProfileBase{zvv1::Profile{}, std::nullopt};
  // A record built on a revision this device does not hold as the previous
  // head has no base to be judged against.
  if (!before.present || before.revision != record.BaseRevision) return ProfileBase{};
  // The cached outcome is taken as it stands, including an unknown one. If revision 5 had an
  // invalid profile, r.prov holds 5 without a profile, and revision 6 built on it is judged
  // against an unknown base.
  if (r.prov && r.prov->revision == record.BaseRevision) {
    return ProfileBase{r.prov->profile, r.prov->origins};
  }
  if (before.tombstone) return ProfileBase{zvv1::Profile{}, std::nullopt};
  OpenedProfile prev = OpenedProfileOf(*pc.vks, before.head);
  if (!prev.usable) return ProfileBase{};
  if (!prev.present) return ProfileBase{zvv1::Profile{}, std::nullopt};
  ZV_ASSIGN_OR_RETURN(auto origins, LoadProfileOrigins(ctx, tx, r.st.ItemID));
  // Origins describe exactly one revision. With base 4 and a row at 3, it cannot be told which
  // fields of the base were accepted, so the base counts as unknown.
  if (!origins || origins->Revision != record.BaseRevision) return ProfileBase{};
  return ProfileBase{WithOrigins(prev.profile, origins->Origins), origins->Origins};
}

Error CheckReplayedProfile(const ctx::Context& ctx, syncstate::Tx& tx, const ProvenanceContext& pc,
                           ItemReplay& r, int64_t revision, const ItemSnapshot& before,
                           const zvv1::SignedRecord& record) {
  const std::string& item = r.st.ItemID;
  // Drops the stored origins, so that no row of an earlier head remains, and caches the new state:
  // an empty profile for a known, empty one, nullopt for an unknown one.
  auto forget = [&](std::optional<zvv1::Profile> profile) -> Error {
    r.prov = ProfileState{revision, std::move(profile), std::nullopt};
    if (Error e = tx.DeleteProfileOrigins(ctx, item)) return StoreError(e);
    return {};
  };
  // A deletion leaves a known, empty profile, so a record that later revives the item is judged
  // against no fields.
  if (record.Tombstone) return forget(zvv1::Profile{});

  auto opened = OpenRecord(*pc.vks, record);
  if (!opened.ok() || PayloadKind(opened->Meta) != "secret") return forget(std::nullopt);
  PayloadProfileResult pp = PayloadProfile(*opened);
  if (pp.present && !pp.profile) {
    pc.audit->push_back(ProfileEvent(pc, "profile_invalid", r, revision));
    return forget(std::nullopt);
  }
  zvv1::Profile next = pp.profile ? std::move(*pp.profile) : zvv1::Profile{};

  ZV_ASSIGN_OR_RETURN(ProfileBase base, ProfileAtBase(ctx, tx, pc, r, before, record));
  static const std::map<std::string, std::string> kNoOrigins;
  // A null base tells the check that the base is unknown; a pointer to an empty profile says that
  // it had no fields. Both come with the empty origins map.
  zvv1::ProvenanceResult res = zvv1::CheckProfileProvenance(
      base.profile ? &*base.profile : nullptr, base.origins ? *base.origins : kNoOrigins, next,
      pc.deviceID, record);
  for (const std::string& key : res.Rejected) {
    AuditEvent ev = ProfileEvent(pc, "profile_provenance_invalid", r, revision);
    ev.Field = key;
    pc.audit->push_back(std::move(ev));
  }
  // The row is written before res.Origins is moved into the cache; the other way round, a
  // moved-from map would be stored. A failed write also leaves r.prov as it was.
  if (Error e = tx.PutProfileOrigins(ctx, item, revision, res.Origins)) return StoreError(e);
  r.prov = ProfileState{revision, std::move(res.Accepted), std::move(res.Origins)};
  return {};
}

HeadProfile HeadLocalProfile(const zvv1::ItemPayload& p,
                             const std::optional<syncstate::ProfileOriginsRow>& origins,
                             int64_t head_revision) {
  PayloadProfileResult pp = PayloadProfile(p);
  if (!pp.profile) return {};
  HeadProfile out;
  out.present = true;
  // Suppose the profile has owner and kind, and the row lists only owner as "local". With the row
  // at the head's revision, only owner is applied, as "local"; with an older row, both are applied
  // as "sync".
  if (origins && origins->Revision == head_revision) {
    out.profile =
        LocalProfileFromWire(WithOrigins(*pp.profile, origins->Origins), &origins->Origins);
  } else {
    out.profile = LocalProfileFromWire(*pp.profile, nullptr);
  }
  return out;
}

LocalSecret WithHeadProfile(const secrets::Metadata* current, LocalSecret pulled,
                            const HeadProfile& head) {
  secrets::Profile cur = current ? current->Profile : secrets::Profile{};
  if (head.present) {
    // The value filter runs last, so it covers the kept local fields as well as those of the head.
    pulled.Meta.Profile = KeepUnsyncableFields(cur, head.profile).WithoutValueText(pulled.Value);
  } else {
    // A head without a valid profile is not taken as an order to clear the local one.
    pulled.Meta.Profile = cur.Clone();
  }
  return pulled;
}

std::optional<zvv1::Profile> BaseProfileFor(
    const zvv1::ItemPayload* p, const std::optional<syncstate::ProfileOriginsRow>& origins,
    int64_t revision) {
  if (p == nullptr || p->Deleted) return std::nullopt;
  PayloadProfileResult pp = PayloadProfile(*p);
  if (!pp.profile) return std::nullopt;
  if (!origins || origins->Revision != revision) return std::move(pp.profile);
  // Leaving out fields without an origin entry keeps WireProfileFromLocal from passing on a stamp
  // that the provenance check rejected.
  return WithOrigins(*pp.profile, origins->Origins);
}

}  // namespace zv::secretsync
