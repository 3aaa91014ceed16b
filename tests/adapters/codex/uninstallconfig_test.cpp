// What an uninstall takes out of a Codex config.toml, on fixture files.
#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/codex/uninstallplan.h"
#include "adapters/framework/exactswap.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;
using framework::ApplyExactConfigStrip;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Only a string: the content tests do not touch this folder. An absolute config_file in a fixture
// is recognised as the kit's by lying under it.
const char kDir[] = "/home/u/.codex";

// Runs the strip on plain text for the kit torvik. What is fenced under the kit's name always
// goes, while the shared runtime and the hooks switch go only when their flags allow it.
TEST(CodexConfigStrip, TakesOnlyWhatTheSystemWrote) {
  const std::string block =
      "# --- zv-managed-agents-torvik-start ---\n[agents.reviewer]\nconfig_file = "
      "\"agents/reviewer.toml\"\n# --- zv-managed-agents-torvik-end ---\n";
  // A second kit's fence of the same shape, to show that the kit name in the marker decides.
  const std::string other =
      "# --- zv-managed-agents-other-start ---\n[agents.helper]\nconfig_file = "
      "\"agents/helper.toml\"\n# --- zv-managed-agents-other-end ---\n";
  // This fence carries no kit name because kits share the runtime, so it may go only when the
  // runtime flag is set.
  const std::string runtime =
      "# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.zv-agent-runtime]\ncommand = "
      "\"zv\"\nargs = [\"mcp\"]\n# --- zv-managed-mcp-runtime-end ---\n";
  // Here the fence holds just the switch and not the [features] header, which belongs to the
  // user's table and has to survive.
  const std::string features_lines =
      "# --- qm-managed-features-start ---\nhooks = true\n# --- qm-managed-features-end ---\n";
  // A record without any fence. It can be told from a user's table of the same name only by its
  // contents.
  const std::string record =
      "[mcp_servers.zv-agent-runtime]\ncommand = \"zv\"\nargs = [\"codex-agent-runtime\", "
      "\"serve\"]\nenabled = true\nstartup_timeout_sec = 10\ntool_timeout_sec = 600\n";
  struct Case {
    const char* name;
    std::string in;
    bool runtime;
    bool features;
    std::string out;
    // Names of agent tables that the strip left in the file.
    std::vector<std::string> left;
  };
  // Fences are found as text, so they can be cut even from a file that is not TOML. Unfenced agent
  // tables need a parse; when that fails they stay and are reported in left, as with reviewer. A
  // user's table with command "/opt/zv" under the runtime's name stays even with both flags set.
  // Removing the unfenced runtime record also takes the blank line before it, while removing an
  // agent table leaves the blank line after it.
  const std::vector<Case> cases = {
      {"both copies of the kit's block", "model = \"o3\" # mine\n" + block + block + other, false,
       false, "model = \"o3\" # mine\n" + other, {}},
      {"the runtime stays without include runtime", block + runtime, false, false, runtime, {}},
      {"the runtime block and the features block",
       "# my settings\n" + runtime +
           "# --- qm-managed-features-start ---\n[features]\nhooks = true\n# --- "
           "qm-managed-features-end ---\n[mcp_servers.mine]\ncommand = \"x\"\n",
       true, true, "# my settings\n[mcp_servers.mine]\ncommand = \"x\"\n", {}},
      {"the fenced switch in the user's own table goes, the table stays",
       "[features]\nweb = true # mine\n" + features_lines + "\n[x]\n", false, true,
       "[features]\nweb = true # mine\n\n[x]\n", {}},
      {"the switch stays while another kit needs it",
       "[features]\nweb = true\n" + features_lines, true, false,
       "[features]\nweb = true\n" + features_lines, {}},
      {"the user's own switch is never the system's", "[features]\nhooks = true\n", true, true,
       "[features]\nhooks = true\n", {}},
      {"an unfenced record of an earlier release, line by line",
       "[mcp_servers.mine]\ncommand = \"x\" # keep\n\n" + record, true, false,
       "[mcp_servers.mine]\ncommand = \"x\" # keep\n", {}},
      {"the user's own table of that name stays",
       "[mcp_servers.zv-agent-runtime]\ncommand = \"/opt/zv\" # mine\n", true, true,
       "[mcp_servers.zv-agent-runtime]\ncommand = \"/opt/zv\" # mine\n", {}},
      {"the kit's own agent table outside a fence",
       "[agents.reviewer]\nconfig_file = \"" + std::string(kDir) +
           "/agents/reviewer.toml\"\n\n[agents.mine]\nconfig_file = \"/elsewhere/mine.toml\"\n",
       false, false, "\n[agents.mine]\nconfig_file = \"/elsewhere/mine.toml\"\n", {}},
      {"a file that is not TOML keeps its agent tables but loses the kit's fence",
       block + "[agents.reviewer]\nconfig_file = \"agents/reviewer.toml\"\nbroken = \n", false,
       false, "[agents.reviewer]\nconfig_file = \"agents/reviewer.toml\"\nbroken = \n",
       {"reviewer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StripManagedCodexConfigContentReport(c.in, "torvik", kDir, c.runtime, c.features);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->bytes, c.out);
    // The flag must agree with the bytes, so a row where nothing is removed must not claim a
    // change.
    EXPECT_EQ(r->changed, c.in != c.out);
    EXPECT_EQ(r->agentsLeft, c.left);
    // Every edit is made in place. Writing the parsed document out again would lose comments such
    // as "# mine", which the expected text keeps.
    EXPECT_FALSE(r->canonicalRewrite);
  }
  // With the runtime to remove, a file that is not TOML fails the plan.
  auto bad = StripManagedCodexConfigContentReport(block + "broken = \n", "torvik", kDir, true, true);
  // The same kind of broken line was tolerated above with both flags off. Removing the runtime
  // needs a parsed document, so here the failure is returned instead of a partly stripped file.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("kit uninstall: strip codex mcp key: codex strip: parse config: "),
            std::string::npos)
      << bad.error().Message();
}

TEST(CodexConfigStrip, PlansAnExactSwap) {
  TempDir dir;
  const std::string cfg = dir.Join("config.toml");
  WriteFile(cfg, "model = \"o3\"\n# --- zv-managed-agents-torvik-start ---\n[agents.r]\nconfig_file = "
                 "\"agents/r.toml\"\n# --- zv-managed-agents-torvik-end ---\n");
  // The plan carries a path and a transform; the swap itself is done by ApplyExactConfigStrip
  // below.
  auto plan = PlanManagedCodexConfigStrip(cfg, "torvik", false, false);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_TRUE(plan->scheduled);
  EXPECT_EQ(plan->warning, "");
  auto applied = ApplyExactConfigStrip(plan->op.path, plan->op.transform, nullptr);
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  EXPECT_TRUE(*applied);
  // Only the fenced lines are gone, and the user's model line keeps its bytes.
  EXPECT_EQ(ReadFile(cfg), "model = \"o3\"\n");
  // Nothing left to strip, or no file: nothing planned.
  auto again = PlanManagedCodexConfigStrip(cfg, "torvik", false, false);
  ASSERT_TRUE(again.ok());
  // Planning again after a finished strip is harmless: it succeeds and schedules nothing.
  EXPECT_FALSE(again->scheduled);
  // Both flags are on, yet a missing file is still no error, as there is nothing to remove.
  auto none = PlanManagedCodexConfigStrip(dir.Join("missing.toml"), "torvik", true, true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->scheduled);
  // A linked file is refused.
  WriteFile(dir.Join("real.toml"), "[mcp_servers.zv-agent-runtime]\ncommand = \"zv\"\n");
  fs::create_symlink(dir.Join("real.toml"), dir.Join("linked.toml"));
  auto linked = PlanManagedCodexConfigStrip(dir.Join("linked.toml"), "torvik", true, true);
  // Unlike a missing file, a link is an error and not an empty plan, so the caller learns that the
  // config was not handled.
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().Message().find("config path is not a real regular file"), std::string::npos);
}

TEST(CodexConfigStrip, DefaultConfigPath) {
  ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set("CODEX_HOME", "/opt/codex");
  EXPECT_EQ(DefaultCodexConfigPath(), "/opt/codex/config.toml");
  env.Set("CODEX_HOME", "  /opt/codex  ");  // as codex reads it: another folder
  EXPECT_EQ(DefaultCodexConfigPath(), "  /opt/codex  /config.toml");
  // An empty value counts as unset and falls back to .codex in the home folder, whereas a value
  // with spaces is used as it stands.
  env.Set("CODEX_HOME", "");
  EXPECT_EQ(DefaultCodexConfigPath(), home.home() + "/.codex/config.toml");
}

}  // namespace
}  // namespace zv::codex
