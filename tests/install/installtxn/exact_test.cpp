/*
 * Checks a journal that keeps the pre-image of files, compares what a step wrote or removed with
 * the disk, and puts the old bytes back on rollback. The usual order is to make files, begin a
 * journal and prepare paths, change the disk, register the outcome, then roll back or close. A
 * returned error converts to true, so ASSERT_FALSE around a call means that it succeeded. The last
 * test runs the same cycle through an emit transaction, which keeps shared files in one journal
 * and other paths in a second.
 */
#include "install/installtxn/exact.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fsutil/atomic.h"
#include "install/installtxn/emittxn.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

class ExactJournal : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  std::string P(const std::string& rel) const { return home_.home() + "/" + rel; }
  // The default mode 0644 is also the mode that the tests pass on registration, so a mismatch
  // there comes from the bytes. An ASSERT inside a helper leaves just the helper, and the calling
  // test goes on after a failed write.
  void Write(const std::string& rel, const std::string& data, uint32_t mode = 0644) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    ASSERT_FALSE(fsutil::WriteFileAtomic(P(rel), data, mode));
  }
  // Paths given here are prepared as part of Begin, while an empty list leaves the preparing to
  // later calls. The expectation is not fatal, so the value is taken from the result even after a
  // failure has been reported.
  std::unique_ptr<ExactFileMutationJournal> Begin(const std::vector<std::string>& paths = {}) {
    auto j = ExactFileMutationJournal::Begin(paths, nullptr, {home_.zolvane_home(), "linux"});
    EXPECT_TRUE(j.ok());
    return std::move(j).value();
  }
};

// Paths prepared together share what their anchors find on the way: each
// entry must still be the one preparing that path alone records, and its
// pre-image what is there. Layouts mix missing folders (one or several
// levels), existing folders with and without the file, and a second anchor.
TEST_F(ExactJournal, PathsPreparedTogetherRecordWhatEachWouldAlone) {
  struct Case {
    const char* name;
    // A name ending in a slash stands for a folder to create with no file in it.
    std::vector<std::string> existing;  // files made first
    std::vector<std::string> planned;
  };
  const std::vector<Case> cases = {
      {"one missing folder", {}, {"p/.claude/skills/a/SKILL.md", "p/.claude/skills/b/SKILL.md"}},
      {"missing below an existing folder",
       {"q/.claude/keep.md"},
       {"q/.claude/skills/a/SKILL.md", "q/.claude/skills/a/notes.md", "q/.claude/skills/b/SKILL.md",
        "q/.claude/keep.md"}},
      {"existing skill among new ones",
       {"r/.claude/skills/b/SKILL.md"},
       {"r/.claude/skills/a/SKILL.md", "r/.claude/skills/b/SKILL.md",
        "r/.claude/skills/b/more/x.md", "r/.claude/skills/c/SKILL.md"}},
      {"two anchors",
       {"s/one/file.md"},
       {"s/one/new/a.md", "t/two/new/b.md", "s/one/new/c.md", "s/one/file.md"}},
      // The same way down below two anchors: a folder missing below the
      // one is not taken as missing below the other.
      {"two anchors alike",
       {"u/x/other.md", "u/x/.claude/skills/", "v/x/other.md", "v/x/.claude/skills/a/SKILL.md"},
       {"u/x/.claude/skills/a/SKILL.md", "v/x/.claude/skills/a/SKILL.md",
        "u/x/.claude/skills/b/SKILL.md"}},
  };
  // The cases share one home folder, so each has its own top-level names (p, q, r, and so on) to
  // keep one layout from filling in folders that another needs missing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& rel : c.existing) {
      if (rel.back() == '/') {
        fs::create_directories(P(rel));
      } else {
        Write(rel, "old " + rel + "\n");
      }
    }
    std::vector<std::string> planned;
    for (const std::string& rel : c.planned) planned.push_back(P(rel));
    // Each call opens its own journal and writes nothing to the planned paths, so both ways of
    // preparing start from the same disk state. Anything they record differently then comes from
    // the grouping alone.
    auto entries = [&](bool together) {
      auto j = Begin();
      if (together) {
        EXPECT_FALSE(j->PrepareMutations(planned));
      } else {
        for (const std::string& path : planned) EXPECT_FALSE(j->PrepareMutations({path}));
      }
      std::vector<std::string> out;
      for (size_t i = 0; i < j->Preimages().size(); ++i) {
        std::string e;
        j->AppendEntryJSON(i, "copy", &e);
        out.push_back(std::move(e));
      }
      // The journal is closed before the lambda returns, so the next one starts with no earlier
      // journal still open on these folders.
      j->Close();
      return out;
    };
    const std::vector<std::string> alone = entries(false);
    // This must hold before the comparison below: if both ways dropped the same entry, the lists
    // would still be equal.
    ASSERT_EQ(alone.size(), planned.size());
    // Vector equality covers order as well as content, so entry i has to belong to planned path i
    // in both lists.
    EXPECT_EQ(entries(true), alone);
    // The existing files were captured with their bytes, the others absent.
    auto j = Begin();
    ASSERT_FALSE(j->PrepareMutations(planned));
    for (size_t i = 0; i < planned.size(); ++i) {
      const FileImage& img = j->Preimages()[i]->image;
      // In the third case b/SKILL.md is in both lists, so its pre-image must exist and hold "old
      // r/.claude/skills/b/SKILL.md" with a newline, while a/SKILL.md must be recorded as absent.
      const bool existed =
          std::find(c.existing.begin(), c.existing.end(), c.planned[i]) != c.existing.end();
      EXPECT_EQ(img.existed, existed) << c.planned[i];
      if (existed) {
        EXPECT_EQ(img.data, "old " + c.planned[i] + "\n");
      }
    }
    j->Close();
  }
}

TEST_F(ExactJournal, ALinkedConfigIsWrittenAndRestoredAtItsTarget) {
  Write("dotfiles/config.toml", "old\n");
  fs::create_directories(P("codex"));
  fs::create_symlink(P("dotfiles/config.toml"), P("codex/config.toml"));
  auto j = Begin();
  ASSERT_FALSE(j->PrepareLinkedConfigMutation(P("codex/config.toml"), P("codex/config.toml")));
  ASSERT_FALSE(j->WriteLinkedConfig(P("codex/config.toml"), "new\n", 0644));
  // The link itself has to survive the write. Replacing it with a plain file would leave the
  // target under dotfiles with its old bytes.
  EXPECT_TRUE(fs::is_symlink(P("codex/config.toml")));
  EXPECT_EQ(ReadFile(P("dotfiles/config.toml")), "new\n");
  // The post-image is listed under the link's path, which is the name the caller prepared, and not
  // under the target's.
  EXPECT_EQ(j->PostimagePaths(), std::vector<std::string>{P("codex/config.toml")});
  ASSERT_FALSE(j->Rollback());
  EXPECT_EQ(ReadFile(P("dotfiles/config.toml")), "old\n");
  EXPECT_TRUE(fs::is_symlink(P("codex/config.toml")));
}

TEST_F(ExactJournal, ARetargetedLinkFailsTheNextRegistration) {
  Write("dotfiles/a.toml", "a\n");
  Write("dotfiles/b.toml", "b\n");
  fs::create_directories(P("codex"));
  fs::create_symlink(P("dotfiles/a.toml"), P("codex/config.toml"));
  auto j = Begin();
  ASSERT_FALSE(j->PrepareLinkedConfigMutation(P("codex/config.toml"), P("codex/config.toml")));
  // Replaced through a temporary name, so the new link is another file.
  fs::create_symlink(P("dotfiles/b.toml"), P("codex/config.toml.new"));
  // The rename swaps the link in one step while a.toml keeps its bytes. The content claimed below
  // is what the first target still holds, so the refusal comes from the link having changed.
  fs::rename(P("codex/config.toml.new"), P("codex/config.toml"));
  Error e = j->RegisterWrittenPostimage(P("codex/config.toml"), "a\n", 0644);
  ASSERT_TRUE(e);
  const std::string prefix = "journal exact path " + P("codex/config.toml") +
                             ": boundary changed: linked config symlink " + P("codex/config.toml");
  EXPECT_EQ(e.Message(), prefix + " identity changed");
  // The path "." comes out as an empty name in the message, which is why two spaces surround
  // nothing before the colon's text.
  EXPECT_EQ(j->WriteLinkedConfig(".", "x", 0644).Message(),
            "journal linked config : no prepared preimage");
}

TEST_F(ExactJournal, PreparingTwiceOrNothingChangesNothing) {
  Write("a/f", "one\n");
  auto j = Begin();
  ASSERT_FALSE(j->PrepareMutation(P("a/f")));
  Write("a/f", "two\n");
  // Had this call taken a fresh pre-image, the rollback below would restore "two" instead of
  // "one".
  ASSERT_FALSE(j->PrepareMutation(P("a/f")));  // the first pre-image stays
  // An empty path and "." are accepted without an error but add no entry, so the count below stays
  // at one.
  ASSERT_FALSE(j->PrepareMutation(""));
  ASSERT_FALSE(j->PrepareMutation("."));
  EXPECT_EQ(j->Preimages().size(), 1u);
  ASSERT_FALSE(j->RegisterWrittenPostimage(P("a/f"), "two\n", 0644));
  ASSERT_FALSE(j->Rollback());
  EXPECT_EQ(ReadFile(P("a/f")), "one\n");
}

TEST_F(ExactJournal, AnUnchangedCaptureDropsThePostimage) {
  Write("a/f", "same\n");
  auto j = Begin({P("a/f")});
  // The file is written again with equal bytes, and the capture compares content, so no post-image
  // is kept.
  Write("a/f", "same\n");
  ASSERT_FALSE(j->CapturePostimageIfChanged(P("a/f")));
  EXPECT_TRUE(j->PostimagePaths().empty());
  // The same path can be captured again later. Now the bytes differ from the pre-image, so a
  // post-image appears and rollback has something to undo.
  Write("a/f", "other\n");
  ASSERT_FALSE(j->CapturePostimageIfChanged(P("a/f")));
  EXPECT_EQ(j->PostimagePaths().size(), 1u);
  ASSERT_FALSE(j->Rollback());
  EXPECT_EQ(ReadFile(P("a/f")), "same\n");
}

TEST_F(ExactJournal, AWriteThatDoesNotMatchIsRefusedAtRegistration) {
  Write("a/f", "old\n");
  auto j = Begin({P("a/f")});
  Write("a/f", "what was written\n");
  EXPECT_EQ(j->RegisterWrittenPostimage(P("a/f"), "what was claimed\n", 0644).Message(),
            "postimage registration conflict: " + P("a/f") + " does not match intended Zolvane file");
  // The file is still on disk, so a claim that it was removed is refused as well.
  EXPECT_EQ(j->RegisterRemovedPostimage(P("a/f")).Message(),
            "postimage registration conflict: " + P("a/f") +
                " does not match intended Zolvane absence");
}

TEST_F(ExactJournal, ARebaseReplacesThePreimageWithTheInputOfTheMutation) {
  Write("a/f", "v1\n");
  auto j = Begin({P("a/f")});
  Write("a/f", "v2\n");  // another step of the same command wrote it
  // The claimed state has to match the disk at this moment. It then takes the place of "v1" as the
  // pre-image, so rollback undoes this mutation alone and stops at "v2".
  ASSERT_FALSE(j->RebaseMutation(P("a/f"), true, "v2\n", 0644));
  Write("a/f", "v3\n");
  ASSERT_FALSE(j->RegisterWrittenPostimage(P("a/f"), "v3\n", 0644));
  ASSERT_FALSE(j->Rollback());
  EXPECT_EQ(ReadFile(P("a/f")), "v2\n");
  // After the rollback the disk holds "v2", so a rebase claiming other bytes is a conflict. The
  // new journal is a temporary that lives until the end of the statement.
  EXPECT_EQ(Begin({P("a/f")})->RebaseMutation(P("a/f"), true, "not on disk\n", 0644).Message(),
            "mutation input rebase conflict: " + P("a/f") + " does not match intended Zolvane file");
}

TEST_F(ExactJournal, RollingBackAfterCloseRestoresNothing) {
  Write("a/f", "old\n");
  auto j = Begin({P("a/f")});
  Write("a/f", "new\n");
  ASSERT_FALSE(j->RegisterWrittenPostimage(P("a/f"), "new\n", 0644));
  // Closing gives up the anchor that rollback needs, so the registered change stays on disk and
  // the error names the path that was not restored.
  j->Close();
  EXPECT_EQ(j->Rollback().Message(), "rollback " + P("a/f") + ": journal anchor already closed");
  EXPECT_EQ(ReadFile(P("a/f")), "new\n");
}

TEST_F(ExactJournal, OwnerWriteBitAloneCountsAsAChange) {
  Write("a/f", "v\n", 0644);
  auto j = Begin({P("a/f")});
  Write("a/f", "zv\n", 0644);
  ASSERT_FALSE(j->RegisterWrittenPostimage(P("a/f"), "zv\n", 0644));
  // The mode goes from 0644 to 0444. The bytes still match the registered post-image, yet rollback
  // treats the file as changed by someone else and leaves "zv" in place.
  fs::permissions(P("a/f"), fs::perms::owner_write, fs::perm_options::remove);
  Error e = j->Rollback();
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadFile(P("a/f")), "zv\n");
  Write("b/f", "v\n", 0644);
  auto k = Begin({P("b/f")});
  Write("b/f", "zv\n", 0644);
  ASSERT_FALSE(k->RegisterWrittenPostimage(P("b/f"), "zv\n", 0644));
  // Here 0644 becomes 0640, which leaves the owner's write bit set, so the file still matches and
  // the old bytes return.
  fs::permissions(P("b/f"), fs::perms::others_read, fs::perm_options::remove);
  ASSERT_FALSE(k->Rollback());  // other bits do not count
  EXPECT_EQ(ReadFile(P("b/f")), "v\n");
}

TEST_F(ExactJournal, ObservedMutationsRouteToTheJournalHoldingThePath) {
  Write("claude/settings.json", "{}\n");
  Write("claude/agents/a.md", "a\n");
  EmitBeginOptions opts;
  opts.home = home_.zolvane_home();
  // Naming settings.json here puts it in the shared file journal from the start, while a.md is in
  // neither journal until the rebase below.
  opts.shared_files = {P("claude/settings.json")};
  opts.exact_journals = true;
  auto t = BeginEmitTransaction(opts);
  ASSERT_TRUE(t.ok());
  EmitTransaction& txn = **t;
  // A path neither journal holds is journalled as it is now.
  ASSERT_FALSE(txn.RebaseObservedMutation(P("claude/agents/a.md"), true, "ignored", 0644));
  EXPECT_TRUE(txn.ExactMutations()->Holds(P("claude/agents/a.md")));
  // The file must be gone before its removal is registered, since registration compares the claim
  // with the disk.
  fs::remove(P("claude/settings.json"));
  ASSERT_FALSE(txn.RegisterObservedRemoval(P("claude/settings.json")));
  fs::remove(P("claude/agents/a.md"));
  ASSERT_FALSE(txn.RegisterObservedRemoval(P("claude/agents/a.md")));
  EXPECT_EQ(txn.RemovedPaths(),
            (std::vector<std::string>{P("claude/settings.json"), P("claude/agents/a.md")}));
  // The shared journal lists settings.json alone, so the removal of a.md went to the other
  // journal, though the transaction reports both.
  EXPECT_EQ(txn.SharedFileJournal()->PostimagePaths(),
            std::vector<std::string>{P("claude/settings.json")});
  EXPECT_EQ(txn.PostimagePaths().size(), 2u);
  ASSERT_FALSE(txn.Rollback());
  txn.Cleanup();
  EXPECT_EQ(ReadFile(P("claude/settings.json")), "{}\n");
  EXPECT_EQ(ReadFile(P("claude/agents/a.md")), "a\n");
}

}  // namespace
}  // namespace zv::installtxn
