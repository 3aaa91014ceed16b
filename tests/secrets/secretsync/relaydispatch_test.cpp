/*
 * Drives a RelayDispatcher over a sync engine with a fake tool handler and checks the answer
 * codes, the audit outcomes and the signed frames that come out. RelayDispatch::Config wires the
 * dispatcher to the fixture: the value guard comes from the store, audit rows go through the
 * engine, and sent frames and refusals land in vectors. Tests that use HandleCall read its return
 * value; those that use Dispatch call Wait before they look for the reply of a running tool. An
 * accepted call id stays claimed in the engine, so a test repeats a number only to make a replay.
 */
#include "secrets/secretsync/relaydispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "secrets/secretsync/relaysupport.h"
#include "secrets/secretsync/sealed_fixture.h"
#include "secrets/zvv1/relay.h"
#include "secrets/zvv1/sign.h"

namespace zv::secretsync {
namespace {

// SetUp stores this under STRIPE, so the value guard has to recognise it inside a tool's answer.
const std::string kStored = "sk_live_4f9a8b7c6d5e";

// Answers each tool with what the test put under its name; "block" waits
// until released.
class FakeHandler : public RelayHandler {
 public:
  std::map<std::string, RelayToolAnswer> answers;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int blocked = 0;

  RelayToolAnswer Handle(const ctx::Context&, const RelayToolCall& call) override {
    // Counted before the wait and the throw, so a call that ends in an exception still shows up in
    // calls.
    ++calls;
    if (call.Tool == "run") {
      std::unique_lock<std::mutex> l(mu);
      ++blocked;
      // WaitBlocked and the waiting run calls share cv. With notify_one the wakeup could go to
      // another run call, whose condition is still false, and the test would sleep on.
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    if (call.Tool == "request") throw std::runtime_error("tool fault");
    // A tool without a prepared answer, such as list, gets a default-constructed one.
    return answers[call.Tool];
  }
  std::vector<std::string> Names() override {
    return {"search", "list", "describe", "set", "delete", "request", "run"};
  }
  // blocked only grows, so n is the number of run calls that have arrived so far, including those
  // since released.
  void WaitBlocked(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return blocked >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    // Stays true from here on, so later run calls pass straight through.
    released = true;
    cv.notify_all();
  }
};

class RelayDispatch : public sealedfix::SealedSync {
 protected:
  void SetUp() override {
    sealedfix::SealedSync::SetUp();
    // Stored before the backfill below, so that the backfill finds it in the store.
    Set("STRIPE", kStored);
    secrets::GuardBackfill filled;
    ASSERT_FALSE(v_->store->BackfillValueGuards(bg_, &filled));
    handler_.answers["set"] = {zvv1::Object{{"status", "written"}, {"revision", 1}}, ""};
    // An answer holds a result object or an error code; this one has no object, and its code goes
    // back to the caller.
    handler_.answers["delete"] = {std::nullopt, "not_found"};
    handler_.answers["run"] = {
        zvv1::Object{{"exit_code", 0}, {"stdout", ""}, {"stderr", ""}, {"truncated", false}}, ""};
    handler_.answers["search"] = {
        zvv1::Object{{"items", zvv1::Array{zvv1::Object{
                                   {"name", "safe"}, {"profile", zvv1::Object{}}, {"updated_at", 0}}}}},
        ""};
  }

  // The callbacks capture this and the config points at handler_ and refusals_, so a dispatcher
  // built from it must end before the fixture does.
  RelayDispatchConfig Config() {
    RelayDispatchConfig c;
    c.vaultID = v_->vaultID;
    c.signSeed = v_->self.SignSeed;
    c.handler = &handler_;
    // Reads incomplete_ when it is asked, so a test can change the guard between two calls of one
    // dispatcher. With incomplete_ at 2 the guard has no fingerprints and lists P0 and P1 as
    // partial.
    c.values = [this](const ctx::Context& ctx) -> Result<std::optional<secrets::ValueGuard>> {
      if (incomplete_ > 0) {
        std::vector<std::string> partial;
        for (int i = 0; i < incomplete_; ++i) partial.push_back("P" + std::to_string(i));
        return std::optional<secrets::ValueGuard>(secrets::ValueGuard(
            secrets::FingerprintRedactor(std::vector<secrets::RedactionFingerprint>{}), partial, {}));
      }
      ZV_ASSIGN_OR_RETURN(secrets::ValueGuard g, v_->store->ValueGuard(ctx));
      return std::optional<secrets::ValueGuard>(std::move(g));
    };
    c.audit = [this](const ctx::Context& ctx, std::string_view id, std::string_view tool,
                     std::string_view client) -> Result<RelayAuditFinisher> {
      // A refused start, such as a repeated call id, returns its error here, and the call gets no
      // finisher.
      ZV_ASSIGN_OR_RETURN(RelayCall call, RelayAuditStart(ctx, *e_, id, tool, client));
      return RelayAuditFinisher([this, call](std::string_view outcome) {
        {
          // The inner block ends the lock before the engine writes the audit row.
          std::lock_guard<std::mutex> l(mu_);
          outcomes_[call.seq] = std::string(outcome);
        }
        // A background context lets the audit row be closed even when the call's own context has
        // been cancelled.
        return RelayAuditFinish(ctx::Context::Background(), *e_, call, outcome);
      });
    };
    c.refusals = &refusals_;
    c.send = [this](const std::string& frame) -> Error {
      // Calls run concurrently, so their replies can arrive here at the same time.
      std::lock_guard<std::mutex> l(mu_);
      sent_.push_back(frame);
      return {};
    };
    return c;
  }

  zvv1::RelayFrame Call(int n, const std::string& tool, zvv1::Object args = {},
                        std::vector<std::string> scopes = {"vault-mcp:read", "vault-mcp:write",
                                                           "vault-mcp:use"}) {
    zvv1::RelayFrame f;
    f.Type = "call";
    // The same n gives the same id: Call(10, ...) has StandinID(50010) whatever its tool. Replays
    // depend on this, and so do lookups that rebuild a frame just to get its id.
    f.CallID = testing::StandinID(50000 + n);
    f.VaultID = v_->vaultID;
    f.Tool = tool;
    f.Args = std::move(args);
    f.Caller.ClientID = "agent-1";
    f.Caller.GrantID = "grant-1";
    f.Caller.Scopes = std::move(scopes);
    f.DeadlineMs = 30000;
    return f;
  }

  // The reply codes sent, by call id ("" for a success).
  std::map<std::string, std::string> Replies() {
    std::lock_guard<std::mutex> l(mu_);
    std::map<std::string, std::string> out;
    for (const std::string& s : sent_) {
      auto f = zvv1::ParseRelayFrame(s, false);
      EXPECT_TRUE(f.ok()) << s;
      if (!f.ok()) continue;
      // VerifyObject returns an error on a bad signature, so a reply has to verify under the
      // public key of the device whose seed Config passed in.
      EXPECT_FALSE(zvv1::VerifyObject(zvv1::kCtxRelayResult, f->JSONValue(),
                                      v_->self.Record.SignPub))
          << s;
      // A later reply to the same id replaces the earlier one, so the replay test reads
      // sent_.back() instead of this map.
      out[f->CallID] = f->OK ? "" : f->ErrorCode;
    }
    return out;
  }

  FakeHandler handler_;
  int incomplete_ = 0;
  std::vector<RelayRefusal> seen_;
  RelayRefusals refusals_{[this](const RelayRefusal& r) { seen_.push_back(r); }};
  // Guards sent_ and outcomes_. Tests touch sent_ directly only after Wait, when no call is left
  // that could still send.
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::map<int64_t, std::string> outcomes_;
};

TEST_F(RelayDispatch, ACallIsCheckedBeforeItsToolRuns) {
  RelayDispatcher d(Config());
  struct Case {
    zvv1::RelayFrame call;
    std::string code, outcome;
  };
  zvv1::RelayFrame otherVault = Call(1, "set", {{"name", "A"}, {"value", "v"}});
  otherVault.VaultID = testing::StandinID(4242);
  // Calls 1 to 4 each fail a different check: a foreign vault, a tool that is not offered, a
  // missing write scope and a missing value argument. Calls 5 to 8 reach the handler, which gives
  // the count of 4 below; its own error code passes through, and its exception becomes internal.
  std::vector<Case> cases = {
      {otherVault, "denied", "denied"},
      {Call(2, "request_input", {}), "unsupported", "unsupported"},
      {Call(3, "set", {{"name", "A"}, {"value", "v"}}, {"vault-mcp:read"}), "denied", "denied"},
      {Call(4, "set", {{"name", "A"}}), "invalid_args", "invalid_args"},
      {Call(5, "set", {{"name", "A"}, {"value", "v"}}), "", "ok"},
      {Call(6, "delete", {{"name", "A"}}), "not_found", "not_found"},
      {Call(7, "request", {{"name", "A"}, {"purpose", "deploy"}}), "internal", "internal"},
      {Call(8, "search", {{"query", "x"}}), "", "ok"},
  };
  const int before = handler_.calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.Tool + " " + c.call.CallID);
    RelayHandled h = d.HandleCall(bg_, c.call);
    EXPECT_EQ(h.code, c.code);
    EXPECT_EQ(h.outcome, c.outcome);
  }
  EXPECT_EQ(handler_.calls - before, 4) << "only the calls that passed every check ran";
}

TEST_F(RelayDispatch, AResultHoldingAStoredValueIsNeverSent) {
  RelayDispatcher d(Config());
  auto searchWith = [](const std::string& name) {
    return RelayToolAnswer{
        zvv1::Object{{"items", zvv1::Array{zvv1::Object{
                                   {"name", name}, {"profile", zvv1::Object{}}, {"updated_at", 0}}}}},
        ""};
  };
  // The stored value sits inside a longer string, so comparing whole strings would miss it. The
  // caller learns no more than internal.
  handler_.answers["search"] = searchWith("prefix " + kStored + " suffix");
  EXPECT_EQ(d.HandleCall(bg_, Call(1, "search", {{"query", "x"}})).code, "internal");
  handler_.answers["search"] = searchWith("7 bytes");
  EXPECT_EQ(d.HandleCall(bg_, Call(2, "search", {{"query", "x"}})).code, "");

  auto guard = v_->store->ValueGuard(bg_);
  ASSERT_TRUE(guard.ok());
  // Nested in lists and as an object key.
  const zvv1::Value nested = zvv1::Object{{"a", zvv1::Array{zvv1::Array{zvv1::Value(kStored)}}}};
  const zvv1::Value asKey = zvv1::Object{{kStored, 1}};
  EXPECT_TRUE(HoldsValue(&*guard, nested));
  EXPECT_TRUE(HoldsValue(&*guard, asKey));
  EXPECT_FALSE(HoldsValue(&*guard, zvv1::Object{{"k", "short"}}));
  // Without a guard there is nothing to match against, so even a value that holds the secret gives
  // false.
  EXPECT_FALSE(HoldsValue(nullptr, nested));
}

TEST_F(RelayDispatch, WhileTheGuardIsIncompleteTheGuardedToolsAreRefused) {
  RelayDispatcher d(Config());
  incomplete_ = 2;
  // The caller sees a plain denied, while the outcome names the cause.
  RelayHandled listed = d.HandleCall(bg_, Call(1, "list", {}));
  EXPECT_EQ(listed.code, "denied");
  EXPECT_EQ(listed.outcome, "guard_incomplete");
  EXPECT_EQ(d.HandleCall(bg_, Call(2, "search", {{"query", "x"}})).outcome, "guard_incomplete");
  EXPECT_EQ(d.HandleCall(bg_, Call(3, "set", {{"name", "A"}, {"value", "v"}})).code, "");
  incomplete_ = 0;
  EXPECT_EQ(d.HandleCall(bg_, Call(4, "search", {{"query", "x"}})).code, "");
  // Two calls were refused, yet they share one entry with the count 2. The first call under a
  // complete guard adds the closing entry, with false and 0.
  const std::vector<RelayRefusal> want = {{"guard_incomplete", true, 2},
                                          {"guard_incomplete", false, 0}};
  EXPECT_EQ(seen_, want);
}

TEST_F(RelayDispatch, AFifthConcurrentCallIsAnsweredInternalAndAReplayDenied) {
  auto session = ctx::WithCancel(bg_);
  std::vector<std::string> ids;
  {
    RelayDispatcher d(Config());
    zvv1::Object runArgs{{"argv", zvv1::Array{zvv1::Value("x")}},
                         {"env", zvv1::Array{zvv1::Object{{"var", "K"}, {"name", "STRIPE"}}}}};
    for (int i = 0; i < 4; ++i) {
      d.Dispatch(session.ctx, Call(10 + i, "run", runArgs));
      ids.push_back(Call(10 + i, "run").CallID);
    }
    // Until four run calls are inside the handler, the fifth call could still find a free place.
    handler_.WaitBlocked(4);
    d.Dispatch(session.ctx, Call(20, "set", {{"name", "A"}, {"value", "v"}}));
    // The fifth is answered before any of the four ends.
    EXPECT_EQ(Replies().at(Call(20, "set").CallID), "internal");
    // Read without Wait: the refusal must be sent before Dispatch returns, while the four held
    // calls have sent nothing yet.
    EXPECT_EQ(Replies().size(), 1u);
    // Has to come before Wait, which would otherwise hang on the four held calls.
    handler_.Release();
    d.Wait();
    for (const std::string& id : ids) EXPECT_EQ(Replies().at(id), "") << id;
    // A call id seen before is denied without running its tool.
    const int before = handler_.calls;
    // Takes the id of the first run call but another tool, so the id alone must decide.
    d.Dispatch(session.ctx, Call(10, "set", {{"name", "A"}, {"value", "v"}}));
    d.Wait();
    EXPECT_EQ(handler_.calls, before);
  }
  // Four run results, the refused fifth call and the denied replay.
  EXPECT_EQ(sent_.size(), 6u);
  std::string last;
  {
    auto f = zvv1::ParseRelayFrame(sent_.back(), false);
    ASSERT_TRUE(f.ok());
    last = f->ErrorCode;
  }
  EXPECT_EQ(last, "denied");
  // A new session (a reconnect) over the same engine still refuses it.
  RelayDispatcher again(Config());
  // Id 11 was claimed through the first dispatcher. The claim lives in the engine that Config's
  // audit callback writes to, so a fresh dispatcher meets it too.
  again.Dispatch(session.ctx, Call(11, "set", {{"name", "A"}, {"value", "v"}}));
  again.Wait();
  auto f = zvv1::ParseRelayFrame(sent_.back(), false);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->ErrorCode, "denied");
  session.cancel();
}

TEST_F(RelayDispatch, ACallPastItsSessionIsNotAnswered) {
  auto session = ctx::WithCancel(bg_);
  RelayDispatcher d(Config());
  // Cancelled before Dispatch, so the call begins with its session already over.
  session.cancel();
  d.Dispatch(session.ctx, Call(1, "set", {{"name", "A"}, {"value", "v"}}));
  d.Wait();
  EXPECT_TRUE(sent_.empty());
  // The limit is the smaller of the requested deadline and the tool's cap: 1000 ms stays as it is,
  // while 500000 ms is cut to 120 s for run and to 60 s for list.
  EXPECT_EQ(CallLimit("run", 1000), std::chrono::milliseconds(1000));
  EXPECT_EQ(CallLimit("run", 500000), std::chrono::seconds(120));
  EXPECT_EQ(CallLimit("list", 500000), std::chrono::seconds(60));
}

}  // namespace
}  // namespace zv::secretsync
