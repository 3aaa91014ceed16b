/*
 * Runs Collect against a store and reads from its report how it sorted the entries: removed, local
 * only, young or referenced. Entry stages and activates an entry, then backdates its manifest, so
 * no test has to wait for one to grow old. The digests to keep come from the References callback;
 * providers, age, the Prune list and pending journals also decide. One report object serves
 * several calls, and the later checks rely on Collect filling it afresh.
 */
#include "runtime/skillstore/collect.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "runtime/lockhome/lockhome.h"
#include "runtime/skillstore/errors.h"
#include "runtime/skillstore/mode.h"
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
    EXPECT_TRUE(store_->Activate(ctx_, {*t}, {}, {}).ok());
    // Age is judged by the manifest beside the entry's folder, so backdating this one file is
    // enough; the folder itself keeps its fresh time.
    std::string manifest = *store_->EntryDir(t->Digest()) + ".tree.json";
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - hours_ago * 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    EXPECT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return t->Digest();
  }
};

TEST_F(CollectTest, ClassifiesAndRemovesOnlyUnreferencedOldShared) {
  // The age limit lies between 23 and 25 hours. local is as old as shared but stays because its
  // only provider is "local", and pinned stays at 48 hours because it is referenced.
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
  EXPECT_FALSE(report.TxID.empty());
  EXPECT_FALSE(*store_->entryComplete(shared));
  EXPECT_TRUE(store_->Journals()->empty());

  // The same entry survived the run above; naming its digest here is what lets it go.
  opts.Prune = {local};
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  EXPECT_EQ(report.Removed, std::vector<std::string>{local});

  // Prune still names local, which is already gone, and that is no error.
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  EXPECT_TRUE(report.Removed.empty());
  EXPECT_TRUE(report.TxID.empty());  // nothing to remove: no journal
}

TEST_F(CollectTest, RefusesWithoutReferencesAndSparesPendingRemovals) {
  CollectReport report;
  zv::Error err = Collect(*store_, ctx_, {}, &report);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "skillstore: garbage collection needs the lock and receipt references");
  std::string old = Entry("old", {"kit"}, 30);
  Journal gc;
  gc.TxID = std::string(32, '5');
  gc.State = "open";
  gc.Operation = "gc";
  // The entry is 30 hours old and the callback below names nothing, so only this open journal
  // keeps it from removal.
  gc.StoreRemovals = {old};
  ASSERT_FALSE(store_->writeJournal(gc));
  CollectOptions opts;
  opts.References = [](const ctx::Context&) -> Result<std::set<std::string>> {
    return std::set<std::string>{};
  };
  ASSERT_FALSE(Collect(*store_, ctx_, opts, &report));
  EXPECT_EQ(report.Referenced, std::vector<std::string>{old});
  EXPECT_TRUE(report.Removed.empty());
}

}  // namespace
}  // namespace zv::skillstore
