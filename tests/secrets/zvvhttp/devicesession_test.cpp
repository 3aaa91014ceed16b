#include "secrets/zvvhttp/devicesession.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvvhttp/vault_fakes.h"
#include "support/registry_standin.h"

namespace zv::zvvhttp {
namespace {

using namespace testfakes;  // NOLINT

const std::string kRegistry = "https://registry.example.com";
// This is 2027-01-15 08:00 UTC, two weeks after the access token expiry in SessionAnswer. The
// exchange is still expected to succeed, so that expiry is parsed but not held against this clock.
const auth::Time kNow = auth::Time(std::chrono::seconds(1800000000));

// The default id has to match the apiKeyId that SessionAnswer writes, since an answer naming
// another key is refused. Both arguments are pasted in unescaped, so a quote or backslash in them
// would break the JSON.
std::string Challenge(const std::string& nonce = "n-1", const std::string& id = "key-1") {
  return R"({"apiKeyId":")" + id + R"(","nonce":")" + nonce + R"("})";
}

// token_member stands in for the whole access token member, so a case can rename it as well as
// change its value. extra goes in last and brings its own leading comma. Passing a member that is
// already there, such as schemaVersion 2, gives an object that holds it twice, the good value
// first and the changed one after it.
std::string SessionAnswer(const std::string& device_id, const std::string& extra = "",
                          const std::string& token_member = R"("accessToken":"at-1")") {
  return "{" + token_member +
         R"(,"schemaVersion":1,"refreshToken":"rt-1","accessTokenExpiresAt":"2027-01-01T00:00:00Z",)"
         R"("refreshTokenExpiresAt":"2027-02-01T00:00:00.5+01:00","sessionId":"sid-1",)"
         R"("deviceId":")" +
         device_id + R"(","authMethod":"api_key_device","apiKeyId":"key-1")" + extra + "}";
}

// Looks at one exchange from both ends: first the session built from the answers, then the two
// requests that led to it.
TEST(DeviceSession, ExchangesTheKeyForADeviceSession) {
  const std::string seed = Seed();
  const std::string id = DeviceIDOf(seed);
  ScriptedHTTP http({Answer(200, Challenge()), Answer(200, SessionAnswer(id))});
  auto s = ExchangeDeviceSession(ctx::Context::Background(), http.Do(), kRegistry, "zk-live-1",
                                 seed, kNow);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Token, "at-1");
  EXPECT_EQ(s->RefreshToken, "rt-1");
  EXPECT_EQ(s->SessionID, "sid-1");
  EXPECT_EQ(s->AuthMethod, "api_key_device");
  EXPECT_EQ(s->DeviceID, id);
  EXPECT_EQ(s->RegistryURL, kRegistry);
  // 2027-01-01T00:00:00Z is 1798761600 seconds after the epoch.
  EXPECT_EQ(s->AccessTokenExpiresAt, auth::Time(std::chrono::seconds(1798761600)));
  // The answer says 2027-02-01T00:00:00.5+01:00. Midnight UTC that day is 1801440000; the one hour
  // offset takes off 3600, giving 1801436400, and the half second has to survive the parse.
  EXPECT_EQ(s->RefreshTokenExpiresAt,
            auth::Time(std::chrono::seconds(1801436400)) + std::chrono::milliseconds(500));
  // Both stamps come from the time passed in, not from the system clock, which keeps the result
  // repeatable.
  EXPECT_EQ(s->CreatedAt, kNow);
  EXPECT_EQ(s->LastVerifiedAt, kNow);
  // The answer carries no email and the exchange does not make one up, so a caller that wants it
  // must fill it in.
  EXPECT_TRUE(s->Email.empty());

  ASSERT_EQ(http.requests.size(), 2u);
  const httpx::Request& ch = http.requests[0];
  EXPECT_EQ(ch.url, kRegistry + "/api/zolvane/auth/api-key-device-session/challenge");
  EXPECT_EQ(HeaderOf(ch, "Authorization"), "Bearer zk-live-1");
  EXPECT_EQ(HeaderOf(ch, "Accept"), "application/json");
  // The challenge request has no body and so must not announce a type for one; the exchange
  // request below does both.
  EXPECT_EQ(HeaderCount(ch, "Content-Type"), 0);
  EXPECT_TRUE(ch.body.empty());

  const httpx::Request& ex = http.requests[1];
  EXPECT_EQ(ex.url, kRegistry + "/api/zolvane/auth/api-key-device-session");
  EXPECT_EQ(HeaderOf(ex, "Content-Type"), "application/json");
  auto body = zvv1::CJSONParse(ex.body);
  ASSERT_TRUE(body.ok()) << "the exchange body is canonical JSON: " << ex.body;
  // The members are nonce, sign_pub and sig. Counting them catches anything extra that slips into
  // the body, the key id included.
  ASSERT_EQ(body->as_object().size(), 3u);
  EXPECT_EQ(body->Find("nonce")->as_string(), "n-1");
  EXPECT_EQ(body->Find("sign_pub")->as_string(), SignPubOf(seed));
  // The signature covers the challenge's key id, which is not sent back.
  const zvv1::Value signed_doc =
      zvv1::Object{{"api_key_id", "key-1"}, {"nonce", "n-1"}, {"sign_pub", SignPubOf(seed)}};
  // Verification needs the same context string, the same three signed members and the public key
  // of the same seed. Changing any of these on the signing side alone makes this fail.
  EXPECT_TRUE(zvv1::VerifyDetached("zvv1/api-key-device-session", signed_doc,
                                   body->Find("sig")->as_string(),
                                   zvv1::B64Decode(SignPubOf(seed)).value()));

  // An answer with "token" and no "accessToken" uses "token".
  http.Script(
      {Answer(200, Challenge()), Answer(200, SessionAnswer(id, "", R"("token":"legacy-1")"))});
  auto legacy = ExchangeDeviceSession(ctx::Context::Background(), http.Do(), kRegistry, "zk-live-1",
                                      seed, kNow);
  ASSERT_TRUE(legacy.ok()) << legacy.error().Message();
  EXPECT_EQ(legacy->Token, "legacy-1");
}

// A key that is blank, or has a space, a line feed or the DEL character in it, is turned down
// before a request is built. The scripted sender has no answers to give, and its request list must
// stay empty.
TEST(DeviceSession, UnusableKeysAreRefusedWithoutSending) {
  ScriptedHTTP http;
  for (const char* key : {"zk-live-1\n", "   ", "", "zk live", "zk-\x7f"}) {
    auto s =
        ExchangeDeviceSession(ctx::Context::Background(), http.Do(), kRegistry, key, Seed(), kNow);
    ASSERT_FALSE(s.ok());
    const DeviceSessionError* de = AsDeviceSessionError(s.error());
    ASSERT_NE(de, nullptr) << s.error().Message();
    // No server has answered here. The 401 is made up locally, so callers handle an unusable key
    // just like one the registry rejects.
    EXPECT_EQ(de->Status, 401);
    EXPECT_EQ(de->Code, "invalid_api_key");
    EXPECT_EQ(ReasonOf(s.error()), "not_logged_in");
  }
  EXPECT_TRUE(http.requests.empty());
}

// A refusal that blames the nonce earns exactly one more round with a fresh challenge. The steps
// are challenge, refused exchange, second challenge, second exchange, which makes four requests.
TEST(DeviceSession, AStaleChallengeIsTriedOnceMore) {
  const std::string seed = Seed();
  const std::string id = DeviceIDOf(seed);
  ScriptedHTTP http({Answer(200, Challenge("n-1")), Answer(401, R"({"errorCode":"stale_request"})"),
                     Answer(200, Challenge("n-2")), Answer(200, SessionAnswer(id))});
  auto s =
      ExchangeDeviceSession(ctx::Context::Background(), http.Do(), kRegistry, "zk-1", seed, kNow);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(http.requests.size(), 4u);
  // The second attempt must sign the new nonce; sending n-1 again would only be refused again.
  EXPECT_EQ(zvv1::CJSONParse(http.requests[3].body)->Find("nonce")->as_string(), "n-2");

  // Refused twice: the second refusal, with the clock hint.
  const Scripted reused = Answer(409, R"({"error":"nonce_reused"})");
  // This time the code arrives under "error" with status 409, where the first round used
  // "errorCode" with 401. Both spellings have to trigger the retry.
  http.Script({Answer(200, Challenge()), reused, Answer(200, Challenge()), reused});
  auto twice =
      ExchangeDeviceSession(ctx::Context::Background(), http.Do(), kRegistry, "zk-1", seed, kNow);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(),
            "zvvhttp: the registry refused the sync enrollment challenge twice (nonce_reused); "
            "check this computer's clock and try again");
  // The sender keeps its request list across scripts: four from the first exchange and four from
  // this one.
  EXPECT_EQ(http.requests.size(), 8u);

  // A nonce refusal of the challenge route itself is not retried, nor is
  // any other refusal of the exchange.
  for (const Scripted& refusal :
       {Answer(400, R"({"errorCode":"invalid_nonce"})"), Answer(200, "{}")}) {
    ScriptedHTTP once({refusal});
    // The 200 row is only a marker for the second scenario, a good challenge followed by a refused
    // exchange. Script has to replace the unused "{}" answer here: had that been served first, the
    // run would have ended as a malformed challenge after one request, not two.
    if (refusal.status == 200)
      once.Script({Answer(200, Challenge()), Answer(403, R"({"errorCode":"device_limit"})")});
    auto r =
        ExchangeDeviceSession(ctx::Context::Background(), once.Do(), kRegistry, "zk-1", seed, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(AsDeviceSessionError(r.error()), nullptr);
    // The refused challenge ends the call after one request; the device limit ends it after two,
    // with no second challenge.
    EXPECT_EQ(once.requests.size(), refusal.status == 200 ? 2u : 1u);
  }
}

// Rows with one answer fail on the challenge, before anything is signed. Rows with two pass the
// challenge and fail on the session answer. The messages name the step but not the member at
// fault, so a caller cannot tell a bad expiry from a bad token.
TEST(DeviceSession, MalformedChallengesAndAnswers) {
  const std::string seed = Seed();
  const std::string id = DeviceIDOf(seed);
  const std::string challenge_err = "zvvhttp: malformed server response: sync enrollment challenge";
  const std::string answer_err = "zvvhttp: malformed server response: sync enrollment response";
  struct Case {
    const char* name;
    std::vector<Scripted> answers;
    std::string message;
    // Points at the shared sentinel error, so the test can check identity as well as text. An
    // answer for another device, here that of Seed(9), is well formed and gets the identity
    // mismatch error, not the malformed one.
    const Error* is;
  } cases[] = {
      {"nonce of 129",
       {Answer(200, Challenge(std::string(129, 'n')))},
       challenge_err,
       &ErrMalformedResponse()},
      {"nonce with +", {Answer(200, Challenge("a+b"))}, challenge_err, &ErrMalformedResponse()},
      {"key id with _",
       {Answer(200, Challenge("n", "key_1"))},
       challenge_err,
       &ErrMalformedResponse()},
      {"no key id", {Answer(200, R"({"nonce":"n"})")}, challenge_err, &ErrMalformedResponse()},
      {"two values", {Answer(200, Challenge() + " {}")}, challenge_err, &ErrMalformedResponse()},
      {"schema 2",
       {Answer(200, Challenge()), Answer(200, SessionAnswer(id, R"(,"schemaVersion":2)"))},
       answer_err,
       &ErrMalformedResponse()},
      {"another method",
       {Answer(200, Challenge()), Answer(200, SessionAnswer(id, R"(,"authMethod":"api_key")"))},
       answer_err,
       &ErrMalformedResponse()},
      {"another key id",
       {Answer(200, Challenge()), Answer(200, SessionAnswer(id, R"(,"apiKeyId":"key-2")"))},
       answer_err,
       &ErrMalformedResponse()},
      {"a bad expiry",
       {Answer(200, Challenge()),
        Answer(200, SessionAnswer(id, R"(,"accessTokenExpiresAt":"tomorrow")"))},
       answer_err,
       &ErrMalformedResponse()},
      {"a token with a space",
       {Answer(200, Challenge()), Answer(200, SessionAnswer(id, "", R"("accessToken":"a b")"))},
       answer_err,
       &ErrMalformedResponse()},
      {"no refresh token",
       {Answer(200, Challenge()), Answer(200, SessionAnswer(id, R"(,"refreshToken":"")"))},
       answer_err,
       &ErrMalformedResponse()},
      {"another device",
       {Answer(200, Challenge()), Answer(200, SessionAnswer(DeviceIDOf(Seed(9))))},
       "zvvhttp: the registry returned a vault token for a different identity",
       &ErrIdentityMismatch()},
  };
  for (const Case& c : cases) {
    ScriptedHTTP http(c.answers);
    auto s =
        ExchangeDeviceSession(ctx::Context::Background(), http.Do(), kRegistry, "zk-1", seed, kNow);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Message(), c.message) << c.name;
    EXPECT_TRUE(errors::Is(s.error(), *c.is)) << c.name;
  }
}

// Each row goes from status and body to a code, then to the text shown to the user, then to the
// short reason. When both members are present, "errorCode" wins over "error". Codes are matched
// with their case, so "Device_Limit" is as unknown as "no_such_thing"; the text then falls back to
// the HTTP status.
TEST(DeviceSession, RefusalCodesAndTheirExplanations) {
  struct Case {
    int status;
    std::string body, code, text, reason;
  } cases[] = {
      {403, R"({"error":"device_limit"})", "device_limit",
       "this account already has the most vault devices it allows; revoke one in your Zolvane "
       "account and try again",
       "token_refused"},
      {403, R"({"errorCode":"vault_scope_missing","error":"device_limit"})", "vault_scope_missing",
       "this API key is not allowed to sync secrets; turn on vault sync for it on the API keys "
       "page of your Zolvane account, or sign in with `zv login --email <email>`",
       "token_refused"},
      {403, R"({"errorCode":"no_such_thing"})", "unrecognized",
       "the registry refused to enroll this device for sync (HTTP 403)", "token_refused"},
      {403, R"({"errorCode":"Device_Limit"})", "unrecognized",
       "the registry refused to enroll this device for sync (HTTP 403)", "token_refused"},
      {404, R"({"error":"not_found"})", "not_found", "vault sync is turned off on this registry",
       "server_disabled"},
      {400, R"({"error":"invalid_signature"})", "invalid_signature",
       "the registry refused this device's sync enrollment request (invalid_signature); update zv "
       "and try again",
       "token_refused"},
      {429, "not json", "unrecognized",
       "the registry refused to enroll this device for sync (HTTP 429)", "rate_limited"},
      {502, "", "unrecognized", "the registry refused to enroll this device for sync (HTTP 502)",
       "busy"},
      {403, R"({"error":"device_revoked"})", "device_revoked",
       "this device's sync key was revoked in your Zolvane account; set sync up again with a new "
       "key (`zv secrets sync disable --purge`, then `zv secrets devices add`)",
       "device_removed"},
      {503, R"({"error":"vault_unavailable"})", "vault_unavailable",
       "vault sync is temporarily unavailable on the registry; try again later", "busy"},
  };
  for (const Case& c : cases) {
    const DeviceSessionError e = ParseDeviceSessionError(c.status, c.body);
    EXPECT_EQ(e.Code, c.code) << c.body;
    const Error err = DeviceSessionErrorValue(e);
    EXPECT_EQ(err.Message(), "zvvhttp: " + c.text) << c.body;
    // The extra wrapping checks that the reason is found through the error chain. For an
    // unrecognized code the status decides: 429 gives rate_limited, 502 gives busy and 403 gives
    // token_refused.
    EXPECT_EQ(ReasonOf(Errorf("sync: {}", err)), c.reason) << c.body;
  }

  // The helper must find the code at any depth, here two wrappers down, and must not answer yes
  // for another 403 or for an error of another type.
  const Error missing = DeviceSessionErrorValue({403, "vault_scope_missing"});
  EXPECT_TRUE(IsVaultScopeMissing(missing));
  EXPECT_TRUE(IsVaultScopeMissing(Errorf("enable: {}", Errorf("enrol: {}", missing))));
  EXPECT_FALSE(IsVaultScopeMissing(DeviceSessionErrorValue({403, "device_limit"})));
  EXPECT_FALSE(IsVaultScopeMissing(ErrNotLoggedIn()));
}

TEST(DeviceSession, CheckAPIKeyVaultScopeAsksForAChallengeOnly) {
  using zv::testing::RegistryStandin;
  using zv::testing::StandinRequest;
  using zv::testing::StandinResponse;
  std::string served = Challenge();
  int status = 200;
  RegistryStandin registry([&](const StandinRequest&) {
    StandinResponse r;
    r.status = status;
    r.body = served;
    return r;
  });
  const ctx::Context bg = ctx::Context::Background();
  // An Error tests false when it holds no error, so this expects success. The trailing slash on
  // the URL must not lead to a double slash in the path checked below.
  EXPECT_FALSE(CheckAPIKeyVaultScope(bg, {}, registry.url() + "/", "zk-1"));
  // One request only: the check learns what it needs from the challenge and enrols nothing.
  ASSERT_EQ(registry.requests().size(), 1u);
  EXPECT_EQ(registry.requests()[0].path, "/api/zolvane/auth/api-key-device-session/challenge");
  EXPECT_EQ(registry.requests()[0].Header("authorization"), "Bearer zk-1");

  status = 403;
  served = R"({"errorCode":"vault_scope_missing"})";
  Error refused = CheckAPIKeyVaultScope(bg, {}, registry.url(), "zk-1");
  EXPECT_TRUE(IsVaultScopeMissing(refused)) << refused.Message();

  // The origin check fails on the scheme, and its own message is kept behind a prefix that says
  // which URL was wrong.
  Error bad = CheckAPIKeyVaultScope(bg, {}, "ftp://registry.example.com", "zk-1");
  EXPECT_EQ(bad.Message(), "zvvhttp: registry URL: zvvhttp: invalid origin");

  registry.Stop();
  Error gone = CheckAPIKeyVaultScope(bg, {}, registry.url(), "zk-1");
  EXPECT_TRUE(errors::Is(gone, ErrServerUnreachable()));
  // Only the start of the message is compared, since the rest is the network error and differs
  // between systems.
  EXPECT_EQ(gone.Message().rfind("zvvhttp: server unreachable: sync enrollment request: ", 0), 0u);
}

}  // namespace
}  // namespace zv::zvvhttp
