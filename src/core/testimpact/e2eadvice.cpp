/*
 * Asks a decision provider for an execution class per end-to-end scenario, and scores recorded
 * advice against reviewed labels. AdviseE2E cuts the scenarios into batches under one shared
 * deadline, and each scenario ends as a completed recommendation or as an abstention with a
 * reason. The JSON writers and ReadE2EAdvice carry that advice to and from its recorded form.
 * EvaluateE2EAdvice then takes the advice with labels from ParseE2ELabels, checks that both
 * describe the same facts, repeats the acceptance checks and only then counts. FactsList gives the
 * one encoding shared by requests, digests and revalidation.
 */
#include "core/testimpact/e2eadvice.h"

#include <set>
#include <utility>

#include "base/timefmt/timefmt.h"
#include "core/testimpact/strict.h"
#include "install/semanticdecision/profiles.h"

namespace zv::testimpact {

namespace {

namespace sd = semanticdecision;
using SR = sd::StrictReader;

// Batch size times cap bounds what one run can score: 8 calls of 8 scenarios reach at most 64.
constexpr size_t kBatchScenarios = 8;
constexpr size_t kBatchCap = 8;
// Shared by AdviseE2E and EvaluateE2EAdvice. Raising it makes the evaluation refuse recorded
// advice that was accepted at the lower value.
constexpr double kConfident = 0.8;
constexpr size_t kLabelsMax = 1024;
constexpr size_t kLabelsBytesMax = 1048576;
constexpr std::chrono::seconds kDefaultTimeout{15};

// Exact, case-sensitive match. The empty string is refused, so a label that expects no abstention
// must name a class.
bool KnownClass(std::string_view c) {
  return c == "parallel-hermetic" || c == "serial-global" || c == "exclusive-process" || c == "external-runtime";
}

// Effects that rule out hermetic isolation, or that the scan could not
// rule out.
bool Unisolated(const sd::E2EFact& f) {
  return f.UnknownEffects || f.GlobalMutation || f.ProcessMutation || f.ExternalRuntime;
}

// An option the answer does not list counts as probability 0 and so falls below kConfident,
// instead of being an error.
double ProbabilityOf(const sd::Answer& a, const std::string& option) {
  auto it = a.Probabilities.find(option);
  return it == a.Probabilities.end() ? 0 : it->second;
}

// The list keeps the caller's order and holds facts only. A change to this encoding changes
// E2EFactsDigest, and labels pinned to the old digest then stop matching. The pointers are only
// read during the call.
json::Value FactsList(const std::vector<const sd::E2EFact*>& facts) {
  json::Array a;
  for (const sd::E2EFact* f : facts) a.push_back(E2EFactJSON(*f));
  return a;
}

}  // namespace

json::Value E2ERecommendationJSON(const E2ERecommendation& r) {
  json::Object v{{"id", r.ID}, {"status", r.Status}};
  // Empty texts and a missing answer are left out of the object, while id, status and disagreement
  // are written even when empty or false.
  if (!r.Reason.empty()) v.Append("reason", r.Reason);
  if (!r.Recommendation.empty()) v.Append("recommendation", r.Recommendation);
  if (r.Answer) v.Append("answer", sd::AnswerJSON(*r.Answer));
  v.Append("disagreement", r.Disagreement);
  return v;
}

json::Value E2EAdviceJSON(const E2EAdvice& a) {
  // An absent list stays a default json::Value, which keeps it apart from a list that is present
  // but empty.
  json::Value recs, batches;
  if (a.Recommendations) {
    json::Array arr;
    for (const E2ERecommendation& r : *a.Recommendations) arr.push_back(E2ERecommendationJSON(r));
    recs = std::move(arr);
  }
  if (a.Batches) {
    json::Array arr;
    for (const sd::DecisionResult& b : *a.Batches) arr.push_back(sd::ResultJSON(b));
    batches = std::move(arr);
  }
  return json::Object{{"input", E2EInputJSON(a.Input)},
                      {"status", a.Status},
                      {"captured_at", timefmt::FormatRFC3339NanoUTC(a.CapturedAt)},
                      {"completed", static_cast<long long>(a.Completed)},
                      {"unscored", static_cast<long long>(a.Unscored)},
                      {"recommendations", std::move(recs)},
                      {"batches", std::move(batches)}};
}

json::Value E2EMetricsJSON(const E2EMetrics& m) {
  // Outer keys are the expected classes and inner keys the recommended ones. Both come from
  // std::map, so the output order is stable.
  json::Object confusion;
  for (const auto& [expected, row] : m.Confusion) {
    json::Object r;
    for (const auto& [got, n] : row) r.Append(got, static_cast<long long>(n));
    confusion.Append(expected, std::move(r));
  }
  // Accuracy has no value when nothing completed, and is then written as a default json::Value and
  // not as 0.
  return json::Object{{"samples", static_cast<long long>(m.Samples)},
                      {"completed", static_cast<long long>(m.Completed)},
                      {"abstained", static_cast<long long>(m.Abstained)},
                      {"correct", static_cast<long long>(m.Correct)},
                      {"expected_abstentions", static_cast<long long>(m.ExpectedAbstentions)},
                      {"correct_abstentions", static_cast<long long>(m.CorrectAbstentions)},
                      {"coverage", m.Coverage},
                      {"accuracy", m.Accuracy ? json::Value(*m.Accuracy) : json::Value()},
                      {"confusion", std::move(confusion)}};
}

// Hashes only each scenario's Facts, so Name, Path and ExistingClass can change without changing
// the digest, while reordering the scenarios does change it. Absent scenarios hash like an empty
// list.
std::string E2EFactsDigest(const E2EInput& input) {
  std::vector<const sd::E2EFact*> facts;
  if (input.Scenarios) {
    for (const E2EScenario& s : *input.Scenarios) facts.push_back(&s.Facts);
  }
  return Digest(json::Compact(FactsList(facts)));
}

// Never fails as a whole: each problem becomes the reason on the scenarios of the batch it hit,
// and later batches are still tried. Recommendations come out in scenario order, one for each
// scenario.
E2EAdvice AdviseE2E(const ctx::Context& ctx, const sd::Decider& decider, std::chrono::nanoseconds timeout,
                    std::string_view unavailable, const E2EInput& input) {
  E2EAdvice a;
  a.Input = input;
  a.Status = std::string(sd::kStatusCompleted);
  a.CapturedAt = std::chrono::system_clock::now();
  // One deadline covers the whole run, not each batch, so a slow early call leaves less time for
  // the later ones.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  ctx::Cancellable child = ctx::WithTimeout(ctx, timeout);
  const std::vector<E2EScenario> none;
  const std::vector<E2EScenario>& scenarios = input.Scenarios ? *input.Scenarios : none;
  std::vector<E2ERecommendation> recs;
  // The last batch may be short: 20 scenarios give the ranges 0 to 8, 8 to 16 and 16 to 20.
  for (size_t from = 0; from < scenarios.size(); from += kBatchScenarios) {
    const size_t to = std::min(from + kBatchScenarios, scenarios.size());
    std::vector<const sd::E2EFact*> facts;
    for (size_t i = from; i < to; ++i) facts.push_back(&scenarios[i].Facts);
    // May fail, so the result is dereferenced only behind an ok() check, both in the branches
    // below and in the test for usable.
    Result<sd::Request> request = sd::BuildE2EProfile(json::Compact(FactsList(facts)));
    // Starts out as unavailable, so every path that makes no call already holds a result that
    // cannot count as usable.
    sd::DecisionResult result;
    result.Status = std::string(sd::kStatusUnavailable);
    result.FallbackReason = std::string(unavailable);
    if (decider && unavailable.empty()) {
      // Only batches that reached the decider count towards the cap. With 70 scenarios and eight
      // calls made, the batch from 64 to 70 is refused here and its six scenarios abstain.
      if (a.Batches && a.Batches->size() >= kBatchCap) {
        result.FallbackReason = "batch cap reached";
      } else if (child.ctx.Done()) {
        result.FallbackReason = "overall deadline exceeded";
      } else if (!request.ok()) {
        // Must stay ahead of the size test, which dereferences request.
        result.FallbackReason = "invalid scenario facts";
      } else if (json::Compact(sd::RequestJSON(*request)).size() > 32768 || request->State.size() > 16384) {
        // Measured before the call, so an oversized batch costs no provider call and adds nothing
        // to Batches. Either the encoded request over 32768 bytes or its State over 16384 is
        // enough.
        result.FallbackReason = "scenario facts exceed request limit";
      } else {
        result = decider(child.ctx, *request);
        // An answer that arrives after the deadline is dropped even if it is complete. The batch
        // is still recorded, with the changed status and without its answers.
        if (child.ctx.Done()) {
          result.Status = std::string(sd::kStatusUnavailable);
          result.Answers.clear();
          result.FallbackReason = "invocation_deadline_exceeded";
        }
        // Created on the first call, so Batches stays absent when no call was made.
        if (!a.Batches) a.Batches.emplace();
        a.Batches->push_back(result);
      }
    } else if (unavailable.empty()) {
      result.FallbackReason = "provider unavailable";
    }
    // The answers are validated for the batch as a whole, so one failed validation makes every
    // scenario in it abstain. The order matters: request.ok() guards the dereference that follows.
    const bool usable = result.Status == sd::kStatusCompleted && request.ok() &&
                        sd::ValidateAnswers(*request, result.Provenance.ResolvedModel, result.Answers,
                                            result.Provenance.Usage);
    for (size_t i = from; i < to; ++i) {
      const E2EScenario& s = scenarios[i];
      E2ERecommendation r;
      r.ID = s.Facts.ID;
      // Every scenario starts as an abstention carrying the batch's reason, and only the checks
      // below can lift it to completed.
      r.Status = "abstained";
      r.Reason = result.FallbackReason;
      if (usable) {
        auto it = result.Answers.find(s.Facts.ID);
        if (it != result.Answers.end()) {
          // The answer is kept even if the scenario then abstains, so the record shows what was
          // refused.
          r.Answer = it->second;
          r.Reason = "low confidence or probability";
          const sd::Answer& ans = it->second;
          // Both numbers must reach 0.8. A confidence of 0.9 with a probability of 0.75 for the
          // chosen class abstains, and a missing confidence does too.
          if (ans.Confidence && *ans.Confidence >= kConfident && ProbabilityOf(ans, ans.Choice) >= kConfident) {
            r.Status = "completed";
            r.Recommendation = ans.Choice;
            r.Reason.clear();
            // Facts overrule the provider here, however confident it is. The recommendation must
            // be cleared as well, because EvaluateE2EAdvice refuses an abstention that still names
            // a class.
            if (r.Recommendation == "parallel-hermetic" && Unisolated(s.Facts)) {
              r.Status = "abstained";
              r.Reason = "hermetic isolation is not established";
              r.Recommendation.clear();
            }
          }
        }
      }
      // Computed after the isolation check, so an abstention never counts as a disagreement, nor
      // does a scenario without an existing class.
      r.Disagreement = !r.Recommendation.empty() && !s.ExistingClass.empty() && r.Recommendation != s.ExistingClass;
      // Reached when the provider gave no reason of its own, for example when validation failed or
      // the answers lack this ID.
      if (r.Status != "completed" && r.Reason.empty()) r.Reason = "invalid or incomplete provider result";
      if (r.Status == "completed") {
        a.Completed++;
      } else {
        a.Unscored++;
        // A single abstention is enough to make the whole advice incomplete.
        a.Status = "incomplete";
      }
      recs.push_back(std::move(r));
    }
  }
  child.cancel();
  if (!recs.empty()) a.Recommendations = std::move(recs);
  // Replaces the incomplete status set in the loop. With no scenarios the status stays completed
  // even without a provider, since there was nothing to ask.
  if (!scenarios.empty() && (!decider || !unavailable.empty())) a.Status = std::string(sd::kStatusUnavailable);
  return a;
}

// Members are written straight into a, so after an error it may be partly filled and should be
// dropped. Status texts are read as they are; EvaluateE2EAdvice checks them.
Error ReadE2EAdvice(const json::Value& v, const std::string& path, E2EAdvice* a) {
  return SR::Object(
      v, path,
      {{"input", [a](const json::Value& x, const std::string& p) { return ReadE2EInput(x, p, &a->Input); }},
       {"status", [a](const json::Value& x, const std::string& p) { return SR::String(x, p, &a->Status); }},
       {"captured_at",
        [a](const json::Value& x, const std::string& p) -> Error {
          std::string text;
          ZV_TRY_STATUS(SR::String(x, p, &text));
          // An empty time is accepted and leaves CapturedAt as it was.
          if (text.empty()) return {};
          auto t = timefmt::ParseRFC3339(text);
          if (!t.ok()) return SR::TypeError(p, "time", x);
          a->CapturedAt = *t;
          return {};
        }},
       {"completed", [a](const json::Value& x, const std::string& p) { return SR::Int(x, p, &a->Completed); }},
       {"unscored", [a](const json::Value& x, const std::string& p) { return SR::Int(x, p, &a->Unscored); }},
       {"recommendations",
        [a](const json::Value& x, const std::string& p) -> Error {
          // Null leaves the list absent, while an empty array makes it present and empty.
          if (x.is_null()) return {};
          std::vector<E2ERecommendation> list;
          ZV_TRY_STATUS(SR::List(x, p, "object", [&list](const json::Value& e, const std::string& ep) {
            E2ERecommendation r;
            ZV_TRY_STATUS(SR::Object(
                e, ep,
                {{"id", [&r](const json::Value& y, const std::string& q) { return SR::String(y, q, &r.ID); }},
                 {"status", [&r](const json::Value& y, const std::string& q) { return SR::String(y, q, &r.Status); }},
                 {"reason", [&r](const json::Value& y, const std::string& q) { return SR::String(y, q, &r.Reason); }},
                 {"recommendation",
                  [&r](const json::Value& y, const std::string& q) { return SR::String(y, q, &r.Recommendation); }},
                 {"answer",
                  [&r](const json::Value& y, const std::string& q) -> Error {
                    if (y.is_null()) return {};
                    sd::Answer ans;
                    ZV_TRY_STATUS(sd::ReadAnswer(y, q, &ans));
                    r.Answer = std::move(ans);
                    return {};
                  }},
                 {"disagreement",
                  [&r](const json::Value& y, const std::string& q) { return SR::Bool(y, q, &r.Disagreement); }}}));
            list.push_back(std::move(r));
            return Error();
          }));
          // Assigned only after every element was read, so a bad element leaves no half-read list
          // behind.
          a->Recommendations = std::move(list);
          return {};
        }},
       {"batches", [a](const json::Value& x, const std::string& p) -> Error {
          if (x.is_null()) return {};
          std::vector<sd::DecisionResult> list;
          ZV_TRY_STATUS(SR::List(x, p, "object", [&list](const json::Value& e, const std::string& ep) {
            sd::DecisionResult res;
            ZV_TRY_STATUS(sd::ReadResult(e, ep, &res));
            list.push_back(std::move(res));
            return Error();
          }));
          a->Batches = std::move(list);
          return {};
        }}});
}

// Every failure gives the same error, whether size, syntax or member types. Only the form is
// checked here; EvaluateE2EAdvice checks the schema version, digests, IDs and classes.
Result<E2ELabels> ParseE2ELabels(std::string_view data) {
  const Error invalid = Error::New("invalid independent E2E labels");
  // Checked before decoding, so an oversized document is never parsed.
  if (data.size() > kLabelsBytesMax) return invalid;
  Result<json::Value> doc = sd::DecodeStrict(data);
  if (!doc.ok()) return invalid;
  E2ELabels l;
  Error err = SR::Object(
      *doc, "",
      {{"schema_version", [&l](const json::Value& x, const std::string& p) { return SR::Int(x, p, &l.SchemaVersion); }},
       {"dataset", [&l](const json::Value& x, const std::string& p) { return SR::String(x, p, &l.Dataset); }},
       {"source_digest", [&l](const json::Value& x, const std::string& p) { return SR::String(x, p, &l.SourceDigest); }},
       {"facts_digest", [&l](const json::Value& x, const std::string& p) { return SR::String(x, p, &l.FactsDigest); }},
       {"reviewed_facts_digest",
        [&l](const json::Value& x, const std::string& p) { return SR::String(x, p, &l.ReviewedFactsDigest); }},
       {"labels", [&l](const json::Value& x, const std::string& p) {
          return SR::List(x, p, "object", [&l](const json::Value& e, const std::string& ep) {
            E2ELabel label;
            ZV_TRY_STATUS(SR::Object(
                e, ep,
                {{"id", [&label](const json::Value& y, const std::string& q) { return SR::String(y, q, &label.ID); }},
                 {"expected_class",
                  [&label](const json::Value& y, const std::string& q) { return SR::String(y, q, &label.ExpectedClass); }},
                 {"expect_abstention", [&label](const json::Value& y, const std::string& q) {
                    return SR::Bool(y, q, &label.ExpectAbstention);
                  }}}));
            l.Labels.push_back(std::move(label));
            return Error();
          });
        }}});
  if (err) return invalid;
  return l;
}

// Any mismatch ends the evaluation with an error and no partial metrics. The checks build on each
// other: unique scenario IDs first, then labels that name them, then recommendations that name the
// labels.
Result<E2EMetrics> EvaluateE2EAdvice(const E2EAdvice& advice, const E2ELabels& labels) {
  const std::vector<E2EScenario> none_s;
  const std::vector<E2ERecommendation> none_r;
  const std::vector<E2EScenario>& scenarios = advice.Input.Scenarios ? *advice.Input.Scenarios : none_s;
  const std::vector<E2ERecommendation>& recs = advice.Recommendations ? *advice.Recommendations : none_r;
  // Two digests are easy to mix up: ReviewedFactsDigest is compared with the input's FactsDigest,
  // while the labels' FactsDigest is compared further down with the digest recomputed from the
  // scenarios. Equal counts here, with the uniqueness checks below, give each scenario exactly one
  // label and one recommendation.
  if (labels.SchemaVersion != 1 || labels.Dataset.empty() || labels.SourceDigest.empty() ||
      labels.SourceDigest != advice.Input.SourceDigest || labels.ReviewedFactsDigest != advice.Input.FactsDigest ||
      labels.Labels.size() != scenarios.size() || labels.Labels.size() != recs.size() ||
      labels.Labels.size() > kLabelsMax || advice.Status == "stale") {
    return Error::New("stale or incomplete E2E label identity");
  }
  std::map<std::string, const E2EScenario*> by_id;
  for (const E2EScenario& s : scenarios) {
    if (!by_id.emplace(s.Facts.ID, &s).second) return Error::New("duplicate E2E input ID");
  }
  if (E2EFactsDigest(advice.Input) != labels.FactsDigest) return Error::New("E2E structural facts digest mismatch");
  std::map<std::string, const E2ELabel*> label_of;
  for (const E2ELabel& l : labels.Labels) {
    // A label either expects an abstention and names no class, or names one of the known classes.
    const bool shape = l.ExpectAbstention ? l.ExpectedClass.empty() : KnownClass(l.ExpectedClass);
    if (!by_id.count(l.ID) || !shape || !label_of.emplace(l.ID, &l).second) {
      return Error::New("invalid or duplicate E2E label");
    }
  }
  E2EMetrics m;
  std::set<std::string> seen;
  for (const E2ERecommendation& r : recs) {
    if (r.Status != "completed" && r.Status != "abstained") return Error::New("invalid E2E recommendation status");
    auto label = label_of.find(r.ID);
    if (label == label_of.end() || !seen.insert(r.ID).second) {
      return Error::New("missing or duplicate E2E recommendation");
    }
    const E2ELabel& l = *label->second;
    m.Samples++;
    if (l.ExpectAbstention) m.ExpectedAbstentions++;
    if (r.Status == "completed") {
      // Repeats the acceptance test of AdviseE2E on the recorded values, so an edited status or
      // recommendation without a matching answer is refused.
      if (!KnownClass(r.Recommendation) || !r.Answer || r.Answer->Choice != r.Recommendation || !r.Answer->Confidence ||
          *r.Answer->Confidence < kConfident || ProbabilityOf(*r.Answer, r.Recommendation) < kConfident) {
        return Error::New("invalid completed E2E recommendation");
      }
      const sd::E2EFact& facts = by_id.at(r.ID)->Facts;
      // Rebuilds the request for this scenario alone. The lookup cannot miss, because each label
      // ID was checked against by_id.
      Result<sd::Request> one = sd::BuildE2EProfile(json::Compact(FactsList({&facts})));
      // The model is passed empty and the usage absent, because a recommendation records neither.
      if (!one.ok() || !sd::ValidateAnswers(*one, "", sd::Answers{{r.ID, *r.Answer}}, std::nullopt)) {
        return Error::New("invalid typed E2E answer");
      }
      if (r.Recommendation == "parallel-hermetic" && Unisolated(facts)) {
        return Error::New("unsafe hermetic classification");
      }
      // Only completed recommendations enter the table. One that should have been an abstention
      // goes into the "abstain" row.
      m.Confusion[l.ExpectAbstention ? "abstain" : l.ExpectedClass][r.Recommendation]++;
      if (!l.ExpectAbstention && r.Recommendation == l.ExpectedClass) m.Correct++;
      // A class given where an abstention was expected counts as completed but never as correct,
      // so it lowers the accuracy.
      m.Completed++;
    } else {
      if (!r.Recommendation.empty()) return Error::New("abstention retains classification");
      m.Abstained++;
      if (l.ExpectAbstention) m.CorrectAbstentions++;
    }
  }
  // With 10 samples, 8 completed and 6 of those correct, coverage is 0.8 and accuracy 0.75.
  // Abstentions lower the coverage but not the accuracy.
  if (m.Samples > 0) m.Coverage = static_cast<double>(m.Completed) / static_cast<double>(m.Samples);
  if (m.Completed > 0) m.Accuracy = static_cast<double>(m.Correct) / static_cast<double>(m.Completed);
  return m;
}

}  // namespace zv::testimpact
