#include "adapters/claude_code/hookregistrations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/claude_code/hookforms.h"
#include "support/claude_fake_node.h"
#include "support/claude_home_fixture.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::FakeNode;
using testfixture::PolicyHome;
using zv::testing::WriteFile;

const char* kGuard = R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
  {"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"]}]}]}})";

std::string Expectations(const std::string& kit, const std::string& manifest) {
  return "{\"version\":1,\"kit\":\"" + kit + "\",\"manifest\":" + manifest + "}";
}

class InspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lc_a = h.product() + "/adapters/claude-code/a";
    lc_b = h.product() + "/adapters/claude-code/b";
    WriteFile(h.R("hooks/guard.cjs"), "//\n");
  }
  Result<NativeHookRegistrationReport> Inspect(std::vector<std::string> roots,
                                               bool project = false) {
    NativeHookInspectionOptions o;
    o.LifecycleRoots = std::move(roots);
    return InspectNativeHookRegistrationsWithOptions(h.runtime, project, o);
  }
  PolicyHome h;
  FakeNode node{true};
  std::string lc_a, lc_b;
};

TEST_F(InspectionTest, FallbackManifestAndMissingRegistration) {
  auto none = Inspect({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("read fallback native hook manifest: ", 0), 0u);
  WriteFile(h.R("hooks/hooks.json"), kGuard);
  auto noSettings = Inspect({lc_a});
  ASSERT_FALSE(noSettings.ok());
  EXPECT_EQ(noSettings.error().Message().rfind("read native hook settings: ", 0), 0u);
  WriteFile(h.R("settings.json"), "{}");
  auto r = Inspect({lc_a});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ExpectationSources, std::vector<std::string>{h.R("hooks/hooks.json")});
  EXPECT_EQ(r->Declared, 1);
  EXPECT_EQ(r->Missing,
            std::vector<std::string>{"PreToolUse[Bash]: ${claude_plugin_root}/hooks/guard.cjs"});
}

TEST_F(InspectionTest, RegisteredUnderTheRightMatcherOnly) {
  WriteFile(lc_a + "/.zolvane/native-hook-expectations.json", Expectations("a", kGuard));
  const std::string cmd = FoldSettingsHookCommand(node.path(), {h.runtime + "/hooks/guard.cjs"});
  WriteFile(h.R("settings.json"),
            R"({"hooks":{"PreToolUse":[{"matcher":"Edit","hooks":[{"type":"command","command":)" +
                json::Quote(cmd) + "}]}]}}");
  auto r = Inspect({lc_a});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Missing.size(), 1u);
  WriteFile(h.R("settings.json"),
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":)" +
                json::Quote(cmd) + "}]}]}}");
  r = Inspect({lc_a});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Missing.empty());
  EXPECT_EQ(r->ExpectationSources,
            std::vector<std::string>{lc_a + "/.zolvane/native-hook-expectations.json"});
  // A script that is not a regular file is an entrypoint problem instead.
  ::unlink(h.R("hooks/guard.cjs").c_str());
  ::mkdir(h.R("hooks/guard.cjs").c_str(), 0750);
  r = Inspect({lc_a});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Missing, std::vector<std::string>{"entrypoint missing: " + h.R("hooks/guard.cjs")});
}

TEST_F(InspectionTest, CoexistingInstalls) {
  WriteFile(lc_a + "/.zolvane/native-hook-expectations.json", Expectations("a", kGuard));
  auto r = Inspect({lc_a, lc_b});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "native hook expectations missing for coexisting installs: " +
                                     lc_b + "/.zolvane/native-hook-expectations.json");
  WriteFile(lc_b + "/.zolvane/native-hook-expectations.json", Expectations("b", kGuard));
  WriteFile(h.R("settings.json"), "{}");
  r = Inspect({lc_a, lc_b});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Declared, 1);  // the same hook of two installs counts once
  EXPECT_EQ(r->ExpectationSources.size(), 2u);
}

TEST_F(InspectionTest, DisabledHooksAreNotDeclared) {
  WriteFile(lc_a + "/.zolvane/native-hook-expectations.json", Expectations("a", kGuard));
  json::Object final_entry;
  final_entry.Append("command",
                     FoldSettingsHookCommand(node.path(), {h.runtime + "/hooks/guard.cjs"}));
  WriteFile(h.product() + "/hook-restore-recipes/x.json",
            "{\"identityKey\":" +
                json::Quote("claude-code|PreToolUse|Bash|" + HookEntryIdentity(final_entry)) + "}");
  auto r = Inspect({lc_a});  // no settings.json: never read
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Declared, 0);
  EXPECT_TRUE(r->Missing.empty());
}

TEST_F(InspectionTest, AHookDisabledInTheBareVariableFormIsNotDeclared) {
  const char* manifest = R"({"hooks":{"Stop":[{"hooks":[
    {"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh"}]}]}})";
  WriteFile(lc_a + "/.zolvane/native-hook-expectations.json", Expectations("a", manifest));
  json::Object old_form;
  old_form.Append("command", "${CLAUDE_PROJECT_DIR}/.claude/hooks/run.sh");
  WriteFile(
      h.product() + "/hook-restore-recipes/x.json",
      "{\"identityKey\":" + json::Quote("claude-code|Stop||" + HookEntryIdentity(old_form)) + "}");
  auto r = Inspect({lc_a}, /*project=*/true);  // no settings.json: never read
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Declared, 0);
}

TEST_F(InspectionTest, ProjectTwinFormCountsAsRegistered) {
  WriteFile(lc_a + "/.zolvane/native-hook-expectations.json", Expectations("a", kGuard));
  WriteFile(
      h.R("settings.json"),
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"node \"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/guard.cjs'"}]}]}})");
  auto r = Inspect({lc_a}, /*project=*/true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Missing.empty()) << r->Missing[0];
}

// A shell-script hook with its arguments, as the README's kit writes it:
// found in every form an install leaves in settings.json, and missing when
// the registration really is another command.
TEST_F(InspectionTest, AShellScriptHookIsFoundInTheFormTheInstallWrote) {
  const char* manifest = R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
    {"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh pre-bash"}]}]}})";
  WriteFile(lc_a + "/.zolvane/native-hook-expectations.json", Expectations("a", manifest));
  WriteFile(h.R("hooks/pre.sh"), "#!/bin/sh\n");
  struct Case {
    const char* name;
    bool project;
    std::string command;
    bool found;
  };
  const Case cases[] = {
      {"project, relocated and quoted", true, R"(\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/pre.sh pre-bash)", true},
      {"project, relocated bare", true, "${CLAUDE_PROJECT_DIR}/.claude/hooks/pre.sh pre-bash", true},
      {"user, absolute", false, h.runtime + "/hooks/pre.sh pre-bash", true},
      {"project, other argument", true, R"(\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/pre.sh pre-edit)", false},
      {"project, other script", true, R"(\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/post.sh pre-bash)", false},
  };
  for (const Case& k : cases) {
    WriteFile(h.R("settings.json"),
              R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":")" +
                  k.command + "\"}]}]}}");
    auto r = Inspect({lc_a}, k.project);
    ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().Message();
    EXPECT_EQ(r->Declared, 1) << k.name;
    EXPECT_EQ(r->Missing.empty(), k.found) << k.name << ": " << (r->Missing.empty() ? "" : r->Missing[0]);
  }
}

}  // namespace
}  // namespace zv::claude_code
