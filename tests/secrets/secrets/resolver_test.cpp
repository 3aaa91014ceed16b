/*
 * Drives the resolver against grant, pending and secret stores opened under a temporary directory,
 * with an audit sink and a policy gate that the tests script. A test builds a Fixture, records a
 * grant, shapes a request with Req and calls the resolver that Make returns. It then compares what
 * the caller got, a value or an error, with the audit row left behind. The resolver's time moves
 * only when a test changes the fixture's clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "state/operationalstore/store.h"
#include "secrets/secrets/approvals.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grants.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/redactor.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secrets/store.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');
const std::string kValue = "ghp_R3leas3dV4lue-9f8e7d6c5b4a";

ctx::Context Bg() { return ctx::Context::Background(); }

// When fail is set, that error is returned before anything is stored, so rows holds just what the
// resolver was told had been written.
struct RecordingSink : AuditSink {
  std::vector<AuditRecord> rows;
  Error fail;
  Error Record(const ctx::Context&, const AuditRecord& r) override {
    if (fail) return fail;
    rows.push_back(r);
    return {};
  }
};

struct FixedGate : PolicyGate {
  Result<PolicyVerdict> answer = PolicyVerdict{};
  Result<PolicyVerdict> Evaluate(const ctx::Context&, const std::string&) override { return answer; }
};

// Declaration order counts: grants and pending open files under tmp in their initialisers, so tmp
// has to come before them. The resolver from Make holds plain pointers to these members and its
// clock captures this, so a Fixture must outlive its resolvers and stay at one address.
struct Fixture {
  testing::ScopedHome home;
  TempDir tmp;
  std::unique_ptr<Store> store;
  GrantsStore grants = GrantsStore::Open(tmp.Join("secrets/grants.json")).value();
  PendingStore pending = PendingStore::Open(tmp.Join("secrets/pending.json")).value();
  RecordingSink sink;
  FixedGate gate;
  RedactorSet redactor;
  Time clock = std::chrono::system_clock::now();
  Fixture() {
    Config c;
    c.Backend = "memory";
    c.IndexPath = tmp.Join("secrets/index.json");
    c.ManifestsDir = tmp.Join("manifests");
    store = std::move(Store::Open(c)).value();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that the
    // call succeeded.
    EXPECT_FALSE(store->Set(Bg(), "GITHUB_TOKEN", kValue, "cli"));
  }
  // Without an inbox a missing grant ends in ErrNoGrantCovers; with one, the request is queued and
  // ErrAwaitingApproval comes back.
  std::unique_ptr<Resolver> Make(bool with_inbox, ApprovalThrottle* throttle = nullptr) {
    auto r = Resolver::New(store.get(), &grants, &sink, with_inbox ? &pending : nullptr, throttle, &redactor, &gate,
                           "adapter", "sess-1");
    EXPECT_TRUE(r.ok());
    (*r)->now = [this] { return clock; };
    return std::move(r).value();
  }
  // Agrees with Scope in ref, purpose and default fingerprint. Project stays empty, which lands in
  // the default slot that Scope names.
  ResolveRequest Req(std::string fp = kA) {
    ResolveRequest q;
    q.Ref = "GITHUB_TOKEN";
    q.Fingerprint = fp;
    q.AgentLabel = "claude";
    q.Purpose = "deploy";
    return q;
  }
  // A count of 0 leaves the allow standing and 1 makes it an allow-once. A failed assertion leaves
  // just this helper, so the calling test runs on with the failure recorded.
  void Allow(GrantScope s, int64_t uses = 0) {
    Grant g;
    g.Scope = std::move(s);
    g.State = "allow";
    g.UsesRemaining = uses;
    ASSERT_FALSE(grants.Record(Bg(), g));
  }
  GrantScope Scope(std::string fp = kA) { return GrantScope{"GITHUB_TOKEN", "default", fp, "deploy", {}}; }
};

TEST(Resolver, ValueOnlyAfterItsAllowRow) {
  Fixture f;
  f.Allow(f.Scope());
  auto r = f.Make(false);
  auto v = r->Resolve(Bg(), f.Req());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, kValue);
  ASSERT_EQ(f.sink.rows.size(), 1u);
  const AuditRecord& row = f.sink.rows[0];
  EXPECT_EQ(row.Decision, "allow");
  EXPECT_EQ(row.ErrorCode, "");
  EXPECT_EQ(row.Project, "default");  // an empty project is the default slot
  EXPECT_EQ(row.Source, "adapter");
  EXPECT_EQ(row.SessionID, "sess-1");
  // The test never hands the value to the redactor, so this label shows that Resolve registered it
  // under its ref through the pointer passed in Make.
  EXPECT_EQ(f.redactor.Redact("token " + kValue), "token [redacted:secret:GITHUB_TOKEN]");

  // The ledger refuses the row: the value is withheld and the ledger's
  // error returned.
  f.sink.fail = Errorf("{}: disk full", ErrAuditLedgerUnavailable());
  auto withheld = r->Resolve(Bg(), f.Req());
  ASSERT_FALSE(withheld.ok());
  EXPECT_TRUE(errors::Is(withheld.error(), ErrAuditLedgerUnavailable()));
  EXPECT_EQ(withheld.error().Message().find(kValue), std::string::npos);
}

// Ties the gate's answer to the code in the deny row. A refusal from NewPolicyRefusal keeps its
// own reason, a plain error becomes policy_unavailable under ErrPolicyRefused, and ErrNoTerminal
// stays recognisable with that same code. A verdict can refuse too, as when it permits the purpose
// ci alone and Req asks for deploy.
TEST(Resolver, PolicyRefusalsWriteTheirReason) {
  struct Case {
    Result<PolicyVerdict> verdict;
    std::string code;
    const Error* identity;
  };
  zvv1::Value purposes(zvv1::Object{{"allowed_purposes", zvv1::Value(zvv1::Array{zvv1::Value("ci")})}});
  std::vector<Case> cases = {
      {NewPolicyRefusal("policy_conflict"), "policy_conflict", &ErrPolicyRefused()},
      {Error::New("sync state unreadable"), "policy_unavailable", &ErrPolicyRefused()},
      {ErrNoTerminal(), "policy_unavailable", &ErrNoTerminal()},
      {PolicyVerdict{true, purposes, "normal"}, "policy_denied", &ErrPolicyRefused()},
      {PolicyVerdict{true, std::nullopt, "extreme"}, "policy_invalid", &ErrPolicyRefused()},
  };
  for (const Case& c : cases) {
    Fixture f;
    // With a matching allow in place the refusal can't come from a missing grant, and the inbox
    // shows that it isn't turned into a waiting request either.
    f.Allow(f.Scope());
    f.gate.answer = c.verdict;
    auto r = f.Make(true);
    auto v = r->Resolve(Bg(), f.Req());
    ASSERT_FALSE(v.ok()) << c.code;
    EXPECT_TRUE(errors::Is(v.error(), *c.identity)) << c.code << ": " << v.error().Message();
    ASSERT_EQ(f.sink.rows.size(), 1u) << c.code;
    EXPECT_EQ(f.sink.rows[0].Decision, "deny");
    EXPECT_EQ(f.sink.rows[0].ErrorCode, c.code);
    if (c.identity == &ErrPolicyRefused()) {
      ASSERT_NE(AsPolicyRefusal(v.error()), nullptr);
      EXPECT_EQ(errors::SyncOf(v.error())->reason, c.code);
    }
  }
}

TEST(Resolver, FreshOnlyPolicyAcceptsOnlyARecentAllowOnce) {
  Fixture f;
  f.gate.answer = PolicyVerdict{true, zvv1::Value(zvv1::Object{{"require_approval", zvv1::Value(true)}}), "normal"};
  f.Allow(f.Scope(), 2);
  // The fixture read its clock before Allow ran, so the clock is moved past the moment the grant
  // was recorded; otherwise the grant could seem to lie in the future.
  f.clock = std::chrono::system_clock::now() + 1s;
  auto r = f.Make(true);
  EXPECT_TRUE(errors::Is(r->Admits(Bg(), f.Req()), ErrFreshApprovalWindow()));
  EXPECT_TRUE(errors::Is(r->Admits(Bg(), f.Req()), ErrNoGrantCovers()));
  auto v = r->Resolve(Bg(), f.Req());
  EXPECT_TRUE(errors::Is(v.error(), ErrAwaitingApproval()));
  auto waiting = f.pending.List(Bg()).value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].FreshApproval);
  const GrantMismatch* m = AsNearMissError(v.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Fields, std::vector<std::string>{"policy fresh allow-once"});
  EXPECT_NE(m->Details[0].find("this allow is standing or has several uses"), std::string::npos);

  f.Allow(f.Scope(), 1);  // a fresh allow-once
  f.clock = std::chrono::system_clock::now() + 1s;
  EXPECT_FALSE(r->Admits(Bg(), f.Req()));
}

TEST(Resolver, ThrottleSaysHowLongToWait) {
  Fixture f;
  auto throttle = HomeThrottle::New(f.home.zolvane_home(), kCommandThrottlePolicy);
  ASSERT_TRUE(throttle.ok());
  // Throttle and resolver must read the same clock, or the waits quoted below would not follow the
  // steps added to f.clock.
  throttle->now = [&] { return f.clock; };
  auto r = f.Make(true, &*throttle);
  for (int i = 0; i < 12; ++i) {
    f.clock += 1s;
    EXPECT_TRUE(errors::Is(r->Resolve(Bg(), f.Req()).error(), ErrAwaitingApproval())) << i;
  }
  f.clock += 1s;
  Error thirteenth = r->Resolve(Bg(), f.Req()).error();
  EXPECT_TRUE(errors::Is(thirteenth, ErrTooManyRequests()));
  // The full five minutes show that the wait runs from this refusal; counted from the twelfth
  // request, one second earlier, it would be 4m59s.
  EXPECT_EQ(thirteenth.Message(),
            "secrets: too many approval requests from this caller; wait 5m0s before asking again");
  f.clock += 30s;
  EXPECT_EQ(r->Resolve(Bg(), f.Req()).error().Message(),
            "secrets: too many approval requests from this caller; wait 4m30s before asking again");
  // Each refusal restarts the cool-down from its own row; the wait is
  // rounded to the second.
  f.clock += 289600ms;
  // The previous refusal opened a new 300-second wait. After 289.6 seconds 10.4 remain, shown as
  // 10s; counted from the thirteenth request, 319.6 seconds would have passed and the wait would
  // be over.
  EXPECT_EQ(r->Resolve(Bg(), f.Req()).error().Message(),
            "secrets: too many approval requests from this caller; wait 10s before asking again");
  // The inbox holds one entry, counted once per admitted request.
  auto waiting = f.pending.List(Bg()).value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].Count, 12);
  // The throttle wrote its rows into the ledger itself.
  auto page = QueryAudit(Bg(), f.home.zolvane_home(), 100, {}).value();
  // Twelve pending rows and three refusals make fifteen. Newest come first, so index 0 is the last
  // refusal and index 14 the first request.
  ASSERT_EQ(page.rows.size(), 15u);
  EXPECT_EQ(page.rows[0].ErrorCode, "rate_limited");
  EXPECT_EQ(page.rows[14].ErrorCode, "approval_pending");
  EXPECT_TRUE(f.sink.rows.empty());
}

// The grant belongs to kB and the call comes from kA, so they differ in fingerprint alone. The
// field is reported as "agent", which here means the fingerprint and not AgentLabel; the message
// shows its first twelve digits.
TEST(Resolver, NearMissNamesItsFields) {
  Fixture f;
  f.Allow(f.Scope(kB));
  auto r = f.Make(false);
  auto v = r->Resolve(Bg(), f.Req());
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(errors::Is(v.error(), ErrNoGrantCovers()));
  const GrantMismatch* m = AsNearMissError(v.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Fields, std::vector<std::string>{"agent"});
  EXPECT_EQ(v.error().Message(),
            "secrets: no grant covers this caller: the nearest allow on this secret differs in agent (grant "
            "bbbbbbbbbbbb, this call aaaaaaaaaaaa)");
  ASSERT_EQ(f.sink.rows.size(), 1u);
  EXPECT_EQ(f.sink.rows[0].ErrorCode, "no_grant");
  EXPECT_EQ(f.sink.rows[0].Context, "mismatch:agent");

  // Nothing near: the refusal comes bare.
  Fixture g;
  auto bare = g.Make(false)->Resolve(Bg(), g.Req());
  EXPECT_EQ(AsNearMissError(bare.error()), nullptr);
  EXPECT_EQ(bare.error().Message(), "secrets: no grant covers this caller");
}

TEST(Resolver, RequestTextIsCheckedBeforeAnyRow) {
  Fixture f;
  f.Allow(f.Scope());
  auto r = f.Make(true);
  struct Case {
    std::function<void(ResolveRequest&)> edit;
    std::string error;
    // The resolver itself appends grant:repo to a row's Context, so a caller who could supply that
    // text would make an ordinary allow look repository-wide. The second case hides a
    // right-to-left override inside the purpose.
    const Error* identity;
  } cases[] = {
      {[](ResolveRequest& q) { q.Context = "see grant:repo"; },
       "secrets: invalid ref: context must not contain \"grant:repo\"; it is reserved for what this resolve records",
       &ErrInvalidRef()},
      {[](ResolveRequest& q) { q.Purpose = "de\u202eploy"; },
       "secrets: invalid ref: purpose contains a control, bidi or line-separator character", &ErrInvalidRef()},
      {[](ResolveRequest& q) { q.Fingerprint = "sha256:12"; },
       "secrets: invalid grant: caller fingerprint is not a sha256 digest", &ErrInvalidGrant()},
      {[](ResolveRequest& q) { q.Alias = "GITHUB_TOKEN"; },
       "secrets: invalid ref: alias \"GITHUB_TOKEN\" is not an environment-variable name distinct from its target",
       &ErrInvalidRef()},
      {[](ResolveRequest& q) {
         q.Exec = {"TOKEN", "/opt/tool", kB};
         q.DestinationHost = "api.example";
       },
       "secrets: invalid grant: an exec request names no destination host", &ErrInvalidGrant()},
  };
  for (const Case& c : cases) {
    ResolveRequest q = f.Req();
    c.edit(q);
    auto v = r->Resolve(Bg(), q);
    ASSERT_FALSE(v.ok()) << c.error;
    EXPECT_EQ(v.error().Message(), c.error);
    EXPECT_TRUE(errors::Is(v.error(), *c.identity));
  }
  EXPECT_TRUE(f.sink.rows.empty());
  EXPECT_EQ(f.grants.List(Bg()).value().size(), 1u);

  ResolveRequest hosted = f.Req();
  hosted.DestinationHost = "api.example";
  // Resolve accepts a destination host, but Request refuses one.
  EXPECT_EQ(r->Request(Bg(), hosted).Message(), "secrets: invalid ref: a request names no destination host");
  ResolveRequest missing = f.Req();
  missing.Ref = "NOPE";
  EXPECT_TRUE(errors::Is(r->Request(Bg(), missing), ErrRefNotFound()));
  EXPECT_TRUE(f.sink.rows.empty());
}

TEST(Resolver, ContextCarriesAliasHostAndExec) {
  Fixture f;
  Grant g;
  g.Scope = f.Scope();
  g.State = "allow";
  g.AllowedHosts = {"api.github.com"};
  ASSERT_FALSE(f.grants.Record(Bg(), g));
  auto r = f.Make(false);
  ResolveRequest q = f.Req();
  q.Context = "ci run";
  q.Alias = "GH_TOKEN";
  q.DestinationHost = "API.GitHub.com:443";
  ASSERT_TRUE(r->Resolve(Bg(), q).ok());
  EXPECT_EQ(f.sink.rows.back().Context, "ci run alias:GH_TOKEN host:api.github.com");
  q.DestinationHost = "evil.example";
  EXPECT_TRUE(errors::Is(r->Resolve(Bg(), q).error(), ErrHostNotAllowed()));
  EXPECT_EQ(f.sink.rows.back().ErrorCode, "host_not_allowed");

  GrantScope exec = f.Scope();
  exec.Exec = {"TOKEN", "/opt/tool", kB};
  ResolveRequest e = f.Req();
  e.Exec = exec.Exec;
  EXPECT_TRUE(errors::Is(r->RecordExecNotStarted(Bg(), f.Req()), ErrInvalidGrant()));
  ASSERT_FALSE(r->RecordExecNotStarted(Bg(), e));
  EXPECT_EQ(f.sink.rows.back().ErrorCode, "exec_not_started");
  // The row names the variable and the path but not the digest. The one recorded grant has no such
  // binding, so this row doesn't depend on a grant.
  EXPECT_EQ(f.sink.rows.back().Context, "exec:TOKEN=/opt/tool");
}

// The grant sits on the repository slot of the sub directory while the request names the plain
// path. Resolve has to derive the slot to match them; the row then keeps the path in Project and
// marks the wider grant in Context.
TEST(Resolver, RepositoryWideAllowIsMarkedInTheRow) {
  Fixture f;
  std::string repo = f.tmp.Join("repo");
  std::filesystem::create_directories(repo + "/sub");
  ASSERT_EQ(std::system(("git -C '" + repo + "' init -q >/dev/null 2>&1").c_str()), 0);
  GrantScope s = f.Scope();
  s.Project = RepoProjectSlot(repo + "/sub").value();
  f.Allow(s);
  ResolveRequest q = f.Req();
  q.Project = repo + "/sub";
  q.Context = "nightly";
  ASSERT_TRUE(f.Make(false)->Resolve(Bg(), q).ok());
  EXPECT_EQ(f.sink.rows.back().Context, "nightly grant:repo");
  EXPECT_EQ(f.sink.rows.back().Project, repo + "/sub");
}

TEST(Resolver, DeletedSecretSpendsTheUse) {
  Fixture f;
  f.Allow(f.Scope(), 1);
  ASSERT_FALSE(f.store->Delete(Bg(), "GITHUB_TOKEN"));
  // OTHER holds the same value under another name, so the store isn't empty and the miss comes
  // from the ref alone.
  ASSERT_FALSE(f.store->Set(Bg(), "OTHER", kValue, "cli"));
  auto r = f.Make(false);
  ResolveRequest q = f.Req();
  // The grant answers and its one use is spent before the read finds
  // nothing; the use is not handed back.
  EXPECT_TRUE(errors::Is(r->Resolve(Bg(), q).error(), ErrRefNotFound()));
  EXPECT_EQ(f.sink.rows.back().ErrorCode, "secret_missing");
  EXPECT_TRUE(f.grants.List(Bg()).value().empty());
}

}  // namespace
}  // namespace zv::secrets
