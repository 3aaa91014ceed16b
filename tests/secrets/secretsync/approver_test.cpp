/*
 * Exercises how a device lists, resolves and answers the access requests of other devices, against
 * the fixture's remote. A test plays several devices in one process: ActAs switches the device the
 * shared engine speaks for and SetNow moves its clock, and both last until changed, so the order
 * of these calls matters. Requests come in through AwaitAccessApproval, as a requester publishes
 * them, or as rows sealed and posted by hand. The value ResolveAccessApproval returns is handed to
 * DecideAccessApproval, and the recorder shows which network calls a step made.
 */
#include "secrets/secretsync/approver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/approvals.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/remote_fixture.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1approval/approval.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

using remotefix::Bg;
using remotefix::kNow;
namespace ap = zvv1approval;

// The purpose is what tells two requests of these tests apart; the other fields stay fixed. The
// MaxTTL of one hour is the upper end of the 60s..3600s range that the decision table probes.
AccessScope scope(std::string purpose) {
  AccessScope s;
  s.Ref = "API_KEY";
  s.Fingerprint = "sha256:" + std::string(64, 'b');
  s.Purpose = std::move(purpose);
  s.Agent = "claude-code";
  s.MaxTTL = std::chrono::hours(1);
  return s;
}

class ApproverTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = std::make_unique<remotefix::RemoteHome>(env_.zolvane_home()); }
  remotefix::RemoteHome& h() { return *home_; }
  Engine& e() { return *home_->e; }

  // This device asks; the id of its published request.
  std::string ask(const std::string& purpose) {
    // Leaves the engine acting as the requester, so a caller that wants to answer must switch to
    // another device afterwards.
    h().ActAs(h().v.self);
    auto got = AwaitAccessApproval(Bg(), e(), scope(purpose));
    EXPECT_TRUE(got.ok()) << got.error().Message();
    // After a failure the id is empty, which a later resolve reports as no pending approval.
    return got.ok() ? got->RequestID : "";
  }
  // A request of device d under the vault key of key_epoch, posted by hand.
  void addRow(const zvv1::DeviceKeys& d, const std::string& id, int64_t key_epoch = 1) {
    ap::ApprovalRequestInput in;
    // The sealing key is the same whatever key_epoch says; the epoch number goes into the sealed
    // request and into the row beside it.
    in.VaultKey = h().v.vaultKey;
    in.SignSeed = d.SignSeed;
    in.VaultID = h().v.vaultID;
    in.KeyEpoch = key_epoch;
    in.Requester = d.Record.DeviceID;
    in.RequestID = id;
    in.TS = kNow;
    // Ten minutes in milliseconds. The row below repeats the same times, so the sealed request and
    // its row agree.
    in.ExpiresAt = kNow + 600'000;
    in.Subject = ApprovalSubjectFor(scope("by hand")).value();
    auto req = ap::SealApprovalRequest(in).value();
    h().remote.AddApproval(id, {d.Record.DeviceID, "pending", remotefix::CJ(req.JSONValue()), "", key_epoch,
                                kNow, kNow + 600'000});
  }
  // skipped is written on success alone, so a starting value of -1 in the caller shows through
  // when the listing fails.
  std::vector<std::string> listedIDs(int* skipped) {
    auto got = PendingAccessApprovals(Bg(), e());
    EXPECT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::string> ids;
    if (!got.ok()) return ids;
    for (const auto& p : got->first) ids.push_back(p.RequestID);
    *skipped = got->second;
    return ids;
  }

  // Declared before home_ because home_ is built from its path; members are destroyed in reverse
  // order, so home_ goes first.
  zv::testing::ScopedHome env_;
  std::unique_ptr<remotefix::RemoteHome> home_;
};

// Four requests are posted: one by self, one by the reader, one under epoch 2 and one by the
// agent. For self that makes one of its own, one listed and two skipped; for the peer, two listed
// and two skipped.
TEST_F(ApproverTest, ListsWhatItCanOpenAndCountsTheRest) {
  const std::string mine = ask("mine");
  h().ActAs(h().v.reader);
  ASSERT_TRUE(AwaitAccessApproval(Bg(), e(), scope("bob's")).ok());
  addRow(h().other, zvv1::B64Encode(std::string(16, '\x61')), 2);  // an epoch this device lacks
  addRow(h().agent, zvv1::B64Encode(std::string(16, '\x62')));     // an agent may ask

  h().ActAs(h().v.self);
  int skipped = -1;
  EXPECT_TRUE(listedIDs(&skipped).size() == 1u);  // the agent's; its own is neither listed nor counted
  EXPECT_EQ(skipped, 2);

  h().ActAs(h().v.peer);
  auto got = PendingAccessApprovals(Bg(), e());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->first.size(), 2u);
  EXPECT_EQ(got->second, 2);
  const PendingAccessApproval& p = got->first[0];
  // The request of self was posted before the agent's and is expected ahead of it.
  EXPECT_EQ(p.RequestID, mine);
  EXPECT_EQ(p.Requester, h().v.self.Record.DeviceID);
  EXPECT_EQ(p.RequesterKind, "human");
  EXPECT_EQ(p.Subject.Purpose, "mine");
  EXPECT_EQ(p.CreatedAt, FromUnixMs(kNow));
  // A request published through AwaitAccessApproval lives for one hour here, not the ten minutes
  // addRow gives.
  EXPECT_EQ(p.ExpiresAt, FromUnixMs(kNow + 3'600'000));
  EXPECT_EQ(got->first[1].RequesterKind, "machine");
}

// Sixteen bytes encode so that the first fifteen fill exactly 20 characters. The last bytes 0x01
// and 0x81 differ in their top bit, so character 21 is 'A' in one id and 'g' in the other: 20
// characters fit both requests, 21 fit one.
TEST_F(ApproverTest, ResolvesExactIdsAndUniquePrefixesOnly) {
  const std::string a = zvv1::B64Encode(std::string(15, '\x33') + '\x01');
  const std::string b = zvv1::B64Encode(std::string(15, '\x33') + '\x81');
  addRow(h().other, a);
  addRow(h().other, b);
  // These two checks hold the table to its premise; with other ids the ambiguous and unique cases
  // could swap meaning unnoticed.
  ASSERT_EQ(a.substr(0, 20), b.substr(0, 20));
  ASSERT_NE(a.substr(0, 21), b.substr(0, 21));
  struct Case {
    std::string given;
    std::string want;  // the id, or the error text
  };
  // The empty string is a prefix of both ids, yet it must read as no match and not as an ambiguous
  // one.
  const std::vector<Case> cases = {
      {a, a},
      {b.substr(0, 21), b},
      {a.substr(0, 20), ErrAmbiguousApprovalPrefix().Message()},
      {"", ErrNoPendingApproval().Message()},
      {"zzz", ErrNoPendingApproval().Message()},
  };
  for (const Case& c : cases) {
    auto got = ResolveAccessApproval(Bg(), e(), c.given);
    EXPECT_EQ(got.ok() ? got->RequestID : got.error().Message(), c.want) << c.given;
  }
}

TEST_F(ApproverTest, DecisionsAsATable) {
  struct Case {
    const char* name;
    std::string word;
    std::chrono::nanoseconds duration;
    std::string want;  // "ttl <n> <state>" or the error text
  };
  // Both ends of the range are allowed. A fraction is cut off, so 90.9s grants 90, and allow_once
  // ignores its duration and reports 0. Decision words are matched with their case.
  const std::vector<Case> cases = {
      {"allow_ttl 59s", "allow_ttl", std::chrono::seconds(59), ErrAllowDurationOutOfRange().Message() + " (60s..3600s)"},
      {"allow_ttl 60s", "allow_ttl", std::chrono::seconds(60), "ttl 60 allowed"},
      {"allow_ttl at max_ttl_s", "allow_ttl", std::chrono::seconds(3600), "ttl 3600 allowed"},
      {"allow_ttl one second more", "allow_ttl", std::chrono::seconds(3601),
       ErrAllowDurationOutOfRange().Message() + " (60s..3600s)"},
      {"allow_ttl 90.9s", "allow_ttl", std::chrono::milliseconds(90'900), "ttl 90 allowed"},
      {"allow_once with a duration", "allow_once", std::chrono::seconds(600), "ttl 0 allowed"},
      {"deny", "deny", std::chrono::seconds(0), "ttl 0 denied"},
      {"capital letters", "ALLOW_ONCE", std::chrono::seconds(0),
       "secretsync: unknown approval decision \"ALLOW_ONCE\""},
  };
  // A fresh purpose per round gives each case a request of its own. Asking again with the same
  // scope fetches the answer to the earlier request, so a repeated purpose would mix the rounds.
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = ask("decide " + std::to_string(n++));
    h().ActAs(h().v.peer);
    auto p = ResolveAccessApproval(Bg(), e(), id);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // Cleared after resolving, so that what is recorded below comes from the decision alone.
    h().recorder->clear();
    auto got = DecideAccessApproval(Bg(), e(), *p, c.word, c.duration);
    const std::string seen = got.ok() ? "ttl " + std::to_string(got->TTL.count()) + " " + got->State
                                      : got.error().Message();
    EXPECT_EQ(seen, c.want) << c.name;
    if (!got.ok()) {
      // A bad word or duration is refused before anything is sent.
      EXPECT_TRUE(h().recorder->calls().empty()) << c.name;
      continue;
    }
    auto calls = h().recorder->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].scope, "vault:write");
    EXPECT_EQ(calls[0].key.rfind("approval.", 0), 0u);
    // The requester's own check accepts what was signed.
    h().ActAs(h().v.self);
    // n was already advanced when the request was made, so n - 1 rebuilds the purpose of this
    // round. A denial must come back signed just like a grant.
    auto back = AwaitAccessApproval(Bg(), e(), scope("decide " + std::to_string(n - 1)));
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().Message();
    EXPECT_TRUE(back->Signed) << c.name;
  }
}

TEST_F(ApproverTest, TimesAndRacesOfAnAnswer) {
  const std::string id = ask("times");
  h().ActAs(h().v.peer);
  auto p = ResolveAccessApproval(Bg(), e(), id).value();
  // This device's clock behind the requester's: the decision is signed at
  // the request's own time.
  h().SetNow(kNow - 5000);
  auto early = DecideAccessApproval(Bg(), e(), p, "allow_once", {});
  ASSERT_TRUE(early.ok()) << early.error().Message();
  auto stored = zvv1::ParseJSON(h().remote.Approval(id)->decision).value();
  // The clock stood five seconds before kNow, so a decision stamped with it would predate the
  // request it answers.
  EXPECT_EQ(stored.Find("ts")->as_int(), kNow);

  // Answered meanwhile by another device.
  auto again = DecideAccessApproval(Bg(), e(), p, "deny", {});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(errors::Is(again.error(), ErrNoPendingApproval()));
  EXPECT_EQ(again.error().Message(),
            ErrNoPendingApproval().Message() + ": it was answered, withdrawn or expired meanwhile");

  // Past its lifetime: refused without a network call.
  h().SetNow(kNow);
  // The clock had to be set back to kNow first, because the expiry below is counted from the
  // moment of this request.
  const std::string late = ask("late");
  h().ActAs(h().v.peer);
  auto lp = ResolveAccessApproval(Bg(), e(), late).value();
  // Exactly the expiry time of the request, not a moment after it: the boundary itself counts as
  // expired.
  h().SetNow(kNow + 3'600'000);
  h().recorder->clear();
  auto expired = DecideAccessApproval(Bg(), e(), lp, "allow_once", {});
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Message(), ErrNoPendingApproval().Message());
  EXPECT_TRUE(h().recorder->calls().empty());
  // A value no listing filled.
  EXPECT_TRUE(errors::Is(DecideAccessApproval(Bg(), e(), PendingAccessApproval{}, "deny", {}).error(),
                         ErrNoPendingApproval()));
}

// The peer resolves the request once and the value is reused under the other identities, so each
// refusal comes from the decision itself and not from a failed lookup.
TEST_F(ApproverTest, OnlyHumanOwnersOrEditorsMayAnswer) {
  const std::string id = ask("who");
  h().ActAs(h().v.peer);
  auto p = ResolveAccessApproval(Bg(), e(), id).value();
  struct Case {
    const char* name;
    const zvv1::DeviceKeys* as;
    std::string want;
  };
  // Not part of the vault's membership, which the engine reports in the same way as a removal.
  const zvv1::DeviceKeys stranger = zv::testing::StandinDevice(40, "ada@example.com", "owner");
  const std::vector<Case> cases = {
      {"an agent device of role owner", &h().agent, ErrApproverNotAllowed().Message() + ": this is a machine device"},
      {"a reader", &h().v.reader, ErrApproverNotAllowed().Message() + ": this device's role is reader"},
      {"a removed device", &stranger, ErrDeviceRemoved().Message()},
      {"a human owner", &h().v.peer, ""},
  };
  for (const Case& c : cases) {
    h().ActAs(*c.as);
    Error can = CanDecideAccessApprovals(Bg(), e());
    EXPECT_EQ(can ? can.Message() : "", c.want) << c.name;
    // The permitted device is asked about but does not decide, so the request is still open for
    // the check at the end.
    if (c.want.empty()) continue;
    auto decided = DecideAccessApproval(Bg(), e(), p, "allow_once", {});
    EXPECT_EQ(decided.ok() ? "" : decided.error().Message(), c.want) << c.name;
    // A device outside the membership may not even list or resolve requests.
    if (c.as == &stranger) {
      EXPECT_TRUE(errors::Is(PendingAccessApprovals(Bg(), e()).error(), ErrDeviceRemoved()));
      EXPECT_TRUE(errors::Is(ResolveAccessApproval(Bg(), e(), id).error(), ErrDeviceRemoved()));
    }
  }
  // The refused decisions left the stored request untouched.
  EXPECT_EQ(h().remote.Approval(id)->state, "pending");
}

}  // namespace
}  // namespace zv::secretsync
