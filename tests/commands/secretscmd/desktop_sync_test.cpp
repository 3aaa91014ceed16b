// The desktop window's sync actions as a library: failures carry the exit
// code and reason of the matching command, nothing prompts, and a device
// approval lives 300 seconds and only until the next prepare.
#include "commands/secretscmd/desktop_sync.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const ctx::Context& Bg() { return secretsync::enrolfix::Bg(); }

secrets::Config KeychainStore(const std::string& zv_home) {
  secrets::Config c;
  c.Backend = "keychain";
  c.IndexPath = zv_home + "/secrets/index.json";
  return c;
}

template <typename T>
void ExpectDesktopFailure(const Result<T>& r, int code, const std::string& reason,
                          const std::string& message = "") {
  ASSERT_FALSE(r.ok());
  const DesktopSyncError* d = AsDesktopSyncError(r.error());
  ASSERT_NE(d, nullptr) << r.error().Message();
  EXPECT_EQ(d->Code, code) << r.error().Message();
  EXPECT_EQ(d->Reason, reason) << r.error().Message();
  if (!message.empty()) {
    EXPECT_EQ(r.error().Message(), message);
  }
}

TEST(DesktopSync, FailuresCarryTheCommandsCodeAndReason) {
  testing::ScopedHome home;
  const std::string zvHome = home.zolvane_home();
  DesktopSync d(zvHome, [&] { return Result<secrets::Config>(KeychainStore(zvHome)); }, nullptr,
                nullptr);
  ExpectDesktopFailure(d.SyncNow(Bg()), 10, "not_enabled");
  ExpectDesktopFailure(d.Settle(Bg(), "   ", "local"), 2, "",
                       "secrets sync settle: name the secret to settle");
  ExpectDesktopFailure(d.Settle(Bg(), "API", "LOCAL"), 2, "",
                       "secrets sync settle: keep must be local, remote or branch:<conflict_id>");
  ExpectDesktopFailure(d.PrepareApproval(Bg(), " \n"), 2, "",
                       "secrets devices approve: paste the join code the new device printed");
  ExpectDesktopFailure(d.ConfirmApproval(Bg(), ""), 2, "");
  DesktopRotateRecoveryRequest resume;
  resume.Resume = true;
  resume.KitPath = "/tmp/kit.txt";
  ExpectDesktopFailure(d.RotateRecovery(Bg(), resume), 2, "",
                       "secrets sync rotate-recovery: resuming sends the rotation already "
                       "prepared; it takes no password or kit file");
  DesktopRotateRecoveryRequest shortPw;
  shortPw.ChangePassword = true;
  shortPw.NewPassword = "elevenchars";
  ExpectDesktopFailure(d.RotateRecovery(Bg(), shortPw), 2, "",
                       "secrets sync rotate-recovery: the new vault password is too short");
  EXPECT_FALSE(fs::exists(zvHome + "/secrets/sync"));

  DesktopSync agent(
      zvHome, [&] { return Result<secrets::Config>(KeychainStore(zvHome)); },
      [](const ctx::Context&) { return Error::New("an AI agent drives this window"); }, nullptr);
  ExpectDesktopFailure(agent.SyncNow(Bg()), 6, "agent_refused");
}

class DesktopOnStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    vault_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    Ops().openEngine = [this](const ctx::Context& c, Command&, std::string_view,
                              SyncEnv&) -> Result<OpenedSync> {
      OpenedSync o;
      auto cfg = secretsync::ReadConfig(home_.zolvane_home() + "/secrets/sync");
      if (cfg.ok() && *cfg) o.cfg = **cfg;
      ZV_ASSIGN_OR_RETURN(o.engine, vault_->Open(c));
      ++opened_;
      return o;
    };
    Ops().ensureRecoverySignIn = [](Command&, const std::string&) -> Error { return {}; };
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
    desk_.reset();
    Ops() = saved_;
  }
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
  EXPECT_EQ(r->Pulled, 2);
  EXPECT_TRUE(r->Resolved.empty());
}

TEST_F(DesktopOnStandin, AnApprovalIsConfirmedOnlyWithItsHandleAndBeforeItExpires) {
  auto prompt = desk_->PrepareApproval(Bg(), "  " + JoinCode("joiner") + "\n");
  ASSERT_TRUE(prompt.ok()) << prompt.error().Message();
  EXPECT_EQ(prompt->Handle.size(), 32u);
  EXPECT_EQ(prompt->ShortID, prompt->DeviceID.substr(0, 8));
  EXPECT_EQ(prompt->ExpiresAt, now_ + seconds(300));
  EXPECT_FALSE(prompt->SAS.empty());
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), "not-the-handle"), 2, "",
                       "secrets devices approve: no device approval is waiting; paste the join "
                       "code again");
  auto added = desk_->ConfirmApproval(Bg(), prompt->Handle);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(added->DeviceID, prompt->DeviceID);
  EXPECT_GT(added->MembershipSeq, 0);
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), prompt->Handle), 2, "");

  auto late = desk_->PrepareApproval(Bg(), JoinCode("late"));
  ASSERT_TRUE(late.ok()) << late.error().Message();
  now_ += seconds(301);
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), late->Handle), 2, "");
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), late->Handle), 2, "");
}

TEST_F(DesktopOnStandin, ANewPrepareDropsTheFirstApproval) {
  auto first = desk_->PrepareApproval(Bg(), JoinCode("first"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = desk_->PrepareApproval(Bg(), JoinCode("second"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  ExpectDesktopFailure(desk_->ConfirmApproval(Bg(), first->Handle), 2, "");
  auto added = desk_->ConfirmApproval(Bg(), second->Handle);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(added->DeviceID, second->DeviceID);
}

TEST_F(DesktopOnStandin, ARotationWritesTheKitOnlyToTheNamedFile) {
  DesktopRotateRecoveryRequest relative;
  relative.Password = "twelve chars";
  relative.KitPath = "kit.txt";
  ExpectDesktopFailure(desk_->RotateRecovery(Bg(), relative), 2, "",
                       "secrets sync rotate-recovery: give the recovery kit file as a full path");
  DesktopRotateRecoveryRequest req;
  req.Password = "twelve chars";
  req.KitPath = home_.home() + "/kits/kit.txt";
  auto r = desk_->RotateRecovery(Bg(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->FirstBundle);
  EXPECT_EQ(r->KitPath, req.KitPath);
  EXPECT_NE(testing::ReadFile(req.KitPath).find("recovery key: "), std::string::npos);
  EXPECT_TRUE(vault_->vault->recoveryBundle().has_value());
}

TEST_F(DesktopOnStandin, AConflictEndsSyncNowWithoutTwelveAndSettlesByItemID) {
  vault_->SeedItems(1);
  ASSERT_TRUE(desk_->SyncNow(Bg()).ok());
  const auto [item, revision] = *vault_->revisions.begin();
  const std::string name = testing::SeededVault::SeedName(item);
  ASSERT_FALSE(vault_->store->Set(Bg(), name, "mine", "cli"));
  vault_->vault->LogBeforeNextPut(vault_->Record(vault_->peer, item, revision, name, "theirs"));
  auto conflicted = desk_->SyncNow(Bg());
  ASSERT_TRUE(conflicted.ok()) << conflicted.error().Message();
  ASSERT_FALSE(conflicted->Attention.empty());
  EXPECT_EQ(conflicted->Attention.front().ItemID, item);

  ExpectDesktopFailure(desk_->SettleItem(Bg(), "not an id", "local"), 2, "",
                       "secrets sync settle: choose the conflict to settle");
  auto settled = desk_->SettleItem(Bg(), " " + item + " ", "local");
  ASSERT_TRUE(settled.ok()) << settled.error().Message();
  EXPECT_EQ(settled->Resolved.size(), 1u);
  EXPECT_EQ(settled->Pushed, 1);
}

}  // namespace
}  // namespace zv::secretscmd
