/*
 * Drives WebTokenSource against an in-memory registry, a scripted HTTP layer and a movable clock,
 * with sign-ins kept in a session store under a private home. The source picks a session from the
 * store, signs a request with the device seed, checks the answer and caches the token. A refused
 * session is refreshed, and an API-key sign-in may enrol a device session of its own. Tests save
 * the sign-in before asking for a token, because the outcome depends on what the store holds at
 * that moment.
 */
#include "secrets/zvvhttp/tokensource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "secrets/auth/client.h"
#include "secrets/zvvhttp/registry_fakes.h"
#include "secrets/zvvhttp/vault_fakes.h"
#include "support/testenv.h"

namespace zv::zvvhttp {
namespace {

using namespace testfakes;  // NOLINT

std::string B64(const std::string& s) { return zvv1::B64Encode(s); }

// The base part is built first, so the store, seed and scripted HTTP are ready when the source is
// created from them. The source's clock and the HTTP handler both capture this, so a Rig must stay
// where it was built and not be copied or moved.
struct Rig : RegistryRig {
  std::shared_ptr<WebTokenSource> source;

  Rig() {
    auto s = WebTokenSource::New(kRegistry, kVault, seed, store, renewer, http.Do(),
                                 [this] { return time.now; });
    EXPECT_TRUE(s.ok()) << s.error().Message();
    source = *s;
  }
  Result<std::string> Token(std::string_view scope) {
    return source->Token(ctx::Context::Background(), scope);
  }
  std::vector<std::string> Bearers() const {
    std::vector<std::string> out;
    for (const httpx::Request& r : http.requests)
      if (r.url == kRegistry + "/api/zolvane/vault/token")
        out.push_back(HeaderOf(r, "Authorization"));
    return out;
  }
};

// Each row has one bad setting among good ones, so the message it gets names the check that
// failed.
TEST(WebTokenSource, NewRefusesEachBadSetting) {
  zv::testing::ScopedHome home;
  const auth::Store store = auth::DefaultStore().value();
  auto renewer = [](std::string url) {
    auto r = std::make_shared<FakeRenewer>();
    r->registry = std::move(url);
    return r;
  };
  struct Case {
    std::string registry, audience, seed;
    auth::Store store;
    std::shared_ptr<auth::Renewer> renewer;
    std::string message;
  } cases[] = {
      {"ftp://registry.example.com", kVault, Seed(), store, renewer(kRegistry),
       "zvvhttp: registry URL: zvvhttp: invalid origin"},
      {kRegistry, "https://vault.example.com/v1", Seed(), store, renewer(kRegistry),
       "zvvhttp: token audience: zvvhttp: invalid origin"},
      {kRegistry, kVault, Seed(), auth::Store{}, renewer(kRegistry),
       "zvvhttp: invalid configuration: session store and renewer are required"},
      {kRegistry, kVault, Seed(), store, nullptr,
       "zvvhttp: invalid configuration: session store and renewer are required"},
      {kRegistry, kVault, Seed(), store, renewer(""),
       "zvvhttp: invalid configuration: the session renewer must name its registry"},
      {kRegistry, kVault, Seed(), store, renewer("https://other.example.com"),
       "zvvhttp: invalid configuration: the session renewer targets another registry"},
      {kRegistry, kVault, std::string(16, 1), store, renewer(kRegistry),
       "zvvhttp: invalid configuration: signing seed must be 32 bytes"},
  };
  for (const Case& c : cases) {
    auto s = WebTokenSource::New(c.registry, c.audience, c.seed, c.store, c.renewer);
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error().Message(), c.message);
  }
  auto ok = WebTokenSource::New(kRegistry + "/", kVault, Seed(), store, renewer(kRegistry));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Issuer(), kRegistry);
  EXPECT_EQ((*ok)->Audience(), kVault);
}

TEST(WebTokenSource, AnEmailSignInMintsSignedRequestsAndCaches) {
  Rig rig;
  ASSERT_FALSE(rig.store.SaveCLI(EmailSession()));
  auto write = rig.Token("vault:write");
  ASSERT_TRUE(write.ok()) << write.error().Message();
  ASSERT_EQ(rig.http.requests.size(), 1u);
  const httpx::Request& req = rig.http.requests[0];
  EXPECT_EQ(HeaderOf(req, "Authorization"), "Bearer cli-at");
  EXPECT_EQ(HeaderOf(req, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(req, "Accept"), "application/json");
  auto body = zvv1::CJSONParse(req.body);
  ASSERT_TRUE(body.ok()) << req.body;
  EXPECT_EQ(body->as_object().size(), 4u) << "aud and sid are signed, not sent: " << req.body;
  // Asking for write requests read as well, which is what lets this one token answer the read
  // below.
  EXPECT_EQ(zvv1::CJSONString(*body->Find("scope")).value(), R"(["vault:read","vault:write"])");
  EXPECT_EQ(body->Find("sign_pub")->as_string(), SignPubOf(rig.seed));

  // A write token also serves reads, and the account is known.
  auto read = rig.Token("vault:read");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, *write);
  EXPECT_EQ(rig.source->Account(ctx::Context::Background()).value(), "acct-ada");
  EXPECT_EQ(rig.http.requests.size(), 1u);

  // 29 s before expiry a token is no longer handed out.
  rig.time.now += std::chrono::seconds(300 - 29);
  auto fresh = rig.Token("vault:read");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *write);
  EXPECT_EQ(rig.http.requests.size(), 2u);

  // An invalidated token is minted anew.
  rig.source->Invalidate("vault:write", *fresh);
  auto again = rig.Token("vault:read");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *fresh);
  EXPECT_EQ(rig.http.requests.size(), 3u);
  EXPECT_FALSE(rig.Token("vault:admin").ok());
}

// Starts a second ask from inside the first one's HTTP call. Whether that ask waits for the
// running mint or arrives later and finds the cached token, it has to end with the same token and
// no second request.
TEST(WebTokenSource, ConcurrentAsksShareOneMint) {
  Rig rig;
  ASSERT_FALSE(rig.store.SaveCLI(EmailSession()));
  std::atomic<bool> release{false};
  std::thread second;
  std::optional<Result<std::string>> second_result;
  rig.http.before_answer = [&](const httpx::Request&) {
    // A second request would come through here too; without this check it would assign to a thread
    // that is still joinable, which ends the process through std::terminate.
    if (second.joinable()) return;
    // The second task asks while the first is minting.
    second = std::thread([&] { second_result = rig.Token("vault:read"); });
    release = true;
  };
  auto first = rig.Token("vault:read");
  ASSERT_TRUE(release);
  second.join();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second_result && second_result->ok());
  EXPECT_EQ(**second_result, *first);
  EXPECT_EQ(rig.Requests("/api/zolvane/vault/token"), 1u);
}

// The first token fixes the account, here acct-ada. The registry then names acct-eve for the same
// session, and because a read token does not serve a write, the second ask has to mint and meets
// the changed account.
TEST(WebTokenSource, ATokenOfAnotherAccountIsRefused) {
  Rig rig;
  ASSERT_FALSE(rig.store.SaveCLI(EmailSession()));
  auto read = rig.Token("vault:read");
  ASSERT_TRUE(read.ok());
  rig.registry.sessions["cli-at"].account = "acct-eve";
  auto write = rig.Token("vault:write");
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(errors::Is(write.error(), ErrIdentityMismatch()));
  EXPECT_EQ(ReasonOf(write.error()), "token_refused");
  // Nothing of the refused mint was kept.
  EXPECT_EQ(rig.Token("vault:read").value(), *read);
  EXPECT_EQ(rig.source->Account(ctx::Context::Background()).value(), "acct-ada");
  EXPECT_EQ(rig.Requests("/api/zolvane/vault/token"), 2u);
}

TEST(WebTokenSource, TokenAnswersAreCheckedClaimByClaim) {
  Rig rig;
  const std::string did = DeviceIDOf(rig.seed);
  const int64_t now = rig.registry.NowSeconds();
  const std::vector<std::string> write = {"vault:read", "vault:write"};
  // The header and signature parts are filler; the good token built this way passes, so the rows
  // exercise the three-part form and the claims alone.
  auto token = [&](const std::string& claims) { return "h." + B64(claims) + ".s"; };
  // The extra text is appended last, so a claim given there repeats one already written, and the
  // rows count on the later value winning: a second iss turns a good token into one from another
  // issuer.
  auto claims = [&](const std::string& extra = "", int64_t exp_in = 3600,
                    const std::string& aud = "\"" + kVault + "\"") {
    return R"({"iss":")" + kRegistry + R"(","aud":)" + aud +
           R"(,"sub":"acct-ada","sid":"sid-1",)"
           R"("did":")" +
           did + R"(","exp":)" + std::to_string(now + exp_in) +
           R"(,"scope":"vault:read vault:write")" + extra + "}";
  };
  auto answer = [&](const std::string& access, const std::string& type = "Bearer",
                    const std::string& expires_in = "300", const std::string& answer_did = "") {
    return R"({"access_token":")" + access + R"(","token_type":")" + type + R"(","expires_in":)" +
           expires_in + R"(,"did":")" + (answer_did.empty() ? did : answer_did) + R"("})";
  };
  const std::string good = token(claims());
  const std::string malformed = "zvvhttp: malformed server response: ";
  const std::string mismatch =
      "zvvhttp: the registry returned a vault token for a different identity";
  // The claims member is the scope list that was asked for, and the token must cover it:
  // vault:read alone fails against read and write. In the length row 2 + 8189 + 2 characters make
  // 8193. A refusal is "malformed" for a bad form or lifetime, and a mismatch when a well-formed
  // answer names the wrong issuer, audience, session, device, account or scope.
  struct Case {
    const char* name;
    std::string body, message;
    std::vector<std::string> claims;
  } cases[] = {
      {"lower-case type", answer(good, "bearer"), malformed + "vault token type", write},
      {"lifetime 0", answer(good, "Bearer", "0"), malformed + "vault token lifetime", write},
      {"lifetime 3601", answer(good, "Bearer", "3601"), malformed + "vault token lifetime", write},
      {"fractional lifetime", answer(good, "Bearer", "30.5"), malformed + "vault token lifetime",
       write},
      {"no did", R"({"access_token":"a.b.c","token_type":"Bearer","expires_in":300})",
       malformed + "vault token response", write},
      {"a second value", answer(good) + "{}", malformed + "vault token response", write},
      {"another device", answer(good, "Bearer", "300", DeviceIDOf(Seed(9))), mismatch, write},
      {"four parts", answer(good + ".x"), malformed + "vault token format", write},
      {"8193 bytes", answer("h." + std::string(8189, 'A') + ".s"), malformed + "vault token format",
       write},
      {"empty signature part", answer("h." + B64(claims()) + "."), malformed + "vault token format",
       write},
      {"padded claims", answer("h." + B64(claims()) + "=.s"), malformed + "vault token format",
       write},
      {"claims not JSON", answer(token("not json")), malformed + "vault token claims", write},
      {"a number for sub", answer(token(claims(R"(,"sub":5)"))), malformed + "vault token claims",
       write},
      {"another issuer", answer(token(claims(R"(,"iss":"https://evil.example.com")"))), mismatch,
       write},
      {"two audiences",
       answer(token(claims("", 3600, "[\"" + kVault + "\",\"https://b.example.com\"]"))), mismatch,
       write},
      {"another session", answer(token(claims(R"(,"sid":"sid-2")"))), mismatch, write},
      {"an empty account", answer(token(claims(R"(,"sub":"")"))), mismatch, write},
      {"a read-only scope", answer(token(claims(R"(,"scope":"vault:read")"))), mismatch, write},
      {"no expiry", answer(token(claims(R"(,"exp":null)"))), malformed + "vault token expiry",
       write},
      {"expiry 20 s away", answer(token(claims("", 20))),
       malformed + "vault token expires too soon", write},
  };
  for (const Case& c : cases) {
    auto m = rig.source->ParseTokenResponse(c.body, "sid-1", c.claims);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().Message(), c.message) << c.name;
  }

  auto ok = rig.source->ParseTokenResponse(answer(good), "sid-1", write);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Account, "acct-ada");
  // Here expires_in gives 300 s and exp 3600 s; the earlier end counts, so the token lasts 300 s,
  // measured from the rig's clock and not from real time.
  EXPECT_EQ(ok->ExpiresAt, rig.time.now + std::chrono::seconds(300));
  // An "exp" before the lifetime ends sets the expiry; a one-element
  // audience list is the audience.
  auto early = rig.source->ParseTokenResponse(
      answer(token(claims("", 120, "[\"" + kVault + "\"]"))), "sid-1", write);
  ASSERT_TRUE(early.ok()) << early.error().Message();
  EXPECT_EQ(early->ExpiresAt, rig.time.now + std::chrono::seconds(120));
}

// The table turns a status and body into a code, then into a reason. An errorCode is preferred
// over error, and an unfamiliar code such as teapot becomes "unrecognized" instead of passing
// through. With no usable code the status still counts: 429 gives rate_limited where 403 gives
// token_refused.
TEST(WebTokenSource, RefusalsOfTheTokenRoute) {
  struct Case {
    int status;
    std::string body, code, reason;
  } cases[] = {
      {401, R"({"errorCode":"device_revoked","error":"x"})", "device_revoked", "device_removed"},
      {404, R"({"error":"not_found"})", "not_found", "server_disabled"},
      {403, R"({"error":"teapot"})", "unrecognized", "token_refused"},
      {429, "", "unrecognized", "rate_limited"},
      {400, R"({"errorCode":"invalid_scope"})", "invalid_scope", "token_refused"},
  };
  for (const Case& c : cases) {
    const TokenError e = ParseTokenError(c.status, c.body);
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(ReasonOf(TokenErrorValue(e)), c.reason) << c.body;
  }

  Rig rig;
  ASSERT_FALSE(rig.store.SaveCLI(EmailSession()));
  rig.registry.token_override = [](const httpx::Request&) -> std::optional<Scripted> {
    return Answer(403, R"({"errorCode":"device_limit"})");
  };
  auto t = rig.Token("vault:read");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "zvvhttp: registry refused a vault token: HTTP 403 device_limit");
}

// Covers the choice of session without any HTTP. An e-mail sign-in mints by itself if it has a
// session id; an API-key sign-in cannot, and needs a device session of the same account in the
// sync slot.
TEST(WebTokenSource, WhichSignInMints) {
  Rig rig;
  struct Case {
    const char* name;
    std::optional<auth::Session> cli, sync;
    const Error* is;
    bool from_sync;
  };
  auth::Session no_sid = EmailSession();
  no_sid.SessionID.clear();
  auth::Session elsewhere = EmailSession();
  elsewhere.RegistryURL = "https://other.example.com";
  auth::Session device;
  device.Token = "dev-at";
  device.SessionID = "dev-sid";
  // Differs from the API-key sign-in's address in case and by a trailing space, and the registry
  // below has an extra slash; the pair must match all the same.
  device.Email = "ADA@example.com ";
  device.AuthMethod = "api_key_device";
  device.RegistryURL = kRegistry + "/";
  device.DeviceID = DeviceIDOf(rig.seed);
  auth::Session other_account = device;
  other_account.Email = "eve@example.com";
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, &ErrNotLoggedIn(), false},
      {"e-mail sign-in", EmailSession(), std::nullopt, nullptr, false},
      {"e-mail sign-in without session id", no_sid, std::nullopt, &ErrSyncSignInNeeded(), false},
      {"another registry", elsewhere, std::nullopt, &ErrNotLoggedIn(), false},
      {"API key, no sync sign-in", APIKeySession(), std::nullopt, &ErrSyncSignInNeeded(), false},
      {"API key and its device session", APIKeySession(), device, nullptr, true},
      {"API key and another account's", APIKeySession(), other_account, &ErrSyncSignInNeeded(),
       false},
  };
  for (const Case& c : cases) {
    // The rows share one store, so both slots are emptied first; otherwise a sign-in left by the
    // previous row could answer for this one.
    ASSERT_FALSE(rig.store.Clear());
    auth::Store sync = rig.store;
    sync.slot = auth::Slot::kVault;
    ASSERT_FALSE(sync.Clear());
    if (c.cli) {
      ASSERT_FALSE(rig.store.SaveCLI(*c.cli));
    }
    if (c.sync) {
      ASSERT_FALSE(sync.Save(*c.sync));
    }
    // LoadSession is not given the seed, so it cannot tell whether a device session belongs to
    // this device; that is decided later, when the source is asked for a token.
    const LoadedSession got = LoadSession(rig.store, kRegistry);
    if (c.is == nullptr) {
      EXPECT_FALSE(got.Err) << c.name << ": " << got.Err.Message();
    } else {
      EXPECT_TRUE(errors::Is(got.Err, *c.is)) << c.name << ": " << got.Err.Message();
    }
    EXPECT_EQ(got.FromSync, c.from_sync) << c.name;
  }
}

// The whole enrolment path: an API-key sign-in has no session id, so the source asks for a
// challenge with the saved key, enrols this device, stores the new session in the sync slot and
// mints with its token, dev-at-1.
TEST(WebTokenSource, AnAPIKeySignInEnrolsADeviceSessionForSync) {
  Rig rig;
  ASSERT_FALSE(rig.store.SaveCLI(APIKeySession()));
  ASSERT_FALSE(rig.store.SaveAPIKey("zk-live-1"));
  EXPECT_TRUE(CanEnrollWithAPIKey(rig.store, kRegistry));
  EXPECT_EQ(SavedAPIKey(rig.store, kRegistry).value(), "zk-live-1");

  auto t = rig.Token("vault:write");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(rig.registry.enrolled, 1);
  EXPECT_EQ(rig.Bearers(), std::vector<std::string>{"Bearer dev-at-1"});
  auto saved = rig.store.LoadVault();
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(saved->SessionID, "dev-sid-1");
  // Neither enrolment answer carries an e-mail address, so the source has to fill it in. Without
  // it the saved session could not be matched to the sign-in on the next load.
  EXPECT_EQ(saved->Email, "ada@example.com");
  EXPECT_EQ(saved->DeviceID, DeviceIDOf(rig.seed));
  EXPECT_EQ(rig.store.LoadCLI()->Token, "cli-key-at") << "the command line's sign-in stays";

  // A later source finds the stored sign-in for sync and enrols nothing.
  auto later = WebTokenSource::New(kRegistry, kVault, rig.seed, rig.store, rig.renewer,
                                   rig.http.Do(), [&] { return rig.time.now; });
  ASSERT_TRUE((*later)->Token(ctx::Context::Background(), "vault:read").ok());
  EXPECT_EQ(rig.registry.enrolled, 1);
  EXPECT_TRUE(rig.renewer->revoked.empty());
}

// Registry, e-mail and method all fit the sign-in, so the device id made from another seed is what
// rules this session out. The source enrols anew, stores the new session over the old one and
// revokes the old one at the registry.
TEST(WebTokenSource, ASyncSessionOfAnotherDeviceIsReplacedAndRevoked) {
  Rig rig;
  ASSERT_FALSE(rig.store.SaveCLI(APIKeySession()));
  ASSERT_FALSE(rig.store.SaveAPIKey("zk-live-1"));
  auth::Session foreign;
  foreign.Token = "old-at";
  foreign.SessionID = "old-sid";
  foreign.Email = "ada@example.com";
  foreign.AuthMethod = "api_key_device";
  foreign.RegistryURL = kRegistry;
  foreign.DeviceID = DeviceIDOf(Seed(3));
  auth::Store sync = rig.store;
  sync.slot = auth::Slot::kVault;
  ASSERT_FALSE(sync.Save(foreign));

  auto t = rig.Token("vault:read");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(rig.registry.enrolled, 1);
  EXPECT_EQ(rig.store.LoadVault()->SessionID, "dev-sid-1");
  EXPECT_EQ(rig.renewer->revoked, std::vector<std::string>{"old-sid"});
}

// Pins that a failed enrolment does not lead to a loop of them. The new token is refused, its
// refresh fails because the renewer has no refresh function set, and the source then drops the
// session and reports the failure instead of enrolling again.
TEST(WebTokenSource, ADeviceSessionEndedRightAfterEnrolment) {
  Rig rig;
  ASSERT_FALSE(rig.store.SaveCLI(APIKeySession()));
  ASSERT_FALSE(rig.store.SaveAPIKey("zk-live-1"));
  // The registry enrols, then refuses every device session's token.
  rig.registry.token_override = [](const httpx::Request& req) -> std::optional<Scripted> {
    if (HeaderOf(req, "Authorization").rfind("Bearer dev-at-", 0) == 0)
      return Answer(401, R"({"errorCode":"not_authenticated"})");
    return std::nullopt;
  };
  auto t = rig.Token("vault:read");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(errors::Is(t.error(), ErrSessionEndedAfterEnrolment())) << t.error().Message();
  EXPECT_EQ(ReasonOf(t.error()), "not_logged_in");
  EXPECT_EQ(rig.registry.enrolled, 1);
  EXPECT_EQ(rig.renewer->refreshed, std::vector<std::string>{"dev-rt-1"});
  EXPECT_FALSE(rig.store.LoadVault().ok()) << "the dead device session was dropped";

  // A stored device session that has died is replaced by one new enrolment.
  rig.registry.token_override = nullptr;
  rig.registry.sessions.erase("dev-at-1");
  // Starting from the stored sign-in keeps the registry and e-mail equal, so the session is chosen
  // and then fails at the registry, not at the matching step.
  auth::Session dead = rig.store.LoadCLI().value();
  dead.Token = "dev-at-1";
  dead.RefreshToken = "dev-rt-1";
  dead.SessionID = "dev-sid-1";
  dead.AuthMethod = "api_key_device";
  dead.DeviceID = DeviceIDOf(rig.seed);
  auth::Store sync = rig.store;
  sync.slot = auth::Slot::kVault;
  ASSERT_FALSE(sync.Save(dead));
  auto again = rig.Token("vault:read");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The first enrolment plus one. A session that was already stored may be replaced once per ask:
  // dev-at-1 is refused, its refresh fails, and dev-at-2 mints.
  EXPECT_EQ(rig.registry.enrolled, 2);
  EXPECT_EQ(rig.store.LoadVault()->SessionID, "dev-sid-2");
}

// The registry does not know cli-old, so the first mint gets 401; the refresh then yields cli-at,
// which it does know, and the second mint succeeds.
TEST(WebTokenSource, ARefusedEmailSessionIsRenewedOnce) {
  Rig rig;
  ASSERT_FALSE(rig.store.SaveCLI(EmailSession("cli-old")));
  rig.renewer->refresh = [&](std::string_view) -> Result<auth::LoginResponse> {
    auth::LoginResponse r;
    r.AccessToken = "cli-at";
    r.RefreshToken = "cli-rt-2";
    r.SessionID = "cli-sid";
    r.DeviceID = "d1";
    r.AuthMethod = "email_otp";
    r.AccessTokenExpiresAt = "2030-01-01T00:00:00Z";
    r.RefreshTokenExpiresAt = "2030-02-01T00:00:00Z";
    return r;
  };
  auto t = rig.Token("vault:read");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(rig.Bearers(), (std::vector<std::string>{"Bearer cli-old", "Bearer cli-at"}));
  EXPECT_EQ(rig.store.LoadCLI()->Token, "cli-at");
  // The refresh answer sets no e-mail, so the stored one must be carried over.
  EXPECT_EQ(rig.store.LoadCLI()->Email, "Ada@example.com");

  // Refused and not renewable: the CLI session could not be renewed.
  Rig dead;
  ASSERT_FALSE(dead.store.SaveCLI(EmailSession("cli-gone")));
  auto d = dead.Token("vault:read");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(ReasonOf(d.error()), "not_logged_in") << d.error().Message();
  EXPECT_EQ(dead.renewer->refreshed, std::vector<std::string>{"cli-rt"});
}

// A token is not offered to a registry other than the one it was issued for: the sign-in counts as
// absent and no request goes out.
TEST(WebTokenSource, ACommandLineSignInForAnotherRegistry) {
  Rig rig;
  auth::Session s = EmailSession();
  s.RegistryURL = "https://registry.other.example.com";
  ASSERT_FALSE(rig.store.SaveCLI(s));
  auto t = rig.Token("vault:read");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(errors::Is(t.error(), ErrNotLoggedIn())) << t.error().Message();
  EXPECT_TRUE(rig.http.requests.empty());
  // Without any sign-in the answer is the same.
  ASSERT_FALSE(rig.store.Clear());
  EXPECT_TRUE(errors::Is(rig.Token("vault:read").error(), ErrNotLoggedIn()));
}

}  // namespace
}  // namespace zv::zvvhttp
