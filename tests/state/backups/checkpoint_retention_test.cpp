/*
 * Exercises checkpoint pruning, release and deletion against small fabricated checkpoints on disk.
 * The helpers turn a day number into an id, write a checkpoint folder for it and turn returned ids
 * back into days, so expectations read as plain dates. The pruning and deletion calls receive no
 * path, so a Home has to be alive before they run. A table covers which checkpoints survive a
 * prune; the later tests cover a release between two prunes, the leftovers a deletion clears, and
 * a held lock.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "state/backups/checkpoint_restore.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// One checkpoint of a retention scenario. Ids sort by day, so a larger day
// is newer.
struct Ckpt {
  int day;
  const char* purpose;  // "manual", "pre-upgrade" (legacy layout), "pre-upgrade-ssot", "pre-rollback"
  // Written into checkpoint.json, unlike released, which becomes a separate marker file beside it.
  bool protect = false;
  bool released = false;
};

// Fixed-width fields make string order equal day order: day 7 becomes 20260107T000000Z-00000007.
// The suffix repeats the day in hexadecimal, so day 10 ends in 0000000a.
std::string IdOf(int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "202601%02dT000000Z-%08x", day, day);
  return buf;
}

void Put(const Home& home, const Ckpt& c) {
  std::string id = IdOf(c.day);
  std::string purpose = c.purpose, layout = "ssot";
  // The layout has to be chosen before the next line, which rewrites pre-upgrade-ssot to the very
  // value tested here. Swapping the two would turn the ssot variant into a legacy one.
  if (purpose == "pre-upgrade") layout = "legacy";
  if (purpose == "pre-upgrade-ssot") purpose = "pre-upgrade";
  char created[32];
  std::snprintf(created, sizeof created, "2026-01-%02dT00:00:00Z", c.day);
  std::string dir = home.backups() + "/checkpoints/" + id;
  WriteFile(dir + "/checkpoint.json",
            "{\"format\":\"zolvane.checkpoint\",\"format_version\":1,\"id\":\"" + id +
                "\",\"created_at\":\"" + created + "\",\"purpose\":\"" + purpose +
                "\",\"scope\":\"lean\"," + (c.protect ? "\"protected\":true," : "") +
                "\"platform\":{\"goos\":\"linux\",\"goarch\":\"amd64\"},\"provenance\":{"
                "\"producer\":\"zv\",\"zolvane_home\":\"\"},\"roots\":[],\"entries\":[],"
                "\"restoration\":{\"layout\":\"" +
                layout +
                "\",\"goos\":\"linux\",\"goarch\":\"amd64\"},\"stats\":{\"source_bytes\":0,"
                "\"files\":0,\"symlinks\":0,\"databases\":0,\"secret_files\":0,\"duration_ms\":0},"
                "\"metadata_sha256\":\"" +
                std::string(64, '0') + "\"}");
  WriteFile(dir + "/archive.tar.zst", "archive");
  if (c.released) WriteFile(dir + "/released", "released\n");
}

// Characters 6 and 7 of an id hold the day, so 20260106T000000Z-00000006 yields "06". The order of
// the ids is kept, which lets callers check newest first.
std::vector<std::string> Days(const std::vector<BackupID>& ids) {
  std::vector<std::string> out;
  for (const BackupID& id : ids) out.push_back(id.substr(6, 2));
  return out;
}

TEST(CheckpointRetention, DecidesWhatToDelete) {
  // In the first row day 7 fills the single place, day 4 stays as the newest pre-rollback, day 2
  // as protected and day 1 as the legacy upgrade source, leaving 6, 5 and 3 to delete.
  struct Case {
    const char* name;
    std::vector<Ckpt> ckpts;
    int keep_last;
    bool release;
    // An id listed here takes one of the keep_last places unless it is protected or guarded
    // anyway. With keep_last 2 and day 1 kept out of three manual ones, days 3 and 1 stay and day
    // 2 goes.
    std::vector<int> keep;
    std::vector<std::string> deleted;  // days, newest first
  } cases[] = {
      {"keep-last 1 keeps the newest ordinary one besides the guarded",
       {{1, "pre-upgrade"}, {2, "manual", true}, {3, "pre-rollback"}, {4, "pre-rollback"},
        {5, "manual"}, {6, "manual"}, {7, "manual"}},
       1, false, {}, {"06", "05", "03"}},
      {"keep-last 0 behaves as 1", {{1, "manual"}, {2, "manual"}, {3, "manual"}}, 0, false, {},
       {"02", "01"}},
      {"a negative keep-last behaves as 1", {{1, "manual"}, {2, "manual"}}, -3, false, {}, {"01"}},
      {"kept ids use up the budget", {{1, "manual"}, {2, "manual"}, {3, "manual"}}, 2, false,
       {1}, {"02"}},
      {"a kept id that is protected does not",
       {{1, "manual", true}, {2, "manual"}, {3, "manual"}, {4, "manual"}}, 2, false, {1},
       {"02"}},
      {"a kept id that is guarded does not",
       {{1, "pre-rollback"}, {2, "manual"}, {3, "manual"}, {4, "manual"}}, 2, false, {1},
       {"02"}},
      {"releasing the source lets it go",
       {{1, "pre-upgrade"}, {2, "manual"}, {3, "manual"}}, 1, true, {}, {"02", "01"}},
      {"a released source is not guarded; the next older legacy one is",
       {{1, "pre-upgrade"}, {2, "pre-upgrade", false, true}, {3, "manual"}}, 1, false, {},
       {"02"}},
      {"a pre-upgrade checkpoint of the skill-store layout is never the source",
       {{1, "pre-upgrade"}, {2, "pre-upgrade-ssot"}, {3, "manual"}}, 1, false, {}, {"02"}},
      {"a released pre-rollback checkpoint is not the guarded one",
       {{1, "pre-rollback"}, {2, "pre-rollback", false, true}, {3, "manual"}}, 1, false, {},
       {"02"}},
      {"nothing to prune", {}, 1, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    for (const Ckpt& k : c.ckpts) Put(home, k);
    std::vector<BackupID> keep;
    for (int d : c.keep) keep.push_back(IdOf(d));
    std::vector<BackupID> dry, real;
    // The dry run has to come first, since the real one changes the store. Both must report the
    // same ids in the same order.
    ASSERT_FALSE(PruneCheckpoints(Bg(), c.keep_last, c.release, keep, true, &dry));
    EXPECT_EQ(Days(dry), c.deleted);
    EXPECT_EQ(ListCheckpoints()->size(), c.ckpts.size());  // a dry run deletes nothing
    ASSERT_FALSE(PruneCheckpoints(Bg(), c.keep_last, c.release, keep, false, &real));
    EXPECT_EQ(real, dry);
    // Checks the disk in both directions: reported ids are gone, and unreported ones are still
    // there.
    for (const Ckpt& k : c.ckpts) {
      bool gone = std::find(real.begin(), real.end(), IdOf(k.day)) != real.end();
      EXPECT_EQ(IsCheckpoint(IdOf(k.day)), !gone) << k.day;
    }
  }
}

TEST(CheckpointRetention, ReleasingTheSourceMovesTheGuardToTheNextOlder) {
  Home home;
  for (const Ckpt& k : std::vector<Ckpt>{{1, "pre-upgrade"}, {2, "pre-upgrade"}, {3, "manual"}})
    Put(home, k);
  std::vector<BackupID> deleted;
  // Day 3 is the newest and day 2 the guarded source, so the older legacy checkpoint of day 1 is
  // deleted.
  ASSERT_FALSE(PruneCheckpoints(Bg(), 1, false, {}, false, &deleted));
  EXPECT_EQ(Days(deleted), std::vector<std::string>{"01"});
  ASSERT_FALSE(ReleaseCheckpoint(IdOf(2)));
  // Day 1 was deleted by the first prune, so it is written again to give the guard an older
  // checkpoint to move to.
  Put(home, {1, "pre-upgrade"});
  Put(home, {4, "manual"});
  ASSERT_FALSE(PruneCheckpoints(Bg(), 1, false, {}, false, &deleted));
  // Day 4 takes the single place and day 1 is now guarded. The vector is reused, so the prune must
  // replace its contents: the earlier "01" may not reappear.
  EXPECT_EQ(Days(deleted), (std::vector<std::string>{"03", "02"}));
  EXPECT_TRUE(IsCheckpoint(IdOf(1)));
  EXPECT_TRUE(IsCheckpoint(IdOf(4)));
}

TEST(CheckpointRetention, DeletionDropsKeyAndStageAndToleratesAMissingCheckpoint) {
  Home home;
  Put(home, {1, "manual"});
  std::string root = home.backups() + "/checkpoints";
  std::string id = IdOf(1);
  WriteFile(root + "/.keys/" + id + ".key", "key");
  WriteFile(root + "/.restore-" + id + "/journal.json", "{}");
  WriteFile(root + "/.pruning-" + id + "/left", "from an interrupted deletion");
  ASSERT_FALSE(DeleteCheckpoint(id));
  // The shared key folder itself stays; the checkpoint, its restore stage and the half-deleted
  // folder are gone.
  EXPECT_EQ(Names(root), std::vector<std::string>{".keys"});
  EXPECT_TRUE(Names(root + "/.keys").empty());

  // Already gone: success, and a key file of that id stays.
  WriteFile(root + "/.keys/" + id + ".key", "key");
  ASSERT_FALSE(DeleteCheckpoint(id));
  EXPECT_TRUE(Exists(root + "/.keys/" + id + ".key"));
  // A malformed id is an error, unlike a well-formed id with no checkpoint behind it.
  EXPECT_TRUE(errors::Is(DeleteCheckpoint("not-an-id"), ErrInvalidBackupID()));
}

TEST(CheckpointRetention, ABusyLockPrunesNothing) {
  Home home;
  Put(home, {1, "manual"});
  Put(home, {2, "manual"});
  // The lock is held by this same process, so the prune must report it as busy rather than wait or
  // go ahead. Without the lock, day 1 would be deleted here.
  auto held = AcquireNamedLock(kCheckpointLockName);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  std::vector<BackupID> deleted;
  Error e = PruneCheckpoints(Bg(), 1, false, {}, false, &deleted);
  const CheckpointError* ce = AsCheckpointError(e);
  ASSERT_NE(ce, nullptr) << e.Message();
  EXPECT_EQ(ce->Code, "checkpoint.lock_busy");
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(IsCheckpoint(IdOf(1)));
}

}  // namespace
}  // namespace zv::backups
