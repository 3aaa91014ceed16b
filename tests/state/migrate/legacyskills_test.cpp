/*
 * Exercises the search for legacy skills in the Codex and Claude Code folders, from parsing one
 * manifest's front matter to deciding whether a whole folder may be changed. A scan walks a skills
 * root, reads the manifests, classifies them by name and puts artifacts into a finding builder,
 * grouped by family. The Codex scan also draws on a budget passed in by the caller, which the
 * tests fill up beforehand to reach its limits cheaply. An artifact from a scan is later checked
 * again against the disk, since the folder may have changed after review.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "state/migrate/legacy.h"
#include "state/migrate/legacyscan.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::string Skill(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\n" + extra + "---\nbody\n";
}

// The scan root is filled by position: runtime, scope, host root, skills root.
LegacyScanRoot CodexRoot(const std::string& host, const std::string& skills) {
  return {"codex", "global", host, skills};
}

TEST(LegacyCodexSkills, ClassificationByNamePrefix) {
  struct Case {
    const char* name;
    bool matched;
    const char* family;
    const char* action;
  };
  // The character after the prefix decides. A colon gives a known family and a transition; a dash,
  // an underscore or nothing still matches, but as "unknown" with cleanup only; a further letter
  // or digit, as in qmx-review or qm2, is no match. Case does not matter for the prefix.
  const Case cases[] = {
      {"qm-review", true, "unknown", "cleanup_only"},
      {"qm:plan", true, "torvik", "transition_torvik"},
      {"QMV:Ship", true, "velcana", "transition_velcana"},
      {"qmv_x", true, "unknown", "cleanup_only"},
      {"qm", true, "unknown", "cleanup_only"},
      {"qmx-review", false, "", ""},
      {"qmvx:ship", false, "", ""},
      {"qm2", false, "", ""},
      {"review", false, "", ""},
  };
  for (const Case& c : cases) {
    // The two leading spaces must be gone from parsedName, while its upper and lower case is kept,
    // as with QMV:Ship.
    LegacyFlatSkillClassification cls = ClassifyLegacyCodexFrontmatter({std::string("  ") + c.name});
    EXPECT_EQ(cls.matched, c.matched) << c.name;
    EXPECT_EQ(cls.family, c.family) << c.name;
    EXPECT_EQ(cls.action, c.action) << c.name;
    EXPECT_EQ(cls.parsedName, c.name);
    if (c.matched) {
      EXPECT_EQ(cls.mutationAuthorization, "owner_policy");
    }
  }
}

TEST(LegacyCodexSkills, NestedSkillsDecideWhetherAFolderIsMutable) {
  TempDir t;
  const std::string skills = t.Join(".agents/skills");
  // Both manifests of this folder are legacy and of one family, so the folder is reported once as
  // a whole, and inner gets no entry of its own.
  WriteFile(skills + "/bundle/SKILL.md", Skill("qm:bundle"));
  WriteFile(skills + "/bundle/inner/SKILL.md", Skill("qm:inner"));
  // The skill my-own below makes this folder unfit to be changed as a whole, although its own
  // manifest is legacy.
  WriteFile(skills + "/mixed/SKILL.md", Skill("qm:mixed"));
  WriteFile(skills + "/mixed/a/SKILL.md", Skill("qm:nested"));
  WriteFile(skills + "/mixed/b/SKILL.md", Skill("my-own"));
  WriteFile(skills + "/cleanup/SKILL.md", Skill("qm-old"));
  WriteFile(skills + "/custom/SKILL.md", Skill("custom"));
  WriteFile(skills + "/broken/SKILL.md", "no front matter\n");
  WriteFile(skills + "/core/SKILL.md", Skill("qm:core-kit"));       // kit namespace: never entered
  WriteFile(skills + "/.hidden/SKILL.md", Skill("qm:hidden"));      // not a skill folder
  WriteFile(skills + "/linked-target/x", "x");
  fs::create_directories(skills + "/linked");
  // The link's target is a valid legacy manifest, so the refusal expected below comes from the
  // link itself and not from the content. The link may be made before its target exists.
  fs::create_symlink(t.Join("elsewhere.md"), skills + "/linked/SKILL.md");
  WriteFile(t.Join("elsewhere.md"), Skill("qm:linked"));

  LegacyFindingBuilder b;
  LegacyCodexDiscoveryBudget budget;
  ASSERT_FALSE(DiscoverCodexFlatLegacySkills(skills, b, budget, CodexRoot(t.path(), skills)));
  // Findings are flattened by path. std::map keeps its keys sorted, so the list of paths can be
  // compared directly, whatever order the scan used.
  std::map<std::string, LegacyArtifact> by_path;
  std::map<std::string, std::string> family_of;
  for (const auto& f : b.List())
    for (const auto& a : f.Artifacts) {
      by_path[a.Path] = a;
      family_of[a.Path] = f.Family;
    }
  std::vector<std::string> paths;
  for (const auto& [p, a] : by_path) paths.push_back(p);
  // custom, core, .hidden and linked-target are absent, and so is mixed/b, which belongs to the
  // user. A folder with an unreadable manifest is listed, so it can be looked at by hand.
  EXPECT_EQ(paths, (std::vector<std::string>{skills + "/broken", skills + "/bundle",
                                             skills + "/cleanup", skills + "/linked",
                                             skills + "/mixed", skills + "/mixed/a"}));
  const LegacyArtifact& bundle = by_path[skills + "/bundle"];
  EXPECT_TRUE(bundle.Mutable);
  EXPECT_EQ(bundle.Reason, "legacy Codex flat skill projection");
  // The names of all manifests in the folder are recorded, nested ones included. The later check
  // compares the folder with this set.
  EXPECT_EQ(bundle.RequiredParsedNames, (std::vector<std::string>{"qm:bundle", "qm:inner"}));
  EXPECT_EQ(bundle.TransitionAction, "transition_torvik");
  EXPECT_EQ(family_of[skills + "/bundle"], "torvik");

  const LegacyArtifact& mixed = by_path[skills + "/mixed"];
  EXPECT_FALSE(mixed.Mutable);
  EXPECT_EQ(mixed.Reason,
            "legacy Codex skill directory contains custom, malformed, unreadable, or "
            "differently-owned nested skills");
  // The nested legacy skill of a mixed folder is a finding of its own.
  EXPECT_TRUE(by_path[skills + "/mixed/a"].Mutable);

  EXPECT_EQ(family_of[skills + "/cleanup"], "unknown");
  EXPECT_EQ(by_path[skills + "/cleanup"].TransitionAction, "cleanup_only");
  // The text after the colon is the reader's own error, so the cause stays visible in the finding.
  EXPECT_EQ(by_path[skills + "/broken"].Reason,
            "Codex skill manifest could not be owner-classified: legacy skill manifest has no "
            "valid frontmatter");
  EXPECT_FALSE(by_path[skills + "/broken"].Mutable);
  EXPECT_EQ(by_path[skills + "/linked"].Reason,
            "Codex skill manifest could not be owner-classified: legacy skill manifest is not a "
            "bounded regular file");
}

TEST(LegacyCodexSkills, ByteBudgetTurnsLaterManifestsIntoManualReview) {
  TempDir t;
  const std::string skills = t.Join("skills");
  WriteFile(skills + "/a/SKILL.md", Skill("qm:a"));
  WriteFile(skills + "/b/SKILL.md", Skill("qm:b"));
  LegacyFindingBuilder b;
  LegacyCodexDiscoveryBudget budget;
  // Five bytes are left, and each manifest here has 24, so neither fits. The scan still succeeds:
  // both folders land in one "unknown" finding with the limit as their reason.
  budget.manifestBytes = 33554432 - 5;  // the first manifest passes the limit
  ASSERT_FALSE(DiscoverCodexFlatLegacySkills(skills, b, budget, CodexRoot(t.path(), skills)));
  auto list = b.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Family, "unknown");
  ASSERT_EQ(list[0].Artifacts.size(), 2u);
  for (const auto& a : list[0].Artifacts)
    EXPECT_TRUE(a.Reason.ends_with("legacy Codex discovery exceeds the 33554432-byte manifest limit"))
        << a.Reason;
}

TEST(LegacyCodexSkills, NodeLimitEndsTheScanAndAMissingRootFindsNothing) {
  TempDir t;
  LegacyFindingBuilder b;
  LegacyCodexDiscoveryBudget budget;
  // A root that does not exist gives no error, so a runtime that was never set up does not stop a
  // discovery.
  EXPECT_FALSE(DiscoverCodexFlatLegacySkills(t.Join("none"), b, budget, CodexRoot(t.path(), "")));
  WriteFile(t.Join("skills/a/SKILL.md"), Skill("qm:a"));
  // One more node fits, but the folder and its manifest are at least two. Unlike the byte limit,
  // this one fails the scan with an error.
  budget.nodes = 19999;
  Error err = DiscoverCodexFlatLegacySkills(t.Join("skills"), b, budget, CodexRoot(t.path(), ""));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "legacy Codex skills root exceeds the 20000-node limit");
}

TEST(LegacyCodexSkills, SharedSkillTakesItsRootsFamily) {
  // This replaces the table of known legacy skills and names qmv:handoff as the shared one. The
  // former table is put back at the end so that later tests see it again.
  const auto old = SetLegacySkillsForTesting({{}, "qmv:handoff"});
  struct Case {
    std::vector<std::string> others;
    const char* want;
  };
  // The neighbours decide, not the shared skill's own qmv prefix. With just a velcana skill beside
  // it, it goes to velcana; alone, or beside skills of both families, it goes to torvik.
  const Case cases[] = {{{"qmv:ship"}, "velcana"}, {{}, "torvik"}, {{"qmv:ship", "qm:plan"}, "torvik"}};
  for (const Case& c : cases) {
    TempDir t;
    WriteFile(t.Join("s/handoff/SKILL.md"), Skill("qmv:handoff"));
    for (size_t i = 0; i < c.others.size(); ++i)
      WriteFile(t.Join("s/o" + std::to_string(i) + "/SKILL.md"), Skill(c.others[i]));
    LegacyFindingBuilder b;
    LegacyCodexDiscoveryBudget budget;
    ASSERT_FALSE(DiscoverCodexFlatLegacySkills(t.Join("s"), b, budget, CodexRoot(t.path(), "")));
    for (const auto& f : b.List())
      for (const auto& a : f.Artifacts)
        if (a.Path == t.Join("s/handoff")) {
          EXPECT_EQ(f.Family, c.want);
          EXPECT_EQ(a.TransitionAction, std::string("transition_") + c.want);
        }
  }
  SetLegacySkillsForTesting(old);
}

TEST(LegacyClaudeSkills, ClassificationRules) {
  // The table maps skill names to families. Listing zv-x lets the test show that such a name is
  // left alone even when the table holds it.
  const auto old = SetLegacySkillsForTesting({{{"deep-review", "velcana"}, {"zv-x", "torvik"}}, ""});
  struct Case {
    LegacyFrontmatter fm;
    const char* folder;
    std::optional<std::string> want;
  };
  // The front matter is given as name, author and metadata author. A prefixed name settles the
  // family; otherwise a known author does, compared without regard to case or outer spaces, and an
  // empty metadata author falls back to the plain one. The table is matched against the skill name
  // and also against the folder name.
  const Case cases[] = {
      {{"qm:plan"}, "x", "torvik"},
      {{"QMV:ship"}, "x", "velcana"},
      {{"plain", "", " Quillmere "}, "x", "torvik"},
      {{"plain", "quillmere", "someone"}, "x", std::nullopt},  // metadata author hides author
      {{"plain", "quillmere", ""}, "x", "torvik"},
      {{"Deep-Review"}, "x", "velcana"},
      {{"unrelated"}, "deep-review", "velcana"},
      {{"zv-x"}, "zv-x", std::nullopt},
      {{"unrelated"}, "mine", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyLegacyFlatSkill(c.fm, c.folder), c.want) << c.fm.name;
  SetLegacySkillsForTesting(old);
}

TEST(LegacyClaudeSkills, NestedManifestsMustAgree) {
  TempDir t;
  const std::string root = t.Join(".claude");
  // This folder has no manifest of its own. Its two nested ones agree on torvik, so the folder
  // itself becomes the artifact.
  WriteFile(root + "/skills/agree/one/SKILL.md", Skill("qm:one"));
  WriteFile(root + "/skills/agree/two/SKILL.md", Skill("qm:two"));
  // One nested skill is torvik and the other velcana, so no single family fits and the folder is
  // not reported.
  WriteFile(root + "/skills/split/one/SKILL.md", Skill("qm:one"));
  WriteFile(root + "/skills/split/two/SKILL.md", Skill("qmv:two"));
  WriteFile(root + "/skills/own/SKILL.md", Skill("mine"));
  // The folder's own manifest is the user's, which rules out the whole folder. The legacy skill
  // inside is not reported either, unlike mixed/a in the Codex scan.
  WriteFile(root + "/skills/own/inner/SKILL.md", Skill("qm:inner"));
  LegacyFindingBuilder b;
  DiscoverClaudeCodeFlatLegacySkills(b, {"claude-code", "global", root, ""});
  auto list = b.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Family, "torvik");
  ASSERT_EQ(list[0].Artifacts.size(), 1u);
  EXPECT_EQ(list[0].Artifacts[0].Path, root + "/skills/agree");
  EXPECT_EQ(list[0].Artifacts[0].Reason, "legacy Claude Code flat skill projection");
}

TEST(LegacyManifests, FrontmatterBoundsAndForm) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // The opening line must be exactly three dashes, while the closing one may have trailing spaces.
  // Line endings stay in the returned text, as the \r\n case shows. An empty block counts when
  // text follows it, but not when the file ends right after it.
  const Case cases[] = {
      {"---\nname: a\n---\nbody", "name: a\n"},
      {"---\r\nname: a\r\n---   \r\nbody", "name: a\r\n"},
      {"--- \nname: a\n---\n", std::nullopt},
      {"---\nname: a\n", std::nullopt},
      {"---\n---\nbody", ""},
      {"---\n---\n", std::nullopt},
      {"name: a\n---\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MarkdownFrontmatter(c.text), c.want) << c.text;

  TempDir t;
  const std::string head = "---\nname: qm:a\n---\n";
  // The head has 19 bytes, so 1048557 filler bytes make the file exactly 1048576 long, which is
  // still accepted. The next file is one byte longer and is refused.
  WriteFile(t.Join("exact.md"), head + std::string(1048576 - head.size(), 'x'));
  WriteFile(t.Join("over.md"), head + std::string(1048577 - head.size(), 'x'));
  // 513 characters is one more than the limit on a name.
  WriteFile(t.Join("long.md"), "---\nname: " + std::string(513, 'a') + "\n---\n");
  auto exact = ReadLegacyFlatSkillFrontmatter(t.Join("exact.md"), nullptr);
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->name, "qm:a");
  auto over = ReadLegacyFlatSkillFrontmatter(t.Join("over.md"), nullptr);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "legacy skill manifest is not a bounded regular file");
  auto long_name = ReadLegacyFlatSkillFrontmatter(t.Join("long.md"), nullptr);
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.error().Message(), "legacy skill name exceeds the 512-byte limit");
}

}  // namespace
}  // namespace zv::migrate

namespace zv::migrate {
namespace {

TEST(LegacyCodexSkills, RevalidationSeesChangesAfterReview) {
  TempDir t;
  const std::string skills = t.Join("skills");
  WriteFile(skills + "/bundle/SKILL.md", Skill("qm:bundle"));
  WriteFile(skills + "/bundle/inner/SKILL.md", Skill("qm:inner"));
  LegacyFindingBuilder b;
  LegacyCodexDiscoveryBudget budget;
  ASSERT_FALSE(DiscoverCodexFlatLegacySkills(skills, b, budget, CodexRoot(t.path(), skills)));
  // Copied by value, because List() returns a temporary here and the artifact has to outlive it.
  const LegacyArtifact reviewed = b.List().at(0).Artifacts.at(0);
  const ctx::Context bg = ctx::Context::Background();
  // The untouched folder passes, so the errors below come from the changes made.
  EXPECT_FALSE(RevalidateLegacyCodexOwnerPolicyArtifact(bg, "torvik", reviewed));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  // Each change is caught by a different check. qm:renamed is still legacy and of the same family,
  // but the set of names is no longer qm:bundle and qm:inner; "mine" changes the owner, so that
  // error names the file.
  const Case cases[] = {
      {"a kit namespace appeared", [&] { fs::create_directories(skills + "/bundle/core"); },
       "owner-classified directory now contains an Zolvane namespace"},
      {"a nested name changed",
       [&] { WriteFile(skills + "/bundle/inner/SKILL.md", Skill("qm:renamed")); },
       "reviewed nested skill ownership set changed"},
      {"a nested skill became the user's",
       [&] { WriteFile(skills + "/bundle/inner/SKILL.md", Skill("mine")); },
       "owner classification changed for " + skills + "/bundle/inner/SKILL.md"},
      {"the root manifest went", [&] { fs::remove(skills + "/bundle/SKILL.md"); },
       "reviewed root SKILL.md is missing"},
  };
  for (const Case& c : cases) {
    c.change();
    Error err = RevalidateLegacyCodexOwnerPolicyArtifact(bg, "torvik", reviewed);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // Back to the reviewed state for the next case.
    fs::remove_all(skills + "/bundle");
    // The folder was wiped first because the first case adds a core directory, which writing the
    // two manifests again would not remove.
    WriteFile(skills + "/bundle/SKILL.md", Skill("qm:bundle"));
    WriteFile(skills + "/bundle/inner/SKILL.md", Skill("qm:inner"));
  }
}

}  // namespace
}  // namespace zv::migrate
