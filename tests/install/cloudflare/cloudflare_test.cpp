#include "install/cloudflare/cloudflare.h"

#include <gtest/gtest.h>

#include <string>

#include "support/registry_standin.h"

namespace zv::cloudflare {
namespace {

namespace sd = semanticdecision;
using testing::RegistryStandin;
using testing::StandinRequest;
using testing::StandinResponse;

// 32 hex digits in both letter cases; a test drops the first one to get an account of 31 that must
// be refused.
const std::string kAccount = "0123456789abcdef0123456789ABCDEF";

sd::Request OneBool() {
  return sd::Request{"domain-routing", "facts", {sd::Question{"b", "boolean", "Is it?", {{"true", "y"}, {"false", "n"}}, {}}}};
}

// The answer is keyed q0 although OneBool names its question b; the completed cases pass with
// exactly this pairing.
std::string Envelope(const std::string& model, const std::string& usage = R"({"input_tokens":3,"output_tokens":2})") {
  return R"({"result":{"model":")" + model + R"(","answers":{"q0":{"type":"noul","noul":0.3}},"usage":)" + usage +
         R"(},"success":true,"errors":[],"messages":[]})";
}

TEST(CloudflareModels, CatalogueWithoutNetwork) {
  const ctx::Context bg = ctx::Context::Background();
  EXPECT_EQ(*Client(kAccount, "t").Models(bg), (std::vector<std::string>{"clef", "clef-flash"}));
  EXPECT_EQ(sd::ProviderErrorOf(Client(kAccount.substr(1), "t").Models(bg).error())->Reason, "provider_unavailable");
  EXPECT_EQ(sd::ProviderErrorOf(Client(kAccount, "").Models(bg).error())->Reason, "provider_unavailable");
}

TEST(CloudflareDecide, Cases) {
  struct C {
    std::string name;
    std::string body;
    std::string reason;  // empty: completed
  } cases[] = {
      {"prefixed model accepted", Envelope("@cf/cloudflare/clef-flash"), ""},
      {"bare model accepted", Envelope("clef-flash"), ""},
      {"another model refused", Envelope("clef"), "invalid_response"},
      {"usage without output tokens", Envelope("clef-flash", R"({"input_tokens":3})"), "invalid_response"},
      {"success false", R"({"result":null,"success":false,"errors":[{"message":"nope"}]})", "provider_unavailable"},
      {"success absent", R"({"result":{}})", "invalid_response"},
      {"result null", R"({"result":null,"success":true})", "invalid_response"},
      {"unknown envelope member", R"({"result":null,"success":true,"debug":1})", "invalid_response"},
  };
  for (const C& c : cases) {
    RegistryStandin stub([&c](const StandinRequest&) {
      StandinResponse r;
      r.body = c.body;
      return r;
    });
    Client client(kAccount, "tok", nullptr, stub.url());
    Result<sd::ProviderResult> r = client.Decide(ctx::Context::Background(), "clef-flash", OneBool());
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      // Prefixed or bare in the reply, the model is reported under the bare name the caller asked
      // for.
      EXPECT_EQ(r->Model, "clef-flash") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(sd::ProviderErrorOf(r.error())->Reason, c.reason) << c.name;
    }
    // One request even when the reply is refused: a bad envelope is not retried.
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].path, "/client/v4/accounts/" + kAccount + "/ai/run/@cf/cloudflare/clef-flash");
    EXPECT_EQ(stub.requests()[0].Header("authorization"), "Bearer tok");
  }
}

TEST(CloudflareDecide, RefusedBeforeAnyCall) {
  RegistryStandin stub([](const StandinRequest&) { return StandinResponse{}; });
  const ctx::Context bg = ctx::Context::Background();
  EXPECT_EQ(sd::ProviderErrorOf(Client(kAccount, "tok", nullptr, stub.url()).Decide(bg, "clef-pro", OneBool()).error())->Reason,
            "invalid_request");
  // A malformed account is invalid_request here, while Models reports it as provider_unavailable.
  EXPECT_EQ(sd::ProviderErrorOf(Client("xyz", "tok", nullptr, stub.url()).Decide(bg, "clef", OneBool()).error())->Reason,
            "invalid_request");
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace zv::cloudflare
