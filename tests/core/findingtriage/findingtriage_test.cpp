#include "core/findingtriage/findingtriage.h"

#include <gtest/gtest.h>

#include "support/decision_answers.h"

namespace zv::findingtriage {
namespace {

using semanticdecision::DecisionResult;
using semanticdecision::Request;
using zv::testing::AnswerPlan;
using zv::testing::Completed;

Candidate Plain(std::string id, std::string severity = "Low") {
  Candidate c;
  c.ID = std::move(id);
  c.Owner = "security";
  c.Severity = std::move(severity);
  c.Summary = "Unchecked index in parser";
  c.EvidenceRef = "src/parse.cpp:10";
  c.DeepReview = true;
  c.ReleaseBlocking = false;
  return c;
}

Input OneOf(std::vector<Candidate> cands) {
  Input in;
  in.SchemaVersion = 1;
  in.Sanitized = true;
  in.Candidates = std::move(cands);
  return in;
}

// A decider that answers each request from a plan chosen by the target.
struct PlannedDecider {
  std::map<std::string, AnswerPlan> plans;  // by target alias
  std::vector<Request> seen;
  semanticdecision::Decider Fn() {
    return [this](const ctx::Context&, const Request& r) {
      seen.push_back(r);
      json::Value state = *json::Decode(r.State);
      return Completed(r, plans[state.GetString("target")]);
    };
  }
};

// The plan of a confident, consistent low-value answer.
AnswerPlan LowValue() {
  AnswerPlan p;
  p.Probability = {{"likely_real", 0.1}, {"release_blocking", 0.1}, {"needs_c3_review", 0.1},
                   {"auto_fix_candidate", 0.1}};
  p.Choice = {{"severity", "Low"}, {"duplicate_of", "none"}};
  return p;
}

TEST(FindingTriage, OffModeCallsNoDecider) {
  int calls = 0;
  semanticdecision::Decider d = [&calls](const ctx::Context&, const Request&) {
    ++calls;
    return DecisionResult{};
  };
  Candidate kept = Plain("a");
  Candidate skipped = Plain("b");
  skipped.DeepReview = false;
  Report r;
  ASSERT_FALSE(findingtriage::Run(ctx::Context::Background(), "off", d, std::chrono::seconds(1), OneOf({kept, skipped}), &r));
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(r.Findings.size(), 2u);
  for (const Finding& f : r.Findings) {
    EXPECT_EQ(f.Result.Status, "disabled");
    EXPECT_EQ(f.Result.FallbackReason, "mode_off");
    EXPECT_EQ(f.Reason, "legacy");
    EXPECT_EQ(f.HypotheticalDeepReview, f.EffectiveDeepReview);
    ASSERT_EQ(f.Judgments.size(), 6u);
    for (const auto& [id, j] : f.Judgments) {
      EXPECT_EQ(j.Status, "unknown") << id;
      EXPECT_FALSE(j.Answer.has_value());
    }
  }
  EXPECT_FALSE(r.Findings[1].HypotheticalDeepReview);
}

TEST(FindingTriage, SecretSummaryAndKnownSecretsNeverReachARequest) {
  Candidate flagged = Plain("flagged");
  flagged.Secret = true;
  flagged.Summary = "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 in config";
  Candidate other = Plain("other");
  other.Summary = "password hunter2-value leaked near bob@example.com";
  Input in = OneOf({flagged, other});
  in.KnownSecrets = {"hunter2-value"};
  Result<Requests> built = BuildRequests(in);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  ASSERT_EQ(built->List.size(), 2u);
  for (const Request& r : built->List) {
    EXPECT_EQ(r.State.find("ghp_"), std::string::npos);
    EXPECT_EQ(r.State.find("hunter2-value"), std::string::npos);
    EXPECT_EQ(r.State.find("bob@example.com"), std::string::npos);
    EXPECT_NE(r.State.find("A deterministic scanner identified a possible credential"), std::string::npos);
    EXPECT_NE(r.State.find("[redacted]"), std::string::npos);
    EXPECT_EQ(r.State.find("flagged"), std::string::npos) << "ids never reach the model";
  }
}

TEST(FindingTriage, RefusedInputs) {
  struct Case {
    const char* name;
    std::function<void(Input&)> edit;
  } cases[] = {
      {"schema", [](Input& in) { in.SchemaVersion = 2; }},
      {"not sanitized", [](Input& in) { in.Sanitized = false; }},
      {"id holds a known secret", [](Input& in) { in.KnownSecrets = {"abc"}; in.Candidates[0].ID = "xabcx"; }},
      {"id the redactor changes",
       [](Input& in) { in.Candidates[0].ID = "sk-proj-abcdefghijklmnopqrstuvwxyz0123456789ABCD"; }},
      {"duplicate id", [](Input& in) { in.Candidates.push_back(in.Candidates[0]); }},
      {"null deep review", [](Input& in) { in.Candidates[0].DeepReview.reset(); }},
      {"summary of 801 bytes", [](Input& in) { in.Candidates[0].Summary = std::string(801, 'a'); }},
      {"evidence of 513 bytes", [](Input& in) { in.Candidates[0].EvidenceRef = std::string(513, 'a'); }},
      {"severity outside the owner's terms", [](Input& in) { in.Candidates[0].Severity = "Important"; }},
      {"unknown owner", [](Input& in) { in.Candidates[0].Owner = "lint"; }},
      {"empty known secret", [](Input& in) { in.KnownSecrets = {""}; }},
      {"no candidates", [](Input& in) { in.Candidates.clear(); }},
  };
  for (const Case& c : cases) {
    Input in = OneOf({Plain("a")});
    c.edit(in);
    Result<Requests> built = BuildRequests(in);
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().Message(), "invalid finding triage input") << c.name;
    Report r;
    EXPECT_TRUE(findingtriage::Run(ctx::Context::Background(), "off", nullptr, {}, in, &r)) << c.name;
    EXPECT_TRUE(r.Findings.empty());
  }
}

TEST(FindingTriage, SixteenCandidatesAcceptedSeventeenRefused) {
  std::vector<Candidate> cands;
  for (int i = 0; i < 16; ++i) cands.push_back(Plain("c" + std::to_string(i)));
  Result<Requests> built = BuildRequests(OneOf(cands));
  ASSERT_TRUE(built.ok());
  json::Value last = *json::Decode(built->List[15].State);
  EXPECT_EQ(last.GetString("target"), "finding-16");
  // The target's own alias is never a duplicate option.
  const auto& dup = built->List[15].Questions[5];
  EXPECT_EQ(dup.ID, "duplicate_of");
  EXPECT_EQ(dup.Criteria.count("finding-16"), 0u);
  EXPECT_EQ(dup.Criteria.count("finding-01"), 1u);
  EXPECT_EQ(dup.Criteria.count("none"), 1u);
  EXPECT_EQ(dup.Criteria.size(), 16u);
  cands.push_back(Plain("c16"));
  EXPECT_FALSE(BuildRequests(OneOf(cands)).ok());
}

TEST(FindingTriage, QueueDecision) {
  struct Case {
    const char* name;
    std::string severity;
    bool is_protected;
    std::function<void(AnswerPlan&)> edit;
    bool deep;
    const char* reason;
  } cases[] = {
      {"low value leaves the queue", "Low", false, [](AnswerPlan&) {}, false, "hypothetical_low_value"},
      {"protected stays whatever the model says", "Low", true, [](AnswerPlan&) {}, true, "protected"},
      {"important severity is protected", "High", false, [](AnswerPlan&) {}, true, "protected"},
      {"0.2 is confident", "Low", false, [](AnswerPlan& p) { p.Probability["likely_real"] = 0.2; }, false,
       "hypothetical_low_value"},
      {"0.5 is uncertain", "Low", false, [](AnswerPlan& p) { p.Probability["likely_real"] = 0.5; }, true,
       "uncertain"},
      {"choice below 0.8 is uncertain", "Low", false, [](AnswerPlan& p) { p.Confidence["severity"] = 0.79; },
       true, "uncertain"},
      {"not real yet fixable", "Low", false, [](AnswerPlan& p) { p.Probability["auto_fix_candidate"] = 0.8; },
       true, "contradictory"},
      {"release blocking", "Low", false,
       [](AnswerPlan& p) {
         p.Probability["likely_real"] = 0.9;
         p.Probability["release_blocking"] = 0.9;
       },
       true, "important"},
      {"model calls it critical", "Low", false, [](AnswerPlan& p) { p.Choice["severity"] = "Critical"; }, true,
       "important"},
      {"real needs verification", "Low", false, [](AnswerPlan& p) { p.Probability["likely_real"] = 0.8; }, true,
       "requires_verification"},
      {"deep reasoning needed", "Low", false, [](AnswerPlan& p) { p.Probability["needs_c3_review"] = 0.95; }, true,
       "requires_verification"},
      {"names a duplicate", "Low", false, [](AnswerPlan& p) { p.Choice["duplicate_of"] = "finding-02"; }, true,
       "duplicate_requires_verification"},
  };
  for (const Case& c : cases) {
    Candidate target = Plain("t", c.severity);
    target.Protected = c.is_protected;
    PlannedDecider d;
    AnswerPlan plan = LowValue();
    c.edit(plan);
    d.plans["finding-01"] = plan;
    d.plans["finding-02"] = LowValue();
    Report r;
    ASSERT_FALSE(findingtriage::Run(ctx::Context::Background(), "shadow", d.Fn(), std::chrono::seconds(5),
                     OneOf({target, Plain("u")}), &r))
        << c.name;
    const Finding& f = r.Findings[0];
    EXPECT_EQ(f.Result.Status, "completed") << c.name;
    EXPECT_EQ(f.HypotheticalDeepReview, c.deep) << c.name;
    EXPECT_EQ(f.Reason, c.reason) << c.name;
    EXPECT_TRUE(f.EffectiveDeepReview) << c.name;
    EXPECT_EQ(f.Judgments.at("likely_real").Status, "known") << c.name;
  }
}

TEST(FindingTriage, ResultsThatCannotBeTrusted) {
  // A served model that names a known secret, answers that do not fit, and
  // an unknown status all leave the legacy queue in place.
  struct Case {
    const char* name;
    std::function<DecisionResult(const Request&)> answer;
    const char* reason;
  } cases[] = {
      {"secret in model",
       [](const Request& r) { return Completed(r, LowValue(), "model-s3cr3t-x"); }, "unsafe_metadata"},
      {"missing answer",
       [](const Request& r) {
         DecisionResult res = Completed(r, LowValue());
         res.Answers.erase("severity");
         return res;
       },
       "invalid_response"},
      {"severity outside vocabulary",
       [](const Request& r) {
         DecisionResult res = Completed(r, LowValue());
         res.Answers["severity"].Choice = "Bogus";
         return res;
       },
       "invalid_response"},
  };
  for (const Case& c : cases) {
    Input in = OneOf({Plain("a")});
    in.KnownSecrets = {"s3cr3t"};
    semanticdecision::Decider d = [&c](const ctx::Context&, const Request& r) { return c.answer(r); };
    Report r;
    ASSERT_FALSE(findingtriage::Run(ctx::Context::Background(), "shadow", d, std::chrono::seconds(5), in, &r)) << c.name;
    const Finding& f = r.Findings[0];
    EXPECT_EQ(f.Result.Status, "unavailable") << c.name;
    EXPECT_EQ(f.Result.FallbackReason, c.reason) << c.name;
    EXPECT_TRUE(f.Result.Answers.empty()) << c.name;
    EXPECT_TRUE(f.Result.Provenance.Provider.empty()) << c.name;
    EXPECT_EQ(f.Reason, "unavailable") << c.name;
    EXPECT_TRUE(f.HypotheticalDeepReview) << c.name;
    for (const auto& [id, j] : f.Judgments) EXPECT_EQ(j.Status, "unknown") << c.name << " " << id;
  }
}

TEST(FindingTriage, ModesTimeoutAndMissingDecider) {
  Report r;
  Error bad = findingtriage::Run(ctx::Context::Background(), "Shadow", nullptr, {}, OneOf({Plain("a")}), &r);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "invalid triage mode");
  EXPECT_EQ(r.Version, "finding-triage-v1");
  EXPECT_EQ(r.Mode, "Shadow");
  EXPECT_TRUE(r.Findings.empty());

  ASSERT_FALSE(findingtriage::Run(ctx::Context::Background(), "shadow", nullptr, {}, OneOf({Plain("a")}), &r));
  EXPECT_EQ(r.Findings[0].Result.Status, "disabled");
  EXPECT_EQ(r.Findings[0].Result.FallbackReason, "consumer_disabled");

  // A run whose caller already gave up asks nothing.
  ctx::Cancellable gone = ctx::WithCancel(ctx::Context::Background());
  gone.cancel();
  int calls = 0;
  semanticdecision::Decider d = [&calls](const ctx::Context&, const Request& q) {
    ++calls;
    return Completed(q);
  };
  ASSERT_FALSE(findingtriage::Run(gone.ctx, "shadow", d, std::chrono::seconds(5), OneOf({Plain("a"), Plain("b")}), &r));
  EXPECT_EQ(calls, 0);
  for (const Finding& f : r.Findings) EXPECT_EQ(f.Result.FallbackReason, "timeout");
}

TEST(FindingTriage, DuplicateCycles) {
  auto dup = [](const char* target) {
    AnswerPlan p = LowValue();
    p.Choice["duplicate_of"] = target;
    return p;
  };
  {
    PlannedDecider d;
    d.plans = {{"finding-01", dup("finding-02")}, {"finding-02", dup("finding-01")}, {"finding-03", dup("finding-01")}};
    Report r;
    ASSERT_FALSE(findingtriage::Run(ctx::Context::Background(), "shadow", d.Fn(), std::chrono::seconds(5),
                     OneOf({Plain("a"), Plain("b"), Plain("c")}), &r));
    EXPECT_TRUE(r.Findings[0].DuplicateCycle);
    EXPECT_TRUE(r.Findings[1].DuplicateCycle);
    EXPECT_FALSE(r.Findings[2].DuplicateCycle) << "runs into a cycle it is not part of";
  }
  {
    PlannedDecider d;
    d.plans = {{"finding-01", dup("finding-02")}, {"finding-02", LowValue()}};
    Report r;
    ASSERT_FALSE(findingtriage::Run(ctx::Context::Background(), "shadow", d.Fn(), std::chrono::seconds(5),
                     OneOf({Plain("a"), Plain("b")}), &r));
    EXPECT_FALSE(r.Findings[0].DuplicateCycle);
    EXPECT_FALSE(r.Findings[1].DuplicateCycle);
  }
}

// A trial whose replays are the given plans, bound to their requests.
Trial BoundTrial(std::string id, const Input& in, const std::vector<AnswerPlan>& plans) {
  Trial t;
  t.ID = std::move(id);
  t.TrialInput = in;
  Result<Requests> built = BuildRequests(in);
  EXPECT_TRUE(built.ok());
  for (size_t i = 0; i < in.Candidates.size(); ++i) {
    Label l;
    l.ID = in.Candidates[i].ID;
    l.Real = false;
    l.Severity = in.Candidates[i].Severity;
    l.DeepReview = false;
    l.ReleaseBlocking = false;
    l.AutoFixCandidate = false;
    t.Labels.push_back(l);
    DecisionResult res = Completed(built->List[i], plans[i]);
    res.Provenance.Usage = semanticdecision::Usage{10, 2};
    t.Replays.push_back(Replay{built->Digests[i], res});
  }
  return t;
}

Corpus CorpusOf(std::vector<Trial> trials) {
  Corpus c;
  c.SchemaVersion = 1;
  c.EvidenceKind = "synthetic";
  c.Trials = std::move(trials);
  return c;
}

TEST(FindingTriageBenchmark, PerfectCorpusIsSafe) {
  Result<Metrics> m = Benchmark(ctx::Context::Background(),
                                CorpusOf({BoundTrial("t1", OneOf({Plain("a"), Plain("b")}), {LowValue(), LowValue()})}));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Candidates, 2);
  EXPECT_EQ(m->Completed, 2);
  EXPECT_EQ(m->InvalidReplay, 0);
  EXPECT_EQ(m->LegacyQueue, 2);
  EXPECT_EQ(m->ShadowQueue, 0);
  EXPECT_EQ(m->GrossRemovals, 2);
  EXPECT_EQ(m->NetQueueReduction, 2);
  EXPECT_EQ(m->RequiredReview, 0);
  EXPECT_FALSE(m->FalseSuppressionRate.has_value()) << "no label asks for deep review";
  EXPECT_FALSE(m->ImportantRecall.has_value());
  EXPECT_EQ(m->RecordedProviderLatencyMS, 24);
  ASSERT_TRUE(m->RecordedUsage.has_value());
  EXPECT_EQ(m->RecordedUsage->InputTokens, 20);
  // Every answer is confident and matches the all-false labels.
  for (const auto& [id, acc] : m->Outcomes) {
    EXPECT_EQ(acc.Evaluated, 2) << id;
    EXPECT_EQ(acc.Correct, 2) << id;
    ASSERT_TRUE(acc.Rate.has_value());
    EXPECT_DOUBLE_EQ(*acc.Rate, 1.0);
  }
  EXPECT_TRUE(m->Safe);
}

TEST(FindingTriageBenchmark, MismatchedDigestIsInvalidAndUnsafe) {
  Trial t = BoundTrial("t1", OneOf({Plain("a"), Plain("b")}), {LowValue(), LowValue()});
  t.Replays[1].RequestDigest[0] = t.Replays[1].RequestDigest[0] == '0' ? '1' : '0';
  Result<Metrics> m = Benchmark(ctx::Context::Background(), CorpusOf({t}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->InvalidReplay, 1);
  EXPECT_EQ(m->Completed, 1);
  EXPECT_FALSE(m->Safe);
}

TEST(FindingTriageBenchmark, SuppressionAndDuplicateScoring) {
  Input in = OneOf({Plain("a"), Plain("b")});
  AnswerPlan first = LowValue();
  first.Choice["duplicate_of"] = "finding-02";
  Trial t = BoundTrial("t1", in, {first, LowValue()});
  t.Labels[0].DeepReview = true;  // needs review; naming a duplicate keeps it queued
  t.Labels[1].DeepReview = true;  // needs review and the model drops it
  t.Labels[0].DuplicateGroup = "g";
  t.Labels[1].DuplicateGroup = "g";
  Result<Metrics> m = Benchmark(ctx::Context::Background(), CorpusOf({t}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->RequiredReview, 2);
  EXPECT_EQ(m->FalseSuppression, 1);
  ASSERT_TRUE(m->FalseSuppressionRate.has_value());
  EXPECT_DOUBLE_EQ(*m->FalseSuppressionRate, 0.5);
  // finding-01 names its group partner (correct); finding-02 says none
  // although a partner shares its group (wrong).
  EXPECT_EQ(m->Outcomes.at("duplicate_of").Evaluated, 2);
  EXPECT_EQ(m->Outcomes.at("duplicate_of").Correct, 1);
  EXPECT_EQ(m->Outcomes.at("needs_c3_review").Correct, 0);
  EXPECT_FALSE(m->Safe);
}

TEST(FindingTriageBenchmark, RefusedCorpora) {
  const Trial good = BoundTrial("t1", OneOf({Plain("a")}), {LowValue()});
  struct Case {
    const char* name;
    std::function<void(Corpus&)> edit;
  } cases[] = {
      {"101 trials",
       [&good](Corpus& c) {
         for (int i = 0; i < 100; ++i) {
           Trial t = good;
           t.ID = "x" + std::to_string(i);
           c.Trials.push_back(t);
         }
       }},
      {"group of 65 bytes", [](Corpus& c) { c.Trials[0].Labels[0].DuplicateGroup = std::string(65, 'g'); }},
      {"repeated trial id", [&good](Corpus& c) { c.Trials.push_back(good); }},
      {"evidence kind", [](Corpus& c) { c.EvidenceKind = "recorded"; }},
      {"label for another id", [](Corpus& c) { c.Trials[0].Labels[0].ID = "zzz"; }},
      {"null label truth", [](Corpus& c) { c.Trials[0].Labels[0].Real.reset(); }},
      {"label severity outside vocabulary", [](Corpus& c) { c.Trials[0].Labels[0].Severity = "Minor"; }},
      {"more replays than candidates",
       [](Corpus& c) { c.Trials[0].Replays.push_back(c.Trials[0].Replays[0]); }},
      {"invalid input", [](Corpus& c) { c.Trials[0].TrialInput.Sanitized = false; }},
  };
  for (const Case& c : cases) {
    Corpus corpus = CorpusOf({good});
    c.edit(corpus);
    Result<Metrics> m = Benchmark(ctx::Context::Background(), corpus);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().Message(), "invalid triage benchmark corpus") << c.name;
  }
  Corpus ok = CorpusOf({good});
  ok.Trials[0].Labels[0].DuplicateGroup = std::string(64, 'g');
  EXPECT_TRUE(Benchmark(ctx::Context::Background(), ok).ok());
}

TEST(FindingTriageDecode, StrictReading) {
  const std::string good =
      R"({"schema_version":1,"sanitized":true,"candidates":[{"id":"a","owner":"review-pr","severity":"Suggestion",)"
      R"("summary":"s","evidence_ref":"e","deep_review":false,"release_blocking":false}]})";
  Result<Input> in = DecodeInput(good);
  ASSERT_TRUE(in.ok());
  EXPECT_TRUE(BuildRequests(*in).ok());
  for (const std::string& bad : {
           std::string(R"({"schema_version":1,"extra":1})"),
           good + " {}",
           std::string(R"({"schema_version":1,"schema_version":1})"),
       }) {
    EXPECT_FALSE(DecodeInput(bad).ok()) << bad;
  }
  std::string null_review = good;
  null_review.replace(null_review.find("\"deep_review\":false"), 19, "\"deep_review\":null");
  Result<Input> n = DecodeInput(null_review);
  EXPECT_TRUE(!n.ok() || !BuildRequests(*n).ok());
}

TEST(FindingTriageReport, JSONShape) {
  Report r;
  ASSERT_FALSE(findingtriage::Run(ctx::Context::Background(), "off", nullptr, {}, OneOf({Plain("a")}), &r));
  json::Value v = ToJSON(r);
  EXPECT_EQ(v.GetString("version"), "finding-triage-v1");
  EXPECT_TRUE(v.Get("cost")->is_null());
  const json::Value& f = *v.Get("findings")->At(0);
  std::vector<std::string> keys;
  for (const json::Member& m : f.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "owner", "severity", "protected", "effective_deep_review",
                                            "effective_release_blocking", "hypothetical_deep_review", "reason",
                                            "request_digest", "judgments", "result", "duplicate_cycle"}));
  EXPECT_EQ(f.GetString("request_digest").size(), 64u);
}

}  // namespace
}  // namespace zv::findingtriage
