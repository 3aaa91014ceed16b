/*
 * Runs the relay client against a python peer process on loopback, which plays one JSON script and
 * logs what it sees as JSON lines. A test starts a Peer, points a RelayConfig at it, lets RunRelay
 * work until the log shows the expected events or the time is up, and then checks the log, the
 * final status and the tokens used. RunUntil puts the relay on a thread of its own, so the token
 * and status lists are guarded by mutexes. The last test checks the timing helpers without a peer.
 */
#include "secrets/secretsync/relayclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "platform/procx/procx.h"
#include "secrets/secretsync/relaysupport.h"
#include "secrets/secretsync/sealed_fixture.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

using namespace std::chrono_literals;

// Tokens nobody checks; each refresh hands out the next one.
class CountingTokens : public RelayTokens {
 public:
  // Guards the count and the list below, which the relay may change on its own thread; tests take
  // it before they read the list.
  std::mutex mu;
  int issued = 0;
  std::vector<std::string> invalidated;
  std::string Audience() override { return "http://127.0.0.1"; }
  void Invalidate(std::string_view, std::string_view token) override {
    std::lock_guard<std::mutex> l(mu);
    invalidated.emplace_back(token);
  }
  Result<std::string> Token(const ctx::Context&, std::string_view) override {
    std::lock_guard<std::mutex> l(mu);
    // The number tells how often the relay has asked: token-2 in the peer's log means a second
    // request was made.
    return "token-" + std::to_string(++issued);
  }
};

class EchoHandler : public RelayHandler {
 public:
  // Gives the same success for whatever call arrives, so a result marked denied must come from the
  // relay and not from the handler.
  RelayToolAnswer Handle(const ctx::Context&, const RelayToolCall&) override {
    return {zvv1::Object{{"status", "written"}, {"revision", 1}}, ""};
  }
  std::vector<std::string> Names() override { return {"set", "delete"}; }
};

// The python relay peer with one script, on a loopback port.
class Peer {
 public:
  explicit Peer(const std::string& script) {
    // The script has to be on disk before the process starts, since only its path is passed on.
    testing::WriteFile(dir_.Join("script.json"), script);
    procx::RunSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {testing::SourceDir() + "/tests/support/relay_peer.py", dir_.Join("script.json"),
                 dir_.Join("log.jsonl"), dir_.Join("port")};
    // The peer has to live as long as the test needs it, so it ends with child_ and not by a time
    // limit.
    spec.timeout = procx::kNoTimeout;
    spec.discard_stderr = true;
    auto child = procx::Start(ctx::Context::Background(), spec);
    EXPECT_TRUE(child.ok());
    if (child.ok()) child_ = std::move(child).value();
    // The peer makes its port known through this file. The wait is at most 200 times 25 ms, or 5
    // s, and then goes on even if the file has not appeared.
    for (int i = 0; i < 200 && ::access(dir_.Join("port").c_str(), F_OK) != 0; ++i) ::usleep(25000);
    port_ = testing::ReadFile(dir_.Join("port"));
  }
  std::string origin() const { return "http://127.0.0.1:" + port_; }
  // Reads the log from the start on each call, because the peer keeps adding to it while a test
  // polls. A line that is not yet complete JSON fails to decode and is left out; a later call
  // finds it whole.
  std::vector<json::Value> Events(const std::string& kind) const {
    std::vector<json::Value> out;
    std::ifstream in(dir_.Join("log.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Decode(line);
      if (v.ok() && v->GetString("kind") == kind) out.push_back(*v);
    }
    return out;
  }

 private:
  // Declared before child_ and therefore destroyed after it, so the peer is gone before the
  // directory it logs to.
  testing::TempDir dir_;
  procx::Child child_;  // its group is killed when the peer goes
  std::string port_;
};

class RelayClient : public sealedfix::SealedSync {
 protected:
  // The config holds plain pointers to fixture members and callbacks that capture this, so the
  // relay has to return before the fixture is destroyed.
  RelayConfig Config(const std::string& origin) {
    RelayConfig c;
    c.Origin = origin;
    c.DeviceID = e_->cfg.DeviceID;
    c.VaultID = v_->vaultID;
    c.SignSeed = v_->self.SignSeed;
    c.Tokens = &tokens_;
    c.Handler = &handler_;
    c.Values = [](const ctx::Context&) -> Result<std::optional<secrets::ValueGuard>> {
      return std::optional<secrets::ValueGuard>();
    };
    c.Audit = [this](const ctx::Context& ctx, std::string_view id, std::string_view tool,
                     std::string_view client) -> Result<RelayAuditFinisher> {
      ZV_ASSIGN_OR_RETURN(RelayCall call, RelayAuditStart(ctx, *e_, id, tool, client));
      // Keeps the started call by value, because the finisher runs after this callback has
      // returned.
      return RelayAuditFinisher([this, call](std::string_view outcome) {
        // Uses the background context because the run's own may be cancelled by the time the
        // outcome is known, and it still has to be recorded.
        return RelayAuditFinish(ctx::Context::Background(), *e_, call, outcome);
      });
    };
    c.OnStatus = [this](const RelayStatus& s) {
      std::lock_guard<std::mutex> l(mu_);
      statuses_.push_back(s.String());
    };
    // Shortens the first reconnect step so the tests do not wait the default second; 0 would
    // select that default.
    c.backoffMin = 100ms;
    return c;
  }
  // Only the call ID depends on n. CallJSON(1) sent twice is therefore a replay to the relay,
  // while CallJSON(2) is a new call.
  std::string CallJSON(int n) {
    return R"({"args":{"name":"A","value":"v"},"call_id":")" + testing::StandinID(40000 + n) +
           R"(","caller":{"client_id":"agent-1","grant_id":"g-1","scopes":["vault-mcp:write"]},)" +
           R"("deadline_ms":30000,"tool":"set","type":"call","v":1,"vault_id":")" + v_->vaultID + R"("})";
  }
  // Runs the relay until pred holds or the time is up, then stops it.
  RelayStatus RunUntil(RelayConfig c, const std::function<bool()>& pred,
                       std::chrono::seconds most = 20s) {
    auto run = ctx::WithCancel(bg_);
    RelayStatus out;
    std::thread t([&] { out = RunRelay(run.ctx, c); });
    const auto end = std::chrono::steady_clock::now() + most;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    // RunRelay may reconnect without end, so it has to be cancelled before the join or the join
    // could wait forever. out is read only after the join, when the thread has stopped writing to
    // it. Running out of time is no failure here; the caller's own checks have to notice it.
    run.cancel();
    t.join();
    return out;
  }

  CountingTokens tokens_;
  EchoHandler handler_;
  std::mutex mu_;
  std::vector<std::string> statuses_;
};

TEST_F(RelayClient, ASignedHelloThenCallsAnsweredAndAReplayDeniedAfterReconnect) {
  // The first connection sends call 1 and drops; the second sends it again
  // and call 2.
  Peer peer(R"({"mode":"serve","calls":[[)" + CallJSON(1) + "],[" + CallJSON(1) + "," +
            CallJSON(2) + "]]}");
  // Three results are due: call 1 on the first connection, then calls 1 and 2 on the second.
  RelayStatus end = RunUntil(Config(peer.origin()), [&] { return peer.Events("result").size() >= 3; });
  EXPECT_EQ(end.String(), "stopped(interrupted)");
  const auto hellos = peer.Events("hello");
  ASSERT_GE(hellos.size(), 2u);
  EXPECT_TRUE(hellos[0].Get("ok")->as_bool()) << "the hello's signature verifies";
  const auto results = peer.Events("result");
  ASSERT_EQ(results.size(), 3u);
  // Keyed by connection and call ID together, as call 1 is answered on both connections with
  // different codes.
  std::map<std::pair<int64_t, std::string>, std::string> codes;
  for (const json::Value& r : results) {
    EXPECT_TRUE(r.Get("signed")->as_bool());
    int64_t conn = 0;
    r.Get("conn")->GetInt64(&conn);
    codes[{conn, r.GetString("call_id")}] = r.GetString("code");
  }
  EXPECT_EQ((codes[{0, testing::StandinID(40001)}]), "");
  EXPECT_EQ((codes[{1, testing::StandinID(40001)}]), "denied") << "a replay, also after reconnect";
  EXPECT_EQ((codes[{1, testing::StandinID(40002)}]), "");
  std::lock_guard<std::mutex> l(mu_);
  ASSERT_GE(statuses_.size(), 2u);
  EXPECT_EQ(statuses_[0], "connected");
  EXPECT_EQ(statuses_[1], "reconnecting");
}

TEST_F(RelayClient, ACallBeforeReadyClosesWith4400) {
  Peer peer(R"({"mode":"call_before_ready","call":)" + CallJSON(3) + "}");
  RunUntil(Config(peer.origin()), [&] { return !peer.Events("closed").empty(); });
  const auto closed = peer.Events("closed");
  ASSERT_FALSE(closed.empty());
  int64_t code = 0;
  closed[0].Get("code")->GetInt64(&code);
  EXPECT_EQ(code, 4400);
  EXPECT_EQ(closed[0].GetString("reason"), "call before ready");
  // Closing is not enough: the call that came too early must not have been answered either.
  EXPECT_TRUE(peer.Events("result").empty());
}

TEST_F(RelayClient, A404StopsTheRelayAndA429SlowsItDown) {
  Peer off(R"({"refuse":404})");
  // The relay has to return by itself here. The limit keeps a failing test from hanging, and
  // reaching it would give a different status.
  auto run = ctx::WithTimeout(bg_, 10s);
  RelayStatus s = RunRelay(run.ctx, Config(off.origin()));
  EXPECT_EQ(s.String(), "stopped(remote_access_off)");
  EXPECT_EQ(off.Events("upgrade").size(), 1u) << "no retry";

  Peer busy(R"({"refuse":429})");
  RelayConfig defaults = Config(busy.origin());
  defaults.backoffMin = 0ms;  // the default step of 1 s
  RunUntil(defaults, [&] { return busy.Events("upgrade").size() >= 2; }, 15s);
  const auto ups = busy.Events("upgrade");
  ASSERT_GE(ups.size(), 2u);
  double t0 = 0, t1 = 0;
  ups[0].Get("t")->GetDouble(&t0);
  ups[1].Get("t")->GetDouble(&t1);
  // With the default step of 1 s the first ordinary wait is at most 1 s, so a gap of 4 s can only
  // come from the slow-down.
  const double gap = t1 - t0;
  EXPECT_GE(gap, 4.0) << "a slow-down waits at least 4 s";
}

TEST_F(RelayClient, TheTokenIsRefreshedBeforeItsExpiry) {
  // The expiry lies 61 s ahead: with the 60-second lead the refresh is due
  // within a second.
  Peer peer(R"({"mode":"serve","exp_in":61,"calls":[[]]})");
  RunUntil(Config(peer.origin()), [&] { return !peer.Events("reauth").empty(); }, 15s);
  const auto reauths = peer.Events("reauth");
  ASSERT_FALSE(reauths.empty());
  EXPECT_EQ(reauths[0].GetString("token"), "token-2");
  std::lock_guard<std::mutex> l(tokens_.mu);
  ASSERT_FALSE(tokens_.invalidated.empty());
  // A token source that caches would hand out the old token again unless told to drop it.
  // CountingTokens gives a new one either way, so the call has to be checked separately.
  EXPECT_EQ(tokens_.invalidated[0], "token-1");
}

TEST_F(RelayClient, TheServicesCloseCodesStopOrRenewTheSession) {
  struct Case {
    int code;
    std::string end;  // empty: the relay keeps reconnecting
  };
  for (const Case& c : {Case{4409, "stopped(replaced)"}, Case{4403, "stopped(forbidden)"},
                        Case{4401, ""}}) {
    SCOPED_TRACE(c.code);
    Peer peer(R"({"mode":"serve","calls":[[]],"close_code":)" + std::to_string(c.code) + "}");
    // The final codes return well before this limit. After 4401 the relay goes on until the limit
    // ends it, hence the interrupted status, and steps from 100 ms leave time for a second hello.
    auto run = ctx::WithTimeout(bg_, 3s);
    RelayStatus s = RunRelay(run.ctx, Config(peer.origin()));
    EXPECT_EQ(s.String(), c.end.empty() ? "stopped(interrupted)" : c.end);
    if (c.end.empty()) {
      EXPECT_GE(peer.Events("hello").size(), 2u) << "it reconnects";
      std::lock_guard<std::mutex> l(tokens_.mu);
      ASSERT_FALSE(tokens_.invalidated.empty());
      // The token source is shared by the cases, so the numbers run on from one to the next and
      // only the prefix is compared.
      EXPECT_EQ(tokens_.invalidated.back().rfind("token-", 0), 0u);
    } else {
      EXPECT_EQ(peer.Events("hello").size(), 1u) << "no retry";
    }
  }
}

TEST(RelayTiming, BackoffAndTokenLifetime) {
  for (int attempt : {0, 1, 3, 6, 40}) {
    const auto d = RelayBackoff(attempt, 1s, 60s);
    // Shifting an int by 40 would overflow, so high attempts take the cap directly. Attempt 3 has
    // a step of 8 s and must give 4 to 8 s; attempt 6 would be 64 s and is capped at 60 s.
    const auto step = attempt >= 30 ? std::chrono::nanoseconds(60s)
                                    : std::min<std::chrono::nanoseconds>(60s, 1s * (1 << attempt));
    EXPECT_GE(d, step / 2) << attempt;
    EXPECT_LE(d, step) << attempt;
  }
  // Only the middle part carries data; the parts around it are filler, so the lifetime is read
  // without checking a signature.
  auto jwt = [](const std::string& payload) {
    return "h." + zvv1::B64Encode(payload) + ".s";
  };
  EXPECT_EQ(TokenLifetime(jwt(R"({"iat":100,"exp":400})")), 300s);
  // The difference of 99899 s is cut to 600 s.
  EXPECT_EQ(TokenLifetime(jwt(R"({"iat":100,"exp":99999})")), 600s);
  // An expiry before the issue time would give minus 300 s. It is treated like a token that cannot
  // be read, with the same 600 s.
  EXPECT_EQ(TokenLifetime(jwt(R"({"iat":400,"exp":100})")), 600s);
  EXPECT_EQ(TokenLifetime("opaque"), 600s);
  EXPECT_EQ(RelayStatus({"stopped", "forbidden"}).String(), "stopped(forbidden)");
}

}  // namespace
}  // namespace zv::secretsync
