/*
 * Checks the helpers around a semantic decision: choosing the run timeout, reading a result back
 * from its JSON, scrubbing text and digesting JSON.
 */
#include "install/semanticdecision/decider.h"

#include <gtest/gtest.h>

#include "support/decision_answers.h"

namespace zv::semanticdecision {
namespace {

TEST(RunTimeout, OutsideOneNanosecondToThirtySecondsIsFive) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Out-of-range values are replaced, not clamped: 31 seconds gives 5, not 30. Both ends, 1 ns and
  // 30 s, are kept.
  const std::pair<nanoseconds, nanoseconds> cases[] = {
      {nanoseconds(0), seconds(5)},
      {nanoseconds(-1), seconds(5)},
      {nanoseconds(1), nanoseconds(1)},
      {seconds(2), seconds(2)},
      {seconds(30), seconds(30)},
      {seconds(30) + nanoseconds(1), seconds(5)},
      {seconds(31), seconds(5)},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(RunTimeout(given), want) << given.count();
}

TEST(ReadResult, ReadsBackWhatResultJSONWrites) {
  Question score{"s", "score", "Rate.", {}, {"low", "high"}};
  Question pick{"p", "choice", "Pick.", {{"a", "x"}, {"b", "y"}}, {}};
  Question yes{"y", "boolean", "Yes?", {{"true", "t"}, {"false", "f"}}, {}};
  Request r{"domain-routing", "{}", {score, pick, yes}};
  DecisionResult res = zv::testing::Completed(r);
  res.Provenance.Usage = Usage{3, 4};
  const json::Value written = ResultJSON(res);
  DecisionResult back;
  ASSERT_FALSE(ReadResult(written, "", &back));
  // Compared as compact JSON, so what is checked is that writing, reading and writing again gives
  // the same text.
  EXPECT_EQ(json::Compact(ResultJSON(back)), json::Compact(written));
  EXPECT_TRUE(ValidateAnswers(r, "", back.Answers, back.Provenance.Usage));

  json::Value extra = written;
  extra.as_object().Set("note", "x");
  EXPECT_TRUE(ReadResult(extra, "", &back)) << "unknown members are refused";
  json::Value wrong = written;
  wrong.as_object().Find("provenance")->as_object().Set("latency_ms", "slow");
  Error e = ReadResult(wrong, "", &back);
  ASSERT_TRUE(e);
  ASSERT_NE(DecodeFailureOf(e), nullptr);
  // A wrong type in a nested member is reported by its dotted path.
  EXPECT_EQ(DecodeFailureOf(e)->Path, "provenance.latency_ms");
}

TEST(ScrubText, SecretsInOrderThenTheRedactor) {
  // Secrets are replaced in list order: abc goes first and turns abcdef into [redacted]def, so the
  // longer secret no longer matches.
  EXPECT_EQ(ScrubText("  key abcdef and abc  ", {"abc", "abcdef"}), "key [redacted]def and [redacted]");
  EXPECT_EQ(ScrubText("mail bob@example.com", {}).find("bob@example.com"), std::string::npos);
  // An empty secret must be skipped, as it would match at any position.
  EXPECT_EQ(ScrubText("plain words", {""}), "plain words");
}

TEST(DigestOfJSON, EscapesMarkupAndLineSeparators) {
  const json::Value a = json::Object{{"k", "<a>&\u2028"}};
  EXPECT_EQ(CompactJSON(a), "{\"k\":\"\\u003ca\\u003e\\u0026\\u2028\"}");
  EXPECT_EQ(DigestOfJSON(a).size(), 64u);
  EXPECT_NE(DigestOfJSON(a), DigestOfJSON(json::Object{{"k", "<a>&"}}));
}

}  // namespace
}  // namespace zv::semanticdecision
