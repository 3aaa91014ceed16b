/*
 * Runs Resolve over kit folders written to disk and checks the plan, warnings or refusal that
 * comes back. Kits writes the shipped kits and opens a source over them; Personal writes a
 * personal kit folder and holds its manifest. A test hands the folder view, the source and a
 * manifest to Resolve, then compares the plan with trees loaded straight from the same files.
 * Files have to be written before the call that reads them, and manifest pins have to match the
 * versions Kits writes.
 */
#include "core/personalkit/resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/source.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/overlay.h"
#include "support/testenv.h"

namespace zv::personalkit {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// The extra text goes straight in front of the closing dashes, so it has to be empty or end in a
// newline. For zv-plan it adds one exposure line between the name and the closing line.
std::string Md(const std::string& name, const std::string& extra = "") {
  return fmt::format("---\nname: {}\n{}---\nbody of {}\n", name, extra, name);
}

// A kits folder: alpha and beta both ship the same zv-shared; alpha also
// ships zv-review and zv-plan, beta zv-lint (named "lint" in SKILL.md);
// gamma extends the composition kit, so its zv-base is core-owned; delta
// ships zv-shared with other contents.
struct Kits {
  TempDir dir;
  Kits() {
    Kit("alpha", "1.0.0", {"zv-shared", "zv-review", "zv-plan"});
    Kit("beta", "2.0.0", {"zv-shared", "zv-lint"});
    // The open bracket makes this front matter invalid YAML. Both copies are byte for byte equal,
    // so alpha and beta can be extended together, while the exposure cannot be read and the plan
    // test expects AUTO with a warning.
    Skill("alpha", "zv-shared", "---\nname: [unclosed\n---\n");
    Skill("beta", "zv-shared", "---\nname: [unclosed\n---\n");
    Skill("alpha", "zv-review", Md("zv-review"));
    WriteFile(dir.Join("alpha/skills/zv-review/scripts/run.sh"), "echo run\n");
    Skill("alpha", "zv-plan", Md("zv-plan", "exposure: EXPLICIT\n"));
    // The name in this file lacks the zv- prefix, which lets the plan test fork the skill with no
    // more than a warning. A fork of zv-review, whose SKILL.md carries the prefix, is refused as a
    // reserved name.
    Skill("beta", "zv-lint", Md("lint"));
    Kit("core", "1.0.0", {"zv-base"});
    Skill("core", "zv-base", Md("zv-base"));
    WriteFile(dir.Join("gamma/kit.yaml"),
              "name: gamma\nversion: \"3.0.0\"\ndescription: d\nextends: core\n");
    // delta's copy is readable and has another digest than alpha's. Extending delta beside alpha
    // is a collision, and the shipped-by message names delta even for a manifest that does not
    // extend it.
    Kit("delta", "1.0.0", {"zv-shared"});
    Skill("delta", "zv-shared", Md("zv-shared"));
  }
  // Writes kit.yaml only; the skill files come from Skill(), and the path listed here must match
  // the folder used there. The doubled braces are fmt's escape for single ones, so zv-lint becomes
  // {name: zv-lint, path: skills/zv-lint/}.
  void Kit(const std::string& id, const std::string& version,
           const std::vector<std::string>& skills) {
    std::string list;
    for (const std::string& s : skills)
      list += fmt::format("    - {{name: {}, path: skills/{}/}}\n", s, s);
    WriteFile(dir.Join(id + "/kit.yaml"),
              fmt::format("name: {}\nversion: \"{}\"\ndescription: d\nexports:\n  skills:\n{}", id,
                          version, list));
  }
  void Skill(const std::string& kit, const std::string& skill, const std::string& md) {
    WriteFile(dir.Join(kit + "/skills/" + skill + "/SKILL.md"), md);
  }
  std::unique_ptr<KitsDirSource> Source() const {
    Result<std::unique_ptr<KitsDirSource>> s = KitsDirSource::New(dir.path());
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }
  // Loads the skill from disk without going through a source, which gives the tests a digest to
  // compare that Resolve had no part in.
  skilloverlay::Tree Tree(const std::string& kit, const std::string& skill) const {
    Result<skilloverlay::Tree> t =
        skilloverlay::LoadDir(ctx::Context::Background(), dir.Join(kit + "/skills/" + skill));
    EXPECT_TRUE(t) << t.error().Message();
    return *t;
  }
};

Manifest BaseManifest() {
  Manifest m;
  m.Schema = kManifestSchema;
  m.Name = "mine";
  // The third field is the pinned version and has to equal the one Kits writes: raising alpha's to
  // 1.0.1 is enough for dependency.unresolved.
  m.Extends = {{"alpha", "", "1.0.0", ""}, {"beta", "", "2.0.0", ""}};
  return m;
}

// The personal kit of the plan test: an overlay, a fork, a local skill and
// an exclude over alpha and beta.
struct Personal {
  TempDir dir;
  Manifest m = BaseManifest();
  Personal() {
    m.Exclude = {"@zolvane/plan"};
    m.Overlays = {{"@zolvane/review", "overlays/review"}};
    m.Forks = {{"@zolvane/lint", "@local/my-lint", "my-lint", ""}};
    m.Skills = {{"@local/notes", "notes", "skills/notes"}};
    m.Exposure = {{"@local/notes", "INTERNAL"}};
    m.Runtimes = {};
    WriteFile(dir.Join("overlays/review/files/extra.md"), "added by the overlay\n");
    WriteFile(dir.Join("skills/notes/SKILL.md"), Md("notes"));
  }
  std::unique_ptr<DirView> View() const {
    Result<std::unique_ptr<DirView>> v = skilloverlay::OpenDirView(dir.path());
    EXPECT_TRUE(v) << v.error().Message();
    return std::move(*v);
  }
};

// The digest of an overlay with no operations, tied to the digest of t as its base. An unchanged
// package carries this value, not an empty string, so it has to match for shared and differ for
// review.
std::string EmptyOverlayDigest(const skilloverlay::Tree& t) {
  Result<std::string> d =
      skilloverlay::Digest({std::string(skilloverlay::kOverlaySchema), t.Digest(), {}});
  EXPECT_TRUE(d);
  return *d;
}

TEST(Resolve, FixtureYieldsTheExactPlan) {
  Kits kits;
  Personal pk;
  auto source = kits.Source();
  auto view = pk.View();
  // The last argument names override files. Resolve does not apply them; the path comes back as
  // the detail of an overrides_not_applied warning.
  Result<Plan> plan = Resolve(ctx::Context::Background(), view.get(), *source, pk.m, {"/o/alpha.yaml"});
  ASSERT_TRUE(plan) << plan.error().Message();

  EXPECT_EQ(plan->Schema, "zolvane.personal-kit-plan/v1");
  EXPECT_EQ(plan->PersonalKit, "local/mine");
  EXPECT_EQ(plan->Owner, "personal:mine");
  ASSERT_EQ(plan->Foundations.size(), 2u);
  EXPECT_EQ(plan->Foundations[0], (FoundationRef{"alpha", "1.0.0", "", "local-dev", "local-unverified"}));
  EXPECT_EQ(plan->Foundations[1].Kit, "beta");

  std::vector<std::string> ids;
  for (const Package& p : plan->Packages) ids.push_back(p.Identity + " " + p.Kind);
  // The list is in identity order, so @local comes before @zolvane. @zolvane/lint stays as a
  // foundation package beside its fork, and @zolvane/plan is missing because the manifest excludes
  // it.
  EXPECT_EQ(ids, (std::vector<std::string>{"@local/my-lint fork", "@local/notes local",
                                           "@zolvane/lint foundation", "@zolvane/review overlay",
                                           "@zolvane/shared foundation"}));

  skilloverlay::Tree shared = kits.Tree("alpha", "zv-shared");
  const Package* sp = plan->Package("@zolvane/shared");
  ASSERT_NE(sp, nullptr);
  // Two kits ship equal contents, so there is one package with two providers, and alpha is
  // recorded as its foundation. With no overlay, the base and composition digests are the same.
  EXPECT_EQ(sp->Providers, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(sp->Foundation, "alpha");
  EXPECT_EQ(sp->BaseTreeDigest, shared.Digest());
  EXPECT_EQ(sp->CompositionDigest, shared.Digest());
  EXPECT_EQ(sp->OverlayDigest, EmptyOverlayDigest(shared));
  EXPECT_EQ(sp->Exposure, "AUTO");

  // The overlay adds one file to the shipped review skill.
  skilloverlay::Tree review = kits.Tree("alpha", "zv-review");
  const Package* rp = plan->Package("@zolvane/review");
  ASSERT_NE(rp, nullptr);
  // The expected tree is put together by hand: SKILL.md and scripts/run.sh from the shipped skill,
  // plus extra.md. Its digest has to equal the composed one, while the base digest stays that of
  // the shipped tree.
  std::vector<skilloverlay::File> files;
  for (const std::string& path : review.Paths()) files.push_back(*review.FindFile(path));
  files.push_back({"extra.md", "100644", "added by the overlay\n"});
  Result<skilloverlay::Tree> want = skilloverlay::NewTree(files);
  ASSERT_TRUE(want);
  EXPECT_EQ(rp->BaseTreeDigest, review.Digest());
  EXPECT_EQ(rp->CompositionDigest, want->Digest());
  EXPECT_NE(rp->OverlayDigest, EmptyOverlayDigest(review));
  EXPECT_EQ(rp->OverlayDir, "overlays/review");
  EXPECT_EQ(rp->Scripts, (std::vector<std::string>{"scripts/run.sh"}));

  const Package* fp = plan->Package("@local/my-lint");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->From, "@zolvane/lint");
  EXPECT_EQ(fp->Foundation, "beta");
  EXPECT_EQ(fp->BaseTreeDigest, kits.Tree("beta", "zv-lint").Digest());
  EXPECT_EQ(fp->Trust, "local-unverified");
  EXPECT_EQ(fp->Origin, "local-dev");

  const Package* lp = plan->Package("@local/notes");
  ASSERT_NE(lp, nullptr);
  // A local skill has no shipped kit behind it, so the personal kit itself stands as both
  // foundation and provider, and base and composition are equal.
  EXPECT_EQ(lp->Foundation, "local/mine");
  EXPECT_EQ(lp->Providers, (std::vector<std::string>{"local/mine"}));
  EXPECT_EQ(lp->Exposure, "INTERNAL");
  EXPECT_EQ(lp->ExposureSource, "profile");
  EXPECT_EQ(lp->BaseTreeDigest, lp->CompositionDigest);

  std::vector<std::string> warnings;
  // Joining code, identity and detail checks order and text in one comparison. The overrides
  // warning belongs to no package, so its middle part is empty and two bars stand together.
  for (const Warning& w : plan->Warnings) warnings.push_back(w.Code + "|" + w.Identity + "|" + w.Detail);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "exposure_unreadable|@zolvane/shared|frontmatter could not be read; exposure is AUTO",
                "fork_name_differs|@local/my-lint|SKILL.md name lint differs from alias my-lint",
                "overrides_not_applied||/o/alpha.yaml"}));

  json::Value j = plan->ToJSON();
  ASSERT_NE(j.Get("runtimes"), nullptr);
  EXPECT_TRUE(j.Get("runtimes")->is_array());
  EXPECT_TRUE(j.Get("runtimes")->as_array().empty());
  // The manifest has no include list, so a name is selected unless it is excluded: plan is turned
  // away, while new passes although no kit ships it.
  EXPECT_FALSE(plan->Selects("@zolvane/plan"));
  EXPECT_TRUE(plan->Selects("@zolvane/new"));

  // A second run over fresh sources names the same inputs; one overlay byte
  // more names other inputs.
  auto again = Resolve(ctx::Context::Background(), view.get(), *kits.Source(), pk.m, {"/o/alpha.yaml"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->InputsDigest, plan->InputsDigest);
  EXPECT_EQ(again->ManifestDigest, plan->ManifestDigest);
  WriteFile(pk.dir.Join("overlays/review/files/extra.md"), "added by the overlay!\n");
  auto changed = Resolve(ctx::Context::Background(), view.get(), *kits.Source(), pk.m);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->InputsDigest, plan->InputsDigest);
}

TEST(Resolve, RuntimesSortedWithoutRepeatsAndChecked) {
  Kits kits;
  Manifest m = BaseManifest();
  m.Runtimes = {"codex", "claude", "codex"};
  // A null view is enough here because the manifest names no overlays or local skills. The
  // temporary source lives until the end of the full expression, so it is still there throughout
  // the call.
  auto plan = Resolve(ctx::Context::Background(), nullptr, *kits.Source(), m);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Runtimes, (std::vector<std::string>{"claude", "codex"}));
  // The trailing list holds the supported runtimes. With it left out above, claude and codex both
  // pass; with claude alone in it, codex is refused.
  auto refused = Resolve(ctx::Context::Background(), nullptr, *kits.Source(), m, {},
                         std::vector<std::string>{"claude"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "personal_kit.invalid");
  EXPECT_NE(refused.error().Message().find("runtime codex is not supported"), std::string::npos);
}

// A source that counts the kits it is asked to describe.
class CountingSource final : public FoundationSource {
 public:
  explicit CountingSource(const FoundationSource& inner) : inner_(inner) {}
  Result<std::vector<std::string>> InstallableKits(const ctx::Context& c) const override {
    // Only listings are counted. Kit and SkillTree pass straight through and leave the count
    // alone.
    ++lists;
    return inner_.InstallableKits(c);
  }
  Result<KitInfo> Kit(const ctx::Context& c, std::string_view id) const override {
    return inner_.Kit(c, id);
  }
  Result<skilloverlay::Tree> SkillTree(const ctx::Context& c, std::string_view kit,
                                       std::string_view identity) const override {
    return inner_.SkillTree(c, kit, identity);
  }
  mutable std::atomic<int> lists{0};

 private:
  // Held by reference, so the wrapped source has to outlive this one.
  const FoundationSource& inner_;
};

// Three overlays each need to know which kits ship their skill. A listing per overlay would push
// the count past two, so the exact number guards against repeated lookups.
TEST(Resolve, ShippedByIsReadOncePerResolution) {
  Kits kits;
  TempDir dir;
  Manifest m = BaseManifest();
  m.Overlays = {{"@zolvane/review", "overlays/review"},
                {"@zolvane/plan", "overlays/plan"},
                {"@zolvane/lint", "overlays/lint"}};
  for (const char* o : {"review", "plan", "lint"})
    WriteFile(dir.Join(std::string("overlays/") + o + "/files/x.md"), "x\n");
  auto view = skilloverlay::OpenDirView(dir.path());
  ASSERT_TRUE(view);
  auto inner = kits.Source();
  CountingSource counting(*inner);
  auto plan = Resolve(ctx::Context::Background(), view->get(), counting, m);
  ASSERT_TRUE(plan) << plan.error().Message();
  // One listing for the name check, one for the shipped-by map.
  EXPECT_EQ(counting.lists.load(), 2);
}

// One refused manifest. The edit receives a fresh BaseManifest and an empty folder; message only
// has to occur somewhere in the error text, while code has to match in full.
struct Refusal {
  const char* name;
  std::function<void(Manifest&, TempDir&)> edit;
  const char* code;
  const char* message;
};

TEST(Resolve, RefusalsCarryTheirCodeAndMessage) {
  std::vector<Refusal> cases = {
      {"name is a kit id", [](Manifest& m, TempDir&) { m.Name = "alpha"; }, "personal_kit.invalid",
       "personal kit name \"alpha\" collides with a kit id"},
      {"name is core", [](Manifest& m, TempDir&) { m.Name = "core"; }, "personal_kit.invalid",
       "personal kit name \"core\" collides with a kit id"},
      {"version differs", [](Manifest& m, TempDir&) { m.Extends[0].Version = "1.0.1"; },
       "dependency.unresolved", "kit alpha is at 1.0.0, the manifest pins 1.0.1"},
      {"same identity other contents",
       [](Manifest& m, TempDir&) { m.Extends.push_back({"delta", "", "1.0.0", ""}); },
       "skill.alias_collision", "@zolvane/shared differs between kits alpha and delta"},
      {"include not shipped", [](Manifest& m, TempDir&) { m.Include = {"@zolvane/nope"}; },
       "dependency.unresolved", "include names @zolvane/nope, which no foundation ships"},
      {"exclude not shipped", [](Manifest& m, TempDir&) { m.Exclude = {"@zolvane/nope"}; },
       "dependency.unresolved", "exclude names @zolvane/nope, which no foundation ships"},
      {"overlay of excluded",
       [](Manifest& m, TempDir&) {
         // No overlay folder is written, yet the refusal is about the excluded skill. That fixes
         // the order: selection is checked before the folder is looked for.
         m.Exclude = {"@zolvane/plan"};
         m.Overlays = {{"@zolvane/plan", "overlays/plan"}};
       },
       "dependency.unresolved", "overlay names @zolvane/plan, which the personal kit does not include"},
      {"exposure of excluded",
       [](Manifest& m, TempDir&) {
         m.Exclude = {"@zolvane/plan"};
         m.Exposure = {{"@zolvane/plan", "AUTO"}};
       },
       "dependency.unresolved",
       "exposure names @zolvane/plan, which the personal kit does not include"},
      {"overlay of core-owned",
       [](Manifest& m, TempDir&) {
         m.Extends = {{"gamma", "", "3.0.0", ""}};
         m.Overlays = {{"@zolvane/base", "overlays/base"}};
       },
       "overlay.shared_alias",
       "@zolvane/base is authored by the shared core kit; fork it under a new local identity and "
       "an alias without the zv- prefix instead of overlaying it"},
      {"overlay of twice-shipped",
       [](Manifest& m, TempDir&) { m.Overlays = {{"@zolvane/shared", "overlays/shared"}}; },
       "overlay.shared_alias", "@zolvane/shared is shipped by kits alpha, beta, delta; fork it"},
      {"fork of nothing",
       [](Manifest& m, TempDir&) { m.Forks = {{"@zolvane/nope", "@local/x", "x", ""}}; },
       "dependency.unresolved", "fork @local/x copies @zolvane/nope, which no foundation ships"},
      {"local name differs",
       [](Manifest& m, TempDir& d) {
         m.Skills = {{"@local/notes", "notes", "skills/notes"}};
         WriteFile(d.Join("skills/notes/SKILL.md"), Md("other"));
       },
       "personal_kit.invalid", "skill @local/notes: SKILL.md name \"other\" must equal its alias notes"},
      {"local skills in identity order",
       [](Manifest& m, TempDir& d) {
         // Both skills are wrong and zz is listed first, so a report about aa shows that the check
         // goes by identity and not by manifest order.
         m.Skills = {{"@local/zz", "zz", "skills/zz"}, {"@local/aa", "aa", "skills/aa"}};
         WriteFile(d.Join("skills/zz/SKILL.md"), Md("bad"));
         WriteFile(d.Join("skills/aa/SKILL.md"), Md("bad"));
       },
       "personal_kit.invalid", "skill @local/aa: SKILL.md name"},
      {"overlay dir missing",
       [](Manifest& m, TempDir&) { m.Overlays = {{"@zolvane/review", "overlays/gone"}}; },
       "personal_kit.invalid", "overlay dir overlays/gone of @zolvane/review does not exist"},
      {"linked overlay dir",
       [](Manifest& m, TempDir& d) {
         m.Overlays = {{"@zolvane/review", "overlays/review"}};
         // The link target holds a proper overlay file, so the symlink itself is the ground for
         // refusal. The overlays folder is made first because a link cannot be created in a folder
         // that does not exist.
         WriteFile(d.Join("real/files/x.md"), "x\n");
         std::filesystem::create_directories(d.Join("overlays"));
         std::filesystem::create_directory_symlink(d.Join("real"), d.Join("overlays/review"));
       },
       "personal_kit.invalid",
       "overlay dir overlays/review of @zolvane/review: overlays/review is a symlink"},
      {"linked local skill dir",
       [](Manifest& m, TempDir& d) {
         m.Skills = {{"@local/notes", "notes", "skills/notes"}};
         WriteFile(d.Join("real/SKILL.md"), Md("notes"));
         std::filesystem::create_directories(d.Join("skills"));
         std::filesystem::create_directory_symlink(d.Join("real"), d.Join("skills/notes"));
       },
       "personal_kit.invalid", "is not a plain directory"},
      {"fork keeps a reserved name",
       [](Manifest& m, TempDir&) { m.Forks = {{"@zolvane/review", "@local/rev", "rev", ""}}; },
       "identity.reserved_alias", "fork @local/rev keeps the reserved name zv-review"},
  };
  Kits kits;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Manifest m = BaseManifest();
    c.edit(m, dir);
    auto view = skilloverlay::OpenDirView(dir.path());
    ASSERT_TRUE(view);
    auto plan = Resolve(ctx::Context::Background(), view->get(), *kits.Source(), m);
    // Stops the whole test at the first manifest that resolves, because the error read below
    // exists only on a refusal; the trace gives the case name.
    ASSERT_FALSE(plan);
    EXPECT_EQ(CodeOf(plan.error()), c.code);
    EXPECT_NE(plan.error().Message().find(c.message), std::string::npos) << plan.error().Message();
  }
}

TEST(Resolve, WithoutTheFolderOverlaysAndLocalSkillsNeedIt) {
  Kits kits;
  Manifest m = BaseManifest();
  EXPECT_TRUE(Resolve(ctx::Context::Background(), nullptr, *kits.Source(), m));
  m.Overlays = {{"@zolvane/review", "overlays/review"}};
  auto overlay = Resolve(ctx::Context::Background(), nullptr, *kits.Source(), m);
  ASSERT_FALSE(overlay);
  EXPECT_NE(overlay.error().Message().find("overlay @zolvane/review needs the personal kit directory"),
            std::string::npos);

  // The overlay is removed so that its refusal cannot come first and hide the one for the skill.
  m.Overlays.clear();
  m.Skills = {{"@local/notes", "notes", "skills/notes"}};
  auto local = Resolve(ctx::Context::Background(), nullptr, *kits.Source(), m);
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().Message().find("skill @local/notes needs the personal kit directory"),
            std::string::npos);

  // A tree handed in stands in for the folder.
  Result<skilloverlay::Tree> tree = skilloverlay::NewTree({{"SKILL.md", "100644", Md("notes")}});
  ASSERT_TRUE(tree);
  std::map<std::string, skilloverlay::Tree> trees{{"@local/notes", *tree}};
  // The map is keyed by local identity and its tree becomes the skill's base. The view stays null,
  // the override list is empty and nullopt leaves runtimes unchecked.
  auto supplied = Resolve(ctx::Context::Background(), nullptr, *kits.Source(), m, {}, std::nullopt, &trees);
  ASSERT_TRUE(supplied) << supplied.error().Message();
  EXPECT_EQ(supplied->Package("@local/notes")->BaseTreeDigest, tree->Digest());
}

// Damaged side files must not block a plan. They turn into warnings, their errors stay readable on
// the plan, and the records come back empty.
TEST(Resolve, BrokenRecordsAndStrayPinsOnlyWarn) {
  Kits kits;
  TempDir dir;
  WriteFile(dir.Join("resolutions.json"), "{not json");
  WriteFile(dir.Join("pins/" + std::string(64, 'a') + ".json"), "{}");
  auto view = skilloverlay::OpenDirView(dir.path());
  ASSERT_TRUE(view);
  auto plan = Resolve(ctx::Context::Background(), view->get(), *kits.Source(), BaseManifest());
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->Warnings.size(), 3u);  // shared's front matter, the pin, the records
  EXPECT_EQ(plan->Warnings[1].Code, "pins_invalid");
  EXPECT_EQ(plan->Warnings[2].Code, "resolutions_invalid");
  EXPECT_TRUE(plan->RecordsError().has_value());
  EXPECT_TRUE(plan->PinsError().has_value());
  EXPECT_TRUE(plan->Records().Records.empty());
}

}  // namespace
}  // namespace zv::personalkit
