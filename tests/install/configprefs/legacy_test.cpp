/*
 * Checks the move of settings from a legacy JSON file into the YAML configuration. A plan is built
 * first and lists, key by key, what is migrated, kept or left out; applying it then writes only
 * the planned sections. Keys already set in the YAML win over the legacy values. While applying, a
 * journal records the earlier contents so that a run that fails halfway can be undone.
 */
#include "install/configprefs/legacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "state/migrate/journal.h"
#include "support/testenv.h"

namespace zv::configprefs {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

class LegacyTest : public ::testing::Test {
 protected:
  // Writes the inputs, then plans from them. An empty config leaves an existing YAML file in place
  // instead of removing it. A failed plan is recorded as a test failure and returned empty,
  // because the ASSERT macros cannot be used in a function that returns a value.
  Plan MustPlan(std::string_view scope, const std::string& legacy, const std::string& config = "") {
    WriteFile(legacy_, legacy);
    if (!config.empty()) WriteFile(config_, config);
    auto p = BuildPlan(scope, legacy_, config_);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
    return p.ok() ? *p : Plan{};
  }
  // Points into the plan's own entries, so it is usable only while that plan lives unchanged; null
  // when no entry has the path.
  const Entry* Find(const Plan& p, const std::string& config_path) {
    for (const Entry& e : p.Entries)
      if (e.ConfigPath == config_path) return &e;
    return nullptr;
  }
  TempDir tmp_;
  std::string legacy_ = tmp_.Join("claude/.qm.json");
  std::string home_ = tmp_.Join("home/.zolvane");
  std::string config_ = home_ + "/config.yaml";
};

TEST_F(LegacyTest, PlansKeyByKey) {
  Plan p = MustPlan(kScopeGlobal, R"({
    "$schema": "x",
    "codingLevel": 3,
    "statuslineColors": {"gitBranch": "red"},
    "hooks": {"myHook": {"timeoutMs": 5}},
    "semanticDecision": {"consumers": {"fixComplexity": true}},
    "myTool": {"apiKey": "k"},
    "journal": {},
    "locale": "de"
  })",
                    "locale: fr\n");
  struct Want {
    std::string config_path, legacy_path, action;
  };
  // Known keys change to snake case, but names chosen by the user, such as myHook, keep their
  // spelling. The unknown section myTool moves below extensions.
  const std::vector<Want> wants = {
      {"coding_level", "codingLevel", "migrate"},
      {"statusline_colors.git_branch", "statuslineColors.gitBranch", "migrate"},
      {"hooks.myHook.timeout_ms", "hooks.myHook.timeoutMs", "migrate"},
      {"semantic_decision.consumers.fixComplexity", "semanticDecision.consumers.fixComplexity",
       "migrate"},
      {"extensions.myTool.apiKey", "myTool.apiKey", "migrate"},
      {"journal", "journal", "migrate"},
      {"locale", "locale", "keep_existing"},
  };
  for (const Want& w : wants) {
    const Entry* e = Find(p, w.config_path);
    ASSERT_NE(e, nullptr) << w.config_path;
    EXPECT_EQ(e->LegacyPath, w.legacy_path);
    EXPECT_EQ(e->Action, w.action) << w.config_path;
  }
  EXPECT_EQ(Find(p, "locale")->Reason, "the config file already sets this value");
  // Eight legacy keys give seven entries: $schema is dropped without one.
  EXPECT_EQ(p.Entries.size(), wants.size());
  EXPECT_EQ(p.Migrated(), 6);
  EXPECT_EQ(p.Kept(), 1);
  // Sections holds what will be written, so a kept key must be absent from it.
  EXPECT_EQ(p.Sections.count("locale"), 0u);
  EXPECT_TRUE(p.Sections.at("journal").is_object());
  // An empty object is carried over as an empty section instead of vanishing for lack of members.
  EXPECT_TRUE(p.Sections.at("journal").as_object().empty());
  EXPECT_EQ(p.Sections.at("extensions").Get("myTool")->GetString("apiKey"), "k");
}

TEST_F(LegacyTest, ExistingLegacySpellingIsKeptAndProjectOmitsSecrets) {
  // The YAML sets the value under its camel-case name, which must count as the same key as
  // coding_level.
  Plan kept = MustPlan(kScopeGlobal, R"({"codingLevel": 3})", "codingLevel: 1\n");
  ASSERT_EQ(kept.Entries.size(), 1u);
  EXPECT_EQ(kept.Entries[0].Action, "keep_existing");
  EXPECT_TRUE(kept.Sections.empty());

  // The next plan passes no config text, so the file from the first half would otherwise still be
  // read.
  std::filesystem::remove(config_);
  Plan project = MustPlan(kScopeProject, R"({"myTool": {"apiKey": "k"}})");
  ASSERT_EQ(project.Entries.size(), 1u);
  // The same apiKey is migrated under the global scope; the project scope is what leaves it out.
  EXPECT_EQ(project.Entries[0].Action, "omit_secret");
  EXPECT_EQ(project.Entries[0].Reason, "credentials are not written into a project config file");
  EXPECT_TRUE(project.Sections.empty());
  EXPECT_EQ(json::Compact(project.ToJSON().Get("entries")->At(0)->Get("reason") != nullptr
                              ? json::Value(true)
                              : json::Value(false)),
            "true");
}

TEST_F(LegacyTest, ApplyAddsOnlyMissingKeysKeepsCommentsAndRollsBack) {
  const std::string before = "# my settings\nlocale: fr\n";
  Plan p = MustPlan(kScopeGlobal, R"({"codingLevel": 3, "locale": "de"})", before);
  ApplyOutcome out = Apply(home_, {p});
  ASSERT_FALSE(out.err) << out.err.Message();
  // After a full success there is no journal left to report, and the metadata folder checked below
  // exists but is empty.
  EXPECT_EQ(out.result.JournalPath, "");
  const std::string after = ReadFile(config_);
  EXPECT_NE(after.find("# my settings\n"), std::string::npos) << after;
  EXPECT_NE(after.find("locale: fr\n"), std::string::npos) << after;
  EXPECT_NE(after.find("coding_level: 3\n"), std::string::npos) << after;
  EXPECT_TRUE(std::filesystem::is_empty(migrate::MetadataDir(home_)));

  // A plan whose second target cannot be written keeps its journal, and the
  // journal restores the first file.
  WriteFile(config_, before);
  Plan first = MustPlan(kScopeGlobal, R"({"codingLevel": 3})");
  const std::string list = tmp_.Join("list/config.yaml");
  WriteFile(list, "- a list where a mapping is needed\n");
  Plan second = first;
  // Same sections, but aimed at a file whose top level is a list, which cannot take keys. It has
  // to come second, so that the first file is already changed when the failure occurs.
  second.ConfigPath = list;
  ApplyOutcome failed = Apply(home_, {first, second});
  ASSERT_TRUE(failed.err);
  ASSERT_NE(failed.result.JournalPath, "");
  // The failure alone does not undo the first file; that takes the explicit restore below, which
  // also removes the used journal.
  EXPECT_NE(ReadFile(config_).find("coding_level: 3"), std::string::npos);
  ASSERT_FALSE(migrate::RestoreRollbackJournal(failed.result.JournalPath));
  EXPECT_EQ(ReadFile(config_), before);
  EXPECT_FALSE(std::filesystem::exists(failed.result.JournalPath));
}

TEST_F(LegacyTest, NothingToAddWritesNothing) {
  Plan p = MustPlan(kScopeGlobal, R"({"$schema": "x"})");
  EXPECT_TRUE(p.Entries.empty());
  // No entries serialise as null, not as an empty array.
  EXPECT_TRUE(p.ToJSON().Get("entries")->is_null());
  ApplyOutcome out = Apply(home_, {p});
  EXPECT_FALSE(out.err);
  EXPECT_FALSE(std::filesystem::exists(config_));
  // Not even the home folder is created when there is nothing to write.
  EXPECT_FALSE(std::filesystem::exists(home_));
}

TEST_F(LegacyTest, FailuresAndDiscovery) {
  WriteFile(legacy_, "{not json");
  auto bad = BuildPlan(kScopeGlobal, legacy_, config_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("qmprefs: parse " + legacy_ + ": ", 0), 0u);
  auto missing = BuildPlan(kScopeGlobal, tmp_.Join("none.json"), config_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("qmprefs: read ", 0), 0u);

  const std::string proj = tmp_.Join("proj");
  std::filesystem::create_directories(proj + "/.claude/.qm.json");  // a folder, not a file
  WriteFile(legacy_, "{}");
  std::vector<Source> found = DiscoverSources(tmp_.Join("claude"), proj);
  // The project's path is a folder and does not count as a source, so only the global file is
  // found.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Scope, "global");
  // A blank path is treated like an empty one, so nothing is searched relative to the working
  // directory.
  EXPECT_TRUE(DiscoverSources("  ", "").empty());
}

TEST(PlanID, Form) {
  auto t = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
  // The random bytes come from a callback. They print as two lowercase hex digits each, so 0x00
  // and 0x0f give 000f; when the callback reports failure, the suffix is left out and the time
  // alone forms the name.
  EXPECT_EQ(NewPlanID(t,
                      [](unsigned char b[4]) {
                        b[0] = 0xde, b[1] = 0xad, b[2] = 0x00, b[3] = 0x0f;
                        return true;
                      }),
            "qmprefs-20231114221320-dead000f");
  EXPECT_EQ(NewPlanID(t, [](unsigned char*) { return false; }), "qmprefs-20231114221320");
}

}  // namespace
}  // namespace zv::configprefs
