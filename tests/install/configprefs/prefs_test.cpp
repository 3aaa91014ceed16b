#include "install/configprefs/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::configprefs {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

json::Value J(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(KeySpellings, ConfigAndLegacyForms) {
  struct Case {
    std::string in, config, legacy;
  };
  const std::vector<Case> cases = {
      {"codingLevel", "coding_level", "codingLevel"},
      {"HTTPProxy", "h_t_t_p_proxy", "HTTPProxy"},
      {"a_B", "a__b", "aB"},
      {"skill_self_improve", "skill_self_improve", "skillSelfImprove"},
      {"a__b", "a__b", "aB"},
      {"x_1", "x_1", "x1"},
      {"trailing_", "trailing_", "trailing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToConfigKey(c.in), c.config) << c.in;
    EXPECT_EQ(ToLegacyKey(c.in), c.legacy) << c.in;
  }
  EXPECT_TRUE(IsSecretKey("myApiKey"));
  EXPECT_TRUE(IsSecretKey("PassPhrase"));
  EXPECT_FALSE(IsSecretKey("url"));
}

TEST(ConvertTree, IdentifierSectionsKeepTheirNames) {
  json::Value t = J(R"({"skill_self_improve":{"max_runs":1},"hooks":{"my_hook":{"timeout_ms":5}},
    "extensions":{"some_tool":{"api_url":"x"}},
    "semantic_decision":{"base_url":"u","consumers":{"fix_complexity":true}}})");
  json::Value legacy = ToLegacyTree(t);
  EXPECT_EQ(legacy.Get("skillSelfImprove")->Get("maxRuns")->number_text(), "1");
  EXPECT_NE(legacy.Get("hooks")->Get("my_hook")->Get("timeoutMs"), nullptr);
  EXPECT_NE(legacy.Get("extensions")->Get("some_tool")->Get("api_url"), nullptr);
  const json::Value* sd = legacy.Get("semanticDecision");
  ASSERT_NE(sd, nullptr);
  EXPECT_NE(sd->Get("baseUrl"), nullptr);
  EXPECT_NE(sd->Get("consumers")->Get("fix_complexity"), nullptr);
}

TEST(DeepMerge, SpellingsMeetAndOverlayWins) {
  json::Value merged = DeepMergeTrees(J(R"({"agentModels":{"codex":{"opus":"a","haiku":"h"}},
                                             "list":[1,2]})"),
                                      J(R"({"agent_models":{"codex":{"opus":"b"}},"list":[3]})"));
  EXPECT_EQ(merged.Get("agentModels"), nullptr);
  const json::Value* codex = merged.Get("agent_models")->Get("codex");
  EXPECT_EQ(codex->GetString("opus"), "b");
  EXPECT_EQ(codex->GetString("haiku"), "h");
  EXPECT_EQ(merged.Get("list")->as_array().size(), 1u);
}

class ResolveTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string home_ = tmp_.Join("home/.zolvane");
  std::string proj_ = tmp_.Join("proj");
};

TEST_F(ResolveTest, UntrustedProjectIsRecordedAsSkippedAndNotMerged) {
  WriteFile(home_ + "/config.yaml", "coding_level: 1\n");
  WriteFile(proj_ + "/.zolvane/config.yaml", "coding_level: 5\n");
  projectroot::ProjectScope scope;
  scope.Root = proj_;
  scope.UntrustedConfig = proj_ + "/.zolvane/config.yaml";
  auto r = ResolveScope(home_, scope);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Prefs.Get("codingLevel")->number_text(), "1");
  ASSERT_EQ(r->Sources.size(), 2u);
  EXPECT_TRUE(r->Sources[1].Skipped);
  EXPECT_EQ(r->Sources[1].Path, scope.UntrustedConfig);
  EXPECT_FALSE(r->Sources[1].Present);
}

TEST_F(ResolveTest, NoProjectAndParseErrors) {
  auto none = ResolveScope(home_, projectroot::ProjectScope{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Sources[1].Path, "");
  EXPECT_EQ(json::Compact(none->Sources[1].ToJSON()),
            R"({"scope":"project","path":"","present":false})");
  EXPECT_TRUE(none->Prefs.as_object().empty());

  WriteFile(home_ + "/config.yaml", "a: [\n");
  auto bad = ResolveScope(home_, projectroot::ProjectScope{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("qmprefs: parse " + home_ + "/config.yaml: ", 0), 0u)
      << bad.error().Message();
}

TEST_F(ResolveTest, PlansDirName) {
  struct Case {
    std::string value, want;
  };
  std::filesystem::create_directories(proj_ + "/real");
  ASSERT_EQ(::symlink((proj_ + "/real").c_str(), (proj_ + "/linked").c_str()), 0);
  const std::vector<Case> cases = {
      {"docs\\\\plans", "docs/plans"},
      {"../plans", "plans"},
      {"C:\\\\plans", "plans"},
      {"/plans", "plans"},
      {".Zolvane/plans", "plans"},
      {"linked/plans", "plans"},
      {".", "."},
      {" work/p ", "work/p"},
  };
  for (const Case& c : cases) {
    WriteFile(proj_ + "/.zolvane/config.yaml", "paths:\n  plans: \"" + c.value + "\"\n");
    EXPECT_EQ(PlansDirName(home_, proj_), c.want) << c.value;
  }
  WriteFile(proj_ + "/.zolvane/config.yaml", "paths:\n  plans: 3\n");
  EXPECT_EQ(PlansDirName(home_, proj_), "plans");
}

}  // namespace
}  // namespace zv::configprefs
