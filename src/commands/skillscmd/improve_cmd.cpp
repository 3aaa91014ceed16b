// skills improve <skill>: the evidence preview, the drafting brief or the
// gated candidate of one skill, from sessions the user selects. Flag
// combinations are refused before anything is read, so a mistyped command
// never touches a transcript.
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/evolution_cmd.h"
#include "commands/skillscmd/improve_cmd.h"
#include "commands/skillscmd/improve_errors.h"
#include "commands/skillscmd/publish_cmd.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/propose.h"
#include "core/skilloverlay/apply.h"
#include "kits/skillevolution/skillevolution.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "secrets/secrets/home.h"

namespace zv::skillscmd {

namespace {

using cmdtree::Command;
namespace se = skillevolve;

// The plain-text writers below pass report and brief strings through this before formatting them.
// The JSON form handed to the renderer comes straight from the report and does not go through
// here.
std::string Safe(std::string_view s) { return skilltransition::Neutralize(s, false); }

// A null object reads as an empty string, so callers can look up fields of a missing sub-object
// without checking for it first.
std::string Str(const json::Value* o, std::string_view k) { return o ? o->GetString(k) : std::string(); }

// Null gives an empty list and elements that are not strings are dropped, so a brief without a
// layout simply prints no layout lines.
std::vector<std::string> Strs(const json::Value* v) {
  std::vector<std::string> out;
  if (v)
    for (const json::Value& e : v->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// Builds the coded error and maps it through the same ImproveError that Run applies to failures
// coming back from collection, so a refusal raised here and one raised deeper reach the user in
// the same form.
Error Refuse(std::string_view code, std::string_view detail) { return skillevolution::ImproveError(se::MakeError(code, detail)); }

// The parsed values of one command instance. The scalar fields are filled by the flag parser
// through pointers into this struct; Sessions is copied in by Run.
struct Flags {
  std::vector<std::string> Sessions;
  std::string Project, Candidate, KitsDir;
  bool DryRun = false, Brief = false;
};

// Built once and returned by reference; the help spec takes its own copy. The rows are only text
// for the help: Run never looks a code up here, so a change in how errors map to exit codes has to
// be repeated in this table by hand.
const std::vector<help::ExitCode>& ImproveExitCodes() {
  static const std::vector<help::ExitCode> rows = {
      {0, "success: an evidence preview, including one with conflicting or insufficient evidence"},
      {1, "a selected session could not be read, the run was cancelled, the candidate store or an existing record "
          "failed verification (store.corrupt), or the record could not be written"},
      {2, "invalid flags or arguments, a malformed session selection, --dry-run missing, or a draft that does not "
          "compile against its base (evolve.candidate_invalid)"},
      {4, "another Zolvane operation holds the kit lifecycle lock (evolve.store_busy)"},
      {5, "the selected session is not in the project, or the skill's base cannot be resolved (evolve.base_unresolved)"},
      {7, "out of scope, not owned by the current user, redaction could not be verified, or the draft adds a secret "
          "or an absolute local path (evolve.candidate_refused)"},
  };
  return rows;
}

}  // namespace

// The first rule broken decides the message. With --brief and --candidate together and no
// --dry-run, the user hears about the two separate steps, not about the dry run.
Error CheckImproveFlags(bool brief, bool dryRun, const std::string& candidate, const std::string& kitsDir) {
  // Run tests the brief before the draft, so without this rule a --candidate given next to --brief
  // would be ignored silently.
  if (brief && !candidate.empty())
    return Refuse(se::kCodeInvalidRequest, "--brief and --candidate are separate steps; pass one of them");
  // A candidate is the one mode that may run without --dry-run, because it is the one that can
  // write a record. Once this rule has passed, --brief implies a dry run, which is why Run does
  // not pass DryRun on in that branch.
  if (!dryRun && candidate.empty())
    return Refuse("evolve.dry_run_required", "the evidence preview and the brief only run as a dry run; pass --dry-run");
  // The bare evidence preview never opens a kits directory, so `--dry-run --kits-dir ./kits` alone
  // is refused instead of having the directory ignored.
  if (!kitsDir.empty() && !brief && candidate.empty())
    return Refuse(se::kCodeInvalidRequest, "--kits-dir is used only with --brief or --candidate");
  return {};
}

Result<std::string> ImproveClaudeHome() {
  // The home of the row whose transcripts improve mines: the transcripts'
  // own variable first, then those that move the runtime's home, each used
  // as given; the row names them.
  const runtimeinfo::Descriptor* row = nullptr;
  // The first row marked improve_transcripts wins; any later marked row is ignored, so the table's
  // order matters if a second one is added.
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table())
    if (d.improve_transcripts && row == nullptr) row = &d;
  if (row == nullptr) return se::MakeError(se::kCodeInvalidRequest, "the Claude home could not be resolved");
  // A row may leave either variable name empty, and such a name is skipped without a lookup. A
  // variable that is set but empty counts as unset, so the search moves on to the next name and
  // then to the user's home.
  for (std::string_view name : {row->transcript_home_env, row->home_env})
    if (std::string v = name.empty() ? "" : env::Get(name); !v.empty()) return v;
  // The last resort is the row's own folder under the user's home: with /home/u and .claude the
  // result is /home/u/.claude. An empty user home is an error here, since joining it would give a
  // path relative to the working directory.
  std::string user = env::UserHome();
  if (user.empty()) return se::MakeError(se::kCodeInvalidRequest, "the Claude home could not be resolved");
  return pathx::Join({user, row->checkpoint.folder});
}

// Edits the report in place, so it has to run before the report is turned into JSON or plain text;
// both forms then carry the masked items.
void MaskHeldOut(se::Report& r) {
  for (se::Item& i : r.Evidence)
    if (i.Holdout) {
      // The item stays in the list, so the reader still sees that evidence of this kind exists in
      // that session.
      i.Summary = "[held out for the evaluation]";
      // With the line numbers zeroed, the excerpt cannot be found again through its citation. The
      // plain form prints such an item as its session followed by :0.
      i.Citation.From = 0;
      i.Citation.To = 0;
    }
}

// Collects the whole text first and hands it to the writer in a single call.
void WriteBrief(io::Writer& out, const json::Value& brief) {
  // May be null. The header line then prints with empty fields, because Str accepts a null object.
  const json::Value* t = brief.Get("target");
  std::string s = fmt::format("brief: {} ({}) from {}@{}, base {}\n", Safe(Str(t, "identity")), Safe(Str(t, "alias")),
                              Safe(Str(t, "kit")), Safe(Str(t, "version")), Safe(Str(t, "baseTreeDigest")));
  // Shown only when the skill already runs with an overlay, so that the drafter knows the new
  // change goes on top of it.
  if (!Str(t, "priorOverlayDigest").empty())
    s += fmt::format("  stacks on the running overlay {} of {}\n", Safe(Str(t, "priorOverlayDigest")),
                     Safe(Str(t, "priorPersonalKit")));
  // A missing target, a missing key and a JSON null all skip this line, so a target that is not
  // forked prints nothing about a fork.
  if (const json::Value* f = t ? t->Get("fork") : nullptr; f && f->is_object())
    s += fmt::format("  shared skill: the change lands as the fork {} (alias {})\n", Safe(f->GetString("identity")),
                     Safe(f->GetString("alias")));
  s += "  " + Safe(brief.GetString("untrusted")) + "\n";
  for (const std::string& l : Strs(brief.Get("layout"))) s += "  layout: " + Safe(l) + "\n";
  for (const std::string& c : Strs(brief.Get("constraints"))) s += "  constraint: " + Safe(c) + "\n";
  s += "  next: " + Safe(brief.GetString("next")) + "\n";
  (void)out.Write(s);
}

// The candidate comes as a separate argument because the report holds it only as JSON, while
// WriteCandidate takes the decoded type. Without a value the candidate section is left out.
std::string ImprovePlain(const se::Report& r, const std::optional<se::Candidate>& cand) {
  std::string s = Safe(r.Notice) + "\n";
  s += fmt::format("skill {}  status {}  evidence {}\n", Safe(r.SkillNormalized), Safe(r.Status), Safe(r.EvidenceDigest));
  s += fmt::format("consent: {} sessions of project {} ({}), owner {}; model analysis, sharing and publish {}\n",
                   Safe(r.Selection), Safe(r.Project), Safe(r.ProjectSource), "current-user", Safe(r.ModelAnalysis));
  for (const se::SessionScope& ss : r.Sessions)
    s += fmt::format("session {}  {} lines  {}  {}  skill observed: {}\n", Safe(ss.Session), ss.Lines,
                     Safe(ss.TaskCategory), Safe(ss.Outcome), ss.SkillObserved ? "true" : "false");
  // The kind is padded to 16 columns so the citations line up: a kind of 10 characters gets 6
  // spaces more, and a longer one is printed in full and pushes its row to the right.
  for (const se::Item& i : r.Evidence)
    s += fmt::format("  {:<16} {}:{}  {}\n", Safe(i.Kind), Safe(i.Citation.Session), i.Citation.From, Safe(i.Summary));
  for (const se::Conflict& c : r.Conflicts)
    s += fmt::format("conflict {} {}: {} ({})\n", Safe(c.Kind), Safe(c.TaskCategory), Safe(c.Detail),
                     Safe(strutil::Join(c.Sessions, ", ")));
  for (const std::string& w : r.Warnings) s += "warning " + Safe(w) + "\n";
  // Both writers append to this one buffer, which keeps the brief ahead of the candidate and both
  // ahead of the closing line on the next stages.
  io::StringWriter w;
  if (r.Brief) WriteBrief(w, *r.Brief);
  if (cand) WriteCandidate(w, r.CandidateStatus, *cand);
  s += w.str();
  s += fmt::format("next stages: candidate {}, evaluation {}, apply {}, publish {}\n", Safe(r.Stages.Candidate),
                   Safe(r.Stages.Evaluation), Safe(r.Stages.Apply), Safe(r.Stages.Publish));
  return s;
}

std::unique_ptr<Command> NewImproveCmd() {
  auto cmd = std::make_unique<Command>("improve <skill>",
                                       "Preview a skill's session evidence, draft brief or gated candidate overlay");
  // Shared with the Run closure below. The flag registrations keep raw pointers into this object,
  // and the closure's copy keeps it alive after this function returns.
  auto f = std::make_shared<Flags>();
  // Wrapped so that a wrong argument count carries the validation_failed code. Run can then read
  // words[0] without a check of its own.
  cmd->Args = CodedArgs(cmdtree::ExactArgs(1));
  help::HelpSpec spec;
  spec.Details =
      "Builds a bounded, redacted evidence preview for one skill from sessions you select: --session <id> "
      "(repeatable, at most 5) or --session latest for the newest session of the project (inside Claude Code, the "
      "running session from CLAUDE_CODE_SESSION_ID, refused when the project has no transcript of it). Transcripts "
      "are read from ZOLVANE_CLAUDE_HOME, else CLAUDE_CONFIG_DIR, else ~/.claude; the project is --project <name> or "
      "the registered project that contains the working directory, and sessions of other projects, other users, "
      "linked or hard-linked files and transcripts recorded outside the project are refused. Only your own words "
      "become excerpts; redaction is best-effort and fails closed when a second pass still finds a secret shape. "
      "Zolvane makes no model call.\n\n"
      "--brief adds the drafting brief (target skill, base tree digest, whether it is shared, the overlay layout "
      "files/, patches/, delete.txt, modes.txt, the redacted evidence marked as untrusted, constraints). --candidate "
      "<draft-dir> compiles the draft against the skill's base, gates it (script, mode, capability, exposure and "
      "permission changes, missing file references, instruction-like added text and a shared skill become review "
      "findings; an added secret or absolute local path refuses the candidate) and evaluates it offline with the "
      "verdict improved, inconclusive, regressed or blocked. Recording never applies anything.";
  spec.Examples = {"zv skills improve zv-tidy --session latest --dry-run",
                   "zv skills improve zv-tidy --session 7f3c --session 91ab --project my-app --dry-run --json",
                   "zv skills improve zv-tidy --session latest --dry-run --brief --json",
                   "zv skills improve zv-tidy --session latest --candidate ./draft"};
  spec.Effects =
      "Local only: reads the selected sessions, the project registry and the secrets release manifests (to redact "
      "released values); with --session latest also the start of newer sessions it skips, only to find their "
      "recorded working directory; with --brief or --candidate also the kits directory, the running personal kit "
      "records and skill store entries; with --candidate also the draft directory and the other skills of the kits "
      "directory. A dry run writes nothing. --candidate "
      "without --dry-run writes one candidate record (candidate.json with its evaluation, overlay.json and "
      "evidence.json, mode 0600) under ZOLVANE_HOME/state/skill-evolve/candidates/<id>/ under the kit lifecycle "
      "lock, without a prompt; an identical record is left untouched. Nothing leaves this machine.";
  spec.ExitCodes = ImproveExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // Repeatable and not bound to a field of Flags; Run fetches the list by this name, so the two
  // strings must stay the same.
  cmd->Flags().StringArray("session", "", {}, "Session id to read, or \"latest\" (repeatable, required)");
  cmd->Flags().StringVar(&f->Project, "project", "", "",
                         "Registered project name (default: the project containing the working directory)");
  cmd->Flags().BoolVar(&f->DryRun, "dry-run", "", false, "Preview only and write nothing (required without --candidate)");
  cmd->Flags().BoolVar(&f->Brief, "brief", "", false, "Add the drafting brief to the preview (with --dry-run)");
  cmd->Flags().StringVar(&f->Candidate, "candidate", "", "",
                         "Overlay draft directory to compile, gate and record as a candidate");
  cmd->Flags().StringVar(&f->KitsDir, "kits-dir", "", "",
                         std::string(skillevolution::kKitsDirHelp));
  flags::RegisterUniversal(*cmd);
  // Goes from the cheapest check to the most costly: flags, draft directory, the two homes, the
  // working directory, and only then the sessions. Each failure returns through run.Fail.
  cmd->Run = [f](Command& c, const std::vector<std::string>& words) -> Error {
    VendraRun run = NewVendraRun(c);
    // Set before the first possible failure, so that a refusal from here on is not followed by the
    // usage text.
    c.SilenceUsage = true;
    const ctx::Context ctx = c.Context();
    if (auto sessions = c.Flags().GetStringArray("session"); sessions.ok()) f->Sessions = *sessions;
    if (Error bad = CheckImproveFlags(f->Brief, f->DryRun, f->Candidate, f->KitsDir)) return run.Fail(bad);
    // The draft is opened first: a folder that is not there fails before
    // any session is read.
    std::shared_ptr<const skilloverlay::DirView> draft;
    // The view is opened only to prove that the directory can be opened. That it is set also
    // selects the candidate branch further down.
    if (!f->Candidate.empty()) {
      auto view = skilloverlay::OpenDirView(f->Candidate);
      if (!view.ok())
        return run.Fail(Refuse(se::kCodeCandidateInvalid, "the draft directory cannot be opened"));
      draft = std::shared_ptr<const skilloverlay::DirView>(std::move(*view));
    }
    auto home = secrets::ZolvaneHome();
    if (!home.ok()) return run.Fail(Refuse(se::kCodeInvalidRequest, "the Zolvane home could not be resolved"));
    auto claude = ImproveClaudeHome();
    if (!claude.ok()) return run.Fail(skillevolution::ImproveError(claude.error()));
    se::CollectRequest req;
    req.Skill = words[0];
    req.Sessions = f->Sessions;
    req.Project = f->Project;
    // The working directory matters only when the project has to be found from it. With --project
    // given, an unreadable directory does not stop the command.
    if (f->Project.empty()) {
      auto wd = pathx::Abs(".");
      if (!wd.ok()) return run.Fail(Refuse(se::kCodeScopeDenied, "the working directory could not be read; pass --project"));
      req.WorkingDir = *wd;
    }
    req.Home = *home;
    req.ClaudeHome = *claude;
    // Empty when the variable is not set, as in a run outside Claude Code. It is passed on as it
    // is, for the collection to use with `latest`.
    req.RunningSession = env::Get("CLAUDE_CODE_SESSION_ID");
    // An empty report as a starting value; one of the three branches below replaces it before it
    // is looked at.
    Result<se::Report> report = se::Report{};
    if (f->Brief) {
      report = se::CollectBrief(
          ctx, se::BriefRequest{req, skillevolution::EvolveBase(
                                         skillevolution::NewEvolveKits(f->KitsDir), *home, false)});
    } else if (draft) {
      draft.reset();  // opened again, confined, by the proposal itself
      // The only branch that is given DryRun: it decides here whether the candidate is recorded or
      // only shown.
      report = skillevolution::ProposeCandidate(
          ctx, f->Candidate, skillevolution::NewEvolveKits(f->KitsDir), f->DryRun, req);
    } else {
      report = se::Collect(ctx, req);
    }
    if (!report.ok()) return run.Fail(skillevolution::ImproveError(report.error()));
    // Must come before the Render call below, which builds both the JSON and the plain form from
    // this same report.
    MaskHeldOut(*report);
    std::optional<se::Candidate> cand;
    if (report->Candidate) {
      // Encodes the JSON candidate again and decodes it under its own id to get the typed form. If
      // decoding fails, the plain candidate section is left out and the command still renders its
      // report.
      auto decoded = se::DecodeCandidate(json::Encode(*report->Candidate), report->Candidate->GetString("candidateId"));
      if (decoded.ok()) cand = std::move(*decoded);
    }
    return run.rdr->Render(PublisherVM("skills.improve", report->ToJSON(), ImprovePlain(*report, cand)));
  };
  return cmd;
}

}  // namespace zv::skillscmd
