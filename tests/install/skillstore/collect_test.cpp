/*
 * Runs garbage collection against a store in a private home and checks which entries and
 * quarantined copies it takes away. Entries are staged and activated, then file times are set
 * back, so that age can be tested without waiting. Collect learns which digests are in use from
 * the References callback and sorts what it finds into the lists of a CollectReport, which the
 * tests compare with exact values.
 */
#include "install/skillstore/collect.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/lockhome/lockhome.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "support/dirlist.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ScopedHome;
using zv::testing::WriteFile;

class CollectTest : public zv::testing::SkillStoreTest {
 protected:
  // A published entry whose manifest was written hours_ago.
  std::string Entry(const std::string& content, std::vector<std::string> providers, int hours_ago) {
    auto t = store_->StageTree(ctx_, "", providers, [&](const std::string& dir) -> zv::Error {
      WriteFile(dir + "/SKILL.md", content);
      return {};
    });
    EXPECT_TRUE(t.ok());
    // Activated without changes or roots, so nothing is projected; whether the entry counts as in
    // use is left to the test's References callback.
    EXPECT_TRUE(store_->Activate(ctx_, {*t}, {}, {}).ok());
    // The manifest lies beside the entry folder and its modification time stands for the entry's
    // age. Activate publishes it, so the time has to be set afterwards.
    std::string manifest = *store_->EntryDir(t->Digest()) + ".tree.json";
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - hours_ago * 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    EXPECT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return t->Digest();
  }
};

TEST_F(CollectTest, ClassifiesAndRemovesOnlyUnreferencedOldShared) {
  // The ages lie on both sides of the default 24 h: 25 h is old enough, 23 h is not. The shared
  // entry lists kit besides local, so it isn't held back as local-only, and pinned is 48 h old, so
  // its reference alone keeps it.
  std::string shared = Entry("shared", {"kit", "local"}, 25);
  std::string local = Entry("local", {"local"}, 25);
  std::string young = Entry("young", {"kit"}, 23);
  std::string pinned = Entry("pinned", {"vendra"}, 48);
  CollectOptions opts;
  opts.References = [&](const ctx::Context&) -> Result<std::set<std::string>> {
    return std::set<std::string>{pinned};
  };
  CollectReport report;
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  EXPECT_EQ(report.Removed, std::vector<std::string>{shared});
  EXPECT_EQ(report.LocalOnly, std::vector<std::string>{local});
  EXPECT_EQ(report.Young, std::vector<std::string>{young});
  EXPECT_EQ(report.Referenced, std::vector<std::string>{pinned});
  // A transaction id shows that the removal went through a journal; the empty listing below shows
  // that the journal was cleared afterwards.
  EXPECT_FALSE(report.TxID.empty());
  EXPECT_FALSE(*store_->EntryComplete(shared));
  EXPECT_TRUE(store_->Journals()->empty());

  // Same entry at the same age as before: naming its digest in Prune is what allows a local-only
  // entry to go.
  opts.Prune = {local};
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  EXPECT_EQ(report.Removed, std::vector<std::string>{local});

  // Prune still names the digest just removed, which is not an error.
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  EXPECT_TRUE(report.Removed.empty());
  EXPECT_TRUE(report.TxID.empty());  // nothing to remove: no journal
}

TEST_F(CollectTest, RefusesWithoutReferencesAndSparesPendingRemovals) {
  CollectReport report;
  zv::Error err = Collect(*store_, ctx_, {}, &report);
  ASSERT_TRUE(err);
  // Without the callback nothing tells which entries are in use, so Collect fails instead of
  // taking them all for unused. An empty set, as returned further down, is a valid answer.
  EXPECT_EQ(err.Message(), "skillstore: garbage collection needs the lock and receipt references");
  // At 30 h and with provider kit this entry would be removed, were it not named in the open gc
  // journal written below.
  std::string old = Entry("old", {"kit"}, 30);
  Journal gc;
  gc.TxID = std::string(32, '5');
  gc.State = "open";
  gc.Operation = "gc";
  gc.StoreRemovals = {old};
  ASSERT_FALSE(store_->WriteJournal(gc));
  CollectOptions opts;
  opts.References = [](const ctx::Context&) -> Result<std::set<std::string>> {
    return std::set<std::string>{};
  };
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  // Listed as referenced although the callback returned nothing: the pending removal in the
  // journal counts as a reference.
  EXPECT_EQ(report.Referenced, std::vector<std::string>{old});
  EXPECT_TRUE(report.Removed.empty());
}

// A quarantined copy stays for the grace period after its folder last
// changed and goes with the first collection after it; names that are not
// copies stay whatever their age.
TEST_F(CollectTest, QuarantinedCopiesAgeOutAfterTheGracePeriod) {
  std::string fresh = Entry("fresh", {"kit"}, 0);
  std::string stale = Entry("stale", {"kit"}, 0);
  ASSERT_FALSE(store_->QuarantineEntry(fresh));
  ASSERT_FALSE(store_->QuarantineEntry(stale));
  std::string q = home_ + "/store/quarantine";
  // Dropping the 7 characters of "sha256:" leaves the hex digest; a copy's folder is that plus a
  // dot and a number, here 1 for the first.
  std::string freshCopy = fresh.substr(7) + ".1", staleCopy = stale.substr(7) + ".1";
  // Near misses of a copy's name: no digest at all, number 0, and a 25-digit number, which doesn't
  // fit in 64 bits.
  std::vector<std::string> odd = {"notes", stale.substr(7) + ".0",
                                  stale.substr(7) + "." + std::string(25, '9')};
  for (const std::string& name : odd) ASSERT_EQ(::mkdir((q + "/" + name).c_str(), 0755), 0);
  time_t now = ::time(nullptr);
  auto age = [&](const std::string& name, int hours) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = now - hours * 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (q + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  age(staleCopy, 30);
  for (const std::string& name : odd) age(name, 1000);

  CollectOptions opts;
  opts.References = [](const ctx::Context&) -> Result<std::set<std::string>> {
    return std::set<std::string>{};
  };
  // The clock is called after at() has returned, so it must capture hours_later by value.
  auto at = [&](int hours_later) {
    return [=] { return std::chrono::system_clock::from_time_t(now + hours_later * 3600); };
  };
  CollectReport report;
  opts.Now = at(0);
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  EXPECT_EQ(report.QuarantineRemoved, std::vector<std::string>{staleCopy});
  EXPECT_FALSE(zv::testing::PathExists(q + "/" + staleCopy));
  EXPECT_EQ(zv::testing::ReadFile(q + "/" + freshCopy + "/tree/SKILL.md"), "fresh");

  opts.Now = at(23);  // still within the default 24 h
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  EXPECT_TRUE(report.QuarantineRemoved.empty());
  EXPECT_TRUE(zv::testing::PathExists(q + "/" + freshCopy + "/tree.json"));

  // The copy that survived at 23 h goes at 3 h, because 3 h is past the 2 h given here.
  opts.Now = at(3);  // a shorter grace period given by the caller
  opts.GracePeriod = std::chrono::hours(2);
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  EXPECT_EQ(report.QuarantineRemoved, std::vector<std::string>{freshCopy});
  std::vector<std::string> left = zv::testing::ListNames(q);
  // The vectors are compared in order, so the expected names are sorted first.
  std::sort(odd.begin(), odd.end());
  EXPECT_EQ(left, odd);
}

}  // namespace
}  // namespace zv::skillstore
