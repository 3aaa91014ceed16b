// Damaged store entries are moved aside, never deleted.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/lockhome/lockhome.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/store.h"
#include "support/dirlist.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ListNames;
using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

class StoreQuarantineTest : public zv::testing::SkillStoreTest {
 protected:
  // Stages the same bytes on each call, so each tree has the same digest. The tests rely on this
  // to publish an entry again under the digest that was damaged.
  StagedTree Stage() {
    auto t = store_->StageTree(ctx_, "", {"vendra"}, [](const std::string& dir) -> zv::Error {
      WriteFile(dir + "/SKILL.md", "the skill\n");
      return {};
    });
    EXPECT_TRUE(t.ok());
    return *t;
  }
};

TEST_F(StoreQuarantineTest, CorruptEntryIsQuarantinedAndPublishedAgain) {
  StagedTree first = Stage();
  ASSERT_TRUE(store_->Activate(ctx_, {first}, {}, {}).ok());
  std::string dir = *store_->EntryDir(first.Digest());
  // "sha256:" is seven characters long, and the hex after it is the name used for the entry on
  // disk.
  std::string hex = first.Digest().substr(7);
  ::chmod((dir + "/SKILL.md").c_str(), 0644);
  // The directory keeps its name while its content changes, so the entry no longer matches its
  // digest.
  WriteFile(dir + "/SKILL.md", "tampered\n");

  // Activation finds the damaged entry in its way, moves it aside and publishes the staged copy.
  // The one digest therefore appears both as quarantined and as created.
  auto res = store_->Activate(ctx_, {Stage()}, {}, {});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->Quarantined, std::vector<std::string>{first.Digest()});
  EXPECT_EQ(res->CreatedEntries, std::vector<std::string>{first.Digest()});
  EXPECT_TRUE(store_->VerifyEntry(ctx_, first.Digest()).ok());
  std::string q = home_ + "/store/quarantine";
  // The number after the hex tells copies of one digest apart. A copy holds the moved tree and its
  // manifest, tree.json, with the damaged bytes kept as they were.
  EXPECT_EQ(ListNames(q), std::vector<std::string>{hex + ".1"});
  EXPECT_EQ(ListNames(q + "/" + hex + ".1"), (std::vector<std::string>{"tree", "tree.json"}));
  EXPECT_EQ(ReadFile(q + "/" + hex + ".1/tree/SKILL.md"), "tampered\n");

  // A second quarantine of the same digest keeps only the newest copy.
  ASSERT_FALSE(store_->QuarantineEntry(first.Digest()));
  // This time the republished entry is moved. Numbering goes on to .2 while .1 is dropped, and the
  // digest is left without a complete entry in the store.
  EXPECT_EQ(ListNames(q), std::vector<std::string>{hex + ".2"});
  EXPECT_FALSE(*store_->EntryComplete(first.Digest()));
}

TEST_F(StoreQuarantineTest, InterruptedMovesAreFinished) {
  StagedTree t = Stage();
  ASSERT_TRUE(store_->Activate(ctx_, {t}, {}, {}).ok());
  std::string hex = t.Digest().substr(7);
  std::string entries = home_ + "/store/sha256";
  std::string q = home_ + "/store/quarantine";
  // The tree moved, the manifest not yet.
  ASSERT_EQ(::mkdir(q.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((q + "/" + hex + ".1").c_str(), 0755), 0);
  // Renaming only the tree leaves its manifest behind in the entries directory, as a stop between
  // the two moves would. CompleteQuarantine must bring the manifest over to sit beside the tree.
  ASSERT_EQ(::rename((entries + "/" + hex).c_str(), (q + "/" + hex + ".1/tree").c_str()), 0);
  // A copy made but nothing moved into it, and names that are not copies.
  ASSERT_EQ(::mkdir((q + "/" + std::string(64, 'e') + ".3").c_str(), 0755), 0);
  // Copy numbers start at 1 and have no sign or leading zero. These names fail that form, so the
  // pass must leave them alone even though they are empty like the copy above.
  for (const std::string& odd : {hex + ".0", hex + ".01", hex + ".+1", hex, std::string("notes")})
    ASSERT_EQ(::mkdir((q + "/" + odd).c_str(), 0755), 0);

  ASSERT_FALSE(store_->CompleteQuarantine());
  EXPECT_EQ(ListNames(q + "/" + hex + ".1"), (std::vector<std::string>{"tree", "tree.json"}));
  EXPECT_TRUE(ListNames(entries).empty());
  std::vector<std::string> left = ListNames(q);
  // The empty copy has nothing to finish and is removed.
  EXPECT_EQ(std::count(left.begin(), left.end(), std::string(64, 'e') + ".3"), 0);
  EXPECT_EQ(left.size(), 6u);  // the finished copy and the five other names
}

}  // namespace
}  // namespace zv::skillstore
