// The vault creation and enrolment scenarios: a creation stopped after its
// first upload and resumed, a join whose confirmation goes wrong, a join
// whose approval never comes, and an approval given twice.
#include <memory>
#include <string>

#include "secrets/secretsync/approve.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/join.h"
#include "secrets/secretsync/joincomplete.h"
#include "zvsync_e2e.h"

namespace zv::e2e {
namespace {

using secretsync::enrolfix::Home;

bool gone(const std::string& path) { return !secretsync::enrolfix::Exists(path); }

// A fresh vault made through Enable, stopped right after the genesis
// upload landed, then resumed: the resent upload meets "conflict", which
// the stored first event settles.
Outcome enableResume(SeededVault&, Engine&, Summary& s) {
  Home h(ScenarioRoot() + "/creator");
  testing::VaultStandin vault("");
  secretsync::EnableOptions o = secretsync::enrolfix::EnableFor(h, vault);
  o.CrashAt = [](std::string_view point) -> Error {
    return point == "after_genesis_send" ? Error::New("stopped") : Error();
  };
  Outcome out;
  auto first = secretsync::Enable(kBG, o, out.report);
  s.Expect("first_run_stopped", !first.ok());
  auto cfg = secretsync::ReadConfig(h.dir);
  s.Expect("state_left_sealed", cfg.ok() && *cfg && (*cfg)->SetupState == "sealed" &&
                                    !(*cfg)->Enabled);
  s.Expect("genesis_landed", vault.membershipEvents().size() == 1);

  secretsync::EnableOptions again = secretsync::enrolfix::EnableFor(h, vault);
  again.Resume = true;
  auto resumed = secretsync::Enable(kBG, again, out.report);
  out.err = resumed.ok() ? Error() : resumed.error();
  s.Expect("resumed", resumed.ok());
  cfg = secretsync::ReadConfig(h.dir);
  s.Expect("complete", cfg.ok() && *cfg && (*cfg)->Enabled && (*cfg)->SetupState == "complete");
  s.Expect("one_genesis", vault.membershipEvents().size() == 1);
  s.Expect("bundle_stored", vault.recoveryBundle().has_value());
  if (resumed.ok()) {
    s.Expect("bundle_seq_1", metaInt(**resumed, "highest_bundle_seq") == 1);
    (void)(*resumed)->Close();
  }
  return out;
}

struct Joiner {
  explicit Joiner(SeededVault& v, const std::string& name) : home(ScenarioRoot() + "/" + name) {
    opts = secretsync::enrolfix::JoinFor(home, *v.vault);
  }
  Home home;
  secretsync::JoinOptions opts;
};

// The confirmation goes wrong twice: digits typed wrong are refused with
// nothing changed, and an addition carrying another transcript's digest is
// an alarm that undoes the joining home.
Outcome joinBadSAS(SeededVault& v, Engine& e, Summary& s) {
  Joiner b(v, "joiner");
  Outcome out;
  auto p = secretsync::BeginJoin(kBG, b.opts);
  s.Expect("join_started", p.ok());
  if (!p.ok()) return {p.error(), {}};
  auto ap = secretsync::PrepareApproval(kBG, e, p->Code, {});
  s.Expect("prepared", ap.ok());
  if (!ap.ok()) return {ap.error(), {}};
  std::unique_ptr<Engine> joined;
  secretsync::JoinResult r;
  const std::string wrong = ap->SAS() == "000000" ? "000001" : "000000";
  Error typed = secretsync::CompleteJoin(kBG, ap->OfferCode(), wrong, {}, b.opts, joined, r);
  s.Expect("typed_digits_refused", errors::Is(typed, secretsync::ErrSASMismatch()));
  s.Expect("nothing_changed", b.home.keys->device.has_value());

  secretsync::Approval forged = *ap;
  forged.sasDigest = zvv1::B64Encode(std::string(32, 'f'));
  auto added = secretsync::Approve(kBG, e, &forged, {});
  s.Expect("approved", added.ok());
  out.err = secretsync::CompleteJoin(kBG, ap->OfferCode(), ap->SAS(), {}, b.opts, joined, r);
  s.Expect("alarm_membership", alarmOf(out.err) == "membership");
  s.Expect("no_engine", joined == nullptr);
  s.Expect("keys_removed", !b.home.keys->device && b.home.keys->vaultKeys.empty());
  s.Expect("sync_db_removed", gone(b.home.dir + "/sync.db"));
  s.Expect("no_config", gone(b.home.dir + "/config.json"));
  return out;
}

// The approval never comes: with a wait of one second and polls every
// three, the first "forbidden" ends the wait without sleeping.
Outcome joinTimeout(SeededVault& v, Engine& e, Summary& s) {
  Joiner b(v, "joiner");
  secretsync::enrolfix::RecordedWaits waits;
  auto p = secretsync::BeginJoin(kBG, b.opts);
  if (!p.ok()) return {p.error(), {}};
  auto ap = secretsync::PrepareApproval(kBG, e, p->Code, {});
  if (!ap.ok()) return {ap.error(), {}};
  v.vault->ForbidMembershipReads(1000);
  b.opts.PollInterval = std::chrono::seconds(3);
  std::unique_ptr<Engine> joined;
  secretsync::JoinResult r;
  Outcome out;
  out.err = secretsync::CompleteJoin(kBG, ap->OfferCode(), ap->SAS(), std::chrono::seconds(1),
                                     b.opts, joined, r);
  s.Expect("not_added_in_time", errors::Is(out.err, secretsync::ErrNotAddedInTime()));
  s.Expect("no_sleep", waits.waits.empty());
  s.Expect("join_still_pending",
           secretsync::ReadPendingJoin(kBG, b.home.dir, secretsync::Clock::now())
               .value_or(std::nullopt)
               .has_value());
  return out;
}

// Approving the same code twice adds the device once; the joiner completes
// and reports the seq of that one event.
Outcome approveTwice(SeededVault& v, Engine& e, Summary& s) {
  Joiner b(v, "joiner");
  auto p = secretsync::BeginJoin(kBG, b.opts);
  if (!p.ok()) return {p.error(), {}};
  auto ap = secretsync::PrepareApproval(kBG, e, p->Code, {});
  if (!ap.ok()) return {ap.error(), {}};
  auto first = secretsync::Approve(kBG, e, &*ap, {});
  const size_t events = v.vault->membershipEvents().size();
  auto second = secretsync::Approve(kBG, e, &*ap, {});
  s.Expect("both_ok", first.ok() && second.ok());
  s.Expect("same_seq", first.ok() && second.ok() && first->MembershipSeq == second->MembershipSeq);
  s.Expect("one_event", v.vault->membershipEvents().size() == events);
  std::unique_ptr<Engine> joined;
  secretsync::JoinResult r;
  Outcome out;
  out.err = secretsync::CompleteJoin(kBG, ap->OfferCode(), ap->SAS(), {}, b.opts, joined, r);
  out.report = r.Report_;
  s.Expect("joined", !out.err && joined != nullptr);
  s.Expect("joined_at_that_event", first.ok() && r.MembershipSeq == first->MembershipSeq);
  if (joined) (void)joined->Close();
  return out;
}

// Home a makes a vault through Enable, b joins it with the six digits, a
// sets three secrets and both sync: b holds them.
Outcome roundTrip(SeededVault&, Engine&, Summary& s) {
  Home a(ScenarioRoot() + "/a");
  testing::VaultStandin vault("");
  Outcome out;
  auto ea = secretsync::Enable(kBG, secretsync::enrolfix::EnableFor(a, vault), out.report);
  s.Expect("enabled", ea.ok());
  if (!ea.ok()) return {ea.error(), {}};
  Home bh(ScenarioRoot() + "/b");
  secretsync::JoinOptions jo = secretsync::enrolfix::JoinFor(bh, vault);
  auto p = secretsync::BeginJoin(kBG, jo);
  if (!p.ok()) return {p.error(), {}};
  auto ap = secretsync::PrepareApproval(kBG, **ea, p->Code, {});
  if (!ap.ok()) return {ap.error(), {}};
  auto sas = secretsync::JoinSAS(kBG, ap->OfferCode(), jo);
  s.Expect("same_digits", sas.ok() && *sas == ap->SAS());
  auto added = secretsync::Approve(kBG, **ea, &*ap, {});
  if (!added.ok()) return {added.error(), {}};
  std::unique_ptr<Engine> eb;
  secretsync::JoinResult r;
  out.err = secretsync::CompleteJoin(kBG, ap->OfferCode(), sas.ok() ? *sas : "", {}, jo, eb, r);
  s.Expect("joined", !out.err && eb != nullptr);
  if (out.err) return out;
  for (const char* name : {"API_KEY", "DB_PASSWORD", "TOKEN"}) {
    Error set = a.store->Set(kBG, name, std::string("value-of-") + name, "test");
    s.Expect(std::string("set_") + name, !set);
  }
  Outcome pushed = cycle(**ea);
  s.Expect("a_synced", !pushed.err);
  s.Expect("a_pushed_3", pushed.report.Pushed == 3);
  s.facts.Set("a_cycle", reportJSON(pushed.report));
  if (pushed.err) s.facts.Set("a_error", pushed.err.Message());
  out = cycle(*eb);
  s.Expect("b_synced", !out.err);
  s.Expect("b_pulled_3", out.report.Pulled == 3);
  for (const char* name : {"API_KEY", "DB_PASSWORD", "TOKEN"}) {
    auto got = bh.store->Get(kBG, name);
    s.Expect(std::string("b_has_") + name,
             got.ok() && got->first == std::string("value-of-") + name);
  }
  (void)(*ea)->Close();
  (void)eb->Close();
  return out;
}

const RegisterScenarios kEnrol{
    {"round-trip", roundTrip},
    {"enable-resume", enableResume},
    {"join-bad-sas", joinBadSAS},
    {"join-timeout", joinTimeout},
    {"approve-twice", approveTwice},
};

}  // namespace
}  // namespace zv::e2e
