// `secrets remote` as a user meets it, in this process over a loopback
// stand-in for the authorization server and the vault's MCP endpoint.
#include "commands/secretscmd/remote_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "commands/secretscmd/inprocess.h"
#include "support/testenv.h"
#include "support/vaultremote_standin.h"

namespace zv::secretscmd {
namespace {

using S = testing::VaultRemoteStandin;

class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = RemoteClientHook();
    RemoteClientHook() = [this](const std::string& issuer, const std::string& origin,
                                io::Writer* warnings) -> Result<vaultremote::Client> {
      vaultremote::Config c;
      c.Home = env_.zolvane_home();
      c.Issuer = issuer.empty() ? server_.url() : issuer;
      c.VaultOrigin = origin.empty() ? server_.url() : origin;
      c.Sleep = [](const ctx::Context&, std::chrono::nanoseconds) { return Error(); };
      c.Warnings = warnings;
      return vaultremote::Client::New(std::move(c));
    };
  }
  void TearDown() override { RemoteClientHook() = saved_; }
  void SignIn() {
    Ran r = RunCmd({"remote", "login"});
    ASSERT_EQ(r.code(), 0) << r.err_text;
  }
  size_t NetworkCalls() const { return server_.requests().size(); }

  testing::ScopedHome env_;
  S server_;

 private:
  RemoteClientOpener saved_;
};

TEST_F(RemoteCommands, BadInputIsExitTwoAndSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  std::vector<std::string> seventeen = {"remote", "run"};
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back("--env");
    seventeen.push_back("V" + std::to_string(i) + "=R");
  }
  seventeen.insert(seventeen.end(), {"--", "ls"});
  const Case cases[] = {
      {{"remote", "run", "--env", "A=B", "ls"},
       "secrets remote run: put the program after --, as in `zv secrets remote run --env VAR=REF -- PROGRAM`"},
      {{"remote", "run", "--env", "A=B", "x", "--", "ls"}, "secrets remote run: put the program after --"},
      {{"remote", "run", "--env", "A=B", "--"}, "secrets remote run: put the program after --"},
      {{"remote", "run", "--env", "A", "--", "ls"}, "secrets remote run: --env takes VAR=REF"},
      {{"remote", "run", "--env", "a=REF", "--", "ls"},
       "secrets remote run: an --env variable must match [A-Z_][A-Z0-9_]* and be at most 128 bytes"},
      {{"remote", "run", "--env", "A=x", "--env", "A=y", "--", "ls"},
       "secrets remote run: an --env variable is given twice"},
      {{"remote", "run", "--env", "A=", "--", "ls"}, "secrets remote run: an --env pair names no secret"},
      {seventeen, "secrets remote run: give 1 to 16 --env VAR=REF pairs"},
      {{"remote", "run", "--env", "A=B", "--timeout", "111", "--", "ls"},
       "secrets remote run: --timeout is 1 to 110 seconds"},
      {{"remote", "run", "--env", "A=B", "--vault-origin", "http://vault.example.com", "--", "ls"},
       "secrets remote run: vault origin: \"http://vault.example.com\" must use https (plain http only on a "
       "loopback host)"},
      {{"remote", "login", "--export", "--json"},
       "secrets remote login: --export prints a raw refresh token and has no --json form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Ran r = RunCmd(c.args);
    EXPECT_EQ(r.code(), 2) << r.err_text;
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message().rfind(c.message, 0), 0u) << r.err.Message();
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(NetworkCalls(), 0u);
  EXPECT_FALSE(std::filesystem::exists(env_.zolvane_home() + "/state"));
}

TEST_F(RemoteCommands, LoginPromptsOnStandardErrorWithTheLifetimeInWholeMinutes) {
  struct Case {
    int64_t lifetime;
    const char* minutes;
  };
  for (const Case c : {Case{61, "2 minutes"}, Case{600, "10 minutes"}}) {
    server_.codeLifetimeS = c.lifetime;
    Ran r = RunCmd({"remote", "login"});
    ASSERT_EQ(r.code(), 0) << r.err_text;
    EXPECT_EQ(r.out, "");
    const std::string expected = "To let this machine run commands through " + server_.url() + ", open:\n\n  " +
                                 server_.url() + "/device?user_code=WDJB-MJHT\n\nand confirm the code WDJB-MJHT (it "
                                 "expires in " + c.minutes + "). Waiting...\nSigned in. `zv secrets remote run` "
                                 "can now use " + server_.url() + ".\n";
    EXPECT_EQ(r.err_text, expected);
  }
  Ran exported = RunCmd({"remote", "login", "--export"});
  ASSERT_EQ(exported.code(), 0) << exported.err_text;
  EXPECT_EQ(exported.out, server_.currentRefresh() + "\n");
}

TEST_F(RemoteCommands, OutputIsCopiedExactlyAndTheStatusPassesOn) {
  SignIn();
  const std::string out = "line one\nno newline at the end";
  const std::string err = "warn\r\n\tindented";
  server_.mcp = {{200, S::Outcome(0, out, err, false)}};
  Ran ok = RunCmd({"remote", "run", "--env", "A=b=c", "--timeout", "0", "--", "ls", "-l"});
  ASSERT_EQ(ok.code(), 0) << ok.err_text;
  EXPECT_EQ(ok.out, out);
  EXPECT_EQ(ok.err_text, err);
  // --env A=b=c binds A to the ref b=c; --timeout 0 sends no timeout.
  auto last = server_.requests().back();
  json::Value args = *json::Decode(last.body).value().Get("params")->Get("arguments");
  EXPECT_EQ(json::Compact(*args.Get("env")), R"([{"var":"A","name":"b=c"}])");
  EXPECT_EQ(args.Get("timeout_s"), nullptr);

  server_.mcp = {{200, S::Outcome(300, "o", "e", true)}};
  Ran high = RunCmd({"remote", "run", "--env", "A=B", "--json", "--", "ls"});
  EXPECT_EQ(high.code(), 255);
  EXPECT_EQ(high.out, "o");
  EXPECT_EQ(high.err_text,
            "esecrets remote run: the device cut the output to fit its answer\n"
            "secrets remote run: the program exited 300\n");
  server_.mcp = {{200, S::Outcome(7, "", "", false)}};
  EXPECT_EQ(RunCmd({"remote", "run", "--env", "A=B", "--", "ls"}).code(), 7);
}

TEST_F(RemoteCommands, ToolErrorsMapToTheirExitCodes) {
  SignIn();
  struct Case {
    std::string code;
    int64_t retry;
    int exit;
    std::string message;
  };
  const Case cases[] = {
      {"invalid_args", 0, 2, "the vault found the arguments invalid, or --vault-id is needed or unknown"},
      {"not_found", 0, 3, "the relay device has no secret by a ref given"},
      {"no_device_online", 0, 5,
       "no relay device is online for " + server_.url() +
           "; start `zv secrets sync now --watch --relay` on a device that holds the vault"},
      {"device_offline", 0, 5, "no relay device is online for " + server_.url()},
      {"device_timeout", 0, 5, "the relay device did not answer in time; the outcome is unknown"},
      {"internal", 0, 5, "the relay device could not run the program (internal)"},
      {"denied", 0, 6, "the relay device refused the run (program not found or not allowed)"},
      {"pending_approval", 0, 8,
       "approval pending: no exec grant on the relay device covers this run; approve the request on that "
       "device with `zv secrets approve`"},
      {"rate_limited", 30, 9, "too many calls; retry after 30 seconds"},
      {"too_many_requests", 0, 9, "too many calls; retry later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    server_.mcp = {{200, S::ToolFailure(c.code, c.retry)}};
    Ran r = RunCmd({"remote", "run", "--env", "A=B", "--json", "--", "ls"});
    EXPECT_EQ(r.code(), c.exit) << r.err_text;
    auto env = json::Decode(r.err_text);
    ASSERT_TRUE(env.ok()) << r.err_text;
    EXPECT_EQ(env->GetString("error").rfind("secrets remote run: " + c.message, 0), 0u) << r.err_text;
    EXPECT_EQ(r.out, "");
  }
  // Not a tool error: the client's own message, exit 5.
  server_.mcp = {{200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})"}};
  Ran shape = RunCmd({"remote", "run", "--env", "A=B", "--", "ls"});
  EXPECT_EQ(shape.code(), 5);
  EXPECT_EQ(shape.err.Message(), "secrets remote run: the vault answered in an unexpected shape");
}

TEST_F(RemoteCommands, WithoutASignInTheRunSaysWhatToDo) {
  Ran r = RunCmd({"remote", "run", "--env", "A=B", "--", "ls"});
  EXPECT_EQ(r.code(), 5);
  EXPECT_EQ(r.err.Message(),
            "secrets remote run: no usable vault remote sign-in; run `zv secrets remote login`");
  EXPECT_EQ(server_.Count("/mcp"), 0u);
}

}  // namespace
}  // namespace zv::secretscmd
