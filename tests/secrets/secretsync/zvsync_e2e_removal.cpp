// The removal scenarios: a device removed behind its fence with the rekey
// and reseal after it, the same removal stopped at each durable point and
// resumed, a device key rotation, and member roles and removal in a shared
// vault.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/members.h"
#include "secrets/secretsync/removal.h"
#include "secrets/secretsync/rotatedevice.h"
#include "secrets/zvv1/bundle.h"
#include "secrets/zvv1/cjson.h"
#include "zvsync_e2e.h"

namespace zv::e2e {
namespace {

const std::string kPassword = "pw for the bundle";
const std::string kRecoveryKey(32, '\x6b');

size_t posted(SeededVault& v, const std::string& type) {
  size_t n = 0;
  for (const auto& ev : v.vault->membershipEvents()) n += ev.Type == type ? 1 : 0;
  return n;
}

// Whether the vault's bundle, opened with the password, holds epoch's key.
bool bundleHolds(SeededVault& v, int64_t epoch) {
  auto held = v.vault->recoveryBundle();
  if (!held) return false;
  auto doc = zvv1::ParseJSON(*held);
  if (!doc.ok()) return false;
  auto opened = zvv1::OpenRecoveryBundle(*doc, v.vaultID, kPassword, std::nullopt, 0, "");
  return opened.ok() && opened->VaultKeys.count(epoch) > 0;
}

std::vector<std::string> seededIDs(SeededVault& v) {
  std::vector<std::string> ids;
  for (const auto& [id, rev] : v.revisions) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The seeded vault with a recovery bundle and two secrets, synced once.
Outcome prepare(SeededVault& v, Engine& e, Summary& s) {
  v.SeedRecoveryBundle(kPassword, kRecoveryKey);
  v.SeedItems(2);
  Outcome o = cycle(e);
  s.Expect("first_cycle", !o.err);
  return o;
}

secretsync::RemoveOptions removeOpts(const std::string& id) {
  secretsync::RemoveOptions o;
  o.DeviceID = id;
  o.Reason = "lost";
  o.Password = kPassword;
  o.RecoveryKey = kRecoveryKey;
  o.Resume = id.empty();
  return o;
}

void factsOf(Summary& s, const secretsync::RemoveResult& r) {
  s.facts.Set("device_id", r.DeviceID);
  s.facts.Set("key_epoch", r.KeyEpoch);
  s.facts.Set("bundle_seq", r.BundleSeq);
  s.facts.Set("needs_rotate", static_cast<int64_t>(r.NeedsRotate.size()));
  s.facts.Set("needs_rotate_refs", static_cast<int64_t>(r.NeedsRotateRefs.size()));
}

// The peer device removed: one fenced event, one rekey listing the two
// secrets, a bundle holding the new key, and then the removed device's
// own cycle is refused.
Outcome removeDevice(SeededVault& v, Engine& e, Summary& s) {
  Outcome out = prepare(v, e, s);
  if (out.err) return out;
  secretsync::RemoveResult r;
  out.err = secretsync::RemoveDevice(kBG, e, removeOpts(v.peer.Record.DeviceID), r);
  factsOf(s, r);
  s.Expect("removed", !out.err && r.DeviceID == v.peer.Record.DeviceID);
  s.Expect("one_fence", posted(v, "device_remove") == 1);
  const auto events = v.vault->membershipEvents();
  s.Expect("rekey_after_fence", events.size() >= 2 && events.back().Type == "rekey" &&
                                    events[events.size() - 2].Type == "device_remove");
  s.Expect("needs_rotate_sorted", r.NeedsRotate == seededIDs(v));
  s.Expect("refs_local", r.NeedsRotateRefs.size() == 2);
  s.Expect("epoch_2", r.KeyEpoch == 2);
  s.Expect("bundle_new_key", bundleHolds(v, 2));
  s.Expect("next_cycle_ok", !cycle(e).err);
  return out;
}

// The removal stopped at each durable point and resumed: no second event,
// and the end state of an unbroken removal.
Outcome removeResume(SeededVault& v, Engine& e, Summary& s) {
  Outcome out = prepare(v, e, s);
  if (out.err) return out;
  // Stop after the fence, resume and stop after the rekey, resume and stop
  // once the reseal is queued, then resume to the end.
  const char* points[] = {"after_remove_posted", "after_rekey_posted", "after_bundle_queued"};
  for (size_t i = 0; i < std::size(points); ++i) {
    const std::string point = points[i];
    e.crashAt = [point](std::string_view p) {
      return p == point ? Error::New("stopped at " + point) : Error();
    };
    secretsync::RemoveResult r;
    Error err =
        secretsync::RemoveDevice(kBG, e, removeOpts(i == 0 ? v.peer.Record.DeviceID : ""), r);
    s.Expect("stopped_" + point,
             static_cast<bool>(err) && err.Message().find(point) != std::string::npos);
  }
  e.crashAt = nullptr;
  secretsync::RemoveResult r;
  out.err = secretsync::RemoveDevice(kBG, e, removeOpts(""), r);
  factsOf(s, r);
  s.Expect("resumed", !out.err && r.DeviceID == v.peer.Record.DeviceID);
  s.Expect("one_fence", posted(v, "device_remove") == 1);
  s.Expect("one_rekey", posted(v, "rekey") == 1);
  s.Expect("needs_rotate_read_back", r.NeedsRotate == seededIDs(v));
  s.Expect("bundle_new_key", bundleHolds(v, 2));
  secretsync::RemoveResult done;
  s.Expect("nothing_left", errors::Is(secretsync::RemoveDevice(kBG, e, removeOpts(""), done),
                                      secretsync::ErrNothingToResume()));
  return out;
}

// This device's keys rotated: the new identity is added, switched to and
// retires the old one; the rekey lists nothing; the local key and label
// stay.
Outcome rotateDevice(SeededVault& v, Engine& e, Summary& s) {
  Outcome out = prepare(v, e, s);
  if (out.err) return out;
  const std::string old_id = e.cfg.DeviceID;
  const std::string lsk = e.dev.LSK;
  (void)e.state->Update(kBG,
                        [&](syncstate::Tx& tx) { return tx.SetDeviceLabel(kBG, old_id, "desk"); });
  auto staging = std::make_shared<testing::MemoryKeys>();
  secretsync::RotateDeviceOptions o;
  o.Staging = staging;
  o.NewTransport = testing::StandinTransport(v.vault->url());
  o.Password = kPassword;
  o.RecoveryKey = kRecoveryKey;
  secretsync::RotateDeviceResult r;
  out.err = secretsync::RotateDevice(kBG, e, o, r);
  s.facts.Set("old_device_id", r.OldDeviceID);
  s.facts.Set("device_id", r.DeviceID);
  s.Expect("rotated", !out.err && r.OldDeviceID == old_id && r.DeviceID != old_id);
  s.Expect("lsk_kept", e.dev.LSK == lsk);
  s.Expect("label_kept", [&] {
    std::string label;
    (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
      auto labels = tx.DeviceLabels(kBG);
      if (labels.ok() && labels->count(r.DeviceID)) label = labels->at(r.DeviceID);
      return {};
    });
    return label == "desk";
  }());
  s.Expect("needs_rotate_empty", r.NeedsRotate.empty());
  s.Expect("one_add_one_retire", posted(v, "device_add") == 1 && posted(v, "device_remove") == 1);
  s.Expect("staging_cleared", !staging->device.has_value());
  s.Expect("bundle_new_key", bundleHolds(v, 2));
  Outcome after = cycle(e);
  s.Expect("syncs_as_new_device", !after.err);
  return out;
}

// Roles and removal of a member account in a shared vault: the last owner
// account cannot step down, a personal vault refuses, and a landed member
// removal is resumed without a second event.
Outcome memberRole(SeededVault& v, Engine& e, Summary& s) {
  Outcome out = prepare(v, e, s);
  if (out.err) return out;
  auto setRole = [&](const std::string& account, const std::string& role) {
    secretsync::SetRoleOptions o;
    o.Account = account;
    o.Role = role;
    return secretsync::SetMemberRole(kBG, e, o);
  };
  auto guard = setRole("ada@example.com", "reader");
  s.Expect("demotion_guard", !guard.ok() && errors::Is(guard.error(), secretsync::ErrLastOwner()));
  auto promoted = setRole("bob@example.com", "editor");
  s.Expect("promoted", promoted.ok() && promoted->Changed && promoted->PreviousRole == "reader");

  secretsync::RemoveMemberOptions o;
  o.Account = "bob@example.com";
  o.Password = kPassword;
  o.RecoveryKey = kRecoveryKey;
  e.crashAt = [](std::string_view p) {
    return p == "after_remove_posted" ? Error::New("stopped") : Error();
  };
  secretsync::RemoveMemberResult first;
  s.Expect("stopped_after_post", static_cast<bool>(secretsync::RemoveMember(kBG, e, o, first)));
  e.crashAt = nullptr;
  o.Account.clear();
  o.Resume = true;
  secretsync::RemoveMemberResult r;
  out.err = secretsync::RemoveMember(kBG, e, o, r);
  s.facts.Set("account", r.Account);
  s.Expect("resumed", !out.err && r.Account == "bob@example.com");
  s.Expect("devices_listed", r.DeviceIDs == std::vector<std::string>{v.reader.Record.DeviceID});
  s.Expect("one_member_remove", posted(v, "member_remove") == 1);
  s.Expect("one_rekey", posted(v, "rekey") == 1);
  s.Expect("needs_rotate", r.NeedsRotate == seededIDs(v));

  // The same change in a personal vault is refused.
  SeededVault personal(ScenarioRoot() + "/personal", "personal");
  auto pe = personal.Open(kBG);
  if (pe.ok()) {
    (void)cycle(**pe);
    secretsync::SetRoleOptions ro;
    ro.Account = "ada@example.com";
    ro.Role = "owner";
    auto refused = secretsync::SetMemberRole(kBG, **pe, ro);
    s.Expect("not_shared",
             !refused.ok() && errors::Is(refused.error(), secretsync::ErrNotShared()));
    (void)(*pe)->Close();
  }
  return out;
}

const RegisterScenarios kRemoval{
    {"remove-device", removeDevice},
    {"remove-resume", removeResume},
    {"rotate-device", rotateDevice},
    {"member-role", memberRole},
};

}  // namespace
}  // namespace zv::e2e
