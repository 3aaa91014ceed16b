/*
 * Checks how agent definitions are found and which copy wins. DiscoverAgents lists one folder, and
 * DiscoverAll merges the project, the Codex home and the plugin kits, keeping one entry per slug.
 * Whether the project may take part is settled beforehand by ResolveProjectAgents, which walks up
 * to the nearest agents folder and then asks for its trust. Serve joins these steps into a printed
 * report. Definitions are read by a lenient line scan, not by a full TOML parse.
 */
#include "adapters/codexruntime/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/io/writer.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codexruntime {
namespace {

using zv::testing::WriteFile;

// Collects everything written in memory and never fails. Text piles up across calls, so a test
// that runs twice has to clear it in between.
class Sink : public io::Writer {
 public:
  Status Write(std::string_view s) override {
    text += s;
    return {};
  }
  std::string text;
};

// Folds slug and source into one string, such as "shared@project" or "kitonly@alpha", so a single
// comparison checks names, winning sources and order. An entry from the Codex home has no suffix.
std::vector<std::string> Slugs(const std::vector<AgentEntry>& entries) {
  std::vector<std::string> out;
  for (const AgentEntry& e : entries) {
    std::string s = e.Slug;
    if (e.Project) s += "@project";
    if (!e.Kit.empty()) s += "@" + e.Kit;
    out.push_back(s);
  }
  return out;
}

// Adds a table to the end of the config and keeps earlier ones, so levels for several folders
// build up. Use each folder once per file, because TOML forbids defining a table twice. The folder
// goes into a double-quoted key, where a backslash would start an escape.
void Trust(const std::string& codex_home, const std::string& folder, const std::string& level) {
  std::string path = codex_home + "/config.toml";
  std::string old = std::filesystem::exists(path) ? zv::testing::ReadFile(path) : "";
  WriteFile(path, old + "[projects.\"" + folder + "\"]\ntrust_level = \"" + level + "\"\n");
}

TEST(AgentDiscovery, SlugsAndFileNames) {
  zv::testing::TempDir dir;
  // Only the first two names qualify. The others fail on a capital letter, a leading digit, an
  // upper-case extension or a different ending.
  for (const char* name : {"a.toml", "good-one_2.toml", "Cap.toml", "9lives.toml", "up.TOML",
                           "notes.md", "x.toml.bak"})
    WriteFile(dir.Join(std::string("agents/") + name), "model = \"m\"\n");
  // The longest slug allowed is 64 characters, so this file is listed and the one with 65 is
  // skipped. Empty files count too, as only the name is judged.
  WriteFile(dir.Join("agents/" + std::string(64, 'a') + ".toml"), "");
  WriteFile(dir.Join("agents/" + std::string(65, 'b') + ".toml"), "");
  // A directory is passed over even though its name fits.
  std::filesystem::create_directories(dir.Join("agents/dir.toml"));
  auto got = DiscoverAgents(dir.Join("agents"), false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Slugs(*got), (std::vector<std::string>{"a", std::string(64, 'a'), "good-one_2"}));
  auto missing = DiscoverAgents(dir.Join("none"), false);
  // A folder that does not exist is an empty list and not an error, since having no agents is
  // normal.
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST(AgentDiscovery, PrecedenceAcrossSources) {
  zv::testing::TempDir dir;
  const std::string home = dir.Join("codex");
  const std::string plugins = dir.Join("plugins");
  const std::string project = dir.Join("proj/.codex/agents");
  // The slug shared exists in the project, the home and a kit, and kitonly in two kits, so every
  // step of the precedence has a conflict to settle.
  WriteFile(project + "/shared.toml", "");
  WriteFile(home + "/agents/shared.toml", "");
  WriteFile(home + "/agents/mine.toml", "");
  WriteFile(plugins + "/zeta/.codex/agents/shared.toml", "");
  WriteFile(plugins + "/zeta/.codex/agents/kitonly.toml", "");
  WriteFile(plugins + "/alpha/.codex/agents/kitonly.toml", "");
  // A plain file among the kit folders must not disturb the search.
  WriteFile(plugins + "/loose.txt", "");
  auto all = DiscoverAll(home, plugins, project);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // The project beats the home, the home beats kits, and between kits the first by name wins:
  // alpha over zeta, although zeta was written first. The result is sorted by slug, not grouped by
  // source.
  EXPECT_EQ(Slugs(*all),
            (std::vector<std::string>{"kitonly@alpha", "mine", "shared@project"}));
  // An empty project path leaves that source out, so shared now comes from the home.
  auto no_project = DiscoverAll(home, plugins, "");
  ASSERT_TRUE(no_project.ok());
  EXPECT_EQ(Slugs(*no_project), (std::vector<std::string>{"kitonly@alpha", "mine", "shared"}));
  // With the home copy gone as well, the kit's copy is the last one left.
  std::filesystem::remove(home + "/agents/shared.toml");
  auto kit_wins = DiscoverAll(home, plugins, "");
  ASSERT_TRUE(kit_wins.ok());
  EXPECT_EQ(Slugs(*kit_wins),
            (std::vector<std::string>{"kitonly@alpha", "mine", "shared@zeta"}));
  auto nothing = DiscoverAll(dir.Join("nohome"), dir.Join("noplugins"), "");
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
}

TEST(AgentDiscovery, ReadsInstructionsModelAndEffort) {
  struct Case {
    const char* label;
    std::string text;
    std::string instructions;
    std::string model;
    std::string effort;
  };
  // The scan accepts what TOML would reject, such as the bare word high, and ignores table
  // headers. It stops at developer_instructions, so a model after that line is not seen. Quoting
  // differs by field: model may use single quotes, but instructions in single-line single quotes
  // give nothing. Multi-line literal text keeps a backslash and n as two characters, and an
  // unclosed string yields an empty result.
  const std::vector<Case> cases = {
      {"multi-line basic, trimmed",
       "model = \"gpt-5\" # fast\nmodel_reasoning_effort = high # note\n"
       "developer_instructions = \"\"\"\n  Plan well.\n\"\"\"\nmodel = \"late\"\n",
       "Plan well.", "gpt-5", "high"},
      {"multi-line literal", "developer_instructions = '''\nRaw \\n text\n'''\n", "Raw \\n text",
       "", ""},
      {"single-line literal gives nothing", "developer_instructions = 'x'\n", "", "", ""},
      // A basic string is TOML: its escapes are decoded and an escaped
      // quote does not end it.
      {"basic string with escapes", "developer_instructions = \"Say \\\"hi\\\"\\tnow\"\n",
       "Say \"hi\"\tnow", "", ""},
      {"unterminated", "developer_instructions = \"\"\"\nopen\n", "", "", ""},
      {"a table header does not stop the scan", "[meta]\nmodel = 'm1'\n", "", "m1", ""},
      {"the model after the instructions is not read",
       "developer_instructions = \"x\"\nmodel = \"m\"\n", "x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ExtractDeveloperInstructions(c.text), c.instructions);
    EXPECT_EQ(ExtractTomlStringField(c.text, "model"), c.model);
    EXPECT_EQ(ExtractTomlStringField(c.text, "model_reasoning_effort"), c.effort);
  }
}

TEST(AgentDiscovery, ProjectSearchAndTrust) {
  zv::testing::ScopedHome scoped;
  zv::testing::TempDir dir;
  const std::string home = dir.Join("codex");
  std::filesystem::create_directories(home);
  const std::string repo = dir.Join("R");
  // The .git folder makes R the repository root, which both ends the upward walk and answers for
  // trust as the second candidate.
  std::filesystem::create_directories(repo + "/.git");
  std::filesystem::create_directories(repo + "/.codex/agents");
  std::filesystem::create_directories(repo + "/sub/.codex/agents");
  std::filesystem::create_directories(repo + "/sub/deeper");
  std::filesystem::create_directories(repo + "/other/x");

  // The nearest agents folder decides, and its trust is asked for it and
  // then for the repository root.
  ProjectAgents none = ResolveProjectAgents(home, repo + "/sub/deeper");
  // The folder deeper has no agents, so the walk goes up one level to sub. Root is filled in even
  // when the folder is refused, while Dir stays empty until trust is given.
  EXPECT_EQ(none.Root, repo + "/sub");
  EXPECT_EQ(none.Dir, "");
  EXPECT_EQ(none.Reason,
            "Codex loads the project .codex runtime only for a trusted project; start Codex in " +
                repo + "/sub and accept the trust prompt (Zolvane does not write trust)");
  // Nothing is recorded for sub itself, so the answer comes from the repository root.
  Trust(home, repo, "trusted");
  ProjectAgents via_repo = ResolveProjectAgents(home, repo + "/sub/deeper");
  EXPECT_EQ(via_repo.Dir, repo + "/sub/.codex/agents");
  EXPECT_EQ(via_repo.Reason, "");
  // The config now trusts R and distrusts R/sub. The nearer folder is asked first, so its refusal
  // wins over the repository's trust.
  Trust(home, repo + "/sub", "untrusted");
  ProjectAgents untrusted = ResolveProjectAgents(home, repo + "/sub");
  EXPECT_EQ(untrusted.Dir, "");
  EXPECT_NE(untrusted.Reason.find("Codex marks " + repo + "/sub untrusted"), std::string::npos);
  // Without an agents folder of its own the walk stops at the repository.
  ProjectAgents top = ResolveProjectAgents(home, repo + "/other/x");
  // Neither x nor other has an agents folder, so the walk ends at R, which is trusted. The refusal
  // for sub plays no part here.
  EXPECT_EQ(top.Dir, repo + "/.codex/agents");
  // A key in other letter case is not this project.
  WriteFile(home + "/config.toml", "[projects.\"" + dir.Join("r") + "\"]\ntrust_level = \"trusted\"\n");
  // Without .git there is no repository root to ask as well, so R is judged by its own key alone.
  std::filesystem::remove_all(repo + "/.git");
  ProjectAgents other_case = ResolveProjectAgents(home, repo + "/other/x");
  EXPECT_EQ(other_case.Dir, "");
  // A reason is given, so the agents folder of R was found and only the trust is lacking.
  EXPECT_NE(other_case.Reason.find("accept the trust prompt"), std::string::npos);
}

TEST(AgentDiscovery, ProjectSearchStopsAtHomeAndCodexHomeAndRefusesLinks) {
  zv::testing::ScopedHome scoped;
  const std::string h = scoped.home();
  std::filesystem::create_directories(h + "/.codex/agents");
  // The user's home is never a project.
  ProjectAgents at_home = ResolveProjectAgents(h + "/.codex", h);
  EXPECT_EQ(at_home.Dir, "");
  // Dir and Reason are both empty: there is no project here at all. A project that was found but
  // refused has a reason.
  EXPECT_EQ(at_home.Reason, "");
  // A project whose .codex is the Codex home is not treated as one.
  const std::string p = h + "/work/p";
  std::filesystem::create_directories(p + "/.codex/agents");
  // This .codex is passed as the Codex home, so its agents already count as the user's own and
  // must not appear again as a project's. The agents folder in the home directory above is not
  // picked up instead.
  ProjectAgents own = ResolveProjectAgents(p + "/.codex", p);
  EXPECT_EQ(own.Dir, "");
  EXPECT_EQ(own.Reason, "");
  // A linked agents folder is refused whatever the trust.
  const std::string q = h + "/work/q";
  std::filesystem::create_directories(q + "/.codex");
  std::filesystem::create_directory_symlink(p + "/.codex/agents", q + "/.codex/agents");
  // Recording trust first leaves the link as the only possible cause of the refusal.
  Trust(h + "/.codex", q, "trusted");
  ProjectAgents linked = ResolveProjectAgents(h + "/.codex", q);
  EXPECT_EQ(linked.Dir, "");
  EXPECT_EQ(linked.Reason,
            q + "/.codex/agents is a link; project agents are read only from a real directory");
}

TEST(AgentDiscovery, ListOnlyReport) {
  zv::testing::ScopedHome scoped;
  zv::testing::TempDir dir;
  const std::string home = dir.Join("codex");
  const std::string proj = dir.Join("proj");
  std::filesystem::create_directories(proj + "/.git");
  WriteFile(proj + "/.codex/agents/planner.toml", "developer_instructions = \"p\"\n");
  // The same slug as in the project, so the report shows which copy is in use before and after
  // trust is given.
  WriteFile(home + "/agents/planner.toml", "");
  WriteFile(home + "/agents/writer.toml", "");
  WriteFile(dir.Join("plugins/kit-a/.codex/agents/reviewer.toml"), "");
  Sink out;
  ServeOptions opts;
  opts.CodexHome = home;
  opts.PluginRoot = dir.Join("plugins");
  opts.ProjectDir = proj;
  opts.Stdout = &out;
  Status skipped = Serve(ctx::Context::Background(), opts);
  // A finished report ends in a marker status of its own rather than plain success, so callers
  // have to test for it with errors::Is.
  EXPECT_TRUE(errors::Is(skipped, ErrListOnlyComplete()));
  // Without trust the project's planner is left out and the home's copy is listed with no suffix.
  // With writer and the kit's reviewer that makes three agents, in slug order.
  EXPECT_EQ(out.text,
            "zv-codex-agent-runtime: list-only report (not serving MCP)\ncodex home: " + home +
                "\nplugin root: " + dir.Join("plugins") +
                "\nproject agents: skipped (Codex loads the project .codex runtime only for a "
                "trusted project; start Codex in " +
                proj +
                " and accept the trust prompt (Zolvane does not write trust))\n"
                "agents discovered: 3\n  - planner\n  - reviewer (kit-a)\n  - writer\n");
  Trust(home, proj, "trusted");
  // The sink appends, so the first report would otherwise still be in the text searched below.
  out.text.clear();
  (void)Serve(ctx::Context::Background(), opts);
  EXPECT_NE(out.text.find("project agents: " + proj + "/.codex/agents\n"), std::string::npos);
  // Once trusted, the project's planner replaces the home's copy and is labelled with its source.
  EXPECT_NE(out.text.find("  - planner (project)\n"), std::string::npos) << out.text;
}

TEST(AgentDiscovery, HomesFromTheEnvironment) {
  zv::testing::ScopedHome scoped;
  zv::testing::ScopedEnv env;
  // Both variables are cleared first, so values from the shell running the tests cannot hide the
  // defaults.
  env.Unset("CODEX_HOME");
  env.Unset("ZOLVANE_PLUGIN_DIR");
  EXPECT_EQ(*ResolveCodexHome(""), scoped.home() + "/.codex");
  EXPECT_EQ(*ResolvePluginRoot(""), scoped.home() + "/.claude/plugins");
  env.Set("CODEX_HOME", " spaced ");
  // Spaces around the value are kept, in line with how the config path is derived.
  EXPECT_EQ(*ResolveCodexHome(""), " spaced ");
  // An explicit argument wins even though CODEX_HOME is still set.
  EXPECT_EQ(*ResolveCodexHome("/given"), "/given");
  env.Set("ZOLVANE_PLUGIN_DIR", "/p");
  EXPECT_EQ(*ResolvePluginRoot(""), "/p");
  env.Unset("CODEX_HOME");
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  // With CODEX_HOME, HOME and USERPROFILE all gone there is nothing to build a default from, so
  // the call fails rather than returning a relative path.
  EXPECT_FALSE(ResolveCodexHome("").ok());
}

}  // namespace
}  // namespace zv::codexruntime
