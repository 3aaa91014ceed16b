// What the pinned OpenCode itself loads and runs of a kit zv installed, in
// a project and globally: a whole session against a loopback stand-in of
// its model API that plays a model following the kit (load a skill, run
// the helper its text gives, spawn an agent, call the kit's MCP tool), with
// OpenCode's own listings (`debug config`, `debug skill`), the requests the
// model got and the marker files that hooks, helpers and the MCP server
// write. The same after `kit refresh`; after `kit uninstall` OpenCode sees
// nothing of the kit, and the user's own configuration, skill, plugin and
// MCP server are byte for byte as they were and still load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/dirlist.h"
#include "support/runtime_session.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::KitScript;
using zv::testing::ModelTurn;
using zv::testing::OpenCodeRow;
using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunRuntimeCommand;
using zv::testing::RunRuntimeSession;
using zv::testing::RunZv;
using zv::testing::RuntimeSession;
using zv::testing::ScopedHome;
using zv::testing::SessionSetup;
using zv::testing::TempDir;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A stdio MCP server with one tool "ping" that appends to the file its
// environment names and answers "pong-<name>".
const char* kMcpServer = R"PY(import json, os, sys
name = sys.argv[1] if len(sys.argv) > 1 else "kit"
def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    if not line.strip(): continue
    req = json.loads(line)
    mid, method = req.get("id"), req.get("method")
    if mid is None: continue
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": req["params"].get("protocolVersion", "2024-11-05"),
              "capabilities": {"tools": {}}, "serverInfo": {"name": name, "version": "1.0.0"}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": "ping", "description": "Answers pong",
              "inputSchema": {"type": "object", "properties": {}}}]}})
    elif method == "tools/call":
        with open(os.environ["PING_MARKER"], "a") as f: f.write(name + "\n")
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "pong-" + name}]}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "no such method"}})
)PY";

// The kit "probe": two skills (one with a helper script), two agents (one
// with a model and a tool list), a rule, a command, hooks (a session start
// with an argument, a pre-tool hook on Bash, and a Notification hook
// OpenCode has no place for), an MCP server and the script it runs.
void WriteProbeKit(const std::string& kits, const std::string& marks) {
  const std::string k = kits + "/probe";
  WriteFile(k + "/kit.yaml",
            "name: probe\nversion: \"1.0.0\"\ndescription: probe kit\nexports:\n"
            "  skills:\n    - {path: skills/probe/, name: probe}\n    - {path: skills/notes/, name: notes}\n"
            "  agents:\n    - {path: agents/scout.md}\n    - {path: agents/tidy.md}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  commands:\n    - {path: commands/greet.md}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/session-start.sh}\n"
            "    - {path: hooks/pre-tool.sh}\n"
            "  mcp_servers:\n    - {name: kitmcp, path: mcp/servers.json}\n"
            "  scripts:\n    - {path: scripts/mcp_server.py}\n");
  WriteFile(k + "/skills/probe/SKILL.md",
            "---\nname: probe\ndescription: Probes the kit end to end\n---\n"
            "PROBE-SKILL-BODY. First run `sh ${CLAUDE_PLUGIN_ROOT}/skills/probe/scripts/helper.sh` "
            "and report what it printed.\n");
  WriteFile(k + "/skills/probe/scripts/helper.sh",
            "#!/bin/sh\necho helper-ran >> '" + marks + "/helper'\necho HELPER-OUTPUT\n");
  WriteFile(k + "/skills/notes/SKILL.md",
            "---\nname: notes\ndescription: Keeps notes tidy\n---\nNOTES-SKILL-BODY\n");
  WriteFile(k + "/agents/scout.md",
            "---\nname: scout\ndescription: Scouts the source tree\nmodel: haiku\n"
            "tools: Read, Grep, Glob\n---\nYou are SCOUT-AGENT-BODY. Look around and report.\n");
  WriteFile(k + "/agents/tidy.md",
            "---\nname: tidy\ndescription: Tidies imports\n---\nYou are TIDY-AGENT-BODY.\n");
  WriteFile(k + "/rules/style.md", "RULE-STYLE-MARKER: answer in one line.\n");
  WriteFile(k + "/commands/greet.md",
            "---\ndescription: Greets someone\n---\nGREET-COMMAND-BODY $ARGUMENTS\n");
  WriteFile(k + "/hooks/hooks.json",
            R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"sh",)"
            R"("args":["${CLAUDE_PLUGIN_ROOT}/hooks/session-start.sh","from-args"]}]}],)"
            R"("PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command",)"
            R"("command":"${CLAUDE_PLUGIN_ROOT}/hooks/pre-tool.sh"}]}],)"
            R"("Notification":[{"hooks":[{"type":"command","command":"true"}]}]}})");
  WriteFile(k + "/hooks/session-start.sh",
            "#!/bin/sh\necho \"session-start $1\" >> '" + marks +
                "/hooks'\necho SESSION-START-CONTEXT\n");
  WriteFile(k + "/hooks/pre-tool.sh",
            "#!/bin/sh\ninput=$(cat)\ncase \"$input\" in *'\"tool_name\":\"Bash\"'*) "
            "echo pre-tool-bash >> '" + marks + "/hooks';; esac\nexit 0\n");
  WriteFile(k + "/mcp/servers.json",
            R"({"mcpServers":{"kitmcp":{"command":"python3","args":["${CLAUDE_PLUGIN_ROOT}/scripts/mcp_server.py","kitmcp"],)"
            R"("env":{"PING_MARKER":")" + marks + R"(/mcp"}}}})");
  WriteFile(k + "/scripts/mcp_server.py", kMcpServer);
}

// What the user had before any kit: a configuration file with a comment
// and an MCP server of their own, a skill and a plugin.
struct Seed {
  std::string config;  // opencode.jsonc
  std::string skill;   // skills/mine/SKILL.md
  std::string plugin;  // plugins/mine.js
  std::string server;  // the user's MCP server script (outside the folders)
};

Seed SeedUser(const std::string& config_dir, const std::string& native, const std::string& marks) {
  Seed s{config_dir + "/opencode.jsonc", native + "/skills/mine/SKILL.md",
         native + "/plugins/mine.js", marks + "/../user-mcp.py"};
  WriteFile(s.server, kMcpServer);
  WriteFile(s.config, "// the user's own settings\n{\n  \"$schema\": \"https://opencode.ai/config.json\",\n"
                      "  \"mcp\": {\n    // theirs\n    \"mine\": {\"type\": \"local\", \"command\": "
                      "[\"python3\", \"" + s.server + "\", \"mine\"],\n      \"environment\": "
                      "{\"PING_MARKER\": \"" + marks + "/user-mcp\"}}\n  }\n}\n");
  WriteFile(s.skill, "---\nname: mine\ndescription: The user's own skill\n---\nMINE-SKILL-BODY\n");
  WriteFile(s.plugin,
            "import * as fs from 'node:fs';\n"
            "export default { id: 'mine', async server() {\n"
            "  fs.appendFileSync('" + marks + "/user-plugin', 'loaded\\n');\n"
            "  return { 'tool.execute.before': async (i) => { fs.appendFileSync('" + marks +
                "/user-plugin', 'saw ' + i.tool + '\\n'); } };\n} };\n");
  return s;
}

std::map<std::string, std::string> Bytes(const Seed& s) {
  std::map<std::string, std::string> out;
  for (const std::string& p : {s.config, s.skill, s.plugin}) out[p] = ReadFile(p);
  return out;
}

struct Listing {
  zv::json::Value config;
  std::map<std::string, std::string> skills;  // name -> description
};

Listing List(const SessionSetup& setup) {
  Listing l;
  RunResult c = RunRuntimeCommand(OpenCodeRow(), setup, {"debug", "config"});
  EXPECT_EQ(c.exit_code, 0) << c.err;
  auto config = zv::json::Decode(c.out);
  EXPECT_TRUE(config.ok()) << c.out << c.err;
  if (config.ok()) l.config = *config;
  RunResult s = RunRuntimeCommand(OpenCodeRow(), setup, {"debug", "skill"});
  EXPECT_EQ(s.exit_code, 0) << s.err;
  auto skills = zv::json::Decode(s.out);
  EXPECT_TRUE(skills.ok()) << s.out << s.err;
  if (skills.ok())
    for (const zv::json::Value& v : skills->as_array())
      l.skills[v.GetString("name")] = v.GetString("description");
  return l;
}

const zv::json::Value* Member(const zv::json::Value& v, const std::string& a, const std::string& b) {
  const zv::json::Value* m = v.Get(a);
  return m != nullptr ? m->Get(b) : nullptr;
}

bool PluginListed(const Listing& l, const std::string& file) {
  if (const zv::json::Value* plugins = l.config.Get("plugin"); plugins != nullptr)
    for (const zv::json::Value& p : plugins->as_array())
      if (p.is_string() && Contains(p.as_string(), "/plugins/" + file)) return true;
  return false;
}

std::string Lines(const std::string& path) { return fs::exists(path) ? ReadFile(path) : ""; }

KitScript ProbeScript() {
  KitScript k;
  k.skill = "probe";
  k.helper_needle = "helper.sh";
  k.agent = "scout";
  k.mcp_server = "kitmcp";
  k.mcp_tool = "ping";
  k.agent_marker = "SCOUT-AGENT-BODY";
  return k;
}

// Every item of the probe kit is listed, reaches the model and (hooks, the
// helper, the MCP server) runs.
void ExpectProbeKitWorks(const SessionSetup& setup, const std::string& marks) {
  for (const char* f : {"helper", "hooks", "mcp", "user-mcp", "user-plugin"}) fs::remove(marks + "/" + f);
  const Listing l = List(setup);
  EXPECT_EQ(l.skills.count("probe"), 1u);
  EXPECT_EQ(l.skills.count("probe") ? l.skills.at("probe") : "", "Probes the kit end to end");
  EXPECT_EQ(l.skills.count("notes"), 1u);
  const zv::json::Value* scout = Member(l.config, "agent", "scout");
  ASSERT_NE(scout, nullptr) << zv::json::Indented(l.config);
  EXPECT_EQ(scout->GetString("description"), "Scouts the source tree");
  EXPECT_NE(Member(l.config, "agent", "tidy"), nullptr);
  const zv::json::Value* greet = Member(l.config, "command", "greet");
  ASSERT_NE(greet, nullptr);
  EXPECT_TRUE(Contains(greet->GetString("template"), "GREET-COMMAND-BODY $ARGUMENTS"));
  const zv::json::Value* mcp = Member(l.config, "mcp", "kitmcp");
  ASSERT_NE(mcp, nullptr);
  // OpenCode substitutes only {env:...}: the command names the file itself.
  const zv::json::Value* command = mcp->Get("command");
  ASSERT_NE(command, nullptr);
  ASSERT_EQ(command->as_array().size(), 3u) << zv::json::Compact(*command);
  EXPECT_FALSE(Contains(zv::json::Compact(*command), "CLAUDE_PLUGIN_ROOT"));
  EXPECT_TRUE(fs::exists(command->as_array()[1].as_string())) << zv::json::Compact(*command);
  EXPECT_TRUE(PluginListed(l, "zolvane-probe.js")) << zv::json::Indented(l.config);
  EXPECT_NE(Member(l.config, "mcp", "mine"), nullptr);
  EXPECT_TRUE(PluginListed(l, "mine.js"));

  RuntimeSession s = RunRuntimeSession(OpenCodeRow(), setup, zv::testing::FollowKit(OpenCodeRow().tools, ProbeScript()));
  EXPECT_EQ(s.run.exit_code, 0) << s.run.err;
  const std::vector<ModelTurn> main = s.MainTurns("SCOUT-AGENT-BODY");
  ASSERT_FALSE(main.empty()) << s.run.out << s.run.err;
  const ModelTurn& first = main.front();
  // The skills, the rule and the session start hook's context reach the
  // model; so do the agents, in the task tool's description.
  EXPECT_TRUE(first.Mentions("Probes the kit end to end"));
  EXPECT_TRUE(first.Mentions("Keeps notes tidy"));
  EXPECT_TRUE(first.Mentions("RULE-STYLE-MARKER")) << first.system;
  EXPECT_TRUE(first.Mentions("SESSION-START-CONTEXT"));
  EXPECT_TRUE(first.Mentions("Scouts the source tree"));
  EXPECT_TRUE(first.Mentions("Tidies imports"));
  EXPECT_TRUE(first.Offers("kitmcp_ping"));
  EXPECT_TRUE(first.Offers("mine_ping"));
  const ModelTurn& last = main.back();
  const zv::testing::ModelCall* skill = last.CallOf("skill");
  ASSERT_NE(skill, nullptr) << s.run.out;
  EXPECT_TRUE(Contains(skill->result, "PROBE-SKILL-BODY")) << skill->result;
  // The helper command the skill gives ran through OpenCode's bash tool
  // (what it ran is the helper's own test below).
  ASSERT_NE(last.CallOf("bash"), nullptr) << s.run.out;
  const zv::testing::ModelCall* agent = last.CallOf("task");
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(Contains(agent->result, "agent finished")) << agent->result;
  const zv::testing::ModelCall* ping = last.CallOf("kitmcp_ping");
  ASSERT_NE(ping, nullptr) << s.run.out;
  EXPECT_TRUE(Contains(ping->result, "pong-kitmcp")) << ping->result;
  EXPECT_EQ(Lines(marks + "/mcp"), "kitmcp\n");
  // The agent ran with its body as its prompt and only the tools its list
  // grants.
  const std::vector<ModelTurn> agent_turns = s.AgentTurns("SCOUT-AGENT-BODY");
  ASSERT_FALSE(agent_turns.empty());
  for (const char* tool : {"read", "grep", "glob"}) EXPECT_TRUE(agent_turns[0].Offers(tool)) << tool;
  for (const char* tool : {"bash", "edit", "write", "webfetch", "task"})
    EXPECT_FALSE(agent_turns[0].Offers(tool)) << tool;
  // The hooks ran: the session start once with its argument, the pre-tool
  // hook on the helper's Bash call; the user's plugin ran beside them.
  EXPECT_EQ(Lines(marks + "/hooks"), "session-start from-args\npre-tool-bash\n");
  EXPECT_TRUE(Contains(Lines(marks + "/user-plugin"), "saw bash"));
}

// After uninstall OpenCode lists nothing of the kit, and the user's own
// items still load and run.
void ExpectNothingOfTheKit(const SessionSetup& setup, const std::string& marks) {
  for (const char* f : {"helper", "hooks", "mcp", "user-mcp", "user-plugin"}) fs::remove(marks + "/" + f);
  const Listing l = List(setup);
  EXPECT_EQ(l.skills.count("probe"), 0u);
  EXPECT_EQ(l.skills.count("notes"), 0u);
  EXPECT_EQ(l.skills.count("mine"), 1u);
  EXPECT_EQ(Member(l.config, "agent", "scout"), nullptr);
  EXPECT_EQ(Member(l.config, "command", "greet"), nullptr);
  EXPECT_EQ(Member(l.config, "mcp", "kitmcp"), nullptr) << zv::json::Indented(l.config);
  EXPECT_FALSE(PluginListed(l, "zolvane-probe.js"));
  EXPECT_NE(Member(l.config, "mcp", "mine"), nullptr);
  EXPECT_TRUE(PluginListed(l, "mine.js"));

  KitScript mine;
  mine.skill = "mine";
  mine.mcp_server = "mine";
  mine.mcp_tool = "ping";
  RuntimeSession s = RunRuntimeSession(OpenCodeRow(), setup, zv::testing::FollowKit(OpenCodeRow().tools, mine));
  EXPECT_EQ(s.run.exit_code, 0) << s.run.err;
  EXPECT_FALSE(s.ModelSaw("RULE-STYLE-MARKER"));
  EXPECT_FALSE(s.ModelSaw("SESSION-START-CONTEXT"));
  EXPECT_FALSE(s.ModelSaw("Scouts the source tree"));
  EXPECT_FALSE(s.ModelSaw("Probes the kit end to end"));
  EXPECT_TRUE(s.ModelSaw("MINE-SKILL-BODY"));
  EXPECT_TRUE(s.ModelSaw("pong-mine"));
  EXPECT_EQ(Lines(marks + "/user-mcp"), "mine\n");
  EXPECT_TRUE(Contains(Lines(marks + "/user-plugin"), "loaded"));
  EXPECT_EQ(Lines(marks + "/hooks"), "");
}

// The warnings of an install report about the kit's items OpenCode will not
// load: each names the item and says why.
void ExpectWarningsNameItemAndReason(const RunResult& install) {
  const std::string text = install.out + install.err;
  EXPECT_TRUE(Contains(text, "1 Notification hook group(s) not bridged: OpenCode has no equivalent "
                             "plugin hook, so they never run"))
      << text;
  EXPECT_TRUE(Contains(text, "agent \"scout\" runs on the session's model: its model \"haiku\" is "
                             "not an OpenCode model name"))
      << text;
  EXPECT_FALSE(Contains(text, "sidecar-preserved; kit hooks are bridged only")) << text;
}

struct Case {
  const char* name;
  bool global;
};

void RunCase(const Case& c) {
  const std::string program = zv::testing::PinnedOpenCodeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned OpenCode is not installed (ZV_TEST_OPENCODE)";
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is needed";
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  const std::string marks = work.Join("marks");
  fs::create_directories(marks);
  fs::create_directories(proj);
  ASSERT_EQ(std::system(("git init -q '" + proj + "'").c_str()), 0);
  WriteProbeKit(kits, marks);
  const std::string config_root = home.home() + "/.config/opencode";
  const std::string native = c.global ? config_root : proj + "/.opencode";
  const Seed seed = SeedUser(c.global ? config_root : proj, native, marks);
  const auto before = Bytes(seed);

  RunOptions opts;
  opts.cwd = proj;
  std::vector<std::string> scope = {c.global ? "--global" : "--local"};
  auto zv = [&](std::vector<std::string> args) {
    args.insert(args.end(), scope.begin(), scope.end());
    args.insert(args.end(), {"--kits-dir", kits, "--yes"});
    return RunZv(home.home(), args, opts);
  };
  SessionSetup setup;
  setup.program = program;
  setup.home = home.home();
  setup.cwd = proj;

  RunResult install = zv({"kit", "install", "probe", "--target", "opencode"});
  ASSERT_EQ(install.exit_code, 0) << install.err << install.out;
  ExpectWarningsNameItemAndReason(install);
  {
    SCOPED_TRACE("after install");
    ExpectProbeKitWorks(setup, marks);
  }

  RunResult refresh = zv({"kit", "refresh", "probe", "--target", "opencode"});
  ASSERT_EQ(refresh.exit_code, 0) << refresh.err << refresh.out;
  {
    SCOPED_TRACE("after refresh");
    ExpectProbeKitWorks(setup, marks);
  }

  RunResult uninstall = RunZv(home.home(), {"kit", "uninstall", "probe", "--yes"}, opts);
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.err << uninstall.out;
  EXPECT_FALSE(Contains(uninstall.out + uninstall.err, "requires manual recovery"))
      << uninstall.out << uninstall.err;
  EXPECT_EQ(Bytes(seed), before);
  EXPECT_FALSE(fs::exists(native + "/plugins/zolvane-probe"))
      << "left: " << ::testing::PrintToString(zv::testing::TreeContents(native + "/plugins/zolvane-probe"))
      << " " << ::testing::PrintToString(zv::testing::ListNames(native + "/plugins/zolvane-probe"))
      << "\n" << uninstall.out;
  EXPECT_FALSE(fs::exists(native + "/plugins/zolvane-probe.js"));
  {
    SCOPED_TRACE("after uninstall");
    ExpectNothingOfTheKit(setup, marks);
  }
}

class OpenCodeSession : public ::testing::TestWithParam<Case> {};

TEST_P(OpenCodeSession, KitIsWhatOpenCodeLoadsAndRunsUntilUninstalled) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scopes, OpenCodeSession,
                         ::testing::Values(Case{"project", false}, Case{"global", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The helper script a skill's text names as ${CLAUDE_PLUGIN_ROOT}/skills/<skill>/scripts/...
// runs when the model runs the command as the skill gives it.
TEST(OpenCodeSessionHelper, TheSkillsHelperCommandRuns) {
  const std::string program = zv::testing::PinnedOpenCodeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned OpenCode is not installed (ZV_TEST_OPENCODE)";
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is needed";
  ScopedHome home;
  TempDir work;
  const std::string proj = work.Join("proj");
  const std::string marks = work.Join("marks");
  fs::create_directories(marks);
  fs::create_directories(proj);
  ASSERT_EQ(std::system(("git init -q '" + proj + "'").c_str()), 0);
  WriteProbeKit(work.Join("kits"), marks);
  RunOptions opts;
  opts.cwd = proj;
  RunResult install = RunZv(home.home(),
                            {"kit", "install", "probe", "--target", "opencode", "--local",
                             "--kits-dir", work.Join("kits"), "--yes"},
                            opts);
  ASSERT_EQ(install.exit_code, 0) << install.err << install.out;
  SessionSetup setup;
  setup.program = program;
  setup.home = home.home();
  setup.cwd = proj;
  KitScript k;
  k.skill = "probe";
  k.helper_needle = "helper.sh";
  RuntimeSession s = RunRuntimeSession(OpenCodeRow(), setup, zv::testing::FollowKit(OpenCodeRow().tools, k));
  EXPECT_EQ(s.run.exit_code, 0) << s.run.err;
  const std::vector<ModelTurn> main = s.MainTurns("SCOUT-AGENT-BODY");
  ASSERT_FALSE(main.empty());
  const zv::testing::ModelCall* helper = main.back().CallOf("bash");
  ASSERT_NE(helper, nullptr) << s.run.out;
  EXPECT_TRUE(Contains(helper->result, "HELPER-OUTPUT")) << helper->args.GetString("command") << ": "
                                                         << helper->result;
  EXPECT_EQ(Lines(marks + "/helper"), "helper-ran\n");
}

// The example kit in a project: its skills, agent, command and rule are
// listed and reach the model, and its session start hook's text does too.
TEST(OpenCodeSessionExample, RepoGuideLoadsAndItsSessionHookRuns) {
  const std::string program = zv::testing::PinnedOpenCodeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned OpenCode is not installed (ZV_TEST_OPENCODE)";
  ScopedHome home;
  TempDir work;
  const std::string proj = work.Join("proj");
  fs::create_directories(proj);
  ASSERT_EQ(std::system(("git init -q '" + proj + "'").c_str()), 0);
  RunOptions opts;
  opts.cwd = proj;
  RunResult install = RunZv(home.home(),
                            {"kit", "install", "repo-guide", "--target", "opencode", "--local",
                             "--kits-dir", zv::testing::SourceDir() + "/examples/kits", "--yes"},
                            opts);
  ASSERT_EQ(install.exit_code, 0) << install.err << install.out;
  SessionSetup setup;
  setup.program = program;
  setup.home = home.home();
  setup.cwd = proj;
  const Listing l = List(setup);
  EXPECT_EQ(l.skills.count("build-and-test"), 1u);
  EXPECT_EQ(l.skills.count("error-values"), 1u);
  EXPECT_NE(Member(l.config, "agent", "layer-reviewer"), nullptr);
  EXPECT_NE(Member(l.config, "command", "land"), nullptr);
  EXPECT_TRUE(PluginListed(l, "zolvane-repo-guide.js"));

  KitScript k;
  k.skill = "error-values";
  k.agent = "layer-reviewer";
  k.agent_marker = "You review changes to the zv source tree.";
  RuntimeSession s = RunRuntimeSession(OpenCodeRow(), setup, zv::testing::FollowKit(OpenCodeRow().tools, k));
  EXPECT_EQ(s.run.exit_code, 0) << s.run.err;
  EXPECT_TRUE(s.ModelSaw("zv: build with scripts/build.sh, test with scripts/test.sh"));
  EXPECT_FALSE(s.AgentTurns(k.agent_marker).empty());
  const std::vector<ModelTurn> main = s.MainTurns(k.agent_marker);
  ASSERT_FALSE(main.empty());
  const zv::testing::ModelCall* skill = main.back().CallOf("skill");
  ASSERT_NE(skill, nullptr);
  EXPECT_TRUE(Contains(skill->result, "refs/checklist.md")) << skill->result;
}

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// One install into OMP and OpenCode together, in a project whose path holds
// a blank and whose AGENTS.md the user already keeps: the file holds both
// runtimes' sections after the user's text, and OpenCode, which reads the
// whole file, hands the model the user's text and the kit's rule from both.
// An OMP refresh keeps OpenCode's section; after the uninstall the file is
// the user's again and the model sees the user's text alone.
TEST(OpenCodeSessionBesideOmp, OpenCodeLoadsTheAgentsMDBothRuntimesWrote) {
  const std::string program = zv::testing::PinnedOpenCodeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned OpenCode is not installed (ZV_TEST_OPENCODE)";
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("my proj");
  fs::create_directories(proj);
  ASSERT_EQ(std::system(("git init -q '" + proj + "'").c_str()), 0);
  WriteFile(kits + "/pair/kit.yaml",
            "name: pair\nversion: \"1.0.0\"\ndescription: pair kit\nexports:\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n");
  WriteFile(kits + "/pair/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: Greets\n---\nSay hello.\n");
  WriteFile(kits + "/pair/rules/style.md", "PAIR-RULE-MARKER: answer in one line.\n");
  const std::string agents = proj + "/AGENTS.md";
  const std::string mine = "# Mine\n\nMINE-RULES-MARKER: keep the user's words.\n";
  WriteFile(agents, mine);

  RunOptions opts;
  opts.cwd = proj;
  auto zv = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--local", "--kits-dir", kits, "--yes"});
    return RunZv(home.home(), args, opts);
  };
  SessionSetup setup;
  setup.program = program;
  setup.home = home.home();
  setup.cwd = proj;
  auto expectBothLoaded = [&] {
    const std::string text = ReadFile(agents);
    EXPECT_EQ(text.rfind(mine, 0), 0u) << text;
    EXPECT_EQ(Count(text, "<!-- ZOLVANE-OMP:START:pair -->"), 1u) << text;
    EXPECT_EQ(Count(text, "<!-- ZOLVANE-OPENCODE:START:pair -->"), 1u) << text;
    RuntimeSession s = RunRuntimeSession(OpenCodeRow(), setup, zv::testing::FollowKit(OpenCodeRow().tools, {}));
    EXPECT_EQ(s.run.exit_code, 0) << s.run.err;
    const std::vector<ModelTurn> main = s.MainTurns("no agent");
    ASSERT_FALSE(main.empty()) << s.run.out << s.run.err;
    EXPECT_TRUE(Contains(main.front().system, "MINE-RULES-MARKER")) << main.front().system;
    // Once from each runtime's section.
    EXPECT_EQ(Count(main.front().system, "PAIR-RULE-MARKER"), 2u) << main.front().system;
  };

  RunResult install = zv({"kit", "install", "pair", "--target", "omp,opencode"});
  ASSERT_EQ(install.exit_code, 0) << install.err << install.out;
  {
    SCOPED_TRACE("after the install");
    expectBothLoaded();
  }
  RunResult refresh = zv({"kit", "refresh", "pair", "--target", "omp"});
  ASSERT_EQ(refresh.exit_code, 0) << refresh.err << refresh.out;
  {
    SCOPED_TRACE("after OMP's refresh");
    expectBothLoaded();
  }
  RunResult uninstall = RunZv(home.home(), {"kit", "uninstall", "pair", "--yes"}, opts);
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.err << uninstall.out;
  EXPECT_EQ(ReadFile(agents), mine);
  RuntimeSession s = RunRuntimeSession(OpenCodeRow(), setup, zv::testing::FollowKit(OpenCodeRow().tools, {}));
  EXPECT_EQ(s.run.exit_code, 0) << s.run.err;
  EXPECT_TRUE(s.ModelSaw("MINE-RULES-MARKER"));
  EXPECT_FALSE(s.ModelSaw("PAIR-RULE-MARKER"));
}

}  // namespace
