// The real Codex reads what the editor writes: each edited config.toml is
// handed to `codex mcp list --json` (offline) in a private CODEX_HOME.
//
// Checked against @openai/codex 0.177.3. The test runs only where that
// program is installed: ZV_TEST_CODEX names it, else `codex` on PATH; it is
// skipped otherwise and never installs anything.

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_fixtures.h"
#include "install/harnessconfig/codex_internal.h"
#include "support/agent_programs.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

struct Listed {
  bool ok = false;
  std::string error;
  std::map<std::string, const json::Value*> servers;
  json::Value doc;
};

Listed listServers(const std::string& codex, const std::string& config) {
  testing::TempDir home;
  testing::WriteFile(home.Join(".codex/config.toml"), config);
  testing::RunOptions opts;
  opts.program = codex;
  opts.env["CODEX_HOME"] = home.Join(".codex");
  opts.timeout_seconds = 120;
  testing::RunResult r = testing::RunZv(home.path(), {"mcp", "list", "--json"}, opts);
  Listed out;
  if (r.exit_code != 0) {
    out.error = "exit " + std::to_string(r.exit_code) + ": " + r.err;
    return out;
  }
  Result<json::Value> doc = json::Decode(r.out);
  if (!doc.ok() || !doc->is_array()) {
    out.error = "not a JSON list: " + r.out;
    return out;
  }
  out.doc = std::move(doc).value();
  for (const json::Value& s : out.doc.as_array()) {
    const json::Value* name = s.Get("name");
    if (name && name->is_string()) out.servers[name->as_string()] = &s;
  }
  out.ok = true;
  return out;
}

std::string transportField(const json::Value* server, std::string_view field) {
  const json::Value* t = server->Get("transport");
  if (!t) return {};
  const json::Value* v = t->Get(field);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool enabledOf(const json::Value* server) {
  const json::Value* v = server->Get("enabled");
  return v && v->is_bool() && v->as_bool();
}

TEST(CodexReal, AcceptsEveryEditedConfig) {
  std::string codex = testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";

  for (bool crlf : {false, true}) {
    std::string text = testdata::kRealistic;
    if (crlf) text = "\xEF\xBB\xBF" + strutil::ReplaceAll(text, "\n", "\r\n");
    SCOPED_TRACE(crlf ? "CRLF with BOM" : "LF");

    Listed base = listServers(codex, text);
    ASSERT_TRUE(base.ok) << base.error;
    EXPECT_EQ(base.servers.size(), 4u);

    MCPServerWrite fresh;
    fresh.Name = "fresh one";
    fresh.Command = "node";
    fresh.Args = {"server.js", "--port", "8"};
    fresh.Env = std::map<std::string, std::string>{{"K", "v \"quoted\""}};
    MCPEdit add;
    add.Write = fresh;
    Result<CodexPlan> added = PlanCodexMCPEdit(text, add);
    ASSERT_TRUE(added.ok()) << added.error().Message();
    Listed a = listServers(codex, added->text);
    ASSERT_TRUE(a.ok) << a.error << "\n" << added->text;
    ASSERT_TRUE(a.servers.count("fresh one"));
    EXPECT_EQ(transportField(a.servers["fresh one"], "command"), "node");

    MCPEdit off;
    off.Enable = MCPEnabledEdit{"remote", false};
    Result<CodexPlan> disabled = PlanCodexMCPEdit(added->text, off);
    ASSERT_TRUE(disabled.ok());
    Listed d = listServers(codex, disabled->text);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_FALSE(enabledOf(d.servers["remote"]));
    EXPECT_TRUE(enabledOf(d.servers["docs"]));

    MCPServerWrite to_stdio;
    to_stdio.Name = "remote";
    to_stdio.Command = "remote-mcp";
    MCPEdit sw;
    sw.Write = to_stdio;
    Result<CodexPlan> switched = PlanCodexMCPEdit(disabled->text, sw);
    ASSERT_TRUE(switched.ok()) << switched.error().Message();
    Listed s = listServers(codex, switched->text);
    ASSERT_TRUE(s.ok) << s.error << "\n" << switched->text;
    EXPECT_EQ(transportField(s.servers["remote"], "command"), "remote-mcp");

    MCPServerWrite api;
    api.Name = "api";
    api.Transport = "http";
    api.URL = "https://api.example.com/mcp";
    MCPEdit add_http;
    add_http.Write = api;
    Result<CodexPlan> with_http = PlanCodexMCPEdit(switched->text, add_http);
    ASSERT_TRUE(with_http.ok());
    MCPEdit rm;
    rm.Remove = "docs";
    Result<CodexPlan> removed = PlanCodexMCPEdit(with_http->text, rm);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(removed->rewritten);
    Listed r = listServers(codex, removed->text);
    ASSERT_TRUE(r.ok) << r.error << "\n" << removed->text;
    EXPECT_FALSE(r.servers.count("docs"));
    EXPECT_EQ(transportField(r.servers["api"], "url"), "https://api.example.com/mcp");
    EXPECT_EQ(r.servers.size(), 5u);
  }

  // The canonical rewrite is accepted too.
  MCPEdit off;
  off.Enable = MCPEnabledEdit{"docs", false};
  Result<CodexPlan> canonical =
      PlanCodexMCPEdit("mcp_servers = { docs = { command = \"npx\", args = [\"-y\"] } }\n", off);
  ASSERT_TRUE(canonical.ok());
  EXPECT_TRUE(canonical->rewritten);
  Listed c = listServers(codex, canonical->text);
  ASSERT_TRUE(c.ok) << c.error << "\n" << canonical->text;
  EXPECT_FALSE(enabledOf(c.servers["docs"]));

  // And the program itself refuses what the planners refuse to write.
  Listed bad = listServers(codex, "[mcp_servers.docs]\ncommand = \"x\"\nurl = \"https://h\"\n");
  EXPECT_FALSE(bad.ok);
}

// `codex features list` loads the whole configuration (the enums of
// sandbox_mode and approval_policy included) and shows each feature's
// effective state.
std::string featuresList(const std::string& codex, const std::string& config, std::string* err) {
  testing::TempDir home;
  testing::WriteFile(home.Join(".codex/config.toml"), config);
  testing::RunOptions opts;
  opts.program = codex;
  opts.env["CODEX_HOME"] = home.Join(".codex");
  opts.timeout_seconds = 120;
  testing::RunResult r = testing::RunZv(home.path(), {"features", "list"}, opts);
  if (r.exit_code != 0) *err = "exit " + std::to_string(r.exit_code) + ": " + r.err + r.out;
  return r.out;
}

// The state column of one feature's line of `codex features list`.
std::string featureState(const std::string& listing, std::string_view name) {
  for (const std::string& line : strutil::Split(listing, "\n")) {
    std::vector<std::string> cols;
    for (const std::string& c : strutil::Split(line, " "))
      if (!c.empty()) cols.push_back(c);
    if (!cols.empty() && cols.front() == name) return cols.back();
  }
  return {};
}

TEST(CodexReal, AcceptsEverySettingEdit) {
  std::string codex = testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";

  std::string text = testdata::kRealistic;
  struct Step {
    const char* field;
    json::Value value;
  };
  for (const Step& step : std::vector<Step>{{"model", json::Value("gpt-5-codex")},
                                            {"sandbox_mode", json::Value("workspace-write")},
                                            {"approval_policy", json::Value("never")},
                                            {"features.hooks", json::Value(true)}}) {
    SCOPED_TRACE(step.field);
    Result<TOMLTable> doc = DecodeCodexTOML(text);
    ASSERT_TRUE(doc.ok());
    Result<CodexPlan> plan = PlanCodexSettingEdit(text, *doc, step.field, step.value, false);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_TRUE(plan->changed);
    EXPECT_FALSE(plan->rewritten) << plan->text;
    text = plan->text;
    std::string err;
    featuresList(codex, text, &err);
    ASSERT_EQ(err, "") << text;
  }
  std::string err;
  EXPECT_EQ(featureState(featuresList(codex, text, &err), "hooks"), "true") << err;
  Listed servers = listServers(codex, text);
  ASSERT_TRUE(servers.ok) << servers.error;
  EXPECT_EQ(servers.servers.size(), 4u);

  Result<TOMLTable> doc = DecodeCodexTOML(text);
  ASSERT_TRUE(doc.ok());
  Result<CodexPlan> off =
      PlanCodexSettingEdit(text, *doc, "features.hooks", json::Value(false), false);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(featureState(featuresList(codex, off->text, &err), "hooks"), "false") << err;

  // The program refuses a value outside its enums, and an approval policy it
  // dropped, which is why the guided form does not offer "untrusted".
  for (const char* bad : {"sandbox_mode = \"bogus\"\n", "approval_policy = \"untrusted\"\n"}) {
    SCOPED_TRACE(bad);
    err.clear();
    featuresList(codex, bad, &err);
    EXPECT_NE(err, "");
  }
}

}  // namespace
}  // namespace zv::harnessconfig
