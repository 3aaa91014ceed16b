/*
 * Checks the swap of one settings file for new bytes, where the original is moved aside under a
 * derived private name, and the recovery that runs after such a swap was cut short. The fixture
 * writes the file and records its hash, filesystem identity and inode in one planned operation; a
 * test then changes the disk, injects a fault or kills a child process, and calls the swap or the
 * recovery with that record. Bytes and inode are both compared, since a copy with equal bytes is
 * not the original file. Loops whose cases change the tree remove the root and call SetUp again,
 * because the record fits one file only.
 */
#include "state/migrate/legacyswap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "state/migrate/legacybound.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/paths.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/killpoint.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

constexpr std::string_view kPre = "{\"hooks\": {\"legacy\": true}}\n";
constexpr std::string_view kPost = "{}\n";

// Uses lstat, so a symbolic link would give its own inode and not its target's. A path that can't
// be read gives 0, so two missing files compare equal; the callers check the content as well.
uint64_t Inode(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// A Claude Code home with one settings file below a folder, planned.
class LeafSwapTest : public ::testing::Test {
 public:
  // Also called by hand between the rounds of a loop. The file has to be on disk before the
  // identity is captured and the inode is read.
  void SetUp() override {
    // The temp path may itself run through a symbolic link on some systems. Resolving it first
    // means that the only links below it are those a test makes.
    root_ = fs::canonical(tmp_.path()).string() + "/claude";
    fs::create_directories(root_ + "/conf");
    file_ = root_ + "/conf/settings.json";
    WriteFile(file_, std::string(kPre));
    // TombstoneSwapRefusalsLeaveThePreimage spells this id out again to derive the staging name,
    // so the two must stay equal.
    plan_.PlanID = std::string(64, 'e');
    op_.Op = "neutralize";
    op_.Runtime = "claude-code";
    op_.Scope = "global";
    op_.Root = root_;
    op_.TrustedRoot = root_;
    op_.ArtifactKind = "settings";
    op_.ArtifactPath = file_;
    op_.PreimageSHA256 = digest::Sha256Hex(kPre);
    op_.FilesystemIdentity =
        CaptureLegacyFilesystemIdentity("claude-code", "global", root_, file_, root_);
    ASSERT_EQ(op_.FilesystemIdentity->Status, "verified") << op_.FilesystemIdentity->Reason;
    inode_ = Inode(file_);
  }
  std::string Leaf(const std::string& name) const { return root_ + "/conf/" + name; }
  // Both private names are keyed by the plan id and the path relative to the root, with slashes.
  // An absolute path here would give another name, and the checks for leftovers would look at a
  // file that never exists.
  std::string Preserved() const { return LegacyConfigPreservedLeaf(plan_.PlanID, "conf/settings.json"); }
  std::string Staging() const { return LegacyConfigTempLeaf(plan_.PlanID, "conf/settings.json"); }
  // Sorted because directory iteration has no fixed order and the results are compared as whole
  // lists.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/conf"))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The preimage is back under its own name, the same file, and nothing
  // private is left beside it.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(file_), kPre);
    EXPECT_EQ(Inode(file_), inode_);
    EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
  }
  fsutil::Root Parent() { return OpenLegacyAbsoluteRootNoFollow(root_ + "/conf").value(); }

  TempDir tmp_;
  std::string root_, file_;
  LegacyPlan plan_;
  LegacyOperation op_;
  uint64_t inode_ = 0;
};

TEST(LegacyLeafNames, DeriveFromPlanAndSlashedPath) {
  const std::string id(64, 'a');
  const std::string pre = LegacyPreservedPreimageLeaf(id, "hooks\\a.sh");
  // Backslashes are turned into slashes before hashing, so both spellings of one path find the
  // same leaf.
  EXPECT_EQ(pre, LegacyPreservedPreimageLeaf(id, "hooks/a.sh"));
  // The name is a prefix and the first 16 hex digits of the hash over id, a zero byte and path.
  // The zero byte keeps the parts apart: without it "ab" with "c" would hash like "a" with "bc".
  // It is built as a one-character string because a plain "\0" literal would append nothing.
  EXPECT_EQ(pre, ".zolvane-preserved-" + digest::Sha256Hex(id + std::string(1, '\0') + "hooks/a.sh").substr(0, 16));
  EXPECT_EQ(LegacyTombstoneTempLeaf(id, "x"),
            ".zolvane-tombstone-" +
                digest::Sha256Hex("temp" + std::string(1, '\0') + id + std::string(1, '\0') + "x")
                    .substr(0, 16));
  // A set drops duplicates, so a size of five proves that the five kinds of leaf differ for one
  // plan and path. They share a folder, and a clash would let one kind be taken for another.
  const std::set<std::string> all = {
      LegacyPreservedPreimageLeaf(id, "x"), LegacyTombstoneTempLeaf(id, "x"),
      LegacyConfigPreservedLeaf(id, "x"), LegacyConfigTempLeaf(id, "x"),
      LegacyInterruptedRecoveryLeaf(id, "x")};
  EXPECT_EQ(all.size(), 5u);
  EXPECT_NE(LegacyConfigTempLeaf(id, "x"), LegacyConfigTempLeaf(std::string(64, 'b'), "x"));
}

TEST_F(LeafSwapTest, BoundedReadAtTheLimit) {
  const std::string big = tmp_.Join("big");
  {
    // The inner scope frees this buffer before the read below fills another of the same size.
    std::string data(static_cast<size_t>(kLegacyLeafReadLimit), 'x');
    WriteFile(big, data);
  }
  auto f = fsutil::OpenRead(big, true);
  ASSERT_TRUE(f.ok());
  // The second argument is the size the caller saw earlier. It may equal the limit, as here, and
  // must match what the file really holds.
  auto all = ReadOpenedLegacyFile(*f, kLegacyLeafReadLimit);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->size(), static_cast<size_t>(kLegacyLeafReadLimit));
  // This size is both over the limit and wrong for the file; the limit error is the one reported.
  auto over = ReadOpenedLegacyFile(*f, kLegacyLeafReadLimit + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "file exceeds the size limit");
  // Grown since the look: the size told no longer holds.
  auto grown = ReadOpenedLegacyFile(*f, 10);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().Message(), "file size changed while reading");
}

TEST_F(LeafSwapTest, TombstoneSwapKeepsThePreimageBeside) {
  fsutil::Root parent = Parent();
  // The handle stays tied to the file itself, so it still refers to the preimage after the swap
  // has moved it to its preserved name.
  auto pre = fsutil::OpenFileNoFollow(parent, "settings.json");
  ASSERT_TRUE(pre.ok());
  auto r = ReplaceLegacyLeafWithTombstone(parent, pre->file, "settings.json", plan_.PlanID,
                                          "conf/settings.json", op_.PreimageSHA256, "tomb\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(file_), "tomb\n");
  EXPECT_EQ(Inode(file_), r->Installed.ino);
  EXPECT_EQ(ReadFile(Leaf(r->PreservedLeaf)), kPre);
  // The same inode under the new name shows that the preimage was renamed, not copied.
  EXPECT_EQ(Inode(Leaf(r->PreservedLeaf)), inode_);
  EXPECT_EQ(Names().size(), 2u);  // no staging left
  // A second swap is blocked by the preserved leaf before anything is made.
  auto again = ReplaceLegacyLeafWithTombstone(parent, pre->file, "settings.json", plan_.PlanID,
                                              "conf/settings.json", op_.PreimageSHA256, "t\n");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "preserved preimage path already exists");
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(LeafSwapTest, TombstoneSwapRefusalsLeaveThePreimage) {
  // The text in want is searched for within the error message, so a message may carry more around
  // it.
  struct Case {
    const char* name;
    std::function<void(LeafSwapTest&)> setup;
    std::string want;
  };
  const std::string staging = LegacyTombstoneTempLeaf(std::string(64, 'e'), "conf/settings.json");
  const Case cases[] = {
      {"edited after planning",
       [](LeafSwapTest& t) { WriteFile(t.file_, "{\"edited\": 1}\n"); }, "content preimage changed before namespace mutation"},
      {"second hard link",
       [](LeafSwapTest& t) { fs::create_hard_link(t.file_, t.tmp_.Join("alias")); },
       "content preimage gained unsafe aliases: link count is 2, want 1"},
      {"staging with other bytes",
       [staging](LeafSwapTest& t) { WriteFile(t.Leaf(staging), "other"); },
       "tombstone staging path is occupied"},
      {"fail while staged", [](LeafSwapTest&) {}, "fault: injected failure"},
      {"fail after the preimage moved", [](LeafSwapTest&) {}, "fault: injected failure"},
      {"fail after the tombstone moved in", [](LeafSwapTest&) {}, "fault: injected failure"},
  };
  // Matched to the cases by index, so a new case needs an entry here too. An empty string means no
  // fault: the first three cases fail through their setup, the last three through the named point.
  const char* faults[] = {"", "", "", "migrate.leafswap.staged=fail",
                          "migrate.leafswap.preserved=fail", "migrate.leafswap.installed=fail"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    fs::remove_all(root_);
    // The alias lies beside the root, so removing the root does not remove it. Removing a path
    // that isn't there is no error, so rounds without an alias pass.
    fs::remove(tmp_.Join("alias"));
    SetUp();
    cases[i].setup(*this);
    // Read after the setup, because the first case edits the file: what must survive is the edited
    // text there, and the planned bytes in the other rounds.
    const std::string want_pre = ReadFile(file_);
    // Lives for one round, so a fault set for one case can't fire in the next.
    std::optional<zv::testing::ScopedFault> fault;
    if (*faults[i] != '\0') fault.emplace(faults[i]);
    // Opened anew in each round, since the folder an earlier handle refers to has been removed.
    fsutil::Root parent = Parent();
    auto pre = fsutil::OpenFileNoFollow(parent, "settings.json");
    ASSERT_TRUE(pre.ok());
    auto r = ReplaceLegacyLeafWithTombstone(parent, pre->file, "settings.json", plan_.PlanID,
                                            "conf/settings.json", op_.PreimageSHA256, "tomb\n");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(cases[i].want), std::string::npos) << r.error().Message();
    EXPECT_EQ(ReadFile(file_), want_pre);
    EXPECT_EQ(Inode(file_), inode_);
    for (const auto& n : Names())
      EXPECT_TRUE(n == "settings.json" || n == staging) << n;
    // Only a staging file with foreign bytes may stay, as it isn't the swap's to delete. What the
    // swap staged itself must be gone after a failure.
    if (std::string(cases[i].name) != "staging with other bytes") {
      EXPECT_FALSE(fs::exists(Leaf(staging)));
    }
  }
}

TEST_F(LeafSwapTest, LeftoverStagingWithTheSameBytesIsReused) {
  // The counterpart of the case with other bytes: the name is the same, but the content equals the
  // tombstone passed below, so the swap goes ahead.
  WriteFile(Leaf(LegacyTombstoneTempLeaf(plan_.PlanID, "conf/settings.json")), "tomb\n");
  fsutil::Root parent = Parent();
  auto pre = fsutil::OpenFileNoFollow(parent, "settings.json");
  ASSERT_TRUE(pre.ok());
  auto r = ReplaceLegacyLeafWithTombstone(parent, pre->file, "settings.json", plan_.PlanID,
                                          "conf/settings.json", op_.PreimageSHA256, "tomb\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(file_), "tomb\n");
}

TEST_F(LeafSwapTest, ConfigSwapInstallsThePostimage) {
  // An Error that holds a failure converts to true, so false means success.
  ASSERT_FALSE(ReplaceLegacyConfigWithPostimage(kPost, plan_, op_));
  EXPECT_EQ(ReadFile(file_), kPost);
  EXPECT_EQ(ReadFile(Leaf(Preserved())), kPre);
  EXPECT_EQ(Inode(Leaf(Preserved())), inode_);
  EXPECT_FALSE(fs::exists(Leaf(Staging())));
  // Run again: the preserved leaf blocks it and nothing changes.
  Error again = ReplaceLegacyConfigWithPostimage(kPost, plan_, op_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(errors::Is(again, ErrPlanStale()));
  EXPECT_EQ(ReadFile(file_), kPost);
}

TEST_F(LeafSwapTest, ConfigSwapFailingAtAnyStepLeavesThePreimage) {
  // The tree is not rebuilt between rounds. Each failed swap must put back the very same file, or
  // the recorded identity would no longer fit in the next round.
  for (const char* point :
       {"migrate.configswap.staged", "migrate.configswap.preserved", "migrate.configswap.installed"}) {
    SCOPED_TRACE(point);
    zv::testing::ScopedFault fault(std::string(point) + "=fail");
    Error err = ReplaceLegacyConfigWithPostimage(kPost, plan_, op_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
    // For the last point the postimage already stands under the real name, so the undo has to take
    // it out before the preserved file can return.
    ExpectUntouched();
  }
}

TEST_F(LeafSwapTest, ConfigSwapRefusesAChangedPath) {
  struct Case {
    const char* name;
    std::function<void(LeafSwapTest&)> change;
  };
  const Case cases[] = {
      {"edited", [](LeafSwapTest& t) { WriteFile(t.file_, "{\"edited\": 1}\n"); }},
      {"root swapped for a link",
       [](LeafSwapTest& t) {
         // The file reached through the link has the planned bytes and inode; only the path to it
         // has changed.
         fs::rename(t.root_, t.root_ + ".real");
         fs::create_directory_symlink(t.root_ + ".real", t.root_);
       }},
      {"replaced by another inode",
       [](LeafSwapTest& t) {
         // The bytes match the planned hash, so only the identity can tell the files apart.
         // Writing the new file while the old one still exists makes sure that their inode numbers
         // differ.
         WriteFile(t.file_ + ".new", std::string(kPre));
         fs::rename(t.file_ + ".new", t.file_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After the link case the root is a symbolic link, and remove_all deletes the link without
    // following it. The real folder therefore needs a removal of its own.
    fs::remove_all(root_ + ".real");
    fs::remove_all(root_);
    SetUp();
    c.change(*this);
    const std::string before = ReadFile(file_);
    Error err = ReplaceLegacyConfigWithPostimage(kPost, plan_, op_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrPlanStale())) << err.Message();
    EXPECT_EQ(ReadFile(file_), before);
    EXPECT_FALSE(fs::exists(Leaf(Preserved())));
    EXPECT_FALSE(fs::exists(Leaf(Staging())));
  }
}

// Killed at each step of the swap, the next run's recovery never loses the
// preimage: before the move it is untouched, between the moves it goes
// back, after the install the finished swap is kept with the preimage
// beside it.
TEST_F(LeafSwapTest, CrashAtEveryStepThenRecovery) {
  // Round n kills the child at the nth fault point it passes. The loop ends with the first round
  // in which the child runs to its end.
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(root_);
    SetUp();
    const std::string note = tmp_.Join("point");
    // Otherwise a child that died before writing its note would be reported under the point of an
    // earlier round.
    fs::remove(note);
    auto status = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n, {.note = note});
      return ReplaceLegacyConfigWithPostimage(kPost, plan_, op_) ? 1 : 0;
    });
    if (!status.signaled) {
      EXPECT_EQ(status.exit_code, 0);
      // With exactly three points, rounds 1 to 3 are killed and round 4 finishes, so 4 is the
      // lowest value allowed. This keeps the loop from passing without having tested the kills.
      EXPECT_GT(n, 3u);
      break;
    }
    const std::string point = ReadFile(note);
    Error rec = RecoverLegacyInterruptedSwap(Preserved(), Staging(), kPost, plan_, op_);
    ASSERT_FALSE(rec) << point << ": " << rec.Message();
    if (point == "migrate.configswap.installed") {
      EXPECT_EQ(ReadFile(file_), kPost);
      EXPECT_EQ(ReadFile(Leaf(Preserved())), kPre);
      EXPECT_EQ(Inode(Leaf(Preserved())), inode_);
    } else {
      EXPECT_EQ(ReadFile(file_), kPre) << point;
      EXPECT_EQ(Inode(file_), inode_) << point;
      // A preserved leaf left here would block the swap that follows, which uses the same plan and
      // so the same names.
      EXPECT_FALSE(fs::exists(Leaf(Preserved())));
      // The swap is then redone to the end (a leftover staging leaf with
      // the same bytes is taken again).
      ASSERT_FALSE(ReplaceLegacyConfigWithPostimage(kPost, plan_, op_));
      EXPECT_EQ(ReadFile(file_), kPost);
    }
  }
}

TEST_F(LeafSwapTest, RecoveryFollowsItsRulesForEdits) {
  struct Case {
    const char* name;
    // canonical: nullopt = absent; preserved: nullopt = absent.
    std::optional<std::string> canonical, preserved, staging;
    std::string want_error;  // "" = success
    std::optional<std::string> want_canonical;
    bool want_preserved;
  };
  const std::string pre(kPre), post(kPost), edit = "{\"mine\": 1}\n";
  // In the case edited through its identity, the canonical file holds the postimage and the
  // preserved one an edit, as when a program writes through a handle it opened before the move.
  // The edit wins: it returns to the real name and the postimage goes. When both files hold edits,
  // neither can be dropped, so both stay where they are.
  const Case cases[] = {
      {"nothing interrupted, staging left", pre, std::nullopt, post, "", pre, false},
      {"killed while staging was written", pre, std::nullopt, post.substr(0, 5), "", pre, false},
      {"between the moves", std::nullopt, pre, post, "", pre, false},
      {"between the moves, preimage edited", std::nullopt, edit, post,
       "concurrent edit restored after interrupted mutation", edit, false},
      {"finished swap", post, pre, std::nullopt, "", post, true},
      {"preimage edited through its identity", post, edit, std::nullopt,
       "concurrent same-inode edit restored after interruption", edit, false},
      {"both edited", "{\"theirs\": 2}\n", edit, std::nullopt,
       "concurrent canonical and preserved edits require manual recovery", "{\"theirs\": 2}\n",
       true},
      {"staging with other bytes", std::nullopt, pre, "other",
       "interrupted staging evidence changed", pre, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    // Each state is written from scratch, so this test compares content only and leaves the inode
    // out.
    fs::remove(file_);
    if (c.preserved) WriteFile(Leaf(Preserved()), *c.preserved);
    if (c.canonical) WriteFile(file_, *c.canonical);
    if (c.staging) WriteFile(Leaf(Staging()), *c.staging);
    const auto before = Names();
    Error err = RecoverLegacyInterruptedSwap(Preserved(), Staging(), kPost, plan_, op_);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // Only this swap's own bytes were there: nothing private stays.
      EXPECT_FALSE(fs::exists(Leaf(Staging())));
    } else {
      ASSERT_TRUE(err);
      // Putting an edit back still ends in an error, because the plan's hash describes the old
      // bytes and no longer fits the file.
      EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
      EXPECT_NE(err.Message().find(c.want_error), std::string::npos) << err.Message();
    }
    ASSERT_TRUE(c.want_canonical.has_value());
    EXPECT_EQ(ReadFile(file_), *c.want_canonical);
    EXPECT_EQ(fs::exists(Leaf(Preserved())), c.want_preserved);
    // Whatever the outcome, the leaf named for the recovery itself must not outlast it.
    EXPECT_FALSE(fs::exists(Leaf(LegacyInterruptedRecoveryLeaf(plan_.PlanID, "conf/settings.json"))));
    if (std::string(c.name) == "both edited") {
      // The exact list shows that recovery neither moved nor added a file before it gave up.
      EXPECT_EQ(Names(), before);
    }
  }
}

TEST_F(LeafSwapTest, RecoveryNeedsAVerifiedIdentity) {
  op_.FilesystemIdentity->Status = "indeterminate";
  Error err = RecoverLegacyInterruptedSwap(Preserved(), Staging(), kPost, plan_, op_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
  EXPECT_EQ(err.Message(), "migrate: plan stale — host filesystem changed since reconcile: "
                           "interrupted mutation identity is unavailable for " + file_);
  // A missing identity is refused just like an unverified one, and neither refusal touches the
  // file.
  op_.FilesystemIdentity.reset();
  EXPECT_TRUE(RecoverLegacyInterruptedSwap(Preserved(), Staging(), kPost, plan_, op_));
  ExpectUntouched();
}

}  // namespace
}  // namespace zv::migrate
