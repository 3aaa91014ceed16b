#include "secrets/vaultremote/vaultremote.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <map>
#include <string>
#include <vector>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "support/testenv.h"
#include "support/vaultremote_standin.h"

namespace zv::vaultremote {
namespace {

using Clock = std::chrono::system_clock;

// Returns a reference, so the context has to be a static: it is built on first use and then shared
// by the tests.
const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

// Bad text is reported with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The caller then goes on with a default Value.
json::Value JSONOf(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// GoogleTest builds a new fixture for each test, so the home directory, server, clock and captured
// warnings start fresh. The callbacks made in config() capture this fixture, so a client must not
// outlive it.
class VaultRemoteTest : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    c.Home = home_.path();
    c.Issuer = server_.url();
    c.VaultOrigin = server_.url();
    // Looks names up in env_ and not in the process environment, so variables on the developer's
    // machine cannot change a result. An unset name and an empty value look the same to the
    // client.
    c.Getenv = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    c.Now = [this] { return now_; };
    // Moves now_ forward instead of waiting. Now reads the same variable, so waits between polls
    // count towards expiry times without slowing the test.
    c.Sleep = [this](const ctx::Context&, std::chrono::nanoseconds d) -> Error {
      now_ += std::chrono::duration_cast<Clock::duration>(d);
      return {};
    };
    c.Warnings = &warnings_;
    return c;
  }
  // Building a new Client each time means no token can survive in memory from one call to the
  // next. A test that signs in and then runs therefore also proves that the stored record is
  // enough.
  Client client() {
    auto c = Client::New(config());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::move(c).value();
  }
  // Clears prompts_ first, so that afterwards it holds the prompts of the latest sign-in alone,
  // even in a test that signs in several times.
  Result<std::string> login(bool export_only = false) {
    prompts_.clear();
    return client().Login(Bg(), "", [this](const DeviceCodePrompt& p) { prompts_.push_back(p); },
                          export_only);
  }
  std::string record() const { return testing::ReadFile(home_.path() + "/state/vault-remote.json"); }
  static RunRequest request() {
    RunRequest r;
    r.Argv = {"gh", "release", "list"};
    r.Env = {{"GH_TOKEN", "GITHUB_TOKEN"}};
    return r;
  }
  // Picks the tool calls out of everything the server received, in the recorded order. The entries
  // are copies, so they can still be read after further requests.
  std::vector<testing::StandinRequest> mcpCalls() const {
    std::vector<testing::StandinRequest> out;
    for (const auto& r : server_.requests())
      if (r.path == "/mcp") out.push_back(r);
    return out;
  }

  testing::TempDir home_;
  testing::VaultRemoteStandin server_;
  std::map<std::string, std::string> env_;
  // A fixed start, about 57 years after the clock's epoch, keeps expiry sums the same on each run.
  // It moves when Sleep is called.
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(500000));
  io::StringWriter warnings_;
  std::vector<DeviceCodePrompt> prompts_;
};

TEST_F(VaultRemoteTest, LoginRunsTheDeviceGrantAndKeepsOnePrivateRecord) {
  server_.pendingPolls = 2;
  auto r = login();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // A normal sign-in returns an empty string, because the token goes into the record. The export
  // test below covers the case where it is returned.
  EXPECT_EQ(*r, "");
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0].UserCode, "WDJB-MJHT");
  EXPECT_EQ(prompts_[0].VerificationURIComplete, server_.url() + "/device?user_code=WDJB-MJHT");
  EXPECT_EQ(prompts_[0].ExpiresInS, 600);
  EXPECT_EQ(server_.Count("/oauth/token"), 3u) << "two pending polls, then the grant";

  // What the device authorization asked for.
  for (const auto& req : server_.requests()) {
    // The bodies are form-encoded, so the checks look for escaped text: %3A stands for a colon and
    // %2F for a slash.
    if (req.path != "/oauth/device") continue;
    const std::string& b = req.body;
    EXPECT_NE(b.find("scope=vault-mcp%3Ause"), std::string::npos) << b;
    EXPECT_NE(b.find("resource=" + std::string("http%3A%2F%2F127.0.0.1%3A")), std::string::npos) << b;
    EXPECT_NE(b.find("%2Fmcp"), std::string::npos) << b;
    EXPECT_NE(b.find("%2Foauth%2Fclients%2Fzv-cli.json"), std::string::npos) << b;
  }
  const std::string path = home_.path() + "/state/vault-remote.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits alone. The record
  // holds a refresh token, hence read and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json::Value doc = JSONOf(record());
  EXPECT_EQ(doc.GetString("schema"), "zolvane.vault-remote/v1");
  EXPECT_EQ(doc.GetString("refresh_token"), server_.currentRefresh());
}

// With export_only set, the caller is handed the token itself and no record may appear on disk.
TEST_F(VaultRemoteTest, ExportReturnsTheRefreshTokenAndStoresNothing) {
  auto r = login(true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, server_.currentRefresh());
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/state/vault-remote.json"));
}

// A sign-in that fails must give the exact message and leave no record behind. A record that
// cannot be parsed must not block a new sign-in: the client warns and overwrites it.
TEST_F(VaultRemoteTest, LoginEndingsAndAnUnreadableRecord) {
  struct Case {
    const char* name;
    std::string ending;
    bool refresh;
    bool deviceGrant;
    const char* message;
  };
  const Case cases[] = {
      {"declined", "access_denied", true, true, "the sign-in was declined"},
      {"expired", "expired_token", true, true, "the device code expired; sign in again"},
      {"no refresh token", "", false, true, "the authorization server issued no refresh token"},
      {"no device grant", "", true, false,
       "start device sign-in: the authorization server does not offer the device-code sign-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all the cases, so each one sets all three switches. Setting only the
    // one of interest would let an earlier case's choice leak into the next.
    server_.deviceEnding = c.ending;
    server_.issueRefresh = c.refresh;
    server_.offerDeviceGrant = c.deviceGrant;
    auto r = login();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/state/vault-remote.json"));
  }
  // Puts the server back to a sign-in that succeeds, so that the broken record is the only unusual
  // thing left.
  server_.deviceEnding.clear();
  server_.issueRefresh = server_.offerDeviceGrant = true;
  testing::WriteFile(home_.path() + "/state/vault-remote.json", "{not json");
  auto r = login();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The match ends at the opening bracket, which leaves the wording of the parse error free to
  // change. The path is shown relative to ZOLVANE_HOME, not as the real temporary directory.
  EXPECT_NE(warnings_.str().find("warning: ZOLVANE_HOME/state/vault-remote.json could not be read ("),
            std::string::npos)
      << warnings_.str();
  EXPECT_NE(warnings_.str().find("replacing it with this sign-in"), std::string::npos);
  EXPECT_EQ(JSONOf(record()).GetString("refresh_token"), server_.currentRefresh());
}

// Runs twice from one sign-in: first with the required fields alone, then with each optional field
// set. The two recorded calls are then compared with what was asked for.
TEST_F(VaultRemoteTest, RunSendsTheToolCallAndReusesTheAccessToken) {
  ASSERT_TRUE(login().ok());
  server_.mcp = {{200, testing::VaultRemoteStandin::Outcome(0, "out\n", "", false)}};
  RunRequest req = request();
  auto first = client().Run(Bg(), req);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Stdout, "out\n");
  req.Project = "my-app";
  req.TimeoutS = 30;
  req.VaultID = "v1";
  ASSERT_TRUE(client().Run(Bg(), req).ok());
  // Both runs used new clients, so the access token must have come from the record. A third token
  // request here would mean that a still valid token was being renewed.
  EXPECT_EQ(server_.Count("/oauth/token"), 2u) << "the login's poll and grant only: no renewal";

  auto calls = mcpCalls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& c = calls[0];
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.Header("authorization"), "Bearer " + server_.currentAccess());
  EXPECT_EQ(c.Header("content-type"), "application/json");
  EXPECT_EQ(c.Header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(c.Header("mcp-protocol-version"), "2026-07-28");
  EXPECT_EQ(c.Header("mcp-method"), "tools/call");
  EXPECT_EQ(c.Header("mcp-name"), "secrets_run");
  json::Value doc = JSONOf(c.body);
  EXPECT_EQ(doc.GetString("jsonrpc"), "2.0");
  EXPECT_EQ(doc.GetString("method"), "tools/call");
  const json::Value* params = doc.Get("params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->GetString("name"), "secrets_run");
  const json::Value* args = params->Get("arguments");
  ASSERT_NE(args, nullptr);
  // Comparing compact text pins the order of the arguments and of the members, as well as their
  // values.
  EXPECT_EQ(json::Compact(*args->Get("argv")), R"(["gh","release","list"])");
  EXPECT_EQ(json::Compact(*args->Get("env")), R"([{"var":"GH_TOKEN","name":"GITHUB_TOKEN"}])");
  // Options that were not set are left out of the arguments altogether.
  for (const char* absent : {"cwd_project", "timeout_s", "vault_id"})
    EXPECT_EQ(args->Get(absent), nullptr) << absent;
  EXPECT_EQ(params->Get("_meta")->GetString("io.modelcontextprotocol/protocolVersion"), "2026-07-28");
  // Kept in a named variable because later points into it; calling Get on a temporary would leave
  // that pointer dangling.
  const json::Value second = JSONOf(calls[1].body);
  const json::Value* later = second.Get("params")->Get("arguments");
  EXPECT_EQ(later->GetString("cwd_project"), "my-app");
  EXPECT_EQ(later->GetString("vault_id"), "v1");
  int64_t timeout = 0;
  // Reading it as an integer also shows that the timeout was sent as a JSON number and not as
  // text.
  ASSERT_TRUE(later->Get("timeout_s")->GetInt64(&timeout));
  EXPECT_EQ(timeout, 30);
}

// The first half has the server forget the access token, which a renewal can cure. In the second
// half the vault answers 401 even to a renewed token, so the client has to give up instead of
// renewing again and again.
TEST_F(VaultRemoteTest, A401RenewsOnceAndASecondDropsTheAccessToken) {
  ASSERT_TRUE(login().ok());
  // Copied before the run, since the renewal replaces the server's current refresh token.
  const std::string before = server_.currentRefresh();
  server_.ForgetAccess();
  auto renewed = client().Run(Bg(), request());
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_NE(server_.currentRefresh(), before) << "the refresh token rotated";
  // The rotated token has to reach the record. Otherwise the next client would try to renew with
  // the old one.
  EXPECT_EQ(JSONOf(record()).GetString("refresh_token"), server_.currentRefresh());
  // One call that was refused and one retry with the new access token.
  EXPECT_EQ(mcpCalls().size(), 2u);

  server_.mcp = {{401, R"({"error":"invalid_token"})"}};
  server_.checkBearer = false;
  auto refused = client().Run(Bg(), request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "the vault refused the renewed sign-in (401); run `zv secrets remote login`");
  // With the refused access token gone from the record, the next run cannot pick it up again.
  EXPECT_EQ(JSONOf(record()).Get("access_token"), nullptr);
}

// Goes through three states: no sign-in at all, a refresh token seeded through the environment,
// and a record that has lost its tokens but remembers that the seed was used.
TEST_F(VaultRemoteTest, ASeedIsSpentOnceAndNoSignInSaysWhatToRun) {
  auto none = client().Run(Bg(), request());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no usable vault remote sign-in; run `zv secrets remote login`");
  // The run is refused before anything is sent to the vault.
  EXPECT_EQ(mcpCalls().size(), 0u);

  // The server must know the seed as its current refresh token, or the exchange that follows would
  // fail.
  server_.SetRefresh("seed-1");
  env_["ZV_VAULT_MCP_REFRESH_TOKEN"] = "seed-1";
  ASSERT_TRUE(client().Run(Bg(), request()).ok());
  json::Value doc = JSONOf(record());
  // Only presence is checked, so the form in which the seed is remembered is not pinned. The value
  // is copied as it stands into the record rebuilt below.
  EXPECT_FALSE(doc.GetString("spent_seed").empty());
  EXPECT_EQ(doc.GetString("refresh_token"), server_.currentRefresh());
  // A sign-in record that lost its tokens never sends the spent seed again.
  testing::WriteFile(home_.path() + "/state/vault-remote.json",
                     json::Compact(json::Object()
                                       .Set("schema", "zolvane.vault-remote/v1")
                                       .Set("issuer", server_.url())
                                       .Set("vault_origin", server_.url())
                                       .Set("spent_seed", doc.GetString("spent_seed"))));
  // Taken before the run, so an equal count afterwards proves that no token request was made. The
  // seed is still in env_ at this point. Authorization servers that rotate refresh tokens commonly
  // treat a reused one as stolen and revoke the whole grant, which is why revoked() is checked
  // too.
  const size_t token_calls = server_.Count("/oauth/token");
  auto again = client().Run(Bg(), request());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "no usable vault remote sign-in; run `zv secrets remote login`");
  EXPECT_EQ(server_.Count("/oauth/token"), token_calls);
  EXPECT_FALSE(server_.revoked());
}

// Feeds the client one vault answer per case and expects either a cleaned outcome or an exact
// message. One sign-in serves the whole table.
TEST_F(VaultRemoteTest, AnswerShapes) {
  ASSERT_TRUE(login().ok());
  using S = testing::VaultRemoteStandin;
  struct Case {
    const char* name;
    S::MCPAnswer answer;
    std::string message;  // empty: an outcome
  };
  // The JSON-RPC cases show that an answer must carry id 1 and just one of result and error. The
  // cap case sends 1048576 + 10 spaces, so it is refused for its size before its content could
  // matter.
  const Case cases[] = {
      {"outcome", {200, S::Outcome(3, "a\x1b[31mred\x1b[0m\xff\u202e!", "e\x07\tx\r\n", true)}, ""},
      {"tool error", {200, S::ToolFailure("rate_limited", 30)}, "the vault's secrets_run tool failed (rate_limited)"},
      {"unknown tool code", {200, S::ToolFailure("teapot", 0)}, "the vault answered in an unexpected shape"},
      {"negative retry", {200, S::ToolFailure("denied", -1)}, "the vault answered in an unexpected shape"},
      {"json-rpc error", {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"x"}})"},
       "the vault refused the request (JSON-RPC -32602)"},
      {"both result and error",
       {200, R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1}})"},
       "the vault answered in an unexpected shape"},
      {"another id", {200, R"({"jsonrpc":"2.0","id":2,"result":{}})"}, "the vault answered in an unexpected shape"},
      {"extra member",
       {200, S::Result(json::Object().Set(
                 "structuredContent",
                 json::Object().Set("exit_code", 0).Set("stdout", "").Set("stderr", "").Set("truncated", false).Set("x", 1)))},
       "the vault answered in an unexpected shape"},
      {"over the cap", {200, std::string((1 << 20) + 10, ' ')}, "the vault answer is over its size cap"},
      {"refused", {403, R"({"error":{"code":"forbidden","message":"no"}})"}, "the vault refused the request (HTTP 403: no)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.mcp = {c.answer};
    auto r = client().Run(Bg(), request());
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      // A non-zero exit code belongs to the program that ran, so Run still succeeds and passes the
      // 3 on.
      EXPECT_EQ(r->ExitCode, 3);
      // From the raw text, the two colour sequences, the invalid byte 0xFF and the direction
      // override U+202E are removed, which leaves "a", "red" and "!". Such output could otherwise
      // alter the user's terminal.
      EXPECT_EQ(r->Stdout, "ared!");
      // The bell character is dropped, while tab, carriage return and line feed are kept.
      EXPECT_EQ(r->Stderr, "e\tx\r\n");
      EXPECT_TRUE(r->Truncated);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // The message names the code but not the delay, so a caller that wants to wait has to get the 30
  // seconds through AsToolError.
  server_.mcp = {{200, S::ToolFailure("rate_limited", 30)}};
  auto tool = client().Run(Bg(), request());
  ASSERT_NE(AsToolError(tool.error()), nullptr);
  EXPECT_EQ(AsToolError(tool.error())->Code, "rate_limited");
  EXPECT_EQ(AsToolError(tool.error())->RetryAfterS, 30);
}

TEST(VaultRemote, NewChecksTheHomeAndBothOrigins) {
  struct Case {
    std::string home, issuer, vault, message;
  };
  // The last two cases leave the issuer empty and still get as far as the vault origin's message,
  // so an empty issuer is not refused. A path, a user name or a query each stop a URL from being a
  // plain origin.
  const Case cases[] = {
      {"", "", "", "ZOLVANE_HOME is not resolved"},
      {"/h", "http://accounts.example.com", "", "issuer: \"http://accounts.example.com\" must use https (plain http only on a loopback host)"},
      {"/h", "https://a.example.com/path", "", "issuer: \"https://a.example.com/path\" is not an origin such as https://registry.example.com"},
      {"/h", "", "https://u@vault.example.com", "vault origin: \"https://u@vault.example.com\" is not an origin such as https://vault.example.com"},
      {"/h", "", "https://vault.example.com?x=1", "vault origin: \"https://vault.example.com?x=1\" is not an origin such as https://vault.example.com"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Home = c.home;
    cfg.Issuer = c.issuer;
    cfg.VaultOrigin = c.vault;
    auto r = Client::New(cfg);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  Config ok;
  ok.Home = "/h";
  ok.Issuer = " http://127.0.0.1:8080/ ";
  ok.VaultOrigin = "https://vault.example.com/";
  auto r = Client::New(ok);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Issuer(), "http://127.0.0.1:8080");
  EXPECT_EQ(r->VaultOrigin(), "https://vault.example.com");
}

TEST(VaultRemote, ValidateInOrder) {
  // Starts from a request that passes, applies one change and returns the message. An empty string
  // means the request was accepted.
  auto with = [](auto change) {
    RunRequest r;
    r.Argv = {"ls"};
    r.Env = {{"A", "B"}};
    change(r);
    return Validate(r).Message();
  };
  EXPECT_EQ(with([](RunRequest&) {}), "");
  EXPECT_EQ(with([](RunRequest& r) { r.Argv.clear(); }), "give 1 to 64 program arguments after --");
  EXPECT_EQ(with([](RunRequest& r) { r.Argv.assign(65, "x"); }), "give 1 to 64 program arguments after --");
  // All 17 pairs name the same variable, yet the message is about the count, so the count is
  // checked before duplicates.
  EXPECT_EQ(with([](RunRequest& r) { r.Env.assign(17, {"A", "B"}); }), "give 1 to 16 --env VAR=REF pairs");
  EXPECT_EQ(with([](RunRequest& r) { r.Env = {{"a", "B"}}; }),
            "an --env variable must match [A-Z_][A-Z0-9_]* and be at most 128 bytes");
  // 129 characters is one over the limit. The letters themselves are allowed, so the length alone
  // causes the refusal.
  EXPECT_EQ(with([](RunRequest& r) { r.Env = {{std::string(129, 'A'), "B"}}; }),
            "an --env variable must match [A-Z_][A-Z0-9_]* and be at most 128 bytes");
  // The variable repeats with a different secret, so it is the variable name that must be unique,
  // not the pair.
  EXPECT_EQ(with([](RunRequest& r) { r.Env = {{"A", "B"}, {"A", "C"}}; }), "an --env variable is given twice");
  EXPECT_EQ(with([](RunRequest& r) { r.Env = {{"A", ""}}; }), "an --env pair names no secret");
  EXPECT_EQ(with([](RunRequest& r) { r.Project = std::string(129, 'p'); }), "--project is at most 128 characters");
  // 111 is just over the limit, and 110 on the next line is the largest value accepted. The first
  // case shows that an unset timeout passes as well.
  EXPECT_EQ(with([](RunRequest& r) { r.TimeoutS = 111; }), "--timeout is 1 to 110 seconds");
  EXPECT_EQ(with([](RunRequest& r) { r.TimeoutS = 110; }), "");
}

}  // namespace
}  // namespace zv::vaultremote
