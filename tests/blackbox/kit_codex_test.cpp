// Black-box tests of `zv kit install --target codex`: what a project and a
// global install write into Codex, what the pinned codex program then loads,
// that a failing Codex install leaves every runtime as it was, and what is
// kept and reported instead of overwritten.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/dirlist.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

const char* kPlannerSource =
    "---\nname: planner\ndescription: Plans the work\nmodel: haiku\n---\nPlan the work.\n";
const char* kReviewerSource = "---\nname: code-reviewer\nmodel: opus\n---\nReview it.\n";
const char* kHelloSkill = "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n";

// A kit with an agent, a skill, a rule and a command: every kind a Codex
// install writes without hooks.
void WriteKit(const std::string& kits, const std::string& name, const std::string& agent,
              const std::string& agent_source, const std::string& skill,
              const std::vector<std::string>& more_skills = {}) {
  const std::string k = kits + "/" + name;
  std::string skills = "  skills:\n    - {path: skills/" + skill + "/, name: " + skill + "}\n";
  for (const std::string& m : more_skills) {
    skills += "    - {path: skills/" + m + "/, name: " + m + "}\n";
    WriteFile(k + "/skills/" + m + "/SKILL.md", "---\nname: " + m + "\n---\n" + name + "'s " + m + "\n");
  }
  WriteFile(k + "/kit.yaml",
            "name: " + name + "\nversion: \"1.0.0\"\ndescription: " + name + " kit\nexports:\n" +
                "  agents:\n    - {path: agents/" + agent + ".md}\n" + skills +
                "  rules:\n    - {path: rules/style.md}\n" +
                "  commands:\n    - {path: commands/ship.md}\n");
  WriteFile(k + "/agents/" + agent + ".md", agent_source);
  WriteFile(k + "/skills/" + skill + "/SKILL.md",
            skill == "hello" ? std::string(kHelloSkill)
                             : "---\nname: " + skill + "\ndescription: " + skill + "\n---\nDo.\n");
  WriteFile(k + "/rules/style.md", "Be terse in " + name + ".\n");
  WriteFile(k + "/commands/ship.md", "Ship it.\n");
}

void WriteDemoKits(const std::string& kits) {
  WriteKit(kits, "demo", "planner", kPlannerSource, "hello");
  WriteKit(kits, "extra", "code-reviewer", kReviewerSource, "tidy");
}

// The kit's agents block; an agent's description is the one of its front
// matter (the demo kit's planner has one), else its name.
std::string AgentsBlock(const std::string& kit, const std::string& key) {
  const std::string description = key == "planner" ? "Plans the work" : key;
  return "# --- zv-managed-agents-" + kit + "-start ---\n[agents." + key +
         "]\ndescription = \"" + description + "\"\nconfig_file = \"agents/" + key +
         ".toml\"\n\n# --- zv-managed-agents-" + kit + "-end ---\n";
}

std::vector<std::string> Install(const std::string& kit, const std::string& kits,
                                 std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit",     "install", kit,      "--target",
                                "codex",   "--local", "--kits-dir", kits};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Every file and folder below the roots with its mode and bytes (the
// lifecycle lock's file left out): what "nothing changed" is measured
// against.
std::map<std::string, std::string> Contents(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  for (const std::string& root : roots)
    for (auto& [path, data] : zv::testing::TreeContents(root))
      out[path] = std::to_string(ModeOf(path)) + ":" + data;
  return out;
}

TEST(ZvKitInstallCodex, ProjectInstallWritesCodexFilesAndASecondKitAddsItsBlock) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteDemoKits(kits);
  const std::string user = "model = \"o3\"\n# my settings\n[tui]\nnotifications = true\n";
  WriteFile(proj + "/.codex/config.toml", user);
  RunOptions opts;
  opts.cwd = proj;

  RunResult r = RunZv(home.home(), Install("demo", kits, {"--json"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  zv::json::Value env = zv::json::Decode(r.out).value_or(zv::json::Value());
  const zv::json::Value* data = env.Get("data");
  ASSERT_NE(data, nullptr) << r.out;
  EXPECT_EQ(data->Get("scope")->as_string(), "project");

  const std::string codex = proj + "/.codex";
  const std::string life = proj + "/.zolvane/adapters/codex/demo";
  // The agent file: the per-agent table beats the haiku tier.
  EXPECT_EQ(ReadFile(codex + "/agents/planner.toml"),
            std::string("name = \"planner\"\ndescription = \"Plans the work\"\nmodel = "
                        "\"gpt-6.2-sol\"\nmodel_reasoning_effort = \"medium\"\n"
                        "developer_instructions = '''\nPlan the work.\n\n'''\n"));
  EXPECT_EQ(ModeOf(codex + "/agents/planner.toml"), 0600u);
  EXPECT_EQ(ModeOf(codex + "/agents"), 0750u);
  // The user's lines byte for byte, then one blank line and the kit's block.
  EXPECT_EQ(ReadFile(codex + "/config.toml"), user + "\n" + AgentsBlock("demo", "planner"));
  // Rules: the kit's block at the end of the project's .codex/AGENTS.md,
  // reported as kept but not read by Codex.
  const std::string agents_md = ReadFile(codex + "/AGENTS.md");
  EXPECT_TRUE(Contains(agents_md, "<!-- zv-managed-rules-demo-start -->\n")) << agents_md;
  EXPECT_TRUE(EndsWith(agents_md, "<!-- zv-managed-rules-demo-end -->\n")) << agents_md;
  EXPECT_TRUE(Contains(agents_md, "Be terse in demo.")) << agents_md;
  // The skill, flat in the project's .agents/skills, and its records.
  EXPECT_EQ(ReadFile(proj + "/.agents/skills/hello/SKILL.md"), kHelloSkill);
  const std::string paths = ReadFile(life + "/.zolvane/native-skill-paths.json");
  EXPECT_TRUE(Contains(paths, "\"" + proj + "/.agents/skills/hello/SKILL.md\"")) << paths;
  EXPECT_TRUE(Contains(paths, "\"" + codex + "/agents/planner.toml\"")) << paths;
  const std::string hashes = ReadFile(life + "/.zolvane/native-skill-hashes.json");
  EXPECT_TRUE(Contains(hashes, proj + "/.agents/skills/hello/SKILL.md")) << hashes;
  // The command has no Codex surface: kept beside the install.
  EXPECT_EQ(ReadFile(life + "/.zolvane/commands/ship.md"), "Ship it.\n");
  EXPECT_TRUE(Contains(r.out, "command(s) sidecar-preserved")) << r.out;
  // The project's plugin package and its local marketplace.
  const std::string plugin = ReadFile(life + "/.codex-plugin/plugin.json");
  EXPECT_TRUE(Contains(plugin, "\"name\": \"zv-demo\"")) << plugin;
  const std::string market = ReadFile(proj + "/.agents/plugins/marketplace.json");
  EXPECT_TRUE(Contains(market, "zv-demo")) << market;
  // The install manifest of the kit, and the rules' notice.
  const std::string manifest = ReadFile(life + "/.zolvane/install-manifest.json");
  EXPECT_TRUE(Contains(manifest, "\"runtime\": \"codex\"")) << manifest;
  EXPECT_TRUE(Contains(manifest, "\"scope\": \"project\"")) << manifest;
  EXPECT_TRUE(Contains(r.out, "are preserved-not-active: Codex does not read AGENTS.md")) << r.out;

  // A second kit adds its own block after the first and leaves it as it was.
  RunResult second = RunZv(home.home(), Install("extra", kits), opts);
  ASSERT_EQ(second.exit_code, 0) << second.err << second.out;
  EXPECT_EQ(ReadFile(codex + "/config.toml"), user + "\n" + AgentsBlock("demo", "planner") + "\n" +
                                                  AgentsBlock("extra", "code-reviewer"));
  EXPECT_TRUE(fs::exists(codex + "/agents/code-reviewer.toml"));
  EXPECT_EQ(ReadFile(proj + "/.agents/skills/hello/SKILL.md"), kHelloSkill);
  EXPECT_TRUE(fs::exists(proj + "/.agents/skills/tidy/SKILL.md"));
}

TEST(ZvKitInstallCodex, GlobalInstallWritesTheCodexHomeWithoutAPluginPackage) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteDemoKits(kits);
  RunOptions opts;
  opts.cwd = work.path();
  RunResult r = RunZv(home.home(), Install("demo", kits, {"--global"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  const std::string codex = home.home() + "/.codex";
  const std::string life = home.zolvane_home() + "/adapters/codex/demo";
  // The kit's agents block, then the agent runtime's registration.
  const std::string runtime =
      "\n# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.zv-agent-runtime]\ncommand = "
      "\"zv\"\nargs = [\"codex-agent-runtime\", \"serve\"]\nenabled = true\n"
      "startup_timeout_sec = 10\ntool_timeout_sec = 600\n# --- zv-managed-mcp-runtime-end ---\n";
  EXPECT_EQ(ReadFile(codex + "/config.toml"), AgentsBlock("demo", "planner") + runtime);
  EXPECT_TRUE(Contains(r.out + r.err, "registered Codex MCP runtime in " + codex + "/config.toml"))
      << r.out << r.err;
  EXPECT_TRUE(fs::exists(codex + "/agents/planner.toml"));
  EXPECT_TRUE(EndsWith(ReadFile(codex + "/AGENTS.md"), "<!-- zv-managed-rules-demo-end -->\n"));
  EXPECT_EQ(ReadFile(home.home() + "/.agents/skills/hello/SKILL.md"), kHelloSkill);
  EXPECT_TRUE(fs::exists(life + "/.zolvane/native-skill-paths.json"));
  EXPECT_FALSE(fs::exists(life + "/.codex-plugin"));
  EXPECT_FALSE(fs::exists(work.Join(".codex")));
  EXPECT_FALSE(fs::exists(work.Join(".agents")));

  RunResult second = RunZv(home.home(), Install("extra", kits, {"--global"}), opts);
  ASSERT_EQ(second.exit_code, 0) << second.err << second.out;
  EXPECT_EQ(ReadFile(codex + "/config.toml"), AgentsBlock("demo", "planner") + runtime + "\n" +
                                                  AgentsBlock("extra", "code-reviewer"));
  EXPECT_FALSE(Contains(second.out + second.err, "registered Codex MCP runtime"));
}

// A Codex failure in a two-runtime install rolls both back: the Claude Code
// files written first, the Codex files and the lifecycle folders are as
// they were, byte for byte and mode for mode.
TEST(ZvKitInstallCodex, ACodexFailureLeavesBothRuntimesAsTheyWere) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteDemoKits(kits);
  WriteFile(proj + "/.codex/config.toml", "model = \"o3\"\n[tui\n");
  WriteFile(proj + "/.claude/settings.json", "{\"theme\": \"dark\"}\n");
  WriteFile(proj + "/.agents/skills/mine/SKILL.md", "mine\n");
  fs::create_directories(home.zolvane_home());
  const auto before = Contents({proj, home.home()});
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(),
                      {"kit", "install", "demo", "--target", "claude-code,codex", "--local",
                       "--kits-dir", kits},
                      opts);
  EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
  // The user's file is named with its line and problem.
  EXPECT_TRUE(Contains(r.err, "init: emit target \"codex\" failed: codex: your Codex config " +
                                  proj + "/.codex/config.toml is not valid TOML (line 2, "))
      << r.err;
  auto now = Contents({proj, home.home()});
  now.erase(home.zolvane_home() + "/locks");
  EXPECT_EQ(now, before);
}

// What the install did not write is kept and reported, never overwritten.
TEST(ZvKitInstallCodex, UserAndSiblingFilesAreKeptAndReported) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteDemoKits(kits);
  // A skill the sibling kit ships too, and zv-team, which Codex cannot run.
  WriteKit(kits, "sib", "advisor", "---\nname: advisor\n---\nAdvise.\n", "shared", {"also"});
  WriteKit(kits, "demo", "planner", kPlannerSource, "hello", {"shared", "also", "zv-team"});
  fs::create_directories(proj);
  RunOptions opts;
  opts.cwd = proj;

  // The sibling kit owns .agents/skills/shared first.
  ASSERT_EQ(RunZv(home.home(), Install("sib", kits), opts).exit_code, 0);
  const std::string sibling = ReadFile(proj + "/.agents/skills/shared/SKILL.md");
  // An untracked file where the kit's skill goes, an edited copy of the
  // sibling's, a user table for the kit's agent, and an edited zv-team
  // leftover.
  WriteFile(proj + "/.agents/skills/hello/SKILL.md", "my own hello\n");
  WriteFile(proj + "/.agents/skills/also/SKILL.md", "my edit\n");
  const std::string user_cfg = ReadFile(proj + "/.codex/config.toml");
  WriteFile(proj + "/.codex/config.toml",
            "[agents.planner]\nconfig_file = \"agents/other.toml\"\n\n" + user_cfg);
  WriteFile(proj + "/.agents/skills/zv-team/SKILL.md", "edited team\n");

  RunResult r = RunZv(home.home(), Install("demo", kits, {"--json"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(proj + "/.agents/skills/hello/SKILL.md"), "my own hello\n");
  EXPECT_EQ(ReadFile(proj + "/.agents/skills/shared/SKILL.md"), sibling);
  EXPECT_EQ(ReadFile(proj + "/.agents/skills/also/SKILL.md"), "my edit\n");
  EXPECT_EQ(ReadFile(proj + "/.agents/skills/zv-team/SKILL.md"), "edited team\n");
  const std::string cfg = ReadFile(proj + "/.codex/config.toml");
  EXPECT_EQ(cfg.rfind("[agents.planner]\nconfig_file = \"agents/other.toml\"\n", 0), 0u) << cfg;
  EXPECT_FALSE(Contains(cfg, "zv-managed-agents-demo-start")) << cfg;
  const std::string all = r.out + r.err;
  EXPECT_TRUE(Contains(all, "preserving untracked skill file \\\"" + proj +
                                "/.agents/skills/hello/SKILL.md")) << all;
  EXPECT_TRUE(Contains(all, "preserving untracked skill file \\\"" + proj +
                                "/.agents/skills/also/SKILL.md")) << all;
  EXPECT_TRUE(Contains(all, "deferring to sibling-owned skill file")) << all;
  EXPECT_TRUE(Contains(all, "preserved existing [agents.<slug>] config entry for 1 agent(s)"))
      << all;
  EXPECT_TRUE(Contains(all, "Codex cannot run skill \\\"zv-team\\\"")) << all;
  EXPECT_TRUE(Contains(all, "excluded skill \\\"zv-team\\\"")) << all;
}

// A project whose .codex is the user's Codex home (here: the home folder
// itself) is refused as a route onto the user-level install, exit 6, before
// anything is written.
TEST(ZvKitInstallCodex, AProjectThatIsTheCodexHomeIsRefused) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteDemoKits(kits);
  fs::create_directories(home.zolvane_home());
  const auto before = Contents({home.home()});
  RunOptions opts;
  opts.cwd = home.home();
  RunResult r = RunZv(home.home(), Install("demo", kits), opts);
  EXPECT_EQ(r.exit_code, 6) << r.err << r.out;
  EXPECT_TRUE(Contains(r.err, "project route resolves to the user-level install: project Codex "
                              "runtime is the user Codex home: project directory " +
                                  home.home() + " is your home directory"))
      << r.err;
  auto now = Contents({home.home()});
  now.erase(home.zolvane_home() + "/locks");
  EXPECT_EQ(now, before);
}

const char* kGuardScript = "#!/usr/bin/env node\nprocess.exit(0);\n";

// The demo kit with a PreToolUse hook on Bash and Read that runs a node
// script, and a runnable script its hooks use.
void AddHooks(const std::string& kits, const std::string& kit = "demo",
              const std::string& script = kGuardScript) {
  const std::string k = kits + "/" + kit;
  WriteFile(k + "/kit.yaml", ReadFile(k + "/kit.yaml") +
                                 "  hooks:\n    - {path: hooks/hooks.json}\n"
                                 "    - {path: hooks/guard.cjs}\n"
                                 "  scripts:\n    - {path: scripts/lib/gc.cjs}\n");
  WriteFile(k + "/hooks/hooks.json",
            "{\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Bash|Read\",\"hooks\":[{\"type\":"
            "\"command\",\"command\":\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/"
            "guard.cjs\"],\"timeout\":30}]}]}}");
  WriteFile(k + "/hooks/guard.cjs", script);
  WriteFile(k + "/scripts/lib/gc.cjs", "module.exports = {};\n");
}

struct HookScope {
  const char* label;
  bool global;
};
const HookScope kHookScopes[] = {{"project", false}, {"global", true}};

// Where one scope's install keeps Codex files and its records.
struct CodexPlaces {
  std::string codex;    // the Codex root
  std::string records;  // the folder of the kits' lifecycle folders
};
CodexPlaces PlacesOf(const ScopedHome& home, const std::string& proj, bool global) {
  if (global) return {home.home() + "/.codex", home.zolvane_home() + "/adapters/codex"};
  return {proj + "/.codex", proj + "/.zolvane/adapters/codex"};
}

std::vector<std::string> ScopeArgs(bool global, std::vector<std::string> more = {}) {
  if (global) more.insert(more.begin(), "--global");
  return more;
}

// A kit with hooks goes into a project's .codex and the Codex home: the
// narrowed matcher, scripts 0750 and claimed, the origin recorded once, the
// trust notice; a forced rerun changes none of the records and says nothing
// about trust.
TEST(ZvKitInstallCodex, HookKitsInstallWithClaimsAndARerunChangesNothing) {
  for (const HookScope& scope : kHookScopes) {
    SCOPED_TRACE(scope.label);
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    const std::string proj = work.Join("proj");
    WriteDemoKits(kits);
    AddHooks(kits);
    fs::create_directories(proj);
    RunOptions opts;
    opts.cwd = proj;
    RunResult r = RunZv(home.home(), Install("demo", kits, ScopeArgs(scope.global)), opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const CodexPlaces at = PlacesOf(home, proj, scope.global);
    const std::string script = at.codex + "/hooks/guard.cjs";
    const std::string runnable = at.codex + "/scripts/lib/gc.cjs";
    EXPECT_EQ(ReadFile(script), kGuardScript);
    EXPECT_EQ(ModeOf(script), 0750u);
    EXPECT_EQ(ModeOf(runnable), 0640u);
    const std::string hooks = ReadFile(at.codex + "/hooks.json");
    EXPECT_TRUE(Contains(hooks, "\"matcher\": \"Bash\"")) << hooks;
    // A project's command names the script below wherever the project is.
    EXPECT_TRUE(Contains(hooks, scope.global ? "node '" + script + "'"
                                             : std::string("node \\\"$d/.codex/hooks/guard.cjs\\\"")))
        << hooks;
    auto index = zv::json::Decode(ReadFile(at.records + "/demo/codex-ownership.json"));
    ASSERT_TRUE(index.ok());
    std::vector<std::string> paths;
    for (const auto& p : index->Get("paths")->as_array()) paths.push_back(p.as_string());
    EXPECT_EQ(paths, (std::vector<std::string>{script, runnable}));
    EXPECT_EQ(index->Get("hook_ids")->as_array().size(), 1u);
    EXPECT_EQ(ReadFile(at.records + "/codex-hooks-origin.json"),
              "{\n  \"version\": 1,\n  \"origin\": \"zolvane-created\"\n}\n");
    EXPECT_TRUE(Contains(r.err + r.out, "run `/hooks` and trust the Zolvane entries")) << r.err;
    EXPECT_TRUE(Contains(r.err + r.out, "1 hook matcher(s) narrowed/dropped")) << r.err;

    const std::string hooks_before = ReadFile(at.codex + "/hooks.json");
    const std::string index_before = ReadFile(at.records + "/demo/codex-ownership.json");
    RunResult again =
        RunZv(home.home(), Install("demo", kits, ScopeArgs(scope.global, {"--force"})), opts);
    ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
    EXPECT_EQ(ReadFile(at.codex + "/hooks.json"), hooks_before);
    EXPECT_EQ(ReadFile(at.records + "/demo/codex-ownership.json"), index_before);
    EXPECT_FALSE(Contains(again.err + again.out, "run `/hooks`")) << again.err;
  }
}

// What the ladder keeps: a script the user edited after the install, one
// that stood there with the kit's bytes before zv ever claimed it, and one
// another kit owns with other bytes; each with its warning. Two kits that
// register the same hook both update it.
TEST(ZvKitInstallCodex, TheLadderKeepsWhatIsNotTheKitsToReplace) {
  for (const HookScope& scope : kHookScopes) {
    SCOPED_TRACE(scope.label);
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    const std::string proj = work.Join("proj");
    WriteDemoKits(kits);
    AddHooks(kits);
    fs::create_directories(proj);
    const CodexPlaces at = PlacesOf(home, proj, scope.global);
    const std::string script = at.codex + "/hooks/guard.cjs";
    RunOptions opts;
    opts.cwd = proj;

    // Identical bytes that no install claims stay the user's.
    WriteFile(script, kGuardScript);
    RunResult identical = RunZv(home.home(), Install("demo", kits, ScopeArgs(scope.global)), opts);
    ASSERT_EQ(identical.exit_code, 0) << identical.err;
    EXPECT_TRUE(Contains(identical.err + identical.out,
                         "preserving unowned hook script \"" + script +
                             "\" (identical content is not claimed without prior ownership)"))
        << identical.err;

    // Once claimed, a user's edit is kept.
    fs::remove(script);
    ASSERT_EQ(RunZv(home.home(), Install("demo", kits, ScopeArgs(scope.global, {"--force"})), opts)
                  .exit_code,
              0);
    WriteFile(script, "// mine\n");
    RunResult edited =
        RunZv(home.home(), Install("demo", kits, ScopeArgs(scope.global, {"--force"})), opts);
    ASSERT_EQ(edited.exit_code, 0) << edited.err;
    EXPECT_TRUE(Contains(edited.err + edited.out, "preserving modified hook script \"" + script + "\""))
        << edited.err;
    EXPECT_EQ(ReadFile(script), "// mine\n");

    // Another kit's own version of the same script stays that kit's.
    fs::remove(script);
    ASSERT_EQ(RunZv(home.home(), Install("demo", kits, ScopeArgs(scope.global, {"--force"})), opts)
                  .exit_code,
              0);
    AddHooks(kits, "extra", "#!/usr/bin/env node\n// extra's guard\n");
    RunResult sibling = RunZv(home.home(), Install("extra", kits, ScopeArgs(scope.global)), opts);
    EXPECT_EQ(ReadFile(script), kGuardScript);
    EXPECT_TRUE(Contains(sibling.err + sibling.out,
                         "preserving hook script \"" + script +
                             "\": it is owned by another installed kit with different content"))
        << sibling.err;
  }
}

// Two kits that ship the same hook share its registration and its script,
// and a new release of both updates them instead of blocking each other.
TEST(ZvKitInstallCodex, KitsSharingAHookBothUpdateIt) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteDemoKits(kits);
  AddHooks(kits);
  AddHooks(kits, "extra");
  ASSERT_EQ(RunZv(home.home(), Install("demo", kits, {"--global"})).exit_code, 0);
  RunResult second = RunZv(home.home(), Install("extra", kits, {"--global"}));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(Contains(second.err + second.out, "preserving")) << second.err;
  for (const char* kit : {"demo", "extra"}) {
    const std::string manifest = kits + "/" + kit + "/hooks/hooks.json";
    std::string text = ReadFile(manifest);
    text.replace(text.find("\"timeout\":30"), 12, "\"timeout\":60");
    WriteFile(manifest, text);
  }
  for (const char* kit : {"demo", "extra"}) {
    SCOPED_TRACE(kit);
    RunResult r = RunZv(home.home(), Install(kit, kits, {"--global", "--force"}));
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }
  const std::string hooks = ReadFile(home.home() + "/.codex/hooks.json");
  EXPECT_TRUE(Contains(hooks, "\"timeout\": 60")) << hooks;
  EXPECT_FALSE(Contains(hooks, "\"timeout\": 30")) << hooks;
  for (const char* kit : {"demo", "extra"})
    EXPECT_TRUE(Contains(ReadFile(home.zolvane_home() + "/adapters/codex/" + std::string(kit) +
                                  "/codex-ownership.json"),
                         "hook_hashes"))
        << kit;
}

// Inputs an install must not write over: malformed hooks.json shapes, and
// a hooks folder that is a link anywhere but the user's own ~/.codex/hooks.
TEST(ZvKitInstallCodex, HookInstallsRefuseWhatTheyCannotMergeWithNothingWritten) {
  struct Case {
    const char* label;
    std::function<void(const ScopedHome&, const std::string&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"hooks not an object",
       [](const ScopedHome& h, const std::string&) {
         WriteFile(h.home() + "/.codex/hooks.json", "{\"hooks\": []}");
       },
       "codex hooks: \"hooks\": expected object"},
      {"event not a list",
       [](const ScopedHome& h, const std::string&) {
         WriteFile(h.home() + "/.codex/hooks.json", "{\"hooks\": {\"Stop\": {}}}");
       },
       "codex hooks: event \"Stop\": expected array"},
      {"not JSON",
       [](const ScopedHome& h, const std::string&) {
         WriteFile(h.home() + "/.codex/hooks.json", "{");
       },
       "codex hooks: parse \""},
      // ~/.codex/hooks is where a link would have to lead; as a link itself
      // it leads to no real folder of the user's Codex home.
      {"hooks folder linked elsewhere",
       [](const ScopedHome& h, const std::string& work) {
         fs::create_directories(work + "/elsewhere");
         fs::create_directories(h.home() + "/.codex");
         fs::create_symlink(work + "/elsewhere", h.home() + "/.codex/hooks");
       },
       "/.codex/hooks does not target a real directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    WriteDemoKits(kits);
    AddHooks(kits);
    fs::create_directories(home.zolvane_home());
    c.setup(home, work.path());
    // The emit log is the run's diagnostic record, not install content.
    auto contents = [&] {
      auto m = Contents({home.home(), work.Join("elsewhere")});
      m.erase(home.zolvane_home() + "/locks");
      for (auto it = m.begin(); it != m.end();)
        it = it->first.rfind(home.zolvane_home() + "/logs", 0) == 0 ? m.erase(it) : std::next(it);
      return m;
    };
    auto before = contents();
    RunResult r = RunZv(home.home(), Install("demo", kits, {"--global"}));
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(contents(), before);
  }
}

// An account home whose agents folder links into ~/.codex, which the run
// did not switch to (its hooks folder is its own): refused before anything
// is written, with the command that writes the canonical home instead.
TEST(ZvKitInstallCodex, ALinkedAgentsFolderIsRefusedWithTheRerunCommand) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteDemoKits(kits);
  const std::string account = work.Join("account");
  fs::create_directories(home.home() + "/.codex/agents");
  fs::create_directories(account + "/hooks");
  fs::create_symlink(home.home() + "/.codex/agents", account + "/agents");
  fs::create_directories(home.zolvane_home());
  auto before = Contents({home.home(), account});
  before.erase(home.zolvane_home() + "/locks");
  RunOptions opts;
  opts.env["CODEX_HOME"] = account;
  RunResult r = RunZv(home.home(), Install("demo", kits, {"--global"}), opts);
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.err, account + "/agents is a link to " + home.home() + "/.codex/agents"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "run `CODEX_HOME=~/.codex zv kit install demo --target codex "
                              "--global` to write into " + home.home() + "/.codex"))
      << r.err;
  auto now = Contents({home.home(), account});
  now.erase(home.zolvane_home() + "/locks");
  EXPECT_EQ(now, before);
}

// A project copied elsewhere and installed again holds each registration
// once, and none names the old location.
TEST(ZvKitInstallCodex, ACopiedProjectHoldsEachHookOnce) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteDemoKits(kits);
  AddHooks(kits);
  const std::string old_proj = work.Join("old");
  const std::string new_proj = work.Join("new");
  fs::create_directories(old_proj);
  RunOptions opts;
  opts.cwd = old_proj;
  ASSERT_EQ(RunZv(home.home(), Install("demo", kits), opts).exit_code, 0);
  fs::copy(old_proj, new_proj, fs::copy_options::recursive);
  opts.cwd = new_proj;
  RunResult r = RunZv(home.home(), Install("demo", kits, {"--force"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string hooks = ReadFile(new_proj + "/.codex/hooks.json");
  EXPECT_FALSE(Contains(hooks, old_proj)) << hooks;
  auto doc = zv::json::Decode(hooks);
  ASSERT_TRUE(doc.ok());
  const auto& groups = doc->Get("hooks")->Get("PreToolUse")->as_array();
  ASSERT_EQ(groups.size(), 1u) << hooks;
  EXPECT_EQ(groups[0].Get("hooks")->as_array().size(), 1u) << hooks;
}

// The pinned codex loads what a global and a project install wrote: its
// strict configuration check passes over both config.toml files, the kits'
// agent roles are offered with their models, their skills are listed, and
// the global AGENTS.md block is in the instructions (the project's
// .codex/AGENTS.md is not read by Codex, as the install says).
TEST(ZvKitInstallCodex, PinnedCodexLoadsWhatTheInstallsWrote) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  zv::testing::ScopedEnv env;
  env.Set("TMPDIR", zv::testing::CodexHomesBase());
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteDemoKits(kits);
  fs::create_directories(proj);

  zv::testing::RegistryStandin api(zv::testing::CodexResponsesStandin());
  const std::string user =
      zv::testing::CodexStandinProvider(api.url()) + "\n[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n";
  WriteFile(home.home() + "/.codex/config.toml", user);

  RunOptions opts;
  opts.cwd = proj;
  RunResult g = RunZv(home.home(), Install("demo", kits, {"--global"}), opts);
  ASSERT_EQ(g.exit_code, 0) << g.err << g.out;
  RunResult p = RunZv(home.home(), Install("extra", kits), opts);
  ASSERT_EQ(p.exit_code, 0) << p.err << p.out;
  // The user's lines, the kit's agents, and the agent runtime the global
  // install registered, which Codex starts from its PATH.
  const std::string config = ReadFile(home.home() + "/.codex/config.toml");
  ASSERT_EQ(config.rfind(user + "\n" + AgentsBlock("demo", "planner"), 0), 0u) << config;
  ASSERT_NE(config.find("[mcp_servers.zv-agent-runtime]\ncommand = \"zv\"\n"), std::string::npos)
      << config;
  fs::create_directories(work.Join("bin"));
  fs::create_symlink(zv::testing::ZvBinary(), work.Join("bin/zv"));

  RunOptions run;
  run.program = codex;
  run.cwd = proj;
  run.env["PATH"] = work.Join("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  run.env["ZV_STANDIN_KEY"] = "test";
  run.timeout_seconds = 120;
  RunResult r = RunZv(home.home(), {"exec", "--strict-config", "--skip-git-repo-check", "hi"}, run);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  std::string offered;
  for (const auto& req : api.requests())
    if (req.path == "/v1/responses") offered += zv::testing::CodexOfferedText(req.body);
  ASSERT_FALSE(offered.empty()) << r.err;
  for (const std::string& want :
       {std::string("planner: {"), std::string("code-reviewer: {"),
        std::string("This role's model is set to `gpt-6.2-sol` and its reasoning effort is set to "
                    "`medium`"),
        std::string("- hello: (file: "), std::string("- tidy: (file: "),
        std::string("Be terse in demo.")})
    EXPECT_TRUE(Contains(offered, want)) << want;
  EXPECT_FALSE(Contains(offered, "Be terse in extra.")) << "the project's .codex/AGENTS.md";
}

// A configured tier reaches the Codex role file and the agent model state;
// a hand edit of the model line then survives a forced reinstall with the
// kept-edit warning, and the pinned codex offers the role with that model.
TEST(ZvKitInstallCodex, AConfiguredTierIsWrittenAndAHandEditedModelSurvivesForce) {
  const std::string codex_bin = zv::testing::CodexProgram();
  zv::testing::ScopedEnv env;
  env.Set("TMPDIR", zv::testing::CodexHomesBase());
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  // An agent alone: what the forced reinstall has to keep is its model.
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n  agents:\n"
            "    - {path: agents/strategist.md}\n");
  WriteFile(kits + "/demo/agents/strategist.md",
            "---\nname: strategist\ndescription: Plans strategy\nmodel: opus\n---\nThink.\n");
  WriteFile(home.zolvane_home() + "/config.yaml", "agent_models:\n  codex:\n    opus: gpt-5.5\n");
  zv::testing::RegistryStandin api(zv::testing::CodexResponsesStandin(false));
  const std::string user =
      zv::testing::CodexStandinProvider(api.url()) + "\n[projects.\"" + work.path() + "\"]\ntrust_level = \"trusted\"\n";
  WriteFile(home.home() + "/.codex/config.toml", user);
  RunOptions opts;
  opts.cwd = work.path();
  RunResult r = RunZv(home.home(), Install("demo", kits, {"--global"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string role = home.home() + "/.codex/agents/strategist.toml";
  std::string text = ReadFile(role);
  EXPECT_TRUE(Contains(text, "description = \"Plans strategy\"\nmodel = \"gpt-5.5\"\n")) << text;
  auto state = zv::json::Decode(
      ReadFile(home.zolvane_home() + "/state/agent-models/codex/global.json"));
  ASSERT_TRUE(state.ok());
  const zv::json::Value* rec = state->Get("records")->Get(role);
  ASSERT_NE(rec, nullptr) << zv::json::Encode(*state);
  EXPECT_EQ(rec->Get("emitted_fields")->GetString("model"), "gpt-5.5");
  EXPECT_EQ(rec->Get("kit_tier")->as_string(), "opus");
  EXPECT_EQ(rec->Get("owner")->GetString("key"), role);

  const size_t at = text.find("gpt-5.5\"");
  text.replace(at, 7, "gpt-5.5-mini");
  WriteFile(role, text);
  RunResult again = RunZv(home.home(), Install("demo", kits, {"--global", "--force"}), opts);
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  EXPECT_TRUE(Contains(again.err + again.out,
                       "codex: agent \"strategist\" keeps model gpt-5.5-mini edited in the runtime "
                       "while config resolves to gpt-5.5; `zv agents model adopt strategist "
                       "--runtime codex` records it in config"))
      << again.err << again.out;
  EXPECT_EQ(ReadFile(role), text);

  if (codex_bin.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  RunOptions run;
  run.program = codex_bin;
  run.cwd = work.path();
  run.env["ZV_STANDIN_KEY"] = "test";
  run.timeout_seconds = 120;
  RunResult ex = RunZv(home.home(), {"exec", "--strict-config", "--skip-git-repo-check", "hi"}, run);
  std::string offered;
  for (const auto& req : api.requests())
    if (req.path == "/v1/responses") offered += zv::testing::CodexOfferedText(req.body);
  ASSERT_FALSE(offered.empty()) << ex.err;
  EXPECT_TRUE(Contains(offered, "This role's model is set to `gpt-5.5-mini`")) << offered;
}

// Asks the pinned codex's app server (over its standard input and output,
// offline) which hooks it loads for cwd: the one answer to "hooks/list".
std::string CodexHooksList(const std::string& codex, const std::string& home,
                           const std::string& cwd) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    const std::string h = "HOME=" + home, ch = "CODEX_HOME=" + home + "/.codex";
    const std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    char* envp[] = {const_cast<char*>(h.c_str()), const_cast<char*>(ch.c_str()),
                    const_cast<char*>(path.c_str()), nullptr};
    char* argv[] = {const_cast<char*>(codex.c_str()), const_cast<char*>("app-server"), nullptr};
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(codex.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string requests =
      "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"zv-test\","
      "\"version\":\"1\"}}}\n{\"method\":\"initialized\"}\n{\"id\":2,\"method\":\"hooks/list\","
      "\"params\":{\"cwds\":[" + zv::json::Quote(cwd) + "]}}\n";
  if (::write(in[1], requests.data(), requests.size()) < 0) return "";
  std::string buf, answer;
  char chunk[4096];
  // The answer is the line with id 2; the poll bound only guards against a
  // codex that never answers.
  while (answer.empty()) {
    struct pollfd pfd = {out[0], POLLIN, 0};
    if (::poll(&pfd, 1, 120000) <= 0) break;
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.rfind("{\"id\":2,", 0) == 0) answer = line;
    }
  }
  // End of input ends the server; its output closes when it has gone.
  ::close(in[1]);
  while (true) {
    struct pollfd pfd = {out[0], POLLIN, 0};
    if (::poll(&pfd, 1, 60000) <= 0 || ::read(out[0], chunk, sizeof chunk) <= 0) break;
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return answer;
}

// The pinned codex reads the hooks.json a global and a project install
// wrote, lists the kit's hook from each with no errors, and keeps them
// untrusted until the user trusts them, as the install's notice says.
TEST(ZvKitInstallCodex, PinnedCodexListsTheInstalledHooksUntrusted) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  zv::testing::ScopedEnv env;
  env.Set("TMPDIR", zv::testing::CodexHomesBase());
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteDemoKits(kits);
  AddHooks(kits);
  AddHooks(kits, "extra");
  fs::create_directories(proj);
  // Codex finds a project's .codex from the repository the folder is in.
  RunOptions git;
  git.cwd = proj;
  git.program = "/usr/bin/git";
  ASSERT_EQ(RunZv(home.home(), {"init", "-q", "."}, git).exit_code, 0);
  WriteFile(home.home() + "/.codex/config.toml",
            "[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n");
  RunOptions opts;
  opts.cwd = proj;
  RunResult g = RunZv(home.home(), Install("demo", kits, {"--global"}), opts);
  ASSERT_EQ(g.exit_code, 0) << g.err << g.out;
  RunResult p = RunZv(home.home(), Install("extra", kits), opts);
  ASSERT_EQ(p.exit_code, 0) << p.err << p.out;

  const std::string answer = CodexHooksList(codex, home.home(), proj);
  ASSERT_FALSE(answer.empty());
  auto doc = zv::json::Decode(answer);
  ASSERT_TRUE(doc.ok()) << answer;
  const auto& entry = doc->Get("result")->Get("data")->as_array().at(0);
  EXPECT_TRUE(entry.Get("errors")->as_array().empty()) << answer;
  std::map<std::string, std::string> seen;  // source -> command
  for (const auto& h : entry.Get("hooks")->as_array()) {
    EXPECT_EQ(h.GetString("eventName"), "preToolUse") << answer;
    EXPECT_EQ(h.GetString("matcher"), "Bash") << answer;
    EXPECT_EQ(h.GetString("trustStatus"), "untrusted") << answer;
    seen[h.GetString("source")] = h.GetString("command");
  }
  EXPECT_EQ(seen["user"], "node '" + home.home() + "/.codex/hooks/guard.cjs'") << answer;
  // A project's command finds the project from where Codex runs it.
  EXPECT_EQ(seen["project"],
            "d=\"$PWD\"; while [ \"$d\" != / ] && [ ! -e \"$d/.codex/hooks/guard.cjs\" ]; do "
            "d=\"$(dirname \"$d\")\"; done; node \"$d/.codex/hooks/guard.cjs\"")
      << answer;
}

}  // namespace

