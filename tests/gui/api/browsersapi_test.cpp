/*
 * Pins the JSON that catalog records turn into, then checks that a bound BrowsersAPI lists records
 * from real folders. The first test compares exact text, so key order and the choice between an
 * empty value and a missing key are both part of the contract. The second builds kits and a home
 * on disk before binding, then calls the list methods by name with no arguments.
 */
#include "gui/api/browsersapi.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

TEST(BrowsersAPIRecords, KeysInOrderWithTheirOmissions) {
  // No runtime is set, and an agent then leaves the key out altogether. Missing tags still appear
  // as an empty array.
  browsers::AgentSummary kit{.ID = "torvik/code-reviewer", .Name = "code reviewer",
                             .Path = "agents/code-reviewer.md", .Content = "x", .Kit = "torvik",
                             .Source = "kit", .Origin = "catalog"};
  EXPECT_EQ(json::Compact(AgentToJSON(kit)),
            R"({"id":"torvik/code-reviewer","name":"code reviewer","description":"",)"
            R"("path":"agents/code-reviewer.md","content":"x","kit":"torvik","source":"kit",)"
            R"("origin":"catalog","tags":[]})");
  // With a runtime set, the key appears between source and origin.
  browsers::AgentSummary user{.ID = "user/a", .Source = "user", .Runtime = "codex",
                              .Origin = "installed", .Tags = {"t"}};
  EXPECT_EQ(json::Compact(AgentToJSON(user)),
            R"({"id":"user/a","name":"","description":"","path":"","content":"","kit":"",)"
            R"("source":"user","runtime":"codex","origin":"installed","tags":["t"]})");
  // Commands differ from agents here: the runtime is written even when empty, and there is no tags
  // key.
  browsers::CommandSummary cmd{.ID = "user/git-commit", .Category = "git", .Source = "user",
                               .Origin = "user"};
  EXPECT_EQ(json::Compact(CommandToJSON(cmd)),
            R"({"id":"user/git-commit","name":"","description":"","category":"git","path":"",)"
            R"("content":"","kit":"","source":"user","runtime":"","origin":"user"})");
  // Unset skills become an empty array, and the document carries no origin key.
  browsers::WorkflowSummary wf{.ID = "user/plan", .Name = "plan", .Source = "user"};
  EXPECT_EQ(json::Compact(WorkflowToJSON(wf)),
            R"({"id":"user/plan","name":"plan","description":"","category":"","complexity":"",)"
            R"("skills":[],"path":"","content":"","kit":"","source":"user"})");
  // Empty args and env keep their shapes, [] and {}, while an empty kit drops its key.
  browsers::McpServerSummary user_server{.ID = "user/gh", .Name = "gh", .Status = "configured",
                                         .Origin = "user"};
  EXPECT_EQ(json::Compact(McpServerToJSON(user_server)),
            R"({"id":"user/gh","name":"gh","command":"","args":[],"env":{},)"
            R"("status":"configured","origin":"user"})");
  // The kit key comes last when there is one. Environment values are written in full in this
  // record, not just their names.
  browsers::McpServerSummary kit_server{.ID = "t/s", .Name = "s", .Args = {"a"},
                                        .Env = {{"K", "v"}}, .Status = "declared",
                                        .Origin = "kit", .Kit = "t"};
  EXPECT_EQ(json::Compact(McpServerToJSON(kit_server)),
            R"({"id":"t/s","name":"s","command":"","args":["a"],"env":{"K":"v"},)"
            R"("status":"declared","origin":"kit","kit":"t"})");
}

TEST(BrowsersAPIObject, ListsTheHomeAndKitsAsRecords) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  // Values inherited from the shell that runs the tests must not influence which folders are
  // listed.
  for (const char* v : {"CODEX_HOME", "ZOLVANE_CLAUDE_HOME", "ZOLVANE_PLUGIN_DIR"}) env.Unset(v);
  const std::string kits = home.home() + "/kits";
  // This kit exports nothing, so it must add no row to either list.
  testing::WriteFile(kits + "/core/kit.yaml", "name: core\nversion: 1.0.0\ndescription: c\n");
  // The exported name and the kit name together make the id expected below, torvik/ship-it. The
  // content is read from the file at the exported path, relative to the kit folder.
  testing::WriteFile(kits + "/torvik/kit.yaml",
                     "name: torvik\nversion: 1.0.0\ndescription: t\nexports:\n"
                     "  commands:\n    - {name: ship-it, path: commands/ship-it.md}\n");
  testing::WriteFile(kits + "/torvik/commands/ship-it.md", "ship");
  // A home other than the default one: no user-level rows.
  const std::string zv = home.home() + "/zv";
  testing::WriteFile(zv + "/agents/solo.md", "solo");
  // Lies in the user-level folder under the same home. The single agent row asserted below proves
  // that it is left out.
  testing::WriteFile(home.home() + "/.claude/agents/hidden.md", "not shown");
  auto obj = BindBrowsersAPI(std::make_shared<BrowsersAPI>(kits, zv));
  ASSERT_EQ(obj->Type, "BrowsersAPI");

  Result<json::Value> agents = obj->Methods.at("ListAgents")({});
  ASSERT_TRUE(agents.ok());
  // Stops the test on a wrong count, because the following lines index the first element.
  ASSERT_EQ(agents->as_array().size(), 1u);
  // The id is built from the "user" prefix and the file name without its extension.
  EXPECT_EQ(agents->as_array()[0].GetString("id"), "user/solo");
  EXPECT_EQ(agents->as_array()[0].GetString("content"), "solo");

  Result<json::Value> commands = obj->Methods.at("ListCommands")({});
  ASSERT_TRUE(commands.ok());
  ASSERT_EQ(commands->as_array().size(), 1u);
  EXPECT_EQ(commands->as_array()[0].GetString("id"), "torvik/ship-it");
  // Kit rows carry no category, whatever their names.
  EXPECT_EQ(commands->as_array()[0].GetString("category"), "");
  EXPECT_EQ(commands->as_array()[0].GetString("content"), "ship");
  // A command found through a kit's exports is reported with the origin "catalog".
  EXPECT_EQ(commands->as_array()[0].GetString("origin"), "catalog");
}

}  // namespace
}  // namespace zv::api
