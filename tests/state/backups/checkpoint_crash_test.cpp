// Checkpoint creation and pruning killed at every step that changes the
// store: afterwards the listing holds only whole checkpoints, each restores
// byte for byte, and the next create or prune finishes or clears what the
// dead run left (stages, tombstones, keys of checkpoints that never were).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "base/fault/fault.h"
#include "state/backups/checkpoint_create.h"
#include "state/backups/checkpoint_restore.h"
#include "support/backups_fixture.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/killpoint.h"
#include "support/scoped_env.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;
using zv::testing::ListNames;

class CheckpointCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("CODEX_HOME", home_.path() + "/.codex");
    for (const char* v : {"ZOLVANE_CURSOR_HOME", "DSH_HOME", "GROK_HOME", "ZOLVANE_OMP_HOME",
                          "OMP_HOME", "PI_CODING_AGENT_DIR", "ZOLVANE_PI_HOME"})
      env_.Unset(v);
    WriteFile(home_.zolvane() + "/config.yaml", "recorded config\n");
    WriteFile(home_.zolvane() + "/kits/a/kit.yaml", "name: a\n");
    WriteFile(home_.claude() + "/CLAUDE.md", "recorded claude\n");
    WriteFile(home_.path() + "/.codex/AGENTS.md", "recorded codex\n");
  }

  std::string Root() const { return home_.backups() + "/checkpoints"; }

  std::string Create() {
    CheckpointOptions opts;
    opts.Purpose = "manual";
    opts.Yes = true;
    auto receipt = CreateCheckpoint(Bg(), opts);
    EXPECT_TRUE(receipt.ok()) << (receipt.ok() ? "" : receipt.error().Message());
    return receipt.ok() ? receipt->GetString("id") : "";
  }

  std::vector<std::string> Listed() {
    std::vector<std::string> ids;
    auto list = ListCheckpoints();
    EXPECT_TRUE(list.ok());
    if (list.ok())
      for (const CheckpointManifest& m : *list) ids.push_back(m.ID);
    return ids;
  }

  // Every listed checkpoint verifies; nothing half-made is listed.
  void ExpectOnlyWholeCheckpoints() {
    for (const std::string& id : Listed()) {
      SCOPED_TRACE(id);
      auto verified = VerifyCheckpoint(Bg(), id);
      EXPECT_TRUE(verified.ok()) << verified.error().Message();
    }
  }

  // The root holds checkpoints, the lock and key folders, and keys of
  // listed checkpoints only.
  void ExpectNothingLeftBehind() {
    const std::vector<std::string> ids = Listed();
    const std::set<std::string> listed(ids.begin(), ids.end());
    for (const std::string& n : ListNames(Root())) {
      if (n == ".keys" || n.ends_with(".lock")) continue;
      EXPECT_TRUE(listed.count(n)) << "left in the checkpoints folder: " << n;
    }
    for (const std::string& k : ListNames(Root() + "/.keys")) {
      ASSERT_TRUE(k.ends_with(".key")) << k;
      EXPECT_TRUE(listed.count(k.substr(0, k.size() - 4))) << "key without a checkpoint: " << k;
    }
  }

  // Restores id and compares the captured homes with what they held.
  void ExpectRestoresExactly(const std::string& id,
                             const std::map<std::string, std::string>& zolvane,
                             const std::map<std::string, std::string>& claude) {
    WriteFile(home_.zolvane() + "/config.yaml", "changed since\n");
    WriteFile(home_.claude() + "/CLAUDE.md", "changed since\n");
    CheckpointRestoreOptions opts;
    opts.RemoveExtras = true;
    CheckpointRestoreResult r;
    Error e = RestoreCheckpoint(Bg(), id, opts, &r);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(ReadFile(home_.zolvane() + "/config.yaml"), zolvane.at("config.yaml"));
    EXPECT_EQ(Tree(home_.claude()), claude);
  }

  // Runs step in a child killed at its n-th fault point; false when the
  // child ran to its end without reaching it.
  static bool KilledAt(size_t n, const std::function<void()>& step) {
    zv::testing::ChildStatus st = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n);
      step();
      return 0;
    });
    return st.signaled && st.signal == SIGKILL;
  }

  Home home_;
  zv::testing::ScopedEnv env_;
};

TEST_F(CheckpointCrash, ACreationKilledAtAnyStepLeavesOnlyWholeCheckpoints) {
  ASSERT_FALSE(Create().empty());
  const auto zolvane = Tree(home_.zolvane());
  const auto claude = Tree(home_.claude());
  size_t kills = 0;
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE("killed at point " + std::to_string(n));
    if (!KilledAt(n, [&] { (void)Create(); })) break;
    ++kills;
    ExpectOnlyWholeCheckpoints();
    // The next create clears what the dead one left and commits.
    const std::string next = Create();
    ASSERT_FALSE(next.empty());
    ExpectNothingLeftBehind();
    ExpectOnlyWholeCheckpoints();
  }
  EXPECT_GE(kills, 5u) << "creation passes fewer steps than it has";
  // Retention kept the newest; each of them restores what was captured.
  const std::vector<std::string> listed = Listed();
  ASSERT_FALSE(listed.empty());
  for (const std::string& id : listed) {
    SCOPED_TRACE("restoring " + id);
    ExpectRestoresExactly(id, zolvane, claude);
  }
}

TEST_F(CheckpointCrash, APruneKilledAtAnyStepIsFinishedByTheNextPrune) {
  size_t kills = 0;
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE("killed at point " + std::to_string(n));
    // Two checkpoints (creation's own retention keeps no more); pruning to
    // one deletes the older.
    while (Listed().size() < 2) ASSERT_FALSE(Create().empty());
    const std::string newest = Listed().front();
    const bool killed = KilledAt(n, [&] {
      std::vector<BackupID> deleted;
      (void)PruneCheckpoints(Bg(), 1, true, {}, false, &deleted);
    });
    ExpectOnlyWholeCheckpoints();
    std::vector<BackupID> deleted;
    ASSERT_FALSE(PruneCheckpoints(Bg(), 1, true, {}, false, &deleted));
    EXPECT_EQ(Listed(), std::vector<std::string>{newest});
    ExpectNothingLeftBehind();
    if (!killed) break;
    ++kills;
  }
  EXPECT_GE(kills, 2u) << "pruning passes fewer steps than it has";
}

}  // namespace
}  // namespace zv::backups
