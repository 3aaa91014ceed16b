// The sync commands as a user meets them: the built zv for what needs no
// vault, and the command tree in this process over an engine on the
// stand-in vault for cycles (the engine opening is the one seam).
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <filesystem>

#include "base/json/json.h"
#include "cli/app/entry.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/config.h"
#include "secrets/auth/store.h"
#include "support/pty_session.h"
#include "support/registry_standin.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks the sync commands' exit codes, printed text and JSON in two ways. The plain tests run the
// built zv on a temporary home, through RunZv or a pseudo-terminal, and cover the status, the
// refusals and the step up to an email sign-in. The SyncOnStandin tests run the command tree in
// this process, with entries of the Ops() table replaced so that an engine on a seeded vault is
// opened and waits return at once. Ops() and CallerHook() are shared by the whole process, so what
// a test changes there has to be put back before the next one.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> out;
  // The iterator's constructor throws on a missing directory, so an absent root gives an empty
  // list instead.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

json::Value JSONOf(const std::string& text) {
  // A text that does not decode marks the test failed and prints the text, but a default Value
  // still comes back, because EXPECT does not leave the function. Callers go straight on to
  // as_object(), so the decode failure is the one to read first in the log.
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(SyncCommands, StatusOnANeverSyncedHomeReportsNotEnabledAndWritesNothing) {
  testing::TempDir home;
  // Taken before the first run, so that the loop at the end can pass over what the temporary home
  // already held and judge just the files the two runs added.
  auto before = FilesUnder(home.path());
  auto plain = testing::RunZv(home.path(), {"secrets", "sync", "status"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  auto lines = testing::OutputLines(plain.out);
  // ASSERT rather than EXPECT, because the next checks index lines[0] and lines[1] and would read
  // past the end of a shorter list.
  ASSERT_EQ(lines.size(), 2u) << plain.out;
  EXPECT_EQ(lines[0], "sync: not enabled on this device");
  // With a start position of 0, rfind can match at the front alone, so this is a prefix test; the
  // reason after the colon is left open.
  EXPECT_EQ(lines[1].rfind("sign-in: cannot sync: ", 0), 0u);

  auto js = testing::RunZv(home.path(), {"secrets", "sync", "status", "--json"});
  EXPECT_EQ(js.exit_code, 0) << js.err;
  json::Value doc = JSONOf(js.out);
  EXPECT_EQ(doc.as_object().Find("kind")->as_string(), "secrets.sync.status");
  const json::Object& data = doc.as_object().Find("data")->as_object();
  EXPECT_FALSE(data.Find("enabled")->as_bool());
  EXPECT_TRUE(data.Find("store_target_ok")->as_bool());
  // Two kinds of absence are told apart here: peer_checkpoint must be present with the value null,
  // while vault_id must not appear as a key.
  EXPECT_TRUE(data.Find("peer_checkpoint")->is_null());
  EXPECT_FALSE(data.Has("vault_id"));
  // Reading the sign-in may leave the session lock file; nothing of the
  // secrets store or sync state appears.
  for (const std::string& f : FilesUnder(home.path())) {
    if (std::find(before.begin(), before.end(), f) != before.end()) continue;
    EXPECT_EQ(f.find("/.zolvane/secrets"), std::string::npos) << f;
  }
}

TEST(SyncCommands, CommandsThatNeedSyncRefuseANeverSyncedHome) {
  testing::TempDir home;
  const char* kText =
      "sync is not enabled on this device; run `zv secrets sync enable`, or `zv secrets devices "
      "add` if the account already syncs on another device";
  const std::vector<std::vector<std::string>> runs = {
      {"secrets", "sync", "now"},
      {"secrets", "sync", "settle", "API", "--keep", "local"},
      {"secrets", "sync", "disable"},
  };
  // Each command runs once plain and once with --json. Both give exit 10, but the plain text leads
  // with a short cause while the JSON error carries the full kText and a machine-readable reason.
  for (const auto& args : runs) {
    SCOPED_TRACE(args[2]);
    auto r = testing::RunZv(home.path(), args);
    EXPECT_EQ(r.exit_code, 10) << r.err;
    // The box leads with the plain cause and the next step.
    EXPECT_NE(r.err.find(": sync is not set up on this device."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Run `zv secrets sync enable` to set sync up on this device."),
              std::string::npos);
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    auto j = testing::RunZv(home.path(), json_args);
    EXPECT_EQ(j.exit_code, 10);
    json::Value env = JSONOf(j.err);
    // The expected prefix is put together from the arguments: for the first run args[1] is sync
    // and args[2] is now, which gives "secrets sync now: " followed by kText.
    EXPECT_EQ(env.as_object().Find("error")->as_string(),
              "secrets " + args[1] + " " + args[2] + ": " + kText);
    EXPECT_EQ(env.as_object().Find("error_code")->as_string(), "validation_failed");
    EXPECT_EQ(env.as_object().Find("sync")->as_object().Find("reason")->as_string(),
              "not_enabled");
  }
  EXPECT_FALSE(fs::exists(home.path() + "/.zolvane/secrets/sync"));
}

TEST(SyncCommands, FlagRefusalsComeBeforeAnythingIsOpened) {
  testing::TempDir home;
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // The durations lie just outside the accepted ranges: 4s and 6m around 5s to 5m for --interval,
  // 0s and 11m around the 10m limit of --wait-lock. LOCAL is refused because the --keep words are
  // matched with their case.
  const Case cases[] = {
      {{"now", "--interval", "4s"}, "secrets sync now: --interval must be between 5s and 5m0s"},
      {{"now", "--interval", "6m"}, "secrets sync now: --interval must be between 5s and 5m0s"},
      {{"now", "--wait-lock", "0s"},
       "secrets sync now: --wait-lock must be more than 0 and at most 10m0s"},
      {{"now", "--wait-lock", "11m"},
       "secrets sync now: --wait-lock must be more than 0 and at most 10m0s"},
      {{"now", "--relay"},
       "secrets sync now: --relay needs --watch: zv secrets sync now --watch --relay"},
      {{"now", "--background", "--watch"},
       "secrets sync now: --background runs one push, not --watch"},
      {{"settle", "API", "--keep", "LOCAL"},
       "secrets sync settle: --keep must be local, remote or branch:<conflict_id>"},
      {{"settle", "API", "--keep", "branch:"},
       "secrets sync settle: --keep must be local, remote or branch:<conflict_id>"},
      {{"settle", "API", "--keep", "branch:00112233445566778899aabbccddeeff"},
       "secrets sync settle: --keep must be local, remote or branch:<conflict_id>"},
      {{"settle", "API", "--keep", "local", "--wait-lock", "11m"},
       "secrets sync settle: --wait-lock must be more than 0 and at most 10m0s"},
      {{"now", "--backend", "memory"},
       "the memory backend keeps values only until this process exits and cannot be synced; use "
       "the keychain or file backend"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"secrets", "sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.text);
    auto r = testing::RunZv(home.path(), args);
    // A refused flag gives 2, where a home without sync gives 10. This home has no sync either, so
    // a 2 shows that the flags were judged first.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  // --wait-lock 10m is accepted: the run gets as far as the missing config.
  auto r = testing::RunZv(home.path(),
                          {"secrets", "sync", "settle", "API", "--keep", "local", "--wait-lock", "10m"});
  EXPECT_EQ(r.exit_code, 10) << r.err;
  // Looks at the whole secrets folder and not just its sync part, so a refused run may not leave
  // an index or a vault file either.
  EXPECT_FALSE(fs::exists(home.path() + "/.zolvane/secrets"));
}

// Puts a finished setup on disk without running enable. The index path is written into the
// recorded store target, which a later run's --index-path is compared with; enabled chooses
// between a syncing home and one that was turned off.
void WriteSyncConfig(const std::string& zv_home, bool enabled, const std::string& index) {
  secretsync::Config cfg;
  cfg.Enabled = enabled;
  cfg.InstallID = testing::StandinID(2);
  cfg.VaultOrigin = testing::kStandinVaultOrigin;
  cfg.VaultID = testing::StandinID(1);
  cfg.DeviceID = testing::StandinDevice(1, "ada@example.com", "owner").Record.DeviceID;
  cfg.Account = "ada@example.com";
  cfg.SetupState = "complete";
  cfg.Target.Backend = "keychain";
  cfg.Target.IndexPath = index;
  cfg.Target.KeystoreBackend = "keychain";
  // WriteConfig returns an Error that tests true on failure, hence ASSERT_FALSE. In a helper the
  // ASSERT leaves just the helper, so the calling test goes on and fails at its next checks.
  ASSERT_FALSE(secretsync::WriteConfig(zv_home + "/secrets/sync", cfg));
}

TEST(SyncCommands, ATurnedOffHomeAndAMovedStoreAreRefusedBeforeTheSignIn) {
  testing::TempDir home;
  const std::string zvHome = home.path() + "/.zolvane";
  // Setup is complete but Enabled is false, so the expected advice is to use --resume. A home that
  // has no config at all gets a different text.
  WriteSyncConfig(zvHome, false, zvHome + "/secrets/index.json");
  auto off = testing::RunZv(home.path(), {"secrets", "sync", "now", "--json"});
  EXPECT_EQ(off.exit_code, 10) << off.err;
  EXPECT_EQ(JSONOf(off.err).as_object().Find("error")->as_string(),
            "secrets sync now: sync is not enabled on this device; run `zv secrets sync enable "
            "--resume` to continue or re-enable it");

  // Overwrites the same config, now enabled and with the index under this home. The next run names
  // elsewhere.json, so the store differs in its index path alone and that must be the reason
  // reported.
  WriteSyncConfig(zvHome, true, zvHome + "/secrets/index.json");
  auto moved = testing::RunZv(home.path(), {"secrets", "sync", "now", "--json", "--index-path",
                                            home.path() + "/elsewhere.json"});
  EXPECT_EQ(moved.exit_code, 2) << moved.err;
  json::Value env = JSONOf(moved.err);
  EXPECT_EQ(env.as_object().Find("sync")->as_object().Find("reason")->as_string(),
            "store_target_changed");
  // The status reports the move instead of failing.
  auto st = testing::RunZv(home.path(), {"secrets", "sync", "status", "--index-path",
                                         home.path() + "/elsewhere.json"});
  EXPECT_EQ(st.exit_code, 0) << st.err;
  EXPECT_NE(st.out.find("store: differs from the one sync was enabled with (index_path)"),
            std::string::npos)
      << st.out;
}

TEST(SyncCommands, AnAPIKeySignInStepsUpToAnEmailSignInAtATerminal) {
  testing::TempDir home;
  const std::string zvHome = home.path() + "/.zolvane";
  // Plays the sign-in service. Starting a code succeeds with an empty object, and verifying
  // succeeds just when the body holds the code 424242; a wrong code or another path falls through
  // to 404, so a mistake in the request shows up as a failed sign-in.
  testing::RegistryStandin registry([](const testing::StandinRequest& r) {
    testing::StandinResponse out;
    out.body = "{}";
    if (r.path == "/api/zolvane/auth/otp/start") return out;
    if (r.path == "/api/zolvane/auth/otp/verify" && r.body.find("\"code\":\"424242\"") != std::string::npos) {
      out.body = R"({"accessToken":"at","refreshToken":"rt","sessionId":"sid-mail","deviceId":"d",)"
                 R"("authMethod":"email_otp","accessTokenExpiresAt":"2099-01-01T00:00:00Z",)"
                 R"("refreshTokenExpiresAt":"2099-02-01T00:00:00Z","user":{"email":"ada@example.com"}})";
      return out;
    }
    out.status = 404;
    return out;
  });
  secretsync::Config cfg;
  cfg.Enabled = true;
  cfg.InstallID = testing::StandinID(2);
  cfg.VaultOrigin = testing::kStandinVaultOrigin;
  cfg.RegistryURL = registry.url();
  cfg.VaultID = testing::StandinID(1);
  cfg.DeviceID = testing::StandinDevice(1, "ada@example.com", "owner").Record.DeviceID;
  cfg.Account = "ada@example.com";
  cfg.SetupState = "complete";
  // The recorded target has to agree with the --backend file that the run passes below, or the run
  // would be stopped for a changed store before it reached the sign-in.
  cfg.Target = {"file", zvHome + "/secrets/index.json", zvHome + "/secrets/vault.age", "file", ""};
  ASSERT_FALSE(secretsync::WriteConfig(zvHome + "/secrets/sync", cfg));
  auth::Store sessions;
  sessions.Path = zvHome + "/auth/session.json";
  auth::Session cli;
  cli.Token = "tok-cli";
  cli.Email = "ada@example.com";
  // This API-key session is the starting point of the test: it is a valid sign-in for the
  // registry, yet sync asks for an email sign-in on top of it.
  cli.AuthMethod = "api_key";
  cli.RegistryURL = registry.url();
  ASSERT_FALSE(sessions.SaveCLI(cli));

  // The prompts need a terminal, so the command runs on a pseudo-terminal instead of through
  // RunZv. Every WaitFor comes before the next step, which keeps the typed code from arriving
  // ahead of its prompt.
  testing::PtySession pty(home.path(), {"secrets", "sync", "now", "--backend", "file"});
  ASSERT_TRUE(pty.WaitFor("This needs an email sign-in for sync; your current API-key sign-in "
                          "stays in place for everything else."))
      << pty.Seen();
  ASSERT_TRUE(pty.WaitFor("Enter the code sent to ada@example.com: ")) << pty.Seen();
  // A carriage return is what the Enter key sends on a terminal.
  pty.Type("424242\r");
  ASSERT_TRUE(pty.WaitFor("Email sign-in for sync saved.")) << pty.Seen();
  auto done = pty.Finish();
  // The sign-in now syncs; the store is what stops this run.
  EXPECT_EQ(done.exit_code, 2) << done.out;
  // Nothing has created vault.age in this home, so the run gets past the sign-in and then ends
  // with exit 2 at the store. That keeps the test free of a real vault.
  EXPECT_NE(done.out.find("the file backend has no vault yet"), std::string::npos) << done.out;
  auto saved = sessions.LoadVault();
  ASSERT_TRUE(saved.ok());
  // The email session is stored beside the API-key one and does not replace it: LoadVault returns
  // the new session while LoadCLI still returns tok-cli.
  EXPECT_EQ(saved->SessionID, "sid-mail");
  EXPECT_EQ(sessions.LoadCLI()->Token, "tok-cli");
}

// --- cycles on the stand-in vault ---

class SyncOnStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy must be taken before the hooks below are changed, since TearDown puts it back
    // whole, including hooks that a single test replaces later.
    saved_ = Ops();
    vault_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    // Both hooks capture this, so they may not outlive the fixture. TearDown restores the table
    // before vault_ and home_ are destroyed.
    Ops().openEngine = [this](const ctx::Context& c, const OpenRequest&,
                              SyncEnv&) -> Result<OpenedSync> {
      OpenedSync o;
      ZV_ASSIGN_OR_RETURN(o.engine, vault_->Open(c));
      return o;
    };
    // Notes the requested time and returns without sleeping. Handing back c.Err() keeps the real
    // rule that an ended context ends the wait with an error.
    Ops().waitOrCancel = [this](const ctx::Context& c, std::chrono::nanoseconds d) -> Error {
      waits_.push_back(d);
      return c.Err();
    };
  }
  void TearDown() override { Ops() = saved_; }

  // Declared before vault_ so that it is destroyed after it; the seeded vault works in this home's
  // folder.
  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> vault_;
  std::vector<std::chrono::nanoseconds> waits_;

 private:
  SyncOps saved_;
};

TEST_F(SyncOnStandin, ASingleJSONRunWritesExactlyOneLine) {
  vault_->SeedItems(2);
  Ran r = RunCmd({"sync", "now", "--json"});
  EXPECT_EQ(r.code(), 0) << r.err_text << (r.err ? r.err.Message() : "");
  auto lines = testing::OutputLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  json::Value doc = JSONOf(lines[0]);
  EXPECT_EQ(doc.as_object().Find("kind")->as_string(), "secrets.sync.now");
  int64_t pulled = 0;
  // ASSERT, because a missing or non-integer count would leave pulled at 0 and make the next
  // failure misleading.
  ASSERT_TRUE(doc.as_object().Find("data")->as_object().Find("pulled")->GetInt64(&pulled));
  EXPECT_EQ(pulled, 2);
  EXPECT_EQ(r.err_text, "");
}

TEST_F(SyncOnStandin, APlainRunPrintsTheCycleLine) {
  (void)vault_->store->Set(ctx::Context::Background(), "API", "v1", "cli");
  Ran r = RunCmd({"sync", "now"});
  EXPECT_EQ(r.code(), 0) << r.err_text;
  // The stand-in's seeded log is pulled on this home's first cycle.
  EXPECT_EQ(r.out.rfind("pulled 1, applied 0, pushed 1 in ", 0), 0u) << r.out;
  EXPECT_EQ(testing::OutputLines(r.out).size(), 1u);
  EXPECT_EQ(vault_->vault->AcceptedPuts(), 1);
}

TEST_F(SyncOnStandin, AConflictEndsWithTwelveAfterItsLineAndNoErrorEnvelope) {
  vault_->SeedItems(1);
  ASSERT_EQ(RunCmd({"sync", "now"}).code(), 0);
  // The first run has to come before this: the home must already know the item for its local edit
  // and the peer's record to start from the same revision.
  const auto [item, revision] = *vault_->revisions.begin();
  const std::string name = testing::SeededVault::SeedName(item);
  (void)vault_->store->Set(ctx::Context::Background(), name, "mine", "cli");
  // The peer's record is held back until the next run tries to push. It then lands first on the
  // revision that the local edit was also based on, so "mine" and "theirs" compete and a conflict
  // opens.
  vault_->vault->LogBeforeNextPut(vault_->Record(vault_->peer, item, revision, name, "theirs"));
  Ran r = RunCmd({"sync", "now", "--json"});
  EXPECT_EQ(r.code(), 12) << r.err_text << r.out;
  auto lines = testing::OutputLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_NE(lines[0].find(R"("conflicts_open":1)"), std::string::npos) << lines[0];
  EXPECT_EQ(r.err_text, "");  // quiet: no envelope
  // The failure still comes back to the caller with its reason although nothing is printed on
  // stderr; the exit code and the cycle line carry the result.
  EXPECT_EQ(AsSyncFailure(r.err)->reason, "conflicts_open");
}

TEST_F(SyncOnStandin, AnAlarmFailsWithThirteenAndOneEnvelopeButNoLine) {
  vault_->SeedItems(1);
  testing::VaultFaults f;
  f.forkHead = true;
  vault_->vault->SetFaults(f);
  Ran r = RunCmd({"sync", "now", "--json"});
  EXPECT_EQ(r.code(), 13) << r.err_text;
  // Unlike an open conflict, which prints its cycle line and no envelope, an alarm prints no cycle
  // line on stdout and puts one error envelope on stderr.
  EXPECT_EQ(r.out, "");
  json::Value env = JSONOf(r.err_text);
  EXPECT_EQ(env.as_object().Find("error_code")->as_string(), "security_violation");
}

TEST_F(SyncOnStandin, AnInterruptEndsAWatchWithZero) {
  // The root context as the program makes it: ended by the first SIGINT.
  app::SignalContext signals;
  int waits = 0;
  // Replaces the fixture's wait so that the signal arrives at a known point: two waits pass, the
  // third raises SIGINT and the watch must stop there. The lambda refers to the local counter,
  // which is fine because the command ends before the test returns.
  Ops().waitOrCancel = [&](const ctx::Context& c, std::chrono::nanoseconds) -> Error {
    if (++waits == 3) ::raise(SIGINT);
    return c.Err();
  };
  // The command is built by hand instead of through RunCmd, because it has to run under the
  // context that the signal ends.
  auto root = NewCmd();
  io::StringWriter out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  root->SetArgs({"sync", "now", "--watch", "--json", "--interval", "5s"});
  root->SetContext(signals.context());
  Error e = root->ExecuteC().err;
  EXPECT_EQ(signals.Received(), 1);
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(waits, 3);
  // The watch waited three times yet wrote a single line, so cycles that change nothing stay
  // silent with --json.
  EXPECT_EQ(testing::OutputLines(out.str()).size(), 1u) << out.str();
}

// A home whose one synced secret has an open conflict with the peer.
void OpenConflict(testing::SeededVault& v, std::string* name) {
  v.SeedItems(1);
  ASSERT_EQ(RunCmd({"sync", "now"}).code(), 0);
  const auto [item, revision] = *v.revisions.begin();
  *name = testing::SeededVault::SeedName(item);
  (void)v.store->Set(ctx::Context::Background(), *name, "mine", "cli");
  v.vault->LogBeforeNextPut(v.Record(v.peer, item, revision, *name, "theirs"));
  // Exit 12 proves that the conflict is open before a caller relies on it. As this is a helper, a
  // failure here does not stop the calling test.
  ASSERT_EQ(RunCmd({"sync", "now"}).code(), 12);
}

TEST_F(SyncOnStandin, SettleClosesTheConflictAndReportsTheBranches) {
  std::string name;
  OpenConflict(*vault_, &name);
  Ran r = RunCmd({"sync", "settle", name, "--keep", "local", "--json"});
  ASSERT_EQ(r.code(), 0) << r.err_text << r.out;
  json::Value doc = JSONOf(r.out);
  EXPECT_EQ(doc.as_object().Find("kind")->as_string(), "secrets.sync.settle");
  const json::Object& data = doc.as_object().Find("data")->as_object();
  EXPECT_EQ(data.Find("ref")->as_string(), name);
  EXPECT_EQ(data.Find("resolved")->as_array().size(), 1u);
  int64_t written = 0;
  ASSERT_TRUE(data.Find("records_written")->GetInt64(&written));
  // Keeping the local value settles the conflict by writing one new record to the vault.
  EXPECT_EQ(written, 1);
  // Nothing is left to settle: exit 3, no view.
  Ran again = RunCmd({"sync", "settle", name, "--keep", "local"});
  EXPECT_EQ(again.code(), 3) << again.err_text;
  EXPECT_EQ(again.out, "");
}

TEST_F(SyncOnStandin, AnAgentIsRefusedBeforeTheKeepIsLookedAt) {
  CallerIdentifier saved = CallerHook();
  CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
    secrets::Identity id;
    id.PID = static_cast<int>(::getpid());
    id.Path = "/opt/claude/claude";
    id.Fingerprint = std::string(64, 'a');
    id.Adapter = "claude";
    return id;
  };
  // LOCAL is an invalid --keep, which alone gives exit 2. The 6 expected here shows that the
  // caller is judged before the value.
  Ran r = RunCmd({"sync", "settle", "API", "--keep", "LOCAL", "--json"});
  Ran relay = RunCmd({"sync", "now", "--watch", "--relay"});
  Ran plain = RunCmd({"sync", "now"});  // open to agents
  // Put back before the checks, so that a failing one cannot leave later tests in this process
  // running as an agent.
  CallerHook() = saved;
  EXPECT_EQ(r.code(), 6) << r.err_text;
  EXPECT_EQ(AsSyncFailure(r.err)->reason, "agent_refused");
  EXPECT_EQ(relay.code(), 6);
  EXPECT_EQ(plain.code(), 0) << plain.err_text;
}

}  // namespace
}  // namespace zv::secretscmd
