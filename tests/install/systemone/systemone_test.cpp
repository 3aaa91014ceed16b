/*
 * Checks the path a set of questions takes to a model service and back. Encode gives questions and
 * options their own wire ids and returns the option table that Restore later needs to turn answers
 * back into the caller's ids and labels. DecodeResponse and ValidatePayload are tried separately,
 * on literal JSON and on a payload filled to the size limit. The Exchange tests send HTTP requests
 * to a loopback server and compare the error reasons. The small builders at the top supply one
 * matching set of questions and answers that the tests share.
 */
#include "install/systemone/systemone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/registry_standin.h"

namespace zv::systemone {
namespace {

namespace sd = semanticdecision;
using testing::RegistryStandin;
using testing::StandinRequest;
using testing::StandinResponse;

// The options stand out of alphabetical order on purpose: Encode numbers them by sorted label, so
// alpha becomes o0, beta o1 and zeta o2.
sd::Question Choice() {
  return sd::Question{"pick", "choice", "Pick one.", {{"zeta", "last"}, {"alpha", "first"}, {"beta", "middle"}}, {}};
}
sd::Question Bool() { return sd::Question{"flag", "boolean", "Is it?", {{"true", "yes"}, {"false", "no"}}, {}}; }
sd::Question Score() { return sd::Question{"rate", "score", "Rate.", {}, {"low", "mid", "high"}}; }

std::vector<sd::Question> Three() { return {Choice(), Bool(), Score()}; }

// The probabilities are keyed by wire option id and add up to 1, with o2 the largest, so "o2" is
// the choice that agrees with them.
WireAnswer ChoiceWire(std::string choice) {
  WireAnswer a;
  a.Type = "choice";
  a.Choice = std::move(choice);
  a.Confidence = 0.6;
  a.Probabilities = std::map<std::string, std::optional<double>>{{"o0", 0.1}, {"o1", 0.2}, {"o2", 0.7}};
  return a;
}
// Confidence stays unset because Restore refuses a boolean answer that carries one. The wire type
// is "noul" although the question's kind is "boolean".
WireAnswer BoolWire() {
  WireAnswer a;
  a.Type = "noul";
  a.Noul = 0.25;
  return a;
}
// Score has to equal the mean of the probabilities: 0 * 0.0 + 1 * 0.5 + 2 * 0.5 = 1.5. The legend
// repeats the rubric of Score() text by text, under the same positions.
WireAnswer ScoreWire() {
  WireAnswer a;
  a.Type = "score";
  a.Score = 1.5;
  a.Confidence = 0.5;
  a.Probabilities = std::map<std::string, std::optional<double>>{{"0", 0.0}, {"1", 0.5}, {"2", 0.5}};
  a.Legend = std::map<std::string, std::string>{{"0", "low"}, {"1", "mid"}, {"2", "high"}};
  return a;
}
// The ids follow the order of Three(), so reordering either one breaks the pairing.
std::map<std::string, WireAnswer> GoodWire() { return {{"q0", ChoiceWire("o2")}, {"q1", BoolWire()}, {"q2", ScoreWire()}}; }
std::optional<WireUsage> SomeUsage() { return WireUsage{12, 3}; }

TEST(Encode, WireIdsAndOptions) {
  Result<Encoded> e = Encode("m", "domain-routing", "the state", Three());
  ASSERT_TRUE(e.ok());
  // The whole text is compared, so member order counts too. The boolean's criteria come out with
  // false first although Bool() lists true first.
  EXPECT_EQ(EncodeBody(PayloadJSON(e->Payload)),
            R"({"model":"m","state":"the state","questions":{)"
            R"("q0":{"type":"choice","instructions":"Pick one.","criteria":{"o0":"first","o1":"middle","o2":"last"}},)"
            R"("q1":{"type":"noul","instructions":"Is it?","criteria":{"false":"no","true":"yes"}},)"
            R"("q2":{"type":"score","instructions":"Rate.","criteria":["low","mid","high"]}}})");
  // Just the choice question gets an option table; boolean and score answers have no option ids to
  // translate back.
  EXPECT_EQ(e->Options.size(), 1u);
  EXPECT_EQ(e->Options.at("q0"), (std::map<std::string, std::string>{{"o0", "alpha"}, {"o1", "beta"}, {"o2", "zeta"}}));

  // A rubric with a single label is refused while encoding, before there is anything to send.
  sd::Question one_label = Score();
  one_label.Rubric = {"only"};
  Result<Encoded> bad = Encode("m", "c", "s", {one_label});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(sd::ProviderErrorOf(bad.error())->Reason, "invalid_request");
  // A kind that Encode does not know fails with a different reason from the short rubric above.
  sd::Question odd = Bool();
  odd.Kind = "number";
  Result<Encoded> odd_kind = Encode("m", "c", "s", {odd});
  ASSERT_FALSE(odd_kind.ok());
  EXPECT_EQ(sd::ProviderErrorOf(odd_kind.error())->Reason, "invalid_response");
}

TEST(Restore, RekeysAnswersByTheQuestionsOwnIds) {
  Encoded e = *Encode("m", "domain-routing", "s", Three());
  Result<Restored> r = Restore("domain-routing", "s", Three(), e.Options, "m-1", GoodWire(), SomeUsage());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Model, "m-1");
  EXPECT_EQ(r->Usage.InputTokens, 12);
  EXPECT_EQ(r->Usage.OutputTokens, 3);
  ASSERT_EQ(r->Answers.size(), 3u);
  // The wire said o2, which the option table maps to zeta; the probability keys go through the
  // same table.
  EXPECT_EQ(r->Answers.at("pick").Choice, "zeta");
  EXPECT_EQ(r->Answers.at("pick").Probabilities,
            (std::map<std::string, double>{{"alpha", 0.1}, {"beta", 0.2}, {"zeta", 0.7}}));
  EXPECT_EQ(*r->Answers.at("flag").ProbabilityTrue, 0.25);
  EXPECT_EQ(r->Answers.at("rate").Rubric, (std::vector<std::string>{"low", "mid", "high"}));
}

TEST(Restore, RefusesWhatDoesNotFit) {
  Encoded e = *Encode("m", "domain-routing", "s", Three());
  // Every case starts from an answer set that Restore accepts and spoils one thing in it. For
  // example, o7 is added with probability 0.0, so the sum stays 1 and the unknown key is what is
  // wrong. Moving the q2 answer to "rate" keeps three answers but puts one under the question's
  // own id, which is not valid on the wire.
  struct C {
    std::string name;
    std::function<void(std::map<std::string, WireAnswer>&, std::optional<WireUsage>&, std::string&)> change;
  } cases[] = {
      {"legend swaps two texts", [](auto& a, auto&, auto&) { a["q2"].Legend = {{{"0", "mid"}, {"1", "low"}, {"2", "high"}}}; }},
      {"legend one entry too many",
       [](auto& a, auto&, auto&) { (*a["q2"].Legend)["3"] = "extra"; }},
      {"legend missing", [](auto& a, auto&, auto&) { a["q2"].Legend.reset(); }},
      {"boolean with confidence", [](auto& a, auto&, auto&) { a["q1"].Confidence = 0.9; }},
      {"boolean typed score", [](auto& a, auto&, auto&) { a["q1"].Type = "score"; }},
      {"choice not issued", [](auto& a, auto&, auto&) { a["q0"].Choice = "o9"; }},
      {"probability key not issued",
       [](auto& a, auto&, auto&) { (*a["q0"].Probabilities)["o7"] = 0.0; }},
      {"null probability", [](auto& a, auto&, auto&) { (*a["q0"].Probabilities)["o0"] = std::nullopt; }},
      {"choice absent", [](auto& a, auto&, auto&) { a["q0"].Choice.reset(); }},
      {"answer missing", [](auto& a, auto&, auto&) { a.erase("q2"); }},
      {"answer under an own id", [](auto& a, auto&, auto&) { a["rate"] = a["q2"]; a.erase("q2"); }},
      {"usage absent", [](auto&, auto& u, auto&) { u.reset(); }},
      {"output tokens absent", [](auto&, auto& u, auto&) { u->Output.reset(); }},
      {"model with a space", [](auto&, auto&, auto& m) { m = "m 1"; }},
      {"score off its expected value", [](auto& a, auto&, auto&) { a["q2"].Score = 1.0; }},
  };
  for (const C& c : cases) {
    // Fresh copies in each round keep one case's change from leaking into the next.
    auto answers = GoodWire();
    auto usage = SomeUsage();
    std::string model = "m-1";
    c.change(answers, usage, model);
    Result<Restored> r = Restore("domain-routing", "s", Three(), e.Options, model, answers, usage);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(sd::ProviderErrorOf(r.error())->Reason, "invalid_response") << c.name;
  }
}

TEST(DecodeResponse, StrictMembers) {
  // Null usage passes here although Restore refuses absent usage: decoding looks at the shape, and
  // Restore decides whether the content is enough.
  EXPECT_TRUE(DecodeResponse(R"({"model":"m","answers":{"q0":{"type":"noul","noul":0.5}},"usage":null})").ok());
  EXPECT_FALSE(DecodeResponse(R"({"model":"m","answers":{},"usage":null,"extra":1})").ok());
  EXPECT_FALSE(DecodeResponse(R"({"model":"m","answers":{"q0":{"type":"noul","why":"x"}}})").ok());
  EXPECT_FALSE(DecodeResponse(R"({"model":"m","model":"n"})").ok());
  Result<Response> r = DecodeResponse(R"({"model":"m","answers":{},"usage":{"input_tokens":1,"output_tokens":null}})");
  ASSERT_TRUE(r.ok());
  // A null token count decodes to an empty optional, not to zero, so Restore can still tell that
  // it was absent.
  EXPECT_TRUE(r->Usage->Input.has_value());
  EXPECT_FALSE(r->Usage->Output.has_value());
}

TEST(ValidatePayload, ExactBound) {
  const std::vector<sd::Question> qs = {Bool()};
  // ValidatePayload is given no model name, so the body is measured with one of 128 characters and
  // an empty state. What remains of 32768 bytes is then filled with 'a', which takes one byte each
  // in JSON.
  Encoded base = *Encode(std::string(128, 'm'), "domain-routing", "", qs);
  const size_t empty = EncodeBody(PayloadJSON(base.Payload)).size();
  const std::string fits(32768 - empty, 'a');
  // An Error that converts to false means no error, so this is the case that fits.
  EXPECT_FALSE(ValidatePayload("domain-routing", fits, qs));
  Error over = ValidatePayload("domain-routing", fits + "a", qs);
  ASSERT_TRUE(over);
  EXPECT_EQ(sd::ProviderErrorOf(over)->Reason, "wire_request_too_large");
  // The same oversized state passes under this other name, so the bound depends on the first
  // argument.
  EXPECT_FALSE(ValidatePayload("skill-routing-eval", fits + "a", qs));
}

// --- the exchange against a loopback stand-in ---

std::string ReasonOf(const Error& e) {
  // An error that is not a ProviderError gets a "plain:" prefix, so it cannot be mistaken for one
  // of the expected reasons.
  const sd::ProviderError* pe = sd::ProviderErrorOf(e);
  return pe ? pe->Reason : "plain:" + e.Message();
}

TEST(Exchange, StatusesAndLimits) {
  // The body limit is inclusive: 65536 bytes come back, 65537 do not. A 204 counts as a failure
  // although it is a 2xx status. The rejected flag separates 400, 404 and 422 from the other
  // failures that share the reason provider_unavailable.
  struct C {
    int status;
    size_t body_size;
    std::string reason;  // empty: the body comes back
    bool rejected;
  } cases[] = {
      {200, 10, "", false},
      {200, 65536, "", false},
      {200, 65537, "response_too_large", false},
      {204, 0, "provider_unavailable", false},
      {400, 5, "provider_unavailable", true},
      {404, 5, "provider_unavailable", true},
      {422, 5, "provider_unavailable", true},
      {401, 5, "authentication_failed", false},
      {403, 5, "authentication_failed", false},
      {429, 5, "rate_limited", false},
      {500, 5, "provider_unavailable", false},
      {300, 5, "provider_unavailable", false},
      {302, 5, "provider_unavailable", false},  // no Location: nothing to follow
  };
  for (const C& c : cases) {
    RegistryStandin stub([&c](const StandinRequest&) {
      StandinResponse r;
      r.status = c.status;
      r.body = std::string(c.body_size, 'x');
      return r;
    });
    Result<std::string> got = Exchange(ctx::Context::Background(), NewHTTPClient(), "POST", stub.url() + "/p", "k",
                                       json::Value(json::Object{{"a", 1}}), 100, 65536);
    if (c.reason.empty()) {
      ASSERT_TRUE(got.ok()) << c.status << " " << got.error().Message();
      EXPECT_EQ(got->size(), c.body_size);
    } else {
      ASSERT_FALSE(got.ok()) << c.status;
      EXPECT_EQ(ReasonOf(got.error()), c.reason) << c.status;
      EXPECT_EQ(sd::ProviderErrorOf(got.error())->Rejected, c.rejected) << c.status;
    }
  }
}

TEST(Exchange, RedirectIsRefusedAndItsTargetNeverContacted) {
  for (int status : {301, 302, 303, 307, 308}) {
    // The target is declared before the stub because the stub's handler holds a reference to it;
    // destruction runs in reverse, so the stub goes first.
    RegistryStandin target([](const StandinRequest&) { return StandinResponse{}; });
    RegistryStandin stub([&target, status](const StandinRequest&) {
      StandinResponse r;
      r.status = status;
      r.headers = {{"Location", target.url() + "/elsewhere"}};
      return r;
    });
    // There is no body, so a request limit of 0 does not stop the call.
    Result<std::string> got = Exchange(ctx::Context::Background(), NewHTTPClient(), "GET", stub.url() + "/v1/models",
                                       "k", std::nullopt, 0, 65536);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(ReasonOf(got.error()), "redirect_refused") << status;
    // The message is exactly the reason, so the redirect's address does not show up in it.
    EXPECT_EQ(got.error().Message(), "redirect_refused");
    EXPECT_TRUE(target.requests().empty());
  }
}

TEST(Exchange, HeadersBodyAndRequestLimit) {
  RegistryStandin stub([](const StandinRequest&) {
    StandinResponse r;
    r.body = "{}";
    return r;
  });
  ASSERT_TRUE(Exchange(ctx::Context::Background(), NewHTTPClient(), "GET", stub.url() + "/v1/models", "key-1",
                       std::nullopt, 0, 65536)
                  .ok());
  // A body of exactly the limit is sent; one byte more never leaves.
  const json::Value body = json::Object{{"t", "<&>"}};
  // The limit applies to the escaped text. Each of the three characters grows to six bytes, which
  // makes the body 26 bytes long: a limit of 26 lets it through and 25 refuses it.
  const std::string encoded = EncodeBody(body);
  EXPECT_EQ(encoded, R"({"t":"\u003c\u0026\u003e"})");
  ASSERT_TRUE(Exchange(ctx::Context::Background(), NewHTTPClient(), "POST", stub.url() + "/x", "key-2", body,
                       encoded.size(), 65536)
                  .ok());
  Result<std::string> over = Exchange(ctx::Context::Background(), NewHTTPClient(), "POST", stub.url() + "/x", "key-3",
                                      body, encoded.size() - 1, 65536);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(ReasonOf(over.error()), "request_too_large");

  // Three calls were made but two were recorded, which proves that the oversized one was stopped
  // before it reached the server.
  std::vector<StandinRequest> seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer key-1");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, encoded);
}

TEST(Exchange, ContextAndTransportFailures) {
  RegistryStandin stub([](const StandinRequest&) { return StandinResponse{}; });
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  // Cancelling before the call makes the outcome certain, with no race against the server's reply.
  c.cancel();
  Result<std::string> cancelled =
      Exchange(c.ctx, NewHTTPClient(), "GET", stub.url() + "/", "k", std::nullopt, 0, 10);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(ReasonOf(cancelled.error()), "cancelled");
  Result<std::string> bad_url =
      Exchange(ctx::Context::Background(), NewHTTPClient(), "GET", "not a url", "k", std::nullopt, 0, 10);
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error().Message(), "request_failed");
  // A transport that fails says only provider_unavailable.
  HTTPClient failing = NewHTTPClient([](const ctx::Context&, const httpx::Request&) {
    // The detail in this inner error must not reach the caller, which the exact comparison of the
    // message below makes sure of.
    return Result<httpx::Response>(Error::New("connect: refused by 10.1.2.3"));
  });
  Result<std::string> refused =
      Exchange(ctx::Context::Background(), failing, "GET", stub.url() + "/", "k", std::nullopt, 0, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "provider_unavailable");
}

}  // namespace
}  // namespace zv::systemone
