/*
 * Follows a kit action that needs a newer desktop version from preflight to completion. Preflight
 * compares the running version with what the kits require, a start stages the update and saves an
 * intent file, a restart quits once conditions allow, and a resume under the new version runs the
 * saved action. The intent on disk is the link between these phases, so tests write it directly or
 * read it back to enter at a chosen point. Fixture replaces the registry, updater, clock and quit
 * task with lambdas and counts the calls.
 */
#include "gui/api/kitrecovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/httpx/httpx.h"
#include "state/binaryupdate/document.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using Clock = std::chrono::system_clock;

RemoteKitActivationDTO Activation(const std::string& kit, const std::string& channel = "") {
  RemoteKitActivationDTO r;
  r.KitID = kit;
  r.Target = "codex";
  r.Channel = channel;
  r.Global = true;
  return r;
}

KitRecoveryRequestDTO Install(std::vector<RemoteKitActivationDTO> reqs) {
  return {"install", std::move(reqs), std::nullopt};
}

// A stand-in registry (kit -> requiredCliVersion) and updater.
struct Fixture {
  testing::ScopedHome home;
  std::string zv = home.zolvane_home();
  std::map<std::string, std::string> required;
  std::atomic<int> lookups{0}, activations{0}, stagings{0};
  std::vector<Error> stageErrors;  // one per attempt; past the end: success
  Clock::time_point now = Clock::now();
  std::string latest = "1.7.0";
  std::string lastCurrent;  // the running version the last lookup was given

  // The lambdas hold this and read its fields when called, so a Fixture must outlive every API
  // made from it, and a test may change required or now after the API is built.
  KitRecoveryDeps Deps() {
    KitRecoveryDeps d;
    d.GOOS = "linux";
    d.Now = [this] { return now; };
    d.LoadSession = [] { return Result<auth::Session>(auth::Session{}); };
    d.RequiredVersion = [this](const remote_registry::MaterializeParams& p,
                               const auth::Session&) -> Result<std::string> {
      ++lookups;
      lastCurrent = p.CurrentVersion;
      // operator[] yields an empty string for a kit that is not in the map, which counts as having
      // no requirement, like gamma below.
      return required[p.KitName];
    };
    d.Activate = [this](const RemoteKitActivationDTO& r) -> Result<InitResultDTO> {
      ++activations;
      InitResultDTO out;
      out.Kit = r.KitID;
      out.Success = true;
      return out;
    };
    // This pair lets a restart through. {true, true} and {false, false} both defer it, so the
    // first value counts as free only when the second is true.
    d.LifecycleBusy = [] { return std::make_pair(false, true); };
    d.CheckUpdate = [this]() -> Result<RecoveryUpdateCheck> {
      RecoveryUpdateCheck c;
      c.Available = c.CanApply = true;
      c.Status = "update-available";
      c.LatestVersion = latest;
      c.Channel = "stable";
      return c;
    };
    d.ApplyUpdate = [this](const std::string& v) -> Result<RecoveryStageResult> {
      EXPECT_EQ(v, latest);
      // The count before the increment picks the error for this attempt: with two errors in the
      // list, attempts 0 and 1 fail and attempt 2 succeeds.
      int i = stagings++;
      if (i < static_cast<int>(stageErrors.size())) return stageErrors[i];
      return RecoveryStageResult{false, true, "", "", ""};
    };
    // Runs the quit inside the call, so a test can count quits as soon as RestartWhenSafe returns.
    d.ScheduleQuit = [](std::function<void()> q) { q(); };
    return d;
  }
  bool IntentExists() { return std::filesystem::exists(RecoveryIntentPath(zv)); }
};

// Of 1.4.0, 1.6.0 and an empty requirement the highest wins, and the channel reported is the one
// of the kit that set it. alpha is requested twice but listed once, at its first position.
TEST(KitRecovery, PreflightTakesTheHighestRequirement) {
  Fixture f;
  f.required = {{"alpha", "1.4.0"}, {"beta", "1.6.0"}, {"gamma", ""}};
  KitRecoveryAPI api(f.zv, "1.2.0", f.Deps());
  KitRecoveryStatusDTO s = api.PreflightKitAction(
      Install({Activation("alpha", "stable"), Activation("beta", "beta"), Activation("gamma"),
               Activation("alpha")}));
  EXPECT_EQ(s.State, "upgrade_required");
  EXPECT_EQ(s.RequiredVersion, "1.6.0");
  EXPECT_EQ(s.KitChannel, "beta");
  EXPECT_EQ(s.KitIDs, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(f.lastCurrent, "1.2.0");

  // Equal requirements keep the first kit's channel.
  f.required = {{"alpha", "1.6.0"}, {"beta", "1.6.0"}};
  s = api.PreflightKitAction(Install({Activation("alpha", "stable"), Activation("beta", "beta")}));
  EXPECT_EQ(s.KitChannel, "stable");
}

TEST(KitRecovery, PreflightStates) {
  Fixture f;
  f.required = {{"alpha", "1.4.0"}, {"odd", "soon"}};
  // 0 and 17 requests lie just outside the accepted 1 to 16. Version 1.5.0 already meets alpha's
  // 1.4.0, while "Dev" is compatible as a development build whatever the kit requires, in any
  // letter case.
  struct Case {
    std::string version;
    KitRecoveryRequestDTO req;
    std::string state, message;
  } cases[] = {
      {"1.2.0", Install({}), "unverifiable", "kit recovery: 0 kit requests (want 1-16)"},
      {"1.2.0", Install(std::vector<RemoteKitActivationDTO>(17, Activation("alpha"))),
       "unverifiable", "kit recovery: 17 kit requests (want 1-16)"},
      {"1.2.0", Install({RemoteKitActivationDTO{"alpha"}}), "unverifiable",
       "kit recovery: each request needs a kit and a runtime"},
      {"1.2.0", {"update_plan", {}, KitUpdatePlanRequestDTO{"/p", {"alpha"}, false}}, "compatible",
       ""},
      {"1.2.0", {"update_plan", {}, KitUpdatePlanRequestDTO{"/p", {}, true}}, "unverifiable",
       "kit recovery: update needs at least one kit"},
      {"1.2.0", {"repair", {}, std::nullopt}, "unverifiable", "kit recovery: unknown kind \"repair\""},
      {"1.2.0", Install({Activation("odd")}), "unverifiable",
       "kit odd declares an invalid requiredCliVersion \"soon\""},
      {"1.5.0", Install({Activation("alpha")}), "compatible", ""},
      {"Dev", Install({Activation("alpha")}), "compatible", ""},
  };
  for (const Case& c : cases) {
    f.lookups = 0;
    KitRecoveryAPI api(f.zv, c.version, f.Deps());
    KitRecoveryStatusDTO s = api.PreflightKitAction(c.req);
    EXPECT_EQ(s.State, c.state) << c.message;
    EXPECT_EQ(s.Message, c.message);
  }
  // A local plan and a development build ask the registry nothing.
  f.lookups = 0;
  KitRecoveryAPI(f.zv, "dev", f.Deps()).PreflightKitAction(Install({Activation("alpha")}));
  EXPECT_EQ(f.lookups.load(), 0);
}

TEST(KitRecovery, TransientStagingFailuresRetryThreeTimesSignatureFailuresNever) {
  // Only network errors are retried, up to 3 attempts in all. Two failures leave room for a
  // successful third, and three use up the limit. The signature case also wraps a network error
  // but stops after one attempt, so the signature check must come before the network one.
  struct Case {
    std::vector<Error> errors;
    int attempts;
    std::string state;
  } cases[] = {
      {{Errorf("fetch: {}", httpx::ErrNetwork()), Errorf("fetch: {}", httpx::ErrNetwork())}, 3,
       "waiting_for_safe_restart"},
      {std::vector<Error>(3, Errorf("fetch: {}", httpx::ErrNetwork())), 3, "recovery_failed"},
      {{Errorf("{}: {}", binaryupdate::ErrSignatureVerification(), httpx::ErrNetwork())}, 1,
       "recovery_failed"},
      {{Error::New("disk full")}, 1, "recovery_failed"},
  };
  for (const Case& c : cases) {
    // A new Fixture for each case gives the staging count and the intent file a clean start.
    Fixture f;
    f.required = {{"alpha", "1.6.0"}};
    f.stageErrors = c.errors;
    KitRecoveryAPI api(f.zv, "1.2.0", f.Deps());
    auto s = api.StartKitRecovery(Install({Activation("alpha")}));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(f.stagings.load(), c.attempts) << c.errors.front().Message();
    EXPECT_EQ(s->State, c.state);
    // A failed staging leaves no saved action behind.
    EXPECT_EQ(f.IntentExists(), c.state == "waiting_for_safe_restart");
    if (c.state == "waiting_for_safe_restart") {
      EXPECT_EQ(s->DeferReason, "manual_restart_required");  // no hand-over on this system
      // The target is the newest version on offer, not the 1.6.0 that the kit requires.
      EXPECT_EQ(s->TargetVersion, "1.7.0");
    } else {
      EXPECT_EQ(s->Message, c.errors.back().Message());
    }
  }
}

TEST(KitRecovery, StartRefusesWhatCannotBeStaged) {
  Fixture f;
  f.required = {{"alpha", "1.8.0"}};
  KitRecoveryAPI api(f.zv, "1.2.0", f.Deps());
  auto s = api.StartKitRecovery(Install({Activation("alpha")}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->State, "update_unavailable");
  EXPECT_EQ(s->Message, "the newest Zolvane Desktop on the stable channel is 1.7.0; this kit needs 1.8.0");
  EXPECT_EQ(f.stagings.load(), 0);
  EXPECT_FALSE(f.IntentExists());

  // The switch is read on each call, since the same api sees every change. 1 and yes turn recovery
  // off; FALSE does not, and the call then fails for the ordinary reason that 1.7.0 is below
  // 1.8.0.
  testing::ScopedEnv env;
  for (const char* off : {"1", "yes"}) {
    env.Set("ZV_DISABLE_KIT_RECOVERY", off);
    EXPECT_EQ(api.StartKitRecovery(Install({Activation("alpha")}))->State, "disabled");
  }
  env.Set("ZV_DISABLE_KIT_RECOVERY", "FALSE");
  EXPECT_EQ(api.StartKitRecovery(Install({Activation("alpha")}))->State, "update_unavailable");
}

TEST(KitRecovery, RestartWaitsForAQuitTheAttestationAndTheLock) {
  Fixture f;
  f.required = {{"alpha", "1.6.0"}};
  KitRecoveryDeps d = f.Deps();
  d.GOOS = "windows";
  std::pair<bool, bool> lock = {false, true};
  // Held by reference, so the test can change the lock's state between calls.
  d.LifecycleBusy = [&lock] { return lock; };
  KitRecoveryAPI api(f.zv, "1.2.0", d);
  ASSERT_EQ(api.StartKitRecovery(Install({Activation("alpha")}))->State, "waiting_for_safe_restart");
  // Without a quit function the answer is a manual restart, even though the first argument is
  // false as well. The same arguments give desktop_busy once a quit is set, so the quit check
  // comes first. Both flags must then be true before the lock decides.
  EXPECT_EQ(api.RestartWhenSafe(false, true).DeferReason, "manual_restart_required");
  int quits = 0;
  api.SetQuit([&] { ++quits; });
  EXPECT_EQ(api.RestartWhenSafe(false, true).DeferReason, "desktop_busy");
  EXPECT_EQ(api.RestartWhenSafe(true, false).DeferReason, "desktop_busy");
  lock = {true, true};
  EXPECT_EQ(api.RestartWhenSafe(true, true).DeferReason, "kit_lifecycle_busy");
  lock = {false, false};
  EXPECT_EQ(api.RestartWhenSafe(true, true).DeferReason, "kit_lifecycle_busy");
  EXPECT_EQ(quits, 0);
  lock = {false, true};
  KitRecoveryStatusDTO s = api.RestartWhenSafe(true, true);
  EXPECT_EQ(s.State, "restarting");
  EXPECT_TRUE(s.AutoRestart);
  EXPECT_EQ(quits, 1);
  // The intent waits for the next window.
  EXPECT_EQ(ReadKitRecoveryIntent(f.zv)->first.State, "awaiting_restart");
}

TEST(KitRecovery, AGrantedRestartQuitsOnItsOwnTask) {
  Fixture f;
  f.required = {{"alpha", "1.6.0"}};
  KitRecoveryDeps d = f.Deps();
  d.GOOS = "windows";
  d.ScheduleQuit = nullptr;  // the real task, which lets the call return first
  KitRecoveryAPI api(f.zv, "1.2.0", d);
  ASSERT_EQ(api.StartKitRecovery(Install({Activation("alpha")}))->State, "waiting_for_safe_restart");
  // std::function needs a copyable callable and a promise can only be moved, so the lambda shares
  // it. Sharing also keeps the promise alive if the quit runs late.
  auto quit = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> quitter = quit->get_future();
  api.SetQuit([quit] { quit->set_value(std::this_thread::get_id()); });
  EXPECT_EQ(api.RestartWhenSafe(true, true).State, "restarting");
  ASSERT_EQ(quitter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(quitter.get(), std::this_thread::get_id());
}

// Saves an action as a start in an older version would have.
KitRecoveryIntent Saved(Fixture& f) {
  f.required = {{"alpha", "1.1.0"}};
  KitRecoveryIntent in;
  in.ID = *NewKitRecoveryIntentID();
  in.Kind = "install";
  in.Requests = {Activation("alpha")};
  in.KitIDs = {"alpha"};
  // Running 1.2.0 meets both the required 1.1.0 and the target, so a resume goes ahead; the later
  // 1.0.5 case meets neither. HomeDir and ZolvaneHome tie the intent to this home.
  in.FromVersion = "1.0.0";
  in.RequiredVersion = "1.1.0";
  in.TargetVersion = "1.2.0";
  in.HomeDir = f.home.home();
  in.ZolvaneHome = f.zv;
  in.State = "awaiting_restart";
  in.CreatedAt = in.UpdatedAt = f.now;
  EXPECT_TRUE(WriteKitRecoveryIntent(f.zv, in).ok());
  return in;
}

TEST(KitRecovery, TwoConcurrentResumesActivateOnce) {
  Fixture f;
  Saved(f);
  // Two API objects share only the home directory, as two processes would, so a lock inside one
  // object could not keep the second from activating. Either may win, which is why the test
  // accepts completed from a or b.
  KitRecoveryAPI first(f.zv, "1.2.0", f.Deps()), second(f.zv, "1.2.0", f.Deps());
  Result<KitRecoveryStatusDTO> a = Error::New("unset"), b = Error::New("unset");
  std::thread ta([&] { a = first.ResumePendingKitAction(); });
  std::thread tb([&] { b = second.ResumePendingKitAction(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(f.activations.load(), 1);
  EXPECT_TRUE(a->State == "completed" || b->State == "completed");
  EXPECT_EQ(ReadKitRecoveryIntent(f.zv)->first.State, "completed");
  EXPECT_EQ(ReadKitRecoveryIntent(f.zv)->first.Attempts, 1);
  // A finished action never runs again.
  ASSERT_TRUE(first.ResumePendingKitAction().ok());
  EXPECT_EQ(f.activations.load(), 1);
}

TEST(KitRecovery, TheDayEdgeAndAnInterruptedResume) {
  using std::chrono::hours;
  using std::chrono::seconds;
  {
    Fixture f;
    Saved(f);
    f.now += hours(24);  // exactly a day: still active
    KitRecoveryAPI api(f.zv, "1.2.0", f.Deps());
    EXPECT_EQ(api.GetKitRecoveryStatus().State, "waiting_for_safe_restart");
    EXPECT_EQ(api.ResumePendingKitAction()->State, "completed");
  }
  {
    Fixture f;
    Saved(f);
    f.now += hours(24) + seconds(1);
    KitRecoveryAPI api(f.zv, "1.2.0", f.Deps());
    // Status and restart treat an expired intent as absent but leave the file in place. Only the
    // resume reports the expiry and deletes it, without activating anything.
    EXPECT_EQ(api.GetKitRecoveryStatus().State, "none");
    EXPECT_EQ(api.RestartWhenSafe(true, true).State, "none");
    EXPECT_TRUE(f.IntentExists());
    auto s = api.ResumePendingKitAction();
    EXPECT_EQ(s->State, "recovery_failed");
    EXPECT_EQ(s->Message, "the saved kit action expired after 24 hours; start it again from Kits");
    EXPECT_FALSE(f.IntentExists());
    EXPECT_EQ(f.activations.load(), 0);
  }
  {
    Fixture f;
    KitRecoveryIntent in = Saved(f);
    // This is what remains on disk when a resume stops midway. How far the activation got is
    // unknown, so it is reported as failed and not run again.
    in.State = "resuming";
    in.Attempts = 1;
    ASSERT_TRUE(WriteKitRecoveryIntent(f.zv, in).ok());
    KitRecoveryAPI api(f.zv, "1.2.0", f.Deps());
    auto s = api.ResumePendingKitAction();
    EXPECT_EQ(s->State, "recovery_failed");
    EXPECT_TRUE(s->Message.starts_with("the previous resume was interrupted"));
    EXPECT_EQ(f.activations.load(), 0);
  }
  {
    Fixture f;
    Saved(f);
    // Still the old version: nothing changes until the update is in place.
    KitRecoveryAPI api(f.zv, "1.0.5", f.Deps());
    // 1.0.5 is newer than the saved FromVersion but still below the required 1.1.0, so the intent
    // must stay ready for a later start.
    auto s = api.ResumePendingKitAction();
    EXPECT_EQ(s->DeferReason, "update_not_yet_complete");
    EXPECT_EQ(ReadKitRecoveryIntent(f.zv)->first.State, "awaiting_restart");
  }
}

TEST(KitRecovery, ResumeDiscardsAForeignIntentAndDismissClears) {
  Fixture f;
  KitRecoveryIntent in = Saved(f);
  in.ZolvaneHome = "/elsewhere/.zolvane";
  ASSERT_TRUE(WriteKitRecoveryIntent(f.zv, in).ok());
  KitRecoveryAPI api(f.zv, "1.2.0", f.Deps());
  // An intent from another home is hidden by the status call and deleted by the resume, which
  // never activates it.
  EXPECT_EQ(api.GetKitRecoveryStatus().State, "none");
  EXPECT_TRUE(f.IntentExists());
  EXPECT_EQ(api.ResumePendingKitAction()->State, "none");
  EXPECT_FALSE(f.IntentExists());
  EXPECT_EQ(f.activations.load(), 0);
  Saved(f);
  EXPECT_EQ(api.DismissKitRecovery()->State, "none");
  EXPECT_FALSE(f.IntentExists());
  EXPECT_TRUE(api.DismissKitRecovery().ok());
}

TEST(KitRecovery, DetailRedactsTheHomeAndIsCut) {
  testing::ScopedHome home;
  EXPECT_EQ(RedactRecoveryDetail("open " + home.home() + "/x: denied"), "open ~/x: denied");
  // The cut applies to the whole detail: 400 characters come back as 300.
  EXPECT_EQ(RedactRecoveryDetail(std::string(400, 'a')).size(), 300u);
}

}  // namespace
}  // namespace zv::api
