#include "install/installtxn/emittxn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/util.h"
#include "state/backups/verify.h"
#include "platform/fsutil/atomic.h"
#include "support/filelook.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Every regular file and link below root: relative path -> content (or
// "-> target" for a link).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = ReadFile(it->path().string());
  }
  return out;
}

uint32_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

void Write(const std::string& path, const std::string& data, uint32_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_FALSE(fsutil::WriteFileAtomic(path, data, mode)) << path;
}

class EmitTxn : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  std::string zhome() const { return home_.zolvane_home(); }
  std::string P(const std::string& rel) const { return home_.home() + "/" + rel; }

  std::unique_ptr<EmitTransaction> Begin(EmitBeginOptions opts) {
    opts.home = zhome();
    auto t = BeginEmitTransaction(opts);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().Message());
    return t.ok() ? std::move(t).value() : nullptr;
  }
};

TEST_F(EmitTxn, CommitKeepsEveryWriteAndCleanupLeavesNothingBehind) {
  Write(P("a/.claude/settings.json"), "{}\n");
  Write(P("a/.claude/skills/x/SKILL.md"), "old skill\n");
  Write(P("b/.codex/config.toml"), "model = 1\n", 0600);
  auto txn = Begin({.folders = {P("a/.claude/skills")},
                    .shared_files = {P("a/.claude/settings.json")},
                    .exact_journals = true});
  ASSERT_TRUE(txn);
  // Pre-images live under the home while the transaction runs.
  EXPECT_TRUE(Exists(txn->JournalRoot() + "/journal.json"));
  EXPECT_EQ(fs::path(txn->JournalRoot()).parent_path().string(), zhome() + "/state/emit-journals");

  Write(P("a/.claude/skills/x/SKILL.md"), "new skill\n");
  ASSERT_FALSE(txn->PrepareObservedMutation(P("a/.claude/settings.json")));
  Write(P("a/.claude/settings.json"), "{\"a\":1}\n");
  ASSERT_FALSE(txn->RegisterObservedWrite(P("a/.claude/settings.json"), "{\"a\":1}\n", 0644));
  ASSERT_FALSE(txn->PrepareExactMutation(P("b/.codex/config.toml")));
  Write(P("b/.codex/config.toml"), "model = 2\n", 0600);
  ASSERT_FALSE(txn->RegisterExactWrite(P("b/.codex/config.toml"), "model = 2\n", 0600));
  // The files the writes replaced stay allocated until the commit's flush.
  EXPECT_GE(fsutil::HeldReplacedFileCount(), 3u);

  ASSERT_FALSE(txn->Commit());
  EXPECT_EQ(fsutil::HeldReplacedFileCount(), 0u);
  EXPECT_FALSE(txn->Rollback());  // after commit: nothing happens
  txn->Cleanup();
  EXPECT_EQ(ReadFile(P("a/.claude/skills/x/SKILL.md")), "new skill\n");
  EXPECT_EQ(ReadFile(P("a/.claude/settings.json")), "{\"a\":1}\n");
  EXPECT_EQ(ReadFile(P("b/.codex/config.toml")), "model = 2\n");
  EXPECT_TRUE(Tree(zhome() + "/state").empty());
  EXPECT_FALSE(Exists(zhome() + "/state/emit-journals"));
}

TEST_F(EmitTxn, RollbackRestoresEveryTargetAndRemovesWhatItCreated) {
  Write(P("a/skills/x/SKILL.md"), "skill\n", 0640);
  fs::create_directories(P("a/skills/x/sub"));
  ::chmod(P("a/skills/x/sub").c_str(), 0750);
  fs::create_symlink("SKILL.md", P("a/skills/x/link"));
  fs::create_symlink("/nonexistent/dangling", P("a/skills/x/dangling"));
  Write(P("b/config.toml"), "old\n", 0600);
  fs::create_directories(P("b/agents"));
  const auto before_a = Tree(P("a"));
  // Listed up front, the new file's existing folders are recorded and kept.
  auto txn = Begin({.folders = {P("a/skills"), P("a/new-target")},
                    .native_files = {P("b/agents/deep/new.md")}});
  ASSERT_TRUE(txn);

  fs::remove_all(P("a/skills/x"));
  Write(P("a/skills/y/SKILL.md"), "other\n");
  Write(P("a/new-target/file"), "created\n");
  ASSERT_FALSE(txn->PrepareExactMutation(P("b/config.toml")));
  Write(P("b/config.toml"), "new\n", 0644);
  ASSERT_FALSE(txn->RegisterExactWrite(P("b/config.toml"), "new\n", 0644));
  Write(P("b/agents/deep/new.md"), "agent\n");
  ASSERT_FALSE(txn->RegisterExactWrite(P("b/agents/deep/new.md"), "agent\n", 0644));

  ASSERT_FALSE(RollbackWithRecovery(txn.get()));
  // Rolled back, not committed: what it held goes at its clean-up.
  EXPECT_GT(fsutil::HeldReplacedFileCount(), 0u);
  txn->Cleanup();
  EXPECT_EQ(fsutil::HeldReplacedFileCount(), 0u);
  EXPECT_EQ(Tree(P("a")), before_a);
  EXPECT_EQ(ModeOf(P("a/skills/x/SKILL.md")), 0640u);
  EXPECT_EQ(ModeOf(P("a/skills/x/sub")), 0750u);
  EXPECT_TRUE(fs::is_symlink(P("a/skills/x/link")));
  EXPECT_FALSE(Exists(P("a/new-target")));
  EXPECT_EQ(ReadFile(P("b/config.toml")), "old\n");
  EXPECT_EQ(ModeOf(P("b/config.toml")), 0600u);
  // The created file went, with the folder made for it, but not the folder
  // that was there before.
  EXPECT_FALSE(Exists(P("b/agents/deep")));
  EXPECT_TRUE(fs::is_directory(P("b/agents")));
  EXPECT_TRUE(Tree(zhome() + "/state").empty());
}

// A folder whose files a verified snapshot just copied: those still
// holding the snapshot's bytes are linked to its copies (one of the same
// size but other bytes is copied), the rollback gives every file its own
// bits back, and the snapshot is left as it was.
TEST_F(EmitTxn, FilesASnapshotHoldsAreLinkedToItsCopiesAndRestoredWithTheirOwnModes) {
  Write(P("r/a.txt"), "alpha\n", 0640);
  Write(P("r/sub/run.sh"), "#!/bin/sh\n", 0755);
  Write(P("r/late.txt"), "before\n");
  backups::SnapshotBundleOptions so;
  so.Roots = {P("r")};
  so.Label = "test";
  auto id = backups::SnapshotBundle(ctx::Context::Background(), so);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto data = backups::SnapshotDataDir(*id);
  ASSERT_TRUE(data.ok());
  const std::string snap_a = *data + "/roots/000000/a.txt";
  ASSERT_TRUE(Exists(snap_a));
  Write(P("r/late.txt"), "BEFORE\n");
  const auto before = Tree(P("r"));

  auto txn = Begin({.folders = {P("r")}, .snapshot_copies = {*id}});
  ASSERT_TRUE(txn);
  const std::string copy = txn->JournalRoot() + "/target-0";
  EXPECT_EQ(fs::hard_link_count(copy + "/a.txt"), 2u);
  EXPECT_EQ(fs::hard_link_count(copy + "/sub/run.sh"), 2u);
  EXPECT_EQ(fs::hard_link_count(copy + "/late.txt"), 1u);
  EXPECT_EQ(ReadFile(copy + "/late.txt"), "BEFORE\n");

  fs::remove_all(P("r/sub"));
  Write(P("r/a.txt"), "rewritten\n");
  Write(P("r/new.txt"), "new\n");
  ASSERT_FALSE(RollbackWithRecovery(txn.get()));
  txn->Cleanup();
  EXPECT_EQ(Tree(P("r")), before);
  EXPECT_EQ(ModeOf(P("r/a.txt")), 0640u);
  EXPECT_EQ(ModeOf(P("r/sub/run.sh")), 0755u);
  EXPECT_EQ(ModeOf(P("r/late.txt")), 0644u);
  EXPECT_EQ(fs::hard_link_count(snap_a), 1u);
  EXPECT_EQ(ReadFile(snap_a), "alpha\n");
  backups::VerifyResult v = backups::Verify(ctx::Context::Background(), *id);
  EXPECT_EQ(v.status, backups::Status::OK);
  EXPECT_FALSE(v.err);
}

// The caller's digests of the files a snapshot holds stand for their bytes
// only while each file still looks as it did when it was hashed: a file
// rewritten since, with the same size and its old mtime put back, is told
// by its change time and copied with the bytes it has now, so a rollback
// puts those back rather than the snapshot's.
TEST_F(EmitTxn, AKnownDigestDoesNotHideAFileRewrittenWithItsSizeAndMtime) {
  Write(P("r/kept.txt"), "kept as is\n");
  Write(P("r/edited.txt"), "before edit\n");
  backups::SnapshotBundleOptions so;
  so.Roots = {P("r")};
  so.Label = "test";
  auto id = backups::SnapshotBundle(ctx::Context::Background(), so);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  std::map<std::string, digest::LookedDigest> known;
  for (const char* name : {"kept.txt", "edited.txt"}) {
    const std::string path = P(std::string("r/") + name);
    zv::testing::WaitUntilLookSettles(path);
    auto look = fsutil::Lstat(path);
    ASSERT_TRUE(look.ok());
    const auto hashed_at = digest::HashClock();
    known[path] = digest::LookedDigest{Sha256Hex(ReadFile(path)), *look, hashed_at};
  }
  zv::testing::RewriteKeepingSizeAndMtime(P("r/edited.txt"), "BEFORE EDIT\n");

  auto txn = Begin({.folders = {P("r")}, .snapshot_copies = {*id}, .known_digests = known});
  ASSERT_TRUE(txn);
  const std::string copy = txn->JournalRoot() + "/target-0";
  EXPECT_EQ(fs::hard_link_count(copy + "/kept.txt"), 2u);
  EXPECT_EQ(fs::hard_link_count(copy + "/edited.txt"), 1u);
  EXPECT_EQ(ReadFile(copy + "/edited.txt"), "BEFORE EDIT\n");

  Write(P("r/edited.txt"), "the run's\n");
  fs::remove(P("r/kept.txt"));
  ASSERT_FALSE(RollbackWithRecovery(txn.get()));
  txn->Cleanup();
  EXPECT_EQ(ReadFile(P("r/edited.txt")), "BEFORE EDIT\n");
  EXPECT_EQ(ReadFile(P("r/kept.txt")), "kept as is\n");
}

// A writer that brings the digest of its bytes spares the post-image
// hashing them; the check against the file still compares the bytes, so a
// file that is not what the writer says fails its registration all the same.
TEST_F(EmitTxn, WriteRegisteredWithItsDigestIsCheckedAgainstTheFile) {
  Write(P("a/settings.json"), "before\n");
  auto txn = Begin({.shared_files = {P("a/settings.json")}, .exact_journals = true});
  ASSERT_TRUE(txn);
  Write(P("a/settings.json"), "zv wrote\n");
  const std::string digest = Sha256Hex("zv wrote\n");
  ASSERT_FALSE(txn->RegisterObservedWrite(P("a/settings.json"), "zv wrote\n", 0644, digest));
  bool found = false;
  for (const FileImage& img : txn->Postimages()) {
    if (img.path != P("a/settings.json")) continue;
    found = true;
    EXPECT_EQ(img.sha256, digest);
    // The post-image is the digest; the bytes are not kept.
    EXPECT_FALSE(img.has_data);
    EXPECT_EQ(img.data, "");
  }
  EXPECT_TRUE(found);

  ASSERT_FALSE(txn->PrepareExactMutation(P("a/new.json")));
  Write(P("a/new.json"), "someone else's\n");
  Error err = txn->RegisterObservedWrite(P("a/new.json"), "zv new\n", 0644, Sha256Hex("zv new\n"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("does not match intended Zolvane file"), std::string::npos)
      << err.Message();

  // What stands at the path zv never wrote is not zv's to judge here; the
  // file it did write goes back.
  (void)RollbackWithRecovery(txn.get());
  txn->Cleanup();
  EXPECT_EQ(ReadFile(P("a/settings.json")), "before\n");
}

TEST_F(EmitTxn, FileChangedByOthersIsKeptSavedAndReported) {
  Write(P("a/settings.json"), "before\n");
  auto txn = Begin({.shared_files = {P("a/settings.json")}, .exact_journals = true});
  ASSERT_TRUE(txn);
  Write(P("a/settings.json"), "zv wrote\n");
  ASSERT_FALSE(txn->RegisterObservedWrite(P("a/settings.json"), "zv wrote\n", 0644));
  ASSERT_FALSE(txn->PrepareExactMutation(P("a/new.json")));
  Write(P("a/new.json"), "zv new\n");
  ASSERT_FALSE(txn->RegisterExactWrite(P("a/new.json"), "zv new\n", 0644));
  Write(P("a/settings.json"), "user edit\n");  // someone else, after zv
  Write(P("a/new.json"), "user new\n");

  Error err = RollbackWithRecovery(txn.get());
  txn->Cleanup();
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(P("a/settings.json")), "user edit\n");
  EXPECT_EQ(ReadFile(P("a/new.json")), "user new\n");
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(zhome() + "/recovery")) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(fs::path(folders[0]).filename().string().rfind("rollback-", 0), 0u);
  EXPECT_EQ(ModeOf(folders[0]), 0700u);
  const std::string saved = folders[0] + P("a/settings.json");
  EXPECT_EQ(ReadFile(saved), "before\n");
  EXPECT_EQ(ModeOf(saved), 0600u);
  const std::string settings = P("a/settings.json");
  const std::string created = P("a/new.json");
  EXPECT_EQ(err.Message(),
            "restore exact emitter files: rollback conflict: 1 file(s) were left as they are "
            "because they no longer match what Zolvane wrote\n  - " +
                created +
                ": does not match intended Zolvane file; it did not exist before this run; if the "
                "current content is not yours, remove it:\n      rm -- '" +
                created +
                "'\n  check each file's current content before running its command\n"
                "restore shared provider files: rollback conflict: 1 file(s) were left as they "
                "are because they no longer match what Zolvane wrote\n  - " +
                settings +
                ": does not match intended Zolvane file; to put back its content from before "
                "this run:\n      cp -- '" +
                saved + "' '" + settings +
                "'\n  check each file's current content before running its command; concurrent "
                "Claude state was preserved, inspect Claude plugin state before retrying");
}

// A post-image keeps the digest of what zv wrote, not the bytes: a file
// rewritten in place afterwards with as many bytes, its mode and its
// modification time kept, is still told apart from zv's write, kept and
// reported by the rollback, whichever way the write was registered; one
// still as zv wrote it is put back.
TEST_F(EmitTxn, AFileRewrittenAfterZvWithItsSizeModeAndMtimeIsKeptByTheRollback) {
  struct Case {
    const char* name;
    bool with_digest;
    bool rewritten;
  };
  for (const Case& c : {Case{"bytes, rewritten", false, true}, Case{"digest, rewritten", true, true},
                        Case{"bytes, untouched", false, false},
                        Case{"digest, untouched", true, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = P(std::string("d/") + c.name + ".json");
    Write(path, "before\n");
    auto txn = Begin({.shared_files = {path}, .exact_journals = true});
    ASSERT_TRUE(txn);
    Write(path, "zv wrote\n");
    ASSERT_FALSE(txn->RegisterObservedWrite(path, "zv wrote\n", 0644,
                                            c.with_digest ? Sha256Hex("zv wrote\n") : ""));
    if (c.rewritten) zv::testing::RewriteKeepingSizeAndMtime(path, "ZV WROTE\n");
    Error err = RollbackWithRecovery(txn.get());
    txn->Cleanup();
    if (c.rewritten) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(path + ": does not match intended Zolvane file"),
                std::string::npos)
          << err.Message();
      EXPECT_EQ(ReadFile(path), "ZV WROTE\n");
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(ReadFile(path), "before\n");
    }
  }
}

TEST_F(EmitTxn, MovedAnchorFailsCommitAndIsLeftAloneByRollback) {
  Write(P("a/keep/f"), "a\n");
  Write(P("b/target/f"), "b\n");
  Write(P("b/other"), "x\n");  // makes b the stable anchor of b/target
  auto txn = Begin({.folders = {P("a/keep"), P("b/target")}});
  ASSERT_TRUE(txn);
  Write(P("a/keep/f"), "changed\n");
  fs::rename(P("b"), P("b-moved"));
  Write(P("b/target/f"), "replacement\n");
  Error err = txn->Commit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("emit target boundary changed for " + P("b/target") +
                                    ": path or ancestor identity changed",
                                0),
            0u)
      << err.Message();
  EXPECT_FALSE(txn->IsCommitted());
  Error rb = txn->Rollback();
  txn->Cleanup();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb.Message(), "validate target boundary for " + P("b/target") +
                              ": path or ancestor identity changed");
  EXPECT_EQ(ReadFile(P("a/keep/f")), "a\n");
  EXPECT_EQ(ReadFile(P("b/target/f")), "replacement\n");
}

TEST_F(EmitTxn, RecursiveRemovalsMustBePreparedAndARecreatedTreeIsKept) {
  Write(P("a/skills/x/f"), "x\n");
  Write(P("a/skills/y/f"), "y\n");
  Write(P("c/f"), "c\n");
  auto txn = Begin({.folders = {P("a/skills"), P("c")}});
  ASSERT_TRUE(txn);
  EXPECT_EQ(txn->RegisterRecursiveRemoval(P("a/other")).Message(),
            "init: recursive removal was not prepared: " + P("a/other"));
  fs::remove_all(P("a/skills/x"));
  ASSERT_FALSE(txn->RegisterRecursiveRemoval(P("a/skills/x")));
  Write(P("c/f"), "c changed\n");
  Write(P("a/skills/x/f"), "someone else\n");
  Error err = txn->Rollback();
  txn->Cleanup();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rollback conflict: " + P("a/skills/x") +
                               " was recreated after Zolvane removed it; preserving concurrent "
                               "state");
  EXPECT_EQ(ReadFile(P("a/skills/x/f")), "someone else\n");
  EXPECT_EQ(ReadFile(P("c/f")), "c\n");  // the other target was restored
}

TEST_F(EmitTxn, ARemovalOfATargetItselfIsAccepted) {
  Write(P("d/f"), "d\n");
  auto txn = Begin({.folders = {P("d")}});
  ASSERT_TRUE(txn);
  fs::remove_all(P("d"));
  EXPECT_FALSE(txn->RegisterRecursiveRemoval(P("d")));
  ASSERT_FALSE(txn->Rollback());
  txn->Cleanup();
  EXPECT_EQ(ReadFile(P("d/f")), "d\n");
}

TEST_F(EmitTxn, AFilePreparedLaterLosesEveryEmptyFolderUpToItsAnchor) {
  Write(P("b/config.toml"), "c\n");
  fs::create_directories(P("b/agents"));
  auto txn = Begin({.exact_journals = true});
  ASSERT_TRUE(txn);
  ASSERT_FALSE(txn->PrepareExactMutation(P("b/agents/deep/new.md")));
  Write(P("b/agents/deep/new.md"), "agent\n");
  ASSERT_FALSE(txn->RegisterExactWrite(P("b/agents/deep/new.md"), "agent\n", 0644));
  ASSERT_FALSE(txn->Rollback());
  txn->Cleanup();
  EXPECT_FALSE(Exists(P("b/agents")));
  EXPECT_EQ(ReadFile(P("b/config.toml")), "c\n");
}

TEST_F(EmitTxn, AFolderHoldingAJournalledFileIsRefusedAndLeavesNothing) {
  Write(P("claude/settings.json"), "{}\n");
  EmitBeginOptions opts;
  opts.home = zhome();
  opts.folders = {P("claude"), P("claude/settings.json")};
  opts.shared_files = {P("claude/settings.json")};
  auto t = BeginEmitTransaction(opts);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "init: recursive rollback path " + P("claude") +
                                     " would contain shared provider file " +
                                     P("claude/settings.json"));
  EXPECT_TRUE(Tree(zhome() + "/state").empty());
  opts.folders = {P("claude/settings.json"), P("claude/skills")};
  auto ok = BeginEmitTransaction(opts);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ((*ok)->Preimages().size(), 1u);
  EXPECT_EQ((*ok)->Preimages()[0]->target, P("claude/skills"));
  (*ok)->Cleanup();
}

TEST_F(EmitTxn, LinkTargetStillInPlaceIsLeftUntouched) {
  Write(P("real/f"), "r\n");
  fs::create_symlink(P("real"), P("link"));
  auto txn = Begin({.folders = {P("link")}});
  ASSERT_TRUE(txn);
  ASSERT_EQ(txn->Preimages().size(), 1u);
  EXPECT_TRUE(txn->Preimages()[0]->IsIntactRootLink());
  EXPECT_FALSE(Exists(txn->JournalRoot() + "/target-0"));
  ASSERT_FALSE(txn->Rollback());
  txn->Cleanup();
  EXPECT_TRUE(fs::is_symlink(P("link")));
  EXPECT_EQ(ReadFile(P("real/f")), "r\n");
}

TEST_F(EmitTxn, PathsInsideATargetAreNotCapturedAgain) {
  Write(P("a/b/c/f"), "f\n");
  auto txn = Begin({.folders = {P("a/b/c"), P("a/b"), P("a/b/c/f"), P("missing")}});
  ASSERT_TRUE(txn);
  ASSERT_EQ(txn->Preimages().size(), 2u);
  EXPECT_EQ(txn->Preimages()[0]->target, P("a/b"));
  EXPECT_EQ(txn->Preimages()[1]->target, P("missing"));
  EXPECT_EQ(fs::path(txn->Preimages()[1]->backup).filename(), "target-1");
  EXPECT_FALSE(txn->PrepareRecursiveMutation(P("a/b/c")));
  EXPECT_EQ(txn->Preimages().size(), 2u);
  txn->Cleanup();
}

// A shared folder the run leaves as it is gets no copy: a write there that
// comes after all is announced and taken back file by file, a folder listed
// inside it is captured on its own, and one cannot be captured whole later,
// when its copy would hold the run's own writes. The files the run did not
// touch are not rewritten by the rollback.
TEST_F(EmitTxn, AnUnchangedSharedFolderIsWatchedNotCopied) {
  Write(P("a/.claude/skills/x/SKILL.md"), "x\n");
  Write(P("a/.claude/skills/y/SKILL.md"), "y\n", 0600);
  Write(P("a/.claude/agents/old.md"), "old\n");
  Write(P("a/.zolvane/kit/index.json"), "{}\n");
  auto txn = Begin({.folders = {P("a/.claude"), P("a/.zolvane/kit"), P("a/.claude/agents")},
                    .shared_folders = {P("a/.claude")},
                    .unchanged_shared_folders = {P("a/.claude"), P("a/.zolvane/kit")},
                    .exact_journals = true});
  ASSERT_TRUE(txn);
  // Only a shared folder is left uncopied.
  std::vector<std::string> targets;
  for (const auto& pre : txn->Preimages()) targets.push_back(pre->target);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{P("a/.claude/agents"), P("a/.zolvane/kit")}));
  for (const auto& [rel, data] : Tree(txn->JournalRoot())) EXPECT_EQ(rel.find("skills"), std::string::npos) << rel;
  struct stat x_before {};
  ASSERT_EQ(::lstat(P("a/.claude/skills/x/SKILL.md").c_str(), &x_before), 0);

  const std::string y = P("a/.claude/skills/y/SKILL.md");
  const std::string z = P("a/.claude/skills/z/SKILL.md");
  ASSERT_FALSE(txn->PrepareObservedMutation(y));
  Write(y, "y changed\n", 0644);
  ASSERT_FALSE(txn->RegisterObservedWrite(y, "y changed\n", 0644));
  ASSERT_FALSE(txn->PrepareObservedMutation(z));
  Write(z, "z\n");
  ASSERT_FALSE(txn->RegisterObservedWrite(z, "z\n", 0644));
  Write(P("a/.claude/agents/new.md"), "new\n");
  Write(P("a/.zolvane/kit/index.json"), "{\"a\":1}\n");
  for (const char* rel : {"a/.claude/skills/x", "a/.claude", "a"}) {
    Error e = txn->PrepareRecursiveMutation(P(rel));
    ASSERT_TRUE(e) << rel;
    EXPECT_EQ(e.Message(), "init: rollback preimage capture for " + P(rel) + ": " + P("a/.claude") +
                               " was opened as left unchanged");
  }
  // Inside a folder captured on its own a whole removal is as anywhere.
  ASSERT_FALSE(txn->PrepareRecursiveMutation(P("a/.claude/agents/old.md")));

  ASSERT_FALSE(txn->Rollback());
  txn->Cleanup();
  EXPECT_EQ(ReadFile(y), "y\n");
  EXPECT_EQ(ModeOf(y), 0600u);
  EXPECT_FALSE(Exists(z));
  EXPECT_FALSE(Exists(P("a/.claude/agents/new.md")));
  EXPECT_EQ(ReadFile(P("a/.claude/agents/old.md")), "old\n");
  EXPECT_EQ(ReadFile(P("a/.zolvane/kit/index.json")), "{}\n");
  struct stat x_after {};
  ASSERT_EQ(::lstat(P("a/.claude/skills/x/SKILL.md").c_str(), &x_after), 0);
  EXPECT_EQ(x_after.st_ino, x_before.st_ino);
  EXPECT_TRUE(Tree(zhome() + "/state").empty());
}

// The watched folder's place is checked at the commit as a copied one's is.
TEST_F(EmitTxn, AnUnchangedSharedFolderMovedAwayFailsTheCommit) {
  Write(P("a/.claude/skills/x/SKILL.md"), "x\n");
  Write(P("a/other"), "o\n");
  auto txn = Begin({.folders = {P("a/.claude")},
                    .shared_folders = {P("a/.claude")},
                    .unchanged_shared_folders = {P("a/.claude")}});
  ASSERT_TRUE(txn);
  EXPECT_TRUE(txn->Preimages().empty());
  fs::rename(P("a"), P("a-moved"));
  Write(P("a/.claude/skills/x/SKILL.md"), "replacement\n");
  Error err = txn->Commit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("emit target boundary changed for " + P("a/.claude") + ": ", 0), 0u)
      << err.Message();
  EXPECT_FALSE(txn->IsCommitted());
  ASSERT_FALSE(txn->Rollback());
  txn->Cleanup();
}

TEST_F(EmitTxn, PostimagesNotPreparedAreRefused) {
  Write(P("a/f"), "f\n");
  auto txn = Begin({.folders = {P("dir")}, .exact_journals = true});
  ASSERT_TRUE(txn);
  EXPECT_EQ(txn->RegisterExactWrite(P("a/f"), "f\n", 0644).Message(),
            "journal exact path " + P("a/f") + ": postimage has no preimage");
  Error err = txn->CaptureAtomicPostimages(
      {PresentImage(P("a/f"), "f\n", 0644), PresentImage(P("dir/inner"), "x", 0644)});
  EXPECT_EQ(err.Message(), "capture atomic postimage " + P("a/f") + ": path was not prepared");
  txn->Cleanup();
}

TEST_F(EmitTxn, PlannedWritesAnnouncedTogetherAreRegisteredAndRolledBackLikeSingleOnes) {
  Write(P("c/settings.json"), "{}\n", 0600);
  Write(P("c/skills/old/SKILL.md"), "old\n");
  auto txn = Begin({.shared_files = {P("c/settings.json")}, .exact_journals = true});
  ASSERT_TRUE(txn);
  // One already held by the shared journal, one to replace, two new ones in
  // a folder that does not exist yet, one listed twice.
  const std::vector<std::string> planned = {P("c/settings.json"), P("c/skills/old/SKILL.md"),
                                            P("c/skills/a/SKILL.md"), P("c/skills/b/SKILL.md"),
                                            P("c/skills/a/SKILL.md")};
  ASSERT_FALSE(txn->PrepareObservedMutations(planned));
  for (const std::string& path : planned) {
    Write(path, "zv\n");
    ASSERT_FALSE(txn->PrepareObservedMutation(path)) << path;
    ASSERT_FALSE(txn->RegisterObservedWrite(path, "zv\n", 0644)) << path;
  }
  std::vector<std::string> registered = txn->PostimagePaths();
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered,
            (std::vector<std::string>{P("c/settings.json"), P("c/skills/a/SKILL.md"),
                                      P("c/skills/b/SKILL.md"), P("c/skills/old/SKILL.md")}));
  ASSERT_FALSE(RollbackWithRecovery(txn.get()));
  txn->Cleanup();
  EXPECT_EQ(Tree(P("c")), (std::map<std::string, std::string>{
                              {"settings.json", "{}\n"}, {"skills/old/SKILL.md", "old\n"}}));
  EXPECT_EQ(ModeOf(P("c/settings.json")), 0600u);
  EXPECT_TRUE(Tree(zhome() + "/state").empty());
}

TEST_F(EmitTxn, APlannedPathThatCannotBeAnnouncedFailsTheBatchAndKeepsTheOnesBefore) {
  Write(P("d/file"), "f\n");
  Write(P("d/keep.md"), "keep\n");
  auto txn = Begin({.exact_journals = true});
  ASSERT_TRUE(txn);
  // A folder on the way that is a file cannot hold the planned file.
  Error e = txn->PrepareObservedMutations({P("d/keep.md"), P("d/file/inside.md"), P("d/later.md")});
  ASSERT_TRUE(e);
  EXPECT_TRUE(txn->ExactMutations()->Holds(P("d/keep.md")));
  EXPECT_FALSE(txn->ExactMutations()->Holds(P("d/later.md")));
  Write(P("d/keep.md"), "zv\n");
  ASSERT_FALSE(txn->RegisterExactWrite(P("d/keep.md"), "zv\n", 0644));
  ASSERT_FALSE(txn->Rollback());
  txn->Cleanup();
  EXPECT_EQ(ReadFile(P("d/keep.md")), "keep\n");
}

// Announced as the transaction opens: the paths are held when it is
// returned; one that cannot be announced fails the opening, which leaves
// no journal behind.
TEST_F(EmitTxn, PathsAnnouncedAsItOpensAreHeldAndAFailedOneFailsTheOpening) {
  Write(P("e/keep.md"), "keep\n");
  Write(P("e/file"), "f\n");
  {
    auto txn = Begin({.exact_journals = true, .announce = {P("e/keep.md"), P("e/new/a.md")}});
    ASSERT_TRUE(txn);
    EXPECT_TRUE(txn->ObservedMutationPrepared(P("e/keep.md")));
    EXPECT_TRUE(txn->ObservedMutationPrepared(P("e/new/a.md")));
    Write(P("e/keep.md"), "zv\n");
    Write(P("e/new/a.md"), "zv\n");
    ASSERT_FALSE(txn->RegisterObservedWrite(P("e/keep.md"), "zv\n", 0644));
    ASSERT_FALSE(txn->RegisterObservedWrite(P("e/new/a.md"), "zv\n", 0644));
    ASSERT_FALSE(RollbackWithRecovery(txn.get()));
    txn->Cleanup();
    EXPECT_EQ(Tree(P("e")), (std::map<std::string, std::string>{{"keep.md", "keep\n"},
                                                                 {"file", "f\n"}}));
  }
  EmitBeginOptions opts{.home = zhome(),
                        .exact_journals = true,
                        .announce = {P("e/keep.md"), P("e/file/inside.md")}};
  auto t = BeginEmitTransaction(opts);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().Message().find("e/file"), std::string::npos) << t.error().Message();
  EXPECT_FALSE(Exists(zhome() + "/state/emit-journals"));
  EXPECT_EQ(ReadFile(P("e/keep.md")), "keep\n");
}

// The record log of the transaction's journal directory, by name.
std::string LogIn(const std::string& dir) {
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().extension() == ".log") return f.path().filename().string();
  return "";
}

// A registration whose record folds the log into journal.json opens the new
// log while the folder handle its check used is already closed: the new log
// may get that number, and the registration must not close it a second time.
TEST_F(EmitTxn, ALogFoldedInByARegistrationStillTakesTheRecordsAfterIt) {
  // Each file deep in folders of its own below the anchor: its post-image
  // record (every folder's identity) is far larger than its announcement,
  // so that most fold-ins fall on a registration. The check's walk holds
  // two handles at a time, so which number the folder handle gets depends
  // on the depth: both are tried.
  for (int depth : {30, 31}) {
    SCOPED_TRACE(depth);
    std::string deep = "deep";
    for (int i = 1; i < depth; ++i) deep += "/level" + std::to_string(i);
    bool folded = false;
    for (int round = 0; round < 6 && !folded; ++round) {
      SCOPED_TRACE(round);
      auto txn = Begin({.exact_journals = true});
      ASSERT_TRUE(txn);
      const std::string top = P("d" + std::to_string(depth) + "r" + std::to_string(round));
      Write(top + "/keep", "keep\n");
      for (int i = 0; i < 400 && !folded; ++i) {
        const std::string f = top + "/" + std::to_string(i) + "/" + deep + "/f.md";
        ASSERT_FALSE(txn->PrepareExactMutation(f)) << i;
        Write(f, "zv\n");
        const std::string before = LogIn(txn->JournalRoot());
        ASSERT_FALSE(txn->RegisterExactWrite(f, "zv\n", 0644)) << i;
        folded = LogIn(txn->JournalRoot()) != before;
      }
      // The log goes on taking records, and the transaction rolls back
      // every file it holds.
      const std::string next = top + "/next.md";
      ASSERT_FALSE(txn->PrepareExactMutation(next));
      Write(next, "zv\n");
      ASSERT_FALSE(txn->RegisterExactWrite(next, "zv\n", 0644));
      ASSERT_FALSE(txn->Rollback());
      txn->Cleanup();
      EXPECT_EQ(Tree(top), (std::map<std::string, std::string>{{"keep", "keep\n"}}));
    }
    EXPECT_TRUE(folded) << "no registration folded the log in";
  }
}

// The folders between an anchor and its target, walked down from the
// anchor: where the walk stops, what it refuses (a folder swapped for a link
// or a file after the anchor was opened) and the folder handle it hands out.
TEST(AnchorParents, TheWalkStopsAtTheFirstMissingFolderAndRefusesALinkOrAFile) {
  enum Swap { kNone, kLink, kFile };
  struct Case {
    std::string target;               // below root
    Swap swap;                        // what happens to root/keep/s after the anchor opened
    std::vector<std::string> walked;  // below root
    std::string handle;               // the folder handed out, below root; empty for none
    bool refused;
  };
  const Case cases[] = {
      {"keep/a/b/f.md", kNone, {"keep/a", "keep/a/b"}, "keep/a/b", false},
      {"keep/a/b/missing/deeper/f.md", kNone, {"keep/a", "keep/a/b"}, "", false},
      {"keep/f.md", kNone, {}, "keep", false},
      {"keep/s/b/f.md", kLink, {}, "", true},
      {"keep/s/b/f.md", kFile, {}, "", true},
  };
  for (const Case& c : cases) {
    testing::TempDir t;
    fs::create_directories(t.Join("root/keep/a/b"));
    fs::create_directories(t.Join("root/keep/s/b"));
    testing::WriteFile(t.Join("root/keep/other"), "x");
    Anchor a;
    a.target = t.Join("root/" + c.target);
    ASSERT_FALSE(a.Open()) << c.target;
    ASSERT_EQ(a.anchor_path, t.Join("root/keep")) << c.target;
    if (c.swap != kNone) {
      fs::rename(t.Join("root/keep/s"), t.Join("elsewhere"));
      if (c.swap == kLink) fs::create_symlink(t.Join("elsewhere"), t.Join("root/keep/s"));
      else testing::WriteFile(t.Join("root/keep/s"), "file");
    }
    int fd = -2;
    auto walked = a.TargetParentIdentities(&fd);
    if (c.refused) {
      ASSERT_FALSE(walked.ok()) << c.target;
      EXPECT_EQ(walked.error().Message(), "target parent is not a real directory: s");
      EXPECT_EQ(fd, -1);
      EXPECT_TRUE(a.ValidateTargetParents());
      continue;
    }
    ASSERT_TRUE(walked.ok()) << c.target << ": " << walked.error().Message();
    EXPECT_FALSE(a.ValidateTargetParents()) << c.target;
    std::vector<std::string> rels;
    for (const PathIdentity& w : *walked) {
      rels.push_back("keep/" + w.path);
      struct stat st;
      ASSERT_EQ(::lstat(t.Join("root/keep/" + w.path).c_str(), &st), 0) << w.path;
      EXPECT_EQ(w.identity, (FileIdentity{static_cast<uint64_t>(st.st_dev),
                                          static_cast<uint64_t>(st.st_ino)}))
          << w.path;
    }
    EXPECT_EQ(rels, c.walked) << c.target;
    if (c.handle.empty()) {
      EXPECT_EQ(fd, -1) << c.target;
      continue;
    }
    ASSERT_GE(fd, 0) << c.target;
    struct stat got, want;
    ASSERT_EQ(::fstat(fd, &got), 0);
    ASSERT_EQ(::lstat(t.Join("root/" + c.handle).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino) << c.target;
    ::close(fd);
  }
}

// An anchor opened beside the one before it (writes planned together)
// lands where its own Open would, also when a folder on the way was made
// in between, and refuses a folder swapped meanwhile.
TEST(AnchorBeside, ItMatchesOpenAndRefusesASwappedAnchorFolder) {
  struct Case {
    std::string first, second;  // targets below root
    bool swap;                  // the first one's anchor folder replaced in between
    std::string made = "";      // a folder holding a file, made in between
  };
  const Case cases[] = {
      {"keep/new/a/SKILL.md", "keep/new/b/SKILL.md", false},
      {"keep/new/a/SKILL.md", "keep/other/b.md", false},
      {"keep/new/a/SKILL.md", "elsewhere/c/d.md", false},
      {"keep/new/a/SKILL.md", "keep/new/b/SKILL.md", true},
      {"keep/new/a/SKILL.md", "keep/new/b/SKILL.md", false, "keep/new"},
      {"keep/new/a/SKILL.md", "keep/new/b/SKILL.md", false, "keep/new/b"},
      {"keep/new/a/SKILL.md", "keep/x.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    testing::TempDir t;
    fs::create_directories(t.Join("root/keep/other"));
    fs::create_directories(t.Join("root/elsewhere/c"));
    testing::WriteFile(t.Join("root/keep/other/x"), "x");
    testing::WriteFile(t.Join("root/elsewhere/c/y"), "y");
    Anchor first;
    first.target = t.Join("root/" + c.first);
    ASSERT_FALSE(first.Open());
    if (c.swap) {
      fs::rename(t.Join("root/keep"), t.Join("moved"));
      fs::create_directories(t.Join("root/keep/other"));
    }
    if (!c.made.empty()) testing::WriteFile(t.Join("root/" + c.made + "/held"), "h");
    Anchor beside;
    beside.target = t.Join("root/" + c.second);
    Error e = beside.OpenBeside(first);
    if (c.swap) {
      EXPECT_TRUE(e);
      EXPECT_FALSE(beside.root.Valid());
      continue;
    }
    ASSERT_FALSE(e) << e.Message();
    Anchor alone;
    alone.target = beside.target;
    ASSERT_FALSE(alone.Open());
    EXPECT_EQ(beside.anchor_path, alone.anchor_path);
    EXPECT_EQ(beside.rel, alone.rel);
    EXPECT_EQ(beside.anchor_info, alone.anchor_info);
    EXPECT_FALSE(beside.Validate());
    EXPECT_EQ(json::Compact(beside.ToJSON()), json::Compact(alone.ToJSON()));
  }
}

// A walk through folder handles the anchor kept from an earlier walk finds
// what a walk opening every folder afresh finds, also after a folder on the
// way was replaced, removed or swapped for a link in between.
TEST(AnchorWalk, KeptFolderHandlesSeeWhatAFreshWalkSees) {
  enum class Change { None, Replaced, Removed, Linked, LinkedToSame };
  const Change changes[] = {Change::None, Change::Replaced, Change::Removed, Change::Linked,
                            Change::LinkedToSame};
  for (Change change : changes) {
    SCOPED_TRACE(static_cast<int>(change));
    testing::TempDir t;
    fs::create_directories(t.Join("root/a"));
    testing::WriteFile(t.Join("root/keep"), "k");
    // Planned together before their folders exist, as an install does.
    Anchor first;
    first.target = t.Join("root/a/b/s1/f");
    ASSERT_FALSE(first.Open());
    Anchor beside;
    beside.target = t.Join("root/a/b/s2/f");
    ASSERT_FALSE(beside.OpenBeside(first));
    ASSERT_EQ(beside.root.Fd(), first.root.Fd());
    ASSERT_EQ(beside.rel, "a/b/s2/f");
    fs::create_directories(t.Join("root/a/b/s1"));
    fs::create_directories(t.Join("root/a/b/s2"));
    ASSERT_TRUE(first.TargetParentIdentities().ok());  // keeps a and a/b
    switch (change) {
      case Change::None:
        break;
      case Change::Replaced:
        fs::rename(t.Join("root/a"), t.Join("old-a"));
        fs::create_directories(t.Join("root/a/b/s2"));
        break;
      case Change::Removed:
        fs::remove_all(t.Join("root/a/b"));
        break;
      case Change::Linked:
        fs::create_directories(t.Join("elsewhere/b/s2"));
        fs::rename(t.Join("root/a/b"), t.Join("old-b"));
        fs::create_directory_symlink(t.Join("elsewhere/b"), t.Join("root/a/b"));
        break;
      case Change::LinkedToSame:
        // The kept handle's directory itself, now reached through a link.
        fs::rename(t.Join("root/a/b"), t.Join("old-b"));
        fs::create_directory_symlink(t.Join("old-b"), t.Join("root/a/b"));
        break;
    }
    // The same anchor folder opened on its own, with nothing kept.
    Anchor fresh = beside;
    fresh.root = AnchorRoot();
    ASSERT_FALSE(fresh.Reopen());
    ASSERT_NE(fresh.root.Fd(), first.root.Fd());
    for (int round = 0; round < 2; ++round) {
      int kept_fd = -1, fresh_fd = -1;
      auto kept = beside.TargetParentIdentities(&kept_fd);
      auto walked = fresh.TargetParentIdentities(&fresh_fd);
      ASSERT_EQ(kept.ok(), walked.ok());
      EXPECT_EQ(kept_fd >= 0, fresh_fd >= 0);
      if (kept.ok()) {
        ASSERT_EQ(kept->size(), walked->size());
        for (size_t i = 0; i < kept->size(); ++i) {
          EXPECT_EQ((*kept)[i].path, (*walked)[i].path);
          EXPECT_EQ((*kept)[i].identity, (*walked)[i].identity) << (*kept)[i].path;
        }
      } else {
        EXPECT_EQ(kept.error().Message(), walked.error().Message());
      }
      if (kept_fd >= 0 && fresh_fd >= 0) {
        struct stat a, b;
        ASSERT_EQ(::fstat(kept_fd, &a), 0);
        ASSERT_EQ(::fstat(fresh_fd, &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
      }
      if (kept_fd >= 0) ::close(kept_fd);
      if (fresh_fd >= 0) ::close(fresh_fd);
    }
  }
}

// The record text of an anchor and of an exact-file entry is the compact
// JSON of what they hold, whatever characters the paths carry.
TEST(JournalText, EntriesAreTheirCompactJSON) {
  const std::string names[] = {"plain", "quote\"d", "back\\slash", "<tag>&amp",
                               "tab\tnew\nline", "caf\xc3\xa9 \xe2\x80\xa8", "ctl\x01"};
  // One memo for all of them: reused by the entries below one anchor, and
  // written anew for each other anchor.
  Anchor::JSONMemo memo;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    testing::TempDir t;
    fs::create_directories(t.Join("root/" + name));
    testing::WriteFile(t.Join("root/keep"), "k");
    testing::WriteFile(t.Join("root/" + name + "/f"), "old " + name);
    auto j = ExactFileMutationJournal::Begin({t.Join("root/" + name + "/f"),
                                              t.Join("root/" + name + "/missing/g")});
    ASSERT_TRUE(j.ok()) << j.error().Message();
    ASSERT_FALSE((*j)->RegisterWrittenPostimage(t.Join("root/" + name + "/f"), "old " + name, 0644));
    for (size_t i = 0; i < (*j)->Preimages().size(); ++i) {
      const Anchor& a = (*j)->Preimages()[i]->anchor;
      std::string text;
      a.AppendJSON(&text);
      EXPECT_EQ(text, json::Compact(a.ToJSON()));
      std::string memoized;
      a.AppendJSON(&memoized, &memo);
      EXPECT_EQ(memoized, text);
      std::string entry;
      (*j)->AppendEntryJSON(i, "native-" + std::to_string(i), &entry);
      auto decoded = json::Decode(entry);
      ASSERT_TRUE(decoded.ok()) << entry;
      EXPECT_EQ(json::Compact(*decoded), entry);
      EXPECT_EQ(decoded->GetString("path"), (*j)->Preimages()[i]->ImagePath());
      EXPECT_EQ(json::Compact(*decoded->Get("anchor")), text);
      std::string post;
      (*j)->AppendPostJSON(i, &post);
      auto post_decoded = json::Decode(post);
      ASSERT_TRUE(post_decoded.ok()) << post;
      EXPECT_EQ(json::Compact(*post_decoded), post);
      EXPECT_EQ(json::Compact(*post_decoded->Get("postimage")),
                json::Compact(*decoded->Get("postimage")));
      EXPECT_EQ(decoded->Get("postimage")->is_null(), i == 1);
    }
    // Read back, the journal is the same journal.
    auto again = ExactFileMutationJournal::FromJSON(
        (*j)->ToJSON([](size_t i) { return "native-" + std::to_string(i); }),
        [&](const std::string&) -> Result<std::string> { return std::string("old " + name); },
        {});
    ASSERT_TRUE(again.ok()) << again.error().Message();
    ASSERT_EQ((*again)->Preimages().size(), 2u);
    EXPECT_EQ((*again)->Preimages()[0]->ImagePath(), t.Join("root/" + name + "/f"));
    EXPECT_EQ((*again)->PostimagePaths(), std::vector<std::string>{t.Join("root/" + name + "/f")});
  }
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Writes planned together in one folder share their anchor folder's handle:
// a large install does not hold one descriptor per file until its commit.
TEST_F(EmitTxn, WritesPlannedTogetherShareOneAnchorHandle) {
  Write(P("proj/keep"), "k\n");
  const size_t idle = OpenDescriptors();
  auto txn = Begin({.exact_journals = true});
  ASSERT_TRUE(txn);
  std::vector<std::string> planned;
  for (int i = 0; i < 64; ++i)
    planned.push_back(P("proj/.claude/skills/s" + std::to_string(i) + "/SKILL.md"));
  const size_t before = OpenDescriptors();
  ASSERT_FALSE(txn->PrepareObservedMutations(planned));
  EXPECT_LE(OpenDescriptors(), before + 1);
  for (const std::string& path : planned) {
    Write(path, "zv\n");
    ASSERT_FALSE(txn->RegisterObservedWrite(path, "zv\n", 0644)) << path;
  }
  // Each file still rolls back through the shared handle.
  ASSERT_FALSE(txn->Rollback());
  txn->Cleanup();
  EXPECT_EQ(Tree(P("proj")), (std::map<std::string, std::string>{{"keep", "k\n"}}));
  EXPECT_EQ(OpenDescriptors(), idle);
}

TEST(ExactImages, OnlyTheOwnerWriteBitCountsWhenMatching) {
  struct Case {
    uint32_t a, b;
    bool match, equal;
  } cases[] = {{0644, 0644, true, true},
               {0644, 0600, true, false},
               {0644, 0444, false, false},
               {0755, 0644, true, false}};
  for (const auto& c : cases) {
    FileImage x = PresentImage("p", "data", c.a), y = PresentImage("p", "data", c.b);
    EXPECT_EQ(ExactFileImageMatches(x, y), c.match) << std::oct << c.a << " " << c.b;
    EXPECT_EQ(ExactFileImagesEqual(x, y), c.equal) << std::oct << c.a << " " << c.b;
  }
  EXPECT_FALSE(ExactFileImageMatches(PresentImage("p", "a", 0644), PresentImage("p", "b", 0644)));
  EXPECT_TRUE(ExactFileImageMatches(AbsentImage("p"), AbsentImage("q")));
  EXPECT_FALSE(ExactFileImageMatches(AbsentImage("p"), PresentImage("p", "", 0644)));
}

TEST(ExactImages, DigestsAreTheSha256OfTheBytes) {
  const std::pair<std::string, std::string> known[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [data, hex] : known) {
    EXPECT_EQ(Sha256Hex(data), hex) << data;
    EXPECT_EQ(PresentImage("p", data, 0644).sha256, hex);
  }
  // Bytes with a NUL and a large file: as the streaming digest has them.
  for (const std::string& data : {std::string("a\0b", 3), std::string(1 << 20, 'z')}) {
    backups::Sha256 h;
    h.Update(data);
    EXPECT_EQ(Sha256Hex(data), h.HexDigest()) << data.size();
  }
}

TEST(EmitPaths, MinimalPathsDropCoveredOnesAndSortByLength) {
  EXPECT_EQ(MinimalEmitPaths({"/a/b/c", "/a/b", "/a/b/", "/z", "/a/bc", "/a/b/../b/d"}),
            (std::vector<std::string>{"/z", "/a/b", "/a/bc"}));
  EXPECT_EQ(UniqueEmitPaths({"/a/", "/a", "/b//c"}), (std::vector<std::string>{"/a", "/b/c"}));
}

}  // namespace
}  // namespace zv::installtxn
