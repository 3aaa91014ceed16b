#include "install/chatcompletions/chatcompletions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/registry_standin.h"

namespace zv::chatcompletions {
namespace {

namespace sd = semanticdecision;
using testing::RegistryStandin;
using testing::StandinRequest;
using testing::StandinResponse;

constexpr const char* kKey = "or-key-0123456789";

sd::Request TwoQuestions() {
  sd::Question pick{"pick", "choice", "Pick <one> & only one.", {{"zeta", "last"}, {"alpha", "first"}, {"beta", "mid"}}, {}};
  sd::Question rate{"rate", "score", "Rate.", {}, {"low", "high"}};
  return sd::Request{"domain-routing", R"({"k":"v"})", {pick, rate}};
}

std::string ChatBody(const std::string& content, const std::string& model = "vendor/served-1") {
  json::Object o{{"id", "x"},
                 {"model", model},
                 {"choices", json::Array{json::Object{{"index", 0}, {"message", json::Object{{"role", "assistant"}, {"content", content}}}}}},
                 {"usage", json::Object{{"prompt_tokens", 30}, {"completion_tokens", 7}, {"total_tokens", 37}}}};
  return json::Compact(o);
}

const char* kReply = R"({"answers":{"q0":{"probabilities":{"o0":0.4,"o1":0.4,"o2":0.2},"confidence":0.7},)"
                     R"("q1":{"probabilities":{"0":0.5,"1":0.5},"confidence":0.6}}})";

StandinResponse Ok(const std::string& body) {
  StandinResponse r;
  r.body = body;
  return r;
}

TEST(ChatCompletions, SystemPromptIsFixed) {
  EXPECT_EQ(SystemPrompt().size(), 811u);
  EXPECT_EQ(std::count(SystemPrompt().begin(), SystemPrompt().end(), '\n'), 5);
  EXPECT_NE(SystemPrompt().back(), '\n');
}

TEST(ChatCompletions, ExactRequestAndDerivedAnswers) {
  RegistryStandin stub([](const StandinRequest&) { return Ok(ChatBody("```json\n" + std::string(kReply) + "\n```")); });
  Client c(stub.url() + "/v1/", kKey, "vendor/model-1");
  EXPECT_EQ(c.Endpoint(), stub.url() + "/v1/chat/completions");
  Result<sd::ProviderResult> r = c.Decide(ctx::Context::Background(), "vendor/model-1", TwoQuestions());
  ASSERT_TRUE(r.ok()) << r.error().Message();

  std::vector<StandinRequest> seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].Header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  Result<json::Value> body = json::Decode(seen[0].body);
  ASSERT_TRUE(body.ok());
  std::vector<std::string> keys;
  for (const json::Member& m : body->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_tokens", "response_format"}));
  EXPECT_EQ(body->GetString("model"), "vendor/model-1");
  EXPECT_EQ(body->Get("max_tokens")->number_text(), "4096");
  EXPECT_EQ(json::Compact(*body->Get("response_format")), R"({"type":"json_object"})");
  const json::Array& messages = body->Get("messages")->as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].GetString("role"), "system");
  EXPECT_EQ(messages[0].GetString("content"), SystemPrompt());
  EXPECT_EQ(messages[1].GetString("role"), "user");
  // The user message is not HTML-escaped; the request record around it is.
  EXPECT_EQ(messages[1].GetString("content"),
            R"({"state":"{\"k\":\"v\"}","questions":{"q0":{"type":"choice","instructions":"Pick <one> & only one.",)"
            R"("criteria":{"o0":"first","o1":"mid","o2":"last"}},"q1":{"type":"score","instructions":"Rate.",)"
            R"("criteria":["low","high"]}}})");
  EXPECT_NE(seen[0].body.find("\\u003cone\\u003e"), std::string::npos);

  // A tie chooses the first option id, which is the smallest criteria key.
  EXPECT_EQ(r->Model, "vendor/served-1");
  EXPECT_EQ(r->Answers.at("pick").Choice, "alpha");
  EXPECT_EQ(*r->Answers.at("rate").Score, 0.5);
  EXPECT_EQ(r->Usage->InputTokens, 30);
  EXPECT_EQ(r->Usage->OutputTokens, 7);
}

TEST(ChatCompletions, ProbabilitiesAreNormalized) {
  const std::string reply = R"({"answers":{"q0":{"probabilities":{"o0":0.1,"o1":0.2,"o2":0.6},"confidence":0.5},)"
                            R"("q1":{"probabilities":{"0":0.3,"1":0.9},"confidence":0.5}}})";
  RegistryStandin stub([&reply](const StandinRequest&) { return Ok(ChatBody(reply)); });
  Client c(stub.url(), kKey, "m-1");
  Result<sd::ProviderResult> r = c.Decide(ctx::Context::Background(), "m-1", TwoQuestions());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& p = r->Answers.at("pick").Probabilities;
  EXPECT_NEAR(p.at("alpha") + p.at("beta") + p.at("zeta"), 1.0, 1e-12);
  EXPECT_NEAR(p.at("zeta"), 0.6 / 0.9, 1e-12);
  EXPECT_EQ(r->Answers.at("pick").Choice, "zeta");
  EXPECT_NEAR(*r->Answers.at("rate").Score, 0.75, 1e-12);
}

TEST(ChatCompletions, RefusedReplies) {
  struct C {
    std::string name;
    std::string body;
    std::string reason;
  } cases[] = {
      {"value above 1",
       ChatBody(R"({"answers":{"q0":{"probabilities":{"o0":1.2,"o1":0,"o2":0},"confidence":0.5},)"
                R"("q1":{"probabilities":{"0":0.5,"1":0.5},"confidence":0.5}}})"),
       "invalid_response"},
      {"member besides answers", ChatBody(std::string(kReply).insert(1, R"("note":"x",)")), "invalid_response"},
      {"answer member besides the three",
       ChatBody(R"({"answers":{"q0":{"probabilities":{"o0":0.4,"o1":0.4,"o2":0.2},"confidence":0.7,"why":"x"},)"
                R"("q1":{"probabilities":{"0":0.5,"1":0.5},"confidence":0.6}}})"),
       "invalid_response"},
      {"missing option", ChatBody(R"({"answers":{"q0":{"probabilities":{"o0":0.5,"o1":0.5},"confidence":0.7},)"
                                  R"("q1":{"probabilities":{"0":0.5,"1":0.5},"confidence":0.6}}})"),
       "invalid_response"},
      {"two choices",
       R"({"model":"m","choices":[{"message":{"content":"{}"}},{"message":{"content":"{}"}}],)"
       R"("usage":{"prompt_tokens":1,"completion_tokens":1}})",
       "invalid_response"},
      {"null content", R"({"model":"m","choices":[{"message":{"content":null}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
       "invalid_response"},
      {"usage lacks completion tokens",
       R"({"model":"m","choices":[{"message":{"content":"{}"}}],"usage":{"prompt_tokens":1}})", "invalid_response"},
      {"bare fence", ChatBody("```"), "invalid_response"},
      {"not JSON at all", "<html>", "invalid_response"},
  };
  for (const C& c : cases) {
    RegistryStandin stub([&c](const StandinRequest&) { return Ok(c.body); });
    Client client(stub.url(), kKey, "m-1");
    Result<sd::ProviderResult> r = client.Decide(ctx::Context::Background(), "m-1", TwoQuestions());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(sd::ProviderErrorOf(r.error())->Reason, c.reason) << c.name;
  }
}

TEST(ChatCompletions, HTTPFailures) {
  struct C {
    int status;
    size_t body;
    std::string reason;
    bool rejected;
  } cases[] = {
      {401, 2, "authentication_failed", false},
      {429, 2, "rate_limited", false},
      {404, 2, "provider_unavailable", true},
      {200, 65537, "response_too_large", false},
  };
  for (const C& c : cases) {
    RegistryStandin stub([&c](const StandinRequest&) {
      StandinResponse r;
      r.status = c.status;
      r.body = std::string(c.body, ' ');
      return r;
    });
    Client client(stub.url(), kKey, "m-1");
    Result<sd::ProviderResult> r = client.Decide(ctx::Context::Background(), "m-1", TwoQuestions());
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(sd::ProviderErrorOf(r.error())->Reason, c.reason) << c.status;
    EXPECT_EQ(sd::ProviderErrorOf(r.error())->Rejected, c.rejected) << c.status;
  }
}

TEST(ChatCompletions, RedirectRefusedTargetUntouched) {
  RegistryStandin target([](const StandinRequest&) { return Ok(ChatBody(kReply)); });
  RegistryStandin stub([&target](const StandinRequest&) {
    StandinResponse r;
    r.status = 302;
    r.headers = {{"Location", target.url() + "/chat/completions"}};
    return r;
  });
  Client client(stub.url(), kKey, "m-1");
  Result<sd::ProviderResult> r = client.Decide(ctx::Context::Background(), "m-1", TwoQuestions());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(sd::ProviderErrorOf(r.error())->Reason, "redirect_refused");
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_TRUE(target.requests().empty());
}

TEST(ChatCompletions, OpenAIEndpointTakesMaxCompletionTokens) {
  RegistryStandin stub([](const StandinRequest&) { return Ok(ChatBody(kReply)); });
  Client client(stub.url() + "/v1", kKey, "m-1", nullptr, stub.url() + "/");
  ASSERT_TRUE(client.Decide(ctx::Context::Background(), "m-1", TwoQuestions()).ok());
  Result<json::Value> body = json::Decode(stub.requests().at(0).body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Get("max_completion_tokens")->number_text(), "4096");
  EXPECT_EQ(body->Get("max_tokens"), nullptr);
}

TEST(ChatCompletions, UntrustedServedModelFallsBackToTheCallsModel) {
  for (const std::string& served : {std::string("x-") + kKey, std::string("has space"), std::string()}) {
    RegistryStandin stub([&served](const StandinRequest&) { return Ok(ChatBody(kReply, served)); });
    Client client(stub.url(), kKey, "m-1");
    Result<sd::ProviderResult> r = client.Decide(ctx::Context::Background(), "m-1", TwoQuestions());
    ASSERT_TRUE(r.ok()) << served;
    EXPECT_EQ(r->Model, "m-1") << served;
  }
}

TEST(ChatCompletions, ModelsAndRefusalsBeforeAnyCall) {
  const ctx::Context bg = ctx::Context::Background();
  auto reason = [](const Error& e) { return sd::ProviderErrorOf(e)->Reason; };
  EXPECT_EQ(*Client("https://api.example.com", kKey, "m-1").Models(bg), std::vector<std::string>{"m-1"});
  EXPECT_TRUE(Client("https://api.example.com", kKey, "bad model").Models(bg)->empty());
  EXPECT_EQ(reason(Client("https://api.example.com", "", "m-1").Models(bg).error()), "provider_unavailable");
  EXPECT_EQ(reason(Client("http://10.0.0.1", kKey, "m-1").Models(bg).error()), "invalid_config");
  ctx::Cancellable gone = ctx::WithCancel(bg);
  gone.cancel();
  EXPECT_EQ(reason(Client("https://api.example.com", kKey, "m-1").Models(gone.ctx).error()), "cancelled");

  EXPECT_EQ(reason(Client("http://10.0.0.1", kKey, "m-1").Decide(bg, "m-1", TwoQuestions()).error()), "invalid_config");
  EXPECT_EQ(reason(Client("https://api.example.com", "", "m-1").Decide(bg, "m-1", TwoQuestions()).error()),
            "invalid_request");
  EXPECT_EQ(reason(Client("https://api.example.com", kKey, "m-1").Decide(bg, std::string("m-") + kKey, TwoQuestions()).error()),
            "invalid_request");
}

TEST(StripFence, Cases) {
  struct C {
    std::string in, out;
  } cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"```{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```", "```"},
      {"``````", ""},
      {"```json {\"a\":1}```", "json {\"a\":1}"},
  };
  for (const C& c : cases) EXPECT_EQ(StripFence(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zv::chatcompletions
