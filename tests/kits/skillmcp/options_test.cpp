// The server's options from the two switches and the features at start,
// its notice, and the output cap that never splits a character.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "kits/skillmcp/skillmcp.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillmcp {
namespace {

// CapStream counts bytes, not characters, and backs up when the limit falls inside a UTF-8
// sequence, so the kept text can be a few bytes shorter than the limit.
TEST(MCPCapStream, CutsAtTheLimitWithoutSplittingACharacter) {
  const std::string twoByte = "\xc3\xa9";    // é
  const std::string threeByte = "\xe2\x82\xac";  // €
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    size_t want;
    bool cut;
  };
  // After 131071 letters a two-byte character would end at byte 131073, past the limit of 131072,
  // so it goes whole and 131071 bytes stay. In "ab" plus a three-byte character, limit 4 would
  // keep two of the three bytes, so 2 remain. A limit below the first character's length gives an
  // empty result that still counts as cut.
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(131072, 'a'), 131072, 131072, false},
      {"one byte over", std::string(131073, 'a'), 131072, 131072, true},
      {"a two-byte character across the limit", std::string(131071, 'a') + twoByte + "b", 131072, 131071, true},
      {"a two-byte character ending at the limit", std::string(131070, 'a') + twoByte + "b", 131072, 131072, true},
      {"a three-byte character across the limit", "ab" + threeByte, 4, 2, true},
      {"nothing fits", threeByte, 2, 0, true},
      {"empty", "", 0, 0, false},
  };
  for (const Case& c : cases) {
    auto [got, cut] = CapStream(c.text, c.limit);
    EXPECT_EQ(got.size(), c.want) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
    // The result is a plain prefix of the input; no marker is added for the cut.
    EXPECT_EQ(got, c.text.substr(0, c.want)) << c.name;
  }
}

TEST(MCPServeOptions, TheSwitchesMeetTheFeaturesAtStart) {
  const std::string applyReason =
      "applying a skill plan over MCP needs Vendra (ZOLVANE_VENDRA=1 or features.vendra true) and the skill store "
      "(ZOLVANE_SKILL_STORE=1, features.skill_store true, or a scope `zv update --ssot` committed) when the server "
      "starts";
  const std::string execReason =
      "running a skill script over MCP needs the exec broker when the server starts (set "
      "ZOLVANE_SKILL_EXEC_BROKER=1 or run `zv config prefs set features.skill_exec_broker true`)";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool install, exec;
    std::string apply, execute, notice;
  };
  const std::map<std::string, std::string> allOn = {
      {"ZOLVANE_VENDRA", "1"}, {"ZOLVANE_SKILL_STORE", "1"}, {"ZOLVANE_SKILL_EXEC_BROKER", "1"}};
  // Eight tools need no switch; apply adds two and execute adds one, hence 11, 9 and 10. Switch
  // and features must both be on: asked for with the features off, the count stays 8. The reasons
  // follow the features alone, so "apply only" has an empty exec reason although exec was not
  // asked for.
  const std::vector<Case> cases = {
      {"nothing asked", {}, false, false, applyReason, execReason,
       "[i] zv-skills v0.2.0: serving 8 read-only skill tools over stdio\n"},
      {"both asked, features off", {}, true, true, applyReason, execReason,
       "[i] zv-skills v0.2.0: serving 8 read-only skill tools over stdio\n"},
      {"both asked, features on", allOn, true, true, "", "",
       "[i] zv-skills v0.2.0: serving 11 skill tools, including the confirmed apply tools and skills_execute over "
       "stdio\n"},
      {"vendra without the store", {{"ZOLVANE_VENDRA", "1"}, {"ZOLVANE_SKILL_EXEC_BROKER", "1"}}, true, true,
       applyReason, "", "[i] zv-skills v0.2.0: serving 9 skill tools, including skills_execute over stdio\n"},
      {"apply only", allOn, true, false, "", "",
       "[i] zv-skills v0.2.0: serving 10 skill tools, including the confirmed apply tools over stdio\n"},
  };
  for (const Case& c : cases) {
    zv::testing::ScopedHome home;
    zv::testing::ScopedEnv env;
    // All three are forced to 0 first, so a value inherited from the shell cannot turn a feature
    // on; the case's own values then override.
    for (const char* k : {"ZOLVANE_VENDRA", "ZOLVANE_SKILL_STORE", "ZOLVANE_SKILL_EXEC_BROKER"}) env.Set(k, "0");
    for (const auto& [k, v] : c.env) env.Set(k, v);
    const Options o = McpServeOptions(c.install, c.exec);
    EXPECT_EQ(o.ApplyUnavailable, c.apply) << c.name;
    EXPECT_EQ(o.ExecUnavailable, c.execute) << c.name;
    EXPECT_EQ(o.AllowInstall, c.install) << c.name;
    EXPECT_EQ(McpServeNotice(o), c.notice) << c.name;
    // The token lifetime stays zero and the clock empty: the switches decide neither.
    EXPECT_EQ(o.ConfirmTTL, std::chrono::nanoseconds(0)) << c.name;
    EXPECT_FALSE(o.Now) << c.name;
  }
}

}  // namespace
}  // namespace zv::skillmcp
