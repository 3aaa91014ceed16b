/*
 * Checks the selection that asks a semantic decider about each test group and compares three
 * plans: the baseline, the effective one and the hypothetical one. Ask feeds native evidence and a
 * FakeDecider into SelectSemantic; the fake reads the groups of each batch, answers them from a
 * table and records the call. The observation that comes back is turned into evidence by
 * SemanticEvidence, and that evidence can add groups or doubt but not remove what the baseline
 * chose. In shadow mode only the hypothetical plan shows the advice, in advisory mode the
 * effective plan does too. The tests also cover batching, time limits, refused or invalid answers
 * and facts that cannot be built.
 */
#include "core/testimpact/semantic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/json/json.h"
#include "support/decision_answers.h"

namespace zv::testimpact {
namespace {

namespace sd = semanticdecision;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Groups g00, g01, ... each owning src/<id>/**; the last is the full suite.
Manifest Groups(int n) {
  // n must be at least 1, because the last group is named as the full suite. Two digits keep text
  // order and number order the same up to 100 groups. With the suite being just the last group, a
  // fallback shows in a plan as exactly that group: with 3 groups, g02 appears.
  std::string doc = R"({"schema_version":1,"groups":[)";
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("g{:02d}", i);
    if (i) doc += ",";
    doc += R"({"id":")" + id + R"(","argv":["make",")" + id + R"("],"cwd":".","owned_paths":["src/)" + id +
           R"(/**"],"execution_class":"parallel-hermetic"})";
  }
  // This text goes through fmt, where the doubled brace gives one closing brace.
  doc += fmt::format(R"(],"full_suite":["g{:02d}"],"coverage_complete":true}})", n - 1);
  auto m = ParseManifest(doc);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return *m;
}

// The default path belongs to g00, so the baseline selects g00 alone and whatever else appears
// came from advice or fallback.
Request For(const Manifest& m, std::vector<std::string> paths = {"src/g00/a.c"}) {
  Request r;
  r.Root = "/repo";
  r.Base = std::string(40, 'a');
  r.Head = std::string(40, 'b');
  for (auto& p : paths) r.Changes.push_back(Change{p, "", "M"});
  r.ManifestDigest = ManifestDigest(m);
  r.Fingerprint = std::string(64, 'f');
  return r;
}

policy::Decision Allow() {
  policy::Decision d;
  d.Outcome = "allow";
  return d;
}

// SelectSemantic is given its evidence by the caller, so the native record is made here and passed
// as a list of one.
std::vector<Evidence> Native(const Request& r, const Manifest& m) {
  auto e = NativeEvidence(ctx::Context::Background(), r, m);
  EXPECT_TRUE(e.ok());
  return {*e};
}

// What the fake provider says of one group: relevance, broadening, risk
// score (0..2) and the risk answer's confidence.
struct Say {
  // The defaults mean confidently irrelevant: such an answer adds no candidate and no doubt.
  double R = 0, B = 0, S = 0, C = 1;
};

// The group ids of a batch request, read back from its state.
std::vector<std::string> BatchGroups(const sd::Request& req) {
  // Order matters: a group's place in the state is the number that its answers are named by. A
  // state that does not decode gives an empty list.
  std::vector<std::string> out;
  auto state = json::Decode(req.State);
  if (!state.ok()) return out;
  for (const json::Value& g : state->Get("groups")->as_array()) out.push_back(g.GetString("id"));
  return out;
}

// A risk answer whose expected rubric index is s.
void SetRisk(sd::Answer& a, double s, double c) {
  // Splits s over the two nearest indexes so that the probabilities sum to 1 and p1 + 2 * p2 gives
  // s back. For s = 1.6, p1 is 0.4 and p2 is 0.6, so the score is 0.4 + 1.2 = 1.6; for s = 0.5,
  // indexes 0 and 1 get 0.5 each. s must lie in 0..2.
  const double p1 = s <= 1 ? s : 2 - s;
  const double p2 = s <= 1 ? 0 : s - 1;
  a.Probabilities = {{"0", 1 - p1 - p2}, {"1", p1}, {"2", p2}};
  a.Score = p1 + 2 * p2;
  a.Confidence = c;
}

// A decider that answers every group as says (or Say{} by default) and
// records the groups of each call.
struct FakeDecider {
  std::map<std::string, Say> says;
  // One entry for each call, in order, so tests can see both how groups were batched and that
  // nobody was asked.
  std::vector<std::vector<std::string>> calls;
  std::string provider = "openrouter";
  // Runs last, on the filled-in result, so a test can spoil one answer of a chosen batch.
  std::function<void(const std::vector<std::string>&, sd::DecisionResult&)> tweak;

  // The returned function holds a pointer to this object, which must outlive it.
  sd::Decider Get() {
    return [this](const ctx::Context&, const sd::Request& req) {
      std::vector<std::string> groups = BatchGroups(req);
      calls.push_back(groups);
      sd::DecisionResult res = testing::Completed(req);
      res.Provenance.Provider = provider;
      for (size_t n = 0; n < groups.size(); ++n) {
        const Say s = says.count(groups[n]) ? says.at(groups[n]) : Say{};
        // The prefix is the place in the batch, not the group id: if g02 is alone in the second
        // batch, its answers are "g0-relevance", "g0-broaden" and "g0-risk".
        const std::string p = "g" + std::to_string(n);
        res.Answers[p + "-relevance"].ProbabilityTrue = s.R;
        res.Answers[p + "-broaden"].ProbabilityTrue = s.B;
        SetRisk(res.Answers[p + "-risk"], s.S, s.C);
      }
      if (tweak) tweak(groups, res);
      return res;
    };
  }
};

// Supplies what most tests share: a context that does not end, native evidence and a policy that
// allows. A test that needs to cancel calls SelectSemantic itself.
SemanticSelected Ask(const Manifest& m, const Request& r, std::string_view mode, const sd::Decider& d,
                     nanoseconds timeout = milliseconds(2000), std::string_view unavailable = "",
                     const SemanticContext& c = {}) {
  return SelectSemantic(ctx::Context::Background(), Native(r, m), r, m, Allow(), mode, d, timeout, unavailable, c);
}

// Sorted, so that tests compare which groups run and not the order of decisions.
std::vector<std::string> Selected(const Plan& p) {
  std::vector<std::string> out;
  for (const Decision& d : p.Decisions) {
    if (d.Selected) out.push_back(d.GroupID);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Matches a whole reason, not a part of one.
bool HasFallback(const Plan& p, const std::string& reason) {
  return std::find(p.FallbackReasons.begin(), p.FallbackReasons.end(), reason) != p.FallbackReasons.end();
}

TEST(TestImpactSemantic, OffAndUnavailableLeaveEveryPlanTheBaseline) {
  const Manifest m = Groups(3);
  const Request r = For(m);
  FakeDecider fake;
  // An empty mode means off, and the observation records it as "off".
  for (std::string_view mode : {"", "off"}) {
    SemanticSelected got = Ask(m, r, mode, fake.Get());
    ASSERT_FALSE(got.Err) << got.Err.Message();
    const SemanticObservation& o = got.Selection.Observation;
    EXPECT_EQ(o.Mode, "off");
    EXPECT_EQ(o.Status, "disabled");
    EXPECT_EQ(o.FallbackReason, "");
    // The two seconds passed by Ask are not recorded, since no time limit came into use.
    EXPECT_EQ(o.TimeoutMS, 0);
    EXPECT_EQ(o.FactsDigest, "");
  }
  // A reason why the provider cannot be used switches the feature off for this run even though a
  // working decider is passed in; the reason is kept in the observation.
  SemanticSelected refused = Ask(m, r, "advisory", fake.Get(), milliseconds(2000), "credential_missing");
  ASSERT_FALSE(refused.Err);
  EXPECT_EQ(refused.Selection.Observation.Status, "disabled");
  EXPECT_EQ(refused.Selection.Observation.FallbackReason, "credential_missing");
  // A missing decider is treated as disabled too, not as an error.
  SemanticSelected none = Ask(m, r, "shadow", nullptr);
  ASSERT_FALSE(none.Err);
  EXPECT_EQ(none.Selection.Observation.Status, "disabled");
  // None of the runs above reached the fake.
  EXPECT_TRUE(fake.calls.empty());
  // Compared as JSON text, so each written field of the three plans has to agree.
  const std::string baseline = json::Compact(PlanJSON(refused.Selection.Baseline));
  EXPECT_EQ(json::Compact(PlanJSON(refused.Selection.Effective)), baseline);
  EXPECT_EQ(json::Compact(PlanJSON(refused.Selection.Hypothetical)), baseline);
  // The unknown cost and billable time are null, not 0, while the empty lists are written out.
  EXPECT_EQ(json::Compact(SemanticObservationJSON(refused.Selection.Observation)),
            R"({"schema_version":1,"mode":"advisory","capture_kind":"provider_observation","fingerprint":")" +
                r.Fingerprint + R"(","facts_digest":"","manifest_digest":")" + ManifestDigest(m) +
                R"(","profile_version":"test-impact-v1","threshold_version":"advisory-0.2-0.8-v1",)"
                R"("status":"disabled","fallback_reason":"credential_missing","complete":false,"timeout_ms":0,)"
                R"("batch_limit":8,"batches":[],"unscored":[],"provider_latency_ms":0,"cost_micros":null,)"
                R"("cost_source":"unknown","billable_minutes":null})");

  // Modes are matched exactly: another case, another word or a leading space is an error, not a
  // silent "off".
  for (std::string_view bad : {"Shadow", "on", " off"}) {
    EXPECT_EQ(Ask(m, r, bad, fake.Get()).Err.Message(), "semantic mode must be off, shadow or advisory") << bad;
  }
}

TEST(TestImpactSemantic, TimeoutIsRecordedInWholeMilliseconds) {
  const Manifest m = Groups(1);
  const Request r = For(m);
  FakeDecider fake;
  struct Case {
    nanoseconds timeout;
    int64_t want;
  };
  // Zero and negative limits give the default of 5000 ms. 1500000 ns is 1.5 ms and is cut to 1,
  // not rounded to 2.
  for (const Case& c : {Case{nanoseconds(0), 5000}, Case{nanoseconds(-5), 5000}, Case{nanoseconds(1500000), 1},
                        Case{milliseconds(2500), 2500}}) {
    EXPECT_EQ(Ask(m, r, "shadow", fake.Get(), c.timeout).Selection.Observation.TimeoutMS, c.want);
  }
}

TEST(TestImpactSemantic, BatchesOfTwoUpToTheBudget) {
  FakeDecider three;
  const Manifest m3 = Groups(3);
  SemanticSelected got = Ask(m3, For(m3), "shadow", three.Get());
  ASSERT_FALSE(got.Err);
  // Groups are taken in order, two to a batch, and the odd one is asked alone.
  EXPECT_EQ(three.calls, (std::vector<std::vector<std::string>>{{"g00", "g01"}, {"g02"}}));
  EXPECT_EQ(got.Selection.Observation.Status, "completed");
  EXPECT_TRUE(got.Selection.Observation.Complete);
  EXPECT_EQ(got.Selection.Observation.ProviderLatencyMS, 24);  // 12 per call

  FakeDecider many;
  // 17 groups need nine batches of two, but the limit is eight calls, which cover 16 groups.
  const Manifest m17 = Groups(17);
  const Request r17 = For(m17);
  got = Ask(m17, r17, "advisory", many.Get());
  ASSERT_FALSE(got.Err);
  const SemanticObservation& o = got.Selection.Observation;
  EXPECT_EQ(many.calls.size(), 8u);
  EXPECT_EQ(o.Batches.size(), 8u);
  EXPECT_EQ(o.Batches.back().GroupIDs, (std::vector<std::string>{"g14", "g15"}));
  EXPECT_EQ(o.Unscored, std::vector<std::string>{"g16"});
  EXPECT_EQ(o.Status, "incomplete");
  EXPECT_FALSE(o.Complete);
  EXPECT_EQ(o.FallbackReason, "invocation_budget_exhausted");
  // Unscored is doubt: the effective plan takes the full suite (g16),
  // which the baseline does not run.
  EXPECT_EQ(Selected(got.Selection.Baseline), std::vector<std::string>{"g00"});
  // All answers were confidently irrelevant, so g16 is here only because of the fallback.
  EXPECT_EQ(Selected(got.Selection.Effective), (std::vector<std::string>{"g00", "g16"}));
  EXPECT_TRUE(HasFallback(got.Selection.Effective, "uncertain provider: semantic-openrouter"));
}

TEST(TestImpactSemantic, AnInvalidAnswerMakesItsBatchUnavailable) {
  const Manifest m = Groups(5);
  const Request r = For(m);
  FakeDecider fake;
  fake.tweak = [](const std::vector<std::string>& groups, sd::DecisionResult& res) {
    // The batches would be g00 with g01, g02 with g03, and g04 alone. This takes the risk
    // confidence from g03, the second group of the second batch.
    if (groups.front() == "g02") res.Answers["g1-risk"].Confidence.reset();
  };
  SemanticSelected got = Ask(m, r, "advisory", fake.Get());
  ASSERT_FALSE(got.Err);
  const SemanticObservation& o = got.Selection.Observation;
  ASSERT_EQ(o.Batches.size(), 2u);
  // One bad answer discards the whole result: its status, reason, answers and provenance are all
  // replaced, as the next lines check.
  const sd::DecisionResult& bad = o.Batches[1].Result;
  EXPECT_EQ(bad.Status, "unavailable");
  EXPECT_EQ(bad.FallbackReason, "invalid_response");
  EXPECT_TRUE(bad.Answers.empty());
  EXPECT_EQ(json::Compact(sd::ProvenanceJSON(bad.Provenance)), json::Compact(sd::ProvenanceJSON(sd::Provenance{})));
  // g02 had valid answers but shares the batch with g03. g04 was not asked at all, as the run
  // stops after a failed batch.
  EXPECT_EQ(o.Unscored, (std::vector<std::string>{"g02", "g03", "g04"}));
  EXPECT_EQ(o.Status, "incomplete");
  EXPECT_EQ(o.FallbackReason, "invalid_response");
  EXPECT_EQ(o.ProviderLatencyMS, 12);  // the replaced result reports none
  // Advisory: the doubt takes the full suite (g04) into the effective plan.
  EXPECT_TRUE(HasFallback(got.Selection.Effective, "uncertain provider: semantic-openrouter"));
  EXPECT_EQ(Selected(got.Selection.Effective), (std::vector<std::string>{"g00", "g04"}));
}

TEST(TestImpactSemantic, ProviderRefusalsAndDeadlinesAreRecorded) {
  const Manifest m = Groups(3);
  const Request r = For(m);
  struct Case {
    std::string reason;  // the provider's fallback reason
    std::string want;
  };
  // A refusal without a reason is recorded as "provider_unavailable", so the observation still
  // says why it is incomplete.
  for (const Case& c : {Case{"rate_limited", "rate_limited"}, Case{"", "provider_unavailable"}}) {
    sd::Decider refuse = [&](const ctx::Context&, const sd::Request&) {
      sd::DecisionResult res;
      res.Status = "unavailable";
      res.FallbackReason = c.reason;
      res.Provenance.Provider = "redirezi";
      res.Provenance.LatencyMS = 7;
      return res;
    };
    SemanticSelected got = Ask(m, r, "shadow", refuse);
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(got.Selection.Observation.Status, "incomplete");
    EXPECT_EQ(got.Selection.Observation.FallbackReason, c.want);
    // The first batch holds only g00 and g01, but the run ends with it, so g02 counts as unscored
    // as well.
    EXPECT_EQ(got.Selection.Observation.Batches.size(), 1u);
    EXPECT_EQ(got.Selection.Observation.Unscored.size(), 3u);
    // A refused call still counts toward the latency, unlike an invalid answer, whose provenance
    // is wiped.
    EXPECT_EQ(got.Selection.Observation.ProviderLatencyMS, 7);
    // The provider is named even though nothing completed.
    EXPECT_EQ(got.Selection.Hypothetical.Evidence.back().Provider, "semantic-redirezi");
  }

  // A provider that answers only after the overall deadline: its result
  // counts as past the deadline, whatever it says.
  FakeDecider fake;
  // Gives a complete and valid answer, only too late, so the deadline alone decides how it is
  // judged.
  sd::Decider slow = [&](const ctx::Context& ctx, const sd::Request& req) {
    (void)ctx.SleepFor(std::chrono::seconds(60));
    return fake.Get()(ctx, req);
  };
  // The limit of 1 ms is far below the wait in the decider.
  SemanticSelected late = Ask(m, r, "advisory", slow, milliseconds(1));
  ASSERT_FALSE(late.Err);
  const SemanticObservation& o = late.Selection.Observation;
  ASSERT_EQ(o.Batches.size(), 1u);
  EXPECT_EQ(o.Batches[0].Result.Status, "unavailable");
  EXPECT_EQ(o.Batches[0].Result.FallbackReason, "invocation_deadline_exceeded");
  EXPECT_TRUE(o.Batches[0].Result.Answers.empty());
  EXPECT_EQ(o.Batches[0].Result.Provenance.Provider, "openrouter");  // the provenance stays
  EXPECT_EQ(o.FallbackReason, "invocation_deadline_exceeded");
  // The doubt brings in the full suite, which is g02 here.
  EXPECT_EQ(Selected(late.Selection.Effective), (std::vector<std::string>{"g00", "g02"}));

  // The caller's own end is the selection's error; the plans stay the
  // baseline.
  ctx::Cancellable parent = ctx::WithCancel(ctx::Context::Background());
  // Cancels the caller's context during the first call and then answers properly, so the error
  // cannot come from the answer.
  sd::Decider cancelling = [&](const ctx::Context& ctx, const sd::Request& req) {
    parent.cancel();
    return fake.Get()(ctx, req);
  };
  // Called directly because Ask uses a context that cannot be cancelled from here.
  SemanticSelected cancelled = SelectSemantic(parent.ctx, Native(r, m), r, m, Allow(), "advisory", cancelling,
                                              milliseconds(2000), "", {});
  ASSERT_TRUE(cancelled.Err);
  // The batch that was under way is still recorded.
  EXPECT_EQ(cancelled.Selection.Observation.Batches.size(), 1u);
  EXPECT_EQ(json::Compact(PlanJSON(cancelled.Selection.Effective)),
            json::Compact(PlanJSON(cancelled.Selection.Baseline)));
}

// The thresholds: relevance and broadening probabilities at 0.2/0.8, the
// risk confidence at 0.8 and half the risk score at 0.8.
TEST(TestImpactSemantic, ThresholdsDecideCandidatesAbstentionsAndBroadening) {
  // Both groups fit in one batch, so g00 is answered with the defaults beside the varied g01.
  const Manifest m = Groups(2);
  const Request r = For(m);
  struct Case {
    Say say;
    bool candidate, abstain, broaden;
  };
  // The limits are inclusive: 0.8 is a yes and 0.2 a no, while values between them, such as 0.79
  // and 0.21, abstain. For risk, 1.6 / 2 = 0.8 broadens and 1.58 / 2 = 0.79 does not. With a
  // confidence of 0.79 even the highest score only abstains. The last row shows that one group can
  // be a candidate and ask for broadening at once.
  const std::vector<Case> cases = {
      {{0.8, 0, 0, 1}, true, false, false},     {{0.2, 0, 0, 1}, false, false, false},
      {{0.5, 0, 0, 1}, false, true, false},     {{0.79, 0, 0, 1}, false, true, false},
      {{0.21, 0, 0, 1}, false, true, false},    {{0, 0.8, 0, 1}, false, false, true},
      {{0, 0.5, 0, 1}, false, true, false},     {{0, 0, 1.6, 0.8}, false, false, true},
      {{0, 0, 1.58, 0.8}, false, false, false}, {{0, 0, 2.0, 0.79}, false, true, false},
      {{0.9, 0.9, 2.0, 1}, true, false, true},
  };
  for (const Case& c : cases) {
    FakeDecider fake;
    fake.says["g01"] = c.say;
    SemanticSelected got = Ask(m, r, "shadow", fake.Get());
    ASSERT_FALSE(got.Err);
    // Taken from the observation directly, so the result does not depend on how a plan uses it.
    const Evidence e = SemanticEvidence(got.Selection.Observation, r);
    const std::string at = fmt::format("r={} b={} s={} c={}", c.say.R, c.say.B, c.say.S, c.say.C);
    const bool candidate = std::any_of(e.Candidates.begin(), e.Candidates.end(),
                                       [](const Candidate& k) { return k.GroupID == "g01"; });
    auto has = [&](const std::string& u) {
      return std::find(e.Uncertainty.begin(), e.Uncertainty.end(), u) != e.Uncertainty.end();
    };
    EXPECT_EQ(candidate, c.candidate) << at;
    EXPECT_EQ(has("semantic abstention for g01"), c.abstain) << at;
    EXPECT_EQ(has("semantic risk requires broadening for g01"), c.broaden) << at;
    // g00 was answered all-zero with full confidence: nothing about it.
    EXPECT_EQ(e.Uncertainty.size(), static_cast<size_t>(c.abstain + c.broaden)) << at;
  }
}

TEST(TestImpactSemantic, EvidenceRecordOfACompletedObservation) {
  const Manifest m = Groups(2);
  // No group owns docs/x.md, so the native mapping is incomplete, but the semantic evidence still
  // covers the path and is complete.
  const Request r = For(m, {"src/g00/a.c", "docs/x.md"});
  FakeDecider fake;
  fake.says["g01"] = Say{0.9, 0, 0, 1};
  fake.provider = "vendor-x";  // not one of the four: the stand-in name
  SemanticSelected got = Ask(m, r, "shadow", fake.Get());
  const Evidence e = SemanticEvidence(got.Selection.Observation, r);
  EXPECT_EQ(e.Provider, "semantic-typesafe");
  EXPECT_EQ(e.ProviderVersion, "test-impact-v1");
  EXPECT_EQ(e.Fingerprint, r.Fingerprint);
  // Sorted, though the request lists src first.
  EXPECT_EQ(e.CoveredPaths, (std::vector<std::string>{"docs/x.md", "src/g00/a.c"}));
  EXPECT_TRUE(e.Complete);
  EXPECT_EQ(e.Confidence, 1.0);
  ASSERT_EQ(e.Candidates.size(), 1u);
  EXPECT_EQ(e.Candidates[0].GroupID, "g01");
  // The score is the relevance probability itself.
  EXPECT_EQ(e.Candidates[0].Score, 0.9);
  EXPECT_EQ(e.Candidates[0].Reason, "affirmative semantic relevance; advisory only");
  // The sources name the profile and the digest of the facts that were asked about, not changed
  // files.
  EXPECT_EQ(e.Candidates[0].Sources,
            (std::vector<std::string>{"test-impact-v1", got.Selection.Observation.FactsDigest}));

  // A replayed batch that lacks an answer is doubt, not silence.
  SemanticObservation replayed = got.Selection.Observation;
  // g1 is g01, whose relevance of 0.9 is still there. An incomplete set of answers is not used in
  // part, so the candidate goes as well.
  replayed.Batches[0].Result.Answers.erase("g1-broaden");
  const Evidence missing = SemanticEvidence(replayed, r);
  EXPECT_EQ(missing.Uncertainty, std::vector<std::string>{"missing typed semantic answer"});
  EXPECT_TRUE(missing.Candidates.empty());
}

TEST(TestImpactSemantic, ShadowKeepsTheEffectivePlanAdvisoryOnlyAdds) {
  const Manifest m = Groups(3);
  const Request r = For(m);
  FakeDecider fake;
  // Above the 0.8 limit with nothing else raised, so this answer brings in a group without any
  // doubt.
  fake.says["g01"] = Say{0.95, 0, 0, 1};
  // The group the change owns is confidently called irrelevant: advice
  // must not drop it.
  fake.says["g00"] = Say{0, 0, 0, 1};

  SemanticSelected shadow = Ask(m, r, "shadow", fake.Get());
  ASSERT_FALSE(shadow.Err);
  EXPECT_EQ(Selected(shadow.Selection.Baseline), std::vector<std::string>{"g00"});
  EXPECT_EQ(Selected(shadow.Selection.Effective), std::vector<std::string>{"g00"});
  // g02, the full suite, is absent: clear advice adds its group and causes no fallback.
  EXPECT_EQ(Selected(shadow.Selection.Hypothetical), (std::vector<std::string>{"g00", "g01"}));
  EXPECT_TRUE(shadow.Selection.Hypothetical.FallbackReasons.empty());
  EXPECT_EQ(shadow.Selection.Hypothetical.Evidence.back().Provider, "semantic-openrouter");
  // Stays false if g01 has no decision at all, so a missing group fails the test too.
  bool reason = false;
  for (const Decision& d : shadow.Selection.Hypothetical.Decisions) {
    if (d.GroupID == "g01") {
      reason = d.Reasons ==
               std::vector<std::string>{"provider semantic-openrouter: affirmative semantic relevance; advisory only"};
    }
  }
  EXPECT_TRUE(reason);

  SemanticSelected advisory = Ask(m, r, "advisory", fake.Get());
  ASSERT_FALSE(advisory.Err);
  EXPECT_EQ(Selected(advisory.Selection.Baseline), std::vector<std::string>{"g00"});
  EXPECT_EQ(Selected(advisory.Selection.Effective), (std::vector<std::string>{"g00", "g01"}));
  // In advisory mode the plan that runs is the one that shadow mode only reports.
  EXPECT_EQ(json::Compact(PlanJSON(advisory.Selection.Effective)),
            json::Compact(PlanJSON(advisory.Selection.Hypothetical)));

  // Everything called irrelevant with confidence: advisory changes nothing.
  FakeDecider quiet;
  SemanticSelected same = Ask(m, r, "advisory", quiet.Get());
  // g00 is again called irrelevant, now by the defaults, and stays because the change owns it.
  EXPECT_EQ(Selected(same.Selection.Effective), std::vector<std::string>{"g00"});
  EXPECT_TRUE(same.Selection.Effective.FallbackReasons.empty());
}

TEST(TestImpactSemantic, UnbuildableFactsFallBackWithoutAskingAnyone) {
  const Manifest m = Groups(2);
  const Request r = For(m);
  SemanticContext stale;
  // A context made for another fingerprint does not belong to this request, so no facts can be
  // built from it.
  stale.Fingerprint = std::string(64, '0');
  FakeDecider fake;
  SemanticSelected got = Ask(m, r, "shadow", fake.Get(), milliseconds(2000), "", stale);
  ASSERT_FALSE(got.Err);
  EXPECT_TRUE(fake.calls.empty());
  // "unavailable" means nothing could be asked, unlike "disabled" (not wanted or not possible from
  // the start) and "incomplete" (asked, but not about every group).
  EXPECT_EQ(got.Selection.Observation.Status, "unavailable");
  EXPECT_EQ(got.Selection.Observation.FallbackReason, "invalid_facts");
  EXPECT_EQ(got.Selection.Observation.FactsDigest, "");
  // No provider answered, so the evidence carries the default name.
  EXPECT_TRUE(HasFallback(got.Selection.Hypothetical, "uncertain provider: semantic-typesafe"));
  EXPECT_EQ(Selected(got.Selection.Hypothetical), (std::vector<std::string>{"g00", "g01"}));
  // The doubt widens only the hypothetical plan, as the mode is shadow.
  EXPECT_EQ(Selected(got.Selection.Effective), std::vector<std::string>{"g00"});
}

TEST(TestImpactSemantic, OversizedGroupsAreAskedAloneOrNotAtAll) {
  // Each of a and b owns about 10 KB of patterns: together they pass the
  // profile's 16 KB state limit, alone they fit. c owns about 18 KB.
  auto patterns = [](char letter, int n) {
    // The number at the end keeps the patterns of a group distinct. Each takes 2001 letters and
    // digits plus two quotes, so five make about 10 KB and nine about 18 KB.
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"" + std::string(2000, letter) + std::to_string(i) + "\"";
    return out;
  };
  auto manifest = [&](bool with_c) {
    std::string doc = R"({"schema_version":1,"groups":[)"
                      R"({"id":"a","argv":["t"],"cwd":".","owned_paths":[)" + patterns('a', 5) +
                      R"(],"execution_class":"parallel-hermetic"},)"
                      R"({"id":"b","argv":["t"],"cwd":".","owned_paths":[)" + patterns('b', 5) +
                      R"(],"execution_class":"parallel-hermetic"})";
    if (with_c) {
      doc += R"(,{"id":"c","argv":["t"],"cwd":".","owned_paths":[)" + patterns('c', 9) +
             R"(],"execution_class":"parallel-hermetic"})";
    }
    doc += R"(],"full_suite":["a"],"coverage_complete":true})";
    auto m = ParseManifest(doc);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return *m;
  };
  const Manifest ab = manifest(false);
  FakeDecider fake;
  SemanticSelected got = Ask(ab, For(ab, {"x"}), "shadow", fake.Get());
  // The pair a and b would be too large, so the batch is closed after a and b starts the next.
  // Asking them one by one still completes the observation.
  EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  EXPECT_EQ(got.Selection.Observation.Status, "completed");

  const Manifest abc = manifest(true);
  FakeDecider again;
  got = Ask(abc, For(abc, {"x"}), "shadow", again.Get());
  // a and b are asked as before; c is too large even alone and is left out without using a call.
  EXPECT_EQ(again.calls.size(), 2u);
  EXPECT_EQ(got.Selection.Observation.Status, "incomplete");
  // Leaving out a group makes the observation incomplete even though both calls succeeded.
  EXPECT_EQ(got.Selection.Observation.FallbackReason, "facts_exceed_limits");
  EXPECT_EQ(got.Selection.Observation.Unscored, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace zv::testimpact
