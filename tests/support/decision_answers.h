// Answer sets that fit a decision request exactly, for the tests of the
// shadow evaluators: every boolean gets a probability, every choice one
// option with all the weight, every score a rubric distribution whose
// expected value is its score.
#pragma once

#include <map>
#include <string>

#include "install/semanticdecision/decider.h"

namespace zv::testing {

struct AnswerPlan {
  std::map<std::string, double> Probability;  // boolean id -> probability_true (default 0.9)
  std::map<std::string, std::string> Choice;  // choice id -> option (default: the first option)
  std::map<std::string, double> Confidence;   // choice or score id -> confidence (default 0.9)
  std::map<std::string, int> Score;           // score id -> rubric index with all the weight (default 0)
};

inline semanticdecision::Answers FittingAnswers(const semanticdecision::Request& r, const AnswerPlan& plan = {}) {
  semanticdecision::Answers out;
  for (const semanticdecision::Question& q : r.Questions) {
    semanticdecision::Answer a;
    a.Kind = q.Kind;
    if (q.Kind == "boolean") {
      auto p = plan.Probability.find(q.ID);
      a.ProbabilityTrue = p == plan.Probability.end() ? 0.9 : p->second;
    } else if (q.Kind == "choice") {
      auto c = plan.Choice.find(q.ID);
      a.Choice = c == plan.Choice.end() ? q.Criteria.begin()->first : c->second;
      for (const auto& [key, desc] : q.Criteria) a.Probabilities[key] = key == a.Choice ? 1.0 : 0.0;
    } else {
      auto s = plan.Score.find(q.ID);
      const int at = s == plan.Score.end() ? 0 : s->second;
      a.Rubric = q.Rubric;
      for (size_t i = 0; i < q.Rubric.size(); ++i) a.Probabilities[std::to_string(i)] = static_cast<int>(i) == at;
      a.Score = at;
    }
    if (q.Kind != "boolean") {
      auto c = plan.Confidence.find(q.ID);
      a.Confidence = c == plan.Confidence.end() ? 0.9 : c->second;
    }
    out[q.ID] = a;
  }
  return out;
}

// A completed result for the request, as the decision service reports one.
inline semanticdecision::DecisionResult Completed(const semanticdecision::Request& r, const AnswerPlan& plan = {},
                                                  const std::string& model = "model-a") {
  semanticdecision::DecisionResult res;
  res.Status = "completed";
  res.Answers = FittingAnswers(r, plan);
  res.Provenance.RequestDigest = semanticdecision::RequestDigest(r);
  res.Provenance.QuestionCount = static_cast<int>(r.Questions.size());
  res.Provenance.ProviderAttempted = true;
  res.Provenance.Provider = "openrouter";
  res.Provenance.RequestedModel = model;
  res.Provenance.ResolvedModel = model;
  res.Provenance.LatencyMS = 12;
  return res;
}

}  // namespace zv::testing
