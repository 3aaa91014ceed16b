/*
 * Checks how an overlay, a list of file operations tied to the digest of one base tree, is carried
 * over to a newer base. Rebase returns findings, a status and, when the two sides can be combined,
 * a candidate overlay for the new base; applying that candidate must give the merged tree.
 * MustRebase repeats this check for the tests that expect success, so their bodies can concentrate
 * on findings, status and ops. Two further groups cover the diff between two trees and the plan
 * token computed from findings.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/patch.h"
#include "core/skilloverlay/rebase.h"
#include "core/skilloverlay/testtrees.h"

namespace zv::skilloverlay {
namespace {

using testing::AddOp;
using testing::DeleteOp;
using testing::Envelope;
using testing::F;
using testing::MustTree;
using testing::ReplaceOp;

// Builds n lines and appends tag to line number changed. The default 0 matches no line, since
// counting starts at 1.
std::string Numbered(int n, int changed = 0, const std::string& tag = "") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += i == changed ? fmt::format("line {} {}\n", i, tag) : fmt::format("line {}\n", i);
  return out;
}

const std::string kSkill = "---\nname: demo\n---\nbody\n";

// The hash is that of the old content, since the op names the file state it expects. The ok flag
// of UnifiedDiff is dropped, so both texts must be diffable.
Op PatchOp(const std::string& path, const std::string& from, const std::string& to) {
  return Op{"patch", path, sha256Hex(from), "", "", UnifiedDiff(from, to).first};
}

// Category, path and detail of each finding, in order.
std::vector<std::string> Summary(const RebaseResult& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.Findings) {
    std::string s = f.Category;
    if (!f.Path.empty()) s += " " + f.Path;
    if (!f.Detail.empty()) s += " (" + f.Detail + ")";
    for (const Hunk& h : f.Hunks) s += fmt::format(" [{},{}]", h.Start, h.Lines);
    out.push_back(s);
  }
  return out;
}

RebaseResult MustRebase(const Overlay& o, const Tree& oldBase, const Tree& newBase,
                        const PackageMeta& oldMeta = {}, const PackageMeta& newMeta = {}) {
  Result<RebaseResult> r = Rebase(o, oldBase, newBase, oldMeta, newMeta);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  // A fatal gtest assertion can't be used in a function that returns a value, so the failure is
  // recorded above and a default result is handed back for the caller's own comparisons.
  if (!r.ok()) return {};
  // A candidate always reproduces the merged tree on the new base.
  auto [merged, has] = r->Merged();
  EXPECT_EQ(has, r->Candidate.has_value());
  if (has) {
    Result<Tree> applied = Apply(*r->Candidate, newBase);
    EXPECT_TRUE(applied.ok());
    if (applied.ok()) {
      EXPECT_EQ(applied->Digest(), merged.Digest());
    }
    EXPECT_EQ(r->CompositionDigest, merged.Digest());
    EXPECT_EQ(r->CandidateDigest, *Digest(*r->Candidate));
  }
  return *r;
}

// The findings are in the form that Summary gives, in order. The candidate flag is separate from
// the status because a rebase can need review and still offer a candidate, as the "overlay mode,
// upstream content" row shows.
struct RebaseCase {
  std::string name;
  std::vector<File> oldFiles, newFiles;
  std::vector<Op> ops;  // on the old base
  std::vector<std::string> findings;
  std::string status;
  bool candidate;
};

TEST(RebaseTest, EdgeCases) {
  const std::string ten = Numbered(10);
  const std::vector<RebaseCase> cases = {
      {"touching changes conflict",
       {F("SKILL.md", kSkill), F("a.md", ten)}, {F("SKILL.md", kSkill), F("a.md", Numbered(10, 6, "up"))},
       {PatchOp("a.md", ten, Numbered(10, 5, "mine"))},
       {"conflict.same_hunk a.md [5,2]"}, "needs-review", false},
      {"both insert after line 3",
       {F("SKILL.md", kSkill), F("a.md", ten)},
       {F("SKILL.md", kSkill), F("a.md", "line 1\nline 2\nline 3\ntheirs\n" + Numbered(10).substr(21))},
       {PatchOp("a.md", ten, "line 1\nline 2\nline 3\nmine\n" + Numbered(10).substr(21))},
       {"conflict.same_hunk a.md [3,0]"}, "needs-review", false},
      {"disjoint line merge",
       {F("SKILL.md", kSkill), F("a.md", ten)}, {F("SKILL.md", kSkill), F("a.md", Numbered(10, 9, "up"))},
       {PatchOp("a.md", ten, Numbered(10, 2, "mine"))},
       {"clean.disjoint a.md"}, "clean", true},
      {"identical edits",
       {F("SKILL.md", kSkill), F("a.md", ten)}, {F("SKILL.md", kSkill), F("a.md", Numbered(10, 4, "same"))},
       {PatchOp("a.md", ten, Numbered(10, 4, "same"))},
       {"clean.identical a.md"}, "clean", true},
      {"replaced file changed upstream",
       {F("SKILL.md", kSkill), F("a.md", ten)}, {F("SKILL.md", kSkill), F("a.md", Numbered(10, 9, "up"))},
       {ReplaceOp("a.md", ten, Numbered(10, 2, "mine"))},
       {"conflict.same_hunk a.md (replaced_file_changed_upstream)"}, "needs-review", false},
      {"binary upstream",
       {F("SKILL.md", kSkill), F("a.md", ten)},
       {F("SKILL.md", kSkill), F("a.md", std::string("line 1\0\n", 8))},
       {PatchOp("a.md", ten, Numbered(10, 2, "mine"))},
       {"conflict.same_hunk a.md (binary)"}, "needs-review", false},
      {"deleted by both",
       {F("SKILL.md", kSkill), F("a.md", ten)}, {F("SKILL.md", kSkill)},
       {DeleteOp("a.md", ten)}, {"clean.identical a.md"}, "clean", true},
      {"deleted by overlay, changed upstream",
       {F("SKILL.md", kSkill), F("a.md", ten)}, {F("SKILL.md", kSkill), F("a.md", Numbered(10, 1, "up"))},
       {DeleteOp("a.md", ten)}, {"conflict.renamed_or_deleted a.md (deleted_by_overlay_changed_upstream)"},
       "needs-review", false},
      {"deleted upstream, changed by overlay",
       {F("SKILL.md", kSkill), F("a.md", ten)}, {F("SKILL.md", kSkill)},
       {PatchOp("a.md", ten, Numbered(10, 1, "mine"))},
       {"conflict.renamed_or_deleted a.md (deleted_upstream_changed_by_overlay)"}, "needs-review", false},
      {"added both differently",
       {F("SKILL.md", kSkill)}, {F("SKILL.md", kSkill), F("new.md", "theirs")},
       {AddOp("new.md", "mine")}, {"conflict.added_both new.md"}, "needs-review", false},
      {"overlay mode, upstream content",
       {F("SKILL.md", kSkill), F("a.md", ten)}, {F("SKILL.md", kSkill), F("a.md", Numbered(10, 1, "up"))},
       {ReplaceOp("a.md", ten, ten, "100755")},
       // The new base changed the content, the overlay the mode: they combine.
       // The user's tree has the executable mode already, so the surface
       // finding is the script one alone.
       {"clean.disjoint a.md", "conflict.script_changed a.md (changed)"},
       "needs-review", true},
      {"case collision in the merged tree",
       {F("SKILL.md", kSkill)}, {F("SKILL.md", kSkill), F("Notes.md", "theirs")},
       {AddOp("notes.md", "mine")}, {"conflict.added_both (tree.case_collision)", "clean.untouched notes.md"},
       "needs-review", false},
  };
  for (const RebaseCase& c : cases) {
    Tree oldBase = MustTree(c.oldFiles), newBase = MustTree(c.newFiles);
    Overlay o = Envelope(oldBase, c.ops);
    RebaseResult r = MustRebase(o, oldBase, newBase);
    EXPECT_EQ(Summary(r), c.findings) << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.RequiredApproval, c.status == "clean" ? "none" : "review") << c.name;
    EXPECT_EQ(r.Candidate.has_value(), c.candidate) << c.name;
  }
}

TEST(RebaseTest, PatchReanchoredOnTheNewBase) {
  const std::string ten = Numbered(10);
  const std::string upstream = Numbered(10, 9, "up");
  Tree oldBase = MustTree({F("SKILL.md", kSkill), F("a.md", ten)});
  Tree newBase = MustTree({F("SKILL.md", kSkill), F("a.md", upstream)});
  RebaseResult r = MustRebase(Envelope(oldBase, {PatchOp("a.md", ten, Numbered(10, 2, "mine"))}), oldBase, newBase);
  ASSERT_TRUE(r.Candidate);
  ASSERT_EQ(r.Candidate->Ops.size(), 1u);
  const Op& op = r.Candidate->Ops[0];
  EXPECT_EQ(op.Kind, "patch");
  // The overlay's op was bound to the old text. The candidate must expect the hash of the upstream
  // text instead, since that is the file it will be applied to.
  EXPECT_EQ(op.ExpectSha256, sha256Hex(upstream));
  EXPECT_EQ(r.Candidate->BaseTreeDigest, newBase.Digest());
  auto [merged, has] = r.Merged();
  ASSERT_TRUE(has);
  std::string want = Numbered(10);
  want.replace(want.find("line 2\n"), 7, "line 2 mine\n");
  want.replace(want.find("line 9\n"), 7, "line 9 up\n");
  EXPECT_EQ(merged.FindFile("a.md")->Data, want);
}

TEST(RebaseTest, ModeOnlyReplaceBecomesReplaceWithNewContent) {
  const std::string ten = Numbered(10);
  Tree oldBase = MustTree({F("SKILL.md", kSkill), F("run.sh", ten)});
  Tree newBase = MustTree({F("SKILL.md", kSkill), F("run.sh", Numbered(10, 3, "up"))});
  RebaseResult r = MustRebase(Envelope(oldBase, {ReplaceOp("run.sh", ten, ten, "100755")}), oldBase, newBase);
  ASSERT_TRUE(r.Candidate);
  ASSERT_EQ(r.Candidate->Ops.size(), 1u);
  EXPECT_EQ(r.Candidate->Ops[0].Kind, "replace");
  EXPECT_EQ(r.Candidate->Ops[0].Mode, "100755");
  EXPECT_EQ(*DecodeContent("run.sh", r.Candidate->Ops[0].ContentBase64), Numbered(10, 3, "up"));
}

TEST(RebaseTest, SameBaseReusesTheOverlaysOps) {
  Tree base = MustTree({F("SKILL.md", kSkill), F("a.md", "a\n")});
  Overlay o = Envelope(base, {PatchOp("a.md", "a\n", "b\n"), AddOp("new.md", "n")});
  RebaseResult r = MustRebase(o, base, base);
  EXPECT_EQ(Summary(r), (std::vector<std::string>{"clean.untouched a.md", "clean.untouched new.md"}));
  ASSERT_TRUE(r.Candidate);
  EXPECT_EQ(r.Candidate->Ops, o.Ops);
  EXPECT_EQ(r.CandidateDigest, r.OverlayDigest);
  EXPECT_EQ(r.Status, "clean");

  // An op that leaves its file as it was is dropped from the candidate.
  Overlay noop = Envelope(base, {ReplaceOp("SKILL.md", kSkill, kSkill), PatchOp("a.md", "a\n", "b\n")});
  RebaseResult dropped = MustRebase(noop, base, base);
  ASSERT_TRUE(dropped.Candidate);
  EXPECT_EQ(dropped.Candidate->Ops, (std::vector<Op>{noop.Ops[1]}));
  // Dropping the op leaves the merged tree as it was, but the digest is taken over the overlay
  // itself and so differs.
  EXPECT_NE(dropped.CandidateDigest, dropped.OverlayDigest);
}

TEST(RebaseTest, EmptyOverlayFollowsTheNewBase) {
  Tree oldBase = MustTree({F("SKILL.md", kSkill), F("scripts/a.sh", "a")});
  Tree newBase = MustTree({F("SKILL.md", kSkill), F("scripts/b.sh", "b", "100755")});
  // The bases differ in scripts, an executable mode and package metadata, yet with no ops in the
  // overlay none of this becomes a finding.
  PackageMeta oldMeta{"MIT", {"x"}, {}, false, false};
  PackageMeta newMeta{"GPL", {}, {}, false, false};
  RebaseResult r = MustRebase(Envelope(oldBase, {}), oldBase, newBase, oldMeta, newMeta);
  EXPECT_TRUE(r.Findings.empty());
  EXPECT_EQ(r.Status, "clean");
  ASSERT_TRUE(r.Candidate);
  EXPECT_TRUE(r.Candidate->Ops.empty());
  EXPECT_EQ(r.Candidate->BaseTreeDigest, newBase.Digest());

  // Revocation is reported even for an overlay without ops. It raises the status to needs-review
  // but doesn't take the candidate away.
  newMeta.Revoked = true;
  RebaseResult revoked = MustRebase(Envelope(oldBase, {}), oldBase, newBase, oldMeta, newMeta);
  EXPECT_EQ(Summary(revoked), (std::vector<std::string>{"conflict.revoked_base (source.revoked)"}));
  EXPECT_EQ(revoked.Status, "needs-review");
  EXPECT_TRUE(revoked.Candidate);
}

TEST(RebaseTest, RefusesAnOverlayForAnotherBase) {
  Tree a = MustTree({F("SKILL.md", kSkill)}), b = MustTree({F("SKILL.md", "other\n")});
  // The overlay fits b, the new base, but Rebase requires it to fit the old base a, so matching
  // the target is no help.
  Result<RebaseResult> r = Rebase(Envelope(b, {}), a, b, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeDetail(r.error()).detail, "base_mismatch");
}

TEST(RebaseTest, ResultJSON) {
  Tree base = MustTree({F("SKILL.md", kSkill)});
  RebaseResult r = MustRebase(Envelope(base, {}), base, base);
  json::Value v = ToJSON(r);
  EXPECT_TRUE(v.Get("findings")->is_array());
  EXPECT_EQ(v.GetString("status"), "clean");
  EXPECT_EQ(v.GetString("requiredApproval"), "none");
  EXPECT_TRUE(v.Get("candidate")->is_object());
}

TEST(DiffTest, ApplyOfDiffGivesTheTarget) {
  Tree a = MustTree({F("SKILL.md", kSkill), F("a.md", Numbered(30)), F("gone.md", "g"), F("bin", std::string("\0", 1))});
  Tree b = MustTree({F("SKILL.md", kSkill), F("a.md", Numbered(30, 7, "x")), F("new.sh", "n", "100755"),
                     F("bin", std::string("\1", 1), "100755")});
  auto [o, invalid] = Diff(a, b);
  ASSERT_FALSE(invalid) << invalid.Message();
  std::vector<std::string> kinds;
  for (const Op& op : o.Ops) kinds.push_back(op.Kind + " " + op.Path);
  // Ops come in path order, with none for the unchanged SKILL.md. The text file a.md becomes a
  // patch; bin holds a NUL byte, which the text diff refuses, so it is replaced whole together
  // with its new mode.
  EXPECT_EQ(kinds, (std::vector<std::string>{"patch a.md", "replace bin", "delete gone.md", "add new.sh"}));
  Result<Tree> applied = Apply(o, a);
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  EXPECT_EQ(applied->Digest(), b.Digest());
}

TEST(PlanTokenTest, IndependentOfOrderButNotOfContent) {
  Finding f1{"", "a.md", "conflict.same_hunk", "1", "2", {{5, 2}}, ""};
  Finding f2{"", "b.md", "conflict.script_changed", "", "", {}, "added"};
  Finding f3{"", "a.md", "conflict.same_hunk", "1", "3", {{5, 2}}, ""};  // differs only in a hash
  Result<std::string> t12 = PlanToken("sha256:in", "sha256:c", {f1, f2});
  Result<std::string> t21 = PlanToken("sha256:in", "sha256:c", {f2, f1});
  ASSERT_TRUE(t12.ok() && t21.ok());
  EXPECT_EQ(*t12, *t21);
  EXPECT_NE(*PlanToken("sha256:in", "sha256:d", {f1, f2}), *t12);
  EXPECT_NE(*PlanToken("sha256:other", "sha256:c", {f1, f2}), *t12);
  // f1 and f3 have the same path, category and hunks, so an order by those fields alone could
  // leave them as given and make the two tokens differ. The hashes have to count in the order too.
  EXPECT_NE(*PlanToken("sha256:in", "sha256:c", {f1, f3}), *PlanToken("sha256:in", "sha256:c", {f3, f1}));
  // 71 is 7 characters for "sha256:" plus 64 hex digits, the form that a proposal's planToken must
  // have.
  EXPECT_EQ(PlanToken("x", "y", {})->size(), 71u);
}

}  // namespace
}  // namespace zv::skilloverlay
