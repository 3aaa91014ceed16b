/*
 * Feeds ParseMeta JSON bodies and checks the parsed fields or the exact error. Doc builds a good
 * document, and a failing case replaces the parts it needs to. ParseMeta also takes the audience
 * and issuer the caller expects and compares them with the document's own. Failures come in three
 * kinds: malformed response, unsupported protocol and wrong origin.
 */
#include "runtime/zvvhttp/meta.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors/error.h"

namespace zv::zvvhttp {
namespace {

// Doc writes this audience and the issuer below into the document, and the tests pass the same two
// as the expected values, so they agree unless a case changes one.
const std::string kAudience = "https://vault.example.com";
const std::string kIssuer = "https://registry.example.com";

// A meta document with the parts a case changes given as text.
std::string Doc(
    const std::string& versions = R"("protocol_versions":["zvv0","zvv1"],)",
    const std::string& limits = R"({"max_item_bytes":65536,"max_batch":9007199254740991})",
    const std::string& auth_extra = R"(,"idempotency_header":"Idempotency-Key")",
    const std::string& alg = "ES256", const std::string& audience = kAudience) {
  // versions ends with its own comma and auth_extra begins with one, so an empty string drops the
  // member and still leaves valid JSON. limits is a bare value, which lets a case pass null.
  // future_member is there to show that a member the parser does not know is ignored.
  return R"({"version":"2026.12.1",)" + versions + R"("sync_enabled":true,"limits":)" + limits +
         R"(,"auth":{"token_alg":")" + alg + R"(","issuer":")" + kIssuer + R"(","audience":")" +
         audience + R"(","proof_header":"ZVV-Proof")" + auth_extra +
         R"(},"future_member":{"x":[1,2]}})";
}

TEST(ParseMeta, AWellFormedDocument) {
  auto m = ParseMeta(Doc(), kAudience, kIssuer);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "2026.12.1");
  EXPECT_EQ(m->ProtocolVersions, (std::vector<std::string>{"zvv0", "zvv1"}));
  EXPECT_TRUE(m->SyncEnabled);
  EXPECT_EQ(m->Issuer, kIssuer);
  EXPECT_EQ(m->Audience, kAudience);
  // 9007199254740991 is 2^53 - 1, the largest limit accepted; the table below has one more
  // refused. Up to there a double holds every whole number exactly.
  EXPECT_EQ(m->Limits, (std::map<std::string, int64_t>{{"max_batch", 9007199254740991},
                                                       {"max_item_bytes", 65536}}));
}

// A missing protocol list counts as an unsupported protocol, but a list of the wrong type is
// malformed. The algorithm name is case-sensitive. 1e3 equals the whole number 1000 and is still
// refused, so limits must be written as plain digits.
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
  // The kind and the message are checked apart, because several cases share ErrMalformedResponse
  // and only the text tells which check refused them.
  for (const Case& c : cases) {
    auto m = ParseMeta(c.body, kAudience, kIssuer);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_TRUE(errors::Is(m.error(), *c.is)) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m.error().Message(), c.message) << c.name;
  }
  // The issuer is compared byte for byte too.
  auto wrong_issuer = ParseMeta(Doc(), kAudience, kIssuer + "/");
  // The document is the good one; a single trailing slash on the expected issuer is enough to
  // refuse it.
  ASSERT_FALSE(wrong_issuer.ok());
  EXPECT_TRUE(errors::Is(wrong_issuer.error(), ErrWrongVaultOrigin()));
}

}  // namespace
}  // namespace zv::zvvhttp
