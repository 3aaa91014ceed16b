// Black-box tests of `zv codex-agent-runtime`: register and unregister on
// missing, equal and hand-edited config.toml files, the list-only report,
// the MCP server over the process's own standard streams, and the real
// Codex reading the registration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/agent_programs.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace {

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Parses one JSON document. EXPECT is used because the fatal ASSERT macros need a function
// returning void. On a parse error the test is marked failed and an empty Value comes back, so the
// caller still runs on.
zv::json::Value Doc(const std::string& text) {
  auto v = zv::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : zv::json::Value();
}

// GoogleTest builds a new fixture object for each test, so every test has its own ScopedHome
// object and must write the config it needs itself.
class CodexAgentRuntime : public ::testing::Test {
 protected:
  // Takes opts by value, so the default working folder can be filled in without touching the
  // caller's copy. A cwd set by the caller, such as the project folder in the list-only test, is
  // kept.
  RunResult Zv(const std::vector<std::string>& args, RunOptions opts = {}) {
    if (opts.cwd.empty()) opts.cwd = home_.home();
    return RunZv(home_.home(), args, opts);
  }
  std::string config() const { return home_.home() + "/.codex/config.toml"; }
  ScopedHome home_;
};

// The entry between the fences that mark it as the system's.
const char* kEntry =
    "# --- zv-managed-mcp-runtime-start ---\n"
    "[mcp_servers.zv-agent-runtime]\ncommand = \"zv\"\nargs = [\"codex-agent-runtime\", "
    "\"serve\"]\nenabled = true\nstartup_timeout_sec = 10\ntool_timeout_sec = 600\n"
    "# --- zv-managed-mcp-runtime-end ---\n";

TEST_F(CodexAgentRuntime, RegisterTwiceThenUnregister) {
  RunResult first = Zv({"codex-agent-runtime", "register"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "[OK] registered zv-agent-runtime in " + config() + " (register)\n");
  EXPECT_EQ(ReadFile(config()), kEntry);
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: a regular file's mode 0100600
  // becomes 0600, readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunResult second = Zv({"codex-agent-runtime", "register"});
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "[OK] no-op zv-agent-runtime in " + config() + " (register)\n");
  struct stat again {};
  ASSERT_EQ(::stat(config().c_str(), &again), 0);
  // A no-op must not write at all. A rewrite in place would move the modification time, and a new
  // file renamed over the old one would normally show another inode, so both are compared.
  EXPECT_EQ(again.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_ino, st.st_ino);

  RunResult un = Zv({"codex-agent-runtime", "unregister"});
  ASSERT_EQ(un.exit_code, 0) << un.err;
  EXPECT_EQ(un.out, "[OK] unregistered zv-agent-runtime in " + config() + " (unregister)\n");
  // The entry was the whole file, so taking it out must leave no fence line or stray newline
  // behind.
  EXPECT_EQ(ReadFile(config()), "");
  RunResult un2 = Zv({"codex-agent-runtime", "unregister"});
  ASSERT_EQ(un2.exit_code, 0);
  EXPECT_EQ(un2.out, "[OK] no-op zv-agent-runtime in " + config() + " (unregister)\n");
}

TEST_F(CodexAgentRuntime, JSONEnvelopes) {
  RunResult reg = Zv({"codex-agent-runtime", "register", "--json"});
  ASSERT_EQ(reg.exit_code, 0) << reg.err;
  zv::json::Value doc = Doc(reg.out);
  EXPECT_EQ(doc.GetString("kind"), "codex_agent_runtime.register");
  const zv::json::Value* data = doc.Get("data");
  ASSERT_NE(data, nullptr) << reg.out;
  EXPECT_TRUE(data->Get("changed")->as_bool());
  EXPECT_EQ(data->GetString("server_name"), "zv-agent-runtime");
  EXPECT_EQ(data->GetString("command"), "zv");
  // Comparing the compact text checks the number, order and values of the arguments in one step.
  EXPECT_EQ(zv::json::Compact(*data->Get("args")), "[\"codex-agent-runtime\",\"serve\"]");
  EXPECT_EQ(data->GetString("op"), "register");
  EXPECT_EQ(data->GetString("config_path"), config());

  RunResult un = Zv({"codex-agent-runtime", "unregister", "--json"});
  ASSERT_EQ(un.exit_code, 0);
  // The document must outlive the pointer into it.
  const zv::json::Value udoc = Doc(un.out);
  const zv::json::Value* udata = udoc.Get("data");
  ASSERT_NE(udata, nullptr);
  EXPECT_TRUE(udata->Get("changed")->as_bool());
  // Unregister leaves these keys out of its document altogether, so the lookup gives a null
  // pointer rather than an empty string or array.
  EXPECT_EQ(udata->Get("command"), nullptr);
  EXPECT_EQ(udata->Get("args"), nullptr);
  EXPECT_EQ(udata->GetString("op"), "unregister");
}

TEST_F(CodexAgentRuntime, AHandEditedFileKeepsItsComments) {
  const std::string mine =
      "# my codex settings\nmodel = \"o3\" # the default\n\n[mcp_servers.other]\n"
      "command = \"x\" # mine\n";
  WriteFile(config(), mine);
  RunResult reg = Zv({"codex-agent-runtime", "register"});
  ASSERT_EQ(reg.exit_code, 0) << reg.err;
  // Register appends after the user's text and puts one blank line between that text and the
  // opening fence.
  EXPECT_EQ(ReadFile(config()), mine + "\n" + kEntry);
  RunResult un = Zv({"codex-agent-runtime", "unregister"});
  ASSERT_EQ(un.exit_code, 0);
  // Byte-for-byte equality means unregister also takes back the blank line that register added,
  // while comments, spacing and the other server's table stay as they were.
  EXPECT_EQ(ReadFile(config()), mine);
}

TEST_F(CodexAgentRuntime, InvalidTomlIsRefusedUntouched) {
  // The string is never closed, which makes the file invalid TOML.
  WriteFile(config(), "model = \"o3\n");
  for (const char* op : {"register", "unregister"}) {
    SCOPED_TRACE(op);
    RunResult r = Zv({"codex-agent-runtime", op});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // Only the start of the message is fixed, for example "codex register: load existing: parse"
    // and the path. The parser's own wording after it is left free.
    EXPECT_NE(r.err.find(std::string("codex ") + op + ": load existing: parse " + config()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(config()), "model = \"o3\n");
  }
}

TEST_F(CodexAgentRuntime, CodexHomeFlag) {
  const std::string other = home_.home() + "/elsewhere";
  // The flag names the Codex folder itself, so config.toml lies directly in it with no .codex
  // level between. The test does not create that folder, so register has to.
  RunResult r = Zv({"codex-agent-runtime", "register", "--codex-home", other});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] registered zv-agent-runtime in " + other + "/config.toml (register)\n");
  EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST_F(CodexAgentRuntime, ListOnlyReport) {
  const std::string proj = home_.home() + "/work/app";
  std::filesystem::create_directories(proj + "/.git");
  WriteFile(proj + "/.codex/agents/planner.toml", "developer_instructions = \"p\"\n");
  // An empty agent file still counts as an agent: this one and the plugin's reviewer are both
  // listed below, named after their files.
  WriteFile(home_.home() + "/.codex/agents/writer.toml", "");
  WriteFile(home_.home() + "/.claude/plugins/kit-a/.codex/agents/reviewer.toml", "");
  RunOptions opts;
  opts.cwd = proj;
  // With --list-only the report stays plain text even when --json is given, as the expected output
  // shows.
  RunResult r = Zv({"codex-agent-runtime", "serve", "--list-only", "--json"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Three agent files exist but two are counted, because planner belongs to a project not yet
  // trusted. The plugin's agent carries its plugin name in brackets, the one from the Codex home
  // carries nothing.
  EXPECT_EQ(r.out,
            "zv-codex-agent-runtime: list-only report (not serving MCP)\ncodex home: " +
                home_.home() + "/.codex\nplugin root: " + home_.home() +
                "/.claude/plugins\nproject agents: skipped (Codex loads the project .codex "
                "runtime only for a trusted project; start Codex in " +
                proj +
                " and accept the trust prompt (Zolvane does not write trust))\n"
                "agents discovered: 2\n  - reviewer (kit-a)\n  - writer\n");
  // Codex's own key for the project, in other letter case, is another
  // project on this volume.
  WriteFile(config(), "[projects.\"" + home_.home() + "/work/App\"]\ntrust_level = \"trusted\"\n");
  RunResult other_case = Zv({"codex-agent-runtime", "serve", "--list-only"}, opts);
  EXPECT_NE(other_case.out.find("project agents: skipped ("), std::string::npos) << other_case.out;
  // Now the key matches the working folder exactly, letter case included, so the skip notice gives
  // way to the agents folder and planner joins the list.
  WriteFile(config(), "[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n");
  RunResult trusted = Zv({"codex-agent-runtime", "serve", "--list-only"}, opts);
  EXPECT_NE(trusted.out.find("project agents: " + proj + "/.codex/agents\n"), std::string::npos)
      << trusted.out;
  EXPECT_NE(trusted.out.find("  - planner (project)\n"), std::string::npos);
}

TEST_F(CodexAgentRuntime, ServesTheProtocolOnItsStandardStreams) {
  WriteFile(home_.home() + "/.codex/agents/writer.toml", "developer_instructions = \"w\"\n");
  RunOptions opts;
  // Four messages, one per line, all written before any answer is read. The notification has no id
  // and so gets no reply, which leaves three answers. The server then meets the end of its input
  // and must exit with 0.
  opts.stdin_data =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"resources/templates/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";
  RunResult r = Zv({"codex-agent-runtime", "serve"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  for (const std::string& l : zv::strutil::Split(r.out, "\n"))
    if (!l.empty()) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // The temporary from Doc lives until the end of the full statement, so the chained pointers are
  // valid here but must not be kept for a later line.
  EXPECT_EQ(Doc(lines[0]).Get("result")->Get("serverInfo")->GetString("name"),
            "zv-codex-agent-runtime");
  // Starts at 0 so that a code that could not be read fails the comparison. -32601 is JSON-RPC's
  // "method not found", the answer to resources/templates/list.
  int64_t code = 0;
  Doc(lines[1]).Get("error")->Get("code")->GetInt64(&code);
  EXPECT_EQ(code, -32601);
  zv::json::Value tools = Doc(lines[2]);
  EXPECT_EQ(tools.Get("result")->Get("tools")->as_array()[0].GetString("name"), "agent_writer");
  // The status line goes to standard error, since standard output carries the protocol and may
  // hold nothing but messages.
  EXPECT_NE(r.err.find("[i] zv-codex-agent-runtime v0.1.0: serving 1 agents over stdio\n"),
            std::string::npos)
      << r.err;
}

// The real Codex refuses a CODEX_HOME under the system temporary folder, so
// its home for these tests lies in the working folder of the test run.
class RealCodexHome {
 public:
  RealCodexHome() {
    // The process id keeps test processes running side by side apart. Clearing the path first
    // removes what an earlier process with the same id may have left.
    path_ = std::filesystem::current_path().string() + "/codex-real-" + std::to_string(::getpid());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // Runs on an early return from a failed ASSERT too, so the folder does not pile up in the
  // working folder.
  ~RealCodexHome() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(CodexAgentRuntime, RealCodexReadsTheRegistration) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  RealCodexHome ch;
  WriteFile(ch.path() + "/config.toml", "# mine\nmodel = \"o3\"\n");
  RunOptions zv_opts;
  // Zv and Codex must get the same CODEX_HOME, or Codex would read a file that the registration
  // never reached.
  zv_opts.env["CODEX_HOME"] = ch.path();
  RunResult reg = Zv({"codex-agent-runtime", "register"}, zv_opts);
  ASSERT_EQ(reg.exit_code, 0) << reg.err;
  RunOptions opts;
  // Setting program makes RunZv start Codex instead of zv, with the same home and options
  // handling.
  opts.program = codex;
  opts.env["CODEX_HOME"] = ch.path();
  opts.timeout_seconds = 120;
  RunResult list = RunZv(home_.home(), {"mcp", "list"}, opts);
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The match includes the padding between the columns of Codex's table, so it depends on that
  // layout. The JSON form below checks the same values without it.
  EXPECT_NE(list.out.find("zv-agent-runtime  zv       codex-agent-runtime serve"), std::string::npos)
      << list.out;
  RunResult get = RunZv(home_.home(), {"mcp", "get", "zv-agent-runtime", "--json"}, opts);
  ASSERT_EQ(get.exit_code, 0) << get.err;
  zv::json::Value got = Doc(get.out);
  EXPECT_EQ(got.Get("transport")->GetString("command"), "zv");
  EXPECT_EQ(zv::json::Compact(*got.Get("transport")->Get("args")),
            "[\"codex-agent-runtime\",\"serve\"]");
  double startup = 0, tool = 0;
  got.Get("startup_timeout_sec")->GetDouble(&startup);
  got.Get("tool_timeout_sec")->GetDouble(&tool);
  EXPECT_EQ(startup, 10.0);
  EXPECT_EQ(tool, 600.0);
  EXPECT_TRUE(got.Get("enabled")->as_bool());

  ASSERT_EQ(Zv({"codex-agent-runtime", "unregister"}, zv_opts).exit_code, 0);
  RunResult after = RunZv(home_.home(), {"mcp", "list"}, opts);
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out.find("zv-agent-runtime"), std::string::npos) << after.out;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: the user's lines must still open the file, and what follows them is not checked.
  EXPECT_EQ(ReadFile(ch.path() + "/config.toml").rfind("# mine\nmodel = \"o3\"\n", 0), 0u);
}


// Codex starts the registered runtime at the start of a session and runs
// its MCP start-up to the end: its first request (one this server does not
// know) is answered at once, so the same server process goes on to the
// handshake and the tool list instead of being given up and started again.
// The session then stops offline: a loopback stand-in of the model API
// refuses the first model request, once the server's start-up has run (or
// after a minute), so a slow start of the server (a sanitizer build on a
// busy machine) is not cut short by a session that already ended.
TEST_F(CodexAgentRuntime, RealCodexFinishesTheRuntimesStartup) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  RealCodexHome ch;
  const std::string log = ch.path() + "/requests.log";
  // The registration names the bare zv: a zv on Codex's PATH that records
  // what Codex sends and hands it to the built program.
  WriteFile(ch.path() + "/bin/zv", "#!/bin/sh\ntee -a '" + log + "' | '" + zv::testing::ZvBinary() +
                                       "' \"$@\"\n");
  ASSERT_EQ(::chmod((ch.path() + "/bin/zv").c_str(), 0755), 0);
  WriteFile(ch.path() + "/agents/writer.toml", "developer_instructions = \"w\"\n");
  zv::testing::RegistryStandin model([&log](const zv::testing::StandinRequest&) {
    // Polls for the tool list request at most 600 times with 100 ms between, about 60 seconds,
    // then refuses anyway so the session can end. That stays under the 120 second limit of the
    // Codex run.
    for (int i = 0; i < 600 && ReadFile(log).find("\"tools/list\"") == std::string::npos; ++i)
      ::usleep(100 * 1000);
    zv::testing::StandinResponse refused;
    refused.status = 400;
    refused.body =
        "{\"error\":{\"message\":\"stand-in model refuses\",\"type\":\"invalid_request_error\"}}";
    return refused;
  });
  WriteFile(ch.path() + "/config.toml",
            "model = \"gpt-5\"\nmodel_provider = \"local\"\n\n[model_providers.local]\n"
            "name = \"Local\"\nbase_url = \"" + model.url() + "/v1\"\nenv_key = \"ZV_TEST_KEY\"\n");
  RunOptions zv_opts;
  zv_opts.env["CODEX_HOME"] = ch.path();
  ASSERT_EQ(Zv({"codex-agent-runtime", "register"}, zv_opts).exit_code, 0);
  std::filesystem::create_directories(ch.path() + "/work");
  RunOptions opts;
  opts.program = codex;
  opts.cwd = ch.path() + "/work";
  opts.env["CODEX_HOME"] = ch.path();
  // The script's folder comes first so that the bare zv resolves to it. The old PATH stays behind
  // it, as the script still needs tee.
  opts.env["PATH"] = ch.path() + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  opts.env["ZV_TEST_KEY"] = "stand-in";
  opts.unset = {"OPENAI_API_KEY", "CODEX_API_KEY"};
  opts.timeout_seconds = 120;
  RunResult r = RunZv(home_.home(), {"exec", "--skip-git-repo-check", "hello"}, opts);
  model.Stop();
  // At least one model request must have arrived, which shows that the session got as far as the
  // model. Codex's exit code is not checked, since the refusal is what ends the session.
  EXPECT_FALSE(model.requests().empty()) << r.out << r.err;
  std::vector<std::string> methods;
  for (const std::string& line : zv::strutil::Split(ReadFile(log), "\n")) {
    if (line.empty()) continue;
    methods.push_back(Doc(line).GetString("method"));
  }
  ASSERT_GE(methods.size(), 3u) << ReadFile(log);
  // Each server start begins with its own handshake, so exactly one initialize in the appended log
  // means that one process served the whole start-up.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 1) << ReadFile(log);
  EXPECT_NE(std::find(methods.begin(), methods.end(), "tools/list"), methods.end())
      << ReadFile(log);
}

}  // namespace
