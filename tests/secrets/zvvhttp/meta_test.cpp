#include "secrets/zvvhttp/meta.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors/error.h"
#include "support/registry_standin.h"

namespace zv::zvvhttp {
namespace {

const std::string kAudience = "https://vault.example.com";
const std::string kIssuer = "https://registry.example.com";

// A meta document with the parts a case changes given as text.
std::string Doc(
    const std::string& versions = R"("protocol_versions":["zvv0","zvv1"],)",
    const std::string& limits = R"({"max_item_bytes":65536,"max_batch":9007199254740991})",
    const std::string& auth_extra = R"(,"idempotency_header":"Idempotency-Key")",
    const std::string& alg = "ES256", const std::string& audience = kAudience) {
  // versions must end with a comma and auth_extra must start with one, so that passing an empty
  // string removes the member and leaves valid JSON. The unknown future_member is there to show
  // that new members do not break older clients.
  return R"({"version":"2026.12.1",)" + versions + R"("sync_enabled":true,"limits":)" + limits +
         R"(,"auth":{"token_alg":")" + alg + R"(","issuer":")" + kIssuer + R"(","audience":")" +
         audience + R"(","proof_header":"ZVV-Proof")" + auth_extra +
         R"(},"future_member":{"x":[1,2]}})";
}

TEST(ParseMeta, AWellFormedDocument) {
  auto m = ParseMeta(Doc(), kAudience, kIssuer);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "2026.12.1");
  // The server's order is kept. One supported protocol in the list is enough, so the other entry
  // does no harm.
  EXPECT_EQ(m->ProtocolVersions, (std::vector<std::string>{"zvv0", "zvv1"}));
  EXPECT_TRUE(m->SyncEnabled);
  EXPECT_EQ(m->Issuer, kIssuer);
  EXPECT_EQ(m->Audience, kAudience);
  // 9007199254740991 is 2^53 - 1, the largest limit allowed, and has to come through without
  // rounding.
  EXPECT_EQ(m->Limits, (std::map<std::string, int64_t>{{"max_batch", 9007199254740991},
                                                       {"max_item_bytes", 65536}}));
}

// The kind of error depends on the fault. A missing or null required member is malformed, but a
// missing protocol list counts as an unsupported protocol, as does an algorithm in the wrong case.
// Limits must be plain whole numbers from 0 to 2^53 - 1: 1e3 is refused although it equals 1000,
// and 9007199254740992 is one too many.
TEST(ParseMeta, EachFaultHasItsError) {
  struct Case {
    const char* name;
    std::string body;
    const Error* is;
    const char* message;
  } cases[] = {
      {"not json", "{", &ErrMalformedResponse(), "zvvhttp: malformed server response: vault meta"},
      {"a second value after it", Doc() + " {}", &ErrMalformedResponse(),
       "zvvhttp: malformed server response: vault meta"},
      {"not an object", "[]", &ErrMalformedResponse(),
       "zvvhttp: malformed server response: vault meta"},
      {"no idempotency header", Doc(R"("protocol_versions":["zvv1"],)", R"({})", ""),
       &ErrMalformedResponse(),
       "zvvhttp: malformed server response: vault meta is missing required fields"},
      {"a null required member", Doc(R"("protocol_versions":["zvv1"],)", "null"),
       &ErrMalformedResponse(),
       "zvvhttp: malformed server response: vault meta is missing required fields"},
      {"a member of another type", Doc(R"("protocol_versions":"zvv1",)"), &ErrMalformedResponse(),
       "zvvhttp: malformed server response: vault meta"},
      {"no protocol list", Doc(""), &ErrUnsupportedProtocol(),
       "zvvhttp: vault server does not support this client's protocol"},
      {"other protocols only", Doc(R"("protocol_versions":["zvv2"],)"), &ErrUnsupportedProtocol(),
       "zvvhttp: vault server does not support this client's protocol"},
      {"lower-case algorithm",
       Doc(R"("protocol_versions":["zvv1"],)", "{}", R"(,"idempotency_header":"Idempotency-Key")",
           "es256"),
       &ErrUnsupportedProtocol(), "zvvhttp: vault server does not support this client's protocol"},
      {"another audience",
       Doc(R"("protocol_versions":["zvv1"],)", "{}", R"(,"idempotency_header":"Idempotency-Key")",
           "ES256", "https://other.example.com"),
       &ErrWrongVaultOrigin(), "zvvhttp: vault server does not serve the expected origin"},
      {"a fractional limit", Doc(R"("protocol_versions":["zvv1"],)", R"({"a":1.5})"),
       &ErrMalformedResponse(), "zvvhttp: malformed server response: vault meta limits"},
      {"a negative limit", Doc(R"("protocol_versions":["zvv1"],)", R"({"a":-1})"),
       &ErrMalformedResponse(), "zvvhttp: malformed server response: vault meta limits"},
      {"a limit past 2^53 - 1",
       Doc(R"("protocol_versions":["zvv1"],)", R"({"a":9007199254740992})"),
       &ErrMalformedResponse(), "zvvhttp: malformed server response: vault meta limits"},
      {"an exponent", Doc(R"("protocol_versions":["zvv1"],)", R"({"a":1e3})"),
       &ErrMalformedResponse(), "zvvhttp: malformed server response: vault meta limits"},
  };
  for (const Case& c : cases) {
    auto m = ParseMeta(c.body, kAudience, kIssuer);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_TRUE(errors::Is(m.error(), *c.is)) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m.error().Message(), c.message) << c.name;
  }
  // The issuer is compared byte for byte too.
  auto wrong_issuer = ParseMeta(Doc(), kAudience, kIssuer + "/");
  ASSERT_FALSE(wrong_issuer.ok());
  EXPECT_TRUE(errors::Is(wrong_issuer.error(), ErrWrongVaultOrigin()));
}

using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

// With raw set, the body is the complete HTTP response, status line and headers included, and
// status is left at 0 by its caller.
StandinResponse Answer(int status, std::string body, bool raw = false) {
  StandinResponse r;
  r.status = status;
  r.body = std::move(body);
  r.raw = raw;
  return r;
}

TEST(FetchMeta, AsksTheVaultOriginAndReadsItsAnswer) {
  std::string served;
  RegistryStandin vault([&](const StandinRequest&) { return Answer(200, served); });
  // The stand-in's origin is the expected audience: the document names it.
  const std::string origin = vault.url();
  served = Doc(R"("protocol_versions":["zvv1"],)", R"({"max_item_bytes":65536})",
               R"(,"idempotency_header":"Idempotency-Key")", "ES256", origin);
  const ctx::Context bg = ctx::Context::Background();
  // Blanks and a trailing slash around the vault origin are tolerated: the path that arrives is
  // still exactly /v1/meta.
  auto m = FetchMeta(bg, {}, " " + origin + "/ ", origin, kIssuer);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Audience, origin);
  EXPECT_EQ(m->Limits.at("max_item_bytes"), 65536);
  ASSERT_EQ(vault.requests().size(), 1u);
  const StandinRequest req = vault.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/meta");
  EXPECT_EQ(req.Header("accept"), "application/json");
  // The document is fetched before the server has been checked, so the request must carry neither
  // a token nor a proof.
  EXPECT_EQ(req.Header("authorization"), "");
  EXPECT_EQ(req.Header("zvv-proof"), "");

  // A document at the cap is read; one byte more is refused.
  served = Doc(R"("protocol_versions":["zvv1"],)", "{}",
               R"(,"idempotency_header":"Idempotency-Key")", "ES256", origin);
  // Trailing spaces are valid JSON whitespace, so padding reaches the cap without changing the
  // content. The subtraction is unsigned and relies on the document being shorter than the cap.
  served += std::string(kMaxMetaBytes - served.size(), ' ');
  EXPECT_TRUE(FetchMeta(bg, {}, origin, origin, kIssuer).ok());
  served += " ";
  auto big = FetchMeta(bg, {}, origin, origin, kIssuer);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(),
            "zvvhttp: malformed server response: response larger than 65536 bytes");
}

TEST(FetchMeta, RefusalsRedirectsAndUnreachableServices) {
  StandinResponse next;
  RegistryStandin vault([&](const StandinRequest&) { return next; });
  const std::string origin = vault.url();
  const ctx::Context bg = ctx::Context::Background();

  next = Answer(503, R"({"error":{"code":"internal","message":"down for maintenance"}})");
  auto down = FetchMeta(bg, {}, origin, origin, kIssuer);
  ASSERT_FALSE(down.ok());
  const APIError* api = AsAPIError(down.error());
  ASSERT_NE(api, nullptr) << down.error().Message();
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(api->Code, "internal");
  // MemberRead stays false for this request, so a 403 here would not be read as the device having
  // been removed.
  EXPECT_FALSE(api->MemberRead);
  EXPECT_EQ(ReasonOf(down.error()), "busy");

  // The answer is written out raw to give full control over the redirect's headers.
  next = Answer(0,
                "HTTP/1.1 302 Found\r\nLocation: "
                "https://elsewhere.example.com/v1/meta\r\nContent-Length: 0\r\n\r\n",
                true);
  auto moved = FetchMeta(bg, {}, origin, origin, kIssuer);
  ASSERT_FALSE(moved.ok());
  api = AsAPIError(moved.error());
  ASSERT_NE(api, nullptr) << moved.error().Message();
  // Getting the 302 itself back as an API error shows that the redirect was not followed. The two
  // requests counted below are the 503 and this one.
  EXPECT_EQ(api->Status, 302);
  EXPECT_EQ(api->Code, "unrecognized");
  EXPECT_EQ(vault.requests().size(), 2u) << "the redirect is not followed";

  vault.Stop();
  auto gone = FetchMeta(bg, {}, origin, origin, kIssuer);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(errors::Is(gone.error(), ErrServerUnreachable())) << gone.error().Message();
  // The tail of the message is the system's own connection error, so only the prefix is compared.
  EXPECT_EQ(gone.error().Message().rfind("zvvhttp: server unreachable: vault meta: ", 0), 0u);
  EXPECT_EQ(ReasonOf(gone.error()), "offline");
}

TEST(FetchMeta, OriginsAreCheckedBeforeAnythingIsSent) {
  int asked = 0;
  // Counts calls instead of using the network, so a request sent before the checks finish shows up
  // in asked.
  const HTTPDo count = [&](const ctx::Context&, const httpx::Request&) -> Result<httpx::Response> {
    ++asked;
    return httpx::Response{};
  };
  struct Case {
    const char *vault, *audience, *issuer, *message;
  } cases[] = {
      {"http://vault.example.com", "https://vault.example.com", "https://registry.example.com",
       "zvvhttp: vault origin: zvvhttp: invalid origin"},
      {"https://vault.example.com", "https://vault.example.com/x", "https://registry.example.com",
       "zvvhttp: token audience: zvvhttp: invalid origin"},
      {"https://vault.example.com", "https://vault.example.com", "ftp://registry.example.com",
       "zvvhttp: token issuer: zvvhttp: invalid origin"},
  };
  // Each row spoils one of the three origins: a plain http vault, an audience with a path, an
  // issuer with the ftp scheme. The prefix says which one failed, while the sentinel stays the
  // same.
  for (const Case& c : cases) {
    auto m = FetchMeta(ctx::Context::Background(), count, c.vault, c.audience, c.issuer);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(errors::Is(m.error(), ErrInvalidOrigin()));
    EXPECT_EQ(m.error().Message(), c.message);
  }
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace zv::zvvhttp
