/*
 * Tests the vault HTTP client: which settings and requests it refuses, what it puts on the wire,
 * and how it retries, paces and classifies failures. Most tests build a Rig, which joins a client
 * to a scripted transport, a counting token source and a fake clock; a call runs through the
 * client into those fakes, and the test then reads what they recorded. One test goes over loopback
 * HTTP instead, and one also drives the pacer directly. Records in a Rig pile up across calls, so
 * later counts in a test include its earlier requests.
 */
#include "secrets/zvvhttp/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "secrets/zvvhttp/vault_fakes.h"
#include "support/registry_standin.h"

namespace zv::zvvhttp {
namespace {

using namespace testfakes;  // NOLINT

// Serves as base URL, token audience and signed origin at once, since New refuses tokens whose
// audience is not the proof origin. Keep both constants bare lower-case https origins: the first
// table below has New refusing a plain http base, a proof origin with a path and an issuer with a
// capital letter.
const std::string kVault = "https://vault.example.com";
const std::string kRegistry = "https://registry.example.com";
// Canonical JSON, with sorted keys and no white space. The client refuses a mutation body in
// another form before sending, so an edit that breaks the form makes the write tests fail.
const std::string kBody = R"({"a":1,"b":"x"})";

// The client is declared last, so it is destroyed before the http and time fakes whose Do() and
// Timing() it was built with. The token source is shared, which lets a test read its records or
// make it fail while the client uses it.
struct Rig {
  std::string seed = Seed();
  std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>(kVault, kRegistry);
  ScriptedHTTP http;
  FakeTime time;
  std::shared_ptr<Client> client;

  // The last scripted answer repeats when the script runs out, so one answer can serve several
  // requests. With budget 0 no pacing wait shows up in these tests, and time.slept holds back-offs
  // alone.
  explicit Rig(std::vector<Scripted> answers = {Answer(200, "{}")}, int budget = 0)
      : http(std::move(answers)) {
    auto c =
        Client::New(kVault, "", tokens, seed, DeviceIDOf(seed), http.Do(), budget, time.Timing());
    // EXPECT rather than ASSERT, because the ASSERT macros return from the enclosing function and
    // do not compile in a constructor.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    client = *c;
  }
  // A mutation needs both a canonical body and a valid idempotency key. The key is fixed, so a
  // test can check that a retry repeats it.
  Result<Response> Put(const std::string& path = "/v1/vaults/v1") {
    return client->Do(ctx::Context::Background(), "PUT", path, kBody, "vault:write",
                      {WithIdempotencyKey("genesis.abc")});
  }
  // Passes an empty body, since a GET with a body or an idempotency key is refused.
  Result<Response> Get(const std::string& path, std::vector<RequestOption> opts = {}) {
    return client->Do(ctx::Context::Background(), "GET", path, "", "vault:read", opts);
  }
};

// Each row breaks one setting and keeps the rest consistent, so the expected error can come from
// one check. The row with a differing proof origin, for example, also gives its tokens that origin
// as audience; otherwise the audience check could fail too.
TEST(VaultClient, NewRefusesEachBadSetting) {
  const std::string seed = Seed();
  const std::string id = DeviceIDOf(seed);
  auto tokens = [](std::string aud, std::string iss) {
    return std::make_shared<CountingTokens>(std::move(aud), std::move(iss));
  };
  struct Case {
    const char* name;
    std::string base, proof;
    std::shared_ptr<TokenSource> tokens;
    std::string seed, device_id;
    // The sentinel that errors::Is must find in the returned error. Six rows share
    // ErrInvalidConfiguration, so the full message is compared as well to tell the checks apart.
    const Error* is;
    std::string message;
  } cases[] = {
      {"base not an origin", "http://vault.example.com", "", tokens(kVault, kRegistry), seed, id,
       &ErrInvalidOrigin(), "zvvhttp: vault base URL: zvvhttp: invalid origin"},
      {"proof not an origin", kVault, "https://vault.example.com/x", tokens(kVault, kRegistry),
       seed, id, &ErrInvalidOrigin(), "zvvhttp: proof origin: zvvhttp: invalid origin"},
      {"proof differs from a public base", kVault, "https://other.example.com",
       tokens("https://other.example.com", kRegistry), seed, id, &ErrInvalidConfiguration(),
       "zvvhttp: invalid configuration: the proof origin may differ only for a loopback base URL"},
      {"no token source", kVault, "", nullptr, seed, id, &ErrInvalidConfiguration(),
       "zvvhttp: invalid configuration: no token source"},
      {"tokens for another audience", kVault, "", tokens("https://other.example.com", kRegistry),
       seed, id, &ErrInvalidConfiguration(),
       "zvvhttp: invalid configuration: the token audience is not the proof origin"},
      {"issuer not canonical", kVault, "", tokens(kVault, "https://Registry.example.com"), seed, id,
       &ErrInvalidConfiguration(),
       "zvvhttp: invalid configuration: the token issuer is not a canonical origin"},
      {"short seed", kVault, "", tokens(kVault, kRegistry), std::string(31, 7), id,
       &ErrInvalidConfiguration(), "zvvhttp: invalid configuration: signing seed must be 32 bytes"},
      {"another device", kVault, "", tokens(kVault, kRegistry), seed, DeviceIDOf(Seed(8)),
       &ErrInvalidConfiguration(),
       "zvvhttp: invalid configuration: device ID does not match the signing key"},
  };
  for (const Case& c : cases) {
    auto r = Client::New(c.base, c.proof, c.tokens, c.seed, c.device_id, {}, 0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), *c.is)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }

  // A loopback base may be signed for the public origin it stands in for.
  auto local =
      Client::New("http://127.0.0.1:8443", kVault, tokens(kVault, kRegistry), seed, id, {}, 0);
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_EQ((*local)->DeviceID(), id);
}

// All the refused calls go through one Rig, so a single look at its records after the loop covers
// every row.
TEST(VaultClient, RequestChecksRefuseBeforeAnyTokenOrSend) {
  Rig rig;
  const std::string pub = SignPubOf(rig.seed);
  // The sentinel's own message. The rows from "empty path" on expect it with nothing added, while
  // the earlier rows expect a detail after it.
  const std::string bare = "zvvhttp: invalid request";
  struct Case {
    const char *name, *method;
    std::string path, body, scope;
    // Options apply in order and a later one wins: "k.1" followed by an empty key counts as having
    // no valid key.
    std::vector<RequestOption> opts;
    std::string message;
  } cases[] = {
      {"GET with a body",
       "GET",
       "/v1/vaults/a",
       kBody,
       "vault:read",
       {},
       bare + ": GET takes no body or idempotency key"},
      {"GET with a key",
       "GET",
       "/v1/vaults/a",
       "",
       "vault:read",
       {WithIdempotencyKey("k.1")},
       bare + ": GET takes no body or idempotency key"},
      {"DELETE", "DELETE", "/v1/vaults/a", "", "vault:write", {}, bare + ": unsupported method"},
      {"PUT without a key",
       "PUT",
       "/v1/vaults/a",
       kBody,
       "vault:write",
       {},
       bare + ": mutation needs a valid idempotency key"},
      {"a key overridden by an empty one",
       "PUT",
       "/v1/vaults/a",
       kBody,
       "vault:write",
       {WithIdempotencyKey("k.1"), WithIdempotencyKey("")},
       bare + ": mutation needs a valid idempotency key"},
      {"a key with a slash",
       "POST",
       "/v1/vaults/a",
       kBody,
       "vault:write",
       {WithIdempotencyKey("k/1")},
       bare + ": mutation needs a valid idempotency key"},
      {"a key of 129 bytes",
       "POST",
       "/v1/vaults/a",
       kBody,
       "vault:write",
       {WithIdempotencyKey(std::string(129, 'k'))},
       bare + ": mutation needs a valid idempotency key"},
      {"a body out of canonical order",
       "PUT",
       "/v1/vaults/a",
       R"({"b":"x","a":1})",
       "vault:write",
       {WithIdempotencyKey("k.1")},
       bare + ": mutation body must be canonical JSON"},
      {"a body with white space",
       "PUT",
       "/v1/vaults/a",
       R"({"a": 1})",
       "vault:write",
       {WithIdempotencyKey("k.1")},
       bare + ": mutation body must be canonical JSON"},
      {"an unknown scope",
       "GET",
       "/v1/vaults/a",
       "",
       "vault:admin",
       {},
       bare + ": unknown token scope"},
      {"another device key",
       "GET",
       "/v1/vaults/a",
       "",
       "vault:read",
       {WithDeviceKeyHeader(SignPubOf(Seed(9)))},
       bare + ": device key header must be this device's signing key"},
      {"a URL too long",
       "GET",
       "/v1/" + std::string(2048, 'a'),
       "",
       "vault:read",
       {},
       bare + ": URL too long"},
      {"empty path", "GET", "", "", "vault:read", {}, bare},
      {"relative path", "GET", "v1/vaults", "", "vault:read", {}, bare},
      {"double slash", "GET", "//evil.example.com/v1", "", "vault:read", {}, bare},
      {"fragment", "GET", "/v1/vaults/a#x", "", "vault:read", {}, bare},
      {"space", "GET", "/v1/vaults/a b", "", "vault:read", {}, bare},
      {"backslash", "GET", "/v1\\vaults", "", "vault:read", {}, bare},
      {"dot-dot segment", "GET", "/v1/vaults/../meta", "", "vault:read", {}, bare},
      {"dot segment", "GET", "/v1/./vaults", "", "vault:read", {}, bare},
      {"escaped dot-dot segment", "GET", "/v1/%2e%2E/meta", "", "vault:read", {}, bare},
      {"bad escape", "GET", "/v1/vaults/%zz", "", "vault:read", {}, bare},
      {"unescaped non-ASCII", "GET", "/v1/vaults/\xc3\xa9", "", "vault:read", {}, bare},
      {"query with a bracket", "GET", "/v1/vaults/a/wraps?x=[1]", "", "vault:read", {}, bare},
      {"query with a quote", "GET", "/v1/vaults/a?x='1'", "", "vault:read", {}, bare},
      {"empty query", "GET", "/v1/vaults/a?", "", "vault:read", {}, bare},
  };
  for (const Case& c : cases) {
    auto r = rig.client->Do(ctx::Context::Background(), c.method, c.path, c.body, c.scope, c.opts);
    ASSERT_FALSE(r.ok()) << c.name;
    // The error must match both sentinels: ErrInvalidRequest says what was wrong, ErrNotSent that
    // the vault saw nothing.
    EXPECT_TRUE(errors::Is(r.error(), ErrNotSent())) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidRequest())) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    // A malformed request has no reason code, unlike a failure to reach a server, which other
    // tests expect to read "offline".
    EXPECT_EQ(ReasonOf(r.error()), "") << c.name;
  }
  // The token source records the scope of each token it is asked for, so an empty list proves that
  // the checks run before a token is fetched, not just before the send.
  EXPECT_TRUE(rig.tokens->scopes.empty());
  EXPECT_TRUE(rig.http.requests.empty());

  // Escaped and sub-delimiter paths, and the device's own key, pass.
  for (const std::string path : {"/v1/vaults/a%2Fb/wraps?membership_seq=3&if_head=x%2B",
                                 "/v1/vaults//a;b=c/:@!$'()*+,~", "/v1/vaults/a?q=/?:@"}) {
    // A double slash inside the path passes, while one at the start is refused above. The escapes
    // %2F and %2B pass too, but an escaped dot-dot segment does not.
    auto r = rig.Get(path, {WithDeviceKeyHeader(pub)});
    EXPECT_TRUE(r.ok()) << path << ": " << r.error().Message();
  }
  // Exactly the three accepted paths reached the transport; the refused rows added nothing.
  EXPECT_EQ(rig.http.requests.size(), 3u);
}

TEST(VaultClient, SendsASignedRequestWithItsHeaders) {
  Rig rig({Answer(201, R"({"ok":true})")});
  const std::string pub = SignPubOf(rig.seed);
  auto r =
      rig.client->Do(ctx::Context::Background(), "POST", "/v1/vaults/v1/membership?x=1", kBody,
                     "vault:write", {WithIdempotencyKey("recovery.k1"), WithDeviceKeyHeader(pub)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(r->Body, R"({"ok":true})");
  EXPECT_EQ(rig.tokens->scopes, std::vector<std::string>{"vault:write"});

  ASSERT_EQ(rig.http.requests.size(), 1u);
  // Refers to an entry in the Rig's record. Finish with it before the Get further down, which adds
  // to the same container.
  const httpx::Request& req = rig.http.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, kVault + "/v1/vaults/v1/membership?x=1");
  EXPECT_EQ(req.body, kBody);
  // Counts the headers before reading them, because a duplicate would not show in a comparison of
  // one value.
  for (const char* h : {"Authorization", "ZVV-Proof", "Accept", "Content-Type", "Idempotency-Key",
                        "ZVV-Device-Key"})
    EXPECT_EQ(HeaderCount(req, h), 1) << h;
  EXPECT_EQ(HeaderOf(req, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(HeaderOf(req, "Accept"), "application/json");
  EXPECT_EQ(HeaderOf(req, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(req, "Idempotency-Key"), "recovery.k1");
  EXPECT_EQ(HeaderOf(req, "ZVV-Device-Key"), pub);

  // The proof is checked against the device's public key, and a non-object result means that it
  // did not verify. The assertion below therefore has to come before the Find calls, whose results
  // are dereferenced.
  const zvv1::Value proof = VerifiedProof(HeaderOf(req, "ZVV-Proof"), pub);
  ASSERT_TRUE(proof.is_object()) << "the proof verifies with the device key";
  EXPECT_EQ(proof.Find("htm")->as_string(), "POST");
  // The signed URL includes the query string, so a changed parameter would no longer match the
  // proof.
  EXPECT_EQ(proof.Find("htu")->as_string(), kVault + "/v1/vaults/v1/membership?x=1");
  // The timestamp is in milliseconds since the epoch and comes from the injected clock, which is
  // why it can be compared exactly.
  EXPECT_EQ(proof.Find("ts")->as_int(),
            std::chrono::duration_cast<std::chrono::milliseconds>(rig.time.now.time_since_epoch())
                .count());
  // Binds the proof to the bare token, without the "Bearer " prefix.
  EXPECT_EQ(proof.Find("ath")->as_string(), zvv1::SHA256B64("tok-1"));
  EXPECT_EQ(proof.Find("bh")->as_string(), zvv1::SHA256B64(kBody));

  // A read carries neither a body type nor a key.
  ASSERT_TRUE(rig.Get("/v1/vaults/v1/seal-key").ok());
  const httpx::Request& get = rig.http.requests[1];
  EXPECT_EQ(HeaderCount(get, "Content-Type"), 0);
  EXPECT_EQ(HeaderCount(get, "Idempotency-Key"), 0);
  EXPECT_EQ(HeaderCount(get, "ZVV-Device-Key"), 0);
  const zvv1::Value get_proof = VerifiedProof(HeaderOf(get, "ZVV-Proof"), pub);
  ASSERT_TRUE(get_proof.is_object());
  // A request without a body still carries a body hash, that of zero bytes.
  EXPECT_EQ(get_proof.Find("bh")->as_string(), zvv1::SHA256B64(""));
  // The proof ID is new for each request, even from the same client at the same fake time.
  EXPECT_NE(get_proof.Find("jti")->as_string(), proof.Find("jti")->as_string());
}

// Covers the split between the address connected to and the origin signed for, over a real local
// server instead of the scripted transport.
TEST(VaultClient, ALoopbackBaseSignsForTheProofOrigin) {
  using zv::testing::RegistryStandin;
  using zv::testing::StandinRequest;
  using zv::testing::StandinResponse;
  RegistryStandin vault([](const StandinRequest& req) {
    StandinResponse r;
    // Answers 304 as soon as if_head has a value, so the two calls below get one full answer and
    // one empty one.
    r.status = req.Param("if_head").empty() ? 200 : 304;
    r.body = r.status == 200 ? R"({"items":[]})" : "";
    return r;
  });
  const std::string seed = Seed();
  auto tokens = std::make_shared<CountingTokens>(kVault, kRegistry);
  auto c = Client::New(vault.url(), kVault, tokens, seed, DeviceIDOf(seed), {}, 0);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const ctx::Context bg = ctx::Context::Background();
  auto r = (*c)->Do(bg, "GET", "/v1/vaults/v1/membership?after=0", "", "vault:read");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, R"({"items":[]})");
  auto unchanged = (*c)->Do(bg, "GET", "/v1/vaults/v1/membership?if_head=abc", "", "vault:read");
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().Message();
  EXPECT_EQ(unchanged->Status, 304);
  EXPECT_EQ(unchanged->Body, "");

  ASSERT_EQ(vault.requests().size(), 2u);
  const StandinRequest req = vault.requests()[0];
  EXPECT_EQ(req.path, "/v1/vaults/v1/membership");
  EXPECT_EQ(req.Header("authorization"), "Bearer tok-1");
  const zvv1::Value proof = VerifiedProof(req.Header("zvv-proof"), SignPubOf(seed));
  ASSERT_TRUE(proof.is_object());
  EXPECT_EQ(proof.Find("htu")->as_string(), kVault + "/v1/vaults/v1/membership?after=0");
}

TEST(VaultClient, ConditionalReadsAndSuccessBodyCap) {
  // The single 304 answers both reads, so the different outcomes come from the query alone:
  // if_head makes the read conditional, and the similar name head does not.
  Rig rig({Answer(304)});
  auto cond = rig.Get("/v1/vaults/v1/items?if_head=h1");
  ASSERT_TRUE(cond.ok()) << cond.error().Message();
  EXPECT_EQ(cond->Status, 304);
  EXPECT_TRUE(cond->Body.empty());
  // A 304 the caller did not ask for is a refusal.
  auto plain = rig.Get("/v1/vaults/v1/items?head=h1");
  ASSERT_FALSE(plain.ok());
  ASSERT_NE(AsAPIError(plain.error()), nullptr);
  EXPECT_EQ(AsAPIError(plain.error())->Status, 304);
  // The vault did answer, so the error must not claim that nothing was sent.
  EXPECT_FALSE(errors::Is(plain.error(), ErrNotSent()));

  // Script replaces the answers left over from before. The cap is inclusive: 41943040 bytes, or 40
  // MiB, pass and one more byte fails.
  rig.http.Script({Answer(200, std::string(Client::kMaxResponseBytes, 'x'))});
  auto at_cap = rig.Get("/v1/vaults/v1/items");
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().Message();
  EXPECT_EQ(at_cap->Body.size(), 41943040u);
  rig.http.Script({Answer(200, std::string(Client::kMaxResponseBytes + 1, 'x'))});
  auto over = rig.Get("/v1/vaults/v1/items");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "zvvhttp: malformed server response: response larger than 41943040 bytes");
  EXPECT_FALSE(errors::Is(over.error(), ErrNotSent()));
  // The transport is allowed one byte beyond the cap. Without it, a body cut off at the cap would
  // look the same as one that just fits.
  EXPECT_EQ(rig.http.requests.back().max_body, 41943041);
}

const std::string kUnauthorized = R"({"error":{"code":"unauthorized"}})";

// A 401 makes the client drop the token, fetch another and send again at once, one time per call.
// The retry is signed afresh, because the proof covers the token, but keeps the idempotency key so
// that the vault can recognise the same mutation.
TEST(VaultClient, AnUnauthorizedAnswerRemintsTheTokenOnce) {
  Rig rig({Answer(401, kUnauthorized), Answer(200, "{}")});
  auto ok = rig.Put();
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(rig.http.requests.size(), 2u);
  // Each entry is the scope and the token value, so this shows that exactly the refused token was
  // dropped.
  EXPECT_EQ(rig.tokens->invalidated, std::vector<std::string>{"vault:write tok-1"});
  EXPECT_EQ(HeaderOf(rig.http.requests[1], "Authorization"), "Bearer tok-2");
  EXPECT_EQ(HeaderOf(rig.http.requests[1], "Idempotency-Key"), "genesis.abc");
  const std::string pub = SignPubOf(rig.seed);
  const zvv1::Value p0 = VerifiedProof(HeaderOf(rig.http.requests[0], "ZVV-Proof"), pub);
  const zvv1::Value p1 = VerifiedProof(HeaderOf(rig.http.requests[1], "ZVV-Proof"), pub);
  ASSERT_TRUE(p0.is_object() && p1.is_object());
  EXPECT_EQ(p1.Find("ath")->as_string(), zvv1::SHA256B64("tok-2"));
  EXPECT_NE(p0.Find("jti")->as_string(), p1.Find("jti")->as_string());
  // The retry after a 401 is immediate; no back-off is involved.
  EXPECT_TRUE(rig.time.slept.empty());

  // Refused again with the fresh token: the refusal comes back.
  rig.http.Script({Answer(401, kUnauthorized)});
  auto refused = rig.Put();
  ASSERT_FALSE(refused.ok());
  const APIError* api = AsAPIError(refused.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, "unauthorized");
  // A 401 is a clear refusal, so the attempt before the retry leaves no doubt about whether the
  // vault acted.
  EXPECT_FALSE(api->AfterUnclearAttempt);
  // Two requests from the first Put and two from this one: a second 401 ends the call instead of
  // starting another round.
  EXPECT_EQ(rig.http.requests.size(), 4u);
  EXPECT_EQ(ReasonOf(refused.error()), "token_refused");
}

// Whether the client waits depends on status, error code and Retry-After together. A 429 is waited
// out for 3 s but not for 30 s, and for 1 s when the header is absent. A 503 needs the header, and
// sync_disabled is final even with it. A 503 with the code unauthorized gets a longer allowance:
// 60 s is waited out, 66 s is not.
TEST(VaultClient, BackOffsAreWaitedOutOnlyWhenShort) {
  const std::string limited = R"({"error":{"code":"rate_limited"}})";
  const std::string internal = R"({"error":{"code":"internal"}})";
  const std::string disabled = R"({"error":{"code":"sync_disabled"}})";
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    // A lone answer repeats, so the row "rate limited three times" shows the limit on attempts:
    // three requests with two waits of 3 s between them.
    std::vector<Scripted> answers;
    size_t attempts;
    std::vector<std::chrono::milliseconds> slept;
    // The second flag is the expected AfterUnclearAttempt. It concerns earlier attempts, not the
    // one that failed: a lone 503 leaves it false, while a 503 followed by a 409 sets it.
    bool ok, unclear;
  } cases[] = {
      {"rate limited, then served",
       {Answer(429, limited, H{{"Retry-After", "3"}}), Answer(200)},
       2,
       {std::chrono::seconds(3)},
       true,
       false},
      {"rate limited three times",
       {Answer(429, limited, H{{"Retry-After", "3"}})},
       3,
       {std::chrono::seconds(3), std::chrono::seconds(3)},
       false,
       false},
      {"rate limited without a header waits 1 s",
       {Answer(429, limited), Answer(200)},
       2,
       {std::chrono::seconds(1)},
       true,
       false},
      {"rate limited for 30 s",
       {Answer(429, limited, H{{"Retry-After", "30"}})},
       1,
       {},
       false,
       false},
      {"unavailable for 5 s, then refused again",
       {Answer(503, internal, H{{"Retry-After", "5"}}),
        Answer(409, R"({"error":{"code":"conflict"}})")},
       2,
       {std::chrono::seconds(5)},
       false,
       true},
      {"unavailable with an unknown code",
       {Answer(503, "{}", H{{"Retry-After", "2"}}), Answer(200)},
       2,
       {std::chrono::seconds(2)},
       true,
       false},
      {"unavailable without a header", {Answer(503, internal)}, 1, {}, false, false},
      {"sync turned off", {Answer(503, disabled, H{{"Retry-After", "5"}})}, 1, {}, false, false},
      {"token service busy for 60 s",
       {Answer(503, kUnauthorized, H{{"Retry-After", "60"}}), Answer(200)},
       2,
       {std::chrono::seconds(60)},
       true,
       false},
      {"token service busy for 66 s",
       {Answer(503, kUnauthorized, H{{"Retry-After", "66"}})},
       1,
       {},
       false,
       false},
  };
  for (const Case& c : cases) {
    Rig rig(c.answers);
    auto r = rig.Put();
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(rig.http.requests.size(), c.attempts) << c.name;
    // Compares the whole list of waits, so an extra or a missing sleep fails as well as a wrong
    // length.
    EXPECT_EQ(rig.time.slept, c.slept) << c.name;
    // A 503 carrying the code unauthorized must not drop the token; only the 401 in the test above
    // does so.
    EXPECT_TRUE(rig.tokens->invalidated.empty()) << c.name;
    if (r.ok()) continue;
    const APIError* api = AsAPIError(r.error());
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->AfterUnclearAttempt, c.unclear) << c.name;
    EXPECT_FALSE(errors::Is(r.error(), ErrNotSent())) << c.name;
  }
}

// An attempt is unclear when the vault may have acted on it, as after a 503 or a lost connection.
// From then on ErrNotSent would be untrue, whatever ends the call, and a caller relying on it
// could wrongly take the write as not done.
TEST(VaultClient, AfterAnUnclearAttemptNothingClaimsNotSent) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // Has a Retry-After of 5 s, short enough to be waited out, so the client goes on to a second
  // attempt.
  const Scripted busy = Answer(503, R"({"error":{"code":"internal"}})", H{{"Retry-After", "5"}});
  const Error down = Errorf("{}: connection reset", httpx::ErrNetwork());

  // The retry fails in transport: the vault may have acted on the first.
  Rig transport({busy, Scripted{0, "", {}, down}});
  auto t = transport.Put();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(errors::Is(t.error(), ErrServerUnreachable()));
  EXPECT_FALSE(errors::Is(t.error(), ErrNotSent()));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(t.error().Message().rfind("zvvhttp: server unreachable: vault request: ", 0), 0u);

  // The token for the retry cannot be had.
  Rig token({busy});
  // Breaks the token source while the first request is being answered. The first token is thus
  // already issued, and the failure strikes when the client asks for one again for the retry.
  token.http.before_answer = [&](const httpx::Request&) {
    token.tokens->fail = Errorf("{}: registry down", ErrServerUnreachable());
  };
  auto k = token.Put();
  ASSERT_FALSE(k.ok());
  EXPECT_FALSE(errors::Is(k.error(), ErrNotSent()));
  EXPECT_EQ(ReasonOf(k.error()), "offline");

  // Before anything was unclear, the same failures say nothing was sent.
  Rig first({Answer(200)});
  // Set before the call, so here the very first token request fails and no attempt precedes it.
  first.tokens->fail = Errorf("{}: registry down", ErrServerUnreachable());
  auto f = first.Put();
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(errors::Is(f.error(), ErrNotSent()));
  EXPECT_TRUE(errors::Is(f.error(), ErrServerUnreachable()));
  // ErrNotSent is matched through errors::Is without showing in the text, which stays that of the
  // token error.
  EXPECT_EQ(f.error().Message(), "zvvhttp: server unreachable: registry down");
  EXPECT_EQ(ReasonOf(f.error()), "offline");
  EXPECT_TRUE(first.http.requests.empty());

  // A rate limit is no unclear attempt: a cancelled back-off is not sent.
  Rig limited({Answer(429, R"({"error":{"code":"rate_limited"}})")});
  // The 429 has no Retry-After, so the client would wait 1 s, and that sleep returns the
  // cancellation. One request did go out, yet ErrNotSent holds because the vault turned it away.
  limited.time.sleep_error = errors::ErrCanceled();
  auto l = limited.Put();
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(errors::Is(l.error(), ErrNotSent()));
  EXPECT_TRUE(errors::Is(l.error(), errors::ErrCanceled()));
  // A cancelled back-off after an unclear attempt is the bare failure.
  Rig cancelled({busy});
  // The same cancellation as above, but during the wait after a 503, which may have taken effect.
  cancelled.time.sleep_error = errors::ErrCanceled();
  auto c = cancelled.Put();
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(errors::Is(c.error(), ErrNotSent()));
  EXPECT_TRUE(errors::Is(c.error(), errors::ErrCanceled()));

  // A transport failure of the first attempt may have been sent as well.
  Rig lost({Scripted{0, "", {}, down}});
  auto g = lost.Put();
  ASSERT_FALSE(g.ok());
  EXPECT_FALSE(errors::Is(g.error(), ErrNotSent()));
  EXPECT_EQ(ReasonOf(g.error()), "offline");
}

// The same 403 answers all four calls, so a different reason can come only from the kind of
// request. Of these, the membership read alone is marked device_removed; the recovery read, the
// read with the device key header and the write get no reason.
TEST(VaultClient, MemberReadsMarkTheirRefusals) {
  const std::string forbidden = R"({"error":{"code":"forbidden"}})";
  Rig rig({Answer(403, forbidden)});
  const std::string pub = SignPubOf(rig.seed);
  struct Case {
    const char* name;
    // Stored as a function so that each request runs inside the loop, under its row's name. The
    // lambdas capture rig and pub by reference, and both outlive the table.
    std::function<Result<Response>()> call;
    const char* reason;
  } cases[] = {
      {"membership read", [&] { return rig.Get("/v1/vaults/v1/membership?after=2"); },
       "device_removed"},
      {"recovery read", [&] { return rig.Get("/v1/vaults/v1/recovery"); }, ""},
      {"read with the device key",
       [&] { return rig.Get("/v1/vaults/v1/wraps", {WithDeviceKeyHeader(pub)}); }, ""},
      {"write", [&] { return rig.Put(); }, ""},
  };
  for (const Case& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    ASSERT_NE(AsAPIError(r.error()), nullptr) << c.name;
    // The message is the same for every row; the distinction lies in the reason alone.
    EXPECT_EQ(r.error().Message(), "zvvhttp: vault server refused the request: HTTP 403 forbidden")
        << c.name;
    EXPECT_EQ(ReasonOf(r.error()), c.reason) << c.name;
  }
}

// The pacer keeps a sliding window: an attempt frees its place 60 s after it started, not at a
// fixed boundary.
TEST(VaultClient, ThePacerSpendsItsBudgetPerWindow) {
  FakeTime time;
  ClientTiming timing = time.Timing();
  // Takes the clock as a function, so moving time.now below is seen by the pacer at once.
  RequestPacer pacer(100, std::chrono::seconds(60), timing.now);
  for (int i = 0; i < 100; ++i) {
    // A zero result means that the attempt may start now and has taken a place. The hundred
    // attempts start at 0 s, 0.1 s and so on up to 9.9 s.
    ASSERT_EQ(pacer.Reserve().count(), 0) << i;
    time.now += std::chrono::milliseconds(100);
  }
  // The oldest attempt started 10 s ago: the 101st waits 50 s for it.
  EXPECT_EQ(pacer.Reserve(), std::chrono::seconds(50));
  // A nonzero Reserve takes no place, which is why Wait, called next, still sleeps exactly 50 s.
  // Wait returns an error value that tests false on success.
  ASSERT_FALSE(pacer.Wait(ctx::Context::Background(), timing));
  EXPECT_EQ(time.slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds(50)});
  // The attempt that waited took the oldest one's place.
  EXPECT_EQ(pacer.Reserve(), std::chrono::milliseconds(100));

  // Through the client: a budget of 2 delays the third request.
  Rig rig({Answer(200)}, 2);
  // The first two start at the same fake instant and use up the budget, so the third waits the
  // full 60 s.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.Get("/v1/vaults/v1").ok());
  EXPECT_EQ(rig.time.slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
  // A wait that the context ends is the context's error, before sending.
  ASSERT_TRUE(rig.Get("/v1/vaults/v1").ok());
  // The third and fourth requests both started at 60 s, so the window is full again and the next
  // Get has to wait, which now fails.
  rig.time.sleep_error = errors::ErrCanceled();
  auto r = rig.Get("/v1/vaults/v1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrNotSent()));
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrCanceled()));
  // Four requests were sent and the fifth stopped in the pacer, before the transport.
  EXPECT_EQ(rig.http.requests.size(), 4u);
}

TEST(VaultClient, MetaReadsTheBaseOriginAgainstTheProofOrigin) {
  // The issuer and audience in the answer are the same origins that the Rig's token source was
  // built with.
  Rig rig({Answer(200,
                  R"({"version":"1","protocol_versions":["zvv1"],"sync_enabled":true,)"
                  R"("limits":{},"auth":{"token_alg":"ES256","issuer":")" +
                      kRegistry + R"(","audience":")" + kVault +
                      R"(","proof_header":"ZVV-Proof","idempotency_header":"Idempotency-Key"}})")});
  auto m = rig.client->Meta(ctx::Context::Background());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Issuer, kRegistry);
  EXPECT_EQ(rig.http.requests[0].url, kVault + "/v1/meta");
  // Meta goes out without fetching a token, unlike the calls made through Do.
  EXPECT_TRUE(rig.tokens->scopes.empty());
}

}  // namespace
}  // namespace zv::zvvhttp
