/*
 * Runs the HTTP transport against scripted answers and checks the helpers that read what a vault
 * sends back. The transport tests build an HTTPRig, make calls through its client and then inspect
 * the recorded requests, so both the result and what was really sent are covered. The other tests
 * need no rig: they feed bodies, protocol objects and API errors straight to the parsing and
 * lookup functions. Failed parses are checked by exact message and by the malformed-response error
 * they must still match.
 */
#include "secrets/secretsync/transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "secrets/zvvhttp/vault_fakes.h"

namespace zv::secretsync {
namespace {

using namespace zvvhttp::testfakes;  // NOLINT

const std::string kVault = "https://vault.example.com";
const std::string kRegistry = "https://registry.example.com";

// Each test lists its answers up front, and http keeps the requests it received for the checks
// afterwards. Since http is declared before tr, the transport is destroyed first and never
// outlives the fake it sends through.
struct HTTPRig {
  std::string seed = Seed();
  ScriptedHTTP http;
  std::unique_ptr<HttpTransport> tr;

  explicit HTTPRig(std::vector<Scripted> answers) : http(std::move(answers)) {
    auto tokens = std::make_shared<CountingTokens>(kVault, kRegistry);
    // The device ID is derived from the same seed the client is given, so the two belong together.
    auto c = zvvhttp::Client::New(kVault, "", tokens, seed, DeviceIDOf(seed), http.Do(), 0);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    tr = std::make_unique<HttpTransport>(*c);
  }
};

TEST(SyncTransport, HTTPSendsTheIdempotencyKeyOnlyWhenGiven) {
  HTTPRig rig({Answer(200, R"({"items":[]})"), Answer(200, "{}")});
  const auto bg = ctx::Context::Background();

  // The last argument is the idempotency key; empty means none. The header must then be absent
  // altogether, which is why the check below counts headers instead of comparing a value.
  auto got = rig.tr->Do(bg, "GET", "/v1/vaults/abc/changes?cursor=0", "", "vault:read", "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Body, R"({"items":[]})");
  auto put =
      rig.tr->Do(bg, "PUT", "/v1/vaults/abc/items/x", R"({"a":1})", "vault:write", "item.Zm9vYmFy");
  ASSERT_TRUE(put.ok()) << put.error().Message();

  ASSERT_EQ(rig.http.requests.size(), 2u);
  EXPECT_EQ(rig.http.requests[0].method, "GET");
  // The path is appended to the vault origin with its query string intact.
  EXPECT_EQ(rig.http.requests[0].url, kVault + "/v1/vaults/abc/changes?cursor=0");
  EXPECT_EQ(HeaderCount(rig.http.requests[0], "Idempotency-Key"), 0);
  EXPECT_EQ(rig.http.requests[1].method, "PUT");
  EXPECT_EQ(HeaderOf(rig.http.requests[1], "Idempotency-Key"), "item.Zm9vYmFy");
  EXPECT_EQ(rig.http.requests[1].body, R"({"a":1})");
}

TEST(SyncTransport, HTTPPassesRefusalsAndClientChecksThrough) {
  HTTPRig rig({Answer(409, R"({"error":{"code":"conflict","message":"taken"}})")});
  const auto bg = ctx::Context::Background();

  auto refused = rig.tr->Do(bg, "PUT", "/v1/vaults/abc/items/x", "{}", "vault:write", "item.k");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(HasCode(refused.error(), "conflict"));
  // The code is compared whole: a prefix of "conflict" does not match.
  EXPECT_FALSE(HasCode(refused.error(), "conflic"));

  // A mutation without a key never leaves the device.
  auto unkeyed = rig.tr->Do(bg, "POST", "/v1/vaults/abc/audit", "{}", "vault:write", "");
  ASSERT_FALSE(unkeyed.ok());
  EXPECT_TRUE(errors::Is(unkeyed.error(), zvvhttp::ErrNotSent()));
  // The one request is the refused PUT. A count of two would mean the POST had gone out before its
  // missing key was noticed.
  EXPECT_EQ(rig.http.requests.size(), 1u);
}

TEST(SyncTransport, HTTPMetaIsTheClientsMeta) {
  // Issuer and audience are spliced in from the same two origins that the rig gives its tokens.
  HTTPRig rig({Answer(
      200, R"({"version":"7","protocol_versions":["zvv1"],"sync_enabled":true,)"
           R"("limits":{"changes_page_max":50},"auth":{"token_alg":"ES256","issuer":")" +
               kRegistry + R"(","audience":")" + kVault +
               R"(","proof_header":"ZVV-Proof","idempotency_header":"Idempotency-Key"}})")});
  auto m = rig.tr->Meta(ctx::Context::Background());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "7");
  EXPECT_TRUE(m->SyncEnabled);
  EXPECT_EQ(m->Limits.at("changes_page_max"), 50);
  EXPECT_EQ(rig.http.requests[0].url, kVault + "/v1/meta");
}

TEST(SyncTransport, DecodeBodyTakesExactlyOneValue) {
  // Whitespace may follow the value, but anything else counts as trailing data, even a single
  // stray brace. Empty, cut off and non-JSON bodies share the other message, because no first
  // value could be read from them.
  struct Case {
    const char* body;
    const char* message;  // empty: decodes
  } cases[] = {
      {"{}", ""},
      {"{} \n\t ", ""},
      {R"( {"a":[1,2],"b":null} )", ""},
      {"{}{}", "zvvhttp: malformed server response: trailing data in vault response"},
      {"{}}", "zvvhttp: malformed server response: trailing data in vault response"},
      {"", "zvvhttp: malformed server response: vault response does not parse"},
      {R"({"a":)", "zvvhttp: malformed server response: vault response does not parse"},
      {"<html>", "zvvhttp: malformed server response: vault response does not parse"},
  };
  for (const auto& c : cases) {
    auto v = DecodeBody(c.body);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(v.ok()) << c.body << ": " << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.body;
    EXPECT_EQ(v.error().Message(), c.message) << c.body;
    EXPECT_TRUE(errors::Is(v.error(), zvvhttp::ErrMalformedResponse())) << c.body;
  }
  // A field the caller does not know is kept and can be read; it does not make the body fail.
  auto v = DecodeBody(R"({"log_seq":12,"extra":"ignored"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->GetString("extra"), "ignored");
}

TEST(SyncTransport, ParseValueIsStrict) {
  // Stricter than DecodeBody: a repeated key, a fraction and a byte that is not valid UTF-8 are
  // refused as well. A second value gets the general parse message here, not the one about
  // trailing data, and only empty input has a message of its own.
  struct Case {
    const char* raw;
    const char* message;  // empty: parses
  } cases[] = {
      {R"({"a":1,"b":"x"})", ""},
      {"", "zvvhttp: malformed server response: missing protocol object"},
      {R"({"a":1,"a":2})", "zvvhttp: malformed server response: protocol object does not parse"},
      {R"({"a":1.5})", "zvvhttp: malformed server response: protocol object does not parse"},
      {"{} {}", "zvvhttp: malformed server response: protocol object does not parse"},
      {"\"\xff\"", "zvvhttp: malformed server response: protocol object does not parse"},
  };
  for (const auto& c : cases) {
    auto v = ParseValue(c.raw);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(v.ok()) << c.raw << ": " << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.raw;
    EXPECT_EQ(v.error().Message(), c.message) << c.raw;
    EXPECT_TRUE(errors::Is(v.error(), zvvhttp::ErrMalformedResponse())) << c.raw;
  }
}

TEST(SyncTransport, HasCodeLooksThroughWrapping) {
  zvvhttp::APIError api;
  api.Status = 403;
  api.Code = "forbidden";
  Error plain = zvvhttp::APIErrorValue(api);
  Error wrapped = Errorf("secretsync: pull: {}", plain);
  EXPECT_TRUE(HasCode(plain, "forbidden"));
  EXPECT_TRUE(HasCode(wrapped, "forbidden"));
  // Case matters in the comparison.
  EXPECT_FALSE(HasCode(wrapped, "Forbidden"));
  // The code is taken from the API error, not from the text: an ordinary error whose message is
  // the same word does not match. The empty error on the next line gives false too.
  EXPECT_FALSE(HasCode(Error::New("forbidden"), "forbidden"));
  EXPECT_FALSE(HasCode(Error(), "forbidden"));
}

TEST(SyncTransport, ExtraIntTakesOnlyProtocolIntegers) {
  zvvhttp::APIError api;
  api.Extra["zero"] = json::Value(0);
  // This is 2^53 - 1, the largest value accepted; the next entry is one higher and is refused.
  api.Extra["max"] = json::Value::NumberLiteral("9007199254740991");
  api.Extra["over"] = json::Value::NumberLiteral("9007199254740992");
  api.Extra["negative"] = json::Value(-1);
  // This is a JSON number written as a literal, so it yields 12. The "string" entry below holds
  // the same digits as a JSON string and yields nothing.
  api.Extra["text_number"] = json::Value::NumberLiteral("12");
  api.Extra["fraction"] = json::Value::NumberLiteral("1.5");
  // Too large even for int64_t, so it must come back as no value, not as a wrapped or clipped one.
  api.Extra["huge"] = json::Value::NumberLiteral("123456789012345678901234567890");
  api.Extra["string"] = json::Value("12");
  api.Extra["bool"] = json::Value(true);
  struct Case {
    const char* name;
    std::optional<int64_t> want;
  } cases[] = {
      {"zero", 0},
      {"max", 9007199254740991},
      {"over", std::nullopt},
      {"negative", std::nullopt},
      {"text_number", 12},
      {"fraction", std::nullopt},
      {"huge", std::nullopt},
      {"string", std::nullopt},
      {"bool", std::nullopt},
      {"missing", std::nullopt},
  };
  // Zero is a real result and differs from nullopt, which stands for a refused value as well as
  // for a name that is not in Extra.
  for (const auto& c : cases) EXPECT_EQ(ExtraInt(api, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace zv::secretsync
