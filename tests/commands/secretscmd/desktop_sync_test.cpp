// The desktop window's sync actions as a library: failures carry the exit
// code and reason of the matching command, nothing prompts, and a device
// approval lives 300 seconds and only until the next prepare.
#include "commands/secretscmd/desktop_sync.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_signin.h"
#include "secrets/auth/client.h"
#include "secrets/auth/store.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/rotatedevice.h"
#include "secrets/zvv1/recoverykey.h"
#include "support/otp_standin.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const ctx::Context& Bg() { return secretsync::enrolfix::Bg(); }

// Only describes a store and opens nothing, which is enough for calls that are refused before any
// secret is read.
secrets::Config KeychainStore(const std::string& zv_home) {
  secrets::Config c;
  c.Backend = "keychain";
  c.IndexPath = zv_home + "/secrets/index.json";
  return c;
}

// The reason is compared in every case, so an empty string demands a failure without one. An empty
// message, in contrast, skips the comparison of the text.
void ExpectDesktopError(const Error& err, int code, const std::string& reason,
                        const std::string& message = "") {
  ASSERT_TRUE(err);
  const DesktopSyncError* d = AsDesktopSyncError(err);
  ASSERT_NE(d, nullptr) << err.Message();
  EXPECT_EQ(d->Code, code) << err.Message();
  EXPECT_EQ(d->Reason, reason) << err.Message();
  if (!message.empty()) {
    EXPECT_EQ(err.Message(), message);
  }
}

// The assertion returns before error() is read, so a result that is unexpectedly ok is reported
// and its missing error is not touched.
template <typename T>
void ExpectDesktopFailure(const Result<T>& r, int code, const std::string& reason,
                          const std::string& message = "") {
  ASSERT_FALSE(r.ok());
  ExpectDesktopError(r.error(), code, reason, message);
}

TEST(DesktopSync, FailuresCarryTheCommandsCodeAndReason) {
  testing::ScopedHome home;
  const std::string zvHome = home.zolvane_home();
  DesktopSync d(zvHome, [&] { return Result<secrets::Config>(KeychainStore(zvHome)); }, nullptr,
                nullptr);
  // The home has no sync configuration, which gives code 10 with a reason that the page can branch
  // on. The malformed requests that follow give code 2 with an empty reason.
  ExpectDesktopFailure(d.SyncNow(Bg()), 10, "not_enabled");
  ExpectDesktopFailure(d.Settle(Bg(), "   ", "local"), 2, "",
                       "secrets sync settle: name the secret to settle");
  // The keep words are matched by case, so LOCAL is refused although local is valid.
  ExpectDesktopFailure(d.Settle(Bg(), "API", "LOCAL"), 2, "",
                       "secrets sync settle: keep must be local, remote or branch:<conflict_id>");
  ExpectDesktopFailure(d.PrepareApproval(Bg(), " \n"), 2, "",
                       "secrets devices approve: paste the join code the new device printed");
  ExpectDesktopFailure(d.ConfirmApproval(Bg(), ""), 2, "");
  DesktopRotateRecoveryRequest resume;
  // Resuming sends what was already prepared, so a kit path beside it contradicts the request and
  // is refused, not ignored.
  resume.Resume = true;
  resume.KitPath = "/tmp/kit.txt";
  ExpectDesktopFailure(d.RotateRecovery(Bg(), resume), 2, "",
                       "secrets sync rotate-recovery: resuming sends the rotation already "
                       "prepared; it takes no password or kit file");
  DesktopRotateRecoveryRequest shortPw;
  shortPw.ChangePassword = true;
  // Eleven characters, one short of the twelve that the rotation test further down gets accepted.
  shortPw.NewPassword = "elevenchars";
  ExpectDesktopFailure(d.RotateRecovery(Bg(), shortPw), 2, "",
                       "secrets sync rotate-recovery: the new vault password is too short");
  // None of the calls above may create the sync folder, not even the ones whose arguments were
  // well formed.
  EXPECT_FALSE(fs::exists(zvHome + "/secrets/sync"));

  DesktopSync agent(
      zvHome, [&] { return Result<secrets::Config>(KeychainStore(zvHome)); },
      [](const ctx::Context&) { return Error::New("an AI agent drives this window"); }, nullptr);
  // The same home without sync gave code 10 above. Code 6 here shows that the agent check runs
  // before the configuration is looked at.
  ExpectDesktopFailure(agent.SyncNow(Bg()), 6, "agent_refused");
}

class DesktopOnStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    vault_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    Ops().openEngine = [this](const ctx::Context& c, const OpenRequest&,
                              SyncEnv&) -> Result<OpenedSync> {
      OpenedSync o;
      auto cfg = secretsync::ReadConfig(home_.zolvane_home() + "/secrets/sync");
      // A home without a configuration leaves o.cfg at its default and the open still goes on.
      if (cfg.ok() && *cfg) o.cfg = **cfg;
      ZV_ASSIGN_OR_RETURN(o.engine, vault_->Open(c));
      // Counted after the macro's early return, so only engines that did open are counted.
      ++opened_;
      return o;
    };
    // Lets every recovery action pass the sign-in check. The sign-in test below puts the real
    // function back to exercise it.
    Ops().ensureRecoverySignIn = [](const ctx::Context&, const SignInRequest&, const std::string&) -> Error { return {}; };
    desk_ = std::make_unique<DesktopSync>(
        home_.zolvane_home(),
        [this] {
          secrets::Config c;
          c.Backend = "file";
          c.IndexPath = home_.zolvane_home() + "/secrets/index.json";
          c.VaultPath = home_.zolvane_home() + "/secrets/vault.age";
          return Result<secrets::Config>(c);
        },
        [](const ctx::Context&) { return Error(); }, [this] { return now_; });
  }
  void TearDown() override {
    // The DesktopSync goes first, while the hooks and the vault it was used with are still in
    // place.
    desk_.reset();
    Ops() = saved_;
  }
  // Starts a join on a home of its own under the test's home and returns its join code. The home
  // stays in homes_ until the test ends, and each joiner needs a different name to get a separate
  // folder. On failure the test is marked failed and the code is empty.
  std::string JoinCode(const std::string& name) {
    homes_.push_back(std::make_unique<secretsync::enrolfix::Home>(home_.home() + "/" + name));
    secretsync::JoinOptions jo = secretsync::enrolfix::JoinFor(*homes_.back(), *vault_->vault);
    auto p = secretsync::BeginJoin(Bg(), jo);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? p->Code : "";
  }

  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> vault_;
  std::vector<std::unique_ptr<secretsync::enrolfix::Home>> homes_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::unique_ptr<DesktopSync> desk_;
  int opened_ = 0;

 private:
  SyncOps saved_;
};

TEST_F(DesktopOnStandin, SyncNowReportsTheCycle) {
  vault_->SeedItems(2);
  auto r = desk_->SyncNow(Bg());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Both seeded items are on the vault and not yet in this home, so one cycle pulls exactly two.
  EXPECT_EQ(r->Pulled, 2);
  EXPECT_TRUE(r->Resolved.empty());
}

TEST_F(DesktopOnStandin, AnApprovalIsConfirmedOnlyWithItsHandleAndBeforeItExpires) {
  // The spaces and the line break around the code stand for a careless paste, which must still be
  // accepted.
  auto prompt = desk_->PrepareApproval(Bg(), "  " + JoinCode("joiner") + "\n");
  ASSERT_TRUE(prompt.ok()) << prompt.error().Message();
  EXPECT_EQ(prompt->Handle.size(), 32u);
  EXPECT_EQ(prompt->ShortID, prompt->DeviceID.substr(0, 8));
  // Exact equality is possible because the expiry is taken from the injected clock, which stands
  // still between the two lines.
  EXPECT_EQ(prompt->ExpiresAt, now_ + seconds(300));
  EXPECT_FALSE(prompt->SAS.empty());
  // A wrong handle is refused without dropping the approval that waits: the right handle still
  // succeeds on the next call.
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), "not-the-handle"), 2, "",
                       "secrets devices approve: no device approval is waiting; paste the join "
                       "code again");
  auto added = desk_->ConfirmApproval(Bg(), prompt->Handle);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(added->DeviceID, prompt->DeviceID);
  EXPECT_GT(added->MembershipSeq, 0);
  // A handle works once. The confirmed approval is gone, so repeating the call cannot add the
  // device again.
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), prompt->Handle), 2, "");

  auto late = desk_->PrepareApproval(Bg(), JoinCode("late"));
  ASSERT_TRUE(late.ok()) << late.error().Message();
  // One second past the lifetime of 300. The second confirm repeats the refusal, so an expired
  // handle does not come back to life on another try.
  now_ += seconds(301);
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), late->Handle), 2, "");
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), late->Handle), 2, "");
}

TEST_F(DesktopOnStandin, ANewPrepareDropsTheFirstApproval) {
  auto first = desk_->PrepareApproval(Bg(), JoinCode("first"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = desk_->PrepareApproval(Bg(), JoinCode("second"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // The first handle is dead as soon as the second prepare succeeds, and trying it must not
  // disturb the second approval, which is confirmed next.
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), first->Handle), 2, "");
  auto added = desk_->ConfirmApproval(Bg(), second->Handle);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(added->DeviceID, second->DeviceID);
}

TEST_F(DesktopOnStandin, ARotationWritesTheKitOnlyToTheNamedFile) {
  DesktopRotateRecoveryRequest relative;
  // This password has exactly twelve characters and is accepted in the request below, so the
  // relative path is the one thing wrong here.
  relative.Password = "twelve chars";
  relative.KitPath = "kit.txt";
  ExpectDesktopFailure(desk_->RotateRecovery(Bg(), relative), 2, "",
                       "secrets sync rotate-recovery: give the recovery kit file as a full path");
  DesktopRotateRecoveryRequest req;
  req.Password = "twelve chars";
  req.KitPath = home_.home() + "/kits/kit.txt";
  auto r = desk_->RotateRecovery(Bg(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The seeded vault starts without a recovery bundle here, so this rotation creates the first one
  // instead of replacing one.
  EXPECT_TRUE(r->FirstBundle);
  EXPECT_EQ(r->KitPath, req.KitPath);
  EXPECT_NE(testing::ReadFile(req.KitPath).find("recovery key: "), std::string::npos);
  EXPECT_TRUE(vault_->vault->recoveryBundle().has_value());
}

TEST_F(DesktopOnStandin, AConflictEndsSyncNowWithoutTwelveAndSettlesByItemID) {
  vault_->SeedItems(1);
  // The first cycle brings the item into this home, so the local edit below starts from the same
  // revision as the peer's edit.
  ASSERT_TRUE(desk_->SyncNow(Bg()).ok());
  const auto [item, revision] = *vault_->revisions.begin();
  const std::string name = testing::SeededVault::SeedName(item);
  ASSERT_FALSE(vault_->store->Set(Bg(), name, "mine", "cli"));
  // The peer's record goes into the log just before this home's next put. Both edits build on the
  // same revision, so the push loses the race and the cycle finds a conflict. Logging it earlier
  // would let the cycle see it before it tried to push.
  vault_->vault->LogBeforeNextPut(vault_->Record(vault_->peer, item, revision, name, "theirs"));
  auto conflicted = desk_->SyncNow(Bg());
  // A conflict is reported in Attention on an ok result, so the page can show the rest of the
  // cycle too. The matching state ends the devices add command with exit code 12.
  ASSERT_TRUE(conflicted.ok()) << conflicted.error().Message();
  ASSERT_FALSE(conflicted->Attention.empty());
  EXPECT_EQ(conflicted->Attention.front().ItemID, item);

  ExpectDesktopFailure(desk_->SettleItem(Bg(), "not an id", "local"), 2, "",
                       "secrets sync settle: choose the conflict to settle");
  // The item ID is trimmed before it is checked. Keeping the local value settles one conflict and
  // pushes that value as one new record.
  auto settled = desk_->SettleItem(Bg(), " " + item + " ", "local");
  ASSERT_TRUE(settled.ok()) << settled.error().Message();
  EXPECT_EQ(settled->Resolved.size(), 1u);
  EXPECT_EQ(settled->Pushed, 1);
}

// --- the recovery path on the stand-in: removal, sign-in by code, key rotation ---

const std::string kBundlePassword = "pw for the bundle";
const std::string kBundleKey(32, '\x6b');

// Takes the raw 32 key bytes and returns the text form a user would paste. A failed encoding marks
// the test and returns an empty string.
std::string KeyText(const std::string& key) {
  auto text = zvv1::EncodeRecoveryKey(key);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// Adds a recovery bundle with a known password and key, plus two items that this home has already
// pulled. The sync in SetUp opens the first engine, which the count in the removal test includes.
class DesktopRecoveryPath : public DesktopOnStandin {
 protected:
  void SetUp() override {
    DesktopOnStandin::SetUp();
    vault_->SeedRecoveryBundle(kBundlePassword, kBundleKey);
    vault_->SeedItems(2);
    ASSERT_TRUE(desk_->SyncNow(Bg()).ok());
  }
  // Counts the vault's membership events of one type, which shows what reached the vault whatever
  // the action returned.
  size_t Posted(const std::string& type) const {
    size_t n = 0;
    for (const auto& ev : vault_->vault->membershipEvents()) n += ev.Type == type ? 1 : 0;
    return n;
  }
  // Sorted so that it can be compared as a whole list; the revisions are keyed by item ID, and
  // that order need not be the order of the names.
  std::vector<std::string> SeededNames() const {
    std::vector<std::string> names;
    for (const auto& [id, rev] : vault_->revisions) names.push_back(testing::SeededVault::SeedName(id));
    std::sort(names.begin(), names.end());
    return names;
  }
  // A removal that should succeed: a ten-character prefix of the peer's ID, and the right key with
  // white space around it. Tests copy it and change a single field.
  DesktopRemoveRequest RemovePeer() const {
    return {vault_->peer.Record.DeviceID.substr(0, 10), "stolen", kBundlePassword,
            " " + KeyText(kBundleKey) + "\n"};
  }
};

TEST_F(DesktopRecoveryPath, ARemovalFindsTheDeviceByPrefixButNeverThisOne) {
  const std::string self = vault_->self.Record.DeviceID;
  DesktopRemoveRequest own = RemovePeer();
  // The prefix is valid and finds a device, so the refusal comes from that device being this one.
  // The password and key are right as well.
  own.DevicePrefix = self.substr(0, 10);
  ExpectDesktopFailure(desk_->RemoveDevice(Bg(), own), 2, "",
                       "secrets devices remove: secretsync: this device cannot remove itself; "
                       "remove it from another device");
  DesktopRemoveRequest none = RemovePeer();
  none.DevicePrefix = "zzzzzzzz";
  ExpectDesktopFailure(desk_->RemoveDevice(Bg(), none), 3, "");
  DesktopRemoveRequest wrong = RemovePeer();
  wrong.Password = "not the bundle's password";
  ExpectDesktopFailure(desk_->RemoveDevice(Bg(), wrong), 1, "");
  // Checked after all three failures, since none of them may send a removal.
  EXPECT_EQ(Posted("device_remove"), 0u);

  auto removed = desk_->RemoveDevice(Bg(), RemovePeer());
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(removed->DeviceID, vault_->peer.Record.DeviceID);
  EXPECT_EQ(removed->KeyEpoch, 2);
  // Both seeded items were readable by the removed device, so both are listed by name as secrets
  // to replace.
  EXPECT_EQ(removed->NeedsRotateCount, 2);
  EXPECT_EQ(removed->NeedsRotateRefs, SeededNames());
  EXPECT_EQ(Posted("device_remove"), 1u);
  // One engine from the sync in SetUp, three from the refused removals and one from the removal
  // that succeeded: 1 + 3 + 1 = 5.
  EXPECT_EQ(opened_, 5) << "every call opened an engine of its own";
}

// The page's sign-in by code: the removal that needed an email sign-in
// goes on once the code is submitted.
TEST_F(DesktopRecoveryPath, TheSignInByCodeLetsARemovalThatNeededItGoOn) {
  testing::RegistryStandin registry([](const testing::StandinRequest& r) {
    return testing::OTPSignIn(r, "ada@example.com");
  });
  testing::ScopedEnv env;
  env.Set("ZOLVANE_REGISTRY_URL", registry.url());
  struct Restore {
    StepUpOps saved = StepUp();
    ~Restore() { StepUp() = saved; }
  } restore;
  auto codesSent = [&] {
    size_t n = 0;
    for (const auto& r : registry.requests()) n += r.path == auth::kOTPStartPath ? 1 : 0;
    return n;
  };
  StepUp().otpClient = [&](const std::string&) {
    auth::Client c;
    c.BaseURL = registry.url();
    return c;
  };
  StepUp().isTerminal = [] { return true; };  // the desktop still never steps up
  // Replaces the fixture's hook that lets everything pass, so the removals below meet the real
  // sign-in check. TearDown restores it with the other hooks.
  Ops().ensureRecoverySignIn = EnsureRecoverySignIn;
  auto store = auth::DefaultStore();
  ASSERT_TRUE(store.ok());
  auth::Session cli;
  cli.Token = "tok-cli";
  cli.SessionID = "sid-cli";
  cli.Email = "ada@example.com";
  // A session from an API key is not enough for a removal, even with a session ID in place. The
  // removal below fails until a sign-in by email code is stored.
  cli.AuthMethod = "api_key";
  cli.RegistryURL = registry.url();
  ASSERT_FALSE(store->SaveCLI(cli));

  ExpectDesktopFailure(desk_->RemoveDevice(Bg(), RemovePeer()), 14, "session_without_sid");
  EXPECT_EQ(Posted("device_remove"), 0u);
  EXPECT_EQ(codesSent(), 0u) << "the desktop stepped up by itself";
  ExpectDesktopError(desk_->SubmitSignInCode(Bg(), " \t\n"), 2, "",
                       "secrets sync sign-in: enter the code from the email");
  // Neither the refused removal nor the blank code may contact the registry, so the request log is
  // still completely empty.
  EXPECT_TRUE(registry.requests().empty());

  auto sentTo = desk_->RequestSignInCode(Bg());
  ASSERT_TRUE(sentTo.ok()) << sentTo.error().Message();
  EXPECT_EQ(*sentTo, "ada@example.com");
  EXPECT_EQ(codesSent(), 1u);
  // The spaces around the code are trimmed. The new session goes into the vault slot of the store,
  // and the command line's own session keeps its ID.
  Error submitted = desk_->SubmitSignInCode(Bg(), " 123456 ");
  ASSERT_FALSE(submitted) << submitted.Message();
  EXPECT_EQ(store->LoadVault()->AuthMethod, "email_otp");
  EXPECT_EQ(store->LoadCLI()->SessionID, "sid-cli");

  // The page repeats the whole removal with the same request; nothing was kept from the first
  // attempt.
  auto removed = desk_->RemoveDevice(Bg(), RemovePeer());
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(Posted("device_remove"), 1u);
}

TEST_F(DesktopRecoveryPath, AStoppedKeyRotationKeepsItsStagingAndAFinishedOneRemovesIt) {
  // Both rotations share this one in-memory keystore through the captured pointer, so keys staged
  // by the first are still there for the second.
  auto staging = std::make_shared<testing::MemoryKeys>();
  Ops().openKeystore = [staging](const keystore::Config&)
      -> Result<std::shared_ptr<keystore::Keystore>> { return std::shared_ptr<keystore::Keystore>(staging); };
  const std::string url = vault_->vault->url();
  Ops().vaultLink = [url](const std::string&, const std::string&) {
    VaultLink l;
    l.factory = testing::StandinTransport(url);
    return l;
  };
  const std::string stagingDir =
      home_.zolvane_home() + "/secrets/sync/" + std::string(secretsync::kRotateStagingDir);
  const std::string self = vault_->self.Record.DeviceID;

  DesktopRotateDeviceRequest wrongKey;
  wrongKey.Password = kBundlePassword;
  // A well-formed key that is not the bundle's, so the rotation passes the request checks and
  // fails later, after the staging folder was made.
  wrongKey.RecoveryKey = KeyText(std::string(32, '\x77'));
  ExpectDesktopFailure(desk_->RotateDeviceKeys(Bg(), wrongKey), 1, "");
  EXPECT_TRUE(fs::is_directory(stagingDir)) << "a failed rotation keeps its staging folder";

  DesktopRotateDeviceRequest req;
  req.Password = kBundlePassword;
  // A new recovery key goes with an empty current key and a named kit file. The staging folder
  // left by the failed attempt must not stop this one.
  req.NewRecoveryKey = true;
  req.KitPath = home_.home() + "/kits/new-kit.txt";
  auto rotated = desk_->RotateDeviceKeys(Bg(), req);
  ASSERT_TRUE(rotated.ok()) << rotated.error().Message();
  EXPECT_EQ(rotated->OldDeviceID, self);
  EXPECT_NE(rotated->DeviceID, self);
  EXPECT_EQ(rotated->KeyEpoch, 2);
  EXPECT_EQ(rotated->NeedsRotateCount, 0) << "only this device's own old keys were retired";
  EXPECT_TRUE(rotated->NeedsRotateRefs.empty());
  EXPECT_EQ(rotated->KitPath, req.KitPath);
  EXPECT_NE(testing::ReadFile(req.KitPath).find("recovery key: "), std::string::npos);
  EXPECT_FALSE(fs::exists(stagingDir)) << "an emptied staging folder stays behind";
  auto cfg = secretsync::ReadConfig(home_.zolvane_home() + "/secrets/sync");
  ASSERT_TRUE(cfg.ok() && *cfg);
  // The configuration must name the new device. With the old ID this home would go on as a device
  // whose keys were just retired.
  EXPECT_EQ((*cfg)->DeviceID, rotated->DeviceID);

  // The kit file is claimed before anything is sent, and never overwritten.
  DesktopRotateDeviceRequest again = req;
  again.Password = kBundlePassword;
  // Counted before the repeat, whose kit path now exists. An equal count afterwards shows that the
  // refusal came before any membership event was sent.
  const size_t events = vault_->vault->membershipEvents().size();
  ExpectDesktopFailure(desk_->RotateDeviceKeys(Bg(), again), 4, "");
  EXPECT_EQ(vault_->vault->membershipEvents().size(), events);
}

}  // namespace
}  // namespace zv::secretscmd
