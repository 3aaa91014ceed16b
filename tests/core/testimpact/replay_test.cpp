/*
 * Checks that recorded semantic observations can be replayed against a corpus and that altered
 * ones are refused. A fake decider answers a live selection for each fixture, and the observation
 * is stored with digests of the fixture it came from. The resulting JSON goes through the parser
 * and then the validator, which compares it with facts rebuilt from the corpus. Tests start from
 * such a valid replay, alter the JSON or the corpus, and expect either acceptance or the message
 * of one particular check.
 */
#include "core/testimpact/replay.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/json.h"
#include "support/decision_answers.h"

namespace zv::testimpact {
namespace {

namespace sd = semanticdecision;

// Two fixtures of three groups each (two batches: a+b, then c).
Corpus Fixtures() {
  // The fixtures differ in their ID alone. Group a owns the changed file, b and c own nothing, and
  // c is the full suite.
  auto fixture = [](const std::string& id) {
    return R"({"id":")" + id + R"(","files":{"src/a.c":"int a;"},"changes":[{"path":"src/a.c","kind":"M"}],)"
           R"("manifest":{"schema_version":1,"groups":[)"
           R"({"id":"a","argv":["t"],"cwd":".","owned_paths":["src/**"],"execution_class":"parallel-hermetic"},)"
           R"({"id":"b","argv":["t"],"cwd":".","owned_paths":[],"execution_class":"serial-global"},)"
           R"({"id":"c","argv":["t"],"cwd":".","owned_paths":[],"execution_class":"parallel-hermetic"}],)"
           R"("full_suite":["c"],"coverage_complete":true},"policy":{"outcome":"allow"},"expected_failures":[]})";
  };
  auto c = ParseCorpus(R"({"schema_version":1,"trials":2,"fixtures":[)" + fixture("f1") + "," + fixture("f2") + "]}");
  // Recorded without stopping, since this function returns a value and cannot use a fatal
  // assertion.
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// A decider whose answers fit; latencies 120 then 80.
sd::Decider Fitting() {
  // The counter is held by a shared pointer so that copies of the returned function go on counting
  // together. With two batches per selection the latencies are 120 and 80, which makes the total
  // 200.
  auto calls = std::make_shared<int>(0);
  return [calls](const ctx::Context&, const sd::Request& r) {
    sd::DecisionResult res = testing::Completed(r);
    res.Provenance.LatencyMS = (*calls)++ % 2 == 0 ? 120 : 80;
    return res;
  };
}

// A record made the way a live run makes it: the observation of the
// fixture's own request.
json::Value Record(const BenchmarkFixture& f, const std::string& mode = "shadow") {
  const Request r = FixtureRequest(f);
  SemanticContext context;
  // The context is tied to the request by its fingerprint; a different one is refused below as a
  // stale context.
  context.Fingerprint = r.Fingerprint;
  // A nonzero history count gives the facts something to depend on, so that changing 2 to 3 later
  // no longer matches what was recorded.
  context.Groups["b"].Failures = 2;
  SemanticSelected s = SelectSemantic(ctx::Context::Background(), {}, r, f.Manifest, f.Policy.Decision, mode,
                                      Fitting(), std::chrono::seconds(2), "", context);
  EXPECT_FALSE(s.Err) << s.Err.Message();
  // The digests and the original fingerprint are taken from the fixture at recording time.
  // Validation can then notice a later change to the fixture's files or policy.
  return json::Object{{"fixture", f.ID},
                      {"source_digest", FixtureSourceDigest(f)},
                      {"policy_digest", FixturePolicyDigest(f)},
                      {"original_fingerprint", r.Fingerprint},
                      {"context", SemanticContextJSON(context)},
                      {"observation", SemanticObservationJSON(s.Selection.Observation)}};
}

// Makes one record per fixture, in corpus order, as the validator wants both counts to be equal.
// The empty exclusion lists are enough for a regression split but not for a holdout.
json::Value Replay(const Corpus& c, const std::string& split = "regression") {
  json::Array records;
  for (const BenchmarkFixture& f : c.Fixtures) records.push_back(Record(f));
  return json::Object{{"schema_version", 1},
                      {"dataset", "d1"},
                      {"split", split},
                      {"excluded_fixture_ids", json::Array{}},
                      {"excluded_source_digests", json::Array{}},
                      {"records", std::move(records)}};
}

// Walks from v along path and returns a reference into it, so assigning to the result edits the
// document. A key that starts with a digit is an array index and just that digit is read, which
// limits indexes to 0 through 9. The path has to exist already; new members are added with Set on
// the object.
json::Value& At(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* at = &v;
  for (std::string_view key : path) {
    if (!key.empty() && key[0] >= '0' && key[0] <= '9') {
      at = &at->as_array()[static_cast<size_t>(key[0] - '0')];
    } else {
      at = at->as_object().Find(key);
    }
  }
  return *at;
}

// Parse and validation failures come back the same way, and an empty Error means accepted.
// Printing the value to text first puts each altered replay through the strict parser too.
Error Check(const Corpus& c, const json::Value& replay) {
  auto parsed = ParseSemanticReplay(json::Compact(replay));
  if (!parsed.ok()) return parsed.error();
  auto got = ValidateSemanticReplay(c, *parsed);
  return got.ok() ? Error() : got.error();
}

TEST(TestImpactReplay, ARecordedReplayComesBackAsAdvisory) {
  const Corpus c = Fixtures();
  auto parsed = ParseSemanticReplay(json::Compact(Replay(c)));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  auto got = ValidateSemanticReplay(c, *parsed);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const SemanticObservation& o = got->at("f1");
  // The record was made in shadow mode; the validated copy is marked advisory.
  EXPECT_EQ(o.Mode, "advisory");
  // The returned observation carries the fixture's digest as its fingerprint.
  EXPECT_EQ(o.Fingerprint, FixtureDigest(c.Fixtures[0]));
  // The sum of the two batches, 120 and 80.
  EXPECT_EQ(o.ProviderLatencyMS, 200);
  EXPECT_EQ(o.Batches.size(), 2u);
}

TEST(TestImpactReplay, EveryTamperingIsRefused) {
  // The change receives both the replay and the corpus, because a mismatch can be produced from
  // either side.
  struct Case {
    std::string name;
    std::function<void(json::Value&, Corpus&)> tamper;
    std::string error;
  };
  using V = json::Value;
  // The messages show how far validation got. Those about the dataset, fixture identity or context
  // have no prefix, while checks on the observation itself begin with "fixture f1". The last case
  // stops earlier still, in the parser. When adding a case, change one thing and keep the rest
  // consistent, or an earlier check may answer.
  const std::vector<Case> cases = {
      {"version", [](V& r, Corpus&) { At(r, {"schema_version"}) = 2; }, "invalid replay dataset or split"},
      {"empty dataset", [](V& r, Corpus&) { At(r, {"dataset"}) = ""; }, "invalid replay dataset or split"},
      {"split", [](V& r, Corpus&) { At(r, {"split"}) = "Holdout"; }, "invalid replay dataset or split"},
      {"a record short", [](V& r, Corpus&) { At(r, {"records"}).as_array().pop_back(); },
       "invalid replay dataset or split"},
      {"holdout without digests",
       [](V& r, Corpus&) {
         // Just the excluded fixture IDs are filled in; the digest list stays empty, which is
         // enough for refusal.
         At(r, {"split"}) = "holdout";
         At(r, {"excluded_fixture_ids"}) = json::Array{"t9"};
       },
       "holdout requires frozen regression exclusions"},
      {"duplicate fixture",
       [](V&, Corpus& k) { k.Fixtures[1].ID = "f1"; }, "duplicate fixture ID"},
      {"unknown fixture", [](V& r, Corpus&) { At(r, {"records", "0", "fixture"}) = "f9"; },
       "unknown, duplicate or overlapping replay fixture"},
      {"fixture twice", [](V& r, Corpus&) { At(r, {"records", "1", "fixture"}) = "f1"; },
       "unknown, duplicate or overlapping replay fixture"},
      {"excluded fixture", [](V& r, Corpus&) { At(r, {"excluded_fixture_ids"}) = json::Array{"f2"}; },
       "unknown, duplicate or overlapping replay fixture"},
      {"one byte of a fixture file", [](V&, Corpus& k) { (*k.Fixtures[0].Files)["src/a.c"] = "int b;"; },
       "stale replay source, policy or request identity"},
      {"the policy", [](V&, Corpus& k) { k.Fixtures[0].Policy.Decision.Reason = "x"; },
       "stale replay source, policy or request identity"},
      {"original fingerprint",
       [](V& r, Corpus&) {
         // Picks a digit that differs from the present one, 1 for 0 and 0 for anything else, so
         // the fingerprint changes for certain while its length stays the same.
         std::string fp = At(r, {"records", "0", "original_fingerprint"}).as_string();
         fp[0] = fp[0] == '0' ? '1' : '0';
         At(r, {"records", "0", "original_fingerprint"}) = fp;
       },
       "stale replay source, policy or request identity"},
      {"context of another request",
       [](V& r, Corpus&) { At(r, {"records", "0", "context", "fingerprint"}) = std::string(64, '0'); },
       "stale replay context"},
      {"summary without fingerprint",
       [](V& r, Corpus&) {
         // Replacing the whole context also removes its fingerprint. The summary keeps it from
         // being empty, and the refusal then has a different text from the case of a wrong
         // fingerprint.
         At(r, {"records", "0", "context"}) = json::Object{{"summary", "s"}};
       },
       "semantic context is stale"},
      {"one history count",
       [](V& r, Corpus&) { At(r, {"records", "0", "context", "groups", "b", "failures"}) = 3; },
       "fixture f1: invalid replay versions, facts or budgets"},
      {"recorded off", [](V& r, Corpus&) { At(r, {"records", "0", "observation", "mode"}) = "off"; },
       "fixture f1: replay requires an opted-in original invocation"},
      {"capture kind", [](V& r, Corpus&) { At(r, {"records", "0", "observation", "capture_kind"}) = "replay"; },
       "fixture f1: replay must retain original observation capture kind"},
      {"a cost", [](V& r, Corpus&) { At(r, {"records", "0", "observation", "cost_micros"}) = 5; },
       "fixture f1: no authenticated accounting source is supported"},
      {"disabled", [](V& r, Corpus&) { At(r, {"records", "0", "observation", "status"}) = "disabled"; },
       "fixture f1: replay requires captured completed or incomplete observation"},
      {"timeout 0", [](V& r, Corpus&) { At(r, {"records", "0", "observation", "timeout_ms"}) = 0; },
       "fixture f1: invalid replay versions, facts or budgets"},
      {"batch groups swapped",
       [](V& r, Corpus&) { At(r, {"records", "0", "observation", "batches", "0", "group_ids"}) = json::Array{"b", "a"}; },
       "fixture f1: replay group IDs differ from rebuilt facts"},
      {"three groups in a batch",
       [](V& r, Corpus&) {
         // The first batch really held a and b. Listing three groups fails as a batch sequence,
         // before the IDs are compared with the rebuilt facts as in the swapped case.
         At(r, {"records", "0", "observation", "batches", "0", "group_ids"}) = json::Array{"a", "b", "c"};
       },
       "fixture f1: invalid replay batch sequence"},
      {"unknown provider",
       [](V& r, Corpus&) {
         At(r, {"records", "0", "observation", "batches", "0", "result", "provenance", "provider"}) = "acme";
       },
       "fixture f1: invalid replay provenance"},
      {"two providers",
       [](V& r, Corpus&) {
         // This name gets past the check on single batches, so the error is the disagreement with
         // the first batch. The case before it uses a name that is refused by itself.
         At(r, {"records", "0", "observation", "batches", "1", "result", "provenance", "provider"}) = "redirezi";
       },
       "fixture f1: replay batches name different providers"},
      {"negative usage",
       [](V& r, Corpus&) {
         // Set works whether or not the record already has a usage member, which At could not
         // promise.
         At(r, {"records", "0", "observation", "batches", "0", "result", "provenance"})
             .as_object()
             .Set("usage", json::Object{{"input_tokens", -1}, {"output_tokens", 0}});
       },
       "fixture f1: invalid replay usage"},
      {"empty resolved model",
       [](V& r, Corpus&) {
         At(r, {"records", "0", "observation", "batches", "0", "result", "provenance", "resolved_model"}) = "";
       },
       "fixture f1: invalid replay answers"},
      {"one probability",
       [](V& r, Corpus&) {
         // A probability has to lie between 0 and 1.
         At(r, {"records", "0", "observation", "batches", "0", "result", "answers", "g0-relevance",
                "probability_true"}) = 1.5;
       },
       "fixture f1: invalid replay answers"},
      {"unavailable first batch, then another",
       [](V& r, Corpus&) {
         // An unavailable batch ends the run, so it may stand only in last place. Here the second
         // batch still follows, and the sequence is refused although the batch itself has a reason
         // and no answers.
         V& res = At(r, {"records", "0", "observation", "batches", "0", "result"});
         res.as_object().Set("status", "unavailable");
         res.as_object().Set("fallback_reason", "timeout");
         res.as_object().Erase("answers");
       },
       "fixture f1: invalid replay batch sequence"},
      {"unavailable without a reason",
       [](V& r, Corpus&) {
         // The last batch may be unavailable, which leaves the missing fallback reason as the
         // fault found.
         V& res = At(r, {"records", "0", "observation", "batches", "1", "result"});
         res.as_object().Set("status", "unavailable");
         res.as_object().Erase("answers");
       },
       "fixture f1: invalid replay unavailable outcome"},
      {"latency sum", [](V& r, Corpus&) { At(r, {"records", "0", "observation", "provider_latency_ms"}) = 201; },
       "fixture f1: replay completion or accounting mismatch"},
      {"unscored null", [](V& r, Corpus&) { At(r, {"records", "0", "observation", "unscored"}) = V(); },
       "fixture f1: replay completion or accounting mismatch"},
      {"complete flag", [](V& r, Corpus&) { At(r, {"records", "0", "observation", "complete"}) = false; },
       "fixture f1: replay completion or accounting mismatch"},
      {"undeclared member", [](V& r, Corpus&) { At(r, {"records", "0"}).as_object().Set("note", "x"); },
       "invalid semantic replay document"},
  };
  for (const Case& k : cases) {
    // The replay is recorded from the untouched corpus before the change is applied. A change to
    // the corpus therefore leaves the recorded digests behind and makes them stale.
    Corpus corpus = Fixtures();
    json::Value replay = Replay(corpus);
    k.tamper(replay, corpus);
    Error err = Check(corpus, replay);
    // Stops the test if the change was accepted, as there would be no message to compare.
    ASSERT_TRUE(err) << k.name;
    EXPECT_EQ(err.Message(), k.error) << k.name;
  }
}

TEST(TestImpactReplay, AnUnavailableLastBatchCountsItsGroupsUnscored) {
  const Corpus c = Fixtures();
  json::Value replay = Replay(c);
  // Both references point into replay, so the edits below change the document that Check prints.
  json::Value& o = At(replay, {"records", "0", "observation"});
  json::Value& res = At(o, {"batches", "1", "result"});
  res.as_object().Set("status", "unavailable");
  res.as_object().Set("fallback_reason", "rate_limited");
  res.as_object().Erase("answers");
  // The summary members must agree with the batches: the second batch held c alone, so c is
  // unscored and the observation is incomplete for the same reason. The batch keeps its
  // provenance, so its 80 still counts and the recorded total of 200 stays right.
  o.as_object().Set("status", "incomplete");
  o.as_object().Set("complete", false);
  o.as_object().Set("fallback_reason", "rate_limited");
  o.as_object().Set("unscored", json::Array{"c"});
  EXPECT_FALSE(Check(c, replay)) << Check(c, replay).Message();

  // The reason inside the batch is still there; the observation needs its own copy.
  o.as_object().Erase("fallback_reason");
  EXPECT_EQ(Check(c, replay).Message(), "fixture f1: incomplete replay requires fallback reason");
  // Restored first, so that the next refusal comes from the empty unscored list alone.
  o.as_object().Set("fallback_reason", "rate_limited");
  o.as_object().Set("unscored", json::Array{});
  EXPECT_EQ(Check(c, replay).Message(), "fixture f1: replay completion or accounting mismatch");
}

TEST(TestImpactReplay, HoldoutNeedsBothExclusionsAndLimitsHold) {
  const Corpus c = Fixtures();
  json::Value replay = Replay(c, "holdout");
  // Neither value belongs to a fixture in the corpus, so the holdout has both kinds of exclusion
  // and no overlap.
  At(replay, {"excluded_fixture_ids"}) = json::Array{"t1"};
  At(replay, {"excluded_source_digests"}) = json::Array{std::string(64, '9')};
  EXPECT_FALSE(Check(c, replay));
  // A record whose source digest was frozen out overlaps.
  At(replay, {"excluded_source_digests"}) = json::Array{FixtureSourceDigest(c.Fixtures[0])};
  // The excluded ID is still t1, so the overlap is found through the digest alone.
  EXPECT_EQ(Check(c, replay).Message(), "unknown, duplicate or overlapping replay fixture");

  // The parser answers with one general message, whether the input is 8388609 bytes of white space
  // or a second document follows the first.
  EXPECT_EQ(ParseSemanticReplay(std::string(8388609, ' ')).error().Message(), "invalid semantic replay document");
  EXPECT_EQ(ParseSemanticReplay("{} {}").error().Message(), "invalid semantic replay document");

  // A recorded E2E advice is read back whole; an undeclared member in it
  // is refused.
  E2EInput in;
  in.SourceDigest = "s";
  // No decider is passed, and the resulting advice still has to survive being written and read
  // back.
  E2EAdvice advice = AdviseE2E(ctx::Context::Background(), nullptr, std::chrono::seconds(1), "", in);
  json::Value with_advice = Replay(c);
  with_advice.as_object().Set("e2e_advice", E2EAdviceJSON(advice));
  auto parsed = ParseSemanticReplay(json::Compact(with_advice));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_TRUE(parsed->E2EAdvice);
  // Comparing the compact encodings covers whatever members the encoder writes, in their order.
  EXPECT_EQ(json::Compact(E2EAdviceJSON(*parsed->E2EAdvice)), json::Compact(E2EAdviceJSON(advice)));
  // The strictness about undeclared members reaches into the nested advice, not just the top
  // level.
  At(with_advice, {"e2e_advice"}).as_object().Set("note", "x");
  EXPECT_FALSE(ParseSemanticReplay(json::Compact(with_advice)).ok());

  // 101 records are refused even against a corpus of 101 fixtures.
  Corpus many = c;
  // Corpus and records both grow to 101 by repeating the first fixture, so their counts agree and
  // a mismatch cannot be the cause. The repeated IDs would be refused as well, but the expected
  // message shows that the size is checked first.
  json::Value big = Replay(c);
  while (many.Fixtures.size() < 101) many.Fixtures.push_back(c.Fixtures[0]);
  while (At(big, {"records"}).as_array().size() < 101) At(big, {"records"}).as_array().push_back(Record(c.Fixtures[0]));
  EXPECT_EQ(Check(many, big).Message(), "invalid replay dataset or split");
}

}  // namespace
}  // namespace zv::testimpact
