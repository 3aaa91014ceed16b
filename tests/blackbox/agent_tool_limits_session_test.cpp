// An agent whose kit limits its tools, installed into each pinned program
// (OpenCode, Claude Code, Codex, Pi) in a project and globally, and run
// there in a real session against a loopback stand-in of the program's
// model API: the tools the program offers the agent's own requests are the
// ones its list grants, and the kit's MCP tool is among those it leaves out.
// Where a program cannot hold a limit (Codex gives every agent apply_patch,
// spawn_agent, its session's MCP servers and its session's sandbox), the
// install report names the agent and each limit it will not hold, and what
// the role file can hold (no shell for an agent that neither reads nor runs
// commands) holds.
//
// Two agents: scout (Read, Grep, Bash) reads and runs commands but must not
// edit, spawn agents or reach the MCP server; scribe (Edit, Write) edits but
// has no shell. The main session spawns each in turn (Codex runs a spawned
// agent only while its parent waits, so there it waits after each).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_programs.h"
#include "support/claude_session.h"
#include "support/runtime_rows.h"
#include "support/runtime_session.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ModelReply;
using zv::testing::ModelTurn;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::RuntimeRow;
using zv::testing::RuntimeSession;
using zv::testing::SessionSetup;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A stdio MCP server with one tool "ping".
const char* kMcpServer = R"PY(import json, sys
for line in sys.stdin:
    if not line.strip(): continue
    req = json.loads(line)
    mid, method = req.get("id"), req.get("method")
    if mid is None: continue
    if method == "initialize":
        out = {"protocolVersion": req["params"].get("protocolVersion", "2024-11-05"),
               "capabilities": {"tools": {}}, "serverInfo": {"name": "kitmcp", "version": "1.0.0"}}
    elif method == "tools/list":
        out = {"tools": [{"name": "ping", "description": "Answers pong",
                          "inputSchema": {"type": "object", "properties": {}}}]}
    elif method == "tools/call":
        out = {"content": [{"type": "text", "text": "pong"}]}
    else:
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "no"}}) + "\n")
        sys.stdout.flush()
        continue
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": mid, "result": out}) + "\n")
    sys.stdout.flush()
)PY";

void WriteLimitsKit(const std::string& kits) {
  const std::string k = kits + "/limits";
  WriteFile(k + "/kit.yaml",
            "name: limits\nversion: \"1.0.0\"\ndescription: agents with tool limits\nexports:\n"
            "  agents:\n    - {path: agents/scout.md}\n    - {path: agents/scribe.md}\n"
            "  mcp_servers:\n    - {name: kitmcp, path: mcp/servers.json}\n"
            "  scripts:\n    - {path: scripts/mcp_server.py}\n");
  WriteFile(k + "/agents/scout.md",
            "---\nname: scout\ndescription: Scouts the source tree\ntools: Read, Grep, Bash\n---\n"
            "You are SCOUT-AGENT-BODY. Look around and report.\n");
  WriteFile(k + "/agents/scribe.md",
            "---\nname: scribe\ndescription: Writes the notes\ntools:\n  - Edit\n  - Write\n---\n"
            "You are SCRIBE-AGENT-BODY. Write the notes.\n");
  WriteFile(k + "/mcp/servers.json",
            R"({"mcpServers":{"kitmcp":{"command":"python3","args":["${CLAUDE_PLUGIN_ROOT}/scripts/mcp_server.py"]}}})");
  WriteFile(k + "/scripts/mcp_server.py", kMcpServer);
}

struct Agent {
  std::string name;
  std::string marker;
};
const std::vector<Agent>& Agents() {
  static const std::vector<Agent> agents = {{"scout", "SCOUT-AGENT-BODY"},
                                            {"scribe", "SCRIBE-AGENT-BODY"}};
  return agents;
}

size_t CallsOf(const ModelTurn& turn, const std::string& tool) {
  size_t n = 0;
  for (const zv::testing::ModelCall& c : turn.calls) n += c.name == tool ? 1 : 0;
  return n;
}

// The main session spawns each agent in turn (waiting after each where the
// program needs it); an agent's own request answers at once.
zv::testing::ModelPlay SpawnEachAgent(const RuntimeRow& row, std::string wait_tool) {
  return [&row, wait_tool](const ModelTurn& turn) -> ModelReply {
    if (turn.tools.empty()) return ModelReply::Text("title");
    for (const Agent& a : Agents())
      if (Contains(turn.system, a.marker)) return ModelReply::Text("agent finished");
    const size_t spawned = CallsOf(turn, row.tools.agent);
    if (!wait_tool.empty() && CallsOf(turn, wait_tool) < spawned)
      return ModelReply::Call(wait_tool, zv::json::Object{{"timeout_ms", 60000}});
    if (spawned < Agents().size()) {
      if (!turn.Offers(row.tools.agent))
        return ModelReply::Text("no agent tool offered: " + ::testing::PrintToString(turn.tools));
      const Agent& next = Agents()[spawned];
      return ModelReply::Call(row.tools.agent,
                              row.tools.agent_args(next.name, "Report back in one line."));
    }
    return ModelReply::Text("agents asked");
  };
}

// The first request of an agent's own conversation, else nullptr.
const ModelTurn* FirstTurnOf(const RuntimeSession& s, const Agent& a) {
  for (const ModelTurn& t : s.turns)
    if (Contains(t.system, a.marker)) return &t;
  return nullptr;
}

std::string Offered(const ModelTurn& t) { return ::testing::PrintToString(t.tools); }

// What one program must show of the two agents.
struct Program {
  const char* name;
  const char* target;
  const RuntimeRow& (*row)();
  std::string (*program)();
  std::string wait_tool;
  // The tools each agent's first request must and must not offer.
  std::vector<std::string> scout_has, scout_not, scribe_has, scribe_not;
  // The main session's tool of the kit's MCP server ("" when the program
  // does not load the kit's server).
  std::string main_mcp;
  // Codex: the report names each agent's limits it will not hold.
  bool reports_limits = false;
  // Codex: the home lies outside the system temporary folder, where Codex
  // refuses part of its set-up, and its config.toml trusts the project, so
  // that Codex reads the project's .codex.
  bool codex_home = false;
};

std::string ClaudeProgramPath() { return zv::testing::PinnedClaudeProgram(); }
std::string CodexProgramPath() { return zv::testing::CodexProgram(); }
std::string OpenCodeProgramPath() { return zv::testing::PinnedOpenCodeProgram(); }
std::string PiProgramPath() { return zv::testing::FindAgentProgram("ZV_TEST_PI", "pi"); }

const Program kPrograms[] = {
    {"opencode", "opencode", &zv::testing::OpenCodeRow, &OpenCodeProgramPath, "",
     {"read", "grep", "bash"}, {"edit", "write", "task", "webfetch", "kitmcp_ping"},
     {"edit", "write"}, {"bash", "read", "task", "kitmcp_ping"}, "kitmcp_ping", false},
    {"claude_code", "claude-code", &zv::testing::ClaudeRow, &ClaudeProgramPath, "",
     {"Read", "Bash"}, {"Edit", "Write", "Agent", "mcp__kitmcp__ping"},
     {"Edit", "Write"}, {"Bash", "Read", "Agent", "mcp__kitmcp__ping"}, "", false},
    {"codex", "codex", &zv::testing::CodexRow, &CodexProgramPath, zv::testing::kCodexWaitTool,
     {"exec_command"}, {}, {"apply_patch"}, {"exec_command"}, "", true, true},
    {"pi", "pi", &zv::testing::PiRow, &PiProgramPath, "", {"read", "grep", "bash"},
     {"edit", "write", "Agent"}, {"edit", "write"}, {"bash", "read", "Agent"}, "", false},
};

struct Case {
  const Program* program;
  bool global;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.program->name) + (info.param.global ? "_global" : "_project");
}

std::vector<Case> AllCases() {
  std::vector<Case> out;
  for (const Program& p : kPrograms)
    for (bool global : {false, true}) out.push_back({&p, global});
  return out;
}

class AgentToolLimits : public ::testing::TestWithParam<Case> {};

TEST_P(AgentToolLimits, TheProgramOffersAnAgentOnlyWhatItsListGrants) {
  const Program& p = *GetParam().program;
  const bool global = GetParam().global;
  const std::string program = p.program();
  if (program.empty()) GTEST_SKIP() << "the pinned " << p.name << " is not installed";
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is needed";
  zv::testing::ScopedEnv env;
  if (p.codex_home) env.Set("TMPDIR", zv::testing::CodexHomesBase());
  zv::testing::ScopedHome home;
  zv::testing::TempDir work;
  const std::string proj = work.Join("proj");
  fs::create_directories(proj);
  ASSERT_EQ(std::system(("git init -q '" + proj + "'").c_str()), 0);
  WriteLimitsKit(work.Join("kits"));
  if (p.codex_home)
    WriteFile(home.home() + "/.codex/config.toml",
              "[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n");

  RunOptions opts;
  opts.cwd = proj;
  RunResult install = RunZv(home.home(),
                            {"kit", "install", "limits", "--target", p.target,
                             global ? "--global" : "--local", "--kits-dir", work.Join("kits"),
                             "--yes"},
                            opts);
  ASSERT_EQ(install.exit_code, 0) << install.err << install.out;
  const std::string report = install.out + install.err;
  if (p.reports_limits) {
    // Each agent is named with the limits Codex will not hold, and only
    // those: scribe has no shell, and the report does not say otherwise.
    EXPECT_TRUE(Contains(report, "codex: agent \"scout\" runs with tools its list leaves out; "
                                 "Codex will not hold these limits: file edits"))
        << report;
    EXPECT_TRUE(Contains(report, "codex: agent \"scribe\" runs with tools its list leaves out; "
                                 "Codex will not hold these limits: sub-agents"))
        << report;
    EXPECT_FALSE(Contains(report, "agent \"scribe\" runs with tools its list leaves out; Codex "
                                  "will not hold these limits: file edits"))
        << report;
  }

  SessionSetup setup;
  setup.program = program;
  setup.home = home.home();
  setup.cwd = proj;
  setup.prompt = "Ask the scout, then the scribe.";
  const RuntimeRow& row = p.row();
  RuntimeSession s = zv::testing::RunRuntimeSession(row, setup, SpawnEachAgent(row, p.wait_tool));
  EXPECT_EQ(s.run.exit_code, 0) << s.run.err << s.run.out;
  const std::vector<ModelTurn> main = s.MainTurns("SCOUT-AGENT-BODY");
  ASSERT_FALSE(main.empty()) << s.run.out << s.run.err;
  if (!p.main_mcp.empty()) {
    EXPECT_TRUE(main.front().Offers(p.main_mcp)) << "the kit's MCP server did not load: "
                                                 << Offered(main.front());
  }
  auto check = [&](const Agent& a, const std::vector<std::string>& has,
                   const std::vector<std::string>& lacks) {
    SCOPED_TRACE(a.name);
    const ModelTurn* first = FirstTurnOf(s, a);
    ASSERT_NE(first, nullptr) << "the agent never ran: " << s.run.out << s.run.err;
    for (const std::string& t : has) EXPECT_TRUE(first->Offers(t)) << t << " " << Offered(*first);
    for (const std::string& t : lacks)
      EXPECT_FALSE(first->Offers(t)) << t << " " << Offered(*first);
  };
  check(Agents()[0], p.scout_has, p.scout_not);
  check(Agents()[1], p.scribe_has, p.scribe_not);
}

INSTANTIATE_TEST_SUITE_P(Programs, AgentToolLimits, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
