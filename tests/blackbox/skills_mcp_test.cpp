// `zv skills mcp serve` of the built zv under real MCP clients: the pinned
// @modelcontextprotocol/sdk client under the test Node, and the pinned
// Claude Code's `claude mcp list` health check.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "platform/procx/procx.h"
#include "support/agent_programs.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;

std::string sdkClient() {
  const std::string script = zv::testing::SourceDir() + "/tools/mcp/skills-client.mjs";
  const std::string sdk = zv::testing::SourceDir() + "/tools/mcp/node_modules/@modelcontextprotocol/sdk/package.json";
  return fs::exists(sdk) ? script : std::string();
}

// One job of the SDK client; its JSON answer.
zv::json::Value RunClient(const std::string& node, const std::string& script, const zv::json::Value& job,
                          const std::string& cwd) {
  zv::procx::RunSpec spec;
  spec.program = node;
  spec.args = {script, zv::json::Compact(job)};
  spec.cwd = cwd;
  spec.timeout = std::chrono::seconds(120);
  auto out = zv::procx::Run(zv::ctx::Context::Background(), spec);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  if (!out.ok()) return {};
  EXPECT_TRUE(out->ok()) << zv::procx::DescribeExit(*out, spec.timeout) << "\n" << out->out << out->err;
  auto v = zv::json::Decode(out->out);
  EXPECT_TRUE(v.ok()) << out->out << out->err;
  return v.ok() ? *v : zv::json::Value();
}

zv::json::Value serveJob(zv::json::Array calls) {
  zv::json::Object job;
  job.Set("command", zv::json::Value(zv::testing::ZvBinary()));
  zv::json::Array args;
  for (const char* a : {"skills", "mcp", "serve"}) args.emplace_back(a);
  job.Set("args", zv::json::Value(std::move(args)));
  job.Set("calls", zv::json::Value(std::move(calls)));
  return zv::json::Value(std::move(job));
}

zv::json::Value call(const std::string& tool, zv::json::Value args) {
  zv::json::Object c;
  c.Set("tool", zv::json::Value(tool));
  c.Set("arguments", std::move(args));
  return zv::json::Value(std::move(c));
}

TEST(ZvSkillsMCP, TheSDKClientSeesTheEightReadOnlyToolsInOrder) {
  const std::string& node = zv::testing::TestNode();
  const std::string script = sdkClient();
  if (node.empty() || script.empty()) GTEST_SKIP() << "the MCP SDK is not installed (scripts/setup-mcp-servers.sh)";
  ScopedHome home;
  zv::testing::ScopedEnv env;
  for (const char* k : {"ZOLVANE_VENDRA", "ZOLVANE_SKILL_STORE", "ZOLVANE_SKILL_EXEC_BROKER"}) env.Set(k, "0");
  const std::string proj = home.home() + "/proj";
  fs::create_directories(proj);

  zv::json::Array calls;
  calls.push_back(call("skills_diagnose", zv::json::Value(zv::json::Object{})));
  zv::json::Object search;
  search.Set("query", zv::json::Value(std::string(1025, 'q')));
  search.Set("source", zv::json::Value(std::string(65, 's')));
  calls.push_back(call("skills_search", zv::json::Value(std::move(search))));
  zv::json::Object resolve;
  resolve.Set("ref", zv::json::Value("@acme/review"));
  calls.push_back(call("skills_resolve", zv::json::Value(std::move(resolve))));
  const zv::json::Value got = RunClient(node, script, serveJob(std::move(calls)), proj);
  ASSERT_TRUE(got.is_object());

  EXPECT_EQ(got.Get("server")->GetString("name"), "zv-skills");
  EXPECT_EQ(got.Get("server")->GetString("version"), "v0.2.0");
  EXPECT_EQ(got.GetString("stderr"), "[i] zv-skills v0.2.0: serving 8 read-only skill tools over stdio\n");
  struct Tool {
    std::string name, title;
    bool remote;
  };
  const std::vector<Tool> want = {
      {"skills_search", "Search skills", false},
      {"skills_route", "Route an intent to a skill", false},
      {"skills_resolve", "Resolve a Vendra release", true},
      {"skills_inspect", "Inspect a Vendra release", true},
      {"skills_read", "Read a Vendra file", true},
      {"skills_diagnose", "Diagnose the skill tools", false},
      {"skills_install_plan", "Plan a Vendra skill install", true},
      {"skills_sync_plan", "Plan a locked Vendra sync", true},
  };
  const zv::json::Array& tools = got.Get("tools")->as_array();
  ASSERT_EQ(tools.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const zv::json::Value& t = tools[i];
    EXPECT_EQ(t.GetString("name"), want[i].name);
    EXPECT_EQ(t.GetString("title"), want[i].title);
    const zv::json::Value* a = t.Get("annotations");
    ASSERT_NE(a, nullptr) << want[i].name;
    EXPECT_EQ(a->GetString("title"), want[i].title);
    EXPECT_TRUE(a->Get("readOnlyHint")->as_bool()) << want[i].name;
    EXPECT_TRUE(a->Get("idempotentHint")->as_bool()) << want[i].name;
    EXPECT_FALSE(a->Get("destructiveHint")->as_bool()) << want[i].name;
    EXPECT_EQ(a->Get("openWorldHint")->as_bool(), want[i].remote) << want[i].name;
  }
  EXPECT_EQ(tools[1].GetString("description"),
            "Pick the local skill for an intent, or answer NONE. Same envelope as `zv skills route --json`; an "
            "envelope with errors[] is an error result. Read-only and offline.");
  EXPECT_EQ(tools[5].GetString("description"),
            "Report the tools this server offers, whether the local and Vendra sources are enabled, and which "
            "capabilities are not available (apply without --allow-install, execute without --allow-exec). "
            "Read-only and offline.");
  EXPECT_TRUE(tools[6].GetString("description").ends_with(
      " Applying over MCP is not enabled on this server, so the answer carries no confirm token."));

  const zv::json::Array& results = got.Get("results")->as_array();
  ASSERT_EQ(results.size(), 3u);
  // Diagnose: the two unavailable capabilities, apply first.
  const zv::json::Value diag = *results[0].Get("structuredContent");
  EXPECT_EQ(diag.GetString("kind"), "skills.mcp.diagnose");
  const zv::json::Array& un = diag.Get("data")->Get("unavailable")->as_array();
  ASSERT_EQ(un.size(), 2u);
  EXPECT_EQ(un[0].GetString("capability"), "apply");
  EXPECT_EQ(un[1].GetString("capability"), "execute");
  EXPECT_FALSE(diag.Get("data")->Get("sources")->Get("vendra")->Get("enabled")->as_bool());
  // Search over its caps: one error result naming both fields, labelled.
  const zv::json::Value& s = results[1];
  EXPECT_TRUE(s.Get("isError")->as_bool());
  const zv::json::Value env1 = *s.Get("structuredContent");
  EXPECT_EQ(env1.GetString("error"), "query is 1025 bytes; the cap is 1024\nsource is 65 bytes; the cap is 64");
  EXPECT_EQ(env1.GetString("error_code"), "validation_failed");
  EXPECT_EQ(zv::json::Compact(*s.Get("_meta")), R"({"torlend/provenance":{"source":"local"},"torlend/untrusted":true})");
  // Resolve with the registry off: refused without connecting, with its provenance.
  const zv::json::Value& r = results[2];
  EXPECT_TRUE(r.Get("isError")->as_bool());
  EXPECT_TRUE(r.Get("structuredContent")->GetString("error").starts_with("source vendra is disabled; "))
      << zv::json::Compact(r);
  EXPECT_EQ(r.Get("_meta")->Get("torlend/provenance")->GetString("source"), "vendra");
  // The server keeps no files of its own.
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/cache/vendra"));
  EXPECT_TRUE(fs::is_empty(proj));
}

TEST(ZvSkillsMCP, ServeWarnsOfSwitchesWithoutEffect) {
  ScopedHome home;
  zv::testing::RunOptions o;
  o.env["ZOLVANE_VENDRA"] = "0";
  o.env["ZOLVANE_SKILL_STORE"] = "0";
  o.env["ZOLVANE_SKILL_EXEC_BROKER"] = "0";
  o.stdin_data = "";  // the client is gone at once: the server ends cleanly
  zv::testing::RunResult r =
      zv::testing::RunZv(home.home(), {"skills", "mcp", "serve", "--allow-install", "--allow-exec"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[i] zv-skills v0.2.0: serving 8 read-only skill tools over stdio\n"
            "warning: --allow-install has no effect: applying a skill plan over MCP needs Vendra (ZOLVANE_VENDRA=1 "
            "or features.vendra true) and the skill store (ZOLVANE_SKILL_STORE=1, features.skill_store true, or a "
            "scope `zv update --ssot` committed) when the server starts\n"
            "warning: --allow-exec has no effect: running a skill script over MCP needs the exec broker when the "
            "server starts (set ZOLVANE_SKILL_EXEC_BROKER=1 or run `zv config prefs set features.skill_exec_broker "
            "true`)\n");
  zv::testing::RunResult extra = zv::testing::RunZv(home.home(), {"skills", "mcp", "serve", "now"}, o);
  // A word after serve is refused by the frame before the server starts.
  EXPECT_NE(extra.exit_code, 0) << extra.err;
  EXPECT_NE(extra.err.find("unknown command \"now\""), std::string::npos) << extra.err;
  EXPECT_EQ(extra.err.find("[i] zv-skills"), std::string::npos) << extra.err;
}

TEST(ZvSkillsMCP, ClaudeCodeConnectsToTheServer) {
  const std::string program = zv::testing::ClaudeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned Claude Code is not installed (scripts/test-programs.sh)";
  ScopedHome home;
  const std::string config = home.home() + "/.claude";
  const std::string proj = home.home() + "/proj";
  fs::create_directories(proj);
  fs::create_directories(config);
  zv::json::Object server;
  server.Set("type", zv::json::Value("stdio"));
  server.Set("command", zv::json::Value(zv::testing::ZvBinary()));
  zv::json::Array args;
  for (const char* a : {"skills", "mcp", "serve"}) args.emplace_back(a);
  server.Set("args", zv::json::Value(std::move(args)));
  zv::json::Object env;
  env.Set("ZOLVANE_HOME", zv::json::Value(home.zolvane_home()));
  server.Set("env", zv::json::Value(std::move(env)));
  zv::json::Object servers;
  servers.Set("zv-skills", zv::json::Value(std::move(server)));
  zv::json::Object trusted;
  trusted.Set("hasTrustDialogAccepted", zv::json::Value(true));
  zv::json::Object projects;
  projects.Set(proj, zv::json::Value(std::move(trusted)));
  zv::json::Object doc;
  doc.Set("mcpServers", zv::json::Value(std::move(servers)));
  doc.Set("projects", zv::json::Value(std::move(projects)));
  zv::testing::WriteFile(config + "/.claude.json", zv::json::Compact(zv::json::Value(std::move(doc))));
  const std::string listed = zv::testing::RunClaudeOffline(program, home.home(), config, proj, {"mcp", "list"});
  // One line: the server, then its health ("✔ Connected" in this version).
  const std::string head = "zv-skills: " + zv::testing::ZvBinary() + " skills mcp serve - ";
  const size_t at = listed.find(head);
  ASSERT_NE(at, std::string::npos) << listed;
  const std::string line = listed.substr(at, listed.find('\n', at) - at);
  EXPECT_NE(line.find("Connected"), std::string::npos) << listed;
  EXPECT_EQ(line.find("Failed"), std::string::npos) << listed;
}

}  // namespace
