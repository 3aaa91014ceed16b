/*
 * Checks which snapshots Prune removes, what it tidies on the way, and how committing a snapshot
 * prunes on its own. Tests build a temporary Home, take real snapshots through SnapshotDir,
 * backdate their manifests with TakeAged, call Prune and compare its result with Listed and with
 * the folders on disk. The BackupsAutoPrune tests don't call Prune: they set keep_last in
 * config.yaml and watch what SnapshotDir leaves behind. That file must be written before the
 * snapshots are taken, because each commit may already prune.
 */
#include "state/backups/prune.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "state/backups/capture.h"
#include "state/backups/commit.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// Takes n snapshots, then moves the created_at of each back by the given
// ages in days (oldest first in the result).
std::vector<BackupID> TakeAged(const Home& home, const std::vector<int>& ages_days,
                               const std::vector<bool>& protect = {}) {
  std::vector<BackupID> ids;
  WriteFile(home.claude() + "/a.txt", "a");
  for (size_t i = 0; i < ages_days.size(); ++i) {
    auto id = SnapshotDir(Bg(), home.claude(), {});
    EXPECT_TRUE(id.ok());
    ids.push_back(*id);
  }
  Time now = std::chrono::system_clock::now();
  for (size_t i = 0; i < ids.size(); ++i) {
    // protect may be shorter than ages_days; snapshots past its end are unprotected, so {true}
    // protects index 0 alone.
    bool prot = i < protect.size() && protect[i];
    EditManifest(
        home.backups() + "/" + ids[i],
        [&](BackupRecord& r) {
          // Adding i seconds keeps snapshots of equal age apart and in order: ages {40, 40} put
          // index 1 one second after index 0, so "newest" has one answer.
          r.CreatedAt = now - std::chrono::hours(24 * ages_days[i]) + std::chrono::seconds(i);
          r.Protected = prot;
        },
        /*reseal=*/true);
  }
  return ids;
}

std::vector<BackupID> Listed() {
  std::vector<BackupID> out;
  auto listed = List(Bg());
  for (const BackupRecord& r : *listed) out.push_back(r.ID);
  return out;
}

// With both limits set, a snapshot goes when it is past the count and also past the age: in "count
// and age" indexes 2 to 4 are the newest three, and 0 and 1 are over 30 days old. In "all young"
// four are past the count but none past the age, so all stay. A limit of 0 is not applied.
// Protected and named snapshots stay without using up a counted place: "named kept" still keeps 3
// and 4 beside 0.
TEST(BackupsPrune, CountAgeProtectionAndNamedIds) {
  struct Case {
    const char* name;
    std::vector<int> ages;  // oldest first
    std::vector<bool> protect;
    int keep_last;
    int older_than_days;
    std::vector<size_t> keep;  // indexes named by the caller
    std::vector<size_t> removed;
  } cases[] = {
      {"count and age", {40, 40, 1, 1, 1}, {}, 3, 30, {}, {0, 1}},
      {"protected oldest", {40, 40, 1, 1, 1}, {true}, 3, 30, {}, {1}},
      {"all young", {1, 1, 1, 1, 1}, {}, 1, 30, {}, {}},
      {"count only", {5, 4, 3, 2, 1}, {}, 2, 0, {}, {0, 1, 2}},
      {"named kept", {5, 4, 3, 2, 1}, {}, 2, 0, {0}, {1, 2}},
      {"age only", {5, 4, 3, 2, 1}, {}, 0, 3, {}, {0, 1}},
  };
  for (const Case& c : cases) {
    Home home;
    // A keep_last of 0 turns off pruning on commit, so all the case's snapshots are still there
    // when Prune gets the case's own limits.
    zv::testing::WriteFile(home.zolvane() + "/config.yaml", "backups:\n  keep_last: 0\n");
    std::vector<BackupID> ids = TakeAged(home, c.ages, c.protect);
    std::vector<BackupID> keep, want;
    for (size_t k : c.keep) keep.push_back(ids[k]);
    for (size_t r : c.removed) want.push_back(ids[r]);
    // The dry run goes first because it must name the same ids while every snapshot still exists;
    // after the real run there would be nothing left to name.
    PruneResult dry =
        Prune(Bg(), c.keep_last, std::chrono::hours(24 * c.older_than_days), keep, true);
    EXPECT_FALSE(dry.err) << c.name;
    EXPECT_EQ(dry.removed, want) << c.name;
    EXPECT_EQ(Listed().size(), ids.size()) << c.name;
    PruneResult real =
        Prune(Bg(), c.keep_last, std::chrono::hours(24 * c.older_than_days), keep, false);
    EXPECT_FALSE(real.err) << c.name << ": " << real.err.Message();
    EXPECT_EQ(real.removed, want) << c.name;
    EXPECT_EQ(Listed().size(), ids.size() - want.size()) << c.name;
    for (const BackupID& id : want) EXPECT_FALSE(Exists(home.backups() + "/" + id)) << c.name;
  }
}

// With neither limit given, Prune returns before it tidies leftovers or creates its lock file, so
// a half-removed folder stays as it was.
TEST(BackupsPrune, NothingAskedTouchesNothing) {
  Home home;
  ASSERT_FALSE(fsutil::MkdirAll(home.backups() + "/.pruning-20260426T123005Z-deadbeef", 0750));
  PruneResult r = Prune(Bg(), 0, std::chrono::nanoseconds(0), {}, false);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.removed.empty());
  EXPECT_TRUE(Exists(home.backups() + "/.pruning-20260426T123005Z-deadbeef"));
  EXPECT_FALSE(Exists(home.backups() + "/.prune.lock"));
}

TEST(BackupsPrune, DryRunStillReconcilesLeftovers) {
  Home home;
  std::vector<BackupID> ids = TakeAged(home, {2, 1});
  const std::string b = home.backups();
  // The leftover carries the id of a snapshot that is still committed. Only the .pruning- folder
  // may go; the final count of 2 shows that the snapshot itself survived.
  WriteFile(b + "/.pruning-" + ids[0] + "/data/x", "half removed");
  ASSERT_FALSE(fsutil::MkdirAll(b + "/20260101T000000Z-00000000/data", 0750));  // no manifest
  WriteFile(b + "/20260101T000000Z-00000001/manifest.json", "{broken");         // unreadable: stays
  ASSERT_FALSE(fsutil::MkdirAll(b + "/.tmp-dead01/data", 0750));                // ended capture
  // A count of 100 is a real limit, so this is not the nothing-asked case, yet with two snapshots
  // it selects none. What disappears here is tidying, which a dry run does as well.
  PruneResult r = Prune(Bg(), 100, std::chrono::nanoseconds(0), {}, true);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(Exists(b + "/.pruning-" + ids[0]));
  EXPECT_FALSE(Exists(b + "/20260101T000000Z-00000000"));
  EXPECT_TRUE(Exists(b + "/20260101T000000Z-00000001"));
  EXPECT_FALSE(Exists(b + "/.tmp-dead01"));
  EXPECT_EQ(Listed().size(), 2u);
}

// An empty staging folder nobody locks is a capture killed right after
// making it, unless a capture holds the staging lock: then it may be that
// capture's, not locked yet, and it stays until it is an hour old.
TEST(BackupsPrune, AnEmptyStagingFolderGoesUnlessACaptureIsMakingOne) {
  Home home;
  std::vector<BackupID> ids = TakeAged(home, {2, 1});
  const std::string b = home.backups();
  ASSERT_FALSE(fsutil::MkdirAll(b + "/.tmp-empty1", 0750));
  {
    // The lock is held until this block ends; the same Prune call below then finds the staging
    // lock free and removes the folder.
    auto making = AcquireStagingLock(b, std::chrono::nanoseconds(0));
    ASSERT_TRUE(making.ok());
    PruneResult r = Prune(Bg(), 100, std::chrono::nanoseconds(0), {}, true);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(Exists(b + "/.tmp-empty1"));
  }
  PruneResult r = Prune(Bg(), 100, std::chrono::nanoseconds(0), {}, true);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(Exists(b + "/.tmp-empty1"));
  EXPECT_EQ(Listed().size(), 2u);
}

// Prune needs both the prune lock and the registry lock. Each block holds one of them, so either
// alone must give ErrLockBusy, even when the holder is the same process.
TEST(BackupsPrune, HeldLocksFailAtOnceAndMoveNothing) {
  Home home;
  std::vector<BackupID> ids = TakeAged(home, {3, 2, 1});
  {
    auto held = AcquireNamedLock(kPruneLockName);
    ASSERT_TRUE(held.ok());
    PruneResult r = Prune(Bg(), 1, std::chrono::nanoseconds(0), {}, false);
    EXPECT_TRUE(errors::Is(r.err, ErrLockBusy()));
  }
  {
    auto held = AcquireNamedLock(kRegistryLockName);
    ASSERT_TRUE(held.ok());
    PruneResult r = Prune(Bg(), 1, std::chrono::nanoseconds(0), {}, false);
    EXPECT_TRUE(errors::Is(r.err, ErrLockBusy()));
    EXPECT_TRUE(r.removed.empty());
  }
  // keep_last 1 would have removed two of the three, so a count of 3 shows that both calls stopped
  // before moving anything.
  EXPECT_EQ(Listed().size(), 3u);
}

// Only a non-negative YAML integer under backups is taken, in any notation the parser knows: 0x10
// gives 16 and 1_000 gives 1000. Zero is a value of its own, not a missing one. A quoted "7", a
// negative number, a wrong shape or unparsable text falls back to 20.
TEST(BackupsAutoPrune, KeepLastFromTheUserConfiguration) {
  struct Case {
    const char* yaml;  // nullptr: no file
    int want;
  } cases[] = {
      {nullptr, 20},
      {"backups:\n  keep_last: 5\n", 5},
      {"backups:\n  keep_last: 0\n", 0},
      {"backups:\n  keep_last: -3\n", 20},
      {"backups:\n  keep_last: null\n", 20},
      {"backups:\n  other: 1\n", 20},
      {"backups: [1, 2]\n", 20},
      {"backups:\n  keep_last: \"7\"\n", 20},
      {"backups:\n  keep_last: many\n", 20},
      {"{not: yaml: at all", 20},
      {"backups:\n  keep_last: 0x10\n", 16},
      {"backups:\n  keep_last: 1_000\n", 1000},
      {"? 4:\t:\n", 20},  // the parser library's own destroy path used to crash here
      {"other:\n  keep_last: 3\n", 20},
  };
  for (const Case& c : cases) {
    Home home;
    if (c.yaml) zv::testing::WriteFile(home.zolvane() + "/config.yaml", c.yaml);
    EXPECT_EQ(ResolveAutoPruneKeepLast(), c.want) << (c.yaml ? c.yaml : "(none)");
  }
}

TEST(BackupsAutoPrune, KeepsEverySnapshotOfTheRunAndPrunesOthers) {
  Home home;
  zv::testing::WriteFile(home.zolvane() + "/config.yaml", "backups:\n  keep_last: 3\n");
  WriteFile(home.claude() + "/a.txt", "a");
  // Outside any run: only the newest three stay.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(SnapshotDir(Bg(), home.claude(), {}).ok());
  EXPECT_EQ(Listed().size(), 3u);
  // One run taking five more keeps all of them.
  ctx::Context run = WithRunRetention(Bg());
  std::vector<BackupID> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(*SnapshotDir(run, home.claude(), {}));
  // After the third snapshot of the run the older three are gone. The fourth and fifth exceed
  // keep_last 3 but stay, because the context remembers the ids taken under it.
  std::vector<BackupID> listed = Listed();
  EXPECT_EQ(listed.size(), 5u);
  for (const BackupID& id : taken)
    EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end());
  // The given id comes first and the extra ids next, ahead of those the run remembers.
  std::vector<BackupID> keep = RetainForAutoPrune(run, "x", {"y"});
  EXPECT_EQ(keep.front(), "x");
  EXPECT_EQ(keep[1], "y");
  EXPECT_EQ(keep.size(), 2u + taken.size() + 1);
}

TEST(BackupsAutoPrune, AFailedPruneLeavesTheSnapshotCommitted) {
  Home home;
  zv::testing::WriteFile(home.zolvane() + "/config.yaml", "backups:\n  keep_last: 1\n");
  WriteFile(home.claude() + "/a.txt", "a");
  // Held to the end of the test, so the pruning after both snapshots fails.
  auto held = AcquireNamedLock(kPruneLockName);
  ASSERT_TRUE(held.ok());
  // The warning goes to the process's standard error; catch it in a file.
  std::string caught = home.Join("stderr.txt");
  // Descriptor 2 is saved so it can be put back. The ASSERT checks wait until after that, since
  // one returning early would leave standard error pointing at the file.
  int saved = ::dup(2);
  int fd = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  auto first = SnapshotDir(Bg(), home.claude(), {});
  auto second = SnapshotDir(Bg(), home.claude(), {});
  ::dup2(saved, 2);
  ::close(fd);
  ::close(saved);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // keep_last is 1, so two listed snapshots show that neither was pruned.
  EXPECT_EQ(Listed().size(), 2u);
  EXPECT_EQ(ReadFile(caught),
            "zv: warning: auto-prune failed: backups: lock busy (another zv backups operation in "
            "progress)\n"
            "zv: warning: auto-prune failed: backups: lock busy (another zv backups operation in "
            "progress)\n");
}

}  // namespace
}  // namespace zv::backups
