/*
 * Follows a device key rotation through its stages, with a seeded vault, a live keystore and a
 * separate staging keystore. New keys are staged first, the old identity then adds the new device
 * to the vault, and the switch saves the new keys in the live keystore before it writes the new id
 * to config.json. A stop between those last two writes leaves keystore and config in disagreement,
 * so the engine cannot open. RepairRotation mends this by comparing the staged keys with the live
 * ones.
 */
#include "secrets/secretsync/rotatedevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "secrets/secretsync/config.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using enrolfix::Bg;

// Builds fixed 32-byte keys, 31 filler characters plus n, so a different n gives a different
// device id and the same n gives the same one. The LSK is shared by default, as a rotation keeps
// it.
keystore::DeviceSecrets Secrets(char n, const std::string& lsk = std::string(32, '\x09')) {
  keystore::DeviceSecrets s;
  s.SignSeed = std::string(31, 'n') + n;
  s.KxSecret = std::string(31, 'k') + n;
  s.LSK = lsk;
  return s;
}

TEST(StagingInstallID, IsTheLabelledDigestPrefix) {
  // A fixed pair pins the derivation. If it changed, keys staged earlier would be looked up under
  // another install id and not be found.
  EXPECT_EQ(StagingInstallID("AAAAAAAAAAAAAAAAAAAAAA"), "x5M9MjmZL-MsDaeuXTGrZA");
  EXPECT_NE(StagingInstallID("AAAAAAAAAAAAAAAAAAAAAB"), StagingInstallID("AAAAAAAAAAAAAAAAAAAAAA"));
}

class RotateSeeded : public ::testing::Test {
 protected:
  // The engine is synced once before each test, so that it knows the vault's members when the old
  // identity signs for the new one.
  void SetUp() override {
    auto e = v_.Open(Bg());
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
    Report r;
    ASSERT_FALSE(e_->SyncOnce(Bg(), {}, r));
  }
  // A test may have closed and reset the engine itself, so a null pointer is accepted here.
  void TearDown() override {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  // Reads the id from disk and not from the engine's memory, which shows what the next start would
  // find.
  std::string ConfiguredID() {
    auto cfg = ReadConfig(v_.syncDir);
    EXPECT_TRUE(cfg.ok() && cfg->has_value());
    return cfg.ok() && *cfg ? (*cfg)->DeviceID : "";
  }
  Error Locked(const std::function<Error(Report&, const ServerLimits&)>& op) {
    Report report;
    return LockedOp(Bg(), *e_, {}, report, op);
  }
  // Counts the events that reached the vault, so an event that was merely queued is not included.
  size_t Posted(const std::string& type) const {
    size_t n = 0;
    for (const auto& ev : v_.vault->membershipEvents()) n += ev.Type == type ? 1 : 0;
    return n;
  }

  testing::ScopedHome home_;
  testing::SeededVault v_{home_.zolvane_home()};
  std::unique_ptr<Engine> e_;
  testing::MemoryKeys staging_;
  enrolfix::RecordedWaits waits_;
};

TEST_F(RotateSeeded, StagedKeysKeepTheLocalKeyAndLoadBack) {
  auto none = LoadStaged(Bg(), staging_);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value()) << "nothing staged is no error";
  auto fresh = StageNewKeys(Bg(), *e_, staging_);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  // The local key must survive the rotation, while both identity keys have to be new.
  EXPECT_EQ(fresh->LSK, e_->dev.LSK);
  EXPECT_NE(fresh->SignSeed, e_->dev.SignSeed);
  EXPECT_NE(fresh->KxSecret, e_->dev.KxSecret);
  auto staged = LoadStaged(Bg(), staging_);
  ASSERT_TRUE(staged.ok() && staged->has_value());
  // The id is derived from the keys, so equal ids show that what was staged is what the caller
  // received.
  EXPECT_EQ(*DeviceIdOf(**staged), *DeviceIdOf(*fresh));
  keystore::DeviceSecrets bad = Secrets('x');
  // A seed of the wrong length must give an error from both helpers, not an id made from bad
  // material.
  bad.SignSeed = "short";
  EXPECT_TRUE(errors::Is(DeviceIdOf(bad).error(), keystore::ErrInvalidKeyMaterial()));
  EXPECT_TRUE(errors::Is(DeviceRecordOf(bad, "ada@example.com").error(),
                         keystore::ErrInvalidKeyMaterial()));
}

TEST_F(RotateSeeded, EnrolTheNewIdentityOnce) {
  const keystore::DeviceSecrets fresh = Secrets('1');
  const std::string id = *DeviceIdOf(fresh);
  // The second run stands for a rotation started again after a stop: it has to find the device
  // enrolled and post nothing more.
  for (int run = 0; run < 2; ++run) {
    ASSERT_FALSE(Locked(
        [&](Report& r, const ServerLimits& l) { return EnrollRotated(Bg(), *e_, r, l, fresh); }));
  }
  EXPECT_EQ(Posted("device_add"), 1u) << "the second run sees the new device current";
  const auto events = v_.vault->membershipEvents();
  const auto& add = events.back();
  ASSERT_EQ(add.Type, "device_add");
  EXPECT_EQ(add.Author, v_.self.Record.DeviceID) << "the old identity adds the new one";
  const auto& dev = add.Body.at("device").as_object();
  EXPECT_EQ(dev.at("device_id").as_string(), id);
  EXPECT_EQ(dev.at("account").as_string(), "ada@example.com");
  EXPECT_EQ(dev.at("role").as_string(), "owner");
  EXPECT_EQ(dev.at("kind").as_string(), "human");
}

TEST_F(RotateSeeded, SwitchKeepsTheLabelAndAStopBeforeTheConfigIsRepaired) {
  ASSERT_FALSE(e_->state->Update(Bg(), [&](syncstate::Tx& tx) {
    return tx.SetDeviceLabel(Bg(), v_.self.Record.DeviceID, "work laptop");
  }));
  const keystore::DeviceSecrets fresh = Secrets('2');
  const std::string new_id = *DeviceIdOf(fresh);
  // The staged copy has to exist before the switch, because the repair later recognises the
  // stopped rotation by it.
  ASSERT_FALSE(staging_.SaveDevice(Bg(), fresh));
  // Stopped between the keystore save and the config.json write.
  e_->crashAt = [](std::string_view point) {
    return point == "after_rotate_switch" ? Error::New("stop") : Error();
  };
  ASSERT_TRUE(SwitchDevice(Bg(), *e_, testing::StandinTransport(v_.vault->url()), fresh));
  // This is the broken state in between: the live keystore already holds the new identity while
  // config.json still names the old one.
  EXPECT_EQ(*DeviceIdOf(*v_.keys->device), new_id);
  EXPECT_EQ(ConfiguredID(), v_.self.Record.DeviceID);
  ASSERT_FALSE(e_->Close());
  // Reset after closing, so that TearDown does not close the engine a second time if a later
  // assertion ends the test.
  e_.reset();
  EXPECT_FALSE(v_.Open(Bg()).ok()) << "the keystore no longer matches config.json";

  ASSERT_FALSE(RepairRotation(Bg(), v_.syncDir, *v_.keys, staging_));
  EXPECT_EQ(ConfiguredID(), new_id);
  auto reopened = v_.Open(Bg());
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  e_ = std::move(reopened).value();

  // A switch that finishes moves the label to the new id.
  const keystore::DeviceSecrets next = Secrets('3');
  // The label is set again under the id that is now current, so that this second switch has one to
  // move.
  ASSERT_FALSE(e_->state->Update(
      Bg(), [&](syncstate::Tx& tx) { return tx.SetDeviceLabel(Bg(), new_id, "work laptop"); }));
  ASSERT_FALSE(SwitchDevice(Bg(), *e_, testing::StandinTransport(v_.vault->url()), next));
  const std::string next_id = *DeviceIdOf(next);
  EXPECT_EQ(ConfiguredID(), next_id);
  // The running engine has to change along with the file, or it would go on acting as the old
  // device.
  EXPECT_EQ(e_->cfg.DeviceID, next_id);
  EXPECT_EQ(e_->dev.LSK, next.LSK);
  std::map<std::string, std::string> labels;
  ASSERT_FALSE(e_->state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(labels, tx.DeviceLabels(Bg()));
    return {};
  }));
  // Indexing a missing id gives an empty string, so a lost label fails here as well.
  EXPECT_EQ(labels[next_id], "work laptop");
}

TEST_F(RotateSeeded, RepairRotationTable) {
  const keystore::DeviceSecrets old_keys = *v_.keys->device;
  const keystore::DeviceSecrets fresh = Secrets('4');
  const std::string old_id = v_.self.Record.DeviceID;
  const std::string new_id = *DeviceIdOf(fresh);
  struct Case {
    std::string name;
    std::optional<keystore::DeviceSecrets> staged;
    keystore::DeviceSecrets live;
    std::string configured;
    std::string want;
  };
  // The id is rewritten only when staged and live keys belong to the same device. With nothing
  // staged there is no sign of a rotation, and with old live keys the switch has not happened, so
  // both keep the old id. With new keys on both sides the result is the new id, whether
  // config.json had it already or not.
  const std::vector<Case> cases = {
      {"nothing staged", std::nullopt, fresh, old_id, old_id},
      {"stopped before the switch", fresh, old_keys, old_id, old_id},
      {"stopped before config.json", fresh, fresh, old_id, new_id},
      {"switched already", fresh, fresh, new_id, new_id},
  };
  auto cfg = ReadConfig(v_.syncDir);
  ASSERT_TRUE(cfg.ok() && cfg->has_value());
  for (const Case& c : cases) {
    Config set = **cfg;
    set.DeviceID = c.configured;
    ASSERT_FALSE(WriteConfig(v_.syncDir, set));
    // Each case gets its own keystores, so keys from an earlier case cannot decide the outcome.
    testing::MemoryKeys live, staging;
    live.device = c.live;
    if (c.staged) staging.device = *c.staged;
    ASSERT_FALSE(RepairRotation(Bg(), v_.syncDir, live, staging)) << c.name;
    auto after = ReadConfig(v_.syncDir);
    ASSERT_TRUE(after.ok() && after->has_value());
    EXPECT_EQ((*after)->DeviceID, c.want) << c.name;
    Config expect = set;
    expect.DeviceID = c.want;
    EXPECT_EQ((*after)->VaultID, expect.VaultID) << "only the device id changes";
    EXPECT_EQ((*after)->Account, expect.Account);
  }
  testing::MemoryKeys live, staging;
  // A missing folder is no error, so the repair can run before anything has been set up.
  EXPECT_FALSE(RepairRotation(Bg(), home_.zolvane_home() + "/nowhere", live, staging))
      << "no config.json: nothing to repair";
}

}  // namespace
}  // namespace zv::secretsync
