/*
 * Checks how consent for semantic decisions, skill cloud discovery and skill self-improvement is
 * worked out from two layers of YAML. The user's file is judged first: without a grant there, the
 * project's file has no effect. After a grant, a project can take permission away but cannot give
 * it, and an attempt to do so is an invalid policy. The later tests cover which folders above a
 * project may restrict it, with real links, owners and a replaced HOME. A refusal carries a
 * reason, and invalid policies also carry an error.
 */
#include "install/configprefs/consent.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "support/testenv.h"

namespace zv::configprefs {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

class ConsentTest : public ::testing::Test {
 protected:
  void User(const std::string& yaml) { WriteFile(home_ + "/config.yaml", yaml); }
  // Takes the folder that holds .zolvane instead of using proj_, so a test can plant a restriction
  // above the project.
  void Project(const std::string& dir, const std::string& yaml) {
    WriteFile(dir + "/.zolvane/config.yaml", yaml);
  }
  SemanticResult Semantic() { return ResolveSemanticDecision(home_, proj_); }

  TempDir tmp_;
  std::string home_ = tmp_.Join("home/.zolvane");
  // Two levels deep, so that repo can hold a configuration of its own above the project.
  std::string proj_ = tmp_.Join("repo/app");
};

TEST_F(ConsentTest, SemanticUserPolicies) {
  // Ends in a newline inside the mapping: a case that appends an indented line adds a member to
  // it, and one that appends an unindented line starts a new top-level key or document.
  const std::string grant = "semantic_decision:\n  enabled: true\n  provider: openrouter\n";
  struct Case {
    std::string user;  // empty: no file
    std::string reason;
    bool enabled;
    bool err;
  } cases[] = {
      {"", "user_disabled", false, false},
      {"other: 1\n", "user_disabled", false, false},
      {"semantic_decision:\n  enabled: false\n", "user_disabled", false, false},
      {grant, "user_granted", true, false},
      {"semantic_decision:\n  enabled: true\n", "invalid_user_policy", false, true},
      {"semantic_decision:\n  enabled: true\n  provider: openai-compatible\n",
       "invalid_user_policy", false, true},
      {"semantic_decision:\n  enabled: true\n  provider: openai-compatible\n  base_url: "
       "https://llm.example/v1\n",
       "user_granted", true, false},
      // The provider key would travel in the clear, or the address smuggles extra parts.
      {"semantic_decision:\n  enabled: true\n  provider: openai-compatible\n  base_url: "
       "http://llm.example/v1\n",
       "invalid_user_policy", false, true},
      {"semantic_decision:\n  enabled: true\n  provider: openai-compatible\n  base_url: "
       "http://127.0.0.1:8080/v1\n",
       "user_granted", true, false},
      {"semantic_decision:\n  enabled: true\n  provider: openai-compatible\n  base_url: "
       "https://llm.example/v1?key=x\n",
       "invalid_user_policy", false, true},
      {grant + "  timeout_ms: 99\n", "invalid_user_policy", false, true},
      {grant + "  timeout_ms: 30001\n", "invalid_user_policy", false, true},
      {grant + "  timeout_ms: 100\n", "user_granted", true, false},
      {grant + "  timeout_ms: 30000\n", "user_granted", true, false},
      {grant + "  model: -bad\n", "invalid_user_policy", false, true},
      {grant + "  model: vendor/model:free\n", "user_granted", true, false},
      {"semantic_decision:\n  enabled: true\n  provider: cloudflare\n  model: clef-flash\n",
       "user_granted", true, false},
      {"semantic_decision:\n  enabled: true\n  provider: cloudflare\n  model: gpt-4o\n",
       "invalid_user_policy", false, true},
      // Not granted, but a provider and a model that do not fit are still invalid.
      {"semantic_decision:\n  enabled: false\n  provider: cloudflare\n  model: gpt-4o\n",
       "invalid_user_policy", false, true},
      {grant + "  extra: 1\n", "invalid_user_policy", false, true},
      {grant + "  consumers:\n    nobody: true\n", "invalid_user_policy", false, true},
      {grant + "semanticDecision:\n  enabled: true\n", "invalid_user_policy", false, true},
      {grant + "---\nsemantic_decision: {}\n", "invalid_user_policy", false, true},
      {"semantic_decision: yes please\n", "invalid_user_policy", false, true},
      {"semantic_decision: [unclosed\n", "invalid_user_policy", false, true},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case; otherwise the case with no user file would read the
    // last one written.
    std::filesystem::remove_all(tmp_.Join("home"));
    if (!c.user.empty()) User(c.user);
    SemanticResult r = Semantic();
    EXPECT_EQ(r.decision.Reason, c.reason) << c.user;
    EXPECT_EQ(r.decision.Enabled, c.enabled) << c.user;
    // Being disabled is an ordinary outcome without an error; only the invalid policies set one.
    EXPECT_EQ(r.err.failed(), c.err) << c.user;
    if (c.err) {
      // The message holds the fixed reason and nothing from the configuration, such as the address
      // or the model.
      EXPECT_EQ(r.err.Message(), "semantic decision: invalid_user_policy");
    }
  }
}

TEST_F(ConsentTest, SemanticProjectCanOnlyRestrict) {
  User("semantic_decision:\n  enabled: true\n  provider: cloudflare\n  timeout_ms: 250\n");
  // A project that sets enabled or a consumer to true is refused even where the user already
  // granted it. A project file without the section counts as no restriction, so the grant stands
  // unchanged.
  struct Case {
    std::string project;
    std::string reason;
    bool enabled;
    bool restricted;
  } cases[] = {
      {"semantic_decision:\n  enabled: true\n", "invalid_project_policy", false, true},
      {"semantic_decision:\n  enabled: false\n", "project_disabled", false, true},
      {"semantic_decision:\n  provider: openrouter\n", "invalid_project_policy", false, true},
      {"semantic_decision:\n  consumers:\n    test-impact: true\n", "invalid_project_policy",
       false, true},
      {"semantic_decision: [\n", "invalid_project_policy", false, true},
      {"other: {}\n", "user_granted", true, false},
  };
  for (const auto& c : cases) {
    Project(tmp_.Join("repo/app"), c.project);
    SemanticResult r = Semantic();
    EXPECT_EQ(r.decision.Reason, c.reason) << c.project;
    EXPECT_EQ(r.decision.Enabled, c.enabled) << c.project;
    // An unreadable or invalid project policy counts as a restriction as well, so a broken file
    // closes access instead of being skipped.
    EXPECT_EQ(r.decision.ProjectRestricted, c.restricted) << c.project;
    if (c.reason == "invalid_project_policy") {
      EXPECT_EQ(r.err.Message(), "semantic decision: invalid_project_policy");
    }
  }
}

TEST_F(ConsentTest, ProjectNarrowsDefaultConsumers) {
  User("semantic_decision:\n  enabled: true\n  provider: redirezi\n");
  SemanticResult before = Semantic();
  // The user lists no consumers, so these defaults apply. The comparison also fixes their order.
  EXPECT_EQ(before.decision.AllowedConsumers(),
            (std::vector<std::string>{"domain-routing", "fix-complexity", "orchestration-risk"}));
  // A consumer outside the defaults stays off under a plain grant.
  EXPECT_FALSE(before.decision.Allows("test-impact"));
  Project(tmp_.Join("repo/app"), "semantic_decision:\n  consumers:\n    fix-complexity: false\n");
  SemanticResult r = Semantic();
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.decision.Reason, "user_granted");
  EXPECT_TRUE(r.decision.ProjectRestricted);
  ASSERT_TRUE(r.decision.Consumers.has_value());
  // Naming one consumer changes that one alone: the other two keep true, and the switched-off one
  // stays in the map as false instead of being removed.
  EXPECT_EQ(*r.decision.Consumers,
            (std::map<std::string, bool>{
                {"domain-routing", true}, {"fix-complexity", false}, {"orchestration-risk", true}}));
  EXPECT_EQ(r.decision.AllowedConsumers(),
            (std::vector<std::string>{"domain-routing", "orchestration-risk"}));
  // An empty project mapping switches every consumer off.
  Project(tmp_.Join("repo/app"), "semantic_decision:\n  consumers: {}\n");
  r = Semantic();
  EXPECT_TRUE(r.decision.AllowedConsumers().empty());
}

TEST_F(ConsentTest, UserWhoDoesNotGrantNeverReadsProject) {
  // The project file does not parse, so reading it after a grant would give
  // invalid_project_policy. With no user file the answer must be user_disabled without an error,
  // which shows that the user's side decides first.
  Project(tmp_.Join("repo/app"), "semantic_decision: [\nskill_routing: 3\n");
  SemanticResult r = Semantic();
  EXPECT_EQ(r.decision.Reason, "user_disabled");
  EXPECT_TRUE(r.err.ok());
  Consent c = ResolveSkillCloudDiscovery(home_, proj_);
  EXPECT_EQ(c.Reason, "user_disabled");
  EXPECT_TRUE(c.err.ok());
}

TEST_F(ConsentTest, SkillSwitches) {
  // Both switches share one table because they follow the same rules. A quoted "true" is a string
  // and not a grant, the camel-case section name is refused with an error instead of being
  // ignored, and an unknown member makes either layer invalid, even when its value is false.
  struct Case {
    bool discovery;  // else self-improve
    std::string user;
    std::string project;  // written two levels above the project directory
    bool allowed;
    std::string reason;
    bool restricted;
    std::string err;
  } cases[] = {
      {true, "skill_routing:\n  cloud_discovery: true\n", "", true, "user_granted", false, ""},
      {true, "skill_routing:\n  cloud_discovery: true\n",
       "skill_routing:\n  cloud_discovery: false\n", false, "project_disabled", true, ""},
      {true, "skill_routing:\n  cloud_discovery: true\n",
       "skill_routing:\n  cloud_discovery: true\n", false, "invalid_project_policy", true,
       "skill routing: invalid_project_policy"},
      {true, "skill_routing:\n  cloud_discovery: \"true\"\n", "", false, "invalid_user_policy",
       false, "skill routing: invalid_user_policy"},
      {true, "skillRouting:\n  cloud_discovery: true\n", "", false, "invalid_user_policy", false,
       "skill routing: invalid_user_policy"},
      {false, "skill_self_improve:\n  enabled: true\n", "", true, "user_granted", false, ""},
      {false, "skill_self_improve:\n  enabled: true\n  other: 1\n", "", false,
       "invalid_user_policy", false, "skill self-improve: invalid_user_policy"},
      {false, "skill_self_improve:\n  enabled: true\n", "skill_self_improve:\n  extra: false\n",
       false, "invalid_project_policy", true, "skill self-improve: invalid_project_policy"},
      {false, "skill_self_improve:\n  enabled: false\n", "", false, "user_disabled", false, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp_.Join("home"));
    std::filesystem::remove_all(tmp_.Join("repo"));
    // Resolving starts in repo/app/deep while the restriction lies in repo/.zolvane, so these
    // cases pass only if the folders above are searched too.
    std::filesystem::create_directories(proj_ + "/deep");
    User(c.user);
    if (!c.project.empty()) Project(tmp_.Join("repo"), c.project);
    Consent got = c.discovery ? ResolveSkillCloudDiscovery(home_, proj_ + "/deep")
                              : ResolveSkillSelfImprove(home_, proj_ + "/deep");
    EXPECT_EQ(got.Allowed, c.allowed) << c.user << c.project;
    EXPECT_EQ(got.Reason, c.reason) << c.user << c.project;
    EXPECT_EQ(got.ProjectRestricted, c.restricted) << c.user << c.project;
    // Where no error is expected the message must be empty, so one comparison serves both kinds of
    // case.
    EXPECT_EQ(got.err.Message(), c.err) << c.user << c.project;
  }
}

TEST_F(ConsentTest, ProductHomeIsNeverARestrictingProject) {
  // Project directory is the user's home, whose .zolvane is the product home.
  User("skill_routing:\n  cloud_discovery: true\n");
  // The .zolvane in this folder is home_ itself. Read as a project's, its cloud_discovery: true
  // would be a project trying to grant and would give invalid_project_policy, so the product home
  // has to be left out of the search.
  Consent c = ResolveSkillCloudDiscovery(home_, tmp_.Join("home"));
  EXPECT_TRUE(c.Allowed);
  EXPECT_EQ(c.Reason, "user_granted");
}

// A restriction counts as a project's configuration does: above the
// project directory only from real folders of the user's own, and never
// from the user's home or above it.
TEST_F(ConsentTest, RestrictionsOnlyFromTrustedFoldersBelowTheHome) {
  const std::string off = "skill_routing:\n  cloud_discovery: false\n";
  // Each case lives below its own letter folder, so what one plants cannot lie above the project
  // of another.
  struct Case {
    std::string name;
    std::string project;                             // the project directory, below tmp_
    std::string home;                                // the user's home, below tmp_
    std::function<void(const std::string&)> plant;   // given tmp_'s path
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"own real folder above the project", "a/repo/app", "a/home",
       [&](const std::string& b) { Project(b + "/a/repo", off); }, false},
      {"above the user's home", "b/home/repo/app", "b/home",
       [&](const std::string& b) { Project(b + "/b", off); }, true},
      {"in the user's home itself", "c/home/repo/app", "c/home",
       [&](const std::string& b) { Project(b + "/c/home", off); }, true},
      {"through a linked .zolvane above the project", "d/repo/app", "d/home",
       [&](const std::string& b) {
         Project(b + "/d/elsewhere", off);
         std::filesystem::create_directories(b + "/d/repo");
         // The link target holds a valid restriction, so the case is allowed only because a linked
         // folder above the project is not followed. The last case uses the same link at the
         // project itself, where it does count.
         std::filesystem::create_directory_symlink(b + "/d/elsewhere/.zolvane",
                                                   b + "/d/repo/.zolvane");
       },
       true},
      // The project directory's own configuration is the project's, linked or not.
      {"linked .zolvane at the project itself", "e/repo/app", "e/home",
       [&](const std::string& b) {
         Project(b + "/e/elsewhere", off);
         std::filesystem::create_directories(b + "/e/repo/app");
         std::filesystem::create_directory_symlink(b + "/e/elsewhere/.zolvane",
                                                   b + "/e/repo/app/.zolvane");
       },
       false},
  };
  User("skill_routing:\n  cloud_discovery: true\n");
  for (const Case& c : cases) {
    const std::string project = tmp_.Join(c.project);
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(tmp_.Join(c.home));
    // Planting comes after the project and home folders exist, and before resolving, which reads
    // the disk.
    c.plant(tmp_.path());
    env::ScopedOverride fake;
    // HOME sets where the upward search ends; home_ is still the place the user's grant is read
    // from. The two are separate inputs and differ here.
    fake.Set("HOME", tmp_.Join(c.home));
    Consent got = ResolveSkillCloudDiscovery(home_, project);
    EXPECT_EQ(got.Allowed, c.allowed) << c.name;
    // Checks the reason as well, so a refusal from an invalid policy cannot pass for the planted
    // restriction.
    EXPECT_EQ(got.Reason, c.allowed ? "user_granted" : "project_disabled") << c.name;
  }
}

TEST_F(ConsentTest, AnotherAccountsRestrictionAboveTheProjectDoesNotCount) {
  // Only root can hand a file to another account, so the test cannot run for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  User("skill_routing:\n  cloud_discovery: true\n");
  const std::string project = tmp_.Join("repo/app");
  std::filesystem::create_directories(project);
  Project(tmp_.Join("repo"), "skill_routing:\n  cloud_discovery: false\n");
  env::ScopedOverride fake;
  // SUDO_UID is cleared so that a run under sudo does not bring its own value into the ownership
  // check.
  fake.Set("HOME", tmp_.Join("home")).Unset("SUDO_UID");
  // Shows that the restriction holds while the running account owns the file; the change below can
  // then come from the new owner alone.
  ASSERT_EQ(ResolveSkillCloudDiscovery(home_, project).Reason, "project_disabled");
  // Only the file changes hands. Its folders keep their owner, so the owner of config.yaml itself
  // must be examined.
  ASSERT_EQ(::lchown(tmp_.Join("repo/.zolvane/config.yaml").c_str(), 4242, 4242), 0);
  Consent got = ResolveSkillCloudDiscovery(home_, project);
  EXPECT_TRUE(got.Allowed);
  EXPECT_EQ(got.Reason, "user_granted");
}

TEST(SemanticNames, ModelAndConsumers) {
  EXPECT_TRUE(ValidSemanticModel("gpt-4o:mini/v1.2_x"));
  EXPECT_TRUE(ValidSemanticModel(std::string(128, 'a')));
  // The limit is 128 characters: 128 pass and 129 do not. The first character is stricter than the
  // rest, as a dot is accepted inside a name but not at its start.
  EXPECT_FALSE(ValidSemanticModel(std::string(129, 'a')));
  EXPECT_FALSE(ValidSemanticModel(".hidden"));
  EXPECT_FALSE(ValidSemanticModel(""));
  EXPECT_TRUE(KnownSemanticConsumer("workflow-controller"));
  // Consumer names are compared with their letter case.
  EXPECT_FALSE(KnownSemanticConsumer("Workflow-Controller"));
}

}  // namespace
}  // namespace zv::configprefs
