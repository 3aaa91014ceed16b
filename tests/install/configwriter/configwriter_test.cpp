#include "install/configwriter/configwriter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "state/configschema/configschema.h"
#include "support/testenv.h"

namespace zv::configwriter {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::vector<std::string> Backups(const std::string& home) {
  std::vector<std::string> out;
  DIR* d = ::opendir((home + "/backups/config").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

struct timespec MtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

const char kFile[] =
    "# yaml-language-server: $schema=https://releases.zolvane.dev/schemas/config/v1.json\n"
    "# mine\n"
    "hooks:\n"
    "    simplify-gate: true # keep it\n"
    "kit: {}\n";

TEST(SetLeaf, UnchangedValuesWriteNothing) {
  ScopedHome home;
  const std::string path = home.zolvane_home() + "/config.yaml";
  WriteFile(path, kFile);
  const auto before = MtimeOf(path);
  ::usleep(20000);
  yamlx::Node yes = yamlx::Node::Bool(true);
  auto same = SetLeaf("", path, "config", {"hooks", "simplify-gate"}, &yes, false);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_TRUE(same->applied);
  EXPECT_FALSE(same->written);
  EXPECT_EQ(same->backup_path, "");
  EXPECT_EQ(ReadFile(path), kFile);
  EXPECT_EQ(MtimeOf(path).tv_nsec, before.tv_nsec);
  auto absent = SetLeaf("", path, "config", {"hooks", "other"}, nullptr, true);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->applied);
  EXPECT_FALSE(absent->written);
  EXPECT_TRUE(Backups(home.zolvane_home()).empty());
}

TEST(SetLeaf, AChangeIsBackedUpFirstAndTouchesOneLine) {
  ScopedHome home;
  const std::string path = home.zolvane_home() + "/config.yaml";
  WriteFile(path, kFile);
  yamlx::Node no = yamlx::Node::Bool(false);
  auto r = SetLeaf("", path, "config", {"hooks", "simplify-gate"}, &no, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->written);
  EXPECT_EQ(ReadFile(path),
            "# yaml-language-server: $schema=https://releases.zolvane.dev/schemas/config/v1.json\n"
            "# mine\nhooks:\n    simplify-gate: false # keep it\nkit: {}\n");
  auto names = Backups(home.zolvane_home());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(config-\d{8}T\d{6}\.\d{9}Z\.yaml)")))
      << names[0];
  EXPECT_EQ(r->backup_path, home.zolvane_home() + "/backups/config/" + names[0]);
  EXPECT_EQ(ReadFile(r->backup_path), kFile);
}

TEST(SetLeaf, MissingFileIsWrittenWithoutBackup) {
  ScopedHome home;
  const std::string path = home.zolvane_home() + "/config.yaml";
  yamlx::Node no = yamlx::Node::Bool(false);
  auto r = SetLeaf("", path, "config", {"hooks", "simplify-gate"}, &no, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->written);
  EXPECT_EQ(r->backup_path, "");
  EXPECT_EQ(ReadFile(path), configschema::DirectiveLine() + "hooks:\n    simplify-gate: false\n");
}

TEST(SetLeaf, ValidationAndRefusalsLeaveTheFile) {
  ScopedHome home;
  const std::string path = home.zolvane_home() + "/config.yaml";
  WriteFile(path, kFile);
  yamlx::Node v = yamlx::Node::Int(1);
  const Error no = Error::Sentinel("refused by check");
  auto refused = SetLeaf("", path, "config", {"coding_level"}, &v, false,
                         [&](std::string_view) { return no; });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), no));
  EXPECT_EQ(ReadFile(path), kFile);
  EXPECT_TRUE(Backups(home.zolvane_home()).empty());
  EXPECT_EQ(SetLeaf("", "", "config", {"a"}, &v, false).error().Message(),
            "configwriter: empty config path");
  EXPECT_EQ(SetLeaf("", path, "config", {}, &v, false).error().Message(),
            "configwriter: empty leaf path");
  EXPECT_EQ(SetLeaf("", path, "config", {"a"}, nullptr, false).error().Message(),
            "configwriter: nil value for leaf upsert");
}

TEST(SetLeaf, ALinkedProjectFileIsNotFollowed) {
  ScopedHome home;
  TempDir project;
  WriteFile(home.zolvane_home() + "/config.yaml", "kit: {}\n");
  ::mkdir(project.Join(".zolvane").c_str(), 0700);
  const std::string project_file = project.Join(".zolvane/config.yaml");
  ASSERT_EQ(::symlink((home.zolvane_home() + "/config.yaml").c_str(), project_file.c_str()), 0);
  yamlx::Node v = yamlx::Node::Int(3);
  auto r = SetLeaf("", project_file, "project-config", {"coding_level"}, &v, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("is a link"), std::string::npos);
  EXPECT_EQ(ReadFile(home.zolvane_home() + "/config.yaml"), "kit: {}\n");
}

TEST(Update, RefusalsComeBeforeAnyWrite) {
  ScopedHome home;
  const std::string path = home.zolvane_home() + "/config.yaml";
  struct Case {
    std::map<std::string, std::string> answers;
    const char* want;
  } cases[] = {
      {{{"statuslineLayout", "{}"}, {"telemetry", "true"}},
       "configwriter: update rejected before any write was attempted: step \"statuslineLayout\" "
       "must be updated by itself"},
      {{{"telemetry", "yes"}},
       "configwriter: update rejected before any write was attempted: invalid value \"yes\" for "
       "step \"telemetry\"; valid values: true, false"},
      {{{"nope", "1"}},
       "configwriter: update rejected before any write was attempted: unknown step_id \"nope\""},
      {{{"enabled_adapters", "none,codex"}},
       "configwriter: update rejected before any write was attempted: invalid value "
       "\"none,codex\" for step \"enabled_adapters\": \"none\" cannot be combined with other "
       "items"},
      {{{"enabled_adapters", "codex,,claude-code"}},
       "configwriter: update rejected before any write was attempted: invalid value "
       "\"codex,,claude-code\" for step \"enabled_adapters\": empty list entry; separate items "
       "with single commas"},
      {{{"statuslineLayout", "[1]"}},
       "configwriter: update rejected before any write was attempted: step \"statuslineLayout\" "
       "value must be a JSON object"},
  };
  config::SetRegisteredAdapterIDsSource([] {
    return std::vector<std::string>{"claude-code", "codex"};
  });
  for (const Case& c : cases) {
    auto r = Update("", c.answers);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrUpdateRejected()));
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  }
  config::SetRegisteredAdapterIDsSource(nullptr);
}

TEST(Update, AnswersAreNormalizedAndMaskedSecretsRefused) {
  ScopedHome home;
  const std::string path = home.zolvane_home() + "/config.yaml";
  config::SetRegisteredAdapterIDsSource([] {
    return std::vector<std::string>{"claude-code", "codex"};
  });
  const std::string key = "sk-ant-0123456789ABCD";  // 21 bytes
  auto first =
      Update("", {{"enabled_adapters", " codex, claude-code ,codex "}, {"anthropic_api_key", key}});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Config.Adapters.Enabled, "codex,claude-code");
  EXPECT_EQ(first->BackupPath, "") << "no file existed";
  auto masked = Update("", {{"anthropic_api_key", MaskSecret(key, config::StepKindSecret)}});
  ASSERT_FALSE(masked.ok());
  EXPECT_TRUE(errors::Is(masked.error(), ErrUpdateRejected()));
  EXPECT_EQ(masked.error().Message(),
            "update config: configwriter: update rejected before any write was attempted: step "
            "\"anthropic_api_key\" value looks masked; re-enter the real secret before saving");
  auto other =
      Update("", {{"anthropic_api_key", "sk-ant-another-key-0000"}, {"enabled_adapters", "none"}});
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_NE(other->BackupPath, "");
  EXPECT_NE(ReadFile(other->BackupPath).find(key), std::string::npos);
  EXPECT_EQ(config::LoadConfig(path)->Keys.Anthropic, "sk-ant-another-key-0000");
  EXPECT_EQ(config::LoadConfig(path)->Adapters.Enabled, "none");
  config::SetRegisteredAdapterIDsSource(nullptr);
}

TEST(Update, StatusLineLayoutIsALeafOfItsOwn) {
  ScopedHome home;
  const std::string path = home.zolvane_home() + "/config.yaml";
  WriteFile(path, "# keep\nkit: {}\n");
  auto r = Update("", {{"statuslineLayout", R"({"lines": [["model"]]})"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(path), configschema::DirectiveLine() +
                                "# keep\nkit: {}\nstatusline_layout: {\"lines\": [[\"model\"]]}\n");
  EXPECT_NE(r->BackupPath, "");
}

TEST(Values, MaskingAndChecks) {
  EXPECT_EQ(MaskSecret("abcdefgh", config::StepKindSecret), "****efgh");
  EXPECT_EQ(MaskSecret("abc", config::StepKindSecret), "***");
  EXPECT_EQ(MaskSecret("abc", config::StepKindString), "abc");
  EXPECT_EQ(MaskSecret(std::string(20, 'k'), config::StepKindSecret),
            std::string(16, '*') + "kkkk");
  EXPECT_FALSE(ValidateSecretStoreChoice("external:1password"));
  EXPECT_TRUE(ValidateSecretStoreChoice("External:x"));
  EXPECT_EQ(ValidateAgentReasoningEffort("High").Message(),
            "configwriter: reasoning effort \"High\" is unusable: a reasoning effort is one "
            "lowercase word, e.g. low, medium, high");
  EXPECT_EQ(ValidateAgentRoleModel("@task").Message(),
            "configwriter: model ID \"@task\" is unusable: a role binding must name a model, not "
            "another role");
  EXPECT_FALSE(ValidateAgentModelID("codex", "gpt-5"));
  EXPECT_TRUE(ValidateAgentModelID("codex", "gpt 5"));
  EXPECT_TRUE(ValidateAgentModelID("cursor", "openai/gpt-5"));
}

TEST(LeafPaths, AreChecked) {
  EXPECT_EQ(*HookLeafPath("simplify-gate"), (LeafPath{"hooks", "simplify-gate"}));
  EXPECT_EQ(HookLeafPath("Simplify_Gate").error().Message(),
            "configwriter: \"Simplify_Gate\" is not a valid hook name (kebab-case script "
            "basename)");
  EXPECT_EQ(*AgentModelLeafPath("codex", "opus"), (LeafPath{"agent_models", "codex", "opus"}));
  EXPECT_EQ(AgentModelLeafPath("codex", "giant").error().Message(),
            "configwriter: \"giant\" is not a capability tier (inherit, sonnet, opus, fable, "
            "haiku)");
  EXPECT_NE(AgentModelLeafPath("grok", "opus").error().Message().find("capability-gated"),
            std::string::npos);
  EXPECT_EQ(*AgentModelAgentLeafPath("codex", "reviewer", "reasoning_effort"),
            (LeafPath{"agent_models", "codex", "agents", "reviewer", "reasoning_effort"}));
  EXPECT_EQ(AgentModelAgentLeafPath("cursor", "reviewer", "reasoning_effort").error().Message(),
            "configwriter: \"reasoning_effort\" is not a per-agent override for cursor (model)");
  EXPECT_EQ(AgentModelRoleLeafPath("codex", "plan", "model").error().Message(),
            "configwriter: model roles exist only for omp, not \"codex\"");
  EXPECT_EQ(*AgentModelRoleLeafPath("omp", "plan", "model"),
            (LeafPath{"agent_models", "omp", "roles", "plan", "model"}));
}

TEST(ProjectPaths, ScaffoldThenOnlyTheGivenLeaf) {
  ScopedHome home;
  TempDir project;
  ASSERT_FALSE(SetProjectDirPaths("", project.path(), "", "work/plans"));
  const std::string file = project.Join(".zolvane/config.yaml");
  auto doc = yamlx::Parse(ReadFile(file));
  ASSERT_TRUE(doc.ok());
  ASSERT_TRUE(doc->root.has_value());
  EXPECT_EQ(doc->root->Get("paths")->Get("plans")->text(), "work/plans");
  EXPECT_EQ(doc->root->Get("paths")->Get("docs"), nullptr);
  // A paths section the schema refuses stops the write.
  WriteFile(file, "paths:\n    extra: 1\n");
  Error e = SetProjectDirPaths("", project.path(), "docs2", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "configwriter: paths section fails config schema: paths.extra is not an allowed key");
  EXPECT_EQ(ReadFile(file), "paths:\n    extra: 1\n");
  EXPECT_FALSE(SetProjectDirPaths("", project.path(), "", ""));
}

}  // namespace
}  // namespace zv::configwriter
