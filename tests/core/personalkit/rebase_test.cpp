/*
 * Tests the move of a personal kit from alpha 1.0.0 to alpha 2.0.0, from preview to composed
 * result. Fixture writes old kits, new kits and a personal kit to disk; its Preview resolves the
 * manifest against the old kits and passes that plan to RebasePreview with the new ones. The
 * preview then goes, with a proposal that answers its open findings, to EvaluateProposal and
 * Rebased. Tests change the overlay or the records between two previews and compare the plans. The
 * tree diff and pin finding helpers are tested on trees built in memory.
 */
#include "core/personalkit/rebase.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "core/personalkit/compose.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/pins.h"
#include "core/personalkit/records.h"
#include "core/personalkit/resolve.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/patch.h"
#include "support/testenv.h"

namespace zv::personalkit {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

ctx::Context Ctx() { return ctx::Context::Background(); }

using Skills = std::map<std::string, std::map<std::string, std::string>>;  // folder -> files

// Writes one kit under dir/id. The map key serves as both export name and folder, and the tests
// address "zv-clean" as "@zolvane/clean". The four leading spaces of a list entry nest it under
// "skills:" in the YAML.
void WriteKit(const TempDir& dir, const std::string& id, const std::string& version,
              const Skills& skills) {
  std::string list;
  for (const auto& [name, files] : skills) {
    list += fmt::format("    - {{name: {}, path: skills/{}/}}\n", name, name);
    for (const auto& [path, data] : files) WriteFile(dir.Join(id + "/skills/" + name + "/" + path), data);
  }
  WriteFile(dir.Join(id + "/kit.yaml"),
            fmt::format("name: {}\nversion: \"{}\"\ndescription: d\nexports:\n  skills:\n{}", id,
                        version, list));
}

// SKILL.md depends on the name alone, so two versions of a skill written with the same name differ
// in a.md and nowhere else.
std::map<std::string, std::string> Skill(const std::string& name, const std::string& a) {
  return {{"SKILL.md", "---\nname: " + name + "\n---\nbody\n"}, {"a.md", a}};
}

// alpha 1.0.0 and 2.0.0: "clean" and "conflict" change a.md upstream, "gone"
// is dropped, "added" and "skipped" are new (the manifest excludes
// "skipped", which beta ships), "forked" is copied by a fork held by a pin.
struct Fixture {
  TempDir old_kits, new_kits, pk;
  Manifest m;
  Fixture() {
    WriteKit(old_kits, "alpha", "1.0.0",
             {{"zv-clean", Skill("zv-clean", "one\ntwo\nthree\nfour\nfive\n")},
              {"zv-conflict", Skill("zv-conflict", "one\ntwo\nthree\n")},
              {"zv-gone", Skill("zv-gone", "x\n")},
              {"zv-forked", Skill("f", "fork me\n")}});
    // Upstream changes line five of clean while the overlay changes line one, so both edits can
    // merge. In conflict, upstream and overlay both change line two.
    WriteKit(new_kits, "alpha", "2.0.0",
             {{"zv-clean", Skill("zv-clean", "one\ntwo\nthree\nfour\nFIVE\n")},
              {"zv-conflict", Skill("zv-conflict", "one\nupstream two\nthree\n")},
              {"zv-forked", Skill("f", "fork me again\n")},
              {"zv-added", Skill("zv-added", "new\n")},
              {"zv-skipped", Skill("zv-skipped", "skip\n")}});
    // beta has the same version and contents in both sources, so alpha is the one kit that moves.
    for (TempDir* d : {&old_kits, &new_kits})
      WriteKit(*d, "beta", "1.0.0", {{"zv-skipped", Skill("zv-skipped", "beta's\n")}});
    m.Schema = kManifestSchema;
    m.Name = "mine";
    // Both kits are named at 1.0.0. The target version is an argument of RebasePreview, so the
    // manifest stays as it is throughout a preview.
    m.Extends = {{"alpha", "", "1.0.0", ""}, {"beta", "", "1.0.0", ""}};
    m.Exclude = {"@zolvane/skipped"};
    // The overlays take two forms: clean is a diff under patches/, conflict a whole replacement
    // file under files/. The paths are relative to the personal kit's root.
    m.Overlays = {{"@zolvane/clean", "overlays/clean"}, {"@zolvane/conflict", "overlays/conflict"}};
    m.Forks = {{"@zolvane/forked", "@local/f", "f", ""}};
    EditClean("ONE\ntwo\nthree\nfour\nfive\n");
    WriteFile(pk.Join("overlays/conflict/files/a.md"), "one\nmy two\nthree\n");
    // Reads alpha 1.0.0 back from disk, so it has to run after the old kits are written.
    PinFork();
  }

  // The clean skill's overlay as a patch, so that it merges with upstream.
  void EditClean(const std::string& to) {
    auto [patch, ok] = skilloverlay::UnifiedDiff("one\ntwo\nthree\nfour\nfive\n", to);
    // ASSERT_TRUE returns from this helper and not from the test that called it, which is also why
    // the helper returns void.
    ASSERT_TRUE(ok);
    WriteFile(pk.Join("overlays/clean/patches/a.md.diff"), patch);
  }

  // The caller owns the source. In a call such as Resolve(..., *Source(old_kits), m) the temporary
  // lives until the end of the full expression, so it outlasts the call. EXPECT_TRUE is used
  // because ASSERT_TRUE needs a function that returns void.
  std::unique_ptr<KitsDirSource> Source(const TempDir& d) const {
    auto s = KitsDirSource::New(d.path());
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }

  // Fills what the records of this file share. BaseTreeFrom and BaseTreeTo stay empty, so a caller
  // has to set them before the record is written, and replace the "absent" bases where the finding
  // has real ones.
  ResolutionRecord Record(const std::string& identity, const std::string& path,
                          const std::string& category, const std::string& choice) const {
    ResolutionRecord r;
    r.Identity = identity;
    r.Path = path;
    r.Category = category;
    r.BaseFrom = "absent";
    r.BaseTo = "absent";
    r.Choice = choice;
    r.OverlayDigestAfter = "sha256:" + std::string(64, '1');
    r.Kit = "alpha";
    r.FromVersion = "1.0.0";
    r.ToVersion = "2.0.0";
    r.PlanToken = "sha256:" + std::string(64, '2');
    r.ApprovedBy = "user";
    return r;
  }

  // A fork decision of @local/f with its pin: the fork stays on the
  // 1.0.0 tree of its source.
  void PinFork() {
    Result<skilloverlay::Tree> tree =
        skilloverlay::LoadDir(Ctx(), old_kits.Join("alpha/skills/zv-forked"));
    ASSERT_TRUE(tree);
    // The fork was decided against a tree that is not the one alpha 2.0.0 ships. Record, pin path
    // and pin contents take the same value, because the path of a record's pin is worked out from
    // the record's own digests.
    std::string for_tree = "sha256:" + std::string(64, '3');
    ResolutionRecord r = Record("@local/f", "a.md", "conflict.same_hunk", "fork");
    r.Fork = skilloverlay::ProposedFork{"@local/f", "f"};
    r.BaseTreeFrom = tree->Digest();
    r.BaseTreeTo = for_tree;
    Result<std::string> path = PinPath("@local/f", "fork", "@zolvane/forked", tree->Digest(), for_tree);
    ASSERT_TRUE(path);
    Result<std::string> pin = EncodePin("@local/f", "fork", "@zolvane/forked", for_tree, *tree);
    ASSERT_TRUE(pin) << pin.error().Message();
    WriteFile(pk.Join(*path), *pin);
    records.Put(r);
    WriteRecords();
  }

  // Rewrites the whole file from memory. A Put reaches the next Preview only after this call,
  // since Preview reads the personal kit from disk.
  void WriteRecords() {
    Result<std::string> bytes = EncodeResolutions(records);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    WriteFile(pk.Join("resolutions.json"), *bytes);
  }

  // Opens the view and resolves again on each call, so it sees the latest overlay and record
  // files. The plan comes from the old kits; the new ones are used for the rebase step alone.
  Result<RebasePlan> Preview() const {
    auto view = skilloverlay::OpenDirView(pk.path());
    EXPECT_TRUE(view);
    Result<Plan> plan = Resolve(Ctx(), view->get(), *Source(old_kits), m);
    EXPECT_TRUE(plan) << plan.error().Message();
    if (!plan) return plan.error();
    return RebasePreview(Ctx(), *Source(new_kits), "alpha", "2.0.0", *plan);
  }

  // Declared last but initialised before the constructor body runs, so PinFork can already add its
  // record. "local/mine" has to agree with the manifest name "mine".
  Resolutions records{std::string(kResolutionsSchema), "local/mine", {}};
};

// Maps identity to status, with the skip reason after a slash: Status "clean" and Skipped "forked"
// give "clean/forked". The map sorts by identity, so the order of Packages is not tested here.
std::map<std::string, std::string> Statuses(const RebasePlan& p) {
  std::map<std::string, std::string> out;
  for (const PackageRebase& e : p.Packages) out[e.Identity] = e.Status + (e.Skipped.empty() ? "" : "/" + e.Skipped);
  return out;
}

// Gives "identity path category" for findings that are not clean, in plan order. A finding about a
// whole skill has an empty path, which leaves two spaces in a row.
std::vector<std::string> Open(const RebasePlan& p) {
  std::vector<std::string> out;
  for (const skilloverlay::Finding& f : p.Findings)
    if (!skilloverlay::IsClean(f)) out.push_back(f.Identity + " " + f.Path + " " + f.Category);
  return out;
}

// The reference points into the plan, so the plan has to outlive it. ADD_FAILURE does not end the
// test, and the static entry gives the reference something valid to bind to when the identity is
// missing.
const PackageRebase& Entry(const RebasePlan& p, const std::string& id) {
  for (const PackageRebase& e : p.Packages)
    if (e.Identity == id) return e;
  static PackageRebase none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

TEST(RebasePreview, StatusesFindingsDiffsAndAStableToken) {
  Fixture fx;
  Result<RebasePlan> p = fx.Preview();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Schema, "zolvane.personal-kit-rebase/v1");
  EXPECT_EQ(p->FromVersion, "1.0.0");
  EXPECT_EQ(p->Status, "needs-review");
  EXPECT_EQ(p->RequiredApproval, "review");
  // forked changes upstream but has no overlay, so it moves without review, while its copy
  // @local/f is a separate entry that the pin holds back. The three entries that need review are
  // the ones with open findings below.
  EXPECT_EQ(Statuses(*p), (std::map<std::string, std::string>{
                              {"@local/f", "clean/forked"},
                              {"@zolvane/added", "needs-review"},
                              {"@zolvane/clean", "clean"},
                              {"@zolvane/conflict", "needs-review"},
                              {"@zolvane/forked", "clean"},
                              {"@zolvane/gone", "needs-review"},
                              {"@zolvane/skipped", "clean"}}));
  EXPECT_EQ(Open(*p), (std::vector<std::string>{
                          "@zolvane/added  conflict.capability_escalation",
                          "@zolvane/conflict a.md conflict.same_hunk",
                          "@zolvane/gone  conflict.renamed_or_deleted"}));

  const PackageRebase& clean = Entry(*p, "@zolvane/clean");
  ASSERT_EQ(clean.Diffs.size(), 2u);
  EXPECT_EQ(clean.Diffs[0].Side, "upstream");
  EXPECT_EQ(clean.Diffs[1].Side, "result");
  // The overlay's patch does not touch line five, so this line can only have come from upstream.
  EXPECT_NE(clean.Diffs[1].Diff.find("+FIVE\n"), std::string::npos) << clean.Diffs[1].Diff;
  const skilloverlay::RebaseResult* merged = p->Result("@zolvane/clean");
  ASSERT_NE(merged, nullptr);
  // Line one comes from the overlay and line five from upstream, which shows a true merge and not
  // a choice of one side.
  EXPECT_EQ(*merged->Merged().first.FindFile("a.md"),
            (skilloverlay::File{"a.md", "100644", "ONE\ntwo\nthree\nfour\nFIVE\n"}));
  // A conflict has no merged tree: upstream diffs only.
  const PackageRebase& conflict = Entry(*p, "@zolvane/conflict");
  ASSERT_EQ(conflict.Diffs.size(), 1u);
  EXPECT_EQ(conflict.Diffs[0].Side, "upstream");
  EXPECT_TRUE(Entry(*p, "@local/f").Diffs.empty());
  EXPECT_TRUE(Entry(*p, "@zolvane/skipped").CandidateDigest.empty());
  EXPECT_EQ(Entry(*p, "@zolvane/added").Diffs.size(), 2u);
  // Both skills are new in alpha 2.0.0, but the manifest excludes skipped, so it is not among the
  // packages that would come in.
  EXPECT_TRUE(p->added.contains("@zolvane/added"));
  EXPECT_FALSE(p->added.contains("@zolvane/skipped"));

  // The second preview is built from newly opened views and sources. Equal digests show that the
  // token follows from the inputs and not from the run.
  Result<RebasePlan> again = fx.Preview();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PlanToken, p->PlanToken);
  EXPECT_EQ(again->InputsDigest, p->InputsDigest);

  // One overlay byte more names another preview.
  fx.EditClean("ONE!\ntwo\nthree\nfour\nfive\n");
  Result<RebasePlan> edited = fx.Preview();
  ASSERT_TRUE(edited);
  EXPECT_NE(edited->PlanToken, p->PlanToken);
}

TEST(RebasePreview, RecordedKeepOldSettlesItsFindingAndStaleOnesAreListed) {
  Fixture fx;
  Result<RebasePlan> first = fx.Preview();
  ASSERT_TRUE(first);
  // Refers into first, which stays alive to the end of the test, so its digests can still be
  // compared after later previews.
  const PackageRebase& conflict = Entry(*first, "@zolvane/conflict");
  skilloverlay::Finding f;
  for (const skilloverlay::Finding& x : first->Findings)
    if (x.Category == "conflict.same_hunk") f = x;
  // Turns the finding's two hashes into the form a record stores. The file exists in the old base,
  // so from is a digest and not "absent".
  auto [from, to] = FindingBases(f, conflict);
  EXPECT_TRUE(from.starts_with("sha256:"));

  // The record takes over this finding's file bases and both tree digests. Its PlanToken stays the
  // one Record sets, so the match does not depend on the token.
  ResolutionRecord keep = fx.Record("@zolvane/conflict", "a.md", "conflict.same_hunk", "keep-old");
  keep.BaseFrom = from;
  keep.BaseTo = to;
  keep.BaseTreeFrom = conflict.BaseFrom;
  keep.BaseTreeTo = conflict.BaseTo;
  // keep-old leaves the overlay untouched, so the digest after the decision is the current one.
  keep.OverlayDigestAfter = conflict.OverlayDigest;
  fx.records.Put(keep);
  fx.WriteRecords();
  Result<RebasePlan> settled = fx.Preview();
  ASSERT_TRUE(settled) << settled.error().Message();
  // The fork record of @local/f sits in the same file, yet it counts as neither resolved nor
  // stale.
  ASSERT_EQ(settled->Resolved.size(), 1u);
  EXPECT_EQ(settled->Resolved[0].Choice, "keep-old");
  EXPECT_TRUE(settled->StaleResolutions.empty());
  EXPECT_EQ(Entry(*settled, "@zolvane/conflict").Status, "clean");
  EXPECT_EQ(settled->pinned.at("@zolvane/conflict"), "keep-old");
  EXPECT_TRUE(settled->resolutionDigests.contains("@zolvane/conflict"));
  EXPECT_EQ(Entry(*settled, "@zolvane/conflict").CandidateDigest, conflict.OverlayDigest);
  EXPECT_NE(settled->PlanToken, first->PlanToken);
  json::Value j = settled->ToJSON();
  EXPECT_NE(j.Get("resolved"), nullptr);
  // An empty list is left out of the JSON altogether, not written as [].
  EXPECT_EQ(j.Get("staleResolutions"), nullptr);

  // Once the overlay is no longer the one the decision produced, the record
  // is stale and the finding open again.
  keep.OverlayDigestAfter = "sha256:" + std::string(64, '9');
  // Put replaces the earlier record, as the overlay digest is not part of what tells two records
  // apart. Hence one stale record below and none resolved.
  fx.records.Put(keep);
  fx.WriteRecords();
  Result<RebasePlan> stale = fx.Preview();
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->Resolved.empty());
  ASSERT_EQ(stale->StaleResolutions.size(), 1u);
  EXPECT_EQ(stale->StaleResolutions[0].Choice, "keep-old");
  EXPECT_EQ(Entry(*stale, "@zolvane/conflict").Status, "needs-review");
}

TEST(RebasePreview, Refusals) {
  Fixture fx;
  auto view = skilloverlay::OpenDirView(fx.pk.path());
  ASSERT_TRUE(view);
  Result<Plan> plan = Resolve(Ctx(), view->get(), *fx.Source(fx.old_kits), fx.m);
  ASSERT_TRUE(plan);
  auto newer = fx.Source(fx.new_kits);
  struct Case {
    std::string kit, version, message;
  };
  // Each case spoils one argument: a kit the manifest does not extend, a version with two numbers
  // instead of three, and an exact version that the source does not hold. All three share one
  // error code, so the message tells them apart.
  for (const Case& c : std::vector<Case>{
           {"gamma", "2.0.0", "personal kit local/mine does not extend kit gamma"},
           {"alpha", "2.0", "target version \"2.0\" is not an exact version"},
           {"alpha", "3.0.0", "kit alpha is at 2.0.0 in the target source, not 3.0.0"},
       }) {
    SCOPED_TRACE(c.message);
    Result<RebasePlan> p = RebasePreview(Ctx(), *newer, c.kit, c.version, *plan);
    ASSERT_FALSE(p);
    EXPECT_EQ(CodeOf(p.error()), "dependency.unresolved");
    EXPECT_NE(p.error().Message().find(c.message), std::string::npos) << p.error().Message();
  }
}

TEST(TreeDiffs, AddedRemovedChangedModeAndBinary) {
  auto tree = [](std::vector<skilloverlay::File> files) { return *skilloverlay::NewTree(files); };
  // The length is passed because the data starts with a NUL byte; built from the bare literal, the
  // string would be empty.
  skilloverlay::Tree a = tree({{"bin", "100644", std::string("\x00\x01", 2)},
                               {"gone.md", "100644", "g\n"},
                               {"mode.sh", "100644", "echo\n"},
                               {"same.md", "100644", "s\n"},
                               {"text.md", "100644", "a\n"}});
  skilloverlay::Tree b = tree({{"bin", "100644", std::string("\x00\x02", 2)},
                               {"mode.sh", "100755", "echo\n"},
                               {"new.md", "100644", "n\n"},
                               {"same.md", "100644", "s\n"},
                               {"text.md", "100755", "b\n"}});
  std::vector<FileDiff> d = TreeDiffs("upstream", a, b);
  std::vector<std::string> got;
  // One line holds path, change, old mode, new mode, whether there is diff text, and the binary
  // flag. "mode.sh mode 100644>100755 nodiff false" is a pure mode change.
  for (const FileDiff& x : d)
    got.push_back(fmt::format("{} {} {}>{} {} {}", x.Path, x.Change, x.OldMode, x.NewMode,
                              x.Diff.empty() ? "nodiff" : "diff", x.Binary));
  // The entries follow path order and leave out the unchanged same.md. Equal modes are left empty,
  // as for bin. text.md changes both mode and contents and is reported as "changed", with both
  // modes given.
  EXPECT_EQ(got, (std::vector<std::string>{"bin changed > nodiff true",
                                           "gone.md removed 100644> diff false",
                                           "mode.sh mode 100644>100755 nodiff false",
                                           "new.md added >100644 diff false",
                                           "text.md changed 100644>100755 diff false"}));
}

// Leaves Fork unset, which suits keep-old and use-upstream; a fork choice has to add its identity
// and alias afterwards.
skilloverlay::Resolution Res(const std::string& identity, const std::string& path,
                             const std::string& category, const std::string& choice) {
  skilloverlay::Resolution r;
  r.Identity = identity;
  r.Path = path;
  r.Category = category;
  r.Choice = choice;
  return r;
}

// Ties the proposal to one preview by its plan token. A proposal with another token is refused as
// a conflict, so it has to be built anew after a new preview.
skilloverlay::Proposal ProposalFor(const RebasePlan& p, std::vector<skilloverlay::Resolution> rs) {
  return {std::string(skilloverlay::kProposalSchema), p.PersonalKit, p.PlanToken, "agent", "", std::move(rs)};
}

// Identity, path and category repeat those of the open finding. The empty path means that the
// decision covers the whole skill.
const skilloverlay::Resolution kAddedTaken =
    Res("@zolvane/added", "", "conflict.capability_escalation", "use-upstream");
const skilloverlay::Resolution kGoneKept =
    Res("@zolvane/gone", "", "conflict.renamed_or_deleted", "keep-old");

// The resolution answers the finding on @zolvane/conflict; identity and alias name the new fork,
// not the skill it copies.
skilloverlay::Resolution ForkConflict(const std::string& identity, const std::string& alias) {
  skilloverlay::Resolution r = Res("@zolvane/conflict", "a.md", "conflict.same_hunk", "fork");
  r.Fork = skilloverlay::ProposedFork{identity, alias};
  return r;
}

// Holds the state between preview and proposal. Members are destroyed in reverse order, so plan
// and preview go before the view, and the view before the temporary directories it was opened on.
struct Resolved {
  Fixture fx;
  std::unique_ptr<DirView> view;
  Plan plan;
  RebasePlan preview;
  Resolved() {
    auto v = skilloverlay::OpenDirView(fx.pk.path());
    view = std::move(*v);
    plan = *Resolve(Ctx(), view.get(), *fx.Source(fx.old_kits), fx.m);
    preview = *RebasePreview(Ctx(), *fx.Source(fx.new_kits), "alpha", "2.0.0", plan);
  }
  // Returns a pointer into the composition, or null if the identity is not there, so the
  // composition has to outlive the result.
  const ComposedPackage* Find(const Composition& c, const std::string& id) {
    for (const ComposedPackage& p : c.Packages)
      if (p.Package.Identity == id) return &p;
    return nullptr;
  }
};

TEST(Rebased, ForkDecisionKeepsTheForkOnTheOldTreeAndMovesThePackage) {
  Resolved r;
  skilloverlay::Proposal proposal =
      ProposalFor(r.preview, {kAddedTaken, ForkConflict("@local/mine-conflict", "mine-conflict"), kGoneKept});
  Result<ProposalPreview> eval = EvaluateProposal(r.plan, r.preview, proposal);
  ASSERT_TRUE(eval) << eval.error().Message();
  EXPECT_TRUE(eval->Complete);
  ASSERT_EQ(eval->Resolutions.size(), 3u);
  EXPECT_EQ(eval->Resolutions[1].ForkIdentity, "@local/mine-conflict");
  // keep-old carries over the composition from before the rebase, while use-upstream, checked on
  // the next line, takes the digest of the new base.
  EXPECT_EQ(eval->Resolutions[2].CompositionDigest, r.plan.Package("@zolvane/gone")->CompositionDigest);
  EXPECT_EQ(eval->Resolutions[0].CompositionDigest, r.preview.NewBase("@zolvane/added")->Digest());

  Result<Composition> c = Rebased(&proposal, r.plan, r.preview);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->InputsDigest, r.preview.InputsDigest);
  EXPECT_EQ(c->Foundations[0].Version, "2.0.0");
  const Package& old = *r.plan.Package("@zolvane/conflict");
  const ComposedPackage* fork = r.Find(*c, "@local/mine-conflict");
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->Package.Kind, "fork");
  EXPECT_EQ(fork->Package.From, "@zolvane/conflict");
  EXPECT_EQ(fork->Package.Trust, "local-unverified");
  EXPECT_EQ(fork->Package.Origin, "local-dev");
  // The fork keeps the old composed tree, overlay included, so the user's "my two" lives on there.
  EXPECT_EQ(fork->Tree.Digest(), old.CompositionDigest);
  // With the overlay's edits moved into the fork, the original identity becomes a plain foundation
  // package whose tree equals the new base.
  const ComposedPackage* moved = r.Find(*c, "@zolvane/conflict");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Package.Kind, "foundation");
  EXPECT_EQ(moved->Package.BaseTreeDigest, r.preview.NewBase("@zolvane/conflict")->Digest());
  EXPECT_EQ(moved->Tree.Digest(), moved->Package.BaseTreeDigest);
  const ComposedPackage* added = r.Find(*c, "@zolvane/added");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->Package.Kind, "foundation");
  EXPECT_EQ(added->Package.Providers, (std::vector<std::string>{"alpha"}));
  // alpha 2.0.0 no longer ships this skill; keep-old is what keeps it in the composition.
  const ComposedPackage* gone = r.Find(*c, "@zolvane/gone");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->Package.CompositionDigest, r.plan.Package("@zolvane/gone")->CompositionDigest);
  const ComposedPackage* clean = r.Find(*c, "@zolvane/clean");
  ASSERT_NE(clean, nullptr);
  EXPECT_EQ(*clean->Tree.FindFile("a.md"),
            (skilloverlay::File{"a.md", "100644", "ONE\ntwo\nthree\nfour\nFIVE\n"}));
  EXPECT_EQ(clean->Package.Kind, "overlay");
  // The fork and the added skill are put among the existing packages, and the list has to be
  // sorted by identity afterwards: @local/mine-conflict comes before @zolvane/added.
  std::vector<std::string> ids;
  for (const ComposedPackage& p : c->Packages) ids.push_back(p.Package.Identity);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(Rebased, RefusesWhileFindingsAreOpen) {
  Resolved r;
  // A null proposal means that no decisions are offered, which is refused here because the preview
  // still needs review.
  Result<Composition> none = Rebased(nullptr, r.plan, r.preview);
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "overlay.conflict");
  EXPECT_NE(none.error().Message().find(
                "the rebase of local/mine onto alpha 2.0.0 needs review; resolve every finding with a proposal"),
            std::string::npos);

  // Settles one of three findings. Evaluating an incomplete proposal succeeds and reports the two
  // left over, added and gone, whereas Rebased refuses it.
  skilloverlay::Proposal partial =
      ProposalFor(r.preview, {Res("@zolvane/conflict", "a.md", "conflict.same_hunk", "keep-old")});
  Result<ProposalPreview> eval = EvaluateProposal(r.plan, r.preview, partial);
  ASSERT_TRUE(eval);
  EXPECT_FALSE(eval->Complete);
  EXPECT_EQ(eval->Unresolved.size(), 2u);
  Result<Composition> open = Rebased(&partial, r.plan, r.preview);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Message().find("the proposal leaves 2 review findings unresolved"),
            std::string::npos);

  // The copy still has its open findings, but the error names the wrong personal kit.
  RebasePlan other = r.preview;
  other.PersonalKit = "local/other";
  Result<Composition> foreign = Rebased(nullptr, r.plan, other);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Message().find("rebase preview is for local/other, not local/mine"),
            std::string::npos);
}

TEST(EvaluateProposal, RefusalsOfSingleResolutions) {
  Resolved r;
  struct Case {
    const char* name;
    skilloverlay::Resolution res;
    const char* code;
    const char* message;
  };
  // Each proposal holds one resolution and leaves other findings open, yet the error is about that
  // resolution. The two alias cases take one free and one used name each: @local/f with "other",
  // then @local/new with "f".
  std::vector<Case> cases = {
      {"upstream of a dropped skill", Res("@zolvane/gone", "", "conflict.renamed_or_deleted", "use-upstream"),
       "dependency.unresolved", "the new base no longer ships @zolvane/gone; keep-old or fork it"},
      {"fork onto a taken identity", ForkConflict("@local/f", "other"), "skill.alias_collision",
       "fork identity @local/f is already provided"},
      {"fork onto a taken alias", ForkConflict("@local/new", "f"), "skill.alias_collision",
       "alias f is provided twice"},
      {"fork of a new skill",
       [] {
         // Built by hand because ForkConflict answers the finding on another skill. A new skill
         // has no earlier composition that a fork could keep.
         skilloverlay::Resolution x = Res("@zolvane/added", "", "conflict.capability_escalation", "fork");
         x.Fork = skilloverlay::ProposedFork{"@local/added", "added"};
         return x;
       }(),
       "personal_kit.invalid", "@zolvane/added is new in the target version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProposalPreview> eval = EvaluateProposal(r.plan, r.preview, ProposalFor(r.preview, {c.res}));
    ASSERT_FALSE(eval);
    EXPECT_EQ(CodeOf(eval.error()), c.code);
    EXPECT_NE(eval.error().Message().find(c.message), std::string::npos) << eval.error().Message();
  }
  skilloverlay::Proposal stale = ProposalFor(r.preview, {kGoneKept});
  stale.PlanToken = "sha256:" + std::string(64, '0');
  Result<ProposalPreview> eval = EvaluateProposal(r.plan, r.preview, stale);
  ASSERT_FALSE(eval);
  EXPECT_EQ(CodeOf(eval.error()), "overlay.conflict");

  // A new skill kept out has no composition.
  Result<ProposalPreview> out = EvaluateProposal(
      r.plan, r.preview,
      ProposalFor(r.preview, {Res("@zolvane/added", "", "conflict.capability_escalation", "keep-old")}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Resolutions[0].CompositionDigest.empty());
}

TEST(PinFindings, AKeepOldHeldBaseOfferedAgainIsReviewed) {
  auto tree = [](const std::string& a) {
    return *skilloverlay::NewTree({{"SKILL.md", "100644", "s\n"}, {"a.md", "100644", a}});
  };
  skilloverlay::Tree current = tree("one\n"), next = tree("two\n");
  PackageRebase entry;
  entry.Identity = "@zolvane/x";
  entry.BaseFrom = current.Digest();
  entry.BaseTo = next.Digest();
  // An earlier keep-old: it held the skill on the current tree when alpha 1.5.0 offered a
  // different one. Now 2.0.0 offers a third tree, which that decision did not cover.
  ResolutionRecord keep;
  keep.Identity = "@zolvane/x";
  keep.Choice = "keep-old";
  keep.BaseTreeFrom = current.Digest();
  keep.BaseTreeTo = "sha256:" + std::string(64, '4');
  keep.Kit = "alpha";
  keep.ToVersion = "1.5.0";
  std::vector<skilloverlay::Finding> f = PinFindings({keep}, "alpha", "2.0.0", entry, current, next);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Path, "a.md");
  EXPECT_EQ(f[0].Category, "conflict.pinned_base_changed");
  // The finding stores bare hex from the tree entry; FindingBases is what puts "sha256:" in front.
  EXPECT_EQ(f[0].BaseFromSha256, current.EntryRef("a.md")->SHA256);
  EXPECT_EQ(f[0].Detail,
            "keep-old kept this skill on its base for alpha 1.5.0; alpha 2.0.0 changes the skill again");
  // A decision for this very move is applyRecords' business.
  ResolutionRecord same = keep;
  same.BaseTreeTo = next.Digest();
  // One record for the current move is enough to silence the finding, even with the older record
  // still in the list.
  EXPECT_TRUE(PinFindings({keep, same}, "alpha", "2.0.0", entry, current, next).empty());

  // The pin remembers which skill the fork copied when it was decided. The call below passes a
  // different source name, and that mismatch alone decides the category.
  loadedPin pin;
  pin.pin.From = "@zolvane/old";
  pin.tree = current;
  std::vector<skilloverlay::Finding> moved =
      SourceFindings("@zolvane/new", "alpha", "2.0.0", entry, pin, next);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Category, "conflict.fork_source_changed");
  EXPECT_EQ(moved[0].Detail,
            "the fork was decided while it copied @zolvane/old; personal-kit.yaml now copies "
            "@zolvane/new (alpha 2.0.0)");

  skilloverlay::Finding only_to;
  only_to.BaseToSha256 = std::string(64, 'f');
  EXPECT_EQ(FindingBases(only_to, entry),
            (std::pair<std::string, std::string>{"absent", "sha256:" + std::string(64, 'f')}));
  // With no hash on either side the finding is about the whole skill, so the tree digests of the
  // entry are used. With one hash, as above, the other side becomes "absent".
  EXPECT_EQ(FindingBases(skilloverlay::Finding{}, entry),
            (std::pair<std::string, std::string>{entry.BaseFrom, entry.BaseTo}));
}

}  // namespace
}  // namespace zv::personalkit
