// Black-box tests of `zv kit install --target codex`: what a project and a
// global install write into Codex, what the pinned codex program then loads,
// that a failing Codex install leaves every runtime as it was, and what is
// kept and reported instead of overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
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

std::string AgentsBlock(const std::string& kit, const std::string& key) {
  return "# --- zv-managed-agents-" + kit + "-start ---\n[agents." + key +
         "]\ndescription = \"" + key + "\"\nconfig_file = \"agents/" + key +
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
            std::string("name = \"planner\"\ndescription = \"planner\"\nmodel = \"gpt-6.2-sol\"\n"
                        "model_reasoning_effort = \"medium\"\ndeveloper_instructions = '''\n") +
                kPlannerSource + "\n'''\n");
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
  EXPECT_EQ(ReadFile(codex + "/config.toml"), AgentsBlock("demo", "planner"));
  EXPECT_TRUE(fs::exists(codex + "/agents/planner.toml"));
  EXPECT_TRUE(EndsWith(ReadFile(codex + "/AGENTS.md"), "<!-- zv-managed-rules-demo-end -->\n"));
  EXPECT_EQ(ReadFile(home.home() + "/.agents/skills/hello/SKILL.md"), kHelloSkill);
  EXPECT_TRUE(fs::exists(life + "/.zolvane/native-skill-paths.json"));
  EXPECT_FALSE(fs::exists(life + "/.codex-plugin"));
  EXPECT_FALSE(fs::exists(work.Join(".codex")));
  EXPECT_FALSE(fs::exists(work.Join(".agents")));

  RunResult second = RunZv(home.home(), Install("extra", kits, {"--global"}), opts);
  ASSERT_EQ(second.exit_code, 0) << second.err << second.out;
  EXPECT_EQ(ReadFile(codex + "/config.toml"),
            AgentsBlock("demo", "planner") + "\n" + AgentsBlock("extra", "code-reviewer"));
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
  EXPECT_TRUE(Contains(r.err, "init: emit target \"codex\" failed: codex emitter: existing "
                              "config.toml is malformed before agent merge: " +
                                  proj + "/.codex/config.toml is invalid TOML"))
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

// A kit whose hooks Codex would run is not installed into Codex yet.
TEST(ZvKitInstallCodex, AKitWithCodexHooksIsRefusedBeforeAnyWrite) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteDemoKits(kits);
  WriteFile(kits + "/demo/kit.yaml",
            ReadFile(kits + "/demo/kit.yaml") + "  hooks:\n    - {path: hooks/hooks.json}\n");
  WriteFile(kits + "/demo/hooks/hooks.json",
            "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"true\"}]}]}}");
  fs::create_directories(proj);
  fs::create_directories(home.zolvane_home());
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    auto before = Contents({proj, home.home()});
    before.erase(home.zolvane_home() + "/locks");
    RunOptions opts;
    opts.cwd = proj;
    RunResult r = RunZv(home.home(),
                        Install("demo", kits, global ? std::vector<std::string>{"--global"}
                                                     : std::vector<std::string>{}),
                        opts);
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_TRUE(Contains(r.err, "kit \"demo\" has 1 hook handler(s) Codex would run")) << r.err;
    auto now = Contents({proj, home.home()});
    now.erase(home.zolvane_home() + "/locks");
    EXPECT_EQ(now, before);
  }
}

// The homes the real codex program is pointed at lie outside the system
// temporary folder, where codex refuses part of its set-up.
std::string CodexHomesBase() {
  const std::string base = fs::path(zv::testing::ZvBinary()).parent_path().string() + "/codex-homes";
  fs::create_directories(base);
  return base;
}

// The text of every request field of the Responses API that names what the
// model is offered: the tools (agent roles among them) and the input (the
// skills list and the AGENTS.md instructions).
std::string OfferedText(const std::string& body) {
  auto doc = zv::json::Decode(body);
  if (!doc.ok()) return "";
  std::string out;
  for (const char* key : {"tools", "input"})
    if (const zv::json::Value* v = doc->Get(key)) out += zv::json::Encode(*v) + "\n";
  return out;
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
  env.Set("TMPDIR", CodexHomesBase());
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteDemoKits(kits);
  fs::create_directories(proj);

  zv::testing::RegistryStandin api([](const zv::testing::StandinRequest& req) {
    zv::testing::StandinResponse resp;
    if (req.method != "POST" || req.path != "/v1/responses") {
      resp.status = 404;
      return resp;
    }
    resp.content_type = "text/event-stream";
    for (const char* ev :
         {R"({"type":"response.created","response":{"id":"r1"}})",
          R"({"type":"response.output_item.done","item":{"type":"message","role":"assistant","id":"m1","content":[{"type":"output_text","text":"done"}]}})",
          R"({"type":"response.completed","response":{"id":"r1","usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}}})"}) {
      auto doc = zv::json::Decode(ev);
      resp.body += "event: " + doc->Get("type")->as_string() + "\ndata: " + ev + "\n\n";
    }
    return resp;
  });
  const std::string user =
      "model = \"gpt-6.2-sol\"\nmodel_provider = \"standin\"\n\n[model_providers.standin]\n"
      "name = \"standin\"\nbase_url = \"" + api.url() + "/v1\"\nwire_api = \"responses\"\n"
      "env_key = \"ZV_STANDIN_KEY\"\n\n[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n";
  WriteFile(home.home() + "/.codex/config.toml", user);

  RunOptions opts;
  opts.cwd = proj;
  RunResult g = RunZv(home.home(), Install("demo", kits, {"--global"}), opts);
  ASSERT_EQ(g.exit_code, 0) << g.err << g.out;
  RunResult p = RunZv(home.home(), Install("extra", kits), opts);
  ASSERT_EQ(p.exit_code, 0) << p.err << p.out;
  ASSERT_EQ(ReadFile(home.home() + "/.codex/config.toml"), user + "\n" + AgentsBlock("demo", "planner"));

  RunOptions run;
  run.program = codex;
  run.cwd = proj;
  run.env["ZV_STANDIN_KEY"] = "test";
  run.timeout_seconds = 120;
  RunResult r = RunZv(home.home(), {"exec", "--strict-config", "--skip-git-repo-check", "hi"}, run);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  std::string offered;
  for (const auto& req : api.requests())
    if (req.path == "/v1/responses") offered += OfferedText(req.body);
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
  env.Set("TMPDIR", CodexHomesBase());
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
  zv::testing::RegistryStandin api([](const zv::testing::StandinRequest& req) {
    zv::testing::StandinResponse resp;
    if (req.method != "POST" || req.path != "/v1/responses") {
      resp.status = 404;
      return resp;
    }
    resp.content_type = "text/event-stream";
    for (const char* ev :
         {R"({"type":"response.created","response":{"id":"r1"}})",
          R"({"type":"response.completed","response":{"id":"r1","usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}}})"}) {
      auto doc = zv::json::Decode(ev);
      resp.body += "event: " + doc->Get("type")->as_string() + "\ndata: " + ev + "\n\n";
    }
    return resp;
  });
  const std::string user =
      "model = \"gpt-6.2-sol\"\nmodel_provider = \"standin\"\n\n[model_providers.standin]\n"
      "name = \"standin\"\nbase_url = \"" + api.url() + "/v1\"\nwire_api = \"responses\"\n"
      "env_key = \"ZV_STANDIN_KEY\"\n\n[projects.\"" + work.path() + "\"]\ntrust_level = \"trusted\"\n";
  WriteFile(home.home() + "/.codex/config.toml", user);
  RunOptions opts;
  opts.cwd = work.path();
  RunResult r = RunZv(home.home(), Install("demo", kits, {"--global"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string role = home.home() + "/.codex/agents/strategist.toml";
  std::string text = ReadFile(role);
  EXPECT_TRUE(Contains(text, "description = \"strategist\"\nmodel = \"gpt-5.5\"\n")) << text;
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
    if (req.path == "/v1/responses") offered += OfferedText(req.body);
  ASSERT_FALSE(offered.empty()) << ex.err;
  EXPECT_TRUE(Contains(offered, "This role's model is set to `gpt-5.5-mini`")) << offered;
}

}  // namespace

