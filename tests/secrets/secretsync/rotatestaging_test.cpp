// The staging keystore of a device key rotation: the repair run before
// every engine opening, and the clean-up of the staging folder after a
// successful run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/open.h"
#include "secrets/secretsync/rotatestaging.h"
#include "secrets/secretsync/rotatedevice.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

namespace fs = std::filesystem;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// The keys are fixed and 32 bytes long, so each call describes the same new device and the staged
// and live copies match.
keystore::DeviceSecrets Fresh() {
  keystore::DeviceSecrets s;
  s.SignSeed = std::string(31, 'n') + '2';
  s.KxSecret = std::string(31, 'k') + '2';
  s.LSK = std::string(32, '\x09');
  return s;
}

class StagingOnStandin : public ::testing::Test {
 protected:
  // Prepares an open request whose keystore opener records each config it gets, refused ones
  // included. It hands out the staging keystore only for the staging install id, so opening the
  // live keystore by mistake would show up as an error.
  void SetUp() override {
    vault_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    env_.home = home_.zolvane_home();
    env_.dir = vault_->syncDir;
    auto cfg = secretsync::ReadConfig(env_.dir);
    ASSERT_TRUE(cfg.ok() && cfg->has_value());
    cfg_ = **cfg;
    // The staging keystore is the one opened under the staging install id.
    req_.Command = "secrets devices list";
    req_.OpenKeystore = [this](const keystore::Config& c)
        -> Result<std::shared_ptr<keystore::Keystore>> {
      opened_.push_back(c);
      if (c.InstallID != secretsync::StagingInstallID(cfg_.InstallID))
        return Error::New("unexpected install id");
      return std::shared_ptr<keystore::Keystore>(staging_);
    };
  }
  std::string ConfiguredID() {
    auto cfg = secretsync::ReadConfig(env_.dir);
    return cfg.ok() && *cfg ? (*cfg)->DeviceID : "";
  }
  // Stops a rotation between the live keystore's switch and config.json.
  std::string StopAfterTheSwitch() {
    // Uses an engine of its own and closes it at the end, because the tests open the vault again
    // to see whether the stop was mended.
    auto e = vault_->Open(Bg());
    EXPECT_TRUE(e.ok());
    secretsync::Report r;
    EXPECT_FALSE((*e)->SyncOnce(Bg(), {}, r));
    const keystore::DeviceSecrets fresh = Fresh();
    // Saved to staging before the switch: the repair needs the same keys on both sides to tell
    // that the switch took place.
    EXPECT_FALSE(staging_->SaveDevice(Bg(), fresh));
    (*e)->crashAt = [](std::string_view point) {
      return point == "after_rotate_switch" ? Error::New("stop") : Error();
    };
    EXPECT_TRUE(
        secretsync::SwitchDevice(Bg(), **e, testing::StandinTransport(vault_->vault->url()), fresh));
    EXPECT_FALSE((*e)->Close());
    return *secretsync::DeviceIdOf(fresh);
  }

  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> vault_;
  // Shared with the opener, so a test can change the staged keys here and the code that holds the
  // opened keystore sees the change.
  std::shared_ptr<testing::MemoryKeys> staging_ = std::make_shared<testing::MemoryKeys>();
  std::vector<keystore::Config> opened_;
  SyncEnv env_;
  secretsync::Config cfg_;
  OpenRequest req_;
};

TEST_F(StagingOnStandin, WithoutAStagingFolderNothingIsOpened) {
  // The folder's existence is the signal that a rotation was started. Without it the repair ends
  // before it asks for a keystore, so ordinary commands pay nothing for the check.
  ASSERT_FALSE(RepairStoppedRotation(Bg(), req_, *vault_->keys, cfg_, env_));
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(fs::exists(StagingDir(env_))) << "the repair never creates the folder";
}

TEST_F(StagingOnStandin, AStopAfterTheSwitchIsMendedBeforeTheEngineOpens) {
  const std::string old_id = vault_->self.Record.DeviceID;
  // StopAfterTheSwitch stages its keys in memory and makes no folder, so the folder is created
  // here for the repair to look at.
  ASSERT_FALSE(fsutil::MkdirAll(StagingDir(env_), 0700));
  const std::string new_id = StopAfterTheSwitch();
  ASSERT_EQ(ConfiguredID(), old_id);
  EXPECT_FALSE(vault_->Open(Bg()).ok()) << "the live keys no longer match config.json";

  ASSERT_FALSE(RepairStoppedRotation(Bg(), req_, *vault_->keys, cfg_, env_));
  // One open is enough: the live keystore is passed in already opened, and only the staging one
  // has to be found.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].Dir, env_.dir + "/rotate-staging");
  // The staging keystore uses the same backend as the live one, but in a folder of its own.
  EXPECT_EQ(opened_[0].Backend, cfg_.Target.KeystoreBackend);
  EXPECT_EQ(ConfiguredID(), new_id);
  auto reopened = vault_->Open(Bg());
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  EXPECT_EQ((*reopened)->cfg.DeviceID, new_id);
  EXPECT_FALSE((*reopened)->Close());
  // Safe to run again: its one write is already in place.
  ASSERT_FALSE(RepairStoppedRotation(Bg(), req_, *vault_->keys, cfg_, env_));
  EXPECT_EQ(ConfiguredID(), new_id);
}

TEST_F(StagingOnStandin, AStagingKeystoreThatCannotOpenIsLocalStorage) {
  ASSERT_FALSE(fsutil::MkdirAll(StagingDir(env_), 0700));
  // Replaces the opener with one that fails, while the folder exists, so the repair has to try it
  // and report the failure.
  req_.OpenKeystore = [](const keystore::Config&) -> Result<std::shared_ptr<keystore::Keystore>> {
    return Error::New("keystore: stored keys cannot be read");
  };
  Error err = RepairStoppedRotation(Bg(), req_, *vault_->keys, cfg_, env_);
  ASSERT_TRUE(err);
  // A staging keystore that cannot be read stops the command with exit code 5 and must not be
  // skipped: going on could hide a half-finished rotation. A missing code would read as 0 and fail
  // here.
  EXPECT_EQ(errors::ExitCode(err).value_or(0), 5);
  EXPECT_EQ(err.Message().rfind("secrets devices list: ", 0), 0u) << err.Message();
}

TEST_F(StagingOnStandin, TheFolderIsRemovedOnlyWhenItsKeystoreIsEmptyAndTheFolderToo) {
  const std::string dir = StagingDir(env_);
  struct Case {
    const char* name;
    bool keys, file;
    bool stays;
  };
  // The folder goes only if the keystore holds no keys and no file is left inside. Staged keys may
  // be the only copy of a new identity, and a leftover file may be key material that the keystore
  // did not report.
  const Case cases[] = {
      {"empty keystore, empty folder", false, false, false},
      {"staged keys", true, false, true},
      {"empty keystore, a file left", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder kept by the previous case would bring its file along, so each case starts without
    // one.
    fs::remove_all(dir);
    // Opening the staging keystore for a rotation creates the folder, unlike the repair, and its
    // mode must allow access to the owner alone.
    auto keys = OpenStagingKeystore(req_.OpenKeystore, "secrets devices rotate", env_, cfg_);
    ASSERT_TRUE(keys.ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The keystore object is shared by all cases, so keys staged by an earlier one are cleared
    // first.
    staging_->device.reset();
    if (c.keys) staging_->device = Fresh();
    if (c.file) {
      ASSERT_FALSE(fsutil::WriteFileAtomic(dir + "/keys.age", "x", 0600));
    }
    RemoveUnusedStagingDir(Bg(), env_.dir, keys->get());
    EXPECT_EQ(fs::exists(dir), c.stays);
  }
  // Without a keystore nobody can tell whether keys are staged; the call has to accept that and
  // return.
  RemoveUnusedStagingDir(Bg(), env_.dir, nullptr);
}

}  // namespace
}  // namespace zv::secretsync
