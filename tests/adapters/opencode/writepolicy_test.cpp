/*
 * Checks which files OpenCode's write policy may create, replace or remove, by running whole
 * emissions against a real project folder in a temp directory. The fixture's Emit is the one path
 * into the policy; calls with the same kit name act as successive runs, and calls with other names
 * act as sibling kits sharing one .opencode tree. Runs are linked through the disk alone: the
 * kit's saved ownership index and the emitted files. Tests therefore edit files or save a
 * hand-made index between runs, then compare bytes, warnings and the claims that remain.
 */
#include "adapters/opencode/writepolicy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/opencode/agentsmd.h"
#include "adapters/opencode/fixture.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::opencode {

// The write-policy family OpenCode builds on.
using namespace ::zv::writefamily;
namespace {

using testing::Bg;
using testing::Exists;
using testing::Get;
using testing::ModeOf;
using testing::Put;

const Member& kOC = OpenCodeMember();

// One kit's emissions of files below <project>/.opencode, each run: a new
// policy, the writes, the stale sweep, the index saved.
class OpenCodePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project is a subfolder of the temp directory, so tests can put files, link targets and
    // moved folders outside the project and still have them cleaned up.
    base_ = dir_.path() + "/project";
    native_ = base_ + "/.opencode";
    // The .opencode folder is not made here, so a first emission also has to create its own parent
    // folders.
    std::filesystem::create_directories(base_);
  }
  // The index folder is per kit while native_ is shared. That is what lets one kit meet files
  // claimed in another kit's index.
  std::string Lifecycle(const std::string& kit) const {
    return base_ + "/.zolvane/adapters/opencode/" + kit;
  }
  std::string Dest(const std::string& rel) const { return native_ + "/" + rel; }

  // rel is taken below .opencode, except for kind "agents_md", where it is taken below the project
  // root.
  struct Write {
    std::string rel, data;
    std::string kind = "skill";
  };
  // The policy is returned beside the error so that tests can read its counts, warnings and next
  // index after the run. An empty Error converts to false and means success.
  struct Run {
    Error err;
    WritePolicy wp;
  };
  // authorized sets both force flags, while forceOnly sets Force without the authorization. The
  // pair lets a test show that Force by itself does not overwrite an edited file.
  Run Emit(const std::string& kit, const std::vector<Write>& writes, bool authorized = false,
           bool forceOnly = false, const ctx::Context& c = Bg()) {
    framework::EmitRequest req;
    auto k = std::make_shared<kitloader::Kit>();
    k->Name = kit;
    req.Kit = k;
    req.Force = authorized || forceOnly;
    req.DestructiveForceAuthorized = authorized;
    auto wp = NewWritePolicy(kOC, Lifecycle(kit), base_, native_, req);
    EXPECT_TRUE(wp.ok()) << wp.error().Message();
    Run r{Error(), std::move(wp).value()};
    for (const Write& w : writes) {
      // With kind "agents_md" the root becomes the project, so rel "AGENTS.md" lands at
      // project/AGENTS.md and not at .opencode/AGENTS.md.
      const bool agents = w.kind == "agents_md";
      r.err = WriteOwned(c, r.wp, base_, agents ? base_ : native_, w.rel, w.kind, kClassNative,
                         w.data, 0600);
      // The first failed write ends the run before the sweep and the final save, so claims that
      // were not emitted yet are not treated as stale.
      if (r.err) return r;
    }
    // The sweep has to follow the writes: a claim counts as stale when this run did not emit its
    // path, which is known only once the writes are done. The save comes last so that it records
    // the outcome of both.
    r.err = RemoveStale(c, r.wp, base_);
    if (r.err) return r;
    r.err = SaveOwnership(c, kOC, Lifecycle(kit), r.wp.next);
    return r;
  }
  // Reads the index back from disk instead of using the policy's next index, so the checks cover
  // what a later run would load. A load failure is reported and an empty index returned.
  OwnershipIndex Index(const std::string& kit) {
    auto idx = LoadOwnership(kOC, Lifecycle(kit), kit);
    EXPECT_TRUE(idx.ok()) << idx.error().Message();
    return idx.ok() ? *idx : FreshIndex(kit);
  }

  zv::testing::TempDir dir_;
  std::string base_, native_;
};

// The input starts with the three bytes of a UTF-8 byte order mark. The file and the claim's hash
// both hold the normalised "one", so the second run, given plain "one", finds equal bytes and has
// nothing to write.
TEST_F(OpenCodePolicy, FirstWriteThenUnchangedReemitWritesNothing) {
  Run first = Emit("kit", {{"skills/a/SKILL.md", "\xEF\xBB\xBFone"}});
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.wp.writeCount, 1);
  EXPECT_EQ(Get(Dest("skills/a/SKILL.md")), "one");  // normalised before writing
  EXPECT_EQ(ModeOf(Dest("skills/a/SKILL.md")), 0600u);
  EXPECT_EQ(first.wp.native, (std::vector<std::string>{Dest("skills/a/SKILL.md")}));
  OwnershipIndex idx = Index("kit");
  ASSERT_EQ(idx.claims.size(), 1u);
  EXPECT_EQ(idx.claims[0].sha256, HashBytes("one"));
  EXPECT_FALSE(idx.claims[0].pending);

  // The index is compared as text, so an unchanged emission must also save it byte for byte the
  // same.
  const std::string before = Get(Lifecycle("kit") + "/opencode-ownership.json");
  Run again = Emit("kit", {{"skills/a/SKILL.md", "one"}});
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.wp.writeCount, 0);
  EXPECT_TRUE(again.wp.warnings.empty());
  EXPECT_EQ(Get(Lifecycle("kit") + "/opencode-ownership.json"), before);
}

// The decisions without and with authorized force for a file the kit wrote
// before (or not), then changed on disk as the case says.
TEST_F(OpenCodePolicy, DecisionsByTheStateOnDisk) {
  // The outcome depends on the claim and on the disk. For "own file the user edited" the claim
  // holds the hash of "v1" but the disk holds "mine", so the file is kept with a warning and stays
  // claimed. For an unowned file there is no claim to compare with, so even bytes equal to the new
  // "v2" do not give the kit ownership.
  struct Case {
    std::string name;
    bool ownedBefore;          // the kit wrote "v1" first
    std::string onDisk;        // then the disk holds this ("" = deleted / never there)
    bool authorized, forceOnly;
    std::string wantBytes;     // after writing "v2"
    std::string wantWarning;   // "" = none
    bool claimed;              // the kit still claims the path afterwards
  } cases[] = {
      {"new file", false, "", false, false, "v2", "", true},
      {"own unchanged file", true, "v1", false, false, "v2", "", true},
      {"own file the user deleted", true, "", false, false, "v2", "", true},
      {"own file the user edited", true, "mine", false, false, "mine",
       "opencode: preserving modified skill \"skills/x/SKILL.md\"; snapshot-authorized --force "
       "is required",
       true},
      {"edited, force alone", true, "mine", false, true, "mine",
       "opencode: preserving modified skill \"skills/x/SKILL.md\"; snapshot-authorized --force "
       "is required",
       true},
      {"edited, authorized force", true, "mine", true, false, "v2", "", true},
      {"unowned file", false, "theirs", false, false, "theirs",
       "opencode: preserving unowned skill \"skills/x/SKILL.md\"; snapshot-authorized --force is "
       "required",
       false},
      {"unowned file, authorized", false, "theirs", true, false, "v2", "", true},
      {"identical unowned bytes", false, "v2", false, false, "v2",
       "opencode: preserving identical unowned skill \"skills/x/SKILL.md\"; identical bytes do "
       "not establish ownership",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kit's index lies below the project too, so this drops the previous case's claims along
    // with its files.
    std::filesystem::remove_all(dir_.path() + "/project");
    std::filesystem::create_directories(base_);
    const std::string dest = Dest("skills/x/SKILL.md");
    if (c.ownedBefore) {
      ASSERT_FALSE(Emit("kit", {{"skills/x/SKILL.md", "v1"}}).err);
    }
    if (c.onDisk.empty()) {
      // Removing a path that does not exist returns false without an error, so this branch also
      // serves "new file", where nothing was written.
      std::filesystem::remove(dest);
    } else {
      Put(dest, c.onDisk);
    }
    Run r = Emit("kit", {{"skills/x/SKILL.md", "v2"}}, c.authorized, c.forceOnly);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Get(dest), c.wantBytes);
    if (c.wantWarning.empty()) {
      // The streamed operand is evaluated only when the check fails, so warnings[0] is not read
      // from an empty list.
      EXPECT_TRUE(r.wp.warnings.empty()) << r.wp.warnings[0];
      EXPECT_TRUE(r.wp.preserved.empty());
    } else {
      EXPECT_EQ(r.wp.warnings, (std::vector<std::string>{c.wantWarning}));
      EXPECT_EQ(r.wp.preserved, (std::vector<std::string>{dest}));
    }
    EXPECT_EQ(FindClaim(Index("kit"), dest) != nullptr, c.claimed);
  }
}

// The first kit's claim has the default kind "skill" and the second uses "command", yet they share
// the file: equal bytes are enough, and the second kit gains a claim without a write.
TEST_F(OpenCodePolicy, SiblingKitsShareIdenticalBytesAndDeferOtherwise) {
  ASSERT_FALSE(Emit("alpha", {{"commands/c.md", "same"}}).err);
  Run same = Emit("beta", {{"commands/c.md", "same", "command"}});
  ASSERT_FALSE(same.err) << same.err.Message();
  EXPECT_EQ(same.wp.writeCount, 0);
  EXPECT_NE(FindClaim(Index("beta"), Dest("commands/c.md")), nullptr);

  // Different bytes leave the sibling's file in place. This is a notice and not a preserved file,
  // since the owning kit is expected to update it.
  Run other = Emit("gamma", {{"commands/c.md", "different", "command"}});
  ASSERT_FALSE(other.err);
  EXPECT_EQ(Get(Dest("commands/c.md")), "same");
  EXPECT_EQ(other.wp.notices,
            (std::vector<std::string>{"opencode: deferring to sibling-owned command "
                                      "\"commands/c.md\"; it updates when the owning kit "
                                      "refreshes"}));
  EXPECT_TRUE(other.wp.preserved.empty());

  // Authorized force replaces edited and unowned files but not a file that a sibling kit claims;
  // the notice becomes a warning.
  Run forced = Emit("gamma", {{"commands/c.md", "different", "command"}}, true);
  ASSERT_FALSE(forced.err);
  EXPECT_EQ(Get(Dest("commands/c.md")), "same");
  EXPECT_EQ(forced.wp.warnings,
            (std::vector<std::string>{"opencode: preserving sibling-owned command "
                                      "\"commands/c.md\""}));
}

// Both emissions run with authorized force, which shows that force does not lift the checks on
// what kind of thing sits at the destination.
TEST_F(OpenCodePolicy, LinksAndFoldersAtTheDestinationFailTheEmission) {
  Put(dir_.path() + "/outside", "x");
  std::filesystem::create_directories(native_ + "/skills/a");
  ASSERT_EQ(::symlink((dir_.path() + "/outside").c_str(), Dest("skills/a/SKILL.md").c_str()), 0);
  // A folder is made under the very name the emission wants to use for its file.
  std::filesystem::create_directories(Dest("skills/b/SKILL.md"));
  // A link is refused by the destination's own no-link check already.
  Run linked = Emit("kit", {{"skills/a/SKILL.md", "x"}}, true);
  ASSERT_TRUE(linked.err);
  EXPECT_TRUE(strutil::HasPrefix(linked.err.Message(), "opencode: unsafe native destination \"" +
                                                           Dest("skills/a/SKILL.md") + "\": "))
      << linked.err.Message();
  Run folder = Emit("kit", {{"skills/b/SKILL.md", "x"}}, true);
  ASSERT_TRUE(folder.err);
  EXPECT_EQ(folder.err.Message(),
            "opencode: refusing native write over non-regular or linked path \"" +
                Dest("skills/b/SKILL.md") + "\"");
  // Writing through the link would have changed this target outside the project, so its bytes are
  // checked as well as the error.
  EXPECT_EQ(Get(dir_.path() + "/outside"), "x");
}

// The second run emits keep.md alone, which makes the other three claims stale. gone.md still has
// its recorded bytes and is deleted, edited.md differs and is kept, and deleted.md is already
// absent and goes to the observer without a warning.
TEST_F(OpenCodePolicy, StaleFilesAreRemovedUnlessChanged) {
  ASSERT_FALSE(Emit("kit", {{"agents/keep.md", "k", "agent"},
                            {"agents/gone.md", "g", "agent"},
                            {"agents/edited.md", "e", "agent"},
                            {"agents/deleted.md", "d", "agent"}})
                   .err);
  Put(Dest("agents/edited.md"), "user edit");
  std::filesystem::remove(Dest("agents/deleted.md"));
  std::vector<std::string> missing;
  // The observer travels in the context and captures the local list by reference, so the list must
  // outlive the run.
  ctx::Context c = WithMissingStaleObserver(Bg(), kOC, [&](const std::string& p) {
    missing.push_back(p);
  });
  Run r = Emit("kit", {{"agents/keep.md", "k", "agent"}}, false, false, c);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(Exists(Dest("agents/keep.md")));
  EXPECT_FALSE(Exists(Dest("agents/gone.md")));
  EXPECT_EQ(Get(Dest("agents/edited.md")), "user edit");
  EXPECT_EQ(r.wp.warnings, (std::vector<std::string>{"opencode: preserving modified stale file \"" +
                                                     Dest("agents/edited.md") + "\""}));
  EXPECT_EQ(missing, (std::vector<std::string>{Dest("agents/deleted.md")}));
  OwnershipIndex idx = Index("kit");
  // The claim on edited.md is dropped although the file remains: from here on it belongs to the
  // user.
  ASSERT_EQ(idx.claims.size(), 1u);
  EXPECT_EQ(idx.claims[0].path, Dest("agents/keep.md"));
}

TEST_F(OpenCodePolicy, StaleFileBehindALinkedFolderStaysClaimed) {
  ASSERT_FALSE(Emit("kit", {{"skills/s/SKILL.md", "s"}}).err);
  const std::string moved = dir_.path() + "/moved";
  // The file keeps its bytes, so its hash still matches the claim; only the path to it now passes
  // through a link. Deleting by hash alone would remove a file outside the project.
  std::filesystem::rename(native_ + "/skills/s", moved);
  ASSERT_EQ(::symlink(moved.c_str(), (native_ + "/skills/s").c_str()), 0);
  Run r = Emit("kit", {});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Get(moved + "/SKILL.md"), "s");
  EXPECT_EQ(r.wp.warnings,
            (std::vector<std::string>{"opencode: preserving stale file \"" +
                                      Dest("skills/s/SKILL.md") +
                                      "\" behind a linked path component"}));
  // Unlike a modified stale file, this one stays in the index, so later runs still know the path.
  EXPECT_NE(FindClaim(Index("kit"), Dest("skills/s/SKILL.md")), nullptr);
}

// The index lives in the project and can be edited or planted: a recorded
// path outside the project is never removed or rewritten, whatever hash or
// kind the record gives it.
TEST_F(OpenCodePolicy, StaleClaimOutsideTheProjectIsLeftAlone) {
  const std::string victim = dir_.path() + "/victim.md";
  const std::string notes = dir_.path() + "/notes.md";
  Put(victim, "user data");
  Put(notes, "  \n");
  OwnershipIndex planted = FreshIndex("kit");
  // The hash matches the file's bytes on purpose. Inside the project such a claim would be an
  // unchanged stale file and would be deleted.
  planted.Append({victim, HashBytes("user data"), "agent", "kit", "native"});
  // A section claim on a file of blanks: stripping can delete a file when nothing is left of it,
  // so this covers removal by that route.
  planted.Append({notes, HashBytes("x"), "agents_md", "kit", "native"});
  planted.Append({dir_.path() + "/side.json", HashBytes("s"), "mcp", "kit", "sidecar"});
  Put(dir_.path() + "/side.json", "s");
  ASSERT_FALSE(SaveOwnership(Bg(), kOC, Lifecycle("kit"), planted));
  Run r = Emit("kit", {});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Get(victim), "user data");
  EXPECT_EQ(Get(notes), "  \n");
  EXPECT_EQ(Get(dir_.path() + "/side.json"), "s");
  EXPECT_EQ(r.wp.warnings.size(), 3u);
  // These claims are dropped after one warning each, so they do not come back on the next run.
  EXPECT_TRUE(Index("kit").claims.empty());
}

// Only the kit's AGENTS.md is ever stripped: a recorded section claim on
// another file of the project leaves that file as it is.
TEST_F(OpenCodePolicy, SectionClaimOnAnotherProjectFileIsLeftAlone) {
  const std::string notes = base_ + "/notes.txt";
  const std::string keep = base_ + "/pkg/.gitkeep";
  // The trailing spaces and blank line would expose even a rewrite that merely tidied the end of
  // the file.
  Put(notes, "mine  \n\n");
  // An empty file is the case where a strip would find nothing left and remove the file.
  Put(keep, "");
  OwnershipIndex planted = FreshIndex("kit");
  planted.Append({notes, HashBytes("x"), "agents_md", "kit", "native"});
  planted.Append({keep, HashBytes("y"), "agents_md", "kit", "native"});
  ASSERT_FALSE(SaveOwnership(Bg(), kOC, Lifecycle("kit"), planted));
  Run r = Emit("kit", {});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Get(notes), "mine  \n\n");
  EXPECT_TRUE(Exists(keep));
  EXPECT_EQ(r.wp.warnings.size(), 2u);
  EXPECT_TRUE(Index("kit").claims.empty());
}

// A stop between the pending record and the file write: the next emission
// finds the old bytes and writes again; a stop after the write: the bytes
// on disk are the kit's own.
TEST_F(OpenCodePolicy, InterruptedWritesResume) {
  ASSERT_FALSE(Emit("kit", {{"skills/x/SKILL.md", "v1"}}).err);
  const std::string dest = Dest("skills/x/SKILL.md");
  struct Case {
    std::string name, onDisk;
  } cases[] = {{"write never landed", "v1"}, {"write landed", "v2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnershipIndex receipt = FreshIndex("kit");
    // The claim is pending: it holds the hash of the bytes to be written, then the hash of the
    // bytes there before, then whether those earlier bytes were the kit's. With "v1" on disk the
    // earlier hash matches, with "v2" the new one does; either way the kit owns the bytes and "v3"
    // goes in without force.
    OwnershipClaim pending{dest, HashBytes("v2"), "skill", "kit", "native", true, HashBytes("v1"),
                           true};
    receipt.Append(pending);
    ASSERT_FALSE(SaveOwnership(Bg(), kOC, Lifecycle("kit"), receipt));
    Put(dest, c.onDisk);
    Run r = Emit("kit", {{"skills/x/SKILL.md", "v3"}});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Get(dest), "v3");
    EXPECT_TRUE(r.wp.warnings.empty());
  }
}

TEST_F(OpenCodePolicy, InterruptedForceOverUnownedBytesIsReleased) {
  const std::string dest = Dest("skills/x/SKILL.md");
  Put(dest, "theirs");
  OwnershipIndex receipt = FreshIndex("kit");
  // The last value is false because the bytes to be replaced were not the kit's. The disk still
  // holds "theirs", which matches the earlier hash, so the write never landed. The permission to
  // force does not carry over to this unforced run, which keeps the file and drops the claim.
  receipt.Append({dest, HashBytes("mine"), "skill", "kit", "native", true, HashBytes("theirs"),
                  false});
  ASSERT_FALSE(SaveOwnership(Bg(), kOC, Lifecycle("kit"), receipt));
  Run r = Emit("kit", {{"skills/x/SKILL.md", "mine"}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Get(dest), "theirs");
  EXPECT_EQ(r.wp.warnings,
            (std::vector<std::string>{
                "opencode: preserving unowned skill \"skills/x/SKILL.md\"; an interrupted --force "
                "write did not land and snapshot-authorized --force is required"}));
  EXPECT_EQ(FindClaim(Index("kit"), dest), nullptr);
  EXPECT_EQ(Get(dest), "theirs");
}

// The order matters for recovery: if the file were written first, a stop before the index save
// would leave bytes that no claim covers.
TEST_F(OpenCodePolicy, PendingRecordIsSavedBeforeTheWrite) {
  std::vector<std::string> order;
  ctx::Context c = WithMutationObserver(
      Bg(), kOC,
      [&](const std::string& p) {
        order.push_back("before " + pathx::Base(p));
        // The hooks also fire for the index file itself, so the receipt is examined only when the
        // skill is about to be written.
        if (pathx::Base(p) == "SKILL.md") {
          // The receipt on disk already names the write as pending.
          auto idx = LoadOwnership(kOC, Lifecycle("kit"), "kit");
          EXPECT_TRUE(idx.ok() && idx->claims.size() == 1 && idx->claims[0].pending);
        }
        return Error();
      },
      [&](const std::string& p, std::string_view, uint32_t) {
        order.push_back("after " + pathx::Base(p));
        return Error();
      });
  Run r = Emit("kit", {{"skills/x/SKILL.md", "v"}}, false, false, c);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The index is saved twice around one file write: first with the claim pending, then with the
  // mark cleared.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "before opencode-ownership.json", "after opencode-ownership.json",
                       "before SKILL.md", "after SKILL.md", "before opencode-ownership.json",
                       "after opencode-ownership.json"}));
  EXPECT_FALSE(Index("kit").claims[0].pending);
}

TEST_F(OpenCodePolicy, AgentsMDIsMergedAndItsStaleSectionStripped) {
  const std::string agents = base_ + "/AGENTS.md";
  Put(agents, "# Mine\n");
  // The merge happens before the emission, so the write carries the whole new file, with the
  // user's text and the kit's section together.
  const std::string merged =
      MergeOpenCodeAgentsMD(Get(agents), "kit", BuildOpenCodeAgentsMDSection("kit", "Be kind."));
  Run r = Emit("kit", {{"AGENTS.md", merged, "agents_md"}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Get(agents),
            "# Mine\n\n<!-- ZOLVANE-OPENCODE:START:kit -->\nBe kind.\n<!-- ZOLVANE-OPENCODE:END:kit "
            "-->\n");
  EXPECT_TRUE(r.wp.native.empty());
  // The claim is read through a pointer on later lines, so the index is held in a named variable
  // that outlives those reads.
  const OwnershipIndex idx = Index("kit");
  const OwnershipClaim* claim = FindClaim(idx, agents);
  ASSERT_NE(claim, nullptr);
  // This hash covers the kit's marked section, separately from the hash of the file.
  EXPECT_EQ(claim->sectionSHA256, *AgentsMDSectionHash(Get(agents), "kit"));

  Run stale = Emit("kit", {});
  ASSERT_FALSE(stale.err) << stale.err.Message();
  // Stripping also takes the blank line that the merge put before the section, which restores the
  // user's original bytes.
  EXPECT_EQ(Get(agents), "# Mine\n");
  // Here the file holds the kit's section and nothing else, so stripping it leaves no text and the
  // file itself is deleted.
  Put(agents, MergeOpenCodeAgentsMD("", "kit", BuildOpenCodeAgentsMDSection("kit", "x")));
  ASSERT_FALSE(Emit("kit", {{"AGENTS.md", Get(agents), "agents_md"}}).err);
  ASSERT_FALSE(Emit("kit", {}).err);
  EXPECT_FALSE(Exists(agents));
}

}  // namespace
}  // namespace zv::opencode
