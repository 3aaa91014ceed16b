#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact_env.h"
#include "platform/diagnostics/internal.h"
#include "platform/diagnostics/redact.h"

namespace zv::diagnostics {
namespace {

const std::string kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string k43(43, 'A');
const std::string k48(48, 'b');
// Alphanumeric runs of the lengths the service key shapes use.
const std::string kAlnum24 = "4eC39HqLyjWDarjtT1zdp7dc";
const std::string kAlnum36 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";

struct Case {
  const char* name;
  std::string in;
  std::string want;
  Counts counts;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SecretRules : public ::testing::TestWithParam<Case> {};

TEST_P(SecretRules, MasksAndCounts) {
  const Case& c = GetParam();
  RedactionResult r = RedactSecretsWithCounts(c.in);
  EXPECT_EQ(r.text, c.want);
  EXPECT_EQ(r.counts, c.counts);
  EXPECT_EQ(RedactSecrets(c.in), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretRules,
    ::testing::Values(
        Case{"Empty", "", "", {}},
        Case{"NothingToMask", "build ok in 3.2s", "build ok in 3.2s", {}},
        Case{"Bearer", "Authorization: Bearer abc.def-123/x=", "Authorization: Bearer [redacted]",
             {{"bearer_token", 1}}},
        Case{"BearerKeepsHeaderCase", "AUTHORIZATION:bearer   tok123, next",
             "AUTHORIZATION:bearer   [redacted], next", {{"bearer_token", 1}}},
        Case{"AssignmentEightChars", "api_key=abcdefgh", "api_key=[redacted]",
             {{"secret_assignment", 1}}},
        Case{"AssignmentSevenCharsStays", "client_secret: abcdefg", "client_secret: abcdefg", {}},
        Case{"AssignmentQualifiedKey", "x-api-key = 0123456789abcdef;",
             "x-api-key = [redacted];", {{"secret_assignment", 1}}},
        Case{"AssignmentSingleQuotes", "password='hunter2hunter2' ok",
             "password=\"[redacted]\" ok", {{"secret_assignment", 1}}},
        Case{"AssignmentJSONMember", R"({"refresh_token": "r1-abcdefghij", "n": 2})",
             R"({"refresh_token": "[redacted]", "n": 2})", {{"secret_assignment", 1}}},
        Case{"AssignmentTwice", "token=aaaaaaaaaa pwd:bbbbbbbbbb",
             "token=[redacted] pwd:[redacted]", {{"secret_assignment", 2}}},
        Case{"AssignmentKeyInsideWordStays", "mytokenizer=abcdefghijk",
             "mytokenizer=abcdefghijk", {}},
        Case{"ProductAPIKey", "use zvk_AbC123_-x9 now", "use zvk_[redacted] now",
             {{"zolvane_api_key", 1}}},
        Case{"RefreshTokenAlone", "rt zvrt_" + k43 + " end", "rt [redacted-zolvane-credential] end",
             {{"zolvane_credential", 1}}},
        Case{"RefreshTokenAtEnd", "zvrt_" + k43, "[redacted-zolvane-credential]",
             {{"zolvane_credential", 1}}},
        Case{"RefreshTokenGluedToLetterStays", "zvrt_" + k43 + "x", "zvrt_" + k43 + "x", {}},
        Case{"RefreshTokenGluedToDashStays", "zvrt_" + k43 + "-", "zvrt_" + k43 + "-", {}},
        Case{"RefreshTokenAfterWordStays", "xzvrt_" + k43, "xzvrt_" + k43, {}},
        Case{"DeviceToken", "(zvds_" + k48 + ")", "([redacted-zolvane-credential])",
             {{"zolvane_credential", 1}}},
        Case{"CLITokenIsCredentialNotJWT", "cli zvcli_" + kJWT, "cli [redacted-zolvane-credential]",
             {{"zolvane_credential", 1}}},
        Case{"JWT", "id " + kJWT + " seen", "id [redacted-jwt] seen", {{"jwt", 1}}},
        Case{"URLToken", "GET https://dl.example/a?x=1&download_token=Zz9&y=1 200",
             "GET https://dl.example/a?x=1&download_token=[redacted]&y=1 200", {{"url_token", 1}}},
        // A long value is an assignment already; the query rule leaves it.
        Case{"URLTokenLongValue", "GET /a?artifact_token=0123456789abcdef",
             "GET /a?artifact_token=[redacted]", {{"secret_assignment", 1}}},
        Case{"GitHubClassic", "t ghp_0123456789abcdefghijABCDEFGHIJklmnop",
             "t [redacted-github-token]", {{"github_token", 1}}},
        Case{"GitHubFineGrained", "github_pat_11ABCDEFG0_abcdefghijklmnop123",
             "[redacted-github-token]", {{"github_token", 1}}},
        Case{"GitHubTooShortStays", "ghp_short123", "ghp_short123", {}},
        Case{"ProviderKey", "key sk-ant-api03-AbCdEfGhIjKlMnOp_q", "key sk-[redacted]",
             {{"llm_api_key", 1}}},
        Case{"ProviderProjectKey", "sk-proj-abcdefghijklmnop1234", "sk-[redacted]",
             {{"llm_api_key", 1}}},
        Case{"ProviderKeyInsideWordStays", "task-abcdefghijklmnopqrstu",
             "task-abcdefghijklmnopqrstu", {}},
        Case{"Slack", "xoxb-123456789012-abcdefghijkl", "xox[redacted]", {{"slack_token", 1}}},
        Case{"AWS", "id=AKIAIOSFODNN7EXAMPLE.", "id=[redacted-aws-access-key].",
             {{"aws_access_key", 1}}},
        Case{"AWSSeventeenStays", "ASIAIOSFODNN7EXAMPLEX", "ASIAIOSFODNN7EXAMPLEX", {}},
        Case{"Google", "AIzaSyA-1234567890abcdefghij", "AIza[redacted]", {{"google_api_key", 1}}},
        Case{"StripeSecret", "charge with sk_live_" + kAlnum24 + " now",
             "charge with [redacted-stripe-key] now", {{"stripe_key", 1}}},
        Case{"StripeRestrictedAndTest", "rk_live_" + kAlnum24 + ",sk_test_" + kAlnum24,
             "[redacted-stripe-key],[redacted-stripe-key]", {{"stripe_key", 2}}},
        Case{"StripeWebhookSecret", "whsec_" + kAlnum36, "[redacted-stripe-key]", {{"stripe_key", 1}}},
        Case{"StripeInsideWordStays", "task_live_" + kAlnum24, "task_live_" + kAlnum24, {}},
        Case{"Npm", "npm token npm_" + kAlnum36 + ".", "npm token [redacted-npm-token].",
             {{"npm_token", 1}}},
        Case{"NpmConfigVariableStays", "npm_config_cache=/tmp/npm", "npm_config_cache=/tmp/npm", {}},
        Case{"PyPI", "pypi-AgEIcHlwaS5vcmc" + kAlnum36 + kAlnum24 + "_-x", "[redacted-pypi-token]",
             {{"pypi_token", 1}}},
        Case{"Docker", "login -p dckr_pat_" + kAlnum36, "login -p [redacted-docker-token]",
             {{"docker_token", 1}}},
        Case{"GitLab", "glpat-" + kAlnum24, "[redacted-gitlab-token]", {{"gitlab_token", 1}}},
        Case{"HuggingFace", "hf_" + kAlnum36, "[redacted-huggingface-token]",
             {{"huggingface_token", 1}}},
        Case{"SendGrid", "SG." + kAlnum24.substr(0, 22) + "." + kAlnum36 + "1234567",
             "[redacted-sendgrid-key]", {{"sendgrid_key", 1}}},
        Case{"PrivateKeys",
             "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK\n-----END RSA PRIVATE KEY-----\n"
             "mid\n-----BEGIN PRIVATE KEY-----\nxyz\n-----END PRIVATE KEY-----\nz",
             "a\n[redacted-private-key]\nmid\n[redacted-private-key]\nz", {{"private_key", 2}}},
        Case{"PublicKeyStays", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
             "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", {}},
        Case{"URLCredentials", "git clone https://user:pa55w0rd@git.example/x.git",
             "git clone https://[redacted]@git.example/x.git", {{"basic_auth_url", 1}}},
        Case{"EmailKeptByDefault", "mail dev@example.com", "mail dev@example.com", {}},
        Case{"AssignmentBeforeJWT", "token=" + kJWT, "token=[redacted]",
             {{"secret_assignment", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedactSecrets, EmailsOnlyWhenAsked) {
  RedactionOptions o;
  o.RedactEmails = true;
  RedactionResult r = RedactSecretsWithCounts("from dev@example.com and a.b+c@mail.example.org", o);
  EXPECT_EQ(r.text, "from [redacted-email] and [redacted-email]");
  EXPECT_EQ(r.counts, (Counts{{"email", 2}}));
}

TEST(RedactSecrets, PathsOnWithNothingPathLikeCountsZero) {
  testing::RootEnv env;
  RedactionOptions o;
  o.RedactPaths = true;
  RedactionResult r = RedactSecretsWithCounts("nothing here", o);
  EXPECT_EQ(r.text, "nothing here");
  EXPECT_EQ(r.counts, (Counts{{"local_path", 0}}));
  EXPECT_EQ(RedactSecretsWithCounts("", o).counts, (Counts{{"local_path", 0}}));
}

// A value redactor that knows one secret.
class OneSecret : public DynamicRedactor {
 public:
  OneSecret(std::string value, std::string name) : value_(std::move(value)), name_(name) {}
  CountedText RedactCounted(std::string_view text) const override {
    CountedText r;
    r.text = strutil::ReplaceAll(text, value_, "[redacted:secret:" + name_ + "]");
    for (size_t p = text.find(value_); p != std::string_view::npos;
         p = text.find(value_, p + value_.size())) {
      ++r.count;
    }
    return r;
  }

 private:
  std::string value_, name_;
};

TEST(RedactSecrets, DynamicMarkersStayVerbatim) {
  RedactionOptions o;
  o.Dynamic = std::make_shared<OneSecret>("s3cr3t-v4lue", "DATABASE_PASSWORD");
  RedactionResult r = RedactSecretsWithCounts(
      "db s3cr3t-v4lue then token=abcdefghij and again s3cr3t-v4lue", o);
  // "secret:DATABASE_PASSWORD" would otherwise look like an assignment.
  EXPECT_EQ(r.text,
            "db [redacted:secret:DATABASE_PASSWORD] then token=[redacted] and again "
            "[redacted:secret:DATABASE_PASSWORD]");
  EXPECT_EQ(r.counts, (Counts{{"resolved_secret", 2}, {"secret_assignment", 1}}));
}

TEST(RedactSecrets, MarkersWrittenByOthersStayVerbatim) {
  const std::string in =
      "x [redacted:secret:LONG_SECRET_NAME][redacted:secret:API_TOKEN_2:partial] "
      "password: abcdefghij";
  RedactionResult r = RedactSecretsWithCounts(in);
  EXPECT_EQ(r.text,
            "x [redacted:secret:LONG_SECRET_NAME][redacted:secret:API_TOKEN_2:partial] "
            "password: [redacted]");
  EXPECT_EQ(r.counts, (Counts{{"secret_assignment", 1}}));
}

TEST(RedactSecrets, DynamicWithoutMatchesAddsNoCounter) {
  RedactionOptions o;
  o.Dynamic = std::make_shared<OneSecret>("absent-value", "X");
  EXPECT_EQ(RedactSecretsWithCounts("plain", o).counts, Counts{});
}

class Throwing : public DynamicRedactor {
 public:
  CountedText RedactCounted(std::string_view) const override { throw std::runtime_error("x"); }
};

TEST(RedactSecrets, ThrowingDynamicRedactorStillRunsTheRules) {
  RedactionOptions o;
  o.Dynamic = std::make_shared<Throwing>();
  RedactionResult r = RedactSecretsWithCounts("token=abcdefghij", o);
  EXPECT_EQ(r.text, "token=[redacted]");
  EXPECT_EQ(r.counts, (Counts{{"secret_assignment", 1}}));
}

TEST(RedactSecrets, JSONStaysValid) {
  const std::string in = R"({"headers":"Authorization: Bearer abc123","api_key":"k-0123456789",)"
                         R"("url":"https://u:p4ssw0rd@h.example/?token=t0k","jwt":")" +
                         kJWT + R"(","key":"-----BEGIN EC PRIVATE KEY-----\nAAA\n-----END EC )"
                                R"(PRIVATE KEY-----","aws":["AKIAIOSFODNN7EXAMPLE"]})";
  ASSERT_TRUE(json::Decode(in).ok());
  RedactionResult r = RedactSecretsWithCounts(in);
  auto v = json::Decode(r.text);
  ASSERT_TRUE(v.ok()) << r.text;
  EXPECT_EQ(v->GetString("headers"), "Authorization: Bearer [redacted]");
  EXPECT_EQ(v->GetString("api_key"), "[redacted]");
  EXPECT_EQ(v->GetString("url"), "https://[redacted]@h.example/?token=[redacted]");
  EXPECT_EQ(v->GetString("jwt"), "[redacted-jwt]");
  EXPECT_EQ(v->GetString("key"), "[redacted-private-key]");
  EXPECT_EQ(v->Get("aws")->At(0)->as_string(), "[redacted-aws-access-key]");
}

TEST(RedactSecrets, InvalidUTF8InsideTokenIsMaskedWhole) {
  // The bad byte counts as one character of the value, which therefore has
  // 8 or more characters; the bytes outside the value come back unchanged.
  RedactionResult r = RedactSecretsWithCounts("pre\xFE token=abc\xFF" "defgh tail\xC3");
  EXPECT_EQ(r.text, "pre\xFE token=[redacted] tail\xC3");
  EXPECT_EQ(r.counts, (Counts{{"secret_assignment", 1}}));
  EXPECT_EQ(RedactSecrets("Authorization: Bearer ab\x80\x81" "cd rest"),
            "Authorization: Bearer [redacted] rest");
  // Nothing to mask: the text comes back byte for byte.
  EXPECT_EQ(RedactSecrets("odd \xF4\x90\x80\x80 \xED\xA0\x80 bytes"),
            "odd \xF4\x90\x80\x80 \xED\xA0\x80 bytes");
}

TEST(RedactSecrets, InvalidUTF8NextToPrivateUseText) {
  // Text that already uses private-use code points keeps them exactly.
  const std::string pua = "\xF4\x8F\xBA\x80";  // U+10FE80
  EXPECT_EQ(RedactSecrets(pua + " token=\xFF" "abcdefghi " + pua),
            pua + " token=[redacted] " + pua);
}

TEST(RedactSecrets, ConcurrentFirstUse) {
  const std::string in = "Authorization: Bearer abc " + kJWT + " password=abcdefghij";
  const std::string want = "Authorization: Bearer [redacted] [redacted-jwt] password=[redacted]";
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) {
    ts.emplace_back([&, i] { got[i] = RedactSecrets(in); });
  }
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(RedactSecrets, AllPatternsCompile) {
  EXPECT_EQ(internal::PatternErrors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zv::diagnostics
