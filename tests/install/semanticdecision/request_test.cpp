#include "install/semanticdecision/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::semanticdecision {
namespace {

Question Bool(std::string id = "b") {
  return Question{std::move(id), "boolean", "Is it?", {{"true", "yes it is"}, {"false", "no"}}, {}};
}
Question Score(std::vector<std::string> rubric = {"low", "mid", "high"}) {
  return Question{"s", "score", "Rate it.", {}, std::move(rubric)};
}
Question Choice(size_t n) {
  Question q{"c", "choice", "Pick.", {}, {}};
  for (size_t i = 0; i < n; ++i) q.Criteria["k" + std::to_string(i)] = "option";
  return q;
}

Request Req(std::string state, std::vector<Question> qs, std::string consumer = "domain-routing") {
  return Request{std::move(consumer), std::move(state), std::move(qs)};
}

TEST(DecodeStrict, Cases) {
  std::string deep32, deep33;
  for (int i = 0; i < 32; ++i) deep32 += "[";
  deep32 += "1";
  for (int i = 0; i < 32; ++i) deep32 += "]";
  deep33 = "[" + deep32 + "]";
  struct C {
    std::string in;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},      {R"({"a":1,"a":2})", false}, {R"({"a":{"b":1,"b":1}})", false},
      {R"({"a":1} {"b":2})", false}, {R"({"a":1} )", true},    {deep32, true},
      {deep33, false},           {"[1,", false},
  };
  for (const C& c : cases) {
    Result<json::Value> r = DecodeStrict(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in.substr(0, 40);
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message(), "invalid_json");
    }
  }
}

TEST(StrictReader, UnknownFieldAndTypeErrorsCarryTheirPath) {
  std::string name;
  int64_t n = 0;
  auto read = [&](const json::Value& v) {
    return StrictReader::Object(
        v, "", {{"name", [&](const json::Value& x, const std::string& p) { return StrictReader::String(x, p, &name); }},
                {"inner", [&](const json::Value& x, const std::string& p) {
                   return StrictReader::Object(
                       x, p, {{"n", [&](const json::Value& y, const std::string& q) { return StrictReader::Int(y, q, &n); }}});
                 }}});
  };
  Error unknown = read(*DecodeStrict(R"({"name":"x","notes":1})"));
  EXPECT_EQ(unknown.Message(), R"(json: unknown field "notes")");
  Error typed = read(*DecodeStrict(R"({"inner":{"n":1.5}})"));
  ASSERT_NE(DecodeFailureOf(typed), nullptr);
  EXPECT_EQ(DecodeFailureOf(typed)->Path, "inner.n");
  EXPECT_EQ(DecodeFailureOf(typed)->Expected, "integer");
  Error whole = read(*DecodeStrict("[1]"));
  ASSERT_NE(DecodeFailureOf(whole), nullptr);
  EXPECT_EQ(DecodeFailureOf(whole)->Path, "");
  EXPECT_FALSE(read(*DecodeStrict(R"({"name":null})")));
}

TEST(Prepare, StateNormalization) {
  struct C {
    std::string state;
    std::string want;  // empty: refused
  } cases[] = {
      {"null", "null"},
      {"  plain text  ", "plain text"},
      {"", ""},
      {"   ", ""},
      {R"({"b":1.50,"a":[1e2,0.0000001,1e21,"x"]})", R"({"a":[100,1e-7,1e+21,"x"],"b":1.5})"},
      {R"({"big":12345678901234567890,"neg":-0.0000015,"e":2.5E+25})",
       R"({"big":12345678901234567000,"e":2.5e+25,"neg":-0.0000015})"},
      {R"({"API_KEY":"v","accessToken":"v"," lead":"v","keep":"v"})", R"({"keep":"v"})"},
      {R"({"nested":{"Password":"p","ok":true}})", R"({"nested":{"ok":true}})"},
      // A repeated key is not strict JSON: the state is plain text then.
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"({"html":"<b>&</b>"})", R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
  };
  for (const C& c : cases) {
    Result<Request> r = PrepareRequest(Req(c.state, {Bool()}));
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.state;
      EXPECT_EQ(r.error().Message(), "invalid_request");
    } else {
      ASSERT_TRUE(r.ok()) << c.state << ": " << r.error().Message();
      EXPECT_EQ(r->State, c.want) << c.state;
    }
  }
}

TEST(Prepare, CredentialReplacedInStateAndTexts) {
  Request in = Req(R"({"note":"uses cred-XYZ here","cred-XYZ":1})", {Bool()});
  in.Questions[0].Instructions = "Mind cred-XYZ.";
  Result<Request> r = Normalize(in, "cred-XYZ");
  ASSERT_TRUE(r.ok());
  // The member whose key holds the credential is dropped; the value is masked.
  EXPECT_EQ(r->State, R"({"note":"uses [redacted] here"})");
  EXPECT_EQ(r->Questions[0].Instructions, "Mind [redacted].");
}

TEST(Prepare, StateLimitsAtTheirBounds) {
  // Raw state: 4 × 16384 bytes are examined, one more is refused outright.
  std::string raw_ok(65536, ' ');
  raw_ok[0] = 'x';
  EXPECT_TRUE(PrepareRequest(Req(raw_ok, {Bool()})).ok());
  std::string raw_over(65537, ' ');
  raw_over[0] = 'x';
  EXPECT_FALSE(PrepareRequest(Req(raw_over, {Bool()})).ok());
  // Prepared state: 16384 bytes pass, 16385 are refused.
  EXPECT_TRUE(Normalize(Req(std::string(16384, 'a'), {Bool()}), "").ok());
  EXPECT_FALSE(Normalize(Req(std::string(16385, 'a'), {Bool()}), "").ok());
  // The routing evaluation consumer has four times the room.
  EXPECT_TRUE(Normalize(Req(std::string(65536, 'a'), {Bool()}, "skill-routing-eval"), "").ok());
  EXPECT_FALSE(Normalize(Req(std::string(65537, 'a'), {Bool()}, "skill-routing-eval"), "").ok());
}

TEST(Prepare, QuestionRules) {
  Question bool_yes{"b", "boolean", "Is it?", {{"true", "t"}, {"yes", "y"}}, {}};
  Question bool_empty_false{"b", "boolean", "Is it?", {{"true", "t"}, {"false", ""}}, {}};
  Question score_crit = Score();
  score_crit.Criteria = {{"x", "y"}};
  Question blank_instr = Bool();
  blank_instr.Instructions = "   ";
  Question secret_instr = Bool();
  secret_instr.Instructions = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";
  Question long_instr = Bool();
  long_instr.Instructions = std::string(2049, 'i');
  Question bad_kind = Bool();
  bad_kind.Kind = "number";
  struct C {
    std::string name;
    std::vector<Question> qs;
    std::string consumer;
    bool ok;
  } cases[] = {
      {"zero questions", {}, "domain-routing", false},
      {"nine questions", std::vector<Question>(9, Bool()), "domain-routing", false},
      {"eight questions with distinct ids",
       {Bool("a"), Bool("b"), Bool("c"), Bool("d"), Bool("e"), Bool("f"), Bool("g"), Bool("h")}, "domain-routing", true},
      {"repeated id", {Bool("x"), Bool("x")}, "domain-routing", false},
      {"bad id", {Bool("-x")}, "domain-routing", false},
      {"boolean true and yes", {bool_yes}, "domain-routing", false},
      {"boolean empty false", {bool_empty_false}, "domain-routing", false},
      {"score of one label", {Score({"a"})}, "domain-routing", false},
      {"score of eleven labels", {Score(std::vector<std::string>(11, "l"))}, "domain-routing", false},
      {"score of ten labels", {Score(std::vector<std::string>(10, "l"))}, "domain-routing", true},
      {"score with a criterion", {score_crit}, "domain-routing", false},
      {"choice of sixteen", {Choice(16)}, "domain-routing", true},
      {"choice of seventeen", {Choice(17)}, "domain-routing", false},
      {"choice of seventeen for routing evaluation", {Choice(17)}, "skill-routing-eval", true},
      {"choice of 129 for routing evaluation", {Choice(129)}, "skill-routing-eval", false},
      {"blank instructions", {blank_instr}, "domain-routing", false},
      {"instructions only a masked secret", {secret_instr}, "domain-routing", true},
      {"instructions of 2049 bytes", {long_instr}, "domain-routing", false},
      {"unknown kind", {bad_kind}, "domain-routing", false},
  };
  for (const C& c : cases) {
    Result<Request> r = PrepareRequest(Req("state", c.qs, c.consumer));
    EXPECT_EQ(r.ok(), c.ok) << c.name;
  }
}

TEST(Prepare, RequestSizeLimit) {
  // Eight choice questions of sixteen long descriptions overflow 32,768
  // bytes although each text is within its own limit.
  std::vector<Question> qs;
  for (int i = 0; i < 8; ++i) {
    Question q = Choice(16);
    q.ID = "c" + std::to_string(i);
    for (auto& [k, d] : q.Criteria) d = std::string(300, 'd');
    qs.push_back(q);
  }
  Result<Request> r = PrepareRequest(Req("state", qs));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "request_too_large");
  EXPECT_TRUE(PrepareRequest(Req("state", qs, "skill-routing-eval")).ok());
  EXPECT_FALSE(ValidateRequest(Req("state", qs)).ok());
}

TEST(RequestDigest, StableAndSensitive) {
  Request a = *PrepareRequest(Req("state", {Bool()}));
  Request b = *PrepareRequest(Req("state", {Bool()}));
  EXPECT_EQ(RequestDigest(a), RequestDigest(b));
  EXPECT_EQ(RequestDigest(a).size(), 64u);
  b.Questions[0].Criteria["false"] = "not at all";
  EXPECT_NE(RequestDigest(a), RequestDigest(b));
  EXPECT_EQ(CompactJSON(RequestJSON(a)),
            R"({"Consumer":"domain-routing","State":"state","Questions":[{"id":"b","kind":"boolean",)"
            R"("instructions":"Is it?","criteria":{"false":"no","true":"yes it is"}}]})");
}

Answer ScoreAnswer(double score, std::map<std::string, double> p) {
  Answer a;
  a.Kind = "score";
  a.Score = score;
  a.Confidence = 0.8;
  a.Probabilities = std::move(p);
  a.Rubric = {"low", "mid", "high"};
  return a;
}

Answer ChoiceAnswer(std::string choice, std::map<std::string, double> p) {
  Answer a;
  a.Kind = "choice";
  a.Choice = std::move(choice);
  a.Confidence = 0.5;
  a.Probabilities = std::move(p);
  return a;
}

TEST(ValidateAnswers, Cases) {
  Question choice3{"c", "choice", "Pick.", {{"x", "1"}, {"y", "2"}, {"z", "3"}}, {}};
  Answer boolean;
  boolean.Kind = "boolean";
  boolean.ProbabilityTrue = 0.4;
  Answer bool_conf = boolean;
  bool_conf.Confidence = 0.9;
  Answer bool_high = boolean;
  bool_high.ProbabilityTrue = 1.01;
  Answer score_bad_rubric = ScoreAnswer(1.3, {{"0", 0.2}, {"1", 0.3}, {"2", 0.5}});
  score_bad_rubric.Rubric = {"low", "high", "mid"};
  Answer score_no_conf = ScoreAnswer(1.3, {{"0", 0.2}, {"1", 0.3}, {"2", 0.5}});
  score_no_conf.Confidence.reset();
  struct C {
    std::string name;
    Question q;
    Answers answers;
    std::optional<Usage> usage;
    bool ok;
  } cases[] = {
      {"boolean", Bool(), {{"b", boolean}}, Usage{1, 1}, true},
      {"boolean with a confidence", Bool(), {{"b", bool_conf}}, std::nullopt, false},
      {"boolean above 1", Bool(), {{"b", bool_high}}, std::nullopt, false},
      {"one answer too many", Bool(), {{"b", boolean}, {"x", boolean}}, std::nullopt, false},
      {"answer under another id", Bool(), {{"x", boolean}}, std::nullopt, false},
      {"kind differs", Bool(), {{"b", ChoiceAnswer("true", {{"true", 1}, {"false", 0}})}}, std::nullopt, false},
      {"negative output tokens", Bool(), {{"b", boolean}}, Usage{1, -1}, false},
      {"score 1.3 expected", Score(), {{"s", ScoreAnswer(1.3, {{"0", 0.2}, {"1", 0.3}, {"2", 0.5}})}}, std::nullopt, true},
      {"score 1.302 off by more than 0.001", Score(), {{"s", ScoreAnswer(1.302, {{"0", 0.2}, {"1", 0.3}, {"2", 0.5}})}},
       std::nullopt, false},
      {"score rubric out of order", Score(), {{"s", score_bad_rubric}}, std::nullopt, false},
      {"score without confidence", Score(), {{"s", score_no_conf}}, std::nullopt, false},
      {"score missing a position", Score(), {{"s", ScoreAnswer(0.3, {{"0", 0.7}, {"1", 0.3}})}}, std::nullopt, false},
      {"score above the top", Score(), {{"s", ScoreAnswer(2.5, {{"0", 0}, {"1", 0}, {"2", 1}})}}, std::nullopt, false},
      {"choice tie with the chosen", choice3, {{"c", ChoiceAnswer("y", {{"x", 0.4}, {"y", 0.4}, {"z", 0.2}})}},
       std::nullopt, true},
      {"choice not the highest", choice3, {{"c", ChoiceAnswer("z", {{"x", 0.4}, {"y", 0.4}, {"z", 0.2}})}},
       std::nullopt, false},
      {"choice sums to 1.0009", choice3, {{"c", ChoiceAnswer("x", {{"x", 0.5009}, {"y", 0.3}, {"z", 0.2}})}},
       std::nullopt, true},
      {"choice sums to 1.0015", choice3, {{"c", ChoiceAnswer("x", {{"x", 0.5015}, {"y", 0.3}, {"z", 0.2}})}},
       std::nullopt, false},
      {"choice of an unknown key", choice3, {{"c", ChoiceAnswer("w", {{"x", 0.4}, {"y", 0.4}, {"z", 0.2}})}},
       std::nullopt, false},
      {"choice missing a key", choice3, {{"c", ChoiceAnswer("x", {{"x", 0.6}, {"y", 0.4}})}}, std::nullopt, false},
  };
  for (const C& c : cases) {
    Request r = Req("state", {c.q});
    EXPECT_EQ(ValidateAnswers(r, "m", c.answers, c.usage), c.ok) << c.name;
  }
}

TEST(AnswerJSON, OrderAndOmissions) {
  Answer a = ChoiceAnswer("x", {{"y", 0.25}, {"x", 0.75}});
  EXPECT_EQ(json::Compact(AnswerJSON(a)),
            R"({"kind":"choice","choice":"x","confidence":0.5,"probabilities":{"x":0.75,"y":0.25}})");
}

}  // namespace
}  // namespace zv::semanticdecision
