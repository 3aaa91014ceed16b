/*
 * Checks a client for an HTTP decision service against a local server that returns fixed replies.
 * One test covers the strict reading of the model list, the other the translation of a request
 * into the wire form and of the answer back. Both count the requests the server saw, which shows
 * when the client retried or refused to send.
 */
#include "install/redirezi/redirezi.h"

#include <gtest/gtest.h>

#include <string>

#include "support/registry_standin.h"

namespace zv::redirezi {
namespace {

namespace sd = semanticdecision;
using testing::RegistryStandin;
using testing::StandinRequest;
using testing::StandinResponse;

// Builds a list of n models. last_date is raw JSON placed in the last entry, so the default brings
// its own quotes and "null" gives a JSON null. Models(2, "null") therefore has one good entry
// followed by a bad one.
std::string Models(int n, const std::string& last_date = "\"2026-01-01\"") {
  std::string s = R"({"models":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"name":"r-)" + std::to_string(i) + R"(","description":"d","release_date":)" +
         (i == n - 1 ? last_date : "\"2026-01-01\"") + "}";
  }
  return s + "]}";
}

StandinResponse Body(std::string b) {
  StandinResponse r;
  r.body = std::move(b);
  return r;
}

// Up to 128 models are accepted and 129 are not. One bad entry rejects the whole list: a null
// date, a name with a space, or an unknown field. Each rejection has the reason
// "invalid_response".
TEST(RedireziModels, Cases) {
  struct C {
    std::string body;
    bool ok;
    size_t count;
  } cases[] = {
      {Models(2), true, 2},
      {Models(128), true, 128},
      {Models(129), false, 0},
      {Models(2, "null"), false, 0},
      {R"({"models":null})", false, 0},
      {R"({"models":[{"name":"bad name","description":"d","release_date":"x"}]})", false, 0},
      {R"({"models":[{"name":"a","description":"d","release_date":"x","extra":1}]})", false, 0},
  };
  for (const C& c : cases) {
    RegistryStandin stub([&c](const StandinRequest&) { return Body(c.body); });
    Client client("key-1", nullptr, stub.url());
    Result<std::vector<std::string>> r = client.Models(ctx::Context::Background());
    EXPECT_EQ(r.ok(), c.ok) << c.body.substr(0, 60);
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.count);
    } else {
      EXPECT_EQ(sd::ProviderErrorOf(r.error())->Reason, "invalid_response");
    }
    // Exactly one request, also for rejected replies: a malformed list is not asked for again.
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].method, "GET");
    EXPECT_EQ(stub.requests()[0].path, "/v1/models");
    EXPECT_EQ(stub.requests()[0].Header("content-type"), "application/json");
  }
}

// The question "own-id" travels as "q0" and its type "boolean" as "noul"; the answer comes back
// under "own-id". The reported model is the one in the reply, "r-9", not the requested "r-1".
TEST(RedireziDecide, SendsTheWireFormAndRestores) {
  RegistryStandin stub([](const StandinRequest&) {
    return Body(R"({"model":"r-9","answers":{"q0":{"type":"noul","noul":0.9}},"usage":{"input_tokens":4,"output_tokens":1}})");
  });
  Client client("key-1", nullptr, stub.url());
  sd::Request req{"domain-routing", "facts", {sd::Question{"own-id", "boolean", "Is it?", {{"true", "y"}, {"false", "n"}}, {}}}};
  Result<sd::ProviderResult> r = client.Decide(ctx::Context::Background(), "r-1", req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Model, "r-9");
  EXPECT_EQ(*r->Answers.at("own-id").ProbabilityTrue, 0.9);
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].path, "/v1/systemone");
  // Compared as exact text, so field order matters too: "false" comes before "true" although the
  // request lists them the other way round.
  EXPECT_EQ(stub.requests()[0].body,
            R"({"model":"r-1","state":"facts","questions":{"q0":{"type":"noul","instructions":"Is it?",)"
            R"("criteria":{"false":"n","true":"y"}}}})");
  // The same request fails once the model name is "r-key-1", which contains the client's key
  // "key-1". The request count below stays at one, so the refusal comes before anything is sent.
  EXPECT_EQ(sd::ProviderErrorOf(client.Decide(ctx::Context::Background(), "r-key-1", req).error())->Reason,
            "invalid_request");
  EXPECT_EQ(stub.requests().size(), 1u);
}

}  // namespace
}  // namespace zv::redirezi
