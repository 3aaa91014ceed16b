// The activation transaction: publish, project, pin, and the journal a crash
// leaves at each step.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/pathx/pathx.h"
#include "platform/lockhome/lockhome.h"
#include "install/skillstate/state.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/store.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ListNames;
using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Every file and folder below dir (links as their target text), for
// before/after comparisons; entries below skip are left out.
std::map<std::string, std::string> Snapshot(const std::string& dir,
                                            const std::vector<std::string>& skip) {
  // Keys are full paths in sorted order, so the order readdir returns names in does not matter,
  // and two snapshots compare equal only when taken of the same folder.
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    DIR* h = ::opendir(d.c_str());
    // A folder that cannot be opened adds nothing, so a missing folder and an empty one give the
    // same snapshot. Tests that care about the difference ask PathExists as well.
    if (!h) return;
    while (struct dirent* e = ::readdir(h)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = d + "/" + n;
      // The skip list is matched by exact full path before the walk goes down, so naming a folder
      // leaves out the folder and everything below it.
      if (std::find(skip.begin(), skip.end(), p) != skip.end()) continue;
      struct stat st;
      ::lstat(p.c_str(), &st);
      // lstat looks at a link itself, so a linked folder is a leaf here and is never walked. That
      // also keeps a link pointing back up the tree from recursing without end.
      if (S_ISDIR(st.st_mode)) {
        // Only the existence of a folder is recorded, not its mode, so a changed folder permission
        // does not show up in a comparison.
        out[p] = "dir";
        walk(p);
      } else {
        // Mode and content share one value: a 0644 file holding "x" becomes "644:x", so a change
        // in either one makes two snapshots differ.
        out[p] = fmt::format("{:o}:{}", st.st_mode & 0777, ReadFile(p));
      }
    }
    ::closedir(h);
  };
  walk(dir);
  return out;
}

uint32_t PermOf(const std::string& path) {
  struct stat st;
  // A path that cannot be examined reports 0, which matches none of the modes the tests expect, so
  // a missing file fails the check instead of reading an unset struct.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// 21 segments of 200 bytes: longer than any path this host opens.
std::string LongPath() {
  std::string p;
  // The letters run from 'a' to 'u', and 21 * 200 bytes plus 20 slashes make 4220, above Linux's
  // PATH_MAX of 4096. Each segment stays under the usual 255-byte name limit, so only the total
  // length is at fault.
  for (char c = 'a'; c < 'a' + 21; c++) p += (p.empty() ? "" : "/") + std::string(200, c);
  return p;
}

// Gives the tests two roots in different states: claude_ does not exist yet, so activation has to
// create it and a rollback has to remove it, while codex_ already holds a skill that no
// transaction may disturb.
class ActivateTest : public zv::testing::SkillStoreTest {
 protected:
  void SetUp() override {
    SkillStoreTest::SetUp();
    claude_ = scoped_.home() + "/.claude/skills";  // missing: the transaction creates it
    codex_ = scoped_.home() + "/.codex/skills";
    WriteFile(codex_ + "/own-skill/SKILL.md", "the user's own skill\n");
  }

  // The callback fills the staging folder, and only names ending in .sh get the executable bit,
  // which lets tests follow that bit into the store and the projections. EXPECT is used because
  // gtest's ASSERT macros cannot sit in a function that returns a value.
  StagedTree Stage(const std::map<std::string, std::string>& files,
                   std::vector<std::string> providers = {"vendra"}) {
    auto t = store_->StageTree(ctx_, "", providers, [&](const std::string& dir) -> zv::Error {
      for (const auto& [rel, content] : files) {
        WriteFile(dir + "/" + rel, content);
        if (rel.ends_with(".sh")) ::chmod((dir + "/" + rel).c_str(), 0755);
      }
      return {};
    });
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return std::move(t).value();
  }

  // Collects the changes for both roots into one list, so a single Activate carries them together.
  // No old hashes are passed; tests that replace an existing projection call ProjectStaged
  // themselves with the SHA-256 of the old file.
  std::vector<Change> Project(const StagedTree& t) {
    std::vector<Change> out;
    for (const std::string& root : {claude_, codex_}) {
      auto c = store_->ProjectStaged(t, root, "my-skill");
      EXPECT_TRUE(c.ok()) << c.error().Message();
      out.insert(out.end(), c->begin(), c->end());
    }
    return out;
  }

  // Staging these files again yields the same digest even under another provider, and the reuse
  // checks rest on that.
  const std::map<std::string, std::string> kFiles{
      {"SKILL.md", "---\nname: my-skill\n---\nUse it.\n"},
      {"scripts/run.sh", "#!/bin/sh\necho hi\n"}};

  std::string claude_, codex_;
};

TEST_F(ActivateTest, PublishesOnceAndProjectsIntoTwoRoots) {
  StagedTree t = Stage(kFiles);
  std::string digest = t.Digest();
  auto res = store_->Activate(ctx_, {t}, Project(t), {claude_, codex_});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->CreatedEntries, std::vector<std::string>{digest});
  EXPECT_TRUE(res->ReusedEntries.empty());

  auto entry = store_->VerifyEntry(ctx_, digest);
  ASSERT_TRUE(entry.ok()) << entry.error().Message();
  EXPECT_EQ(entry->Providers, std::vector<std::string>{"vendra"});
  std::string dir = *store_->EntryDir(digest);
  // The stored copy has no write bits: the script staged as 0755 is kept as 0555, while its
  // projection below is 0755 again. The manifest sits beside the entry folder, as its path plus
  // ".tree.json", and is read-only too.
  EXPECT_EQ(PermOf(dir + "/SKILL.md"), 0444u);
  EXPECT_EQ(PermOf(dir + "/scripts/run.sh"), 0555u);
  EXPECT_EQ(PermOf(dir + ".tree.json"), 0444u);
  for (const std::string& root : {claude_, codex_}) {
    EXPECT_EQ(ReadFile(root + "/my-skill/SKILL.md"), kFiles.at("SKILL.md"));
    EXPECT_EQ(PermOf(root + "/my-skill/scripts/run.sh"), 0755u);
  }
  EXPECT_EQ(ReadFile(codex_ + "/own-skill/SKILL.md"), "the user's own skill\n");
  // The journal and its copies are gone, and nothing is left staged.
  EXPECT_TRUE(ListNames(home_ + "/state/journals").empty());
  EXPECT_TRUE(ListNames(home_ + "/store/staging").empty());

  // The same tree again (another provider) reuses the entry: nothing new is
  // published, the manifest only gains the provider.
  std::string manifestBefore = ReadFile(dir + ".tree.json");
  StagedTree again = Stage(kFiles, {"kit"});
  auto second = store_->Activate(ctx_, {again}, {}, {});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->CreatedEntries.empty());
  EXPECT_EQ(second->ReusedEntries, std::vector<std::string>{digest});
  EXPECT_TRUE(ListNames(home_ + "/store/staging").empty());
  auto grown = store_->VerifyEntry(ctx_, digest);
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown->Providers, (std::vector<std::string>{"vendra", "kit"}));
  // Adding a provider changes the manifest's bytes, so its mode is checked again: it has to end up
  // read-only as it was after the first publish.
  EXPECT_EQ(PermOf(dir + ".tree.json"), 0444u);
  // And a third time with a provider it already has: a no-op, byte for byte.
  std::string manifestGrown = ReadFile(dir + ".tree.json");
  // Shows that gaining "kit" really changed the bytes. Without this, the equality check after the
  // third activation could pass on a manifest that never changes at all.
  EXPECT_NE(manifestGrown, manifestBefore);
  auto third = store_->Activate(ctx_, {Stage(kFiles, {"vendra"})}, {}, {});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(ReadFile(dir + ".tree.json"), manifestGrown);
  EXPECT_EQ(ListNames(home_ + "/store/sha256").size(), 2u);  // <hex> and <hex>.tree.json
}

TEST_F(ActivateTest, RefusesWithoutLockOrStoreAndWhileBlocked) {
  // Staged under ctx_, which holds the lock, so the refusal below can only come from the plain
  // background context handed to Activate.
  StagedTree t = Stage(kFiles);
  auto noLock = store_->Activate(ctx::Context::Background(), {t}, {}, {});
  ASSERT_FALSE(noLock.ok());
  EXPECT_TRUE(errors::Is(noLock.error(), ErrLockNotHeld()));
  {
    // SetProcessMode returns a function that puts the earlier mode back. It has to run before the
    // journal part, which needs an enabled store to reach its own refusal.
    auto off = SetProcessMode(false);
    auto disabled = store_->StageTree(ctx_, "", {}, [](const std::string&) { return zv::Error(); });
    ASSERT_FALSE(disabled.ok());
    EXPECT_TRUE(errors::Is(disabled.error(), ErrStoreDisabled()));
    off();
  }
  // An open journal left by another transaction blocks every writer.
  Journal j;
  j.TxID = std::string(32, 'e');
  j.State = "open";
  j.Operation = "activate";
  // zv::Error is true when it holds an error, so ASSERT_FALSE here means the journal was written.
  ASSERT_FALSE(store_->WriteJournal(j));
  auto blocked = store_->StageTree(ctx_, "", {}, [](const std::string&) { return zv::Error(); });
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(HasCode(blocked.error(), kCodeRecoveryRequired));
  EXPECT_NE(blocked.error().Message().find("journal must be recovered first"), std::string::npos);
}

TEST_F(ActivateTest, TargetRefusalsTouchNothing) {
  StagedTree t = Stage(kFiles);
  WriteFile(codex_ + "/taken/SKILL.md", "user content\n");
  ASSERT_EQ(::mkdir((codex_ + "/dir-at-file").c_str(), 0755), 0);
  WriteFile(scoped_.home() + "/elsewhere/x", "x");
  ASSERT_EQ(::symlink((scoped_.home() + "/elsewhere").c_str(), (codex_ + "/linked").c_str()), 0);
  // Each row is one change with its guard: either the path must be absent, or its current content
  // must have the given SHA-256. The first three rows break the guard (file present, hash differs,
  // file gone). The next three meet the wrong kind of path: a folder at the target, a file used as
  // a folder, and a link on the way. The last is too long.
  struct Case {
    std::string path;
    bool expect_absent;
    std::string sha;
    std::string code;
  } cases[] = {
      {"taken/SKILL.md", true, "", std::string(kCodeModified)},
      {"taken/SKILL.md", false, std::string(64, '0'), std::string(kCodeModified)},
      {"gone/SKILL.md", false, std::string(64, '0'), std::string(kCodeModified)},
      {"dir-at-file", true, "", std::string(kCodeUnownedPath)},
      {"taken/SKILL.md/x", true, "", std::string(kCodeUnownedPath)},
      {"linked/x", true, "", std::string(kCodeLinkRefused)},
      {LongPath(), true, "", std::string(kCodePathTooLong)},
  };
  // Only the store is skipped, so a journal or other state file left behind by a refusal would
  // also break the comparison at the end.
  auto before = Snapshot(scoped_.home(), {home_ + "/store"});
  for (const Case& c : cases) {
    Change ch;
    ch.Root = codex_;
    ch.Path = c.path;
    ch.Content = "new";
    ch.ExpectAbsent = c.expect_absent;
    ch.ExpectSha256 = c.sha;
    auto res = store_->Activate(ctx_, {}, {ch}, {});
    ASSERT_FALSE(res.ok()) << c.path.substr(0, 40);
    EXPECT_EQ(CodeOf(res.error()), c.code) << c.path << ": " << res.error().Message();
  }
  // Two changes that differ only in letter case.
  Change a, b;
  // Both targets are absent and both changes say so, so each would pass its guard alone. The
  // refusal comes from comparing the changes with each other, which matters because a
  // case-insensitive file system would treat the two names as one file.
  a.Root = b.Root = codex_;
  a.Path = "case/File.md";
  b.Path = "case/file.md";
  a.Content = b.Content = "x";
  a.ExpectAbsent = b.ExpectAbsent = true;
  auto collided = store_->Activate(ctx_, {}, {a, b}, {});
  ASSERT_FALSE(collided.ok());
  EXPECT_EQ(CodeOf(collided.error()), kCodeCaseCollision);
  EXPECT_NE(collided.error().Message().find("collides with"), std::string::npos);
  // One comparison covers all eight refusals, the seven rows and the collision, so a stray folder
  // such as codex_/case or codex_/gone would be caught here.
  EXPECT_EQ(Snapshot(scoped_.home(), {home_ + "/store"}), before);
}

// Two missing roots that share a missing parent: the parent is made once, and
// a rollback takes both roots and the parent away again.
TEST_F(ActivateTest, MissingRootsSharingAParent) {
  std::string a = scoped_.home() + "/.agents/a/skills", b = scoped_.home() + "/.agents/b/skills";
  StagedTree t = Stage(kFiles);
  auto changes = *store_->ProjectStaged(t, a, "my-skill");
  auto more = *store_->ProjectStaged(t, b, "my-skill");
  changes.insert(changes.end(), more.begin(), more.end());
  {
    // The fault lasts only for this block, so the second attempt below runs without it.
    zv::testing::ScopedFault fault("skillstore.activate.after-entry=fail");
    auto failed = store_->Activate(ctx_, {t}, changes, {});
    ASSERT_FALSE(failed.ok());
  }
  // Checks the shared parent rather than the two roots: .agents did not exist before, so removing
  // only a/skills and b/skills would not be a full rollback.
  EXPECT_FALSE(PathExists(scoped_.home() + "/.agents"));
  // A rollback also empties the staging folder, as other tests here check, so the retry needs a
  // newly staged tree and changes projected from that one.
  StagedTree again = Stage(kFiles);
  changes = *store_->ProjectStaged(again, a, "my-skill");
  more = *store_->ProjectStaged(again, b, "my-skill");
  changes.insert(changes.end(), more.begin(), more.end());
  auto res = store_->Activate(ctx_, {again}, changes, {});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(ReadFile(a + "/my-skill/SKILL.md"), kFiles.at("SKILL.md"));
  EXPECT_EQ(ReadFile(b + "/my-skill/SKILL.md"), kFiles.at("SKILL.md"));
}

// A first journal that got in place without its folder flush is taken away
// again: nothing changed yet, and no later writer is blocked by it.
TEST_F(ActivateTest, FirstJournalNotFlushedLeavesNothing) {
  StagedTree t = Stage(kFiles);
  // The snapshot leaves out the state folder, so the journals folder itself may remain; that it
  // holds no journal is checked on its own below.
  auto before = Snapshot(scoped_.home(), {home_ + "/store", home_ + "/state"});
  zv::testing::ScopedFault fault("skillstore.journal.before-dir-sync=fail");
  auto res = store_->Activate(ctx_, {t}, Project(t), {});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(errors::Is(res.error(), ErrJournalNotFlushed()));
  EXPECT_TRUE(ListNames(home_ + "/state/journals").empty());
  EXPECT_EQ(Snapshot(scoped_.home(), {home_ + "/store", home_ + "/state"}), before);
}

// A stored entry projects into another root later, without staging again;
// one tree handed over twice is refused.
TEST_F(ActivateTest, StoredEntryProjectsLaterAndATreeCountsOnce) {
  StagedTree t = Stage(kFiles);
  auto twice = store_->Activate(ctx_, {t, t}, {}, {});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(), "skillstore: tree " + t.Digest() + " is staged twice");
  StagedTree fresh = Stage(kFiles);
  ASSERT_TRUE(store_->Activate(ctx_, {fresh}, {}, {}).ok());
  // Needs only the digest: the contents come from the stored entry, and the Activate that follows
  // is given no trees. The script must still arrive as 0755 although the store keeps it as 0555.
  auto changes = store_->ProjectStored(ctx_, fresh.Digest(), codex_, "later");
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  auto res = store_->Activate(ctx_, {}, *changes, {});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(ReadFile(codex_ + "/later/SKILL.md"), kFiles.at("SKILL.md"));
  EXPECT_EQ(PermOf(codex_ + "/later/scripts/run.sh"), 0755u);
}

// The skill lock pins releases; a plan built on an older lock is refused.
TEST_F(ActivateTest, SkillLockAndReceiptCommitWithGenerationAndHashGuards) {
  StagedTree t = Stage(kFiles);
  // Loading succeeds although this home has no lock file yet, which is why the change that writes
  // it further down expects the path to be absent.
  auto lock = skillstate::LoadLock(home_, skillstate::kGlobalLockPath, "global");
  ASSERT_TRUE(lock.ok());
  skillstate::Object source;
  source.Set("provider", json::Value("vendra"));
  lock->SetOwner("@acme/my-skill", t.Digest(), "user", source, "1.0.0", "my-skill", "public", true,
                 "verified");
  auto id = IdentityOf(codex_);
  ASSERT_TRUE(id.ok());
  std::vector<skillstate::ReceiptFile> files;
  // The receipt takes path, mode and hash straight from the staged manifest, so it describes the
  // same files that the projection writes.
  for (const skilltree::Entry& f : t.manifest.Files) files.push_back({f.Path, f.Mode, f.SHA256});
  std::string receiptName = skillstate::ReceiptID("codex", "global", "native", *id) + ".json";
  std::string receipt = skillstate::EncodeReceipt(
      nullptr,
      {skillstate::NewProjection("my-skill", t.Digest(), "codex/vendra-copy-1", "copy", files,
                                 {{"user", "@acme/my-skill", t.Digest()}})},
      "codex", "global", "native", codex_, codex_, *id);

  // The lock and the receipt travel as ordinary changes rooted at home_, in the same Activate as
  // the projected files, so they commit or roll back with them. LockGeneration adds a second
  // guard, beside absence or hash, that the other changes do not set.
  Change lockChange;
  lockChange.Root = home_;
  lockChange.Path = std::string(skillstate::kGlobalLockPath);
  lockChange.Content = lock->Encode();
  lockChange.Perm = 0600;
  lockChange.ExpectAbsent = true;
  lockChange.LockGeneration = lock->Generation();
  Change receiptChange;
  receiptChange.Root = home_;
  receiptChange.Path = std::string(skillstate::kGlobalReceiptsDir) + "/" + receiptName;
  receiptChange.Content = receipt;
  receiptChange.ExpectAbsent = true;
  std::vector<Change> changes = Project(t);
  changes.push_back(lockChange);
  changes.push_back(receiptChange);
  auto res = store_->Activate(ctx_, {t}, changes, {codex_});
  ASSERT_TRUE(res.ok()) << res.error().Message();

  auto reread = skillstate::LoadLock(home_, skillstate::kGlobalLockPath, "global");
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->Generation(), 1u);
  EXPECT_NE(reread->Find("@acme/my-skill", t.Digest()), nullptr);
  auto r = skillstate::LoadReceipt(home_, receiptChange.Path);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_NE((*r)->Projection("my-skill"), nullptr);

  // A plan made from generation 1 while another writer moved the lock on.
  skillstate::PlanBinding plan{
      "remove", "global", reread->Generation(), skillstate::SHA256Hex(reread->Raw()), {}, {}};
  std::string planned = skillstate::PlanDigest(plan);
  // Kept as the old bytes: the edit below works on a copy, so raw still hashes to what the plan
  // saw when the first refusal case uses it.
  std::string raw = reread->Raw();
  reread->RemoveOwner("@acme/my-skill", "user");
  std::string next = reread->Encode();
  // Plays the other writer by changing nothing but the number. The 15 replaced characters are
  // exactly the text "generation": 1 with its quotes, colon and space, so the lock goes from
  // generation 1 to 7 and stays readable.
  WriteFile(home_ + "/state/skill-lock.json",
            std::string(raw).replace(raw.find("\"generation\": 1"), 15, "\"generation\": 7"));
  auto moved = skillstate::LoadLock(home_, skillstate::kGlobalLockPath, "global");
  ASSERT_TRUE(moved.ok());
  plan.LockGeneration = moved->Generation();
  plan.LockSha256 = skillstate::SHA256Hex(moved->Raw());
  EXPECT_NE(skillstate::PlanDigest(plan), planned);  // the token no longer proves the plan

  // The first row has both a stale hash and a stale generation and is reported as modified, so the
  // hash mismatch takes precedence. The second row has the right hash but plans on 1 while the
  // disk says 7, which leaves the generation as the only conflict.
  struct Case {
    std::string expectSha;
    uint64_t generation;
    std::string code;
  } cases[] = {
      // the old bytes: the file changed under the plan
      {skillstate::SHA256Hex(raw), 1, std::string(kCodeModified)},
      // the current bytes but the old generation
      {skillstate::SHA256Hex(moved->Raw()), 1, std::string(kCodeGenerationConflict)},
  };
  for (const Case& c : cases) {
    Change ch = lockChange;
    ch.Content = next;
    ch.ExpectAbsent = false;
    ch.ExpectSha256 = c.expectSha;
    ch.LockGeneration = c.generation;
    auto refused = store_->Activate(ctx_, {}, {ch}, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(CodeOf(refused.error()), c.code) << refused.error().Message();
  }
  // Generation 7 is still on disk, so neither refusal wrote the content prepared from the older
  // lock.
  EXPECT_NE(ReadFile(home_ + "/state/skill-lock.json").find("\"generation\": 7"),
            std::string::npos);
  Change unreadable = lockChange;
  WriteFile(home_ + "/state/skill-lock.json", "not json");
  unreadable.ExpectAbsent = false;
  // The hash matches the broken file on purpose: the content guard passes, and the refusal has to
  // come from failing to read a generation out of it.
  unreadable.ExpectSha256 = skillstate::SHA256Hex("not json");
  auto bad = store_->Activate(ctx_, {}, {unreadable}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("the lock on disk has no readable generation"),
            std::string::npos);
}

// A transaction that fails part-way undoes itself in the same process.
TEST_F(ActivateTest, FailurePartWayRollsBackInProcess) {
  WriteFile(codex_ + "/my-skill/SKILL.md", "old projection\n");
  std::string oldSha = skillstate::SHA256Hex("old projection\n");
  auto before = Snapshot(scoped_.home(), {home_ + "/store", home_ + "/state"});
  StagedTree t = Stage(kFiles);
  // The map gives the hash of the file being replaced, keyed by its path inside the skill. With
  // the missing claude_ root below, the rollback has to both restore an overwritten file and
  // remove newly created folders.
  auto changes = store_->ProjectStaged(t, codex_, "my-skill", {{"SKILL.md", oldSha}});
  ASSERT_TRUE(changes.ok());
  auto claude = store_->ProjectStaged(t, claude_, "my-skill");
  changes->insert(changes->end(), claude->begin(), claude->end());
  zv::testing::ScopedFault fault("skillstore.activate.after-entry=fail");
  auto res = store_->Activate(ctx_, {t}, *changes, {codex_});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(errors::Is(res.error(), zv::testing::ErrInjectedFault()));
  // The store and state folders are left out here because the transaction works in them; the
  // checks below cover them separately, including that the published entry was taken back.
  EXPECT_EQ(Snapshot(scoped_.home(), {home_ + "/store", home_ + "/state"}), before);
  EXPECT_FALSE(PathExists(claude_));
  EXPECT_TRUE(ListNames(home_ + "/state/journals").empty());
  EXPECT_TRUE(ListNames(home_ + "/store/sha256").empty());
  EXPECT_TRUE(ListNames(home_ + "/store/staging").empty());
}

// Many trees and folders, which the activation publishes and projects on a
// few threads: one step failing in any one of them (the rest going on
// meanwhile) still rolls everything back in process; without a failure
// every folder is in place and every entry verifies.
TEST_F(ActivateTest, ManyFoldersOnSeveralThreadsAllOrNothing) {
  constexpr int kTrees = 24;
  // Every third alias, 0, 3 and so on up to 21, already has a file in codex_, so 8 of the 24
  // projections replace something and the others create it.
  for (int i = 0; i < kTrees; i += 3)
    WriteFile(fmt::format("{}/skill-{:02}/SKILL.md", codex_, i), "old projection\n");
  const std::string oldSha = skillstate::SHA256Hex("old projection\n");
  auto stageAll = [&](std::vector<StagedTree>* trees, std::vector<Change>* changes) {
    for (int i = 0; i < kTrees; i++) {
      // The number in the body gives each tree its own digest. With equal bodies the trees would
      // be the same one, and Activate refuses a tree that is staged twice.
      const std::string body = fmt::format("skill {}\n", i);
      auto t = store_->StageFiles(ctx_, "", {"local"},
                                  {{"SKILL.md", "100644", body},
                                   {"refs/a.md", "100644", "a\n"},
                                   {"scripts/run.sh", "100755", "echo run\n"}});
      ASSERT_TRUE(t.ok()) << t.error().Message();
      const std::string alias = fmt::format("skill-{:02}", i);
      std::map<std::string, std::string> old;
      if (i % 3 == 0) old["SKILL.md"] = oldSha;
      for (const std::string& root : {claude_, codex_}) {
        // Only codex_ holds old files, so the hash goes to that root alone and claude_ gets an
        // empty map.
        auto c = store_->ProjectStaged(*t, root, alias, root == codex_ ? old : decltype(old){});
        ASSERT_TRUE(c.ok()) << c.error().Message();
        changes->insert(changes->end(), c->begin(), c->end());
      }
      trees->push_back(std::move(t).value());
    }
  };
  const std::vector<std::string> skip{home_ + "/store", home_ + "/state"};
  const auto before = Snapshot(scoped_.home(), skip);
  for (const char* fault :
       {"skillstore.publish.before-manifest=fail:1", "skillstore.activate.after-publish=fail:1",
        "skillstore.activate.after-temp=fail:1", "skillstore.activate.after-entry=fail:1"}) {
    SCOPED_TRACE(fault);
    std::vector<StagedTree> trees;
    std::vector<Change> changes;
    // An ASSERT inside the lambda returns from the lambda only, so this wrapper is needed to stop
    // the test as well. Staging is repeated for each fault because a failed activation leaves the
    // staging folder empty, and it runs before the fault is armed.
    ASSERT_NO_FATAL_FAILURE(stageAll(&trees, &changes));
    zv::testing::ScopedFault failing(fault);
    auto res = store_->Activate(ctx_, trees, changes, {codex_});
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(errors::Is(res.error(), zv::testing::ErrInjectedFault())) << res.error().Message();
    EXPECT_EQ(Snapshot(scoped_.home(), skip), before);
    EXPECT_FALSE(PathExists(claude_));
    EXPECT_TRUE(ListNames(home_ + "/state/journals").empty());
    EXPECT_TRUE(ListNames(home_ + "/store/sha256").empty());
    EXPECT_TRUE(ListNames(home_ + "/store/staging").empty());
  }
  // The clean run uses the same home as the four failed ones, so anything they left behind could
  // surface here, for instance as fewer than 24 created entries.
  std::vector<StagedTree> trees;
  std::vector<Change> changes;
  ASSERT_NO_FATAL_FAILURE(stageAll(&trees, &changes));
  auto res = store_->Activate(ctx_, trees, changes, {codex_});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->CreatedEntries.size(), static_cast<size_t>(kTrees));
  for (const StagedTree& t : trees) EXPECT_TRUE(store_->VerifyEntry(ctx_, t.Digest()).ok());
  for (int i = 0; i < kTrees; i++)
    for (const std::string& root : {claude_, codex_}) {
      const std::string dir = fmt::format("{}/skill-{:02}", root, i);
      EXPECT_EQ(ReadFile(dir + "/SKILL.md"), fmt::format("skill {}\n", i));
      EXPECT_EQ(ReadFile(dir + "/refs/a.md"), "a\n");
      EXPECT_EQ(PermOf(dir + "/scripts/run.sh"), 0755u);
    }
  EXPECT_EQ(ReadFile(codex_ + "/own-skill/SKILL.md"), "the user's own skill\n");
  EXPECT_TRUE(ListNames(home_ + "/state/journals").empty());
  EXPECT_TRUE(ListNames(home_ + "/store/staging").empty());
}

// A process killed at each step leaves the store before the transaction or
// with a journal that says how to get there (open: roll back) or beyond it
// (committed: every target in place).
TEST(ActivateCrash, KilledAtEachStepLeavesARecoverableJournal) {
  const char* points[] = {
      "skillstore.activate.before-journal",       "skillstore.activate.after-journal",
      "skillstore.activate.after-roots",          "skillstore.publish.before-manifest",
      "skillstore.activate.after-publish",        "skillstore.activate.after-temp",
      "skillstore.activate.after-entry",          "skillstore.activate.before-commit",
      "skillstore.journal.before-dir-sync",       "skillstore.activate.after-commit",
      "skillstore.finish.before-journal-removal",
  };
  for (const char* point : points) {
    // Each kill point gets its own home, so the leftovers of one crash cannot influence the next.
    SCOPED_TRACE(point);
    ScopedHome scoped;
    // Restoring the mode from a destructor covers every way out of the iteration, including the
    // early continue and a failing ASSERT.
    struct Restore {
      std::function<void()> fn;
      ~Restore() { fn(); }
    } restore{SetProcessMode(true)};
    std::string home = scoped.zolvane_home();
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    std::string claude = scoped.home() + "/.claude/skills";
    std::string codex = scoped.home() + "/.codex/skills";
    WriteFile(codex + "/my-skill/SKILL.md", "old projection\n");
    WriteFile(scoped.home() + "/project/notes.txt", "unrelated\n");
    std::string oldSha = skillstate::SHA256Hex("old projection\n");
    ctx::Context ctx = lockhome::WithKitLifecycleLockHeld(ctx::Context::Background());
    Store store = *Store::New(home);
    auto staged = store.StageTree(ctx, "", {"vendra"}, [](const std::string& dir) -> zv::Error {
      WriteFile(dir + "/SKILL.md", "new projection\n");
      WriteFile(dir + "/ref/guide.md", "guide\n");
      return {};
    });
    ASSERT_TRUE(staged.ok());
    auto changes = *store.ProjectStaged(*staged, codex, "my-skill", {{"SKILL.md", oldSha}});
    auto more = *store.ProjectStaged(*staged, claude, "my-skill");
    changes.insert(changes.end(), more.begin(), more.end());
    // The created root takes its missing parent with it.
    std::string claudeHome = scoped.home() + "/.claude";
    // Leaves out the three places the transaction may write to, so what remains, such as
    // project/notes.txt, must be untouched at whatever step the child died.
    auto outside = Snapshot(scoped.home(), {home, claudeHome, codex});
    auto codexBefore = Snapshot(codex, {});

    zv::testing::ChildStatus st;
    {
      // The fault is armed around the child only. Finish and Rollback run later in this process,
      // and a kill point still armed there could take down the test itself.
      zv::testing::ScopedFault fault(std::string(point) + "=kill");
      st = zv::testing::RunInChild([&] {
        auto res = store.Activate(ctx, {*staged}, changes, {codex});
        return res.ok() ? 0 : 1;
      });
    }
    // A child that exits normally never reached the kill point, so a misspelt or removed point
    // fails here instead of passing unnoticed.
    ASSERT_TRUE(st.signaled) << "exit " << st.exit_code;
    EXPECT_EQ(Snapshot(scoped.home(), {home, claudeHome, codex}), outside);

    auto listing = store.ListJournals();
    ASSERT_TRUE(listing.ok());
    if (listing->files.empty()) {
      // Killed before the journal: nothing outside the store changed.
      EXPECT_EQ(Snapshot(codex, {}), codexBefore);
      EXPECT_FALSE(PathExists(claude));
      continue;
    }
    ASSERT_EQ(listing->files.size(), 1u);
    auto j = store.ReadJournal(*listing->dir, listing->files[0]);
    ASSERT_TRUE(j.ok()) << j.error().Message();
    // The state decides the direction. A committed journal means every target is already in place
    // and Finish only has to clear up; otherwise Rollback must bring back the old projection,
    // remove .claude with the root inside it, and leave no complete store entry. Both ways must
    // end with no journal.
    if (j->State == "committed") {
      EXPECT_EQ(ReadFile(codex + "/my-skill/SKILL.md"), "new projection\n");
      EXPECT_EQ(ReadFile(claude + "/my-skill/ref/guide.md"), "guide\n");
      EXPECT_TRUE(store.VerifyEntry(ctx, staged->Digest()).ok());
      ASSERT_FALSE(store.Finish(j->TxID, nullptr));
    } else {
      RecoveryReport report;
      ASSERT_FALSE(store.Rollback(*j, report)) << point;
      EXPECT_EQ(report.RolledBack, std::vector<std::string>{j->TxID});
      EXPECT_EQ(Snapshot(codex, {}), codexBefore);
      EXPECT_FALSE(PathExists(claudeHome));
      EXPECT_FALSE(*store.EntryComplete(staged->Digest()));
    }
    EXPECT_TRUE(ListNames(home + "/state/journals").empty());
  }
}

}  // namespace
}  // namespace zv::skillstore
