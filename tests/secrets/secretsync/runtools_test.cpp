/*
 * Covers running a program with released secrets, from the child process up to the tool call.
 * StartChild runs the command, masks released values in its output, caps what it captures and
 * kills it at the time limit. FitRunResult then trims the output until the encoded reply fits one
 * frame. RunTool puts approvals in front: it requests every binding first, resolves values only
 * when all are granted, and then starts the child. CodeFor turns failures into the short codes
 * sent back.
 */
#include "secrets/secretsync/runtools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "secrets/secrets/errors.h"
#include "secrets/secrets/exectarget.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secretsync/relaywrite.h"
#include "secrets/zvv1/cjson.h"
#include "support/procstat.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

using namespace std::chrono_literals;

const ctx::Context kBg = ctx::Context::Background();

// Builds a shell command with a minimal environment. The map links variable names to the secret
// values to be masked, and the 20 second limit keeps a hanging script from blocking the tests.
ChildSpec Sh(const std::string& script, std::map<std::string, std::string> values = {}) {
  ChildSpec s;
  s.path = "/bin/sh";
  s.argv = {"sh", "-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  s.limit = 20s;
  s.values = std::move(values);
  return s;
}

TEST(RunChild, AReleasedValueIsStruckAlsoWhenSplitAcrossWrites) {
  // The pause makes the value arrive in two pieces, so the masking has to hold back a possible
  // beginning of a secret until more output shows whether it is one. Standard error carries the
  // value whole and without a newline, which tests the end of the stream.
  auto r = StartChild(kBg, Sh("printf 'key=sk_live_'; sleep 0.2; printf '123456789\\n' >&1; "
                              "printf 'sk_live_123456789' >&2",
                              {{"API_KEY", "sk_live_123456789"}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->out, "key=[redacted:secret:API_KEY]\n");
  EXPECT_EQ(r->err, "[redacted:secret:API_KEY]");
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(r->truncated);
}

TEST(RunChild, ExitCodesAndAStartThatNeverHappened) {
  auto failed = StartChild(kBg, Sh("exit 3"));
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->exitCode, 3);
  auto signalled = StartChild(kBg, Sh("kill -9 $$"));
  ASSERT_TRUE(signalled.ok());
  // A death by signal is reported as the shell does it, 128 plus the signal number: 128 + 9 = 137.
  EXPECT_EQ(signalled->exitCode, 137);
  ChildSpec refused = Sh("echo never");
  // The check runs before the start, and its failure must be recognisable as "not started", so
  // that callers can tell it from a program that ran and failed.
  refused.verify = [] { return Error::New("program changed"); };
  auto notStarted = StartChild(kBg, refused);
  ASSERT_FALSE(notStarted.ok());
  EXPECT_TRUE(IsNotStarted(notStarted.error()));
  auto cancelled = ctx::WithCancel(kBg);
  // Cancelled before the call, so no child may be started at all.
  cancelled.cancel();
  auto late = StartChild(cancelled.ctx, Sh("echo never"));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(IsNotStarted(late.error()));
}

TEST(RunChild, AtItsTimeLimitTheWholeTreeIsKilled) {
  testing::TempDir dir;
  const std::string pids = dir.Join("pids");
  // Both sleepers are put into sessions of their own with setsid, so a kill sent to the child's
  // process group would miss them. Their process ids go to a file for the check below.
  ChildSpec s = Sh("echo before; setsid sh -c 'sleep 60 & echo $! >> " + pids +
                   "; wait' & (setsid sleep 60 & echo $! >> " + pids + "); sleep 60");
  // Long enough for the shell to write both ids before the kill, and far shorter than the 60
  // second sleeps.
  s.limit = 5s;
  const auto start = std::chrono::steady_clock::now();
  auto r = StartChild(kBg, s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r->exitCode, 137);
  // Output written before the kill is kept.
  EXPECT_EQ(r->out, "before\n");
  std::ifstream in(pids);
  std::vector<int> left;
  for (int pid = 0; in >> pid;) left.push_back(pid);
  ASSERT_EQ(left.size(), 2u);
  // A killed process may take a moment to disappear, so this polls up to 50 times with 20 ms
  // between, about one second in all.
  for (int i = 0; i < 50 && (testing::ProcRunning(left[0]) || testing::ProcRunning(left[1])); ++i) ::usleep(20000);
  for (int pid : left) EXPECT_FALSE(testing::ProcRunning(pid)) << pid;
}

TEST(RunChild, OutputPastTheCapIsDroppedAndFittedIntoOneFrame) {
  // Writes 3 MiB to standard output, more than the capture limit, and ten bytes to standard error.
  auto r = StartChild(kBg, Sh("head -c 3145728 /dev/zero | tr '\\0' a; printf 0123456789 >&2"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->out.size(), kRunCaptureLimit);
  EXPECT_TRUE(r->truncated);
  zvv1::Object fitted = FitRunResult(r->exitCode, r->out, r->err, r->truncated, 130560);
  auto enc = zvv1::CJSON(zvv1::Value(fitted));
  ASSERT_TRUE(enc.ok());
  // The limit applies to the encoded reply with its field names and escapes, not to the raw text.
  // The lower bound catches a cut that throws away much more than it has to.
  EXPECT_LE(enc->size(), 130560u);
  EXPECT_GT(enc->size(), 130000u) << "cut no more than needed";
  // The short stream stays whole; the long one gives up the space.
  EXPECT_EQ(fitted.at("stderr").as_string(), "0123456789");
  EXPECT_TRUE(fitted.at("truncated").as_bool());

  // 3 MiB handed over whole (no capture cap) fits the same way.
  zvv1::Object big = FitRunResult(0, std::string(3 << 20, 'b'), "err", false, 130560);
  EXPECT_LE(zvv1::CJSON(zvv1::Value(big))->size(), 130560u);
  EXPECT_EQ(big.at("stderr").as_string(), "err");
}

TEST(RunChild, OutputIsValidUTF8AndNeverCutInsideACharacter) {
  // A run of invalid bytes becomes one replacement character, and so does a character broken off
  // at the end. The literals are split because the letter b after \xfe would be read as another
  // hex digit.
  EXPECT_EQ(FitRunResult(0, "a\xff\xfe" "b\xc3", "", false, 1000).at("stdout").as_string(),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Each "€" is three bytes; whatever the limit, the cut lands between two.
  const std::string euros = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xe2\x82\xac";
    return s;
  }();
  // Twenty limits in a row reach every remainder of division by three, so a cut that ignored
  // character borders would show up.
  for (int64_t limit = 100; limit < 120; ++limit) {
    zvv1::Object f = FitRunResult(0, euros, "", false, limit);
    const std::string& out = f.at("stdout").as_string();
    EXPECT_EQ(out.size() % 3, 0u) << limit;
    EXPECT_LE(zvv1::CJSON(zvv1::Value(f))->size(), static_cast<size_t>(limit));
  }
  // Ten bytes cannot hold even the empty reply, so the text is dropped and the result is marked as
  // truncated.
  zvv1::Object none = FitRunResult(0, "x", "y", false, 10);
  EXPECT_EQ(none.at("stdout").as_string(), "");
  EXPECT_TRUE(none.at("truncated").as_bool());
}

// Grants the refs it holds values for; asks approval for the others.
class FakeApprovals : public RelayApprovals {
 public:
  std::map<std::string, std::string> granted;
  // Each list records the refs passed to one method, in call order, so a test can tell what was
  // asked for, released or reported as not started.
  std::vector<std::string> requested, resolved, notStarted;

  Error Request(const ctx::Context&, const secrets::ResolveRequest& req) override {
    requested.push_back(req.Ref);
    EXPECT_EQ(req.AgentLabel, "mcp:agent-1");
    EXPECT_EQ(req.Fingerprint, AgentFingerprint("agent-1"));
    // A ref without a value counts as not yet approved, so the request fails but is still on
    // record.
    if (granted.count(req.Ref) == 0) return secrets::ErrAwaitingApproval();
    return {};
  }
  Result<std::string> Resolve(const ctx::Context&, const secrets::ResolveRequest& req) override {
    resolved.push_back(req.Ref);
    // at() throws for a ref that was not granted, so resolving before approval cannot go
    // unnoticed.
    return granted.at(req.Ref);
  }
  Error RecordExecNotStarted(const ctx::Context&, const secrets::ResolveRequest& req) override {
    notStarted.push_back(req.Ref);
    return {};
  }
};

// The program gets the single argument API_KEY, so with printenv it prints the value of that
// variable, which lets a test see what the child received.
zvv1::Object RunArgs(const std::string& program, std::vector<std::pair<std::string, std::string>> env) {
  zvv1::Array bindings;
  for (auto& [var, name] : env) bindings.push_back(zvv1::Object{{"var", var}, {"name", name}});
  return zvv1::Object{{"argv", zvv1::Array{zvv1::Value(program), zvv1::Value("API_KEY")}},
                      {"env", bindings}};
}

TEST(RunTool, ARunReleasesEveryBindingAndMasksItsValues) {
  testing::ScopedHome home;
  FakeApprovals approvals;
  approvals.granted["STRIPE"] = "sk_live_abcdefgh";
  RunDeps deps;
  deps.approvals = &approvals;
  deps.execPath = "/usr/bin:/bin";
  deps.execDir = home.home();
  auto r = RunTool(kBg, deps, RunArgs("printenv", {{"API_KEY", "STRIPE"}}), "agent-1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("exit_code").as_int(), 0);
  // The mask carries the variable's name, API_KEY, and not the secret's name, STRIPE. Its presence
  // also proves that the real value reached the child.
  EXPECT_EQ(r->at("stdout").as_string(), "[redacted:secret:API_KEY]\n");
  EXPECT_EQ(approvals.resolved, std::vector<std::string>{"STRIPE"});
}

TEST(RunTool, EveryMissingApprovalIsAskedForBeforeAnythingIsReleased) {
  FakeApprovals approvals;
  approvals.granted["A"] = "value-a";
  RunDeps deps;
  deps.approvals = &approvals;
  deps.execPath = "/usr/bin:/bin";
  // The first binding is granted and the other two are not. All three must be requested, so the
  // user can approve them in one round, and the granted value must not be resolved while others
  // are missing.
  auto r = RunTool(kBg, deps,
                   RunArgs("printenv", {{"API_KEY", "A"}, {"B_KEY", "B"}, {"C_KEY", "C"}}),
                   "agent-1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeFor(r.error()), "pending_approval");
  EXPECT_EQ(approvals.requested, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(approvals.resolved.empty());
  // A shell never receives a secret.
  approvals.granted["B"] = "b";
  // The one binding used here is granted, so the refusal can only be due to the program.
  auto shell = RunTool(kBg, deps, RunArgs("sh", {{"API_KEY", "A"}}), "agent-1");
  ASSERT_FALSE(shell.ok());
  EXPECT_EQ(CodeFor(shell.error()), "denied");
}

TEST(RunTool, ErrorsMapToReplyCodes) {
  struct Case {
    Error err;
    std::string code;
  };
  // The codes are found by error identity, so an error wrapped in more text keeps its code, as the
  // invalid ref shows. An error without a code of its own becomes "internal".
  const std::vector<Case> cases = {
      {NewToolError("expired"), "expired"},
      {NewRelayWriteRefusal("local_edit_pending"), "conflict"},
      {NewRelayWriteRefusal("mass_delete_blocked"), "denied"},
      {secrets::ErrRefNotFound(), "not_found"},
      {secrets::ErrAwaitingApproval(), "pending_approval"},
      {secrets::ErrBlocked(), "denied"},
      // The exec-target refusal wraps the invalid-grant error and is denied.
      {secrets::ErrProgramCannotReceive(), "denied"},
      {Errorf("{}: no synced item can carry this name", secrets::ErrInvalidRef()), "invalid_args"},
      {secrets::ErrValueTooLarge(), "invalid_args"},
      {Error::New("disk on fire"), "internal"},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeFor(c.err), c.code) << c.err.Message();
  EXPECT_EQ(AgentFingerprint("agent-1").size(), 7u + 64u);
}

}  // namespace
}  // namespace zv::secretsync
