#include "adapters/claude_code/residue.h"

#include <gtest/gtest.h>

#include "support/claude_home_fixture.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::PolicyHome;
using zv::testing::WriteFile;

class ResidueTest : public ::testing::Test {
 protected:
  void SetUp() override { SetShippedHookScriptNamesForTesting({"qm-session.cjs", "qm-guard.sh"}); }
  void TearDown() override { SetShippedHookScriptNamesForTesting({}); }
  PolicyHome h;
};

TEST_F(ResidueTest, DetectionRules) {
  EXPECT_TRUE(IsQuillmereHookCommand("node C:\\Users\\Me\\.Claude\\Hooks\\QM-Session.cjs --x"));
  EXPECT_TRUE(IsQuillmereHookCommand("bash /h/.claude/hooks/qm-guard.sh"));
  EXPECT_FALSE(IsQuillmereHookCommand("node /h/hooks/qm-session.cjs"));
  EXPECT_FALSE(IsQuillmereHookCommand("node /h/.claude/hooks/other.cjs"));
  auto sl = [](const std::string& cmd) {
    return json::Value(json::Object{{"type", "command"}, {"command", cmd}});
  };
  json::Value v = sl("node /any/where/statusline.cjs");
  EXPECT_TRUE(IsQuillmereStatusLine(&v));
  v = sl("node ~/.claude/statusline.cjs --x");
  EXPECT_TRUE(IsQuillmereStatusLine(&v));
  v = sl("statusline.cjs");
  EXPECT_TRUE(IsQuillmereStatusLine(&v));
  v = sl("node /x/statusline.js");
  EXPECT_FALSE(IsQuillmereStatusLine(&v));
  json::Value s("node statusline.cjs");
  EXPECT_FALSE(IsQuillmereStatusLine(&s));
}

TEST_F(ResidueTest, NoSettingsNoResidue) {
  auto r = InspectQuillmereSettingsResidue(h.runtime, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Hooks.empty());
  EXPECT_FALSE(r->StatusLine);
}

TEST_F(ResidueTest, KitsVouchForTheirOwnRegistrationsOnce) {
  const std::string script = h.runtime + "/hooks/qm-session.cjs";
  const std::string lc = h.product() + "/adapters/claude-code/demo";
  WriteFile(
      lc + "/.zolvane/native-hook-expectations.json",
      R"({"version":1,"kit":"demo","manifest":{"hooks":{"Stop":[{"hooks":[{"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/qm-session.cjs"]}]}]}}})");
  const std::string cmd = "node " + script;
  WriteFile(h.R("settings.json"),
            R"({"statusLine":{"type":"command","command":"node ~/.claude/statusline.cjs"},"hooks":{
      "Stop":[{"hooks":[{"type":"command","command":")" +
                cmd + R"("},{"type":"command","command":")" + cmd + R"("}]}],
      "PreToolUse":[{"type":"command","command":")" +
                cmd + R"("},
                    {"hooks":[{"type":"command","command":"node /proj/.claude/hooks/qm-session.cjs"}]}]}})");
  auto r = InspectQuillmereSettingsResidue(h.runtime, {lc});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->StatusLine);
  EXPECT_TRUE(r->UnidentifiedKits.empty());
  // The direct registration is never claimed; the second copy in the group is residue;
  // the project's own script is not the Claude home's residue.
  EXPECT_EQ(r->Hooks, (std::vector<QuillmereHookResidue>{{"PreToolUse", cmd}, {"Stop", cmd}}));
}

TEST_F(ResidueTest, UnidentifiedKitsAndTheManifestStandIn) {
  WriteFile(h.R("settings.json"), "{}");
  const std::string a = h.product() + "/adapters/claude-code/a",
                    b = h.product() + "/adapters/claude-code/b";
  auto r = InspectQuillmereSettingsResidue(h.runtime, {a});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->UnidentifiedKits, std::vector<std::string>{"a"});
  WriteFile(h.R("hooks/hooks.json"), R"({"hooks":{}})");
  r = InspectQuillmereSettingsResidue(h.runtime, {a});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->UnidentifiedKits.empty());
  r = InspectQuillmereSettingsResidue(h.runtime, {a, b});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->UnidentifiedKits, (std::vector<std::string>{"a", "b"}));
  WriteFile(h.R("settings.json"), "[]");
  auto bad = InspectQuillmereSettingsResidue(h.runtime, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("plugin activation: load settings.json: ", 0), 0u);
}

}  // namespace
}  // namespace zv::claude_code
