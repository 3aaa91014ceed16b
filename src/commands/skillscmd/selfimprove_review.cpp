/*
 * Builds the review command tree, whose five subcommands share one loading step. It takes a
 * snapshot of events, decisions and improvement candidates under a single clock reading. The
 * readers turn that snapshot into items rendered both as JSON and as text, while the deciders pick
 * a skill or candidate and write one decision back through the review store. Decisions are keyed
 * by the screened skill's own spelling where there is one, because the item builder looks them up
 * by that exact name. Only approve can change a kit, and there the order is plan, approval,
 * refusal check, token check, store check, commit, then the decision.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/evolve_cmds.h"
#include "commands/skillscmd/improve_errors.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_mutate.h"
#include "commands/skillscmd/publish_cmd.h"
#include "commands/skillscmd/selfimprove_cmd.h"
#include "commands/skillscmd/vendra_run.h"
#include "core/selfimprove/review.h"
#include "core/skillevolve/applyrecord.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/evaluate.h"
#include "core/skillevolve/store.h"
#include "kits/skillevolution/skillevolution.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {

namespace si = selfimprove;
namespace se = skillevolve;

namespace {

using cmdtree::Command;

// Used on strings that go into plain text and candidate warnings. The JSON builders below pass the
// raw values, so text added to a Plain method needs this call while a new JSON field does not.
std::string Safe(std::string_view s) { return skilltransition::Neutralize(s, false); }

// Days, both bounds inclusive from 1. The help text formats these constants, but the range error
// in the decide command spells out 30, so a change of the maximum has to touch both.
constexpr int kDeferDefault = 7;
constexpr int kDeferMax = 30;

// One table built on first use and returned by reference. Approve does not use it, since it also
// fails with the evolution errors and takes its rows from EvolveWriteExitCodes.
const std::vector<help::ExitCode>& ReviewExitCodes() {
  static const std::vector<help::ExitCode> rows = {
      {0, "success, including a disabled feature or an empty store"},
      {1, "the Zolvane home could not be resolved (self_improve.home_unresolved), the event store could not be read "
          "or written (self_improve.store_failed), the config could not be written "
          "(self_improve.config_write_failed), or a consent policy is invalid (self_improve.policy_invalid)"},
      {2, "invalid flags, arguments or hook payload (self_improve.invalid_input)"},
      {4, "another writer held the event store lock (self_improve.store_busy)"},
      {5, "no screened skill or recorded candidate matches the reference (self_improve.not_found)"},
  };
  return rows;
}

// Shared by list and inspect, so neither may gain a write without its own text.
constexpr std::string_view kReadEffects =
    "Read-only: reads ZOLVANE_HOME/state/self-improve/events.jsonl and review.json and the candidate records under "
    "ZOLVANE_HOME/state/skill-evolve/candidates/. Writes nothing and runs no model, script or network call.";
constexpr std::string_view kDecisionEffects =
    "Writes the decision to ZOLVANE_HOME/state/self-improve/review.json under the store lock, without a prompt (a "
    "later decision replaces it). Runs no model, script or network call.";

// Everything one command run works from. Find returns pointers into Screened, so the state must
// outlive them and Screened must not change while they are in use.
struct ReviewState {
  std::string Home;
  // Read once per run, so screening, nudge suppression, decided_at and until all refer to the same
  // instant.
  si::Clock::time_point Now;
  std::vector<si::Candidate> Screened;
  si::Review Review;
  std::vector<se::Candidate> Candidates;
};

// An unresolved home, an unreadable event store or an unreadable review file ends the command.
// Unreadable evolution candidates only cost a warning, because the screened skills are still
// useful without them.
Result<ReviewState> LoadReviewState(VendraRun& run) {
  ReviewState st;
  ZV_ASSIGN_OR_RETURN(st.Home, SelfImproveHome());
  auto events = si::Load(st.Home);
  if (!events.ok()) return SelfImproveStoreError(events.error());
  auto review = si::LoadReview(st.Home);
  if (!review.ok()) return SelfImproveStoreError(review.error());
  st.Review = std::move(*review);
  st.Now = std::chrono::time_point_cast<si::Clock::duration>(SelfImproveClock()());
  auto listed = se::ListCandidates(st.Home);
  if (!listed.ok()) {
    // Candidates stays empty here, so each item then falls back to its suggested command as if
    // nothing had been recorded for it.
    run.Warn("the skill evolution candidates could not be read; listing screened skills only");
  } else {
    st.Candidates = std::move(listed->Candidates);
    // Candidates that failed verification are named in a warning, so they do not just vanish from
    // the list.
    for (const std::string& id : listed->Unverified)
      run.Warn(fmt::format("{}: candidate {} failed verification and is not listed", se::kCodeStoreCorrupt, Safe(id)));
  }
  // Needs Now, which is why the clock is read earlier in this function.
  st.Screened = si::Screen(*events, st.Now);
  return st;
}

// Resolves what the user typed in two passes, exact spelling first and normalized names second.
// Returns null when neither pass matches. If several skills normalize alike, the first in screened
// order wins.
const si::Candidate* Find(const ReviewState& st, const std::string& ref) {
  // The exact pass must come first: with two skills whose names normalize to the same string, it
  // is what lets the user reach the second one.
  for (const si::Candidate& c : st.Screened)
    if (c.Skill == ref) return &c;
  // Makes other spellings work, for example zv:release-notes for a screened zv-release-notes, as
  // ":" is read as "-".
  const std::string n = NormSkill(ref);
  for (const si::Candidate& c : st.Screened)
    if (NormSkill(c.Skill) == n) return &c;
  return nullptr;
}

Error NotFound(const std::string& ref) {
  return SelfImproveError("self_improve.not_found", ref + " has no screened events; see zv skills self-improve review list");
}

// True if one of the candidate's three names equals the skill's after normalizing, with a "zv-"
// prefix allowed to be missing on either side. For a screened zv-release-notes and the identity
// @local/release-notes, n is release-notes and "zv-" + n equals s, so they match. The match is by
// name only and ignores digests.
bool EvolutionMatches(const si::Candidate& screened, const se::Candidate& c) {
  const std::string s = NormSkill(screened.Skill);
  for (const std::string& name : {c.Skill.Alias, c.Skill.Identity, c.Skill.Ref}) {
    if (name.empty()) continue;
    const std::string n = NormSkill(name);
    if (n == s || n == "zv-" + s || "zv-" + n == s) return true;
  }
  return false;
}

// What the review shows of one candidate. EvalOutcome holds not_run, a verdict or the raw slot
// state.
struct ReviewEvolution {
  std::string CandidateID, Identity, Owner, EvalOutcome, ApplyState;
  // Starts as true, so a view that was never filled in does not count as applicable to a kit.
  bool ProposalOnly = true;

  json::Value ToJSON() const {
    return json::Value(json::Object{{"candidate_id", CandidateID},
                                    {"identity", Identity},
                                    {"owner", Owner},
                                    {"proposal_only", ProposalOnly},
                                    {"eval_outcome", EvalOutcome},
                                    {"apply_state", ApplyState}});
  }
};

// Turns a failure to read the slot into an empty string. The caller treats that as not_run for the
// evaluation, but passes it on unchanged as the apply state.
std::string SlotStateOf(const json::Value& slot) {
  auto s = se::SlotState(json::Encode(slot));
  return s.ok() ? *s : std::string();
}

ReviewEvolution ToReviewEvolution(const se::Candidate& c) {
  ReviewEvolution r;
  r.CandidateID = c.CandidateID;
  r.Identity = c.Skill.Identity;
  // All three conditions must hold: a shared or forked skill is proposal-only even under @local/.
  // Approve branches on this result, so loosening it widens what can be written to a kit.
  const bool user = c.Skill.Identity.starts_with("@local/") && !c.Skill.Shared && !c.Skill.Fork;
  r.Owner = user ? "user" : "zolvane";
  r.ProposalOnly = !user;
  const std::string state = SlotStateOf(c.Evaluation);
  // The outcome is chosen in order: no readable state or not_evaluated gives not_run, a parsed
  // evaluation with a verdict gives that verdict, and anything else shows the slot state itself.
  // ItemOf compares against the literal not_run to suggest an evaluation.
  if (state.empty() || state == "not_evaluated") {
    r.EvalOutcome = "not_run";
  } else if (auto [e, ok] = se::ParseEvaluation(json::Encode(c.Evaluation)); ok && !e.Verdict.empty()) {
    r.EvalOutcome = e.Verdict;
  } else {
    r.EvalOutcome = state;
  }
  r.ApplyState = SlotStateOf(c.Apply);
  return r;
}

json::Value DecisionJSON(const si::Decision& d) {
  json::Object o{{"decision", d.Value}, {"digest", d.Digest}, {"decided_at", d.DecidedAt}};
  // Optional keys are left out instead of being written empty. In this file only a deferral sets
  // until and only approve sets candidate_id.
  if (!d.Until.empty()) o.Append("until", d.Until);
  if (!d.CandidateID.empty()) o.Append("candidate_id", d.CandidateID);
  return json::Value(std::move(o));
}

// One screened skill joined with its decision, its candidates and the commands to run next. Both
// list and inspect render from it, so their JSON has the same shape.
struct Item {
  si::Candidate Skill;
  std::optional<si::Decision> Decision;
  bool Nudged = false;
  std::vector<ReviewEvolution> Evolutions;
  std::vector<std::string> Next;

  json::Value ToJSON() const {
    // Extends the skill's own JSON object in place; o refers into v, so v must not be moved or
    // reassigned before the last append.
    json::Value v = Skill.ToJSON();
    json::Object& o = v.as_object();
    // This key is present in every item and is null while the skill is undecided.
    o.Append("decision", Decision ? DecisionJSON(*Decision) : json::Value());
    o.Append("nudged", Nudged);
    json::Array evs;
    for (const ReviewEvolution& e : Evolutions) evs.push_back(e.ToJSON());
    o.Append("evolution_candidates", json::Value(std::move(evs)));
    json::Array next;
    for (const std::string& n : Next) next.emplace_back(n);
    o.Append("next_steps", json::Value(std::move(next)));
    return v;
  }

  // List asks for the short form, inspect for the detail with reasons and evidence ids.
  std::string Plain(bool detail) const {
    std::string s = fmt::format("{}  {} signal, {} reason(s), {} candidate(s), {}\n", Safe(Skill.Skill),
                                Safe(Skill.Strength), Skill.Reasons.size(), Evolutions.size(),
                                Decision ? Safe(Decision->Value) : std::string("undecided"));
    if (detail) {
      for (const si::Reason& r : Skill.Reasons)
        s += fmt::format("  reason {} {}/{} ({}) in {} session(s)\n", Safe(r.Fingerprint), Safe(r.SignalType),
                         Safe(r.ErrorClass), Safe(r.Strength), r.Sessions);
      s += fmt::format("  evidence {}\n", Safe(strutil::Join(Skill.EventIDs, ",")));
    }
    // Text shows the shortened candidate id, while the JSON carries the full one.
    for (const ReviewEvolution& e : Evolutions)
      s += fmt::format("  candidate {}  eval {}  apply {}  {}\n", Safe(skillevolution::ShortCandidateID(e.CandidateID)),
                       Safe(e.EvalOutcome), Safe(e.ApplyState),
                       e.ProposalOnly ? "proposal-only" : "applies to your personal kit");
    for (const std::string& n : Next) s += fmt::format("  next: {}\n", Safe(n));
    return s;
  }
};

// Joins one skill with the snapshot. Every recorded candidate is tested against it, so a skill can
// collect several, and the same candidate can show up under more than one skill whose name
// matches.
Item ItemOf(const ReviewState& st, const si::Candidate& skill) {
  Item it;
  it.Skill = skill;
  // An exact lookup without normalizing, which is why the deciders store under the screened
  // spelling and not under the word the user typed.
  if (auto d = st.Review.Decisions.find(skill.Skill); d != st.Review.Decisions.end()) it.Decision = d->second;
  // Suppressed gives a reason word, and only nudged sets the flag. A skill silenced for another
  // reason is not reported as nudged.
  it.Nudged = st.Review.Suppressed(skill, st.Now) == "nudged";
  for (const se::Candidate& c : st.Candidates)
    if (EvolutionMatches(skill, c)) it.Evolutions.push_back(ToReviewEvolution(c));
  // The skill's suggested command is offered only while it has no candidate. With one candidate
  // not yet evaluated the steps are evaluate, approve, reject and defer; with none they are the
  // suggested command, reject and defer.
  if (it.Evolutions.empty()) it.Next.push_back(skill.SuggestedCommand);
  for (const ReviewEvolution& e : it.Evolutions) {
    const std::string shortID = skillevolution::ShortCandidateID(e.CandidateID);
    if (e.EvalOutcome == "not_run") it.Next.push_back("zv skills evolution evaluate " + shortID);
    it.Next.push_back("zv skills self-improve review approve " + shortID);
  }
  it.Next.push_back("zv skills self-improve review reject " + skill.Skill);
  it.Next.push_back("zv skills self-improve review defer " + skill.Skill);
  return it;
}

// Replaces any earlier decision for the skill. The callback edits the Review that UpdateReview
// hands it, not st.Review, so the snapshot still holds the old decision afterwards. An empty Error
// means success.
Error RecordDecision(const ctx::Context& ctx, const ReviewState& st, const std::string& skill, const si::Decision& d) {
  Error err = si::UpdateReview(ctx, st.Home, st.Now, [&](si::Review& r) -> Error {
    r.Decisions[skill] = d;
    return {};
  });
  return err ? SelfImproveStoreError(err) : Error();
}

std::string DecisionPlain(bool recorded, const si::Decision& d, const std::string& skill, const std::string& note) {
  std::string s = fmt::format("{} {} for {}\n", recorded ? "recorded" : "would record", Safe(d.Value), Safe(skill));
  if (!d.Until.empty()) s += fmt::format("  until {}\n", Safe(d.Until));
  if (!note.empty()) s += fmt::format("  {}\n", Safe(note));
  return s;
}

// The view name ends in the decision's value, for example skills.self_improve.review.deferred, so
// renaming a value also renames the output kind. A preview passes recorded as false, which changes
// the text to "would record". The evolution view goes into the JSON only.
Error RenderDecision(VendraRun& run, const std::string& skill, const si::Decision& d, bool recorded,
                     const std::optional<ReviewEvolution>& evolution, const std::string& note) {
  json::Object o{{"skill", skill}, {"decision", DecisionJSON(d)}, {"recorded", recorded}};
  if (evolution) o.Append("evolution_candidate", evolution->ToJSON());
  if (!note.empty()) o.Append("note", note);
  return run.rdr->Render(PublisherVM("skills.self_improve.review." + d.Value, json::Value(std::move(o)),
                                     DecisionPlain(recorded, d, skill, note)));
}

std::unique_ptr<Command> NewListCmd() {
  auto cmd = std::make_unique<Command>("list", "List screened skills with their decision and improvement candidates");
  cmd->Args = CodedArgs(cmdtree::NoArgs());
  help::HelpSpec spec;
  spec.Details =
      "Lists every skill whose events crossed the threshold, whatever the current consent, with its latest decision, "
      "the candidates recorded for it, their evaluation outcome (not_run until evaluated) and the next commands.";
  spec.Examples = {"zv skills self-improve review list", "zv skills self-improve review list --json"};
  spec.Effects = std::string(kReadEffects);
  spec.ExitCodes = ReviewExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto st = LoadReviewState(run);
    if (!st.ok()) return run.Fail(st.error());
    json::Array items;
    std::string plain;
    for (const si::Candidate& s : st->Screened) {
      Item it = ItemOf(*st, s);
      items.push_back(it.ToJSON());
      plain += it.Plain(false);
    }
    // Tested before items is moved into the view below. The JSON form of an empty result is an
    // empty items array, without this sentence.
    if (items.empty()) plain = "no skill needs a review\n";
    return run.rdr->Render(PublisherVM("skills.self_improve.review.list",
                                       json::Value(json::Object{{"items", json::Value(std::move(items))}}), plain));
  };
  return cmd;
}

std::unique_ptr<Command> NewInspectCmd() {
  auto cmd = std::make_unique<Command>("inspect <skill>",
                                       "Show one screened skill: reasons, evidence ids, candidates and next steps");
  cmd->Args = CodedArgs(cmdtree::ExactArgs(1));
  help::HelpSpec spec;
  spec.Details =
      "Shows the qualifying fingerprints, the evidence event ids for /zv-dogfood --evidence, the decision, every "
      "recorded candidate with its owner and evaluation outcome, and the next commands. Use zv skills evolution show "
      "<id> for a candidate's diff.";
  spec.Examples = {"zv skills self-improve review inspect zv-release-notes",
                   "zv skills self-improve review inspect zv:release-notes --json"};
  spec.Effects = std::string(kReadEffects);
  spec.ExitCodes = ReviewExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>& words) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto st = LoadReviewState(run);
    if (!st.ok()) return run.Fail(st.error());
    // A skill without screened events is not found here, even if a decision or a candidate is
    // recorded for it.
    const si::Candidate* s = Find(*st, words[0]);
    if (!s) return run.Fail(NotFound(words[0]));
    Item it = ItemOf(*st, *s);
    return run.rdr->Render(PublisherVM("skills.self_improve.review.inspect", it.ToJSON(), it.Plain(true)));
  };
  return cmd;
}

// Takes the stored decision value, not the verb: "deferred" builds defer, and any other word
// builds reject with that word as its value.
std::unique_ptr<Command> NewDecideCmd(const std::string& word) {
  const bool defer = word == "deferred";
  auto cmd = std::make_unique<Command>(defer ? "defer <skill>" : "reject <skill>",
                                       defer ? "Defer the review of a screened skill"
                                             : "Reject the improvement of a screened skill at its current digest");
  cmd->Args = CodedArgs(cmdtree::ExactArgs(1));
  // Shared ownership, because the flag parser writes the number and Run reads it long after this
  // function has returned.
  auto days = std::make_shared<int>(kDeferDefault);
  help::HelpSpec spec;
  spec.Details = defer ? fmt::format("Silences the nudge of the skill for --days (default {}, at most {}). Changes no "
                                     "skill, candidate or kit.",
                                     kDeferDefault, kDeferMax)
                       : "Records a rejection for the skill's current digest: the nudge stays silent and review list "
                         "shows it until the skill changes. Changes no skill, candidate or kit.";
  const std::string verb = defer ? "defer" : "reject";
  spec.Examples = {"zv skills self-improve review " + verb + " zv-release-notes",
                   "zv skills self-improve review " + verb + " zv-release-notes --json"};
  spec.Effects = std::string(kDecisionEffects);
  spec.ExitCodes = ReviewExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // Reject has no such flag, so its days value keeps the default and is not used.
  if (defer) cmd->Flags().IntVar(days.get(), "days", "", kDeferDefault, "days to silence the nudge");
  flags::RegisterUniversal(*cmd);
  cmd->Run = [word, defer, days](Command& c, const std::vector<std::string>& words) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    // Checked before any store is read, so 0 or 31 is refused as invalid input whether or not the
    // skill exists.
    if (defer && (*days < 1 || *days > kDeferMax))
      return run.Fail(SelfImproveError("self_improve.invalid_input", "--days must be between 1 and 30"));
    auto st = LoadReviewState(run);
    if (!st.ok()) return run.Fail(st.error());
    const si::Candidate* s = Find(*st, words[0]);
    if (!s) return run.Fail(NotFound(words[0]));
    si::Decision d;
    d.Value = word;
    // Ties the decision to the skill's content as it was screened, not just to its name.
    d.Digest = s->Digest;
    d.DecidedAt = si::FormatTime(st->Now);
    // Counts full 24-hour periods from the snapshot's time, not calendar days: --days 14 ends 336
    // hours after decided_at.
    if (defer) d.Until = si::FormatTime(st->Now + std::chrono::hours(24) * *days);
    if (Error e = RecordDecision(c.Context(), *st, s->Skill, d)) return run.Fail(e);
    return RenderDecision(run, s->Skill, d, true, std::nullopt, "");
  };
  return cmd;
}

// Renders under the skills.evolution name for the plan's action, so approve of a personal skill
// gives the same output kind as the evolution command.
class PlanVM final : public PublisherVM {
 public:
  explicit PlanVM(const skillevolution::EvolutionPlanData& d) : PublisherVM("skills.evolution." + d.Action, d.ToJSON(), d.Plain()) {}
};

// Two routes share the start. A proposal-only candidate is previewed or recorded and returns
// early, while a personal one goes through an apply plan and records its decision last.
std::unique_ptr<Command> NewApproveCmd() {
  auto cmd = std::make_unique<Command>("approve <candidateId>",
                                       "Approve a recorded improvement candidate (preview without --yes)");
  cmd->Args = CodedArgs(cmdtree::ExactArgs(1));
  auto f = std::make_shared<ApplyFlags>();
  help::HelpSpec spec;
  spec.Details =
      "Approval is explicit. For a skill of your own personal kit (@local/), behaves exactly like zv skills evolution "
      "apply: without --yes it previews the re-run evaluation, diff and approval; with --yes it applies, and a change "
      "that needs review also needs --plan <token> from the preview. A regressed or blocked verdict refuses; not_run "
      "and inconclusive are ordinary and need the plan token. Undo with zv skills evolution rollback. For an Zolvane "
      "skill the candidate is proposal-only: --yes records the proposal and writes no kit file.";
  spec.Examples = {"zv skills self-improve review approve 3f2a91c0",
                   "zv skills self-improve review approve 3f2a91c0 --yes --plan sha256:... --json"};
  spec.Effects =
      "Without --yes or with --dry-run, read-only. With --yes: for an Zolvane skill, writes the decision to "
      "ZOLVANE_HOME/state/self-improve/review.json only; for a personal kit skill, applies like zv skills evolution "
      "apply --yes (rollback record, snapshot, journaled personal kit write; requires the kit store) and then writes "
      "the decision.";
  // Differs from the other subcommands because planning and committing bring their own failures.
  spec.ExitCodes = EvolveWriteExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  AddApplyFlags(*cmd, *f);
  flags::RegisterUniversal(*cmd);
  cmd->Run = [f](Command& c, const std::vector<std::string>& words) -> Error {
    const HomeOnlyScope scope(c);
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    const ctx::Context ctx = c.Context();
    auto st = LoadReviewState(run);
    if (!st.ok()) return run.Fail(st.error());
    // Accepts the short id that list and inspect print. The resolved id is used from here on, also
    // in the stored decision.
    auto id = se::ResolveCandidateID(st->Home, words[0]);
    if (!id.ok()) return run.Fail(skillevolution::ImproveError(id.error()));
    auto cand = se::LoadCandidate(st->Home, *id);
    if (!cand.ok()) return run.Fail(skillevolution::ImproveError(cand.error()));
    // The fallback key for a candidate whose skill is not screened at the moment. Approval still
    // works then, and the decision is stored with an empty digest.
    std::string skill = NormSkill(cand->Skill.Alias);
    std::string digest;
    if (const si::Candidate* s = Find(*st, cand->Skill.Alias)) {
      skill = s->Skill;
      digest = s->Digest;
    }
    const ReviewEvolution view = ToReviewEvolution(*cand);
    // --dry-run wins over --yes, so giving both only previews.
    const bool applying = run.uFlags.Yes && !f->DryRun;
    si::Decision d;
    d.Value = "approved";
    d.Digest = digest;
    d.DecidedAt = si::FormatTime(st->Now);
    d.CandidateID = *id;
    // Returns on every path before a plan is built, which is what keeps kit files untouched for
    // these skills. The stored value becomes proposed instead of approved.
    if (view.ProposalOnly) {
      d.Value = "proposed";
      std::string note = "Zolvane skills are proposal-only here: no kit file is written. Review the diff with zv "
                         "skills evolution show " +
                         skillevolution::ShortCandidateID(*id) + " and propose it upstream as a pull request if you want it.";
      if (!applying) return RenderDecision(run, skill, d, false, view, note + " Pass --yes to record the proposal.");
      if (Error e = RecordDecision(ctx, *st, skill, d)) return run.Fail(e);
      return RenderDecision(run, skill, d, true, view, note);
    }
    const skillevolution::EvolveKits kits = skillevolution::NewEvolveKits(f->KitsDir);
    auto plan = skillevolution::PlanEvolveApply(ctx, st->Home, kits, *id, f->Into);
    if (!plan.ok()) return run.Fail(skillevolution::EvolveFail(plan.error()));
    // Runs ahead of the preview as well, so preview and apply pass through the same approval step.
    // The refusal check below reads Data.Approval.
    plan->Approve();
    // A refused plan is still shown in a preview; the refusal turns into an error only when
    // applying.
    if (!applying) return run.rdr->Render(PlanVM(plan->Data));
    if (!plan->Data.Approval->Refused.empty())
      return run.Fail(skillevolution::ImproveError(se::MakeError(se::kCodeApplyRefused, plan->Data.Approval->Refused)));
    // Built with this command's own name and the same --into and kits directory values, so the
    // hint that goes with the token check leads back here and not to evolution apply.
    const std::string preview =
        skillevolution::EvolveApplyPreviewCmd("zv skills self-improve review approve", *id, f->Into, f->KitsDir);
    // The token check and the kit store check both have to pass before Commit.
    if (Error e = plan->CheckPlanToken(f->Plan, preview)) return run.Fail(skillevolution::ImproveError(e));
    if (Error e = personalkitengine::RequireKitStore(ctx)) return run.Fail(e);
    if (Error e = plan->Commit(ctx, st->Home, [&run](const std::string& m) { run.Warn(m); }))
      return run.Fail(skillevolution::EvolveFail(e));
    // A failure here only warns, unlike in reject and defer. The kit has already changed by now,
    // and an error would report an applied candidate as failed. Recording before Commit would
    // instead leave an approval behind when the commit fails.
    if (RecordDecision(ctx, *st, skill, d))
      run.Warn("the candidate was applied but the review decision could not be recorded");
    return run.rdr->Render(PlanVM(plan->Data));
  };
  return cmd;
}

}  // namespace

// Assembles the group and gives it no Run of its own. Reject and defer come from the same builder,
// told apart by the decision value passed in.
std::unique_ptr<cmdtree::Command> NewSelfImproveReviewCmd() {
  auto cmd = std::make_unique<Command>("review", "Review screened skills and decide on their improvement candidates");
  cmd->Args = CodedArgs(cmdtree::NoArgs());
  help::HelpSpec spec;
  spec.Details =
      "Joins the screened skills of zv skills self-improve status with the candidates zv skills improve recorded for "
      "them and their evaluation. list and inspect read; approve, reject and defer record a decision that also "
      "silences the session-start nudge. Approval is always explicit: approve previews without --yes. Only a skill of "
      "your own personal kit (@local/) is applied, through the same plan, --plan token and rollback record as zv "
      "skills evolution apply. An Zolvane skill is proposal-only: approve records the proposal and writes no kit "
      "file. An evaluation that is not_run or inconclusive is a normal outcome.";
  spec.Examples = {"zv skills self-improve review list --json", "zv skills self-improve review inspect zv-release-notes",
                   "zv skills self-improve review approve 3f2a91c0 --yes",
                   "zv skills self-improve review defer zv-release-notes --days 14"};
  spec.Effects =
      "list and inspect are read-only; reject, defer and approve write review.json, and approve --yes of a personal "
      "kit skill applies the candidate.";
  spec.ExitCodes = ReviewExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(NewListCmd());
  cmd->AddCommand(NewInspectCmd());
  cmd->AddCommand(NewApproveCmd());
  cmd->AddCommand(NewDecideCmd("rejected"));
  cmd->AddCommand(NewDecideCmd("deferred"));
  return cmd;
}

}  // namespace zv::skillscmd
