/*
 * Checks the conversion between JSON documents and the request types of the effectiveness service.
 * Text goes through Doc into a decoder, and the result is either compared field by field, written
 * back with ToJSON and compared as text, or refused with an exact message. The decoders check the
 * form of a document: unknown members and wrong types are errors, while absent or null members
 * keep their defaults.
 */
#include "core/effectiveness/documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::effectiveness {
namespace {

// The text must be valid JSON. If it is not, the test fails here and the decoder gets a default
// value, so a refusal in the tests below comes from the decoder and not from the parser.
json::Value Doc(const std::string& text) {
  Result<json::Value> v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(EffectivenessDocuments, AQueryWithEveryMemberComesBackAsItWasSent) {
  // ToJSON writes members in the service's order and leaves zero ones out,
  // so a full document in that order must survive the round trip byte for
  // byte: a member read into the wrong field or dropped shows.
  const std::string text =
      R"({"previousPeriod":true,"entity":"agents","revision":"r","skill":"s","agent":"a",)"
      R"("runtime":"codex","model":"m","taskType":"t","cohort":"c","experimentId":"e",)"
      R"("rubric":"acceptance","since":-5,"until":9007199254740993})";
  Result<Query> q = QueryFromJSON(Doc(text));
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(json::Compact(ToJSON(*q)), text);
  // This is 2^53 + 1, which a double cannot hold. A path through floating point would return
  // 9007199254740992, so the check shows that integers keep their full precision.
  EXPECT_EQ(q->Until, 9007199254740993);

  // Absent and null members keep their zero values; so does a null document.
  for (const char* empty : {"{}", "null", R"({"skill":null,"since":null,"previousPeriod":null})"}) {
    Result<Query> e = QueryFromJSON(Doc(empty));
    ASSERT_TRUE(e.ok()) << empty;
    // The entity is written even when it is empty, unlike the other query members, which disappear
    // at zero.
    EXPECT_EQ(json::Compact(ToJSON(*e)), R"({"entity":""})") << empty;
  }
}

// Each string gets its own value, so two members swapped in a decoder would show.
TEST(EffectivenessDocuments, NestedRequestsCarryTheirQuery) {
  Result<InsightWorkRequest> w = InsightWorkRequestFromJSON(
      Doc(R"({"query":{"skill":"s","since":10},"suggestionId":"sg","evidenceRevision":"ev",)"
          R"("projectId":"p","action":"defer"})"));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // The nested query is itself partial; members it leaves out are no error.
  EXPECT_EQ(w->Query.Skill, "s");
  EXPECT_EQ(w->Query.Since, 10);
  EXPECT_EQ(w->SuggestionID, "sg");
  EXPECT_EQ(w->EvidenceRevision, "ev");
  EXPECT_EQ(w->ProjectID, "p");
  EXPECT_EQ(w->Action, "defer");

  Result<VerifyInsightWorkRequest> v = VerifyInsightWorkRequestFromJSON(
      Doc(R"({"suggestionId":"w1","query":{"cohort":"c"},"baseline":"b","candidate":"k"})"));
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->SuggestionID, "w1");
  EXPECT_EQ(v->Query.Cohort, "c");
  EXPECT_EQ(v->Baseline, "b");
  EXPECT_EQ(v->Candidate, "k");

  // The digest here is a single letter and is still accepted, so decoding does not check that it
  // is well formed.
  Result<ContributionSubmitRequest> c = ContributionSubmitRequestFromJSON(
      Doc(R"({"month":"2026-11","digest":"d","endpoint":"https://x.test/c"})"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Month, "2026-11");
  EXPECT_EQ(c->Digest, "d");
  EXPECT_EQ(c->Endpoint, "https://x.test/c");
}

TEST(EffectivenessDocuments, ConsentRoundTripsInItsOrder) {
  // A false sharing flag is written out, whereas a query drops its zero members. A reader of the
  // text can thus tell a refusal from a missing answer.
  const std::string text = R"({"collection":true,"sharing":false,"policyVersion":"1","updatedAt":7})";
  Result<effectivenessmodel::Consent> c = ConsentFromJSON(Doc(text));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (effectivenessmodel::Consent{true, false, "1", 7}));
  EXPECT_EQ(json::Compact(ToJSON(*c)), text);
}

TEST(EffectivenessDocuments, UnknownMembersAndWrongTypesAreRefused) {
  using Decoder = Error (*)(const json::Value&);
  // The decoders return different result types. These lambdas reduce each to its error, and
  // because they capture nothing they convert to the one function pointer type that the table
  // holds.
  const Decoder query = [](const json::Value& v) { return QueryFromJSON(v).error(); };
  const Decoder work = [](const json::Value& v) { return InsightWorkRequestFromJSON(v).error(); };
  const Decoder verify = [](const json::Value& v) {
    return VerifyInsightWorkRequestFromJSON(v).error();
  };
  const Decoder consent = [](const json::Value& v) { return ConsentFromJSON(v).error(); };
  const Decoder submit = [](const json::Value& v) {
    return ContributionSubmitRequestFromJSON(v).error();
  };
  const Decoder evaluation = [](const json::Value& v) { return EvaluationFromJSON(v).error(); };
  struct Case {
    Decoder decode;
    std::string doc, want;
  };
  // Member names are case sensitive and values are not converted: "10" is no integer, 1.5 is not
  // truncated and 1 is not true. Nested objects are held to the same rules, and their errors name
  // the inner member without a path, as "extra" inside "query" shows.
  const std::vector<Case> cases = {
      {query, R"({"skil":"typo"})", R"(json: unknown field "skil")"},
      {query, R"({"Skill":"s"})", R"(json: unknown field "Skill")"},
      {query, R"({"since":"10"})", R"(effectiveness: member "since" has the wrong type)"},
      {query, R"({"until":1.5})", R"(effectiveness: member "until" has the wrong type)"},
      {query, R"({"previousPeriod":1})",
       R"(effectiveness: member "previousPeriod" has the wrong type)"},
      {query, R"({"entity":["skills"]})", R"(effectiveness: member "entity" has the wrong type)"},
      {query, R"(["skills"])", "effectiveness: a document is not a JSON object"},
      {work, R"({"query":{"rubric":"r","extra":1}})", R"(json: unknown field "extra")"},
      {work, R"({"query":"skills"})", "effectiveness: a document is not a JSON object"},
      {work, R"({"project":"p"})", R"(json: unknown field "project")"},
      {verify, R"({"suggestionId":3})", R"(effectiveness: member "suggestionId" has the wrong type)"},
      {consent, R"({"collection":"yes"})",
       R"(effectiveness: member "collection" has the wrong type)"},
      {consent, R"({"collection":true,"consentedBy":"me"})", R"(json: unknown field "consentedBy")"},
      {submit, R"({"month":"2026-11","url":"https://x.test"})", R"(json: unknown field "url")"},
      {evaluation, R"({"id":"","verdict":true})", R"(json: unknown field "verdict")"},
      {evaluation, R"({"grader":{"state":"completed","tokens":1}})", R"(json: unknown field "tokens")"},
  };
  // The messages are compared in full, so changing the wording of an error in a decoder means
  // changing this table too.
  for (const Case& c : cases) EXPECT_EQ(c.decode(Doc(c.doc)).Message(), c.want) << c.doc;
}

}  // namespace
}  // namespace zv::effectiveness
