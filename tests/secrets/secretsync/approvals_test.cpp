/*
 * Exercises the remote approval of a secret access against a fake server and a real engine state.
 * A scope goes through AwaitAccessApproval, which posts a sealed request the first time and polls
 * the held request on later calls. The tests play the approver by signing a decision over the
 * posted request, then check that it is verified against the membership and consumed once. The
 * held table ties the calls together, so the order of publish, answer, poll and clock moves
 * matters. The recorder shows which steps reached the network, and the last test runs the verifier
 * alone on hand-built devices.
 */
#include "secrets/secretsync/approvals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/remote_fixture.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1approval/approval.h"
#include "secrets/zvvhttp/errors.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

using remotefix::Bg;
using remotefix::kNow;
namespace ap = zvv1approval;

// Two calls with the same purpose describe the same scope, so a later call finds the request an
// earlier one published. Tests that need an independent request pass a purpose of their own.
AccessScope scope(std::string purpose = "deploy") {
  AccessScope s;
  s.Ref = "API_KEY";
  s.Project = "/work/app";
  s.Fingerprint = "sha256:" + std::string(64, 'b');
  s.Purpose = std::move(purpose);
  s.Agent = "claude-code";
  s.MaxTTL = std::chrono::hours(24);
  return s;
}

class ApprovalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<remotefix::RemoteHome>(env_.zolvane_home());
    // Drops whatever was recorded while the home was built, so the call counts in the tests start
    // from zero.
    h().recorder->clear();
  }
  remotefix::RemoteHome& h() { return *home_; }
  Engine& e() { return *home_->e; }

  // The id must be one the fake server still holds: the row is dereferenced without a check.
  zvv1::Value postedRequest(const std::string& id) {
    return zvv1::ParseJSON(h().remote.Approval(id)->request).value();
  }
  // Opening needs the vault key and this device's public signing key, so a success also shows that
  // the posted request was sealed for this vault by this device. On failure the test is marked
  // failed and an empty subject is returned, so the caller's comparisons can still run.
  ap::ApprovalSubject postedSubject(const std::string& id) {
    auto opened = ap::OpenApprovalRequest(h().v.vaultKey, postedRequest(id), h().v.vaultID,
                                          h().v.self.Record.SignPub);
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    return opened.ok() ? opened->Subject : ap::ApprovalSubject{};
  }
  // Device d answers the request on the vault.
  void answer(const std::string& id, const zvv1::DeviceKeys& d, const std::string& word, int64_t ttl,
              const std::string& state) {
    // The decision is signed over the request as the server holds it, one millisecond after kNow.
    // The row state is a separate argument, so a test can store a state that contradicts the
    // signed word.
    auto dec = ap::SignApprovalDecision(d.SignSeed, postedRequest(id), word, ttl, kNow + 1, d.Record.DeviceID);
    // Inside a helper a failed ASSERT leaves only the helper: the row stays unanswered and the
    // test carries on after the call.
    ASSERT_TRUE(dec.ok()) << dec.error().Message();
    h().remote.SetApproval(id, state, remotefix::CJ(dec->JSONValue()));
  }
  // Counts from the recorder's last clear and does not look at the path, so compare two readings
  // taken without a clear between them.
  size_t approvalPosts() {
    size_t n = 0;
    for (const auto& c : h().recorder->calls()) n += c.method == "POST" ? 1 : 0;
    return n;
  }

  zv::testing::ScopedHome env_;
  // Declared after env_ so that it is destroyed first: the home was built on the directory path
  // env_ supplies.
  std::unique_ptr<remotefix::RemoteHome> home_;
};

TEST_F(ApprovalsTest, PublishesOnceThenPollsAndCountsAVerifiedAllowOnce) {
  auto first = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Outcome, AccessOutcome::pending);
  EXPECT_TRUE(first->Published);
  ASSERT_EQ(first->RequestID.size(), 22u);
  auto calls = h().recorder->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/vaults/" + h().v.vaultID + "/approval-requests");
  EXPECT_EQ(calls[0].scope, "vault:read");
  EXPECT_EQ(calls[0].key.rfind("approval.", 0), 0u);
  // The prefix "approval." is 9 characters long, and what follows it has the length of a request
  // id.
  EXPECT_EQ(calls[0].key.size(), 9u + 22u);
  EXPECT_EQ(h().recorder->metas.load(), 1);

  h().recorder->clear();
  auto second = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->Outcome, AccessOutcome::pending);
  EXPECT_FALSE(second->Published);
  EXPECT_EQ(second->RequestID, first->RequestID);
  // A single GET and no POST: the second call found the held request and only asked for its state.
  ASSERT_EQ(h().recorder->calls().size(), 1u);
  EXPECT_EQ(h().recorder->calls()[0].method, "GET");

  answer(first->RequestID, h().v.peer, "allow_ttl", 600, "allowed");
  auto allowed = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(allowed.ok()) << allowed.error().Message();
  EXPECT_EQ(allowed->Outcome, AccessOutcome::allow_ttl);
  // The approver's 600 seconds are below the scope's 24-hour maximum and come through unchanged.
  EXPECT_EQ(allowed->TTL, std::chrono::seconds(600));
  EXPECT_EQ(allowed->Approver, h().v.peer.Record.DeviceID);
  EXPECT_TRUE(allowed->Signed);

  // Consumed: the scope stays pending, without a network call, until the
  // old request's lifetime ends.
  h().recorder->clear();
  auto after = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Outcome, AccessOutcome::pending);
  EXPECT_FALSE(after->Published);
  EXPECT_TRUE(h().recorder->calls().empty());
  // The clock counts milliseconds, so this is one hour on. The first request was published at kNow
  // with a one-hour lifetime, so the instant of expiry already counts as expired and the scope may
  // be published anew.
  h().SetNow(kNow + 3'600'000);
  auto renewed = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(renewed.ok());
  EXPECT_TRUE(renewed->Published);
  EXPECT_NE(renewed->RequestID, first->RequestID);
}

TEST_F(ApprovalsTest, OnlyAHumanOwnerOrEditorOfTheAccountMakesADecisionCount) {
  struct Case {
    const char* name;
    // A function rather than a copy of the keys, so the device is looked up in the fixture when
    // its case runs.
    std::function<const zvv1::DeviceKeys&()> by;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"own key", [&]() -> const zvv1::DeviceKeys& { return h().v.self; },
       "a device cannot approve its own request"},
      {"another account's device", [&]() -> const zvv1::DeviceKeys& { return h().v.reader; },
       "the approver belongs to another account"},
      {"an agent device of the account", [&]() -> const zvv1::DeviceKeys& { return h().agent; },
       "only a human device may decide"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new purpose for each case is needed: a consumed decision keeps its scope pending until the
    // request expires, so a shared scope would never publish the second case's request.
    const AccessScope s = scope("case " + std::to_string(n++));
    auto pub = AwaitAccessApproval(Bg(), e(), s);
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    answer(pub->RequestID, c.by(), "allow_once", 0, "allowed");
    auto got = AwaitAccessApproval(Bg(), e(), s);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), ErrRemoteApprovalUnverified())) << c.name;
    // The cases share one error kind, so only the full text shows which check refused the
    // decision.
    EXPECT_EQ(got.error().Message(), ErrRemoteApprovalUnverified().Message() + ": " + c.reason) << c.name;
    // The failed decision was consumed all the same.
    auto again = AwaitAccessApproval(Bg(), e(), s);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Outcome, AccessOutcome::pending) << c.name;
  }
}

TEST_F(ApprovalsTest, RowStatesAsATable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> serve;
    // One string covers both results, for instance "denied signed" for an outcome or the whole
    // message for an error.
    std::string want;  // outcome name, or the error text
  };
  // The two rows without a decision are treated differently: a bare denial is accepted and
  // reported as unsigned, while a bare allow is an error. Access is never granted on the server's
  // word alone.
  const std::vector<Case> cases = {
      {"allowed row with a deny decision",
       [&](const std::string& id) { answer(id, h().v.peer, "deny", 0, "allowed"); },
       ErrRemoteApprovalUnverified().Message() + ": the row state contradicts its decision"},
      {"denied row without a decision", [&](const std::string& id) { h().remote.SetApproval(id, "denied", ""); },
       "denied unsigned"},
      {"allowed row without a decision", [&](const std::string& id) { h().remote.SetApproval(id, "allowed", ""); },
       ErrRemoteApprovalUnverified().Message() + ": an allowed approval carries no signed decision"},
      {"denied row with a signed deny",
       [&](const std::string& id) { answer(id, h().v.peer, "deny", 0, "denied"); }, "denied signed"},
      {"unknown state", [&](const std::string& id) { h().remote.SetApproval(id, "weird", ""); },
       "zvvhttp: malformed server response: unknown approval state"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const AccessScope s = scope("row " + std::to_string(n++));
    auto pub = AwaitAccessApproval(Bg(), e(), s);
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    c.serve(pub->RequestID);
    auto got = AwaitAccessApproval(Bg(), e(), s);
    // The signed or unsigned suffix is added for denials only, since those are the one outcome
    // here that can arrive either way.
    std::string seen = got.ok() ? std::string(AccessOutcomeName(got->Outcome)) +
                                      (got->Outcome == AccessOutcome::denied ? (got->Signed ? " signed" : " unsigned")
                                                                             : "")
                                : got.error().Message();
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST_F(ApprovalsTest, GoneRequestsArePublishedAgainInTheSameCall) {
  auto pub = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(pub.ok());
  // The server loses the request while the local table still holds it. The next call has to notice
  // this on its poll, drop the entry and post a new request with a new id.
  h().remote.ForgetApproval(pub->RequestID);
  auto again = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->Published);
  EXPECT_NE(again->RequestID, pub->RequestID);

  // The row says expired although the clock has not moved, so the local lifetime has not run out.
  // The server's state is enough to trigger a new publication.
  h().remote.SetApproval(again->RequestID, "expired", "");
  auto third = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->Published);

  h().remote.approvalsServed = false;
  // Uses a scope that holds no request, so the call has to publish and meets the refusal there.
  auto off = AwaitAccessApproval(Bg(), e(), scope("never served"));
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(errors::Is(off.error(), ErrApprovalsNotServed()));
}

TEST_F(ApprovalsTest, ScopeKeyAndSubjectClamps) {
  // The agent label and the maximum grant are not part of the key.
  AccessScope s = scope();
  auto pub = AwaitAccessApproval(Bg(), e(), s);
  ASSERT_TRUE(pub.ok());
  s.Agent = "another agent";
  s.MaxTTL = std::chrono::hours(1);
  auto same = AwaitAccessApproval(Bg(), e(), s);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->Published);
  EXPECT_EQ(same->RequestID, pub->RequestID);

  struct Case {
    std::string agent;
    std::chrono::nanoseconds maxTTL;
    std::string wantAgent;
    int64_t wantMax;
  };
  // A label with a non-ASCII character or of 129 bytes is replaced by "agent" instead of being
  // cut. The maximum grant is clamped to 60 seconds at the low end and 2592000 at the high end: 0
  // becomes 60, 90 days (7776000 seconds) become 30 days, and 24 hours stay 86400.
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", std::chrono::seconds(0), "agent", 60},
      {std::string(129, 'a'), std::chrono::hours(24 * 90), "agent", 2592000},
      {"codex", std::chrono::hours(24), "codex", 86400},
  };
  int n = 0;
  for (const Case& c : cases) {
    AccessScope cs = scope("clamp " + std::to_string(n++));
    cs.Agent = c.agent;
    cs.MaxTTL = c.maxTTL;
    auto got = AwaitAccessApproval(Bg(), e(), cs);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got->Published);
    const ap::ApprovalSubject subj = postedSubject(got->RequestID);
    EXPECT_EQ(subj.Agent, c.wantAgent);
    EXPECT_EQ(subj.MaxTTLS, c.wantMax);
    EXPECT_EQ(subj.Secret, "API_KEY");
    EXPECT_EQ(subj.Reason, "");
  }
  AccessScope bad = scope("bad");
  // The fingerprint is not 64 hex digits, so sealing the request fails. The comparison with rfind
  // at position 0 tests only the start of the message and leaves the rest to the zvv1 error.
  bad.Fingerprint = "sha256:XYZ";
  auto refused = AwaitAccessApproval(Bg(), e(), bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("secretsync: the request cannot be sent for remote approval: zvv1 ", 0),
            0u);
}

TEST_F(ApprovalsTest, TheRequestLifetimeFollowsTheServerLimit) {
  struct Case {
    std::optional<int64_t> limit;
    int64_t want;
  };
  // The limit is in seconds and the row times are in milliseconds. A limit of 600 shortens the
  // lifetime to 600'000, while 7200 exceeds the one-hour ceiling and gives 3'600'000, the same as
  // no limit.
  const std::vector<Case> cases = {{600, 600'000}, {7200, 3'600'000}, {std::nullopt, 3'600'000}};
  int n = 0;
  for (const Case& c : cases) {
    if (c.limit) h().v.vault->SetLimit("approval_request_ttl_s", *c.limit);
    auto got = AwaitAccessApproval(Bg(), e(), scope("life " + std::to_string(n++)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    auto row = h().remote.Approval(got->RequestID);
    EXPECT_EQ(row->expiresAt - row->createdAt, c.want);
    // Puts the limit back so that it does not carry into the next case. The last case then runs
    // with 0 stored and still gets the full hour, so 0 does not mean a zero lifetime.
    if (c.limit) h().v.vault->SetLimit("approval_request_ttl_s", 0);
  }
}

TEST_F(ApprovalsTest, ASeventeenthScopeFailsBeforeAnythingIsPosted) {
  for (int i = 0; i < 16; ++i) {
    auto got = AwaitAccessApproval(Bg(), e(), scope("scope " + std::to_string(i)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
  }
  // Both the calls sent and the rows stored are noted, so the refusal is shown to come before any
  // request leaves the device.
  const size_t posts = approvalPosts();
  const size_t rows = h().remote.ApprovalIDs().size();
  auto full = AwaitAccessApproval(Bg(), e(), scope("seventeenth"));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(errors::Is(full.error(), ErrTooManyOpenApprovals()));
  EXPECT_EQ(full.error().Message(), "secretsync: too many remote approval requests are open");
  EXPECT_EQ(approvalPosts(), posts);
  EXPECT_EQ(h().remote.ApprovalIDs().size(), rows);
  // A held scope still polls, and expired entries make room again.
  EXPECT_TRUE(AwaitAccessApproval(Bg(), e(), scope("scope 3")).ok());
  // All sixteen requests were published at kNow and expire together here. Nothing withdraws them:
  // the next publication makes its own room.
  h().SetNow(kNow + 3'600'000);
  auto fits = AwaitAccessApproval(Bg(), e(), scope("seventeenth"));
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  EXPECT_TRUE(fits->Published);
}

TEST_F(ApprovalsTest, WithdrawForgetsAndCancelsOnlyAnOpenRequest) {
  // An Error is true when it holds a failure, so EXPECT_FALSE means success. Withdrawing a scope
  // that holds nothing succeeds without a network call.
  EXPECT_FALSE(WithdrawAccessApproval(Bg(), e(), scope()));
  EXPECT_TRUE(h().recorder->calls().empty());

  auto pub = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(pub.ok());
  h().recorder->clear();
  EXPECT_FALSE(WithdrawAccessApproval(Bg(), e(), scope()));
  auto calls = h().recorder->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/vaults/" + h().v.vaultID + "/approval-requests/" + pub->RequestID + "/cancel");
  EXPECT_EQ(calls[0].body, "{}");
  EXPECT_EQ(calls[0].scope, "vault:read");
  EXPECT_EQ(h().remote.Approval(pub->RequestID)->state, "cancelled");

  // A cancel refused "conflict" (answered meanwhile) still succeeds.
  auto next = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(next.ok());
  h().remote.SetApproval(next->RequestID, "allowed", "");
  EXPECT_FALSE(WithdrawAccessApproval(Bg(), e(), scope()));
  // The lookup goes by the scope's MAC and shows that the local entry is gone even though the
  // server refused the cancel.
  auto held = HeldApproval(Bg(), e(), AccessScopeMac(e(), scope()).value());
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(held->has_value());

  // A consumed decision is only forgotten: nothing is cancelled.
  auto third = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(third.ok());
  answer(third->RequestID, h().v.peer, "allow_once", 0, "allowed");
  // Consuming the decision leaves the entry in the table to keep the scope pending, which is why
  // there is still something to forget below.
  ASSERT_EQ(AwaitAccessApproval(Bg(), e(), scope())->Outcome, AccessOutcome::allow_once);
  h().recorder->clear();
  EXPECT_FALSE(WithdrawAccessApproval(Bg(), e(), scope()));
  EXPECT_TRUE(h().recorder->calls().empty());
  EXPECT_FALSE(HeldApproval(Bg(), e(), AccessScopeMac(e(), scope()).value())->has_value());
}

TEST_F(ApprovalsTest, ACorruptTableIsReportedAndKept) {
  // The table is one JSON string in the engine's state. Here request_id is a number, so reading
  // fails. Taking that for an empty table would post a second request for a scope that may already
  // hold one.
  ASSERT_FALSE(e().state->Update(Bg(), [&](syncstate::Tx& tx) {
    return tx.SetMetaString(Bg(), kAccessApprovalsKey, R"({"k":{"request_id":1}})");
  }));
  auto got = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("secretsync: access approvals: ", 0), 0u);
  EXPECT_TRUE(h().recorder->calls().empty());
}

// Two processes poll one allowed scope at once: exactly one consumes it.
TEST_F(ApprovalsTest, ADecisionIsClaimedOnceAcrossTwoProcesses) {
  auto pub = AwaitAccessApproval(Bg(), e(), scope());
  ASSERT_TRUE(pub.ok());
  answer(pub->RequestID, h().v.peer, "allow_once", 0, "allowed");
  // The engine is closed before the fork so that neither child inherits an open one; each opens
  // its own on the same home.
  ASSERT_FALSE(h().e->Close());
  h().e.reset();

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // The return value becomes the exit code: 10 for the child that got the signed allow, 20 for the
  // one that found it consumed, and 90 or above for a step that went wrong.
  auto child = [&]() -> int {
    char b;
    // Blocks until the parent writes, so that both children exist before either starts. Each takes
    // exactly one byte, which is why the parent writes two.
    if (::read(go[0], &b, 1) != 1) return 90;
    auto eng = h().OpenEngine();
    if (!eng) return 91;
    auto got = AwaitAccessApproval(Bg(), *eng, scope());
    (void)eng->Close();
    if (!got.ok()) return 92;
    if (got->Outcome == AccessOutcome::allow_once && got->Signed) return 10;
    if (got->Outcome == AccessOutcome::pending && !got->Published) return 20;
    return 93;
  };
  pid_t a = zv::testing::ForkChild(child);
  pid_t b = zv::testing::ForkChild(child);
  ASSERT_EQ(::write(go[1], "xx", 2), 2);
  auto sa = zv::testing::WaitChild(a);
  auto sb = zv::testing::WaitChild(b);
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_TRUE(sa.exited && sb.exited);
  std::vector<int> codes{sa.exit_code, sb.exit_code};
  // Either child may win, so the codes are sorted before the comparison. Two 10s would mean a
  // decision allowed twice, two 20s one that was lost.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{10, 20}));
}

// The twelve checks, each failing alone, against a hand-built membership.
TEST(VerifyAccessDecisionTest, TwelveChecksAsATable) {
  // Each seed is 31 fixed characters plus the byte n, so it is 32 bytes long, differs between
  // devices and is the same on every run.
  auto dev = [](int n, const std::string& account, const std::string& role, const std::string& kind) {
    return zvv1::testonly::CreateDeviceKeys(account, role, kind, std::string(31, 'q') + static_cast<char>(n),
                                            std::string(31, 'w') + static_cast<char>(n))
        .value();
  };
  const auto self = dev(1, "ada@example.com", "editor", "human");
  const auto editor = dev(2, "ada@example.com", "editor", "human");
  const auto foreign = dev(3, "bob@example.com", "owner", "human");
  const auto agent = dev(4, "ada@example.com", "editor", "machine");
  const auto reader = dev(5, "ada@example.com", "reader", "human");
  const auto gone = dev(6, "ada@example.com", "editor", "human");
  const std::string vault = zvv1::B64Encode(std::string(16, '\x01'));
  zvv1::MembershipState state;
  state.VaultID = vault;
  // The device called gone is left out, so its signature is genuine but its id is not among the
  // members.
  state.Devices = {self.Record, editor.Record, foreign.Record, agent.Record, reader.Record};

  ap::ApprovalRequestInput in;
  in.VaultKey = std::string(32, '\x42');
  in.SignSeed = self.SignSeed;
  in.VaultID = vault;
  in.KeyEpoch = 1;
  in.Requester = self.Record.DeviceID;
  // The request runs from 1000 to 5000 and decisions are signed at 2000. The cases check at 2500,
  // inside that span, except the expired one at exactly 5000, which shows that the end is
  // exclusive.
  in.TS = 1000;
  in.ExpiresAt = 5000;
  in.Subject.Secret = "API_KEY";
  in.Subject.Agent = "a";
  in.Subject.Fingerprint = "sha256:" + std::string(64, 'c');
  in.Subject.MaxTTLS = 3600;
  const zvv1::Value req = ap::SealApprovalRequest(in)->JSONValue();
  auto decide = [&](const zvv1::DeviceKeys& d) {
    return ap::SignApprovalDecision(d.SignSeed, req, "allow_once", 0, 2000, d.Record.DeviceID)->JSONValue();
  };
  zvv1::MembershipState withoutSelf = state;
  // Removes this device, which relies on self being first in the list above; reordering that list
  // would remove another member.
  withoutSelf.Devices.erase(withoutSelf.Devices.begin());
  zvv1::Object forged = decide(editor).as_object();
  // The approver is changed after signing, so the signature no longer fits either. The expected
  // reason is the account, which shows that the approver's membership is judged before the
  // signature.
  forged["approver"] = foreign.Record.DeviceID;
  zvv1::Object badSig = decide(editor).as_object();
  // The approver stays the editor, who passes the device checks, and the signature is the
  // reader's. Only the signature check can refuse this one.
  badSig["sig"] = decide(reader).as_object().at("sig");

  struct Case {
    const char* name;
    std::string own;
    zvv1::Value request, decision;
    // The verifier is given no vault key and cannot open the sealed subject, so the maximum grant
    // is handed in beside the request. That lets one case pass 0 while the sealed request says
    // 3600.
    int64_t maxTTL, now;
    const zvv1::MembershipState* st;
    std::string reason;  // "" passes
  };
  const std::vector<Case> cases = {
      {"passes", self.Record.DeviceID, req, decide(editor), 3600, 2500, &state, ""},
      {"request does not parse", self.Record.DeviceID, zvv1::Value("x"), decide(editor), 3600, 2500, &state,
       "the request does not parse"},
      {"another device's request", editor.Record.DeviceID, req, decide(editor), 3600, 2500, &state,
       "the request is not this device's"},
      {"expired request", self.Record.DeviceID, req, decide(editor), 3600, 5000, &state,
       "the request expired before the decision arrived"},
      {"decision does not parse", self.Record.DeviceID, req, zvv1::Value(1), 3600, 2500, &state,
       "the decision does not parse"},
      {"this device removed", self.Record.DeviceID, req, decide(editor), 3600, 2500, &withoutSelf,
       "this device is not a current member"},
      {"approver not current", self.Record.DeviceID, req, decide(gone), 3600, 2500, &state,
       "the approver is not a current device of this vault"},
      {"own key", self.Record.DeviceID, req, decide(self), 3600, 2500, &state,
       "a device cannot approve its own request"},
      {"other account", self.Record.DeviceID, req, decide(foreign), 3600, 2500, &state,
       "the approver belongs to another account"},
      {"agent", self.Record.DeviceID, req, decide(agent), 3600, 2500, &state, "only a human device may decide"},
      {"reader", self.Record.DeviceID, req, decide(reader), 3600, 2500, &state,
       "only an owner or editor device may decide"},
      {"no max_ttl_s", self.Record.DeviceID, req, decide(editor), 0, 2500, &state, "the request has no max_ttl_s"},
      {"signature of another key", self.Record.DeviceID, req, zvv1::Value(badSig), 3600, 2500, &state,
       "zvv1 invalid_signature: zvv1/approval-decision: signature verification failed"},
      {"approver renamed to another device", self.Record.DeviceID, req, zvv1::Value(forged), 3600, 2500, &state,
       "the approver belongs to another account"},
  };
  for (const Case& c : cases) {
    auto got = VerifyAccessDecision(c.own, c.request, c.decision, c.maxTTL, c.now, *c.st);
    if (c.reason.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << (got.ok() ? "" : got.error().Message());
      continue;
    }
    // Stops the whole table if a case passes unexpectedly, because the lines below read an error
    // that would not be there.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), ErrRemoteApprovalUnverified())) << c.name;
    EXPECT_EQ(got.error().Message(), ErrRemoteApprovalUnverified().Message() + ": " + c.reason) << c.name;
  }
}

}  // namespace
}  // namespace zv::secretsync
