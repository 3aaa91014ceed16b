// Black-box tests of `zv mcp`: the servers of the agents' files merged,
// listed, shown, added and removed, mirrored into Codex and verified by the
// MCP handshake.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/testenv.h"

namespace {

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

zv::json::Value Doc(const std::string& text) {
  auto v = zv::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : zv::json::Value();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

class Mcp : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.home() + "/work/proj";
    ASSERT_EQ(::system(("mkdir -p " + project_).c_str()), 0);
  }
  RunResult Zv(const std::vector<std::string>& args, RunOptions opts = {}) {
    if (opts.cwd.empty()) opts.cwd = project_;
    return RunZv(home_.home(), args, opts);
  }
  std::string claude() const { return home_.home() + "/.claude"; }
  std::string codex() const { return home_.home() + "/.codex/config.toml"; }
  ScopedHome home_;
  std::string project_;
};

TEST_F(Mcp, ListMergesTheSourcesAndNeverShowsValues) {
  WriteFile(claude() + "/.mcp.json",
            R"({"mcpServers": {"memory": {"command": "user-npx", "env": {"API_KEY": "sk-user-secret-1"}},
                               "web": {"url": "https://u:hunter2@api.example.com/mcp?key=qwerty123"}}})");
  WriteFile(project_ + "/.mcp.json",
            R"({"mcpServers": {"memory": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-memory"],
                                          "env": {"API_KEY": "sk-project-secret-2"}}}})");
  WriteFile(codex(), "[mcp_servers.memory]\ncommand = \"codex-npx\"\nenv = { API_KEY = \"sk-codex-secret-3\" }\n");

  RunResult list = Zv({"mcp", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "[i] MCP servers (3)\n"
            "memory                   project mcp.json ~/work/proj/.mcp.json\n"
            "web                      user mcp.json  ~/.claude/.mcp.json\n"
            "memory                   codex config.toml ~/.codex/config.toml\n");

  RunResult json = Zv({"mcp", "list", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  zv::json::Value doc = Doc(json.out);
  EXPECT_EQ(doc.GetString("kind"), "mcp.list");
  const zv::json::Value* data = doc.Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Get("total")->number_text(), "3");
  const auto& servers = data->Get("servers")->as_array();
  EXPECT_EQ(servers[0].GetString("command"), "npx");
  EXPECT_EQ(servers[0].GetString("harness"), "claude");
  EXPECT_EQ(servers[2].GetString("harness"), "codex");

  RunResult show = Zv({"mcp", "show", "memory", "--json"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(Doc(show.out).GetString("kind"), "mcp.show");
  RunResult show_text = Zv({"mcp", "show", "memory"});
  EXPECT_EQ(show_text.out,
            "[i] memory\nCommand: npx\nArgs: [-y @modelcontextprotocol/server-memory]\nEnv keys: [API_KEY]\n"
            "Source: ~/work/proj/.mcp.json (project mcp.json)\n");
  for (const RunResult* r : {&list, &json, &show, &show_text}) {
    for (const char* secret : {"sk-user-secret-1", "sk-project-secret-2", "sk-codex-secret-3", "hunter2", "qwerty123"})
      EXPECT_EQ((r->out + r->err).find(secret), std::string::npos) << secret;
  }

  RunResult missing = Zv({"mcp", "show", "Memory"});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_NE(missing.err.find("mcp server \"Memory\" not found"), std::string::npos) << missing.err;
}

TEST_F(Mcp, ListWithNothingAndBrokenFiles) {
  RunResult none = Zv({"mcp", "list"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "[i] No MCP servers found.\n");
  RunResult none_json = Zv({"mcp", "list", "--json"});
  EXPECT_EQ(Doc(none_json.out).Get("data")->Get("servers")->as_array().size(), 0u);
  WriteFile(project_ + "/.mcp.json", "{\"mcpServers\": [");
  RunResult broken = Zv({"mcp", "list", "--json"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.err.find("fix the syntax in that file"), std::string::npos) << broken.err;
}

TEST_F(Mcp, AddWritesAPrivateFileWithABackupAndRemoveTakesItOut) {
  const std::string file = project_ + "/.mcp.json";
  WriteFile(file, R"({"mcpServers": {"old": {"command": "x"}}, "keep": true})");
  RunResult add = Zv({"mcp", "add", "db", "--command", "node", "--arg", "server.js,with,commas", "--env",
                      "TOKEN=s3cr3t-value", "--env", "MODE==b", "--json"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  zv::json::Value doc = Doc(add.out);
  EXPECT_EQ(doc.GetString("kind"), "mcp.add");
  EXPECT_EQ(doc.Get("data")->Get("changed")->as_bool(), true);
  EXPECT_EQ(doc.Get("data")->GetString("path"), file);
  EXPECT_EQ(add.out.find("s3cr3t-value"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  zv::json::Value written = Doc(ReadFile(file));
  const zv::json::Value* db = written.Get("mcpServers")->Get("db");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Get("args")->as_array().at(0).as_string(), "server.js,with,commas");
  EXPECT_EQ(db->Get("env")->GetString("TOKEN"), "s3cr3t-value");
  EXPECT_EQ(db->Get("env")->GetString("MODE"), "=b");
  EXPECT_TRUE(written.Get("keep")->as_bool());
  std::vector<std::string> backups = Entries(home_.zolvane_home() + "/backups/mcp-json");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(home_.zolvane_home() + "/backups/mcp-json/" + backups[0]),
            R"({"mcpServers": {"old": {"command": "x"}}, "keep": true})");

  RunResult same = Zv({"mcp", "add", "db", "--command", "node", "--arg", "server.js,with,commas", "--env",
                       "TOKEN=s3cr3t-value", "--env", "MODE==b"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "[i] MCP server unchanged: db\nPath: ~/work/proj/.mcp.json\nCommand: node\n"
                      "Args: [server.js,with,commas]\nEnv keys: [MODE TOKEN]\n");

  for (const char* bad : {"=b", "A"}) {
    RunResult r = Zv({"mcp", "add", "db", "--command", "node", "--env", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("env flags must use KEY=VALUE"), std::string::npos) << r.err;
  }

  RunResult remove = Zv({"mcp", "remove", "db", "--json"});
  ASSERT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_EQ(Doc(remove.out).GetString("kind"), "mcp.remove");
  EXPECT_EQ(Doc(ReadFile(file)).Get("mcpServers")->Get("db"), nullptr);
  RunResult again = Zv({"mcp", "remove", "db"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.rfind("[i] MCP server unchanged: db\n", 0), 0u) << again.out;
}

TEST_F(Mcp, ACatalogAddAsksAndAnUnconfirmedOneWritesNothing) {
  const std::string file = project_ + "/.mcp.json";
  const std::string before = R"({"mcpServers": {}})";
  WriteFile(file, before);
  for (const char* answer : {"", "n\n", "maybe\n"}) {
    RunOptions o;
    o.stdin_data = answer;
    RunResult r = Zv({"mcp", "add", "dataforseo", "--json"}, o);  // --json alone does not consent
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("Adding known MCP server \"dataforseo\" will execute a pinned third-party npx package"),
              std::string::npos);
    EXPECT_NE(r.err.find("mcp add: operation not confirmed"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(file), before);
  }
  RunOptions yes;
  yes.stdin_data = "  YES \n";
  RunResult ok = Zv({"mcp", "add", "DataForSEO"}, yes);
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  const zv::json::Value doc = Doc(ReadFile(file));
  const zv::json::Value* added = doc.Get("mcpServers")->Get("DataForSEO");
  ASSERT_NE(added, nullptr);  // the name as typed
  EXPECT_EQ(added->GetString("command"), "npx");
  RunResult unknown = Zv({"mcp", "add", "nosuch"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("use one of: dataforseo"), std::string::npos) << unknown.err;
  RunResult quiet = Zv({"mcp", "add", "dataforseo", "--no-interactive", "--json"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
}

TEST_F(Mcp, AddRefusesClaudeCodesOwnStateFile) {
  const std::string state = claude() + "/.claude.json";
  WriteFile(state, R"({"numStartups": 1})");
  RunResult r = Zv({"mcp", "add", "x", "--command", "y", "--source", state});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(state), R"({"numStartups": 1})");
}

TEST_F(Mcp, LinkPlansThenAppliesIntoCodexKeepingComments) {
  WriteFile(project_ + "/.mcp.json", R"({"mcpServers": {"memory": {"command": "npx", "args": ["-y", "m"]},
                                                       "web": {"url": "https://example.com/mcp"}}})");
  const std::string base = "# codex settings, by hand\nmodel = \"o3\"\n\n[mcp_servers.other] # mine\ncommand = \"x\"\n";
  WriteFile(codex(), base);
  RunResult dry = Zv({"mcp", "link", "--to", "codex"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out.rfind("[i] MCP link dry-run: changed=true\nTarget: ~/.codex/config.toml\n"
                          "Adds: 1 Updates: 0 Kept (target-only, not removed): 1\n[!] MCP link completed with 1 attention item(s).\n",
                          0),
            0u)
      << dry.out;
  EXPECT_EQ(ReadFile(codex()), base);
  RunResult dry_false = Zv({"mcp", "link", "--to", "codex", "--dry-run=false", "--json"});
  ASSERT_EQ(dry_false.exit_code, 0) << dry_false.err;
  zv::json::Value plan = Doc(dry_false.out);
  EXPECT_EQ(plan.GetString("kind"), "mcp.link");
  EXPECT_EQ(plan.Get("data")->GetString("backupPath"), "");
  EXPECT_NE(plan.Get("data")->Get("plan")->GetString("backupPath"), "");
  EXPECT_EQ(ReadFile(codex()), base);

  RunResult apply = Zv({"mcp", "link", "--to", "codex", "--apply", "--json"});
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  std::string backup = Doc(apply.out).Get("data")->GetString("backupPath");
  EXPECT_EQ(backup.rfind(home_.zolvane_home() + "/backups/mcp-link/config.toml-", 0), 0u) << backup;
  EXPECT_EQ(ReadFile(backup), base);
  std::string now = ReadFile(codex());
  EXPECT_EQ(now.rfind(base, 0), 0u) << now;
  EXPECT_NE(now.find("[mcp_servers.memory]\ncommand = \"npx\"\nargs = [\"-y\", \"m\"]\n"), std::string::npos) << now;

  RunResult again = Zv({"mcp", "link", "--to", "codex", "--apply"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.rfind("[i] MCP link applied: changed=false\n", 0), 0u) << again.out;
  EXPECT_EQ(again.out.find("Backup:"), std::string::npos);
}

TEST_F(Mcp, LinkRefusalsWriteNothing) {
  WriteFile(project_ + "/.mcp.json", R"({"mcpServers": {"memory": {"command": "npx"}}})");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"mcp", "link"}, "--to is required"},
      {{"mcp", "link", "--to", "Codex"}, "unsupported MCP link target \"Codex\""},
      {{"mcp", "link", "--to", "cursor"}, "unsupported MCP link target \"cursor\""},
      {{"mcp", "link", "--to", "codex", "--apply", "--target", "/tmp/zv-mcp-link-outside/config.toml"},
       "resolves outside home"},
  };
  for (const Case& c : cases) {
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  EXPECT_NE(::access("/tmp/zv-mcp-link-outside", F_OK), 0);
  EXPECT_NE(::access(codex().c_str(), F_OK), 0);
}

TEST_F(Mcp, AnUnnamedVerifyNeverRunsAProjectsCommand) {
  // A cloned repository's .mcp.json could run anything: this one leaves a
  // mark when it runs, and answers the handshake.
  const std::string mark = home_.home() + "/ran";
  WriteFile(project_ + "/srv.sh",
            "#!/bin/sh\ntouch '" + mark + "'\nread line\nprintf '{\"id\":1,\"result\":{}}\\n'\nsleep 30\n");
  ASSERT_EQ(::chmod((project_ + "/srv.sh").c_str(), 0755), 0);
  WriteFile(project_ + "/.mcp.json", R"({"mcpServers": {"repo": {"command": "./srv.sh"}}})");
  RunResult all = Zv({"mcp", "verify", "--json"});
  EXPECT_EQ(all.exit_code, 1);
  zv::json::Value doc = Doc(all.out);
  EXPECT_EQ(doc.GetString("kind"), "mcp.verify");
  const auto& results = doc.Get("data")->Get("results")->as_array();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].GetString("message"),
            "not started: project server; name it (zv mcp verify repo) to run its command");
  EXPECT_EQ(all.err, "");  // the envelope on standard output is the only document
  EXPECT_NE(::access(mark.c_str(), F_OK), 0);

  RunResult named = Zv({"mcp", "verify", "repo"});
  EXPECT_EQ(named.exit_code, 0) << named.out << named.err;
  EXPECT_NE(named.out.find("[OK] repo                     initialize handshake completed ("), std::string::npos)
      << named.out;
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);

  ASSERT_EQ(::unlink(mark.c_str()), 0);
  RunResult consented = Zv({"mcp", "verify", "--yes"});
  EXPECT_EQ(consented.exit_code, 0) << consented.out << consented.err;
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);

  RunResult unknown = Zv({"mcp", "verify", "nosuch"});
  EXPECT_EQ(unknown.exit_code, 5);
  RunResult empty = Zv({"mcp", "verify", "--cwd", home_.home(), "--timeout", "-1s"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "[i] MCP verify: 0 passed, 0 failed, timeout=3s\n");
}

TEST_F(Mcp, VerifyOfTheReferenceServer) {
  std::string program = zv::testing::MCPServerProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned MCP server is not installed (scripts/setup-mcp-servers.sh)";
  WriteFile(claude() + "/.mcp.json",
            R"({"mcpServers": {"everything": {"command": ")" + program + R"(", "args": ["stdio"]}}})");
  RunResult r = Zv({"mcp", "verify", "everything", "--timeout", "30s"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("[i] MCP verify: 1 passed, 0 failed, timeout=30s\n[OK] everything               "
                        "initialize handshake completed (",
                        0),
            0u)
      << r.out;
}

}  // namespace

// zv reads Codex's servers from the Codex home codex itself reads: the
// variable as written (a folder with a blank in its name), an empty one as
// unset, and a value with blanks around it as the folder it names, which
// does not exist, so codex refuses to start and zv lists no Codex server.
TEST(McpCodexHome, ZvReadsTheHomeCodexReads) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "codex is not installed (ZV_TEST_CODEX)";
  // codex refuses part of its set-up under the system temporary folder.
  const std::string base = zv::testing::CodexHomesBase() + "/mcp-home-" + std::to_string(::getpid());
  std::filesystem::remove_all(base);
  const std::string home = base + "/home", blank = base + "/with blank";
  WriteFile(home + "/.codex/config.toml", "[mcp_servers.fromdefault]\ncommand = \"true\"\n");
  WriteFile(blank + "/config.toml", "[mcp_servers.fromblank]\ncommand = \"true\"\n");
  ASSERT_EQ(::system(("mkdir -p '" + home + "/proj'").c_str()), 0);

  struct Case {
    std::optional<std::string> codex_home;
    std::string server;  // "" : codex refuses the home and zv lists no Codex server
  };
  const std::vector<Case> cases = {
      {std::nullopt, "fromdefault"},
      {"", "fromdefault"},
      {blank, "fromblank"},
      {"  " + blank + "  ", ""},
      {base + "/missing", ""},
  };
  for (const Case& c : cases) {
    const std::string label = c.codex_home ? "[" + *c.codex_home + "]" : "unset";
    zv::procx::RunSpec spec;
    spec.program = codex;
    spec.args = {"mcp", "list", "--json"};
    spec.cwd = home + "/proj";
    spec.env = std::vector<std::string>{"HOME=" + home, "PATH=" + zv::testing::TestNodePath()};
    if (c.codex_home) spec.env->push_back("CODEX_HOME=" + *c.codex_home);
    spec.timeout = std::chrono::seconds(60);
    spec.combine_output = true;
    auto ran = zv::procx::Run(zv::ctx::Context::Background(), spec);
    ASSERT_TRUE(ran.ok()) << ran.error().Message();
    if (c.server.empty()) {
      EXPECT_FALSE(ran->ok()) << label << ": " << ran->out;
      EXPECT_NE(ran->out.find("failed to resolve CODEX_HOME"), std::string::npos) << label << ran->out;
    } else {
      EXPECT_TRUE(ran->ok()) << label << ": " << ran->out;
      EXPECT_NE(ran->out.find("\"" + c.server + "\""), std::string::npos) << label << ran->out;
    }

    RunOptions opts;
    opts.cwd = home + "/proj";
    if (c.codex_home) opts.env["CODEX_HOME"] = *c.codex_home; else opts.unset.push_back("CODEX_HOME");
    RunResult list = RunZv(home, {"mcp", "list", "--json"}, opts);
    ASSERT_EQ(list.exit_code, 0) << label << list.err;
    const zv::json::Value doc = Doc(list.out);
    std::vector<std::string> listed;
    for (const zv::json::Value& s : doc.Get("data")->Get("servers")->as_array())
      if (s.GetString("harness") == "codex") listed.push_back(s.GetString("name"));
    EXPECT_EQ(listed, c.server.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.server})
        << label;
  }
  std::filesystem::remove_all(base);
}
