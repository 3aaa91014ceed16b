/*
 * Builds the `zv skills evolution` group, with the list, show and evaluate commands and the
 * helpers they use. Each Run makes a VendraRun, finds the Zolvane home, works on the candidate
 * store there and renders one result that carries both JSON data and plain text. Show and evaluate
 * first turn the typed reference into a full candidate ID. Evaluate is the one of the three that
 * writes: it replaces the record's evaluation slot, and only if that slot still holds what was
 * read at the start. Store errors pass through ImproveError and run.Fail on their way out.
 */
#include "commands/skillscmd/evolution_cmd.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/evolve_cmds.h"
#include "commands/skillscmd/improve_errors.h"
#include "commands/skillscmd/publish_cmd.h"
#include "core/skillevolve/applyrecord.h"
#include "core/skillevolve/errors.h"
#include "kits/skillevolution/skillevolution.h"
#include "kits/skilltransition/skilltransition.h"
#include "secrets/secrets/home.h"

namespace zv::skillscmd {

namespace {

using cmdtree::Command;

// Text from a record passes through here before it goes into the plain lines and warnings built in
// this code. The JSON data is made from the record itself and does not use it.
std::string Safe(std::string_view s) { return skilltransition::Neutralize(s, false); }

// SlotState takes encoded text, so the slot is turned back into JSON first. A slot whose state
// cannot be read gives an empty string, which leaves a blank in the line and does not make the
// listing fail.
std::string StateOf(const json::Value& slot) {
  auto s = skillevolve::SlotState(json::Encode(slot));
  return s.ok() ? *s : std::string();
}

// Shared by list, show and the group itself. The rows are built once and handed out by reference,
// and each help spec takes its own copy.
const std::vector<help::ExitCode>& ReadExitCodes() {
  static const std::vector<help::ExitCode> rows = {
      {0, "success, including an empty candidate store"},
      {1,
       "the candidate store could not be read, or (show) the record failed verification (store.corrupt); list "
       "reports an unverified record and still exits 0"},
      {2, "invalid flags or arguments, or a candidate reference that is not an ID or a prefix of at least 8 hex "
          "characters"},
      {5, "no recorded candidate matches the reference, or a prefix matches more than one "
          "(evolve.candidate_not_found)"},
  };
  return rows;
}

constexpr std::string_view kReadEffects =
    "Read-only: reads the candidate records under ZOLVANE_HOME/state/skill-evolve/candidates/ and verifies each "
    "against its candidate ID. Writes nothing, takes no lock, runs no script, model or network call, and skips the "
    "background update check.";

// Prints one line per verified record, then one per unverified ID. The two lists are independent:
// a store holding only unverified records prints "no recorded candidates" followed by their IDs.
std::string ListPlain(const skillevolve::Listing& l) {
  std::string out;
  if (l.Candidates.empty()) out += "no recorded candidates\n";
  for (const skillevolve::Candidate& c : l.Candidates)
    out += fmt::format("{}  {}  {}/{}  {} finding(s)  evaluation {}  apply {}\n", Safe(c.CandidateID),
                       Safe(c.Skill.Identity), Safe(c.Classification), Safe(c.Confidence),
                       c.Findings ? c.Findings->size() : 0, Safe(StateOf(c.Evaluation)), Safe(StateOf(c.Apply)));
  // Only the ID is printed for these, since the contents of a record that failed verification are
  // not to be shown as fact.
  for (const std::string& id : l.Unverified) out += "unverified " + Safe(id) + "\n";
  return out;
}

// Both keys are present even when their arrays are empty, so a reader of the JSON need not test
// for them.
json::Value ListData(const skillevolve::Listing& l) {
  json::Array cs, us;
  for (const skillevolve::Candidate& c : l.Candidates) cs.push_back(c.ToJSON());
  for (const std::string& id : l.Unverified) us.emplace_back(id);
  return json::Value(json::Object{{"candidates", json::Value(std::move(cs))}, {"unverified", json::Value(std::move(us))}});
}

// Unverified records do not make the command fail. They are warned about, included in the result,
// and the exit code stays 0.
std::unique_ptr<Command> NewListCmd() {
  auto cmd = std::make_unique<Command>("list", "List recorded skill evolution candidates");
  cmd->Args = CodedArgs(cmdtree::NoArgs());
  help::HelpSpec spec;
  spec.Details =
      "Lists every verified candidate record by ID with its skill, classification, findings and slot states. A "
      "record that fails verification is reported, not listed.";
  spec.Examples = {"zv skills evolution list", "zv skills evolution list --json"};
  spec.Effects = std::string(kReadEffects);
  spec.ExitCodes = ReadExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    // Past this point a failure concerns the store and not the way the command was typed, so the
    // usage text would not help. The other commands here do the same.
    c.SilenceUsage = true;
    auto home = EvolveHome(run);
    if (!home.ok()) return home.error();
    // Only a store that cannot be listed at all ends the command here; single records that fail
    // verification come back in Unverified.
    auto listed = skillevolve::ListCandidates(*home);
    if (!listed.ok()) return run.Fail(skillevolution::ImproveError(listed.error()));
    for (const std::string& id : listed->Unverified)
      run.Warn(fmt::format("store.corrupt: candidate {} failed verification and is not listed", Safe(id)));
    return run.rdr->Render(PublisherVM("skills.evolution.list", ListData(*listed), ListPlain(*listed)));
  };
  return cmd;
}

std::unique_ptr<Command> NewShowCmd() {
  auto cmd = std::make_unique<Command>("show <candidateId>", "Show one recorded skill evolution candidate");
  cmd->Args = CodedArgs(cmdtree::ExactArgs(1));
  help::HelpSpec spec;
  spec.Details =
      "Shows one candidate: its skill and base, the diff per file, the findings, the blast radius and the "
      "evaluation and apply slots. The reference is the full ID, its hex part or a unique prefix of at least 8 hex "
      "characters.";
  spec.Examples = {"zv skills evolution show 3f2a91c0", "zv skills evolution show sha256:3f2a91c0... --json"};
  spec.Effects = std::string(kReadEffects);
  spec.ExitCodes = ReadExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>& words) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto home = EvolveHome(run);
    if (!home.ok()) return home.error();
    // Resolving comes first because the user may type a short prefix, while loading needs the full
    // ID. A prefix that matches nothing, or more than one record, ends here and nothing is loaded.
    auto id = skillevolve::ResolveCandidateID(*home, words[0]);
    if (!id.ok()) return run.Fail(skillevolution::ImproveError(id.error()));
    auto cand = skillevolve::LoadCandidate(*home, *id);
    if (!cand.ok()) return run.Fail(skillevolution::ImproveError(cand.error()));
    // The text form is collected in memory and given to the renderer together with the JSON, so
    // nothing is printed before the whole result exists.
    io::StringWriter plain;
    WriteCandidate(plain, "recorded", *cand);
    return run.rdr->Render(PublisherVM("skills.evolution.show", cand->ToJSON(), plain.str()));
  };
  return cmd;
}

// Runs the evaluation again in stages: resolve the ID, load the record with its base, evaluate,
// store the slot, render. A failure at any stage returns before the slot is written.
std::unique_ptr<Command> NewEvaluateCmd() {
  auto cmd = std::make_unique<Command>("evaluate <candidateId>", "Re-run the offline evaluation of a recorded candidate");
  cmd->Args = CodedArgs(cmdtree::ExactArgs(1));
  struct Flags {
    std::string KitsDir;
    bool DryRun = false;
  };
  // The flag table keeps plain pointers into this struct, and the Run lambda holds a shared
  // pointer to it. That keeps the values alive after this builder has returned.
  auto f = std::make_shared<Flags>();
  help::HelpSpec spec;
  spec.Details =
      "Rebuilds the candidate on its base from --kits-dir (default: ZOLVANE_KITS_DIR, else ./kits and the cached "
      "installed build of each installed kit; or the running personal kit composition it stacks on) and re-runs the "
      "offline, deterministic evaluation that zv skills improve --candidate ran when it recorded the candidate: the "
      "evidence tasks routed with no skill, the base and the candidate through the frozen lexical router, term "
      "coverage of the failures and corrections, the other skills of the kits directory as negative controls, and "
      "the functional and security checks. A base that moved since the candidate was recorded is "
      "evolve.base_changed. No model, network or script runs; a live model routing benchmark is a separate, "
      "optional check and never gates apply.";
  spec.Examples = {"zv skills evolution evaluate 3f2a91c0", "zv skills evolution evaluate 3f2a91c0 --dry-run --json"};
  spec.Effects =
      "Reads the candidate record, the kits directory and the running personal kit records and skill store entries "
      "under the Zolvane home. Without --dry-run, replaces the evaluation slot of "
      "ZOLVANE_HOME/state/skill-evolve/candidates/<id>/candidate.json under the kit lifecycle lock. Never changes a "
      "skill, a kit or a personal kit; runs no script, model or network call.";
  spec.ExitCodes = EvolveWriteExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Flags().StringVar(&f->KitsDir, "kits-dir", "", "",
                         std::string(skillevolution::kKitsDirHelp));
  cmd->Flags().BoolVar(&f->DryRun, "dry-run", "", false, "Print the evaluation; write nothing");
  flags::RegisterUniversal(*cmd);
  cmd->Run = [f](Command& c, const std::vector<std::string>& words) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    const ctx::Context ctx = c.Context();
    auto home = EvolveHome(run);
    if (!home.ok()) return home.error();
    auto id = skillevolve::ResolveCandidateID(*home, words[0]);
    if (!id.ok()) return run.Fail(skillevolution::ImproveError(id.error()));
    // The same set of kits supplies both the base the candidate is rebuilt on and the catalog it
    // is evaluated against, so both follow the --kits-dir flag.
    const skillevolution::EvolveKits kits = skillevolution::NewEvolveKits(f->KitsDir);
    auto rec =
        skillevolve::LoadRecorded(ctx, *home, *id, skillevolution::RecordedBase(kits, *home, *id));
    if (!rec.ok()) return run.Fail(skillevolution::ImproveError(rec.error()));
    auto ev = skillevolve::EvaluateRecorded(ctx, *home,
                                            skillevolution::EvaluationCatalog(ctx, kits), *rec);
    if (!ev.ok()) return run.Fail(skillevolution::ImproveError(ev.error()));
    // A dry run has done the full evaluation by now and skips only the write. The result is still
    // rendered, with dryRun set to true in the data.
    if (!f->DryRun) {
      auto slot = skillevolve::EvaluationSlot(*ev);
      if (!slot.ok())
        return run.Fail(skillevolution::ImproveError(skillevolve::MakeError(skillevolve::kCodeInvalidRequest,
                                                            "encode the evaluation: " + slot.error().Message())));
      // Whatever the slot held, it now holds the latest run, unless
      // another writer changed it since this run read the record: its
      // newer result is not overwritten by one computed from older state.
      const std::string seen = json::Encode(rec->Candidate.Evaluation);
      // The update callback keeps its own copies of the new bytes, the old slot text and the ID,
      // so it does not depend on the local variables of this function.
      const std::string recordID = *id;
      Status st = skillevolve::UpdateSlot(
          ctx, *home, *id, skillevolve::kSlotEvaluation,
          [bytes = *slot, seen, recordID](std::string current) -> Result<std::string> {
            if (std::function<void()> hook = EvaluateBeforeSlotWrite()) hook();
            // Suppose two runs both read slot A and the first one stores B. The second then finds
            // B where it expects A, returns the conflict and leaves B in place. The comparison is
            // between encoded texts, so both sides must be encoded in the same way.
            if (current != seen)
              return skillevolve::MakeError(skillevolve::kCodeSlotConflict,
                                            "the record of " + recordID +
                                                " changed while its evaluation slot was updated; nothing was "
                                                "written. Run the command again");
            return bytes;
          });
      if (st) return run.Fail(skillevolution::ImproveError(st));
    }
    io::StringWriter plain;
    (void)plain.Write(fmt::format("candidate {}\n", Safe(ev->CandidateID)));
    skillevolution::WriteEvaluation(plain, *ev);
    json::Value data(json::Object{{"evaluation", ev->ToJSON()}, {"dryRun", json::Value(f->DryRun)}});
    return run.rdr->Render(PublisherVM("skills.evolution.evaluate", std::move(data), plain.str()));
  };
  return cmd;
}

}  // namespace

// Returns the stored function by reference so that a caller can set it. It is empty by default,
// and evaluate then skips it. When set, it runs inside the slot update, just before the
// comparison, which makes it possible to act at exactly that moment.
std::function<void()>& EvaluateBeforeSlotWrite() {
  static std::function<void()> hook;
  return hook;
}

// The error returned has already been through run.Fail, so callers hand it back as it is and must
// not fail the run a second time. The cause reported by the home lookup is replaced by a fixed
// message.
Result<std::string> EvolveHome(VendraRun& run) {
  auto home = secrets::ZolvaneHome();
  if (home.ok()) return *home;
  return run.Fail(skillevolution::ImproveError(
      skillevolve::MakeError(skillevolve::kCodeInvalidRequest, "the Zolvane home could not be resolved")));
}

// Writes the text form of one candidate: identity and base, change size, findings, diffs,
// evaluation details and finally the two slot states. The status word comes from the caller; show
// passes "recorded".
void WriteCandidate(io::Writer& out, std::string_view status, const skillevolve::Candidate& c) {
  std::string s;
  s += fmt::format("candidate {}  {}\n", Safe(c.CandidateID), Safe(status));
  s += fmt::format("  skill {} ({})  base {}  overlay {}\n", Safe(c.Skill.Identity), Safe(c.Skill.Alias),
                   Safe(c.Base.TreeDigest), Safe(c.Overlay.OverlayDigest));
  // The line about stacking appears only when the candidate was built on an earlier overlay; an
  // empty digest means there is none to name.
  if (!c.Base.PriorOverlayDigest.empty())
    s += fmt::format("  stacks on {} of {}\n", Safe(c.Base.PriorOverlayDigest), Safe(c.Base.PriorPersonalKit));
  s += fmt::format("  {}, confidence {}; {} file(s), +{} -{} lines, fork needed: {}\n", Safe(c.Classification),
                   Safe(c.Confidence), c.BlastRadius.FilesChanged, c.BlastRadius.LinesAdded,
                   c.BlastRadius.LinesRemoved, c.BlastRadius.ForkNeeded ? "true" : "false");
  // Findings and Diff may be absent, so each is tested before it is followed. A finding without a
  // path prints "-" to keep the columns in place.
  if (c.Findings)
    for (const skillevolve::Finding& f : *c.Findings)
      s += fmt::format("  finding {} {} {}\n", Safe(f.Rule), f.Path.empty() ? "-" : Safe(f.Path), Safe(f.Detail));
  if (c.Diff)
    for (const skillevolve::FileDiff& d : *c.Diff) s += skillevolution::RenderFileDiff(d);
  (void)out.Write(s);
  // WriteEvaluation writes directly to the stream, so the text collected so far had to be written
  // first to keep the order. The buffer is emptied here, or the first part would be printed twice.
  s.clear();
  // The details appear only when the slot parses as an evaluation. Otherwise they are left out,
  // and the line below still gives the state of both slots.
  if (auto [e, ok] = skillevolve::ParseEvaluation(json::Encode(c.Evaluation)); ok) skillevolution::WriteEvaluation(out, e);
  s += fmt::format("  evaluation {}, apply {}\n", Safe(StateOf(c.Evaluation)), Safe(StateOf(c.Apply)));
  (void)out.Write(s);
}

// The group has no Run of its own; it carries the help text and its children. Its exit codes are
// those of the read commands, while evaluate uses the longer write table.
std::unique_ptr<cmdtree::Command> NewEvolutionCmd() {
  auto cmd = std::make_unique<Command>("evolution",
                                       "Review, evaluate, apply and roll back recorded skill evolution candidates");
  flags::RegisterUniversal(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "Candidates are recorded by zv skills improve <skill> --session ... --candidate <draft-dir>. Each one pins its "
      "evidence, skill, base, prior overlay and overlay in its ID; recording never applies it. Review one with list "
      "and show, re-run its offline evaluation with evaluate, apply it into a personal kit with apply (a preview "
      "without --yes) and undo that with rollback. Publishing stays a separate, explicit zv skills kit publish "
      "<name> --private.";
  spec.Examples = {"zv skills evolution list", "zv skills evolution show 3f2a91c0", "zv skills evolution apply 3f2a91c0"};
  spec.Effects =
      "list, show and a preview are read-only; evaluate, apply --yes and rollback write under the kit lifecycle lock "
      "(see each command).";
  spec.ExitCodes = ReadExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->AddCommand(NewListCmd());
  cmd->AddCommand(NewShowCmd());
  cmd->AddCommand(NewEvaluateCmd());
  cmd->AddCommand(NewEvolutionApplyCmd());
  cmd->AddCommand(NewEvolutionRollbackCmd());
  return cmd;
}

// The table for commands that can change the store. Compared with the read table it adds 4 for a
// held lock, 6 for state that moved or refuses the change, and 7 for redaction that could not be
// prepared. A new error code in these commands needs its place here too, since the help is built
// from these rows.
const std::vector<help::ExitCode>& EvolveWriteExitCodes() {
  static const std::vector<help::ExitCode> rows = {
      {0, "success, including a preview"},
      {1, "the candidate store, the personal kit or the skill store could not be read or written, or a record "
          "failed verification (store.corrupt)"},
      {2, "invalid flags or arguments, or an apply without the approval it needs (evolve.approval_required)"},
      {4, "another Zolvane operation holds the kit lifecycle lock (evolve.store_busy)"},
      {5, "no recorded candidate matches, or the skill's base cannot be resolved (evolve.base_unresolved)"},
      {6, "the base moved since the candidate was recorded (evolve.base_changed), the --plan token belongs to an "
          "earlier preview (evolve.plan_stale), the evaluation refuses the apply (evolve.apply_refused), or the "
          "personal kit does not hold what the apply or rollback expects (evolve.apply_conflict)"},
      {7, "redaction or the content gate could not be prepared (evolve.redaction_failed)"},
  };
  return rows;
}

}  // namespace zv::skillscmd
