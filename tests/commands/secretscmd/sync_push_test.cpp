// The background push: the parent's decisions with the start replaced, the
// child's passes over the stand-in vault, and the outcome file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/flags/flags.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_push.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secretsync/config.h"
#include "support/scoped_env.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;

// What one call of the replaced start was given. The third argument of that call is not kept.
struct Spawned {
  std::string exe;
  std::vector<std::string> args;
};

// Runs the decision made after a secret has changed, with the start of the child replaced by a
// recorder, so no process is created. A test writes a sync config with Enable, builds a command
// with Changing, and then looks at spawned and err.
class ParentSide : public ::testing::Test {
 protected:
  // The variable is cleared before and after each test, because a value left in the environment
  // could switch the push off and make a test pass or fail for the wrong reason.
  void SetUp() override {
    saved_ = Ops();
    ::unsetenv("ZOLVANE_SECRETS_AUTO_PUSH");
    Ops().spawnPush = [this](const std::string& exe, const std::vector<std::string>& args,
                             const std::string&) -> Error {
      // Recorded before the result is chosen, so a start that fails is listed as well.
      spawned.push_back({exe, args});
      return spawnFails ? Error::New("fork failed") : Error{};
    };
    // The config, the autopush.lock file and the recorded outcome share this folder. It lies below
    // the scoped home, so the user's own files are not touched.
    dir = home_.zolvane_home() + "/secrets/sync";
    index = home_.zolvane_home() + "/secrets/index.json";
  }
  void TearDown() override {
    Ops() = saved_;
    ::unsetenv("ZOLVANE_SECRETS_AUTO_PUSH");
  }

  // A secret-changing command as the store flags and --no-push leave it.
  std::unique_ptr<Command> Changing(const std::vector<std::pair<std::string, std::string>>& flags) {
    auto c = std::make_unique<Command>("set", "");
    flags::RegisterUniversal(*c);
    RegisterBackendFlag(*c);
    RegisterNoPushFlag(*c);
    // Set works only on registered flags, so the three registrations have to come first. An Error
    // that is not empty fails the test and shows the flag's name.
    for (const auto& [k, v] : flags) EXPECT_FALSE(c->Flags().Set(k, v)) << k;
    c->SetErr(&err);
    return c;
  }

  // Writes the config of a device that has finished its setup. The push starts only if the target
  // written here matches the store the command uses, so a test picks another store by passing
  // another index path.
  void Enable(const std::string& backend, const std::string& keystore, const std::string& idx) {
    secretsync::Config cfg;
    cfg.Enabled = true;
    cfg.InstallID = testing::StandinID(2);
    cfg.VaultOrigin = testing::kStandinVaultOrigin;
    cfg.VaultID = testing::StandinID(1);
    cfg.DeviceID = testing::StandinDevice(1, "ada@example.com", "owner").Record.DeviceID;
    cfg.Account = "ada@example.com";
    cfg.SetupState = "complete";
    cfg.Target.Backend = backend;
    cfg.Target.IndexPath = idx;
    // Only the file backend has a vault file; the other backends leave this path empty.
    if (backend == "file") cfg.Target.VaultPath = home_.zolvane_home() + "/secrets/vault.age";
    cfg.Target.KeystoreBackend = keystore;
    ASSERT_FALSE(secretsync::WriteConfig(dir, cfg));
  }

  testing::ScopedHome home_;
  std::string dir, index;
  io::StringWriter err;
  std::vector<Spawned> spawned;
  bool spawnFails = false;

 private:
  SyncOps saved_;
};

// The json flag is set on the command but must not reach the child. The child gets the fixed
// arguments plus the two flags that select the store.
TEST_F(ParentSide, StartsOneChildWithTheStoreFlagsOnly) {
  Enable("keychain", "keychain", index);
  auto c = Changing({{"backend", "keychain"}, {"index-path", index}, {"json", "true"}});
  AutoPushAfterMutation(*c);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].args,
            (std::vector<std::string>{"secrets", "sync", "now", "--background", "--wait-lock",
                                      "10m0s", "--backend", "keychain", "--index-path", index}));
  EXPECT_EQ(err.str(), "");
}

TEST_F(ParentSide, QuietDecisionsStartNothingAndPrintNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::pair<std::string, std::string>> flags;
  };
  const std::vector<Case> cases = {
      {"--no-push", [&] { Enable("keychain", "keychain", index); }, {{"no-push", "true"}}},
      {"variable off", [&] {
         // Spaces and capitals around "Off" must not matter: the value still has to count as off.
         Enable("keychain", "keychain", index);
         ::setenv("ZOLVANE_SECRETS_AUTO_PUSH", " Off ", 1);
       }, {}},
      {"never enabled", [] {}, {}},
      {"another store", [&] { Enable("keychain", "keychain", home_.zolvane_home() + "/other.json"); },
       {}},
      {"memory backend", [&] { Enable("keychain", "keychain", index); }, {{"backend", "memory"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the config of the previous case. Without this, "never enabled" would still find sync
    // enabled, and a variable left from the case before would hide what the later cases test.
    fs::remove_all(dir);
    ::unsetenv("ZOLVANE_SECRETS_AUTO_PUSH");
    c.arrange();
    auto cmd = Changing(c.flags);
    AutoPushAfterMutation(*cmd);
    EXPECT_TRUE(spawned.empty());
    EXPECT_EQ(err.str(), "");
  }
}

// Sync is enabled for this very store, so the backend alone stops the push. Unlike the quiet
// cases, this one tells the user.
TEST_F(ParentSide, TheFileBackendIsNotedAndNotPushed) {
  Enable("file", "file", index);
  AutoPushAfterMutation(*Changing({{"backend", "file"}}));
  EXPECT_TRUE(spawned.empty());
  EXPECT_EQ(err.str(),
            "note: zv secrets: the file backend needs your passphrase to sync, so this change was "
            "not pushed in the background; run `zv secrets sync now` to push it\n");
}

TEST_F(ParentSide, ARunningPushTakesTheChangeAlong) {
  Enable("keychain", "keychain", index);
  // A wait of zero takes the lock at once or fails. Holding it plays the part of a child that is
  // already running.
  auto held = lockhome::AcquirePath(ctx::Context::Background(), dir + "/autopush.lock",
                                    std::chrono::nanoseconds(0));
  ASSERT_TRUE(held.ok());
  AutoPushAfterMutation(*Changing({}));
  EXPECT_TRUE(spawned.empty());
  (void)held->Unlock();
  AutoPushAfterMutation(*Changing({}));
  // One start in total: the change made while the lock was held did not add a start of its own
  // after the release.
  EXPECT_EQ(spawned.size(), 1u);
}

// Exit code 12 is worded as a push that finished but needs attention, 11 as one that did not
// finish. The last case records a success over the failure, after which the warning must be gone.
TEST_F(ParentSide, TheLastOutcomeWarnsUntilAPushSucceeds) {
  Enable("keychain", "keychain", index);
  struct Case {
    Error outcome;
    const char* warning;
  };
  const Case cases[] = {
      {Error::New("x").WithExitCode(12),
       "warning: zv secrets: the last background push finished but needs attention (exit 12: x); "
       "queued changes stay on this device, run `zv secrets sync now` to see and retry\n"},
      {Error::New("offline").WithExitCode(11),
       "warning: zv secrets: the last background push did not finish (exit 11: offline); queued "
       "changes stay on this device, run `zv secrets sync now` to see and retry\n"},
      {Error{}, ""},
  };
  for (const Case& c : cases) {
    // The writer belongs to the fixture and collects across cases, so it is emptied before the
    // exact comparison.
    err.clear();
    WriteAutoPushOutcome(dir, c.outcome, std::chrono::system_clock::now());
    AutoPushAfterMutation(*Changing({}));
    EXPECT_EQ(err.str(), c.warning);
  }
}

TEST_F(ParentSide, AFailedStartIsOneWarningLine) {
  Enable("keychain", "keychain", index);
  spawnFails = true;
  AutoPushAfterMutation(*Changing({}));
  // The cause "fork failed" does not appear in the warning; the user gets a general phrase and the
  // command that pushes by hand.
  EXPECT_EQ(err.str(),
            "warning: zv secrets: the background push did not start (it could not be started); the "
            "change stays queued, run `zv secrets sync now` to push it\n");
}

// Runs the real sync now command inside the test process against a seeded vault. Only the opening
// of the engine is replaced, so the lock and the outcome file are handled by the code under test.
class ChildSide : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    vault_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    Ops().openEngine = [this](const ctx::Context& c, const OpenRequest&,
                              SyncEnv&) -> Result<OpenedSync> {
      // Counted before the vault is opened, so a count of zero proves that the command never got
      // as far as trying.
      ++opened;
      OpenedSync o;
      ZV_ASSIGN_OR_RETURN(o.engine, vault_->Open(c));
      return o;
    };
  }
  void TearDown() override { Ops() = saved_; }
  std::string Outcome() { return testing::ReadFile(vault_->syncDir + "/autopush.json"); }

  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> vault_;
  int opened = 0;

 private:
  SyncOps saved_;
};

TEST_F(ChildSide, PushesTheChangeAndRecordsSuccess) {
  (void)vault_->store->Set(ctx::Context::Background(), "API", "v1", "cli");
  Ran r = RunCmd({"sync", "now", "--background", "--wait-lock", "10m"});
  EXPECT_EQ(r.code(), 0) << r.err_text;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(vault_->vault->AcceptedPuts(), 1);
  EXPECT_NE(Outcome().find(R"("exit_code":0)"), std::string::npos) << Outcome();
  // A success is stored without a message key, while a failure has one next to its exit code.
  EXPECT_EQ(Outcome().find("message"), std::string::npos);
}

TEST_F(ChildSide, AFailedPushIsRecordedWithItsExitCode) {
  vault_->SeedItems(1);
  testing::VaultFaults f;
  // This fault makes the push end with exit code 13. The same code must be both returned by the
  // command and written to the file, with the command name at the start of the message.
  f.forkHead = true;
  vault_->vault->SetFaults(f);
  Ran r = RunCmd({"sync", "now", "--background"});
  EXPECT_EQ(r.code(), 13);
  EXPECT_NE(Outcome().find(R"("exit_code":13,"message":"secrets sync now: )"), std::string::npos)
      << Outcome();
}

// The child that holds the lock is the one to record an outcome. This one ends with 0, opens no
// engine and writes no file, so it leaves no result for a push it did not run.
TEST_F(ChildSide, AChildThatFindsTheLockHeldLeavesTheOutcomeAlone) {
  auto held = lockhome::AcquirePath(ctx::Context::Background(), vault_->syncDir + "/autopush.lock",
                                    std::chrono::nanoseconds(0));
  ASSERT_TRUE(held.ok());
  Ran r = RunCmd({"sync", "now", "--background"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(fs::exists(vault_->syncDir + "/autopush.json"));
}

}  // namespace
}  // namespace zv::secretscmd
