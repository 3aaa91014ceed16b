/*
 * Checks how a discovery and a reconcile plan are condensed into the preview shown before a
 * transition. Each test hand-builds candidates and operations, passes them to
 * BuildTransitionPreview and inspects the chosen source, the counts, the categories and the
 * warnings. Real files are written only where the preview looks into them, namely the settings
 * documents and the ownership manifest; elsewhere the paths are just names.
 */
#include "state/migrate/preview.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "state/migrate/reconcile.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

Candidate Cand(const std::string& id, std::string_view kind, const std::string& path, bool exists,
               bool manifest = false) {
  Candidate c;
  c.ID = id;
  c.Kind = std::string(kind);
  c.Path = path;
  c.Exists = exists;
  c.ManifestPresent = manifest;
  return c;
}

Operation Op(std::string kind, std::string rel, std::string source = "", std::string reason = "") {
  Operation op;
  op.Op = std::move(kind);
  op.RelPath = std::move(rel);
  op.SourcePath = std::move(source);
  op.Reason = std::move(reason);
  return op;
}

// Returns a pointer into p.Categories, valid only while that preview lives, or null when the
// category is absent.
const TransitionCategory* Cat(const TransitionPreview& p, const std::string& name) {
  for (const TransitionCategory& c : p.Categories)
    if (c.Name == name) return &c;
  return nullptr;
}

TEST(TransitionPreviewTest, NoSourceIsACleanInstall) {
  Discovery d;
  d.Host.ZolvaneHome = "/h/.zolvane";
  // Neither candidate can serve as a source: the global one does not exist, and the one that
  // exists is of the existing kind, which is the target's own folder.
  d.Candidates = {Cand("qm-global", kKindGlobal, "/h/.claude", false),
                  Cand("zv-existing", kKindExisting, "/h/.zolvane", true)};
  const TransitionPreview p = BuildTransitionPreview(d, Plan{});
  EXPECT_FALSE(p.ExistingQM);
  EXPECT_EQ(p.Source.ID, "");
  EXPECT_EQ(p.TargetDir, "/h/.zolvane");
  EXPECT_EQ(p.RecommendedActions, std::vector<std::string>{"Continue with a clean Zolvane install."});
  EXPECT_EQ(p.Recovery.size(), 2u);
  const json::Value j = TransitionPreviewJSON(p);
  // The empty lists are not written alike: categories is present as null, whereas warnings and
  // active_conflicts are left out, so Get returns a null pointer for them. The source object
  // stays, with an empty id.
  EXPECT_TRUE(j.Get("categories")->is_null());
  EXPECT_EQ(j.Get("warnings"), nullptr);
  EXPECT_EQ(j.Get("active_conflicts"), nullptr);
  EXPECT_EQ(j.Get("source")->GetString("id"), "");
}

TEST(TransitionPreviewTest, SourceInference) {
  Discovery d;
  d.Candidates = {Cand("zv-existing", kKindExisting, "/h/.zolvane", true),
                  Cand("outer", kKindProject, "/p", true),
                  Cand("inner", kKindProject, "/p/.claude", true),
                  Cand("other", kKindLegacy, "/q", true)};
  Plan plan;
  // The file lies under both /p and /p/.claude. The deeper candidate wins although outer comes
  // first in the list.
  plan.Operations = {Op("install", "a.md", "/p/.claude/a.md")};
  EXPECT_EQ(BuildTransitionPreview(d, plan).Source.ID, "inner");
  plan.Operations = {Op("install", "a.md", "/q/a.md")};
  EXPECT_EQ(BuildTransitionPreview(d, plan).Source.ID, "other");
  // A plan taking no file from any candidate names the first legacy one.
  plan.Operations = {Op("delete", "a.md")};
  // A delete carries no source path, so the fallback applies. It passes over zv-existing, which
  // heads the list, and takes outer.
  EXPECT_EQ(BuildTransitionPreview(d, plan).Source.ID, "outer");
}

TEST(TransitionPreviewTest, CountsSignalsAndCategories) {
  TempDir t;
  const std::string src = t.Join("src");
  // settings.json gives two of the signals expected below, although its hooks object is empty and
  // its statusLine is null. The array in settings.local.json gives none, and does not make the
  // preview fail.
  WriteFile(src + "/settings.json", R"({"hooks": {}, "statusLine": null, "model": "x"})");
  WriteFile(src + "/settings.local.json", "[1, 2]");
  Discovery d;
  d.Candidates = {Cand("qm-global", kKindGlobal, src, true)};
  Plan plan;
  plan.Conflicts = 1;
  plan.Operations = {
      Op("skip", "ownership.json", src + "/ownership.json", "content identical"),
      Op("install", "agents/x.md", src + "/agents/x.md"),
      Op("install", ".qm.json", src + "/.qm.json"),
      Op("skip", "notes/todo.md", src + "/notes/todo.md", "content identical"),
      Op("skip", ".env", "", std::string(kReasonSensitive)),
      Op("conflict", "hooks/pre.sh", src + "/hooks/pre.sh", std::string(kReasonNoRecord)),
      Op("update", "settings.json", src + "/settings.json"),
      Op("skip", "settings.local.json", src + "/settings.local.json", "content identical"),
      Op("delete", "commands/old.md"),
      Op("install", "statusline.cjs", src + "/statusline.cjs"),
  };
  const TransitionPreview p = BuildTransitionPreview(d, plan);
  EXPECT_TRUE(p.ExistingQM);
  EXPECT_EQ(p.Summary.QMOwned, 7);
  EXPECT_EQ(p.Summary.CustomOrUnknown, 2);  // notes/todo.md, .env
  // Skips for identical content are not counted as preserved, only the sensitive skip and the
  // conflict are.
  EXPECT_EQ(p.Summary.Preserved, 2);        // .env (sensitive), the conflict
  // Three installs and one update; the delete is not counted here.
  EXPECT_EQ(p.Summary.MigratedOrInstalled, 4);
  EXPECT_TRUE(p.Summary.SnapshotRequired);
  std::vector<std::string> signals;
  for (const TransitionSignal& s : p.ActiveConflicts) signals.push_back(s.RelPath + ":" + s.Kind);
  // Signals come out ordered by path, not in plan order, and do not depend on the operation: a
  // delete, a conflict, an update and an install all appear.
  EXPECT_EQ(signals, (std::vector<std::string>{"commands/old.md:command", "hooks/pre.sh:hook",
                                               "settings.json:settings", "settings.json:settings",
                                               "statusline.cjs:statusline"}));
  EXPECT_EQ(p.Summary.ActiveConflicts, 5);
  std::vector<std::string> names;
  for (const TransitionCategory& c : p.Categories) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"qm_owned_or_standard_surface", "custom_or_unknown",
                                             "active_conflict_surface",
                                             "preserved_or_requires_resolution"}));
  // Count covers both settings.json signals, while the examples name that path once, hence 5
  // against 4.
  EXPECT_EQ(Cat(p, "active_conflict_surface")->Count, 5);
  EXPECT_EQ(Cat(p, "active_conflict_surface")->Examples.size(), 4u);  // distinct paths
  EXPECT_EQ(p.Warnings.size(), 3u);
  EXPECT_EQ(p.Warnings[0].rfind("No Quillmere ownership manifest", 0), 0u);
  EXPECT_EQ(p.RecommendedActions.size(), 6u);
}

TEST(TransitionPreviewTest, ExamplesCapAndManifestOwnership) {
  TempDir t;
  const std::string src = t.Join("src");
  // The leading ./ must be normalized away for the entry to match custom/mine.md in the plan. The
  // entry with an empty path claims nothing.
  WriteFile(src + "/.zolvane/ownership.json",
            R"({"files": [{"relPath": "./custom/mine.md"}, {"relPath": ""}]})");
  Discovery d;
  d.Candidates = {Cand("qm-global", kKindGlobal, src, true, /*manifest=*/true)};
  Plan plan;
  for (int i = 0; i < 7; ++i)
    plan.Operations.push_back(Op("skip", "agents/a" + std::to_string(i) + ".md",
                                 src + "/agents/a.md", "content identical"));
  plan.Operations.push_back(Op("skip", "custom/mine.md", src + "/custom/mine.md", "content identical"));
  const TransitionPreview p = BuildTransitionPreview(d, plan);
  // With a manifest only its paths are the legacy product's.
  EXPECT_EQ(p.Summary.QMOwned, 1);
  // The agents/ files would pass as standard surface without a manifest, as agents/x.md does in
  // the previous test; here they are unlisted and become custom. Together with the listed file
  // that makes 7 + 1 = 8 operations.
  EXPECT_EQ(p.Summary.CustomOrUnknown, 7);
  const TransitionCategory* custom = Cat(p, "custom_or_unknown");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->Count, 7);
  // The list stops at five examples, taken in plan order, while Count still reports all seven.
  EXPECT_EQ(custom->Examples,
            (std::vector<std::string>{"agents/a0.md", "agents/a1.md", "agents/a2.md",
                                      "agents/a3.md", "agents/a4.md"}));
  // A plan made up of identical skips changes nothing on disk, so no snapshot is asked for.
  EXPECT_FALSE(p.Summary.SnapshotRequired);
  EXPECT_EQ(p.Summary.Preserved, 0);
  EXPECT_TRUE(p.Warnings.empty());
}

TEST(TransitionPreviewTest, NormalizedPaths) {
  EXPECT_EQ(NormalizeRelPath("a\\b\\c.md"), "a/b/c.md");
  // The root itself becomes an empty string, not a dot.
  EXPECT_EQ(NormalizeRelPath("."), "");
  EXPECT_EQ(NormalizeRelPath("./x/../y"), "y");
}

}  // namespace
}  // namespace zv::migrate
