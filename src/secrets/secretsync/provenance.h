// Profile provenance: a device may stamp only what it changes, with its
// own id and the time of the record carrying the change; a field it did
// not change travels exactly as the base revision had it.
//
// Every pulled head is checked against the profile of the revision it is
// based on. Fields that break the rule are dropped on this device and
// reported in the encrypted audit; the origin on this device of every
// accepted field is stored with the item (profile_origins of sync.db) and
// used when the head is applied locally and when this device next stamps
// a change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secrets/profile.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/auditevent.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/payload.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/profile.h"

namespace zv::secretsync {

// What the profile check takes from the pull's replay context.
struct ProvenanceContext {
  const keystore::VaultKeys* vks = nullptr;  // required
  std::string deviceID;                      // this device
  int64_t nowMS = 0;                         // the time stamp of raised events
  std::vector<AuditEvent>* audit = nullptr;  // required: events raised are appended
};

// The item before a replayed record was applied.
struct ItemSnapshot {
  bool present = false;  // a previous head exists (stored, or replayed earlier in the pull)
  int64_t revision = 0;
  bool tombstone = false;
  zvv1::SignedRecord head;
};

// After the page replay made record the head of r at revision: checks
// its profile against the base (raising "profile_invalid" or one
// "profile_provenance_invalid" per broken field into pc.audit), caches the
// outcome in r.prov and stores or deletes the item's profile origins.
// Errors only for a failed store write (ErrRollback becomes the alarm
// "rollback").
Error CheckReplayedProfile(const ctx::Context& ctx, syncstate::Tx& tx, const ProvenanceContext& pc,
                           ItemReplay& r, int64_t revision, const ItemSnapshot& before,
                           const zvv1::SignedRecord& record);

// The base profile of record and its origins; none for either when the
// base is unknown. Reads the store only when the cache of r does not hold
// the base revision.
struct ProfileBase {
  std::optional<zvv1::Profile> profile;
  std::optional<std::map<std::string, std::string>> origins;
};
Result<ProfileBase> ProfileAtBase(const ctx::Context& ctx, syncstate::Tx& tx,
                                  const ProvenanceContext& pc, const ItemReplay& r,
                                  const ItemSnapshot& before, const zvv1::SignedRecord& record);

// A head's profile as it is to be applied locally.
struct HeadProfile {
  bool present = false;  // the head has a valid profile
  secrets::Profile profile;
};
// Fields with an origin entry of a row at head_revision keep that origin;
// with no such row every field is "sync". Not present when the payload has
// no valid profile.
HeadProfile HeadLocalProfile(const zvv1::ItemPayload& p,
                             const std::optional<syncstate::ProfileOriginsRow>& origins,
                             int64_t head_revision);

// pulled with the profile it is stored with: the head profile plus local
// fields the vault could never carry, less fields holding the value; the
// current profile unchanged when the head has none. current is nullptr for
// a secret new here.
LocalSecret WithHeadProfile(const secrets::Metadata* current, LocalSecret pulled,
                            const HeadProfile& head);

// The item's stored origins; none when no row.
Result<std::optional<syncstate::ProfileOriginsRow>> LoadProfileOrigins(const ctx::Context& ctx,
                                                                       syncstate::Tx& tx,
                                                                       std::string_view item_id);

// The base a new record of revision+1 stamps against: none without a live
// payload or a valid profile; the whole profile without an origins row at
// revision; else only the fields with an origin entry.
std::optional<zvv1::Profile> BaseProfileFor(
    const zvv1::ItemPayload* p, const std::optional<syncstate::ProfileOriginsRow>& origins,
    int64_t revision);

}  // namespace zv::secretsync
