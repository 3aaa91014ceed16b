// The recovery scenarios: a recovery-key rotation whose answer is lost and
// is resumed, a vault restored on a fresh home with the password, and one
// restored with the recovery key that removes every other device.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/recover.h"
#include "secrets/secretsync/recovery_fixture.h"
#include "secrets/secretsync/recoveryrotate.h"
#include "zvsync_e2e.h"

namespace zv::e2e {
namespace {

using secretsync::recoveryfix::EnabledVault;
using secretsync::recoveryfix::KitBox;

// Kept in alphabetical order, because recoverKeyRemoveOthers compares its sorted refs with this
// list directly. A name added out of order would fail that check, and the expected counts of 3
// would change with it.
const std::vector<std::string> kNames = {"API_KEY", "DB_PASSWORD", "TOKEN"};

// Tries the key on the bundle the vault holds at this moment, so the answer changes once a
// rotation or recovery replaces it. False also covers a missing or unparsable bundle, which is why
// callers that expect false also check that the new kit or password opens it.
bool opensWithKey(EnabledVault& v, const std::string& key) {
  auto held = v.vault.recoveryBundle();
  if (!held) return false;
  auto wire = zvv1::ParseJSON(*held);
  return wire.ok() &&
         zvv1::OpenRecoveryBundle(*wire, v.engine->cfg.VaultID, "", key, 0, "").ok();
}

// Sets the three secrets on a and syncs them up.
bool seedSecrets(EnabledVault& v, Summary& s) {
  // Each value is built from its name, such as "value-of-TOKEN", so a scenario can rebuild the
  // expected value after a restore without keeping a table.
  for (const std::string& name : kNames) {
    if (v.a.store->Set(kBG, name, "value-of-" + name, "test")) return false;
  }
  Outcome up = cycle(*v.engine);
  s.Expect("a_pushed_3", !up.err && up.report.Pushed == 3);
  // A wrong push count fails only the expectation. The caller stops just for a failed Set or a
  // cycle error.
  return !up.err;
}

// The recovery reads went out as the new device's own key.
bool readAsRecovery(EnabledVault& v, const std::string& sign_pub) {
  // Requests without the device key header are skipped, and a single one under another key fails
  // the check. Starting from false means that no keyed request at all also fails it.
  bool any = false;
  for (const auto& r : v.Requests("GET", "/recovery")) {
    if (r.Header("zvv-device-key").empty()) continue;
    any = true;
    if (r.Header("zvv-device-key") != sign_pub) return false;
  }
  return any;
}

// A rotation whose answer is lost lands once; the resume finds it in the
// log, and the other device follows the new recovery key.
Outcome rotateRecovery(SeededVault&, Engine&, Summary& s) {
  EnabledVault v(ScenarioRoot() + "/vault");
  Outcome out;
  // Join needs a working engine, so a fixture that failed to set up also ends here as a null b and
  // shows up as a failed "joined" check.
  Engine* b = v.engine ? v.Join("b") : nullptr;
  s.Expect("joined", b != nullptr);
  if (b == nullptr) return out;
  KitBox kits;
  secretsync::RotateRecoveryOptions o;
  o.Password = secretsync::recoveryfix::kPassword;
  o.WriteKit = kits.writer();
  // Set before the first attempt and for one answer only, so that the resume below gets its
  // answer.
  v.vault.LoseNextMembershipAnswers(1);
  secretsync::RotateRecoveryResult first;
  Error lost = secretsync::RotateRecovery(kBG, *v.engine, o, first);
  s.Expect("answer_lost", static_cast<bool>(lost));
  // The result is read although the call failed: the kit must already be out when the answer goes
  // missing, or the user could be left with a rotated vault and no key for it.
  s.Expect("kit_written_before_send", first.KitWritten && kits.kits.size() == 1);
  // Neither the password nor a kit writer is given again, so the resume has to finish from what
  // the first attempt left behind.
  secretsync::RotateRecoveryOptions again;
  again.Resume = true;
  secretsync::RotateRecoveryResult resumed;
  out.err = secretsync::RotateRecovery(kBG, *v.engine, again, resumed);
  s.Expect("resumed", !out.err);
  const auto rotations = v.EventsOf("recovery_rotate");
  s.Expect("one_rotation", rotations.size() == 1);
  // The size is tested first so that rotations[0] is not read from an empty list.
  s.Expect("seq_of_landed_event",
           rotations.size() == 1 && resumed.MembershipSeq == rotations[0].Seq);
  s.Expect("no_second_kit", !resumed.KitWritten && kits.kits.size() == 1);
  s.Expect("bundle_seq_2", resumed.BundleSeq == 2 && v.Highest(*v.engine) == 2);
  // Only one kit was ever written, so this ties the bundle in the vault to the key handed out
  // before the answer was lost.
  s.Expect("new_kit_opens", opensWithKey(v, kits.lastKey()));
  s.Expect("old_kit_spent", !opensWithKey(v, v.recoveryKey()));
  Outcome other = cycle(*b);
  s.Expect("peer_follows", !other.err);
  out.report = other.report;
  return out;
}

// A fresh home restores the vault with the password alone.
Outcome recoverPassword(SeededVault&, Engine&, Summary& s) {
  EnabledVault v(ScenarioRoot() + "/vault");
  Outcome out;
  if (!v.engine || !seedSecrets(v, s)) return out;
  auto& r = v.FreshHome("restored");
  KitBox kits;
  std::unique_ptr<Engine> e;
  secretsync::RecoverResult res;
  out.err = secretsync::Recover(kBG, v.RecoverInto(r, kits), e, res);
  out.report = res.Report_;
  s.Expect("recovered", !out.err && e != nullptr && res.Completed);
  for (const std::string& name : kNames) {
    s.Expect("restored_" + name, storedValue(*r.store, name) == "value-of-" + name);
  }
  s.Expect("restored_3", res.Restored == 3);
  s.Expect("one_new_kit", kits.kits.size() == 1 && res.BundleSeq == 2);
  s.Expect("new_kit_opens", opensWithKey(v, kits.lastKey()));
  s.Expect("nothing_removed", res.Removed.empty());
  // The newest device_add must come from an author other than the old device and carry an empty
  // sas, so no existing device vouched for the restored home.
  const auto adds = v.EventsOf("device_add");
  s.Expect("added_by_recovery_key",
           !adds.empty() && adds.back().Author != v.engine->cfg.DeviceID &&
               adds.back().Body.at("sas").as_string().empty());
  // The expected key is the restored engine's own signPub, so the check can run only when Recover
  // produced an engine.
  if (e) s.Expect("read_as_recovery_identity", readAsRecovery(v, e->signPub));
  auto pending = secretsync::ReadPendingRecovery(kBG, r.dir, secretsync::Clock::now());
  s.Expect("no_pending_recovery", pending.ok() && !pending->has_value());
  // RemoveOthers was not set, so the old device must still be a member. The next scenario expects
  // the opposite.
  Outcome old = cycle(*v.engine);
  s.Expect("old_device_still_syncs", !old.err);
  if (e) (void)e->Close();
  return out;
}

// With the recovery key and a new password, every other device is removed
// as lost, the vault moves to a new key and lists the secrets to rotate.
Outcome recoverKeyRemoveOthers(SeededVault&, Engine&, Summary& s) {
  EnabledVault v(ScenarioRoot() + "/vault");
  Outcome out;
  Engine* b = v.engine ? v.Join("b") : nullptr;
  // A non-null b implies v.engine is set, so the short-circuit also protects the dereference
  // inside seedSecrets.
  if (b == nullptr || !seedSecrets(v, s)) return out;
  auto& r = v.FreshHome("restored");
  KitBox kits;
  secretsync::RecoverOptions o = v.RecoverInto(r, kits);
  // RecoverInto's options are changed to use the recovery key, so the password is emptied to leave
  // the key as the only way in.
  o.Password.clear();
  o.RecoveryKey = v.recoveryKey();
  o.NewPassword = "a brand new password";
  o.RemoveOthers = true;
  std::unique_ptr<Engine> e;
  secretsync::RecoverResult res;
  out.err = secretsync::Recover(kBG, o, e, res);
  out.report = res.Report_;
  s.Expect("recovered", !out.err && e != nullptr && res.Completed);
  std::vector<std::string> removed = res.Removed;
  std::vector<std::string> want = {v.engine->cfg.DeviceID, b->cfg.DeviceID};
  // Both lists are sorted because the order in which the devices are removed is not part of the
  // check.
  std::sort(removed.begin(), removed.end());
  std::sort(want.begin(), want.end());
  s.Expect("both_removed", removed == want);
  // This stays true when there are no events, so the count of 2 in the next check is what proves
  // that both removals happened.
  bool allLost = true;
  for (const auto& ev : v.EventsOf("device_remove")) {
    allLost = allLost && ev.Body.at("reason").as_string() == "lost";
  }
  s.Expect("removed_as_lost", allLost && v.EventsOf("device_remove").size() == 2);
  // Two devices are removed but only one rekey is expected, which brings the vault to epoch 2.
  s.Expect("rekeyed", res.KeyEpoch == 2 && v.EventsOf("rekey").size() == 1);
  s.Expect("three_to_rotate", res.NeedsRotate.size() == 3);
  std::vector<std::string> refs = res.NeedsRotateRefs;
  std::sort(refs.begin(), refs.end());
  s.Expect("refs_are_local_names", refs == kNames);
  s.Expect("new_password_opens", v.OpenBundle("a brand new password").has_value());
  s.Expect("old_key_spent", !opensWithKey(v, v.recoveryKey()));
  // Opening the bundle is not enough: it must also carry the vault key of epoch 2, or a later
  // recovery could not read what is sealed under the new key.
  s.Expect("bundle_holds_new_epoch", [&] {
    auto opened = v.OpenBundle("a brand new password");
    return opened && opened->VaultKeys.count(2) == 1;
  }());
  // This failure is the expected result, so it stays out of out.err, which reports the recovery
  // itself.
  Outcome gone = cycle(*v.engine);
  s.Expect("old_device_removed", errors::Is(gone.err, secretsync::ErrDeviceRemoved()));
  if (e) (void)e->Close();
  return out;
}

const RegisterScenarios kRecovery{
    {"rotate-recovery", rotateRecovery},
    {"recover-password", recoverPassword},
    {"recover-key-remove-others", recoverKeyRemoveOthers},
};

}  // namespace
}  // namespace zv::e2e
