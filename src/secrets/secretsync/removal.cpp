/*
 * Supports taking a device out of a vault: it validates the options, checks the target against the
 * pulled membership, posts the removal event and reads back from the event log what was removed
 * and what needs rotating. The steps are built to be repeated, since a device that is already gone
 * counts as done both in CheckRemovable and in PostRemoval. The log readers walk a MembershipView
 * from its newest event, and RefsOfItems turns the item ids they yield into local secret names.
 */
#include "secrets/secretsync/removal.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/readers.h"

namespace zv::secretsync {

namespace {

// The text of a body member, or none.
const std::string* BodyText(const zvv1::Object& body, std::string_view key) {
  // The pointer returned points into body and is valid only as long as body is alive and
  // unchanged. A member that is not a string counts as absent.
  auto it = body.find(key);
  if (it == body.end() || !it->second.is_string()) return nullptr;
  return &it->second.as_string();
}

bool IsRemovalEvent(const zvv1::MembershipEvent& ev) {
  return ev.Type == "device_remove" || ev.Type == "member_remove";
}

// A missing or non-array list gives an empty result, and entries that are not strings are skipped.
std::vector<std::string> RotateListOf(const zvv1::MembershipEvent& rekey) {
  std::vector<std::string> out;
  auto it = rekey.Body.find("needs_rotate");
  if (it == rekey.Body.end() || !it->second.is_array()) return out;
  for (const zvv1::Value& v : it->second.as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

}  // namespace

Status ValidateBundleSecrets(std::string_view password, const std::optional<std::string>& key,
                             bool new_key, const KitWriter& write_kit) {
  if (password.empty()) {
    return Errorf("{}: the recovery password is required", ErrInvalidOptions());
  }
  // Equal means both or neither were given. A key with new_key false passes, as does no key with
  // new_key true; a key together with new_key is refused.
  if (key.has_value() == new_key) {
    return Errorf("{}: give the current recovery key or ask for a new one", ErrInvalidOptions());
  }
  if (new_key && !write_kit) {
    return Errorf("{}: a recovery kit writer is required for a new recovery key",
                  ErrInvalidOptions());
  }
  return {};
}

Status RemoveOptions::Validate() const {
  // Resume alone is enough, and then no reason is checked. When a device id is given as well, the
  // id and reason are still validated.
  if (DeviceID.empty() && !Resume) {
    return Errorf("{}: a device to remove is required", ErrInvalidOptions());
  }
  if (!DeviceID.empty()) {
    if (zvv1::ValidateID(DeviceID)) return Errorf("{}: malformed device id", ErrInvalidOptions());
    const bool known = std::find(std::begin(kRemovalReasons), std::end(kRemovalReasons), Reason) !=
                       std::end(kRemovalReasons);
    if (!known) {
      return Errorf("{}: reason must be lost, stolen, retired or compromised", ErrInvalidOptions());
    }
  }
  return ValidateBundleSecrets(Password, RecoveryKey, NewRecoveryKey, WriteKit);
}

Error CheckRemovable(const Engine& e, const PullState& ps, std::string_view device_id) {
  // An empty id passes Validate only with Resume, so there is no target to check.
  if (device_id.empty()) return {};
  // Tested before the membership lookup, so this device is refused whatever the vault's state says
  // of it.
  if (device_id == e.cfg.DeviceID) return ErrCannotRemoveSelf();
  const zvv1::MembershipState& s = ps.mv.state;
  if (s.FindDevice(device_id) != nullptr) return {};
  // An earlier attempt already posted the removal: go on to its end.
  if (std::find(s.RemovedDeviceIDs.begin(), s.RemovedDeviceIDs.end(), device_id) !=
      s.RemovedDeviceIDs.end()) {
    return {};
  }
  return ErrNoSuchDevice();
}

// Both values come from the same pull, so the sequence and the head in the event body describe one
// and the same log position.
zvv1::Object FenceOf(const PullState& ps) {
  return zvv1::Object{{"log_fence", ps.head.log_seq}, {"log_head", ps.logHead}};
}

Error PostRemoval(const ctx::Context& ctx, Engine& e, Report& report, std::string_view device_id,
                  std::string_view reason, const ServerLimits& limits) {
  const std::string id(device_id);
  const std::string why(reason);
  // The plan is built from the pull state handed to the callback, so the membership check and the
  // fence rest on the same view. An empty plan means nothing is left to post.
  auto posted = AppendMembership(ctx, e, report, limits,
                                 [&](const PullState& ps) -> Result<std::optional<EventPlan>> {
                                   // Gone already: an earlier post landed.
                                   if (ps.mv.state.FindDevice(id) == nullptr) {
                                     return std::optional<EventPlan>();
                                   }
                                   EventPlan p;
                                   p.typ = "device_remove";
                                   p.body = FenceOf(ps);
                                   p.body["device_id"] = id;
                                   p.body["reason"] = why;
                                   return std::optional<EventPlan>(std::move(p));
                                 });
  if (!posted.ok()) return posted.error();
  // Reached also when the device was already gone, as long as the append gave no error.
  return e.Crash("after_remove_posted");
}

// Looks at the newest rekey only: if another author wrote it, the list is empty, even when an
// older rekey by the wanted author exists. An empty author accepts anyone.
std::vector<std::string> LastRekeyList(const MembershipView& view, std::string_view author) {
  for (size_t i = view.events.size(); i-- > 0;) {
    const zvv1::MembershipEvent& ev = view.events[i];
    if (ev.Type != "rekey") continue;
    if (!author.empty() && ev.Author != author) return {};
    return RotateListOf(ev);
  }
  return {};
}

// Takes the first rekey after the newest removal, not the last one. For the events remove, rekey
// A, rekey B it gives A's list where LastRekeyList gives B's; for rekey A, remove it gives none.
std::vector<std::string> RemovalRekeyList(const MembershipView& view) {
  const auto& evs = view.events;
  const auto newest = std::find_if(evs.rbegin(), evs.rend(), IsRemovalEvent);
  if (newest == evs.rend()) return {};
  // base() is the event just after the removal.
  const auto rekey = std::find_if(
      newest.base(), evs.end(), [](const zvv1::MembershipEvent& ev) { return ev.Type == "rekey"; });
  if (rekey == evs.end()) return {};
  return RotateListOf(*rekey);
}

// Fills deviceID or accountID's counterpart, account, depending on the event type; with no removal
// in the log both stay at their defaults.
removal LastRemoval(const MembershipView& view) {
  // The test comes before the decrement, so the walk starts at the last event, ends at index 0 and
  // does nothing on an empty log.
  for (size_t i = view.events.size(); i-- > 0;) {
    const zvv1::MembershipEvent& ev = view.events[i];
    if (!IsRemovalEvent(ev)) continue;
    removal r;
    if (ev.Type == "device_remove") {
      if (const std::string* id = BodyText(ev.Body, "device_id")) r.deviceID = *id;
    } else if (const std::string* acct = BodyText(ev.Body, "account")) {
      r.account = *acct;
    }
    return r;
  }
  return {};
}

Result<std::vector<std::string>> RefsOfItems(const ctx::Context& ctx, Engine& e,
                                             const std::vector<std::string>& item_ids) {
  std::vector<std::string> refs;
  if (item_ids.empty()) return refs;
  auto snap = e.store->Snapshot(ctx);
  if (!snap.ok()) return Errorf("secretsync: read the secrets index: {}", snap.error());
  // A set, so repeated ids are harmless and each entry needs one lookup.
  const std::set<std::string> wanted(item_ids.begin(), item_ids.end());
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    // Local map rows are found by the MAC of a name, so the walk goes from names to items. The
    // refs come out in index order, and an item with no local entry simply adds none.
    for (const secrets::IndexSnapshotEntry& entry : snap->Entries) {
      ZV_ASSIGN_OR_RETURN(std::string mac, NameMacOf(e, entry.Ref));
      ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> row, tx.LocalMapByName(ctx, mac));
      if (row && wanted.count(row->ItemID) > 0) refs.push_back(entry.Ref);
    }
    return {};
  }));
  return refs;
}

}  // namespace zv::secretsync
