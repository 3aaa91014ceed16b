#include "secrets/secretsync/leases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/leasesandbox.h"
#include "secrets/secretsync/remote_fixture.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/client.h"
#include "secrets/zvvhttp/errors.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

using remotefix::Bg;
using remotefix::kNow;
namespace zl = zvv1lease;

// Tokens nobody checks, for the stand-in's audience and issuer.
class OpenTokens : public zvvhttp::TokenSource {
 public:
  std::string Audience() const override { return zv::testing::kStandinVaultOrigin; }
  std::string Issuer() const override { return zv::testing::kStandinRegistryOrigin; }
  // Token hands out the same constant on each call and keeps no state, so there is nothing to drop
  // here.
  void Invalidate(std::string_view, std::string_view) override {}
  Result<std::string> Token(const ctx::Context&, std::string_view) override { return std::string("tok"); }
};

// Holds the two ends of a lease and the keys that tie them together. The helpers build a request
// that succeeds as it stands, and each test then changes the one part it is about.
class LeasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<remotefix::RemoteHome>(env_.zolvane_home());
    // Has to come before any request: options() reads the fingerprint of this key, and
    // RequestLease fails when the vault has no seal key.
    h().PublishSealKey();
    keys_.LeaseSecret = std::string(32, '\x12');
    keys_.RequestSeed = std::string(32, '\x11');
    // The client's key id and the sandbox's public key both come from RequestSeed, the seed that
    // options() also passes in Keys. With different seeds the zvv-device-key header would no
    // longer equal the RequesterKey in the request.
    const std::string pub = zvv1::SignPublicKey(keys_.RequestSeed).value();
    auto client = zvvhttp::Client::New(h().v.vault->url(), zv::testing::kStandinVaultOrigin,
                                       std::make_shared<OpenTokens>(), keys_.RequestSeed, zvv1::Kid(pub), {},
                                       1000000);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // sandbox_.
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto sb = LeaseSandbox::New(LeaseClientOver(*client), h().v.vaultID, zvv1::B64Encode(pub));
    ASSERT_TRUE(sb.ok()) << sb.error().Message();
    sandbox_ = std::make_unique<LeaseSandbox>(std::move(sb).value());
  }
  remotefix::RemoteHome& h() { return *home_; }
  Engine& e() { return *home_->e; }

  // A valid request for two variables, with a lifetime of one hour and an approval window of 30
  // minutes. The two are separate limits: the window bounds when the lease can be opened and
  // granted, the lifetime bounds how long a grant may last.
  LeaseRequestOptions options() {
    LeaseRequestOptions o;
    o.Keys = keys_;
    o.Account = "ada@example.com";
    o.Subject.Secrets = {{"API_KEY", "API_KEY"}, {"DB_URL", "DB_URL"}};
    o.Subject.Purpose = "ci";
    o.TTL = std::chrono::hours(1);
    o.Window = std::chrono::minutes(30);
    // Dereferenced without a check, so the seal key must already be published when options() is
    // called.
    o.SealKeyPin = LeaseSealKey(Bg(), e())->Fingerprint;
    // The request time stays at kNow even after SetNow, which moves the clock of the home and not
    // this value.
    o.Now = Clock::time_point(std::chrono::milliseconds(kNow));
    return o;
  }
  LeaseRequestResult request() {
    auto r = sandbox_->RequestLease(Bg(), options());
    // ASSERT_TRUE can't be used in a function that returns a value, so a failure is recorded here
    // and an empty result is returned. The test goes on after that, and later failures may only be
    // echoes of this one.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::move(r).value() : LeaseRequestResult{};
  }
  OpenedLease open(const LeaseRequestResult& r) {
    // The digest is the code the approver must present along with the id; a single wrong character
    // in it is refused.
    auto o = OpenLease(Bg(), e(), r.LeaseID, r.Digest);
    EXPECT_TRUE(o.ok()) << o.error().Message();
    return o.ok() ? std::move(o).value() : OpenedLease{};
  }
  // Defaults to a variable that options() asks for. Passing another name gives a payload that the
  // grant has to refuse.
  static zl::LeasePayload payload(std::string var = "API_KEY") {
    zl::LeasePayload p;
    p.Secrets = {{std::move(var), "k-123"}};
    return p;
  }

  // Members are destroyed in reverse order, so the sandbox and the home go before the environment
  // whose directory home_ was built on. Keep env_ first.
  zv::testing::ScopedHome env_;
  std::unique_ptr<remotefix::RemoteHome> home_;
  zl::LeaseKeys keys_;
  std::unique_ptr<LeaseSandbox> sandbox_;
};

TEST_F(LeasesTest, RequestOpenGrantFetchAndOpenEndToEnd) {
  const LeaseRequestResult r = request();
  EXPECT_EQ(r.State, "pending");
  EXPECT_EQ(r.Request.TTLS, 3600);
  // The 30 minute window in milliseconds: 30 * 60 * 1000 = 1'800'000.
  EXPECT_EQ(r.Request.ExpiresAt, r.Request.TS + 1'800'000);
  // "sha256:" is 7 characters and the hex digest 64, which makes 71.
  EXPECT_EQ(r.SealKeyFP.size(), 71u);
  // Every sandbox call names the request key; only posts carry a key.
  for (const auto& req : h().v.vault->requests()) {
    // Runs before the test's first engine call on leases, so the lease paths seen here come from
    // the sandbox's own request.
    if (req.path.find("/leases") == std::string::npos) continue;
    EXPECT_EQ(req.Header("zvv-device-key"), r.Request.RequesterKey) << req.path;
    // rfind(prefix, 0) == 0 means "starts with". For a GET the prefix is empty and matches
    // anything, which is why the next check compares the header itself.
    EXPECT_EQ(req.Header("idempotency-key").rfind(req.method == "GET" ? "" : "lease.", 0), 0u) << req.path;
    if (req.method == "GET") {
      EXPECT_EQ(req.Header("idempotency-key"), "") << req.path;
    }
  }

  auto listed = ListLeases(Bg(), e(), false);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).LeaseID, r.LeaseID);

  const OpenedLease o = open(r);
  EXPECT_EQ(o.Subject.Vars(), (std::vector<std::string>{"API_KEY", "DB_URL"}));
  EXPECT_EQ(o.TTL, std::chrono::seconds(3600));
  // Ten minutes is less than the hour asked for, and one of the two variables is supplied: a grant
  // may give less than the request. The expiry follows the shorter time, kNow + 600'000.
  auto granted = GrantLease(Bg(), e(), payload(), std::chrono::minutes(10), o);
  ASSERT_TRUE(granted.ok()) << granted.error().Message();
  EXPECT_EQ(granted->Decision, "allow");
  EXPECT_EQ(granted->State, "allowed");
  EXPECT_EQ(granted->Vars, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(granted->ExpiresAt, Clock::time_point(std::chrono::milliseconds(kNow + 600'000)));
  auto writes = h().recorder->calls();
  EXPECT_EQ(writes.back().scope, "vault:write");
  EXPECT_EQ(writes.back().key.rfind("lease.", 0), 0u);

  EXPECT_EQ(sandbox_->Status(Bg(), r.LeaseID)->State, "allowed");
  auto grant = sandbox_->Fetch(Bg(), r.LeaseID);
  ASSERT_TRUE(grant.ok()) << grant.error().Message();
  const std::vector<std::string> vars = o.Subject.Vars();
  // Opening needs the lease secret, the request the grant answers, a time inside its life, the
  // variables asked for and the accepted approver devices. Here the pinned device is the one that
  // granted.
  auto pinned = zl::OpenLeaseGrant(keys_.LeaseSecret, *grant, r.Request.JSONValue(), kNow + 1, vars,
                                   std::vector<std::string>{h().v.self.Record.DeviceID});
  ASSERT_TRUE(pinned.ok()) << pinned.error().Message();
  EXPECT_EQ(pinned->Payload->Secrets.at(0).Value_, "k-123");
  // The same grant and keys with just the pinned device changed, so the refusal can come from
  // nothing but the approver check.
  auto outside = zl::OpenLeaseGrant(keys_.LeaseSecret, *grant, r.Request.JSONValue(), kNow + 1, vars,
                                    std::vector<std::string>{h().v.peer.Record.DeviceID});
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(zvv1::CodeOf(outside.error()), "forbidden");
  EXPECT_EQ(outside.error().Message(), "zvv1 forbidden: lease grant from an approver outside the pinned set");

  // A grant can be fetched once. The second try gets the same message as a pending, revoked or
  // expired lease.
  EXPECT_EQ(sandbox_->Fetch(Bg(), r.LeaseID).error().Message(),
            "secretsync: the lease cannot be fetched (still pending, already fetched, revoked or expired)");
}

// Each case must fail with its own message, also match ErrLeaseGrantNotSent, and leave the count
// of grant posts at zero. All cases share one opened lease.
TEST_F(LeasesTest, EveryFailureBeforeThePostIsNotSent) {
  const LeaseRequestResult r = request();
  const OpenedLease o = open(r);
  struct Case {
    const char* name;
    std::function<Result<LeaseGrantResult>()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"an agent device",
       [&] {
         // The result is kept in g so that the owner device is restored before returning;
         // otherwise the later cases would fail for being an agent.
         h().ActAs(h().agent);
         auto g = GrantLease(Bg(), e(), payload(), {}, o);
         h().ActAs(h().v.self);
         return g;
       },
       ErrApproverNotAllowed().Message() + ": this is a machine device"},
      {"a lease no open filled", [&] { return GrantLease(Bg(), e(), payload(), {}, OpenedLease{}); },
       ErrNoPendingLease().Message()},
      {"a lifetime one nanosecond too long",
       [&] { return GrantLease(Bg(), e(), payload(), std::chrono::hours(1) + std::chrono::nanoseconds(1), o); },
       ErrLeaseLifetimeTooLong().Message() + " (at most 1h0m0s)"},
      {"a lifetime under a millisecond",
       [&] { return GrantLease(Bg(), e(), payload(), std::chrono::microseconds(500), o); },
       "zvv1 bad_request: grant expiry outside (ts, ts + ttl_s]"},
      {"a variable not asked for", [&] { return GrantLease(Bg(), e(), payload("OTHER"), {}, o); },
       "zvv1 forbidden: lease payload names a var the request did not ask for"},
      {"the window closed",
       [&] {
         // Exactly ExpiresAt, since the request was made at kNow with a window of 1'800'000 ms.
         // The end itself counts as closed. The clock is put back for the cases that follow.
         h().SetNow(kNow + 1'800'000);
         auto g = GrantLease(Bg(), e(), payload(), {}, o);
         h().SetNow(kNow);
         return g;
       },
       ErrNoPendingLease().Message() + " (its approval window closed)"},
  };
  for (const Case& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), ErrLeaseGrantNotSent())) << c.name;
  }
  EXPECT_EQ(h().remote.grantPosts(), 0);
  // The lifetime asked for in full: expires_at = ts + ttl_s * 1000.
  auto whole = GrantLease(Bg(), e(), payload(), std::chrono::hours(1), o);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->ExpiresAt, Clock::time_point(std::chrono::milliseconds(kNow + 3'600'000)));
}

// Once a post has gone out the error must not match ErrLeaseGrantNotSent. A conflict on the first
// attempt means the lease is no longer pending. After an uncertain attempt the conflict may stem
// from that attempt itself, so it is passed on as a plain conflict.
TEST_F(LeasesTest, RefusalsAfterThePostAsATable) {
  struct Case {
    const char* name;
    std::vector<zv::testing::StandinResponse> answers;
    bool noPending, notSent;
  };
  const std::vector<Case> cases = {
      {"conflict", {remotefix::Refusal(409, "conflict")}, true, false},
      {"conflict after an uncertain attempt", {remotefix::RetryLater(), remotefix::Refusal(409, "conflict")}, false,
       false},
  };
  for (const Case& c : cases) {
    // A new lease for each case, so that one case's outcome can't affect the next.
    const LeaseRequestResult r = request();
    const OpenedLease o = open(r);
    // Queued after the lease is opened and before GrantLease, which uses the answers up in order:
    // in the second case the retry meets the conflict.
    h().remote.QueueGrantAnswers(c.answers);
    auto got = GrantLease(Bg(), e(), std::nullopt, {}, o);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(errors::Is(got.error(), ErrNoPendingLease()), c.noPending) << c.name;
    EXPECT_EQ(errors::Is(got.error(), ErrLeaseGrantNotSent()), c.notSent) << c.name;
    if (c.noPending) {
      EXPECT_EQ(got.error().Message(), ErrNoPendingLease().Message() +
                                           ": it was answered, revoked or expired meanwhile, or the vault key changed");
    } else {
      EXPECT_TRUE(HasCode(got.error(), "conflict")) << got.error().Message();
    }
  }
}

TEST_F(LeasesTest, DenyRevokeAndOpeningRefusals) {
  const LeaseRequestResult r = request();
  const OpenedLease o = open(r);
  // A grant without a payload is a denial. It carries no variables and leaves ExpiresAt at its
  // default.
  auto denied = GrantLease(Bg(), e(), std::nullopt, {}, o);
  ASSERT_TRUE(denied.ok()) << denied.error().Message();
  EXPECT_EQ(denied->Decision, "deny");
  EXPECT_TRUE(denied->Vars.empty());
  EXPECT_EQ(denied->ExpiresAt, Clock::time_point{});
  EXPECT_EQ(OpenLease(Bg(), e(), r.LeaseID, r.Digest).error().Message(),
            ErrNoPendingLease().Message() + " (it is denied)");

  const LeaseRequestResult second = request();
  std::string wrong = second.Digest;
  // Picks a letter that differs from the one present, so the code is wrong whatever the digest
  // starts with.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // Cleared so that calls().at(0) below is the first call made by the table and not one left from
  // the requests above.
  h().recorder->clear();
  struct Case {
    const char* name;
    std::string id, code;
    int64_t now;
    std::string want;
  };
  // The two rows around ExpiresAt fix the window as half open: ExpiresAt - 1 still opens,
  // ExpiresAt does not. The last row's id is well formed, 16 bytes in base64, so it passes the id
  // check and is refused because the vault doesn't know it.
  const std::vector<Case> cases = {
      {"not a lease id", "abc", second.Digest, kNow,
       ErrNoPendingLease().Message() + ": secretsync: \"abc\" is not a lease id"},
      {"one wrong character", second.LeaseID, wrong, kNow, ErrLeaseCodeMismatch().Message()},
      {"one millisecond before the end", second.LeaseID, second.Digest, second.Request.ExpiresAt - 1, ""},
      {"at the end", second.LeaseID, second.Digest, second.Request.ExpiresAt,
       ErrNoPendingLease().Message() + " (its approval window closed)"},
      {"unknown to the vault", zvv1::B64Encode(std::string(16, '\x7f')), second.Digest, kNow,
       ErrNoPendingLease().Message()},
  };
  for (const Case& c : cases) {
    h().SetNow(c.now);
    auto got = OpenLease(Bg(), e(), c.id, c.code);
    // A row with no expected message is one that must open.
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.want) << c.name;
  }
  h().SetNow(kNow);
  EXPECT_EQ(h().recorder->calls().at(0).path.find("abc"), std::string::npos);  // refused before asking

  // Asked under another account: the code matches, the request does not.
  LeaseRequestOptions bob = options();
  bob.Account = "bob@example.com";
  auto foreign = sandbox_->RequestLease(Bg(), bob);
  ASSERT_TRUE(foreign.ok()) << foreign.error().Message();
  EXPECT_EQ(OpenLease(Bg(), e(), foreign->LeaseID, foreign->Digest).error().Message(),
            "secretsync: the lease request did not verify: zvv1 bad_request: lease request belongs to another "
            "account");

  // Opening the lease in the table did not close it, so it can still be revoked. A second revoke
  // is an error and not a silent success.
  EXPECT_EQ(*RevokeLease(Bg(), e(), second.LeaseID), "revoked");
  EXPECT_EQ(RevokeLease(Bg(), e(), second.LeaseID).error().Message(),
            ErrNoPendingLease().Message() + ": it is not open (already fetched, closed or unknown)");
}

TEST_F(LeasesTest, WhoMayCallAndWhatTheVaultServes) {
  // A machine device may read the seal key's fingerprint but may not list or revoke. The id given
  // to RevokeLease is well formed, so the refusal is about the device.
  h().ActAs(h().agent);
  auto fp = LeaseSealKey(Bg(), e());
  ASSERT_TRUE(fp.ok()) << fp.error().Message();
  EXPECT_EQ(fp->KeyEpoch, 1);
  EXPECT_EQ(fp->Fingerprint.rfind("sha256:", 0), 0u);
  EXPECT_TRUE(errors::Is(ListLeases(Bg(), e(), true).error(), ErrApproverNotAllowed()));
  EXPECT_TRUE(errors::Is(RevokeLease(Bg(), e(), zvv1::B64Encode(std::string(16, '\x01'))).error(),
                         ErrApproverNotAllowed()));
  h().ActAs(h().v.self);
  auto empty = ListLeases(Bg(), e(), true);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  h().remote.leasesServed = false;
  EXPECT_TRUE(errors::Is(ListLeases(Bg(), e(), false).error(), ErrLeasesNotServed()));
}

TEST_F(LeasesTest, TheSandboxChecksTheSealKeyBeforeItSends) {
  LeaseRequestOptions o = options();
  std::string upper = o.SealKeyPin;
  // The cast to unsigned char matters because std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  o.SealKeyPin = upper;
  auto refused = sandbox_->RequestLease(Bg(), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "secretsync: the vault's seal key does not match --seal-key-fp; nothing was sent");
  // Looks for the lease post alone, since other requests to the vault are allowed before the
  // refusal.
  for (const auto& req : h().v.vault->requests()) EXPECT_NE(req.method + req.path, "POST/v1/vaults/" + h().v.vaultID + "/leases");

  // With no pin the fingerprint comparison is skipped and the request goes through.
  o.SealKeyPin.clear();
  // 90.9 seconds is cut to whole seconds, giving 90 and not 91, so the lease never outlasts what
  // was asked.
  o.TTL = std::chrono::milliseconds(90'900);
  auto unpinned = sandbox_->RequestLease(Bg(), o);
  ASSERT_TRUE(unpinned.ok()) << unpinned.error().Message();
  EXPECT_EQ(unpinned->Request.TTLS, 90);

  h().v.vault->SetSealKey(std::nullopt);
  EXPECT_EQ(sandbox_->RequestLease(Bg(), o).error().Message(),
            "secretsync: the vault server has no seal key for leases (leases are off, or no owner device has "
            "published one: run `zv secrets sync now` on an owner device)");
  EXPECT_EQ(sandbox_->Status(Bg(), zvv1::B64Encode(std::string(16, '\x7e'))).error().Message(),
            "secretsync: the vault server has no lease with that id for this sandbox");
  // The count taken here proves that an id with a path in it is refused before any request is
  // made.
  const size_t sent = h().v.vault->requests().size();
  EXPECT_EQ(sandbox_->Fetch(Bg(), "../seal-key").error().Message(), "secretsync: \"../seal-key\" is not a lease id");
  EXPECT_EQ(h().v.vault->requests().size(), sent);
  EXPECT_EQ(LeaseSandbox::New(LeaseClientOver(nullptr), "short", "x").error().Message(),
            "secretsync: the vault id is not a vault id");
}

}  // namespace
}  // namespace zv::secretsync
