// The requesting side of remote approvals as an agent meets it through
// `secrets resolve`: the first waiting resolve sends the request and says
// so, later ones check it quietly, and another device's signed answer
// becomes a grant or a denial here.
#include "commands/secretscmd/remoteapproval.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "commands/secretscmd/access.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/inprocess.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/approver.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/remote_fixture.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

const std::string kFp = "sha256:" + std::string(64, 'a');

bool InboxHolds(const std::string& home, const std::string& ref) {
  const std::string path = home + "/secrets/pending.json";
  return std::filesystem::exists(path) && testing::ReadFile(path).find(ref) != std::string::npos;
}

class RemoteApprovalResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    // The synced home lives apart from the resolving one: a memory store
    // on a synced home would be refused by the synced policy gate, and only
    // the approver opening is under test here.
    home_ = std::make_unique<secretsync::remotefix::RemoteHome>(synced_.path());
    RemoteApproverHook() = [this](const ctx::Context&,
                                  Command&) -> Result<std::optional<OpenedSync>> {
      ++opens_;
      if (!syncOn_) return std::optional<OpenedSync>{};
      OpenedSync o;
      o.engine = home_->OpenEngine();
      return std::optional<OpenedSync>{std::move(o)};
    };
    CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
      secrets::Identity id;
      id.PID = static_cast<int>(::getpid());
      id.Path = "/opt/claude/claude";
      id.Fingerprint = kFp;
      id.Adapter = "claude";
      return id;
    };
    secrets::Config cfg;
    cfg.Backend = "memory";
    auto store = secrets::Store::Open(cfg);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    ASSERT_FALSE((*store)->Set(ctx::Context::Background(), "PKEY", "pk_9Vd2Lr7Qx4", "test"));
  }
  void TearDown() override {
    RemoteApproverHook() = savedOpener_;
    CallerHook() = savedCaller_;
  }

  Ran Resolve() { return RunCmd({"resolve", "PKEY", "--json", "--backend", "memory"}); }

  // The other owner device answers the one pending request.
  void AnswerElsewhere(std::string_view decision, std::chrono::nanoseconds d = {}) {
    auto e = home_->OpenEngine();
    const auto& o = home_->other;
    e->cfg.DeviceID = o.Record.DeviceID;
    e->dev.SignSeed = o.SignSeed;
    e->dev.KxSecret = o.KxSecret;
    auto listed = secretsync::PendingAccessApprovals(secretsync::remotefix::Bg(), *e);
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    ASSERT_EQ(listed->first.size(), 1u);
    auto done = secretsync::DecideAccessApproval(secretsync::remotefix::Bg(), *e,
                                                 listed->first[0], decision, d);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    (void)e->Close();
  }

  zv::testing::ScopedHome env_;
  zv::testing::TempDir synced_;
  std::unique_ptr<secretsync::remotefix::RemoteHome> home_;
  bool syncOn_ = true;
  int opens_ = 0;

 private:
  RemoteApproverOpener savedOpener_ = RemoteApproverHook();
  CallerIdentifier savedCaller_ = CallerHook();
};

TEST_F(RemoteApprovalResolve, TheFirstWaitSendsAndNamesTheRequestTheNextIsQuiet) {
  Ran first = Resolve();
  EXPECT_EQ(first.code(), 8) << first.err_text;
  const auto ids = home_->remote.ApprovalIDs();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(first.err_text.find("note: zv secrets: request " + ids[0] +
                                " was sent to your other devices; answer it there with `zv "
                                "secrets approvals approve " +
                                ids[0] + "`, or here with `zv secrets approve`\n"),
            std::string::npos)
      << first.err_text;
  Ran second = Resolve();
  EXPECT_EQ(second.code(), 8);
  EXPECT_EQ(second.err_text.find("note:"), std::string::npos) << second.err_text;
  EXPECT_EQ(second.err_text.find("warning:"), std::string::npos) << second.err_text;
  EXPECT_EQ(home_->remote.ApprovalIDs().size(), 1u);
}

TEST_F(RemoteApprovalResolve, AnAllowElsewhereReleasesTheValueOnTheNextResolve) {
  ASSERT_EQ(Resolve().code(), 8);
  AnswerElsewhere("allow_ttl", std::chrono::hours(2));
  Ran r = Resolve();
  ASSERT_EQ(r.code(), 0) << r.err_text << (r.err ? r.err.Message() : "");
  EXPECT_NE(r.out.find("pk_9Vd2Lr7Qx4"), std::string::npos);
  // The TTL grant covers the next resolve without asking anyone.
  const int before = opens_;
  EXPECT_EQ(Resolve().code(), 0);
  EXPECT_EQ(opens_, before);
  EXPECT_FALSE(InboxHolds(env_.zolvane_home(), "PKEY"));
}

TEST_F(RemoteApprovalResolve, ADenialElsewhereEndsTheResolveWithSixAndTheId) {
  ASSERT_EQ(Resolve().code(), 8);
  ASSERT_TRUE(InboxHolds(env_.zolvane_home(), "PKEY"));
  const std::string id = home_->remote.ApprovalIDs().at(0);
  AnswerElsewhere("deny");
  Ran r = Resolve();
  EXPECT_EQ(r.code(), 6) << r.err_text;
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "secrets resolve: another device denied this request (" + id + ")");
  // The signed denial answered the local request too.
  EXPECT_FALSE(InboxHolds(env_.zolvane_home(), "PKEY"));
}

TEST_F(RemoteApprovalResolve, AnUnsignedDenialRecordsNothingButStillRefuses) {
  ASSERT_EQ(Resolve().code(), 8);
  const std::string id = home_->remote.ApprovalIDs().at(0);
  home_->remote.SetApproval(id, "denied", "");  // a server's word alone
  Ran r = Resolve();
  EXPECT_EQ(r.code(), 6) << r.err_text;
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "secrets resolve: another device denied this request (" + id + ")");
  EXPECT_TRUE(InboxHolds(env_.zolvane_home(), "PKEY"));
}

TEST_F(RemoteApprovalResolve, AnAnswerHereWithdrawsTheCopySentToOtherDevices) {
  ASSERT_EQ(Resolve().code(), 8);
  const std::string id = home_->remote.ApprovalIDs().at(0);
  // The operator answers at this machine, with no agent above.
  CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
    return secrets::ErrParentWalkEnded();
  };
  Ran r = RunCmd({"approve", "PKEY", "--state", "once"});
  ASSERT_EQ(r.code(), 0) << r.err_text << (r.err ? r.err.Message() : "");
  EXPECT_EQ(r.err_text.find("warning:"), std::string::npos) << r.err_text;
  EXPECT_EQ(home_->remote.Approval(id)->state, "cancelled");
}

TEST_F(RemoteApprovalResolve, AScopeBoundToAProgramIsNeverSentNorWithdrawn) {
  Command cmd("resolve", "");
  cmd.SetContext(ctx::Context::Background());
  secrets::GrantScope scope{"PKEY", "/work/p", kFp, "", {"API_KEY", "/usr/bin/deploy", "sha256:00"}};
  auto sent = AwaitRemoteApproval(cmd, "claude", scope);
  ASSERT_TRUE(sent.ok());
  EXPECT_FALSE(*sent);
  secrets::PendingRequest req;
  req.Scope = scope;
  WithdrawRemoteApproval(cmd, req);
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(home_->remote.ApprovalIDs().empty());
}

TEST_F(RemoteApprovalResolve, RemoteProblemsAreWarningsAndTheResolveStillWaits) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* warning;  // "" when nothing is printed
  };
  const Case cases[] = {
      {"sync off here", [this] { syncOn_ = false; }, ""},
      {"no approval routes", [this] { home_->remote.approvalsServed = false; }, ""},
      {"the opener fails",
       [] {
         RemoteApproverHook() = [](const ctx::Context&, Command&)
             -> Result<std::optional<OpenedSync>> { return Error::New("boom"); };
       },
       "warning: zv secrets: the request was not sent to your other devices: boom\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syncOn_ = true;
    home_->remote.approvalsServed = true;
    c.setup();
    Ran r = Resolve();
    EXPECT_EQ(r.code(), 8) << r.err_text;
    if (*c.warning)
      EXPECT_NE(r.err_text.find(c.warning), std::string::npos) << r.err_text;
    else
      EXPECT_EQ(r.err_text.find("warning:"), std::string::npos) << r.err_text;
    EXPECT_EQ(r.err_text.find("note:"), std::string::npos) << r.err_text;
    EXPECT_TRUE(home_->remote.ApprovalIDs().empty());
  }
}

// The default opening looks only at local files before it decides that
// sync cannot carry the request: no network call for a home where nobody
// could answer.
TEST(RemoteApproverOpening, SyncThatCannotCarryARequestOpensNothing) {
  zv::testing::ScopedHome home;
  Command probe("resolve", "");
  probe.SetContext(ctx::Context::Background());
  RegisterBackendFlag(probe);
  auto env = ResolveSyncEnv(probe);
  ASSERT_TRUE(env.ok()) << env.error().Message();
  struct Case {
    const char* name;
    std::function<void(secretsync::Config&)> change;  // none: no config at all
    bool reachesEngine = false;
  };
  const Case cases[] = {
      {"no sync config", nullptr},
      {"sync turned off", [](secretsync::Config& c) { c.Enabled = false; }},
      {"a file keystore", [](secretsync::Config& c) { c.Target.KeystoreBackend = "file"; }},
      {"the store moved", [](secretsync::Config& c) { c.Target.IndexPath += ".old"; }},
      {"a file store", [](secretsync::Config& c) { c.Target.Backend = "file"; }},
      // Everything in place: the engine opening is tried (and fails here
      // for want of a sign-in, which the resolve turns into a warning).
      {"sync usable", [](secretsync::Config&) {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(env->dir);
    if (k.change) {
      secretsync::Config cfg;
      cfg.Enabled = true;
      cfg.SetupState = "complete";
      cfg.InstallID = zv::testing::StandinID(2);
      cfg.VaultID = zv::testing::StandinID(1);
      cfg.VaultOrigin = zv::testing::kStandinVaultOrigin;
      cfg.DeviceID = zv::testing::StandinDevice(1, "ada@example.com", "owner").Record.DeviceID;
      cfg.Account = "ada@example.com";
      cfg.Target = env->target;
      k.change(cfg);
      ASSERT_FALSE(secretsync::WriteConfig(env->dir, cfg));
    }
    Command bare("approve", "");  // no store flags: the default store is looked at
    bare.SetContext(ctx::Context::Background());
    auto opened = OpenRemoteApprover(ctx::Context::Background(), bare);
    const bool reached = !opened.ok() || opened->has_value();
    EXPECT_EQ(reached, k.reachesEngine) << (opened.ok() ? "" : opened.error().Message());
  }
}

// What a remote answer records here, by the answer and by whether the
// inbox entry asks for fresh approval every time.
TEST(RemoteAnswerRecording, GrantsFollowTheAnswerAndTheEntry) {
  using secretsync::AccessOutcome;
  using std::chrono::hours;
  struct Case {
    const char* name;
    AccessOutcome outcome;
    bool fresh, entryExists;
    int64_t uses;            // of the one grant; -1: no grant
    hours expiresIn;
  };
  const Case cases[] = {
      {"allow once", AccessOutcome::allow_once, false, true, 1, hours(24)},
      {"allow for a while", AccessOutcome::allow_ttl, false, true, 0, hours(2)},
      {"a while asked, fresh approval wanted", AccessOutcome::allow_ttl, true, true, 1, hours(24)},
      {"no inbox entry", AccessOutcome::allow_ttl, false, false, 0, hours(2)},
      {"denied", AccessOutcome::denied, false, true, -1, hours(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::testing::ScopedHome home;
    const ctx::Context bg = ctx::Context::Background();
    secrets::GrantScope scope{"PKEY", "/work/p", kFp, "deploy", {}};
    auto pending = secrets::PendingStore::Open();
    ASSERT_TRUE(pending.ok());
    if (c.entryExists) {
      secrets::PendingRequest entry;
      entry.Scope = scope;
      entry.AgentLabel = "claude";
      entry.FreshApproval = c.fresh;
      entry.FirstSeen = entry.LastSeen = std::chrono::system_clock::now();
      entry.Count = 3;
      ASSERT_FALSE(pending->Record(bg, entry));
    }
    Command cmd("resolve", "");
    cmd.SetContext(bg);
    RegisterGrantsPathFlag(cmd);
    secretsync::AccessApproval a;
    a.Outcome = c.outcome;
    a.RequestID = "rid";
    a.TTL = std::chrono::hours(2);
    a.Signed = true;
    const auto before = std::chrono::system_clock::now();
    ASSERT_FALSE(RecordRemoteAnswer(bg, cmd, "claude", scope, a));
    auto grants = NewGrantsStore(cmd)->List(bg);
    ASSERT_TRUE(grants.ok());
    if (c.uses < 0) {
      EXPECT_TRUE(grants->empty());
    } else {
      ASSERT_EQ(grants->size(), 1u);
      const secrets::Grant& g = grants->at(0);
      EXPECT_EQ(g.State, "allow");
      EXPECT_EQ(g.UsesRemaining, c.uses);
      ASSERT_TRUE(g.ExpiresAt.has_value());
      const auto in = *g.ExpiresAt - before;
      EXPECT_GE(in, c.expiresIn - std::chrono::seconds(2));
      EXPECT_LE(in, c.expiresIn + std::chrono::seconds(2));
    }
    // Every answer takes the request out of the inbox.
    EXPECT_TRUE(pending->List(bg)->empty());
  }
}

}  // namespace
}  // namespace zv::secretscmd
