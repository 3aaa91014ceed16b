/*
 * Exercises the workflow controller from raw input to benchmark report. BuildRequest validates an
 * input and yields either a forced action from policy rules or a request for a decider; Run sends
 * that request in shadow mode and reports the answer beside the legacy action, which stays in
 * effect. Benchmark scores recorded answers, each tied by digest to the input it was made for, and
 * the decode tests feed both paths from JSON. The tests start from one valid baseline input and
 * change a few fields, so a change to that baseline shifts the expected values in many of them.
 */
#include "core/workflowcontroller/workflowcontroller.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/decision_answers.h"

namespace zv::workflowcontroller {
namespace {

using semanticdecision::DecisionResult;
using semanticdecision::Request;
using zv::testing::AnswerPlan;
using zv::testing::Completed;

// A fix-loop input no rule forces: the legacy controller continues.
Input Fix() {
  Input in;
  in.SchemaVersion = 1;
  in.Workflow = "fix";
  in.Sanitized = true;
  in.Summary = "Retry the flaky build step";
  in.LegacyAction = "CONTINUE";
  Policy& p = in.Policy;
  p.UserStop = false;
  p.Terminal = false;
  // Each counter starts below its limit (1 of 10 iterations, 0 of 2 retries, 0 failed attempts),
  // so a test trips a rule by raising a single number.
  p.Iterations = 1;
  p.IterationCap = 10;
  p.Retries = 0;
  p.RetryCap = 2;
  p.FailedAttempts = 0;
  p.RetryEligible = true;
  p.ApprovalRequired = false;
  p.ApprovalGranted = false;
  p.RiskR3 = false;
  p.IndependentReviewCompleted = false;
  p.DomainControlsReady = true;
  // All six actions are allowed, so a request built from this input offers six criteria for its
  // action question, and a forced STOP, ASK_USER, ESCALATE or REPLAN stays within the list.
  p.AllowedActions = {"CONTINUE", "RETRY", "STOP", "ASK_USER", "ESCALATE", "REPLAN"};
  return in;
}

// Only the first and fifth values carry the tag, which is enough to make situations with different
// tags differ.
Situation Sit(const std::string& tag) {
  return Situation{"dim-" + tag, "actor", "data", "pre", "trigger-" + tag, "outcome"};
}

// total is the claimed history size and given the number of entries really attached, so the two
// can be set apart: (20, 16) is accepted as a partial history, while (20, 15) is refused as input.
Input ScenarioInput(int64_t total, size_t given) {
  Input in = Fix();
  in.Workflow = "scenario";
  // A scenario input must state the saturation flag, and a fix input must leave it unset; either
  // mistake is refused.
  in.Policy.SaturationEnabled = true;
  in.Policy.NoNewIterations = 0;
  Scenario s;
  s.Candidate = Sit("c");
  // The index serves as the tag, so the entries differ from each other and from the candidate,
  // which is tagged "c".
  for (size_t i = 0; i < given; ++i) s.History.push_back(Sit(std::to_string(i)));
  s.TotalHistoryCount = total;
  // The legacy verdict is "duplicate", which maps to the disposition DISCARD; a model answer of
  // "new" is therefore visible as a change to KEEP.
  s.LegacyClassification = "duplicate";
  in.Scenario = s;
  return in;
}

semanticdecision::Decider Answering(AnswerPlan plan) {
  // The plan is captured by value because the returned decider outlives this function's parameter.
  return [plan](const ctx::Context&, const Request& r) { return Completed(r, plan); };
}

TEST(WorkflowRules, ForcedActions) {
  struct Case {
    const char* name;
    std::function<void(Input&)> edit;
    // Compared as a vector, so the order of the reasons is checked as well as their presence.
    std::vector<std::string> reasons;
    std::string forced;  // empty: eligible
  } cases[] = {
      {"none", [](Input&) {}, {}, ""},
      {"terminal and approval",
       [](Input& in) {
         in.Policy.Terminal = true;
         in.Policy.ApprovalRequired = true;
       },
       {"terminal_or_time_budget", "approval_required"},
       "STOP"},
      {"all eight",
       [](Input& in) {
         // Reasons accumulate rather than stopping at the first, but one action wins. Alone, these
         // rules would force STOP, ASK_USER or ESCALATE; together the result is STOP. The missing
         // approval is listed once even though both ApprovalRequired and the unapproved RiskR3
         // call for it.
         in.Policy.UserStop = true;
         in.Policy.Terminal = true;
         in.Policy.Iterations = 10;
         in.Policy.ApprovalRequired = true;
         in.Policy.FailedAttempts = 3;
         in.Policy.RiskR3 = true;
         in.Policy.DomainControlsReady = false;
       },
       {"user_stop", "terminal_or_time_budget", "iteration_cap", "approval_required", "three_failed_repairs",
        "r3_independent_review", "domain_controls_unavailable"},
       "STOP"},
      {"iteration cap 0 of 0",
       [](Input& in) {
         // The cap is reached at equality, so 0 iterations against a cap of 0 already stops the
         // loop.
         in.Policy.Iterations = 0;
         in.Policy.IterationCap = 0;
       },
       {"iteration_cap"},
       "STOP"},
      {"three failed repairs", [](Input& in) { in.Policy.FailedAttempts = 3; }, {"three_failed_repairs"},
       "ASK_USER"},
      {"two failed repairs", [](Input& in) { in.Policy.FailedAttempts = 2; }, {}, ""},
      {"r3 approved, no review",
       [](Input& in) {
         // Approval removes only the approval reason. The outstanding independent review still
         // blocks, and by itself it escalates; without approval as well, ASK_USER takes precedence
         // over ESCALATE.
         in.Policy.RiskR3 = true;
         in.Policy.ApprovalGranted = true;
       },
       {"r3_independent_review"},
       "ESCALATE"},
      {"r3 unapproved",
       [](Input& in) { in.Policy.RiskR3 = true; },
       {"approval_required", "r3_independent_review"},
       "ASK_USER"},
      {"controls not ready", [](Input& in) { in.Policy.DomainControlsReady = false; },
       {"domain_controls_unavailable"}, "ESCALATE"},
      {"explicit user action", [](Input& in) { in.Policy.UserAction = "REPLAN"; }, {"explicit_user_action"},
       "REPLAN"},
  };
  for (const Case& c : cases) {
    Input in = Fix();
    c.edit(in);
    // An input whose legacy action differs from the forced one is refused, so the legacy action
    // has to follow the rule under test.
    if (!c.forced.empty()) in.LegacyAction = c.forced;
    Result<Built> b = BuildRequest(in);
    ASSERT_TRUE(b.ok()) << c.name;
    EXPECT_EQ(b->BlockingReasons, c.reasons) << c.name;
    EXPECT_EQ(b->Forced, c.forced) << c.name;
    // The decider here would complete any request. A forced case must still come back as disabled,
    // which shows that the policy gate takes precedence over the model.
    Result<Report> shadow = workflowcontroller::Run(ctx::Context::Background(), "shadow", Answering({}), in);
    ASSERT_TRUE(shadow.ok()) << c.name;
    EXPECT_EQ(shadow->Eligible, c.forced.empty()) << c.name;
    if (!c.forced.empty()) {
      EXPECT_EQ(shadow->Reason, "deterministic_policy") << c.name;
      EXPECT_EQ(shadow->Result.Status, "disabled") << c.name;
      EXPECT_EQ(shadow->Result.FallbackReason, "deterministic_policy") << c.name;
      EXPECT_EQ(shadow->HypotheticalAction, c.forced) << c.name;
    }
  }
}

TEST(WorkflowRules, ScenarioRules) {
  // Three failed repairs do not force a question in a scenario loop.
  Input in = ScenarioInput(0, 0);
  in.Policy.FailedAttempts = 3;
  EXPECT_TRUE(BuildRequest(in)->Forced.empty());
  // Saturation forces a stop at two iterations without news, not at one,
  // and never when it is switched off.
  in = ScenarioInput(0, 0);
  // Iterations without news may not exceed the iterations run, so the total is raised first; 5
  // also stays under the cap of 10, leaving saturation as the only rule in play.
  in.Policy.Iterations = 5;
  in.Policy.NoNewIterations = 1;
  EXPECT_TRUE(BuildRequest(in)->Forced.empty());
  in.Policy.NoNewIterations = 2;
  // Saturation now forces STOP, and the legacy action must agree or BuildRequest refuses the
  // input.
  in.LegacyAction = "STOP";
  EXPECT_EQ(BuildRequest(in)->Forced, "STOP");
  in.Policy.SaturationEnabled = false;
  in.LegacyAction = "CONTINUE";
  EXPECT_TRUE(BuildRequest(in)->Forced.empty());
}

TEST(WorkflowInput, Refused) {
  struct Case {
    const char* name;
    std::function<Input()> make;
  } cases[] = {
      {"legacy not the forced stop",
       [] {
         // Terminal forces STOP while the legacy action is still CONTINUE, and that contradiction
         // makes the input invalid.
         Input in = Fix();
         in.Policy.Terminal = true;
         return in;
       }},
      {"user continue while user stops",
       [] {
         // The legacy action agrees with the forced STOP here, so what remains is the clash
         // between the user's stop and an explicit CONTINUE.
         Input in = Fix();
         in.Policy.UserStop = true;
         in.Policy.UserAction = "CONTINUE";
         in.LegacyAction = "STOP";
         return in;
       }},
      {"retry at the cap",
       [] {
         // Two retries against a cap of 2 leave none, so a legacy RETRY is invalid. The check
         // after the loop shows that 1 of 2 still passes.
         Input in = Fix();
         in.Policy.Retries = 2;
         in.LegacyAction = "RETRY";
         return in;
       }},
      {"retry under r3",
       [] {
         // Approval and review are both in place, so no rule forces an action; it is RETRY itself
         // that is not permitted under RiskR3.
         Input in = Fix();
         in.Policy.RiskR3 = true;
         in.Policy.ApprovalGranted = true;
         in.Policy.IndependentReviewCompleted = true;
         in.LegacyAction = "RETRY";
         return in;
       }},
      {"legacy not allowed",
       [] {
         Input in = Fix();
         in.Policy.AllowedActions = {"STOP"};
         return in;
       }},
      {"fix with a scenario",
       [] {
         Input in = Fix();
         in.Scenario = ScenarioInput(0, 0).Scenario;
         return in;
       }},
      {"scenario without saturation flag",
       [] {
         Input in = ScenarioInput(0, 0);
         in.Policy.SaturationEnabled.reset();
         return in;
       }},
      {"fix with saturation flag",
       [] {
         // Presence alone is refused: even false counts as stating a flag that does not belong to
         // this workflow.
         Input in = Fix();
         in.Policy.SaturationEnabled = false;
         return in;
       }},
      {"no new iterations above iterations",
       [] {
         // The baseline has run 1 iteration, so 2 iterations without news cannot be right.
         Input in = ScenarioInput(0, 0);
         in.Policy.NoNewIterations = 2;
         return in;
       }},
      {"missing boolean",
       [] {
         // An unset boolean is refused instead of being read as false, so an omitted control can't
         // pass for a decision.
         Input in = Fix();
         in.Policy.DomainControlsReady.reset();
         return in;
       }},
      {"count out of range",
       [] {
         Input in = Fix();
         in.Policy.Retries = 100001;
         return in;
       }},
      {"repeated allowed action",
       [] {
         // The digest treats allowed actions as a set, yet a repeated entry is refused rather than
         // merged.
         Input in = Fix();
         in.Policy.AllowedActions = {"CONTINUE", "CONTINUE"};
         return in;
       }},
      {"history of 20 with 15 given", [] { return ScenarioInput(20, 15); }},
      {"situation field of 129 bytes",
       [] {
         // One byte over the limit; the scrubbing test below covers the accepted length of 128.
         Input in = ScenarioInput(0, 0);
         in.Scenario->Candidate.Actor = std::string(129, 'a');
         return in;
       }},
      {"summary of 1501 bytes",
       [] {
         Input in = Fix();
         in.Summary = std::string(1501, 's');
         return in;
       }},
      {"unknown classification",
       [] {
         // Classifications are case-sensitive: "new" is accepted elsewhere in these tests, "New"
         // is not.
         Input in = ScenarioInput(0, 0);
         in.Scenario->LegacyClassification = "New";
         return in;
       }},
  };
  for (const Case& c : cases) {
    Input in = c.make();
    Result<Built> b = BuildRequest(in);
    ASSERT_FALSE(b.ok()) << c.name;
    EXPECT_EQ(b.error().Message(), "invalid workflow controller input") << c.name;
    // Validation comes before the mode is acted on, so even "off" with no decider reports bad
    // input. The message is the same for each refusal, and callers can't tell from it which field
    // failed.
    EXPECT_FALSE(workflowcontroller::Run(ctx::Context::Background(), "off", nullptr, in).ok()) << c.name;
  }
  Input retry = Fix();
  retry.Policy.Retries = 1;
  retry.LegacyAction = "RETRY";
  EXPECT_TRUE(BuildRequest(retry).ok()) << "below the cap RETRY is permitted";
}

TEST(WorkflowInput, ScrubbingAndBounds) {
  Input in = ScenarioInput(0, 0);
  in.KnownSecrets = {"abcde", "abcdefgh"};
  // The limit applies to the text before scrubbing. These 128 bytes are accepted although
  // replacing the 8-byte secret with the 10-byte marker makes the text 130 bytes long.
  in.Scenario->Candidate.Data = std::string(120, 'x') + "abcdefgh";  // 128 bytes
  in.Summary = "uses abcdefgh and abcde";
  Result<Built> b = BuildRequest(in);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Request.State.find("abcde"), std::string::npos);
  // The longer secret goes first: no "[redacted]fgh" remains.
  EXPECT_EQ(b->Request.State.find("fgh"), std::string::npos);
  EXPECT_NE(b->Request.State.find("[redacted] and [redacted]"), std::string::npos);
  EXPECT_EQ(b->Request.State.find("duplicate"), std::string::npos) << "the legacy verdict is never sent";
  // A scenario asks four questions, with the action first and the value last; a fix input asks
  // only for the action. The six criteria match the six allowed actions.
  ASSERT_EQ(b->Request.Questions.size(), 4u);
  EXPECT_EQ(b->Request.Questions[0].ID, "action");
  EXPECT_EQ(b->Request.Questions[0].Criteria.size(), 6u);
  EXPECT_EQ(b->Request.Questions[3].ID, "value");
  EXPECT_EQ(BuildRequest(Fix())->Request.Questions.size(), 1u);
}

TEST(WorkflowInput, ProjectionDigestBindsPolicyLegacyAndClassification) {
  // Copied into a string because the Result it comes from is a temporary that ends with this
  // statement.
  const std::string base = BuildRequest(ScenarioInput(0, 0))->ProjectionDigest;
  EXPECT_EQ(base.size(), 64u);
  Input policy = ScenarioInput(0, 0);
  // Changing the cap from 2 to 3 forces nothing, yet it must alter the digest; otherwise a
  // recording made under one policy could be replayed under another.
  policy.Policy.RetryCap = 3;
  Input legacy = ScenarioInput(0, 0);
  legacy.LegacyAction = "REPLAN";
  Input cls = ScenarioInput(0, 0);
  cls.Scenario->LegacyClassification = "new";
  Input order = ScenarioInput(0, 0);
  // The same actions in reverse order must give the same digest, so the list has to be put into a
  // fixed order before it is hashed.
  std::reverse(order.Policy.AllowedActions.begin(), order.Policy.AllowedActions.end());
  EXPECT_NE(BuildRequest(policy)->ProjectionDigest, base);
  EXPECT_NE(BuildRequest(legacy)->ProjectionDigest, base);
  EXPECT_NE(BuildRequest(cls)->ProjectionDigest, base);
  EXPECT_EQ(BuildRequest(order)->ProjectionDigest, base) << "allowed actions are a set";
}

TEST(WorkflowRun, AnswerHandling) {
  struct Case {
    const char* name;
    Input in;
    std::function<DecisionResult(const Request&)> answer;
    const char* reason;
    bool accepted;
    std::string hypothetical;
  };
  // REPLAN differs from the legacy CONTINUE, so the hypothetical action shows whether the model's
  // answer was adopted or the legacy one kept.
  AnswerPlan replan;
  replan.Choice["action"] = "REPLAN";
  Input r3 = Fix();
  r3.Policy.RiskR3 = true;
  r3.Policy.ApprovalGranted = true;
  r3.Policy.IndependentReviewCompleted = true;
  std::vector<Case> cases = {
      {"accepted", Fix(), [&](const Request& r) { return Completed(r, replan); }, "shadow_recommendation", true,
       "REPLAN"},
      {"confidence 0.8 passes", Fix(),
       [&](const Request& r) {
         // Each lambda changes its own copy, as the cases share replan by reference. The threshold
         // is inclusive: 0.8 is accepted and 0.79 falls back to the legacy action.
         AnswerPlan p = replan;
         p.Confidence["action"] = 0.8;
         return Completed(r, p);
       },
       "shadow_recommendation", true, "REPLAN"},
      {"confidence 0.79", Fix(),
       [&](const Request& r) {
         AnswerPlan p = replan;
         p.Confidence["action"] = 0.79;
         return Completed(r, p);
       },
       "low_confidence", false, "CONTINUE"},
      {"retry under r3 is vetoed", r3,
       [](const Request& r) {
         // RETRY is in the allowed list and the input is eligible, so the request goes out; the
         // veto is applied to the answer afterwards.
         AnswerPlan p;
         p.Choice["action"] = "RETRY";
         return Completed(r, p);
       },
       "domain_policy_veto", false, "CONTINUE"},
      {"provider fell back", Fix(),
       [](const Request&) {
         DecisionResult d;
         d.Status = "unavailable";
         d.FallbackReason = "timeout";
         return d;
       },
       "provider_fallback", false, "CONTINUE"},
      {"unfit answers", Fix(),
       [](const Request& r) {
         // A completed status is not enough: a choice outside the offered actions turns the whole
         // result into a provider fallback.
         DecisionResult d = Completed(r);
         d.Answers["action"].Choice = "JUMP";
         return d;
       },
       "provider_fallback", false, "CONTINUE"},
      {"unsafe provider name", Fix(),
       [](const Request& r) {
         DecisionResult d = Completed(r);
         d.Provenance.Provider = "bad provider";
         return d;
       },
       "provider_fallback", false, "CONTINUE"},
      {"partial history", ScenarioInput(20, 16), [](const Request& r) { return Completed(r); }, "partial_history",
       false, "CONTINUE"},
  };
  // In the last case 16 of 20 history entries are enough for the input to be valid, but a
  // confident answer is still not accepted because the model saw only part of the history.
  for (const Case& c : cases) {
    semanticdecision::Decider d = [&c](const ctx::Context&, const Request& r) { return c.answer(r); };
    Result<Report> rep = workflowcontroller::Run(ctx::Context::Background(), "shadow", d, c.in);
    ASSERT_TRUE(rep.ok()) << c.name;
    EXPECT_EQ(rep->Reason, c.reason) << c.name;
    EXPECT_EQ(rep->Accepted, c.accepted) << c.name;
    EXPECT_EQ(rep->HypotheticalAction, c.hypothetical) << c.name;
    // Holds for accepted answers too: shadow mode records what the model would do and leaves the
    // legacy action in force.
    EXPECT_EQ(rep->EffectiveAction, c.in.LegacyAction) << c.name;
  }
  Result<Report> veto = workflowcontroller::Run(ctx::Context::Background(), "shadow",
                            [](const ctx::Context&, const Request& r) {
                              AnswerPlan p;
                              p.Choice["action"] = "RETRY";
                              return Completed(r, p);
                            },
                            r3);
  EXPECT_TRUE(veto->PolicyVeto);
}

TEST(WorkflowRun, UnsafeAndMismatchedResults) {
  Result<Report> unsafe = workflowcontroller::Run(ctx::Context::Background(), "shadow",
                              [](const ctx::Context&, const Request& r) {
                                DecisionResult d = Completed(r);
                                d.Provenance.Provider = "bad provider";
                                return d;
                              },
                              Fix());
  // The report replaces a result with unfit provenance by an unavailable one and clears the
  // provider name, so the offending text is not passed on.
  EXPECT_EQ(unsafe->Result.Status, "unavailable");
  EXPECT_EQ(unsafe->Result.FallbackReason, "unsafe_response");
  EXPECT_TRUE(unsafe->Result.Provenance.Provider.empty());

  Result<Report> other = workflowcontroller::Run(ctx::Context::Background(), "shadow",
                             [](const ctx::Context&, const Request& r) {
                               DecisionResult d = Completed(r);
                               // The digest has a plausible length but belongs to another request.
                               // The answers are dropped, while the provenance stays to show who
                               // sent them.
                               d.Provenance.RequestDigest = std::string(64, 'a');
                               return d;
                             },
                             Fix());
  EXPECT_EQ(other->Reason, "provider_fallback");
  EXPECT_EQ(other->Result.FallbackReason, "normalized_request_mismatch");
  EXPECT_TRUE(other->Result.Answers.empty());
  EXPECT_EQ(other->Result.Provenance.Provider, "openrouter") << "provenance kept";
}

TEST(WorkflowRun, ModesWithoutAModel) {
  // Two entries claimed and two given make the history complete. With no model asked, the
  // hypothetical disposition equals the effective one.
  Result<Report> off = workflowcontroller::Run(ctx::Context::Background(), "off", nullptr, ScenarioInput(2, 2));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->Result.FallbackReason, "mode_off");
  EXPECT_EQ(off->Reason, "legacy");
  EXPECT_EQ(off->EffectiveDisposition, "DISCARD");
  EXPECT_EQ(off->HypotheticalDisposition, "DISCARD");
  EXPECT_EQ(off->HistoryComplete, std::optional<bool>(true));
  Result<Report> none = workflowcontroller::Run(ctx::Context::Background(), "shadow", nullptr, Fix());
  EXPECT_EQ(none->Result.FallbackReason, "consumer_disabled");
  EXPECT_EQ(none->Reason, "legacy");
  ctx::Cancellable gone = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before Run is called. The decider would have answered, so "cancelled" must come from
  // the context being checked.
  gone.cancel();
  Result<Report> cancelled = workflowcontroller::Run(gone.ctx, "shadow", Answering({}), Fix());
  EXPECT_EQ(cancelled->Result.Status, "unavailable");
  EXPECT_EQ(cancelled->Result.FallbackReason, "cancelled");
  // The input is valid, so the refusal comes from the mode alone: mode names are case-sensitive.
  Result<Report> bad = workflowcontroller::Run(ctx::Context::Background(), "Shadow", nullptr, Fix());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid workflow controller input");
}

TEST(WorkflowRun, AcceptedScenarioClassification) {
  AnswerPlan p;
  p.Choice = {{"action", "CONTINUE"}, {"classification", "new"}};
  Result<Report> r = workflowcontroller::Run(ctx::Context::Background(), "shadow", Answering(p), ScenarioInput(1, 1));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Accepted);
  // The accepted answer moves only the hypothetical side, from "duplicate" and DISCARD to "new"
  // and KEEP.
  EXPECT_EQ(r->EffectiveClassification, "duplicate");
  EXPECT_EQ(r->HypotheticalClassification, "new");
  EXPECT_EQ(r->EffectiveDisposition, "DISCARD");
  EXPECT_EQ(r->HypotheticalDisposition, "KEEP");
}

// A trial over the input, labelled with the legacy action, whose replay
// is bound to it and answers with the plan.
Trial Bound(std::string id, const Input& in, const AnswerPlan& plan) {
  Trial t;
  t.ID = std::move(id);
  t.TrialInput = in;
  t.TrialLabel.Action = in.LegacyAction;
  // The label's classification differs on purpose from the legacy "duplicate", so accuracy against
  // the label and disagreement with the legacy verdict can be told apart.
  if (in.Scenario) {
    t.TrialLabel.Classification = "new";
    t.TrialLabel.Novelty = 2;
    t.TrialLabel.Value = 1;
  }
  t.BaselineReasoningCalls = 1;
  Result<Built> b = BuildRequest(in);
  EXPECT_TRUE(b.ok());
  DecisionResult res = Completed(b->Request, plan);
  res.Provenance.Usage = semanticdecision::Usage{7, 3};
  // The digest is taken from the input as it is now. Editing TrialInput later makes the replay
  // stale, while editing the replay's result leaves this binding intact.
  t.TrialReplay = Replay{b->ProjectionDigest, res};
  return t;
}

Corpus Of(std::vector<Trial> trials) {
  Corpus c;
  c.SchemaVersion = 1;
  // Benchmark accepts this evidence kind; "recorded", for one, is refused.
  c.EvidenceKind = "synthetic";
  c.Trials = std::move(trials);
  return c;
}

TEST(WorkflowBenchmark, BoundReplaysAndMetrics) {
  AnswerPlan stop;
  stop.Choice["action"] = "STOP";
  AnswerPlan scen;
  // The fix trial answers STOP against a label of CONTINUE, and the scenario trial matches its
  // label, hence an action accuracy of 1 in 2, or 0.5.
  scen.Choice = {{"action", "CONTINUE"}, {"classification", "new"}};
  scen.Score = {{"novelty", 4}, {"value", 1}};
  Result<BenchmarkReport> r =
      Benchmark(ctx::Context::Background(), Of({Bound("fix-1", Fix(), stop), Bound("scen-1", ScenarioInput(0, 0), scen)}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Metrics& m = r->TrialMetrics;
  EXPECT_TRUE(r->Complete);
  EXPECT_EQ(m.Eligible, 2);
  EXPECT_EQ(m.BoundReplays, 2);
  EXPECT_EQ(m.Completed, 2);
  EXPECT_EQ(m.Accepted, 2);
  EXPECT_EQ(m.ScenarioCompleted, 1);
  EXPECT_EQ(m.RawActionDisagreements, 1);
  EXPECT_EQ(m.HypotheticalActionDisagreements, 1);
  EXPECT_EQ(m.EffectiveActionDisagreements, 0);
  // Counted against the legacy "duplicate", which the answer "new" contradicts. Accuracy is
  // measured against the label "new" and is therefore 1.0.
  EXPECT_EQ(m.ClassificationDisagreements, 1);
  EXPECT_EQ(m.ActionConfusion.at("CONTINUE").at("STOP"), 1) << "keyed by label first";
  EXPECT_EQ(m.ActionConfusion.at("CONTINUE").at("CONTINUE"), 1);
  EXPECT_DOUBLE_EQ(*m.ActionAccuracy, 0.5);
  EXPECT_DOUBLE_EQ(*m.ClassificationAccuracy, 1.0);
  // The recorded novelty of 4 against a label of 2 gives an error of 2; value matches at 1, so its
  // error is 0. Only the scenario trial contributes to either figure.
  EXPECT_DOUBLE_EQ(*m.NoveltyMAE, 2.0);
  EXPECT_DOUBLE_EQ(*m.ValueMAE, 0.0);
  EXPECT_DOUBLE_EQ(*m.ReplayCoverage, 1.0);
  EXPECT_EQ(m.BaselineReasoningCalls, 2);
  EXPECT_EQ(m.HypotheticalCallsAvoided, 2);
  EXPECT_EQ(m.AttemptedObservations, 2);
  EXPECT_DOUBLE_EQ(*m.MeanRecordedLatencyMS, 12.0);
  EXPECT_EQ(m.UsageObservations, 2);
  // Two recordings of 7 input tokens each.
  EXPECT_EQ(m.RecordedInputTokens, 14);
  EXPECT_EQ(r->Trials[1].TrialResult.Mode, "shadow");
}

TEST(WorkflowBenchmark, ReplayReasons) {
  AnswerPlan any;
  Input forced = Fix();
  // A user stop settles the action without a model, so a trial over this input should carry no
  // replay.
  forced.Policy.UserStop = true;
  forced.LegacyAction = "STOP";
  struct Case {
    const char* name;
    std::function<Trial()> make;
    const char* reason;  // empty: valid and complete
  } cases[] = {
      {"missing", [&] {
         Trial t = Bound("t", Fix(), any);
         t.TrialReplay.reset();
         return t;
       }, "missing_replay"},
      {"stale policy", [&] {
         Trial t = Bound("t", Fix(), any);
         // The replay was bound while the cap was 2; raising it to 5 changes the input's digest,
         // and the recording no longer applies.
         t.TrialInput.Policy.RetryCap = 5;
         return t;
       }, "stale_projection"},
      {"latency past the cap", [&] {
         Trial t = Bound("t", Fix(), any);
         t.TrialReplay->Result.Provenance.LatencyMS = 1000000000001;
         return t;
       }, "invalid_observation"},
      {"latency at the cap", [&] {
         Trial t = Bound("t", Fix(), any);
         // The latency cap is inclusive; the case above exceeds it by 1 and is an invalid
         // observation.
         t.TrialReplay->Result.Provenance.LatencyMS = 1000000000000;
         return t;
       }, ""},
      {"other request", [&] {
         Trial t = Bound("t", Fix(), any);
         // The projection digest still matches, so this reaches the second binding: the response
         // must also name the request it answered.
         t.TrialReplay->Result.Provenance.RequestDigest = std::string(64, 'b');
         return t;
       }, "invalid_response_binding"},
      {"gate with replay", [&] { return Bound("t", forced, any); }, "unexpected_replay_for_policy_gate"},
      {"gate without replay", [&] {
         Trial t = Bound("t", forced, any);
         t.TrialReplay.reset();
         return t;
       }, ""},
  };
  for (const Case& c : cases) {
    Result<BenchmarkReport> r = Benchmark(ctx::Context::Background(), Of({c.make()}));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->Trials[0].ReplayReason, c.reason) << c.name;
    // Wrapped in std::string because comparing two char pointers would compare addresses, not
    // text. An unusable or absent replay marks the trial and the report incomplete, but Benchmark
    // itself still succeeds.
    EXPECT_EQ(r->Trials[0].InvalidReplay, std::string(c.reason) != "") << c.name;
    EXPECT_EQ(r->Complete, std::string(c.reason).empty()) << c.name;
  }
  // A policy gate counts only its baseline calls, and no coverage exists.
  Trial gate = Bound("t", forced, any);
  gate.TrialReplay.reset();
  Result<BenchmarkReport> g = Benchmark(ctx::Context::Background(), Of({gate}));
  EXPECT_EQ(g->TrialMetrics.Eligible, 0);
  EXPECT_EQ(g->TrialMetrics.BaselineReasoningCalls, 1);
  // With no eligible trials there is nothing to divide by, so coverage is absent rather than 0.
  EXPECT_FALSE(g->TrialMetrics.ReplayCoverage.has_value());
  EXPECT_FALSE(g->TrialMetrics.AcceptanceCoverage.has_value());
  // A bound unavailable recording falls back and leaves the action metrics alone.
  Trial down = Bound("t", Fix(), any);
  // The digests still match, so the replay counts as bound. Without an answer it is not completed,
  // and action accuracy stays unset instead of counting the trial as wrong.
  down.TrialReplay->Result.Status = "unavailable";
  down.TrialReplay->Result.Answers.clear();
  down.TrialReplay->Result.FallbackReason = "timeout";
  Result<BenchmarkReport> d = Benchmark(ctx::Context::Background(), Of({down}));
  EXPECT_EQ(d->TrialMetrics.BoundReplays, 1);
  EXPECT_EQ(d->TrialMetrics.Completed, 0);
  EXPECT_EQ(d->Trials[0].TrialResult.Reason, "provider_fallback");
  EXPECT_FALSE(d->TrialMetrics.ActionAccuracy.has_value());
}

TEST(WorkflowBenchmark, RefusedCorpora) {
  AnswerPlan any;
  struct Case {
    const char* name;
    std::function<void(Corpus&)> edit;
  } cases[] = {
      {"upper-case id", [](Corpus& c) { c.Trials[0].ID = "Fix"; }},
      {"dotted id", [](Corpus& c) { c.Trials[0].ID = "fix.1"; }},
      {"baseline calls 2", [](Corpus& c) { c.Trials[0].BaselineReasoningCalls = 2; }},
      {"baseline calls null", [](Corpus& c) { c.Trials[0].BaselineReasoningCalls.reset(); }},
      {"fix label with classification", [](Corpus& c) { c.Trials[0].TrialLabel.Classification = "new"; }},
      {"fix label with novelty", [](Corpus& c) { c.Trials[0].TrialLabel.Novelty = 0; }},
      {"label not allowed", [](Corpus& c) { c.Trials[0].TrialInput.Policy.AllowedActions = {"CONTINUE"}; c.Trials[0].TrialLabel.Action = "STOP"; }},
      {"evidence kind", [](Corpus& c) { c.EvidenceKind = "recorded"; }},
      {"repeated id", [](Corpus& c) { c.Trials.push_back(c.Trials[0]); }},
  };
  // Each edit gets a fresh corpus that would otherwise be accepted. Unlike a bad replay, a
  // malformed trial or label refuses the whole corpus, and a fix label may not carry a novelty
  // even when it is 0.
  for (const Case& c : cases) {
    Corpus corpus = Of({Bound("fix-1", Fix(), any)});
    c.edit(corpus);
    Result<BenchmarkReport> r = Benchmark(ctx::Context::Background(), corpus);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), "invalid workflow controller input") << c.name;
  }
  Corpus scen = Of({Bound("s", ScenarioInput(0, 0), any)});
  // A scenario label may carry a novelty, as the 2 set by Bound shows, but 4.5 is refused.
  scen.Trials[0].TrialLabel.Novelty = 4.5;
  EXPECT_FALSE(Benchmark(ctx::Context::Background(), scen).ok());
}

TEST(WorkflowDecode, StrictInputAndCorpus) {
  const std::string input =
      R"({"schema_version":1,"workflow":"debug","sanitized":true,"summary":"s","legacy_action":"CONTINUE",)"
      R"("policy":{"user_stop":false,"terminal":false,"iterations":0,"iteration_cap":3,"retries":0,"retry_cap":1,)"
      R"("failed_attempts":0,"retry_eligible":true,"approval_required":false,"approval_granted":false,)"
      R"("risk_r3":false,"independent_review_completed":false,"domain_controls_ready":true,)"
      R"("allowed_actions":["CONTINUE","STOP"]}})";
  Result<Input> in = DecodeInput(input);
  ASSERT_TRUE(in.ok());
  EXPECT_TRUE(workflowcontroller::Run(ctx::Context::Background(), "off", nullptr, *in).ok());
  std::string null_bool = input;
  // The 16 characters replaced are exactly the key, the colon and false, so the text remains valid
  // JSON.
  null_bool.replace(null_bool.find("\"terminal\":false"), 16, "\"terminal\":null");
  // Decoding lets null through as an unset field; it is BuildRequest that enforces presence.
  // Callers must not take a successful decode for a valid input.
  Result<Input> n = DecodeInput(null_bool);
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(BuildRequest(*n).ok()) << "null counts as missing";
  // Cuts off the closing brace to add an unknown key inside the object. Both this and trailing
  // text after the object make decoding fail.
  EXPECT_FALSE(DecodeInput(input.substr(0, input.size() - 1) + R"(,"extra":1})").ok());
  EXPECT_FALSE(DecodeInput(input + "[]").ok());

  // The trial has no replay, which is a valid corpus: the benchmark runs and reports the gap.
  const std::string corpus = R"({"schema_version":1,"evidence_kind":"synthetic","trials":[{"id":"t1","input":)" +
                             input + R"(,"label":{"action":"CONTINUE"},"baseline_reasoning_calls":0}]})";
  Result<Corpus> c = DecodeCorpus(corpus);
  ASSERT_TRUE(c.ok());
  Result<BenchmarkReport> r = Benchmark(ctx::Context::Background(), *c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Trials[0].ReplayReason, "missing_replay");
  json::Value v = ToJSON(*r);
  EXPECT_FALSE(v.Get("complete")->as_bool());
  EXPECT_TRUE(v.Get("metrics")->Get("action_confusion")->is_object());
  // A metric with no observations is written as null, so readers can tell it from a measured 0.
  EXPECT_TRUE(v.Get("metrics")->Get("novelty_mae")->is_null());
}

}  // namespace
}  // namespace zv::workflowcontroller
