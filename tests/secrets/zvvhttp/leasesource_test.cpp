/*
 * Tests a token source that serves a single lease: it hands out read-scoped vault tokens and keeps
 * any device session it needs in memory, away from the stored sign-in. LeaseRig ties the source to
 * a scripted registry, a session store, a renewer and a settable clock. Depending on what is
 * stored, a token is minted from the email sign-in, from a device session passed in, or from one
 * enrolled with the saved API key. The tests follow this by counting enrolments and token
 * requests, which add up over the life of a rig.
 */
#include "secrets/zvvhttp/leasesource.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvvhttp/registry_fakes.h"
#include "secrets/zvvhttp/vault_fakes.h"
#include "support/testenv.h"

namespace zv::zvvhttp {
namespace {

using namespace testfakes;  // NOLINT

struct LeaseRig : RegistryRig {
  Result<std::shared_ptr<LeaseTokenSource>> Open(auth::Session stored = {}) {
    // The clock lambda holds a pointer to the rig, so the rig must outlive the source. Changing
    // time.now moves the source's clock.
    return LeaseTokenSource::New(kRegistry, kVault, seed, store, renewer, std::move(stored),
                                 http.Do(), [this] { return time.now; });
  }
  std::shared_ptr<LeaseTokenSource> MustOpen(auth::Session stored = {}) {
    auto s = Open(std::move(stored));
    // ASSERT_TRUE needs a void function and cannot be used here, so a failed open is recorded and
    // null is returned.
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  size_t TokenRequests() const { return Requests("/api/zolvane/vault/token"); }
  // A session the source accepts: it belongs to the rig's own seed, was made by API key enrolment
  // and has a session id. Tests break one of these to see it refused.
  auth::Session DeviceSession(const std::string& n) const {
    auth::Session s;
    s.Token = "dev-at-" + n;
    s.RefreshToken = "dev-rt-" + n;
    s.SessionID = "dev-sid-" + n;
    s.Email = "ada@example.com";
    s.AuthMethod = "api_key_device";
    s.RegistryURL = kRegistry;
    s.DeviceID = DeviceIDOf(seed);
    return s;
  }
};

TEST(LeaseTokenSource, OnlyReadTokensAndOnlyItsOwnDeviceSession) {
  LeaseRig rig;
  auto lease = rig.MustOpen();
  auto write = lease->Token(ctx::Context::Background(), "vault:write");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().Message(), "zvvhttp: invalid request: a lease token is read-scoped");
  // The scope is checked first, so a write request costs no network call.
  EXPECT_TRUE(rig.http.requests.empty());
  EXPECT_EQ(lease->LeaseRequestKey(), SignPubOf(rig.seed));
  EXPECT_EQ(lease->Audience(), kVault);
  EXPECT_EQ(lease->Issuer(), kRegistry);

  auth::Session other = rig.DeviceSession("1");
  other.DeviceID = DeviceIDOf(Seed(4));
  auth::Session no_sid = rig.DeviceSession("1");
  no_sid.SessionID.clear();
  // The three sessions fail for different reasons: another device key, an email sign-in rather
  // than a device session, and a missing session id. All are refused on opening, before a token is
  // asked for.
  for (const auth::Session& s : {other, EmailSession(), no_sid}) {
    auto r = rig.Open(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "zvvhttp: invalid configuration: the stored lease session is not this lease's "
              "device session");
  }
  EXPECT_TRUE(rig.Open(rig.DeviceSession("1")).ok());
}

TEST(LeaseTokenSource, AnEmailSignInMintsWithoutKeepingASession) {
  LeaseRig rig;
  ASSERT_FALSE(rig.store.SaveCLI(EmailSession()));
  auto lease = rig.MustOpen();
  auto t = lease->Token(ctx::Context::Background(), "vault:read");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The email sign-in's own access token pays for the mint, so no device is enrolled and the
  // lease's session stays empty.
  EXPECT_EQ(HeaderOf(rig.http.requests[0], "Authorization"), "Bearer cli-at");
  EXPECT_TRUE(lease->Session().Token.empty());
  EXPECT_EQ(lease->Account(ctx::Context::Background()).value(), "acct-ada");
  EXPECT_EQ(rig.TokenRequests(), 1u) << "the cached token serves the second ask";

  // Invalidate names the scope and the token to drop. With the cache empty the next ask has to
  // mint, which brings the count to two.
  lease->Invalidate("vault:read", *t);
  ASSERT_TRUE(lease->Token(ctx::Context::Background(), "vault:read").ok());
  EXPECT_EQ(rig.TokenRequests(), 2u);
}

TEST(LeaseTokenSource, AnAPIKeySignInEnrolsASessionKeptInMemory) {
  LeaseRig rig;
  // This path needs both parts in the store: the sign-in that says an API key was used, and the
  // key itself to enrol with.
  ASSERT_FALSE(rig.store.SaveCLI(APIKeySession()));
  ASSERT_FALSE(rig.store.SaveAPIKey("zk-live-1"));
  auto lease = rig.MustOpen();
  auto t = lease->Token(ctx::Context::Background(), "vault:read");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(rig.registry.enrolled, 1);
  const auth::Session s = lease->Session();
  EXPECT_EQ(s.SessionID, "dev-sid-1");
  EXPECT_EQ(s.Email, "ada@example.com");
  EXPECT_FALSE(rig.store.LoadVault().ok()) << "the sign-in slots are left alone";
  EXPECT_EQ(rig.store.LoadCLI()->Token, "cli-key-at");

  // The lease ends its session, even on a cancelled context.
  ctx::Cancellable done = ctx::WithCancel(ctx::Context::Background());
  done.cancel();
  // Revoke must get through although its context has ended, because a lease is often closed while
  // its work is being cancelled, and the session would otherwise stay live at the registry.
  lease->Revoke(done.ctx);
  EXPECT_EQ(rig.renewer->revoked, std::vector<std::string>{"dev-sid-1"});
  EXPECT_TRUE(lease->Session().Token.empty());
  // A later ask enrols again: the revoked session and its token are gone.
  ASSERT_TRUE(lease->Token(ctx::Context::Background(), "vault:read").ok());
  EXPECT_EQ(rig.registry.enrolled, 2);
}

TEST(LeaseTokenSource, ARefusedStoredSessionIsReplacedOnce) {
  LeaseRig rig;
  ASSERT_FALSE(rig.store.SaveCLI(APIKeySession()));
  ASSERT_FALSE(rig.store.SaveAPIKey("zk-live-1"));
  // The stored session is not (or no longer) known to the registry.
  auto lease = rig.MustOpen(rig.DeviceSession("9"));
  auto t = lease->Token(ctx::Context::Background(), "vault:read");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(rig.registry.enrolled, 1);
  // The first request used the stored session and was refused; the second used the newly enrolled
  // one.
  EXPECT_EQ(rig.TokenRequests(), 2u);
  EXPECT_EQ(lease->Session().SessionID, "dev-sid-1");

  // Refused again after the new enrolment: the refusal comes back.
  rig.registry.token_override = [](const httpx::Request&) -> std::optional<Scripted> {
    return Answer(401, R"({"errorCode":"not_authenticated"})");
  };
  lease->Invalidate("vault:read", *t);
  auto refused = lease->Token(ctx::Context::Background(), "vault:read");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ReasonOf(refused.error()), "not_logged_in") << refused.error().Message();
  EXPECT_EQ(rig.registry.enrolled, 2);
  // The last ask added a refused request, one enrolment and a second refused request, taking the
  // totals from 2 to 4 and from 1 to 2. Replacing a session just once per ask is what stops this
  // from looping.
  EXPECT_EQ(rig.TokenRequests(), 4u);
}

TEST(LeaseTokenSource, WithoutAnySignInThatCanMint) {
  LeaseRig none;
  auto lease = none.MustOpen();
  auto t = lease->Token(ctx::Context::Background(), "vault:read");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(errors::Is(t.error(), ErrNotLoggedIn())) << t.error().Message();

  // An API key sign-in without the saved key has nothing to enrol with. The user is signed in, so
  // the error asks for a sync sign-in and not for a plain login, and nothing is sent.
  LeaseRig key_only;
  ASSERT_FALSE(key_only.store.SaveCLI(APIKeySession()));
  auto no_key = key_only.MustOpen()->Token(ctx::Context::Background(), "vault:read");
  ASSERT_FALSE(no_key.ok());
  EXPECT_TRUE(errors::Is(no_key.error(), ErrSyncSignInNeeded())) << no_key.error().Message();
  EXPECT_TRUE(key_only.http.requests.empty());
}

}  // namespace
}  // namespace zv::zvvhttp
