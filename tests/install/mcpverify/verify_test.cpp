/*
 * Tests the check that an MCP server starts and answers an initialize request. ReplyReader judges
 * the raw output alone, fed in small pieces, while Verify is run against real child processes that
 * answer, fail, hang or exit. Script writes those servers in python and has each start a
 * longer-lived child whose pid goes into a shared file, and ExpectNoGrandchild reads that file
 * after the calls to see that nothing was left running. Later tests cover where Verify takes its
 * command, arguments and environment from, and which required keys it reports.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "install/mcpverify/mcpverify.h"
#include "support/agent_programs.h"
#include "support/procstat.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::mcpverify {
namespace {

using mcpdiscovery::ServerEntry;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const std::string kOK = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05"}})";

// --- The reply reader. ---

ReplyReader::State ReadAll(const std::string& out, std::string* error, size_t chunk = 7) {
  ReplyReader r;
  // Small pieces split lines, headers and bodies at awkward places, as a pipe may. Feeding stops
  // once the reader has decided.
  for (size_t i = 0; i < out.size() && r.state() == ReplyReader::State::kPending; i += chunk)
    r.Feed(std::string_view(out).substr(i, chunk));
  // End stands for the end of the output: it judges a last line without a line feed and turns a
  // reply that is still pending into a failure. It must also leave an earlier verdict as it was.
  r.End();
  *error = r.error();
  return r.state();
}

TEST(ReplyReader, JudgesTheReplyToRequestOne) {
  // The fixed text around the padding is 28 bytes, 25 before it and 3 after, so the message is
  // exactly as long as the limit allows. Its line feed does not count.
  const std::string big_ok = R"({"id":1,"result":{"pad":")" +
                             std::string(kMaxMessageBytes - 28, 'x') + "\"}}";
  ASSERT_EQ(big_ok.size(), kMaxMessageBytes);
  // Messages with another id or none are passed over, while the ids 1, "1" and 1.0 all match. An
  // error wins over a result in the same reply, and a null result counts as missing. A line one
  // byte over the limit fails whatever it holds.
  struct Case {
    std::string out;
    std::string want;  // "" for success
  } cases[] = {
      {kOK + "\n", ""},
      {kOK, ""},  // the last line needs no line feed
      {"\n" + std::string(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})") + "\n" + kOK + "\r\n", ""},
      {R"({"id":"1","result":{}})" "\n", ""},
      {R"({"id":1.0,"result":{}})" "\n", ""},
      {R"({"id":2,"result":{}})" "\n", "server exited before MCP initialize response"},
      {R"({"result":{}})" "\n", "server exited before MCP initialize response"},
      {R"({"id":1,"error":{"code":-32601,"message":"no"}})" "\n", "initialize rejected with JSON-RPC code -32601"},
      {R"({"id":1,"result":{},"error":{"code":7,"message":"both"}})" "\n", "initialize rejected with JSON-RPC code 7"},
      {R"({"id":1,"result":null})" "\n", "initialize response missing result"},
      {R"({"id":1})" "\n", "initialize response missing result"},
      {"{not json\n", "invalid MCP JSON response"},
      {"", "server exited before MCP initialize response"},
      {big_ok + "\n", ""},
      {std::string(kMaxMessageBytes + 1, ' ') + "\n", "MCP response line exceeds 1048576 bytes"},
      {std::string(kMaxMessageBytes + 2, '{'), "MCP response line exceeds 1048576 bytes"},
      // Content-Length framing.
      {"Content-Length: " + std::to_string(kOK.size()) + "\r\n\r\n" + kOK, ""},
      {"content-length: " + std::to_string(kOK.size()) + "\r\nX-Other: 1\r\n\r\n" + kOK, ""},
      {"Content-Length: 5\r\nContent-Length: " + std::to_string(kOK.size()) + "\r\n\r\n" + kOK, ""},
      {"Content-Length: 1048577\r\n\r\n", "invalid MCP response content length"},
      {"Content-Length: -1\r\n\r\n", "invalid MCP response content length"},
      {"Content-Length: ten\r\n\r\n", "invalid MCP response content length"},
      {"Content-Length: 99999999999999999999999\r\n\r\n", "invalid MCP response content length"},
      {"Content-Length:  00000000000000000000000042 \r\n\r\n" + std::string(42, ' '), "invalid MCP JSON response"},
      {"X-Other: 1\r\n\r\n", "MCP response missing content length"},
      {"Content-Length 3\r\n\r\n", "invalid MCP response header"},
      {"Content-Length: 100\r\n\r\n{\"id\":1}", "incomplete MCP response body"},
      {"Content-Length: 10\r\n", "server exited before MCP initialize response"},
  };
  // In the framed cases, header names ignore case, the last of two lengths wins, and spaces and
  // leading zeros around 42 are accepted. A length of 1048577, one over the limit, is refused from
  // the header alone. Output that ends inside the headers counts as an exit, but 8 bytes of a
  // promised 100 are an incomplete body.
  for (const Case& c : cases) {
    std::string err;
    // At 7 bytes a piece, a message of 1048576 bytes would take about 150000 Feed calls, so long
    // outputs use larger pieces.
    ReplyReader::State st = ReadAll(c.out, &err, c.out.size() > 4096 ? 65536 : 7);
    if (c.want.empty()) {
      EXPECT_EQ(st, ReplyReader::State::kOK) << c.out.substr(0, 80) << " -> " << err;
    } else {
      EXPECT_EQ(st, ReplyReader::State::kFailed) << c.out.substr(0, 80);
      EXPECT_EQ(err, c.want) << c.out.substr(0, 80);
    }
  }
}

TEST(InitializeRequest, IsOneCompactLineWithSortedMembers) {
  // The comparison is byte for byte, so a change in member order, spacing or the closing line feed
  // fails here. A server that reads by line needs that line feed to see the request.
  EXPECT_EQ(InitializeRequest(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"zolvane","version":"dev"},"protocolVersion":"2024-11-05"}})"
            "\n");
}

// --- Servers as child processes. ---

bool AliveNow(int pid) { return zv::testing::ProcRunning(pid); }

// A killed process takes a moment to die: give it a few seconds before it
// counts as left behind.
bool Alive(int pid) {
  // 100 polls, 50 ms apart, allow about five seconds, and the loop returns as soon as the process
  // is gone.
  for (int i = 0; i < 100; ++i) {
    if (!AliveNow(pid)) return false;
    ::usleep(50000);
  }
  return true;
}

class VerifyServer : public ::testing::Test {
 protected:
  // A python server that first starts a grandchild (which would outlive a
  // careless kill) and records its pid, then runs body.
  ServerEntry Script(const std::string& body) {
    // The counter gives each script its own file, while the pids file is shared and opened for
    // appending, so it collects the children of all servers in one test.
    std::string path = dir_.Join("server" + std::to_string(++n_) + ".py");
    WriteFile(path,
              "import os, subprocess, sys, time\n"
              "child = subprocess.Popen(['sleep', '60'])\n"
              "open(" + Quote(dir_.Join("pids")) + ", 'a').write(str(child.pid) + '\\n')\n"
              "def out(s):\n"
              "    sys.stdout.write(s)\n"
              "    sys.stdout.flush()\n" +
                  body);
    ServerEntry e;
    e.Name = "script";
    e.Command = "python3";
    e.Args = {path};
    return e;
  }
  // Adds quotes without escaping, so it suits only text that holds no quote, backslash or line
  // break.
  static std::string Quote(const std::string& s) { return "'" + s + "'"; }
  // Call this after Verify has returned. At least one pid must have been read, or the check would
  // pass without any server having run.
  void ExpectNoGrandchild() {
    std::ifstream pids(dir_.Join("pids"));
    int pid = 0;
    int seen = 0;
    while (pids >> pid) {
      ++seen;
      EXPECT_FALSE(Alive(pid)) << "server left process " << pid;
    }
    EXPECT_GT(seen, 0);
  }

  ScopedHome home_;
  TempDir dir_;
  int n_ = 0;
};

TEST_F(VerifyServer, EachBrokenServerFailsWithItsMessageAndLeavesNoChild) {
  // Scripts that start with this consume the request before they act, so their outcome does not
  // depend on when the request is written.
  const std::string read_request = "sys.stdin.readline()\n";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {read_request + "time.sleep(60)\n", "timeout after 400ms"},
      {read_request + "out('{\"id\":2,\"result\":{}}\\n')\n", "server exited before MCP initialize response"},
      {read_request + "out('{\"id\":2,\"result\":{}}\\n')\ntime.sleep(60)\n", "timeout after 400ms"},
      {read_request + "out('{\"id\":1,\"error\":{\"code\":-32602,\"message\":\"bad\"}}\\n')\ntime.sleep(60)\n",
       "initialize rejected with JSON-RPC code -32602"},
      {read_request + "out('{\"id\":1,\"result\":null}\\n')\ntime.sleep(60)\n", "initialize response missing result"},
      {read_request + "out(' ' * 1048577 + '\\n')\ntime.sleep(60)\n", "MCP response line exceeds 1048576 bytes"},
      {"sys.exit(0)\n", "server exited before MCP initialize response"},
      // A daemon that lets go of the pipes is ended all the same.
      {"d = subprocess.Popen(['sleep', '60'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,"
       " stderr=subprocess.DEVNULL)\nopen(" + Quote(dir_.Join("pids")) + ", 'a').write(str(d.pid) + '\\n')\n"
       "child.kill()\nchild.wait()\nsys.exit(0)\n",
       "server exited before MCP initialize response"},
  };
  for (const Case& c : cases) {
    // Only the servers that hang wait out the short timeout; the others end
    // on their own, which on a busy machine can take longer than 400 ms.
    const bool hangs = c.want.rfind("timeout", 0) == 0;
    // A server that exits leaves its sleep child holding the inherited stdout, so end of output
    // does not arrive with the exit. Verify must notice the exit itself, because the child would
    // keep the pipe open for 60 seconds, past the 30 second limit.
    ServerVerdict r = Verify(ctx::Context::Background(), hangs ? 400 : 30000, Script(c.body));
    EXPECT_FALSE(r.OK) << c.body;
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.Message, c.want) << c.body;
  }
  // One check at the end covers the pids gathered over all the cases, including that of the
  // daemon.
  ExpectNoGrandchild();
}

TEST_F(VerifyServer, AnAnsweringServerPassesAndIsStopped) {
  // The server checks the request it got and answers in both framings.
  const std::string check =
      "req = __import__('json').loads(sys.stdin.readline())\n"
      "assert req['method'] == 'initialize' and req['id'] == 1, req\n";
  // The first reply is preceded by a notification, which has to be skipped; the second uses a
  // Content-Length header and a body with no line feed after it.
  for (const std::string& reply :
       {std::string("out('{\"method\":\"notifications/ping\"}\\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\\n')\n"),
        std::string("body = '{\"id\":1,\"result\":{}}'\nout('Content-Length: %d\\r\\n\\r\\n%s' % (len(body), body))\n")}) {
    // After answering, the server sleeps for 60 seconds, so a pass within 5 seconds shows that
    // Verify acts on the reply and does not wait for an exit. A failed assertion in the script
    // would end it without a reply.
    ServerVerdict r = Verify(ctx::Context::Background(), 5000, Script(check + reply + "time.sleep(60)\n"));
    EXPECT_TRUE(r.OK) << r.Message;
    EXPECT_EQ(r.Status, "ok");
    EXPECT_EQ(r.Message, "initialize handshake completed");
  }
  ExpectNoGrandchild();
}

TEST_F(VerifyServer, StartFailuresAndEmptyCommands) {
  ServerEntry missing;
  missing.Name = "gone";
  missing.Command = "zv-no-such-program-anywhere";
  EXPECT_EQ(Verify(ctx::Context::Background(), 1000, missing).Message, "start server failed: command not found");
  // A path with a slash is not searched for in PATH, yet its absence gives the same message as an
  // unknown bare name.
  missing.Command = dir_.Join("absent/bin");
  EXPECT_EQ(Verify(ctx::Context::Background(), 1000, missing).Message, "start server failed: command not found");
  // This entry has a url but no command, and the verdict is about the missing command.
  ServerEntry remote;
  remote.Name = "remote";
  remote.URL = "https://example.com/mcp";
  remote.Transport = "http";
  EXPECT_EQ(Verify(ctx::Context::Background(), 1000, remote).Message, "server command is empty");
}

TEST_F(VerifyServer, TheSourceFileSuppliesCommandArgumentsAndStringEnvironment) {
  // The server answers only when it sees A=x and not B.
  ServerEntry e = Script(
      "sys.stdin.readline()\n"
      "ok = os.environ.get('A') == 'x' and 'B' not in os.environ and sys.argv[1:] == ['given']\n"
      "out('{\"id\":1,\"result\":{}}\\n' if ok else '{\"id\":1,\"result\":null}\\n')\n"
      "time.sleep(60)\n");
  std::string script = e.Args[0];
  std::string src = dir_.Join(".mcp.json");
  // The value 5 for B is not a string, so B is left out of the environment and the rest of the
  // definition is still used.
  WriteFile(src, R"({"mcpServers": {"script": {"command": "python3", "args": [")" + script +
                     R"(", "given"], "env": {"A": "x", "B": 5}}}})");
  // Without the file's argument given, the script would answer with a null result and the check
  // would fail.
  e.Args = {script};  // the file's args win
  e.Source = src;
  e.Harness = "claude";
  ServerVerdict r = Verify(ctx::Context::Background(), 5000, e);
  EXPECT_TRUE(r.OK) << r.Message;

  // A Codex source is read as TOML, with its env table.
  std::string toml = dir_.Join("config.toml");
  WriteFile(toml, "[mcp_servers.script]\ncommand = \"python3\"\nargs = [\"" + script +
                      "\", \"given\"]\nenv = { A = \"x\" }\n");
  e.Source = toml;
  e.Harness = "codex";
  r = Verify(ctx::Context::Background(), 5000, e);
  EXPECT_TRUE(r.OK) << r.Message;

  // A source that exists but cannot be parsed is an error, unlike the missing one further down,
  // which falls back to the entry.
  WriteFile(src, "{broken");
  e.Source = src;
  e.Harness = "claude";
  r = Verify(ctx::Context::Background(), 5000, e);
  EXPECT_EQ(r.Message.rfind("mcp verify: parse source JSON: ", 0), 0u) << r.Message;

  // A source that is gone leaves the entry's own command, without variables.
  e.Source = dir_.Join("gone.json");
  // With given supplied by the entry itself, the missing variable A is what makes the script
  // answer with a null result.
  e.Args = {script, "given"};
  r = Verify(ctx::Context::Background(), 5000, e);
  EXPECT_EQ(r.Message, "initialize response missing result");
}

TEST_F(VerifyServer, CatalogServersReportTheirRequiredEnvironment) {
  ScopedEnv env;
  env.Set("DATAFORSEO_USERNAME", "from-process");
  env.Unset("DATAFORSEO_PASSWORD");
  ServerEntry e = Script("sys.stdin.readline()\nout('{\"id\":1,\"result\":{}}\\n')\ntime.sleep(60)\n");
  // The catalog entry is found despite the spaces and the mixed case.
  e.Name = " DataForSEO ";
  ServerVerdict r = Verify(ctx::Context::Background(), 5000, e);
  // The handshake succeeds here, but one missing required key is enough to fail the verdict, and
  // the message reports both outcomes.
  EXPECT_FALSE(r.OK);
  ASSERT_EQ(r.Presence.size(), 2u);
  EXPECT_EQ(r.Presence[0].Source, "process");
  EXPECT_TRUE(r.Presence[0].Present);
  EXPECT_EQ(r.Presence[1].Source, "missing");
  EXPECT_EQ(r.Message, "missing required env keys: DATAFORSEO_PASSWORD (see " + r.EnvDocsURL +
                           "); initialize handshake completed");

  std::string src = dir_.Join(".mcp.json");
  // The file sets an empty user name while the process still has one. The value in the file
  // decides, so the key counts as not present.
  WriteFile(src, R"({"mcpServers": {" DataForSEO ": {"env": {"DATAFORSEO_USERNAME": "", "DATAFORSEO_PASSWORD": "p"}}}})");
  e.Source = src;
  e.Harness = "claude";
  r = Verify(ctx::Context::Background(), 5000, e);
  ASSERT_EQ(r.Presence.size(), 2u);
  EXPECT_EQ(r.Presence[0].Source, "config-empty");  // the process value is not consulted
  EXPECT_FALSE(r.Presence[0].Present);
  EXPECT_EQ(r.Presence[1].Source, "config");

  env.Set("DATAFORSEO_USERNAME", "u");
  env.Set("DATAFORSEO_PASSWORD", "p");
  // With no source, both keys are looked up in the process environment, where they are now set.
  e.Source.clear();
  r = Verify(ctx::Context::Background(), 5000, e);
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "required env present: DATAFORSEO_USERNAME, DATAFORSEO_PASSWORD; initialize handshake completed");
  ExpectNoGrandchild();
}

TEST_F(VerifyServer, ACancelledCallerEndsAsATimeout) {
  ctx::Context parent = ctx::Context::Background();
  auto [c, cancel] = ctx::WithCancel(parent);
  // Cancelled before Verify starts, so the wait must end through the caller's context.
  cancel();
  // A timeout of 0 selects the default, which the message gives as 3s; a cancelled caller gets
  // that same text.
  ServerVerdict r = Verify(c, 0, Script("sys.stdin.readline()\ntime.sleep(60)\n"));
  EXPECT_EQ(r.Message, "timeout after 3s");
}

TEST(VerifyRealServer, TheReferenceServerCompletesTheHandshake) {
  std::string program = zv::testing::MCPServerProgram();
  // Skipping keeps the suite usable on machines where the server has not been set up.
  if (program.empty()) GTEST_SKIP() << "the pinned MCP server is not installed (scripts/setup-mcp-servers.sh)";
  ScopedHome home;
  ServerEntry e;
  e.Name = "everything";
  e.Command = program;
  e.Args = {"stdio"};
  ServerVerdict r = Verify(ctx::Context::Background(), 20000, e);
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "initialize handshake completed");
  EXPECT_EQ(r.ToJSON().GetString("status"), "ok");
}

}  // namespace
}  // namespace zv::mcpverify
