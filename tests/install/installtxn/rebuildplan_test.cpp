/*
 * Checks how the record of files a kit owns is loaded, and how a plan is made to rebuild it when
 * it is unreadable or lost. LoadNativeOwnershipIndex reads the path and hash lists below a
 * lifecycle folder. The two planners then name the folders to rebuild and the paths that may be
 * recorded again, once the install manifest shows that the folder is the kit's. Index and marker
 * files are real files in a temporary directory, while the parsed manifest and the shipped marker
 * text come from the fixture's callbacks.
 */
#include "install/installtxn/rebuildplan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::installtxn {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

class RebuildPlanTest : public ::testing::Test {
 protected:
  // A native project install of kit "k": runtime folder <p>/.claude,
  // lifecycle folder <p>/.zolvane/adapters/claude-code/k.
  InstallTargetRoute Route(
      runtimeinfo::Destination destination = runtimeinfo::Destination::kNativeProject) {
    InstallTargetRoute r;
    r.Target = "claude-code";
    r.Destination = destination;
    r.EmitOutDir = dir.Join(".claude");
    r.EffectiveDir = life;
    return r;
  }
  // An empty argument leaves the file concerned as it is and does not empty it. A later call in
  // the same test overwrites what an earlier one wrote.
  void Index(const std::string& paths, const std::string& hashes) {
    if (!paths.empty()) WriteFile(life + "/.zolvane/native-skill-paths.json", paths);
    if (!hashes.empty()) WriteFile(life + "/.zolvane/native-skill-hashes.json", hashes);
  }
  // The manifest callback captures this, so it sees manifest and manifest_error as they are when
  // it is called, and the fixture must outlive the returned services.
  OwnershipRebuildServices Services() {
    OwnershipRebuildServices s;
    s.read_manifest = [this](const std::string& folder)
        -> Result<std::optional<OwnershipRebuildServices::Manifest>> {
      // Fails the test when a manifest is asked for in any folder but the lifecycle folder, such
      // as the runtime folder.
      EXPECT_EQ(folder, life);
      if (manifest_error) return Error::New("permission denied");
      return manifest;
    };
    // This text ends in a single newline; the last test compares marker files with other endings
    // against it.
    s.runtime_marker_data = [](const std::string& runtime) -> Result<std::string> {
      return std::string("{\"runtime\":\"" + runtime + "\"}\n");
    };
    return s;
  }

  // The order of these members matters: life and skill are computed from dir, and members are
  // initialised in the order of their declaration.
  TempDir dir;
  std::string life = dir.Join(".zolvane/adapters/claude-code/k");
  std::string skill = dir.Join(".claude/skills/a/SKILL.md");
  // An empty optional stands for a folder without a manifest. The file named here is relative to
  // the lifecycle folder.
  std::optional<OwnershipRebuildServices::Manifest> manifest =
      OwnershipRebuildServices::Manifest{"k", {"hooks/run.cjs"}};
  bool manifest_error = false;
};

TEST_F(RebuildPlanTest, IndexLoaderReportsMissingPathsAndRefusesAnUnhashedOne) {
  WriteFile(skill, "a");
  std::string gone = dir.Join(".claude/skills/gone/SKILL.md");
  // The second path has neither a file nor a hash, yet loading succeeds and reports it as missing.
  // A hash is demanded only for a listed path that exists, as the unhashed row below shows.
  Index("[\"" + skill + "\", \"" + gone + "\"]", "{\"" + skill + "\": \"ab\"}");
  auto ok = LoadNativeOwnershipIndex(life);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->nativePaths, std::vector<std::string>{skill});
  EXPECT_EQ(ok->missingNativePaths, std::vector<std::string>{gone});
  EXPECT_EQ(ok->nativeHashes.at(skill), "ab");

  struct Case {
    const char* name;
    std::string paths, hashes, message;
  } cases[] = {
      {"unhashed", "[\"" + skill + "\"]", "{}",
       "native ownership for \"" + skill + "\" has no recorded hash; refusing refresh"},
      {"null list", "null", "{}", "parse native skill index: null is not a valid path list"},
      {"broken list", "[", "{}", "parse native skill index: "},
      {"broken hashes", "[]", "{", "parse native skill hash index: "},
  };
  for (const auto& c : cases) {
    Index(c.paths, c.hashes);
    auto r = LoadNativeOwnershipIndex(life);
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the start of the message is compared, because the rows with broken JSON expect further
    // text after the colon.
    EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().Message();
    // The error type lets a caller tell an unusable index from other failures without reading the
    // message.
    EXPECT_NE(errors::As<NativeOwnershipIndexError>(r.error()), nullptr) << c.name;
  }

  // The hash file is still broken from the last row, yet the message speaks of the interrupted
  // rebuild, so this file's presence is reported ahead of a parse failure.
  WriteFile(life + "/.zolvane/ownership-rebuild.json", "{}");
  auto interrupted = LoadNativeOwnershipIndex(life);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().Message(),
            "an interrupted ownership rebuild left the native ownership record in " + life +
                " incomplete (.zolvane/ownership-rebuild.json is present)");
}

TEST_F(RebuildPlanTest, ReadableIndexesRebuildNothing) {
  WriteFile(skill, "a");
  Index("[\"" + skill + "\"]", "{\"" + skill + "\": \"ab\"}");
  // Both routes share one lifecycle folder with a complete index, so there is one notice and no
  // work.
  auto plan = BuildOwnershipRebuildPlan("k", {Route(), Route(runtimeinfo::Destination::kBuild)}, false,
                                   Services());
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->rebuild.empty());
  EXPECT_EQ(plan->notices,
            std::vector<std::string>{"--rebuild-ownership: every ownership record is readable, "
                                     "so nothing is rebuilt; running an ordinary refresh"});
}

TEST_F(RebuildPlanTest, UnreadableIndexIsRebuiltWithinTheOldPathsAndTheManifest) {
  WriteFile(skill, "a");
  // The skill file exists but has no hash, so the index is refused although its path list can
  // still be read. That list is what limits the rebuild.
  Index("[\"" + skill + "\"]", "{}");
  // The same route is passed twice, and the single rebuild entry and notice show that a folder is
  // planned once.
  auto plan = BuildOwnershipRebuildPlan("k", {Route(), Route()}, false, Services());
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->rebuild, std::vector<std::string>{life});
  EXPECT_EQ(plan->records.at(life).Kit, "k");
  EXPECT_EQ(plan->records.at(life).Paths, std::vector<std::string>{skill});
  // The allowed set joins both sources: the absolute path from the old list, and hooks/run.cjs
  // from the manifest, put below the lifecycle folder.
  EXPECT_EQ(plan->allowed.at(life), (std::set<std::string>{skill, life + "/hooks/run.cjs"}));
  ASSERT_EQ(plan->notices.size(), 1u);
  EXPECT_NE(plan->notices[0].find("rebuilding the claude-code ownership record in " + life +
                                  " (native ownership for"),
            std::string::npos);
  EXPECT_NE(plan->notices[0].find("(only paths the old record or the install manifest named can "
                                  "be recorded again)"),
            std::string::npos);

  // An empty old list still limits re-recording to the manifest's files.
  Index("[]", "{}");
  // Both index files parse now, so it is this leftover record that calls for the rebuild.
  WriteFile(life + "/.zolvane/ownership-rebuild.json", R"({"kit":"k","paths":[]})");
  auto empty = BuildOwnershipRebuildPlan("k", {Route()}, false, Services());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->allowed.at(life), std::set<std::string>{life + "/hooks/run.cjs"});
  EXPECT_NE(empty->notices[0].find("(an earlier rebuild was interrupted)"), std::string::npos);
}

TEST_F(RebuildPlanTest, AnUnparseableRecordCountsButItsPathsDoNot) {
  WriteFile(skill, "a");
  Index("[\"" + skill + "\"]", "{\"" + skill + "\": \"ab\"}");
  // The index is complete, so the torn record alone causes the rebuild. Its paths cannot be read,
  // which leaves Paths unset and the folder without an entry in allowed; that is a different state
  // from the empty list in the test before.
  WriteFile(life + "/.zolvane/ownership-rebuild.json", "{torn");
  auto plan = BuildOwnershipRebuildPlan("k", {Route()}, false, Services());
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->rebuild, std::vector<std::string>{life});
  EXPECT_FALSE(plan->records.at(life).Paths.has_value());
  EXPECT_EQ(plan->allowed.count(life), 0u);
  EXPECT_NE(plan->notices[0].find("the old path list is unreadable too"), std::string::npos);
}

TEST_F(RebuildPlanTest, AFolderThatCannotBeProvenTheKitsStopsThePlan) {
  // The word null is valid JSON but no path list, so a rebuild is needed and the outcome hangs on
  // the manifest alone.
  Index("null", "{}");
  struct Case {
    const char* name;
    std::optional<OwnershipRebuildServices::Manifest> manifest;
    bool error;
    std::string reason;
  } cases[] = {
      {"no manifest", std::nullopt, false, "it has no install manifest"},
      {"other kit", OwnershipRebuildServices::Manifest{"other", {}}, false,
       "its install manifest names kit \"other\""},
      {"unreadable", std::nullopt, true, "its install manifest is unreadable: permission denied"},
  };
  for (const auto& c : cases) {
    manifest = c.manifest;
    manifest_error = c.error;
    auto plan = BuildOwnershipRebuildPlan("k", {Route()}, true, Services());
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(plan.error().Message(),
              "refresh --rebuild-ownership: cannot prove " + life + " belongs to kit \"k\" because " +
                  c.reason +
                  "; run `zv kit init k --global --target claude-code --fresh` to preview a "
                  "snapshot-backed reset instead")
        << c.name;
    EXPECT_EQ(errors::ExitCodeFor(plan.error()), 1) << c.name;
    // Besides the message the error carries a fixed reason code, which stays the same for all
    // three rows.
    auto rem = errors::RemediationOf(plan.error());
    ASSERT_TRUE(rem.has_value()) << c.name;
    EXPECT_EQ(rem->reason, "ownership.root_unproven");
  }
}

TEST_F(RebuildPlanTest, ALostIndexOfACopiedProjectIsRebuiltOnlyWithTheShippedMarker) {
  ::mkdir(dir.Join(".zolvane").c_str(), 0750);
  // No index files are written in this test, which is what makes the record lost. The content {}
  // suffices here, as the manifest's fields come from the callback.
  WriteFile(life + "/.zolvane/install-manifest.json", "{}");
  // This marker ends in a carriage return and newline, the shipped text in a newline alone, and it
  // still counts as the shipped one.
  WriteFile(dir.Join(".claude/hooks/.zolvane-runtime.json"), "{\"runtime\":\"claude-code\"}\r\n");
  auto plan = PlanLostOwnershipRebuild(
      "k", {Route(), Route(runtimeinfo::Destination::kNativeGlobal)}, Services());
  EXPECT_EQ(plan.rebuild, std::vector<std::string>{life});
  // There is no old path list to carry over, so Paths stays unset and allowed stays empty.
  EXPECT_FALSE(plan.records.at(life).Paths.has_value());
  EXPECT_TRUE(plan.allowed.empty());
  ASSERT_EQ(plan.notices.size(), 1u);
  EXPECT_NE(plan.notices[0].find("the install manifest names this kit but its ownership record "
                                 "is missing (the project was copied or moved"),
            std::string::npos);

  // A blank before the newline is a real difference, unlike the line ending above, so the marker
  // does not match and nothing is planned.
  WriteFile(dir.Join(".claude/hooks/.zolvane-runtime.json"), "{\"runtime\":\"claude-code\"} \n");
  EXPECT_TRUE(PlanLostOwnershipRebuild("k", {Route()}, Services()).rebuild.empty());
  // The marker is put back to the exact text, so the other kit's name is the only reason left for
  // the empty plan. Doubt shows here as an empty plan, where BuildOwnershipRebuildPlan returns an
  // error.
  manifest = OwnershipRebuildServices::Manifest{"other", {}};
  WriteFile(dir.Join(".claude/hooks/.zolvane-runtime.json"), "{\"runtime\":\"claude-code\"}\n");
  EXPECT_TRUE(PlanLostOwnershipRebuild("k", {Route()}, Services()).rebuild.empty());
}

}  // namespace
}  // namespace zv::installtxn
