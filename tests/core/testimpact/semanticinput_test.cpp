/*
 * Pins how outside semantic context enters test selection. A JSON document is parsed against one
 * request and one manifest, the result is joined with both into sorted facts, and those facts are
 * either digested or cut into a batch of questions. The tests share a three-group manifest and a
 * request built from it, so fingerprint, group ids and changed paths agree unless a case alters
 * one of them. Expected errors are compared by full message, which makes the wording and the
 * choice between messages part of the contract.
 */
#include "core/testimpact/semanticinput.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zv::testimpact {
namespace {

namespace sd = semanticdecision;

// Groups declared b then a: the facts must come out sorted.
Manifest Fixture() {
  // Group c owns no paths, and the groups leave out different optional members: a has no
  // "critical", b has no "mandatory", c has neither and no "depends_on". The facts test relies on
  // these gaps being read as false or as no dependency.
  auto m = ParseManifest(
      R"({"schema_version":1,"groups":[)"
      R"({"id":"b","argv":["make","b"],"cwd":".","owned_paths":["src/b/**"],"depends_on":["a"],"critical":true,"execution_class":"serial-global"},)"
      R"({"id":"a","argv":["make","a"],"cwd":".","owned_paths":["src/a/**"],"mandatory":true,"execution_class":"parallel-hermetic"},)"
      R"({"id":"c","argv":["make","c"],"cwd":".","owned_paths":[],"execution_class":"external-runtime"}],)"
      R"("full_suite":["a"],"coverage_complete":true})");
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return *m;
}

// The manifest digest is computed from m, so a request belongs to the manifest it was built from.
// The two changes name three paths, because the rename carries its old path as well as the new
// one.
Request For(const Manifest& m) {
  Request r;
  r.Root = "/repo";
  r.Base = std::string(40, 'a');
  r.Head = std::string(40, 'b');
  r.Changes = {Change{"src/b/x.c", "", "M"}, Change{"src/a/new.c", "src/a/old.c", "R"}};
  r.ManifestDigest = ManifestDigest(m);
  r.Fingerprint = std::string(64, 'f');
  return r;
}

// Must stay equal to the fingerprint set in For; contexts built with it count as bound to that
// request.
std::string Fp() { return std::string(64, 'f'); }

TEST(TestImpactSemanticInput, ContextsAcceptedAndRefused) {
  const Manifest m = Fixture();
  const Request r = For(m);
  const std::string fp = "\"fingerprint\":\"" + Fp() + "\"";
  struct Case {
    std::string doc;
    std::string want;  // empty: accepted
  };
  // The refusals fall into three messages. A fingerprint that does not match gives "stale", a
  // well-formed history with an unknown group or a negative count gives "invalid semantic
  // history", and a wrong shape gives "invalid semantic context": unknown or repeated keys, wrong
  // types, trailing data, an empty document. A context with neither summary nor groups needs no
  // fingerprint.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"fingerprint":""})", ""},
      {R"({"fingerprint":"","groups":{}})", ""},
      {"{" + fp + R"(,"summary":"s","groups":{"a":{"test_names":["TestA"],"co_changes":2,"failures":1}}})", ""},
      // A summary alone binds to no request: its empty fingerprint is stale.
      {R"({"summary":"moved files"})", "semantic context is stale"},
      {R"({"fingerprint":"0000"})", "semantic context is stale"},
      {"{" + fp + R"(,"groups":{"zz":{}}})", "invalid semantic history"},
      {"{" + fp + R"(,"groups":{"a":{"co_changes":-1}}})", "invalid semantic history"},
      {"{" + fp + R"(,"groups":{"a":{"failures":-3}}})", "invalid semantic history"},
      {"{" + fp + R"(,"extra":1})", "invalid semantic context"},
      {"{" + fp + R"(,"groups":{"a":{"tests":[]}}})", "invalid semantic context"},
      {"{" + fp + "," + fp + "}", "invalid semantic context"},
      {"{" + fp + R"(,"groups":{"a":{},"a":{}}})", "invalid semantic context"},
      {"{" + fp + "} {}", "invalid semantic context"},
      {"[]", "invalid semantic context"},
      {"{" + fp + R"(,"summary":7})", "invalid semantic context"},
      {"{" + fp + R"(,"groups":{"a":{"co_changes":1.5}}})", "invalid semantic context"},
      {"", "invalid semantic context"},
  };
  for (const Case& c : cases) {
    auto got = ParseSemanticContext(c.doc, r, m);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.doc << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.doc;
      EXPECT_EQ(got.error().Message(), c.want) << c.doc;
    }
  }
  auto parsed = ParseSemanticContext("{" + fp + R"(,"summary":"s","groups":{"a":{"test_names":["TestA"]}}})", r, m);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Summary, "s");
  EXPECT_EQ(parsed->Groups.at("a").TestNames, std::vector<std::string>{"TestA"});
}

TEST(TestImpactSemanticInput, SizeLimitsAtTheirEdges) {
  const Manifest m = Fixture();
  const Request r = For(m);
  // The context is built by hand and handed straight to SemanticFacts, so these limits hold there
  // too and do not depend on the parser having run.
  SemanticContext c;
  c.Fingerprint = Fp();
  c.Summary = std::string(2048, 's');
  EXPECT_TRUE(SemanticFacts(c, r, m).ok());
  c.Summary += "s";
  EXPECT_EQ(SemanticFacts(c, r, m).error().Message(), "semantic facts exceed limits");

  // With the summary emptied, only the test names can trip a limit. One name may have 2048 bytes,
  // and the message for 2049 differs from the one for a long summary.
  c.Summary.clear();
  c.Groups["a"].TestNames = {std::string(2048, 't')};
  EXPECT_TRUE(SemanticFacts(c, r, m).ok());
  c.Groups["a"].TestNames = {std::string(2049, 't')};
  EXPECT_EQ(SemanticFacts(c, r, m).error().Message(), "semantic text exceeds limit");
  // 1025 names of one byte are refused by their number, not by their length; 1024 pass.
  c.Groups["a"].TestNames = std::vector<std::string>(1025, "t");
  EXPECT_EQ(SemanticFacts(c, r, m).error().Message(), "invalid semantic history");
  c.Groups["a"].TestNames = std::vector<std::string>(1024, "t");
  EXPECT_TRUE(SemanticFacts(c, r, m).ok());

  Request many = r;
  many.Changes.clear();
  // Each added file has no old path and so adds one path: 4097 are refused, and removing one
  // leaves the accepted 4096.
  for (int i = 0; i < 4097; ++i) many.Changes.push_back(Change{"p/" + std::to_string(i), "", "A"});
  EXPECT_EQ(SemanticFacts(SemanticContext{}, many, m).error().Message(), "semantic facts exceed limits");
  many.Changes.pop_back();
  EXPECT_TRUE(SemanticFacts(SemanticContext{}, many, m).ok());

  Request long_path = r;
  long_path.Changes = {Change{std::string(2049, 'p'), "", "A"}};
  EXPECT_EQ(SemanticFacts(SemanticContext{}, long_path, m).error().Message(), "semantic text exceeds limit");

  // Over 1 MiB is refused before it is decoded.
  std::string big = R"({"fingerprint":")" + Fp() + R"(","summary":")" + std::string(1048576, ' ') + "\"}";
  EXPECT_EQ(ParseSemanticContext(big, r, m).error().Message(), "invalid semantic context");
}

TEST(TestImpactSemanticInput, FactsAreSortedAndLeaveOutEmptyHistory) {
  const Manifest m = Fixture();
  const Request r = For(m);
  SemanticContext c;
  c.Fingerprint = Fp();
  // The failure count of 0 must vanish from the JSON while the 3 co-changes stay. Groups a and c
  // have no history and so show none of its members.
  c.Groups["b"] = SemanticHistory{{"TestB<1>"}, 3, 0};
  auto facts = SemanticFacts(c, r, m);
  ASSERT_TRUE(facts.ok()) << facts.error().Message();
  EXPECT_EQ(json::Compact(sd::TestImpactFactsJSON(*facts)),
            R"({"changed_paths":["src/a/new.c","src/a/old.c","src/b/x.c"],"groups":[)"
            R"({"id":"a","owned_paths":["src/a/**"],"mandatory":true,"critical":false,"class":"parallel-hermetic"},)"
            R"({"id":"b","owned_paths":["src/b/**"],"dependencies":["a"],"mandatory":false,"critical":true,)"
            R"("class":"serial-global","test_names":["TestB\u003c1\u003e"],"co_changes":3},)"
            R"({"id":"c","owned_paths":[],"mandatory":false,"critical":false,"class":"external-runtime"}]})");
}

TEST(TestImpactSemanticInput, DigestFollowsValuesNotLayout) {
  const Manifest m = Fixture();
  const Request r = For(m);
  auto digest = [&](const std::string& doc) {
    auto c = ParseSemanticContext(doc, r, m);
    EXPECT_TRUE(c.ok()) << doc;
    auto f = SemanticFacts(*c, r, m);
    EXPECT_TRUE(f.ok());
    return SemanticFactsDigest(*f);
  };
  const std::string one = digest(R"({"fingerprint":")" + Fp() +
                                 R"(","summary":"s","groups":{"a":{"co_changes":2,"failures":1}}})");
  // Same values as the first document, with members reordered and whitespace added. The digest is
  // taken from the facts, so it has to match.
  const std::string two = digest("{\n  \"groups\": {\"a\": {\"failures\": 1, \"co_changes\": 2}},\n  \"summary\": \"s\","
                                 "\n  \"fingerprint\": \"" + Fp() + "\"\n}\n");
  const std::string changed =
      digest(R"({"fingerprint":")" + Fp() + R"(","summary":"s","groups":{"a":{"co_changes":3,"failures":1}}})");
  EXPECT_EQ(one.size(), 64u);
  EXPECT_EQ(one, two);
  EXPECT_NE(one, changed);
}

TEST(TestImpactSemanticInput, BatchRequestNumbersGroupsWithinTheBatch) {
  const Manifest m = Fixture();
  const Request r = For(m);
  auto facts = SemanticFacts(SemanticContext{}, r, m);
  ASSERT_TRUE(facts.ok());
  // The two numbers are a half-open range over the sorted groups a, b, c: 1 to 2 picks b alone.
  // Its questions start with g0, since numbering follows the place in the batch, not in the facts.
  auto req = SemanticBatchRequest(*facts, 1, 2);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->Consumer, "test-impact");
  std::vector<std::string> ids;
  for (const sd::Question& q : req->Questions) ids.push_back(q.ID + ":" + q.Kind);
  EXPECT_EQ(ids, (std::vector<std::string>{"g0-relevance:boolean", "g0-risk:score", "g0-broaden:boolean",
                                           "g0-class:choice"}));
  auto state = json::Decode(req->State);
  ASSERT_TRUE(state.ok());
  const json::Value* groups = state->Get("groups");
  ASSERT_TRUE(groups && groups->is_array());
  ASSERT_EQ(groups->as_array().size(), 1u);
  EXPECT_EQ(groups->as_array()[0].GetString("id"), "b");
  const json::Value* paths = state->Get("changed_paths");
  ASSERT_TRUE(paths && paths->is_array());
  // The range narrows the groups only; the batch still carries the three changed paths.
  EXPECT_EQ(paths->as_array().size(), 3u);

  auto two = SemanticBatchRequest(*facts, 0, 2);
  ASSERT_TRUE(two.ok());
  // Four questions per group make eight for two groups, so index 4 is the first question of the
  // second group.
  EXPECT_EQ(two->Questions.size(), 8u);
  EXPECT_EQ(two->Questions[4].ID, "g1-relevance");
  // The profile takes one or two groups.
  EXPECT_EQ(SemanticBatchRequest(*facts, 0, 3).error().Message(), "invalid test-impact facts");
  // An empty range is refused with the same message as one that is too wide.
  EXPECT_EQ(SemanticBatchRequest(*facts, 1, 1).error().Message(), "invalid test-impact facts");
}

}  // namespace
}  // namespace zv::testimpact
