// `skills kit rebase`: the reviewed move of a personal kit onto a new
// foundation version. The dry run three-way merges every overlay, checks a
// proposal and shows the apply token, which binds the preview, the store
// transaction an apply would run and the exact proposal bytes. The apply
// recomputes all of it and projects only with that token; a rebase that
// still needs review is never projected, and approving that state writes a
// conflict report for the resolve command instead.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_mutate.h"
#include "commands/skillscmd/report.h"
#include "core/personalkit/compose.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/rebase.h"
#include "core/skilloverlay/canonical.h"
#include "core/skilloverlay/proposal.h"
#include "core/skilloverlay/rebase.h"
#include "install/skillstate/document.h"
#include "install/skillstore/mode.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// Serves the dry run only, hence the fixed dryRun value. The proposal, transaction, apply token
// and refusal are optional, and which of them are set tells how far PreviewRebaseApply got: a
// token without a transaction means the rebase still needs review.
class KitRebaseVM : public render::ViewModel {
 public:
  explicit KitRebaseVM(personalkitengine::KitRebaseData d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override {
    json::Object o{{"dryRun", true}, {"rebase", d_.rebase.ToJSON()}};
    if (d_.proposal) o.Set("proposal", d_.proposal->ToJSON());
    if (d_.transaction) o.Set("transaction", d_.transaction->ToValue());
    if (!d_.applyToken.empty()) o.Set("applyToken", d_.applyToken);
    if (!d_.transactionRefusal.empty()) o.Set("transactionRefusal", d_.transactionRefusal);
    return render::WrapJSON("skills.kit.rebase", json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    const personalkit::RebasePlan& r = d_.rebase;
    std::string s = fmt::format("{}  {} {} -> {}  {} (approval: {})  [dry run]\n", r.PersonalKit, r.Kit,
                                r.FromVersion, r.ToVersion, r.Status, r.RequiredApproval);
    for (const personalkit::PackageRebase& p : r.Packages) {
      s += fmt::format("  {:<10} {}  {}\n", p.Kind, p.Identity, p.Status);
      for (const personalkit::FileDiff& f : p.Diffs) {
        s += fmt::format("    {} {} {}\n", f.Side, f.Change,
                         skilltransition::Neutralize(f.Path, false));
        // A binary or oversized file gets a placeholder, so that its change is still listed
        // although no diff can be shown.
        if (f.Binary) {
          s += "      (binary or over the diff limit)\n";
          continue;
        }
        // Neutralize is called with true here because the newlines are needed for the split. Empty
        // pieces are dropped: the lines -a and +b, each ended by a newline, print as two indented
        // lines without a blank one after them.
        for (const std::string& line :
             strutil::Split(skilltransition::Neutralize(f.Diff, true), "\n"))
          if (!line.empty()) s += "      " + line + "\n";
      }
    }
    for (const skilloverlay::Finding& f : r.Findings)
      s += fmt::format("  finding {} {} {} {}\n", f.Category, f.Identity,
                       skilltransition::Neutralize(f.Path, false),
                       skilltransition::Neutralize(f.Detail, false));
    // This identifies the previewed plan; the value meant for --plan is the apply token printed
    // further down.
    s += fmt::format("  plan token {}\n", r.PlanToken);
    if (d_.proposal) {
      s += fmt::format("  proposal by {}: complete={}, not applied\n",
                       skilltransition::Neutralize(d_.proposal->Author, false),
                       d_.proposal->Complete);
      for (const personalkit::ResolutionPreview& p : d_.proposal->Resolutions)
        s += fmt::format("    {} {} -> {} ({} review findings)\n", p.Identity, p.Choice, p.CompositionDigest,
                         p.Review.size());
    }
    // PreviewRebaseApply sets either the refusal or the apply token, not both, so at most one of
    // this line and the next is printed.
    if (!d_.transactionRefusal.empty())
      s += fmt::format("  an apply would be refused: {}\n",
                       skilltransition::Neutralize(d_.transactionRefusal, false));
    if (!d_.applyToken.empty())
      s += fmt::format("  apply token {} (pass it as --plan with the same --scope, --runtime and --proposal)\n",
                       d_.applyToken);
    if (d_.transaction) s += VendraPlanVM(*d_.transaction).PlainText();
    return s;
  }

 private:
  personalkitengine::KitRebaseData d_;
};

// The rebase apply's result: the transition's data and the manifest update.
class KitRebaseApplyVM : public render::ViewModel {
 public:
  KitRebaseApplyVM(personalkitengine::KitApplyData d, json::Value update)
      : d_(std::move(d)), update_(std::move(update)) {}
  Result<json::Value> ToJSON() const override {
    json::Value v = d_.ToValue();
    // Needs d_.ToValue() to be a JSON object, as the update is added beside the transition's own
    // keys.
    v.as_object().Set("manifestUpdate", update_);
    return render::WrapJSON("skills.kit.rebase-apply", std::move(v)).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  // Leaves the manifest update out of the text; the command sends its instruction through Warn
  // before it renders this view.
  std::string Text() const {
    std::string s = fmt::format("{}  {} (approval: {})\n", d_.personalKit, d_.status, d_.requiredApproval);
    for (const skilloverlay::Finding& f : d_.findings)
      s += fmt::format("  finding {} {} {} {}\n", f.Category, f.Identity,
                       skilltransition::Neutralize(f.Path, false),
                       skilltransition::Neutralize(f.Detail, false));
    if (d_.revision) s += fmt::format("  revision {}\n", d_.revision->inputsDigest);
    // Printed only when an earlier revision was recorded, as there is nothing to roll back to
    // otherwise.
    if (d_.previous)
      s += fmt::format("  previous {} (zv skills kit rollback restores it)\n", d_.previous->inputsDigest);
    s += fmt::format("  plan token {}\n", d_.planToken);
    return s + VendraPlanVM(d_.plan).PlainText();
  }

 private:
  personalkitengine::KitApplyData d_;
  json::Value update_;
};

// Returns an error for the first resolution that chooses use-upstream or fork, and an empty error
// when there is none. It does not look at --yes itself: RebaseApply calls it only when that flag
// was not given.
Error CheckProposalConfirmed(const skilloverlay::Proposal& p) {
  for (const skilloverlay::Resolution& r : p.Resolutions)
    if (r.Choice == "use-upstream" || r.Choice == "fork")
      return skilltransition::ValidationErrorf(
          "the proposal takes {} from upstream ({}); confirm with --yes", r.Identity, r.Choice);
  return {};
}

// A proposal's own unresolved list wins, even when it is empty, because it reflects the choices
// already made. Without a proposal, the findings of the merge count, except those whose category
// starts with "clean.", which need no decision.
std::vector<skilloverlay::Finding> UnresolvedOf(const personalkitengine::KitRebaseData& d) {
  if (d.proposal) return d.proposal->Unresolved;
  std::vector<skilloverlay::Finding> out;
  for (const skilloverlay::Finding& f : d.rebase.Findings)
    if (!f.Category.starts_with("clean.")) out.push_back(f);
  return out;
}

// Builds the advice for the manifest edit that the user has to make, since the kit's own files are
// not rewritten. For torvik moved to 0.3.0 the entry is "- kit: torvik" followed by an indented
// "version: 0.3.0"; the instruction says the same in words.
json::Value ManifestUpdateOf(const std::string& releaseDigest, const personalkit::RebasePlan& r) {
  const bool registry = r.Kit.starts_with("vendra:");
  // The prefix "vendra:" is seven characters long, so substr(7) turns vendra:pub/kit into pub/kit.
  // Change the prefix and the offset together.
  std::string entry = registry ? fmt::format("- vendra: {}\n  version: {}\n  releaseDigest: {}\n",
                                             r.Kit.substr(7), r.ToVersion, releaseDigest)
                               : fmt::format("- kit: {}\n  version: {}\n", r.Kit, r.ToVersion);
  std::string instruction = fmt::format(
      "the personal kit's own files are unchanged: set the extends entry {} of personal-kit.yaml to version {}{} "
      "so the next apply stays on it",
      r.Kit, r.ToVersion, releaseDigest.empty() ? "" : " with releaseDigest " + releaseDigest);
  json::Object o{{"foundation", r.Kit}, {"fromVersion", r.FromVersion}, {"toVersion", r.ToVersion}};
  // The digest appears as a key of its own only when there is one, so consumers must treat it as
  // optional.
  if (!releaseDigest.empty()) o.Set("releaseDigest", releaseDigest);
  o.Set("extends", entry);
  o.Set("instruction", instruction);
  return json::Value(std::move(o));
}

}  // namespace

namespace {

// Holds the flag values for both modes. The command's Run works on the same object that the flags
// write to, and RebaseApply receives it by mutable reference.
struct RebaseFlags {
  std::string kitsDir, toKitsDir, to, proposal, plan;
  bool dryRun = false;
  skilltransition::VendraMutateOptions options;  // NOLINT(readability-identifier-naming)
};

// Captures a copy of env.run instead of a reference to env, so the callback does not depend on the
// KitEnv object it was made from.
skilltransition::WarnFn WarnerOf(const KitEnv& env) {
  auto run = env.run;
  return [run](const std::string& m) { run->Warn(m); };
}

// Adds to d what an apply would do. There are four successful outcomes: with the store off nothing
// is added; a rebase that needs review gets only an apply token; a transaction that would be
// refused gets only the refusal text; otherwise both the transaction and its token are set. An
// error return is left for bad flags and failures that make the preview itself impossible.
Error PreviewRebaseApply(const KitEnv& env, const std::string& name, personalkitengine::KitRebaseData& d,
                         const skilltransition::VendraMutateOptions& o) {
  ZV_TRY_STATUS(skilltransition::CheckScope(o.scope));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> runtimes,
                      skilltransition::CheckRuntimes(o.runtimes));
  // The scope goes into a local context and env.ctx stays as it was, unlike in RebaseApply, which
  // replaces it for the rest of the command.
  const ctx::Context scoped =
      skillstore::WithOperationScope(env.ctx, o.scope == skilltransition::kScopeGlobal, "");
  // With the store off there is no transaction to show, but the merge preview is still useful, so
  // this is a success and not an error.
  if (!skillstore::EnabledContext(scoped)) return {};
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraEnv venv, skilltransition::NewVendraEnv());
  ZV_ASSIGN_OR_RETURN(runtimes, PlanRuntimes(runtimes, WarnerOf(env), d.plan));
  auto t = personalkitengine::RebaseTransition(venv, name, runtimes, d);
  if (!t.ok()) {
    // A conflict is an expected state here, not a failure. It still gets a token, because
    // approving that state with --plan is what makes RebaseApply write the conflict report.
    if (personalkit::CodeOf(t.error()) != "overlay.conflict")
      return personalkitengine::MapKitError(t.error());
    ZV_ASSIGN_OR_RETURN(d.applyToken, personalkitengine::ConflictToken(o.scope, d));
    return {};
  }
  // The true marks this as the preview run; RebaseApply passes false in the same place.
  auto ran = t->Run(scoped, WarnerOf(env), o.scope, true, "");
  if (!ran.ok()) {
    std::string text = ran.error().Message();
    const std::string code = skilltransition::LifecycleCode(ran.error());
    // Puts the lifecycle code in front once: code x.y and text "stale" give "x.y: stale", while a
    // text that already starts with the code is left alone.
    if (!code.empty() && !text.starts_with(code)) text = code + ": " + text;
    // The project directory can appear in a message in three spellings: as stored, with forward
    // slashes, and with doubled backslashes as in quoted text. For C:\w these are C:\w, C:/w and
    // C:\\w. The check for an empty form keeps ReplaceAll from being given nothing to search for.
    for (const std::string& form : {venv.projectDir, strutil::ReplaceAll(venv.projectDir, "\\", "/"),
                                    strutil::ReplaceAll(venv.projectDir, "\\", "\\\\")})
      if (!form.empty()) text = strutil::ReplaceAll(text, form, "<project>");
    text = personalkitengine::RedactText(text, env.Redactions());
    d.transactionRefusal = text;
    env.run->Warn(fmt::format("an apply of this rebase would be refused: {}; no transaction or apply token is shown",
                              text));
    // Success on purpose: the refusal is part of the preview, so the merge result is still
    // rendered and the exit status does not report a failed command.
    return {};
  }
  // Plan and token come from the same run and are set together, so the token shown belongs to the
  // transaction shown.
  d.transaction = ran->plan;
  d.applyToken = ran->planToken;
  return {};
}

// Has no successful return. It writes the conflict report and then returns the conflict as an
// error, so the command ends as failed although the approval was accepted. RebaseApply calls it
// only after --plan has matched the conflict token.
Error RebaseConflict(const KitEnv& env, const std::string& name, const Error& composeErr, const std::string& scope,
                     const personalkitengine::KitRebaseData& d) {
  // Reported beside the full findings: with a proposal, this list holds only what the proposal
  // leaves open, and its size is the number given in the message.
  const std::vector<skilloverlay::Finding> unresolved = UnresolvedOf(d);
  json::Object report{{"schema", "zolvane.personal-kit-conflict-report/v1"},
                      {"personalKit", d.rebase.PersonalKit},
                      {"scope", scope},
                      {"kit", d.rebase.Kit},
                      {"fromVersion", d.rebase.FromVersion},
                      {"toVersion", d.rebase.ToVersion},
                      {"status", d.rebase.Status},
                      {"planToken", d.rebase.PlanToken},
                      {"detail", personalkitengine::RedactText(composeErr.Message(), env.Redactions())},
                      {"findings", skilloverlay::ToJSON(d.rebase.Findings)},
                      {"unresolved", skilloverlay::ToJSON(unresolved)}};
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  const std::string bytes = json::Encode(json::Value(std::move(report)), opts);
  const std::string rel = personalkitengine::ConflictReportRel(name);
  // When the report cannot be written, that error is returned in place of the conflict, so the
  // message below names a report only if writing it succeeded.
  if (Error e = personalkitengine::ReplaceKitDoc(env.ctx, scope, rel, std::nullopt, bytes))
    return skilltransition::ClassifyLifecycleError(e);
  return skilltransition::NewVendraError(
      6, "conflict",
      skilltransition::NewLifecycleError(
          "overlay.conflict",
          fmt::format(
              "the rebase of local/{} onto {} {} needs review ({} unresolved findings); the "
              "running version is kept and nothing was projected. Report: ZOLVANE_HOME/{}. "
              "Resolve it with a proposal, preview it with --dry-run --proposal, and approve "
              "its token",
              name, d.rebase.Kit, d.rebase.ToVersion, unresolved.size(), rel)));
}

// Computes the rebase afresh and does not reuse anything from the dry run except the token. The
// order is: start the mutation, require --plan, merge, build the transition, then either take the
// conflict path or run the transition. The result pairs the transition's data with the manifest
// advice.
Result<std::pair<personalkitengine::KitApplyData, json::Value>> RebaseApply(
    KitEnv& env, Command& cmd, const std::string& name, const std::string& kit,
    const std::string& version, RebaseFlags& f, bool yes) {
  // Keep this first: the scope and runtimes used below are read from f.options only after this
  // call has received them.
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraEnv venv,
                      KitMutateStart(cmd, name, f.options, WarnerOf(env)));
  // Replaces the env's context so that the merge, the conflict report and the transition below all
  // work under the same operation scope.
  env.ctx =
      skillstore::WithOperationScope(env.ctx, f.options.scope == skilltransition::kScopeGlobal, "");
  // Refused before the merge starts, so an apply without approval costs no work. The message
  // points to the dry run, which is where the token comes from.
  if (f.plan.empty())
    return skilltransition::ValidationErrorf(
        "applying a rebase needs --plan with the apply token --dry-run shows for the same "
        "--scope, --runtime and --proposal");
  auto d = personalkitengine::RebaseKit(env, name, kit, version, f.toKitsDir, f.proposal);
  if (!d.ok()) return personalkitengine::KitMutateError(d.error());
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> runtimes, PlanRuntimes(f.options.runtimes, WarnerOf(env), d->plan));
  auto t = personalkitengine::RebaseTransition(venv, name, runtimes, *d);
  if (!t.ok()) {
    // Only an overlay conflict leads to the approval path below; other failures are returned at
    // once.
    if (personalkit::CodeOf(t.error()) != "overlay.conflict")
      return personalkitengine::KitMutateError(t.error());
    ZV_ASSIGN_OR_RETURN(std::string token, personalkitengine::ConflictToken(f.options.scope, *d));
    // The token is computed again from the current merge and the scope. If the kit, the target or
    // the proposal has changed since the preview so that the token differs, the approval no longer
    // applies and the stale token error below is returned before a report is written.
    if (f.plan == token) return RebaseConflict(env, name, t.error(), f.options.scope, *d);
    return skilltransition::ClassifyLifecycleError(skilltransition::NewLifecycleError(
        "lock.generation_conflict",
        fmt::format("--plan {} does not approve this rebase of local/{}: it is not the apply token "
                    "the current "
                    "preview shows; nothing was written. Preview it again with --dry-run",
                    f.plan, name)));
  }
  // For a rebase without conflicts the token is not compared here. It is handed to the transition,
  // so that the check belongs to the run that also does the writing.
  t->planToken = f.plan;
  t->gate = true;
  // The error is stored in the transition and not returned here, which leaves it to Run to raise
  // it. Without a proposal there is nothing to confirm, and --yes skips the check entirely.
  if (d->decoded && !yes) t->unconfirmed = CheckProposalConfirmed(*d->decoded);
  auto ran = t->Run(env.ctx, WarnerOf(env), f.options.scope, false, "");
  if (!ran.ok()) return ran.error();
  // The result's status and approval are taken from the rebase plan, so the output describes the
  // merge and not just a generic apply.
  ran->status = d->rebase.Status;
  ran->requiredApproval = d->rebase.RequiredApproval;
  return std::pair{std::move(*ran), ManifestUpdateOf(d->releaseDigest, d->rebase)};
}

}  // namespace

std::unique_ptr<Command> NewKitRebaseCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("rebase <name> --to <kit>@<version> (--dry-run | --plan <token>)",
                                       "Preview or apply moving a personal kit to a new foundation version");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  // The flags below are bound to addresses inside this object, and the Run lambda keeps a shared
  // pointer to it, so those addresses stay valid after this function returns.
  auto f = std::make_shared<RebaseFlags>();
  cmd->Flags().StringVar(&f->kitsDir, "kits-dir", "", "", kKitsDirHelp);
  cmd->Flags().StringVar(&f->toKitsDir, "to-kits-dir", "", "",
                         "Kits directory that holds the target version (default: --kits-dir)");
  cmd->Flags().StringVar(&f->to, "to", "", "",
                         "Target foundation as <kit>@<version> or vendra:<publisher>/<slug>@<version>");
  cmd->Flags().StringVar(&f->proposal, "proposal", "", "", "Proposed resolution file to check, preview or apply");
  cmd->Flags().BoolVar(&f->dryRun, "dry-run", "", false, "Preview only; write nothing");
  cmd->Flags().StringVar(&f->plan, "plan", "", "",
                         "Token from --dry-run that approves applying the rebase (with --proposal, its approval "
                         "token)");
  cmd->Flags().StringVar(
      &f->options.scope, "scope", "", std::string(skilltransition::kScopeProject),
      "Lock and skills root scope of an apply: project or global (default: project, or global "
      "when the skill store is on only for the global scope)");
  cmd->Flags().StringSliceVar(&f->options.runtimes, "runtime", "", {},
                              "Runtimes of an apply: claude-code, codex (repeatable)");
  help::HelpSpec spec;
  spec.Details =
      "Three-way merges every overlay of the personal kit from the pinned foundation version onto --to, using "
      "the target kits directory (--to-kits-dir, default the foundation directory). Disjoint edits merge; every "
      "other change is a review finding with exact diffs. --dry-run writes nothing and, with the skill store on, "
      "also shows the transaction that an apply with the same --scope and --runtime runs and the apply token, "
      "which binds the preview, that transaction, the lock generation and, with --proposal, the exact proposal "
      "file (zolvane.skill-overlay-proposal/v1). Without --dry-run the rebase is applied only with --plan set to "
      "that apply token, verified again under the lifecycle lock; a clean rebase projects like apply and keeps "
      "the previous revision for rollback, while a rebase that still needs review writes a conflict report for "
      "`zv skills kit resolve` and projects nothing. A proposal that takes upstream content needs --yes. The "
      "personal kit's own files are never rewritten: the result names the extends entry to update.";
  spec.Examples = {"zv skills kit rebase mine --to torvik@0.3.0 --dry-run",
                   "zv skills kit rebase mine --to torvik@0.3.0 --dry-run --proposal fix.json --json",
                   "zv skills kit rebase mine --to torvik@0.3.0 --plan <token>"};
  spec.Effects =
      "With --dry-run, read-only. Otherwise, under the kit lifecycle lock and after store recovery, one journaled "
      "transaction writes the composed trees, the projections into each runtime's native skills root and the "
      "scope's skill lock, and removes the conflict report of the same scope; a rebase that needs review writes "
      "only ZOLVANE_HOME/state/personal-kits/<name>/conflict-report.json. Never rewrites the personal kit or the "
      "foundation kits. Requires the skill store on for an apply.";
  spec.ExitCodes = KitChangingExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [opener, f](Command& c, const std::vector<std::string>& args) -> Error {
    // Set before the first return, so a failure past argument parsing is reported without the
    // usage text.
    c.SilenceUsage = true;
    KitEnv env = NewKitEnv(c, f->kitsDir);
    env.BindOpener(c, opener);
    // Passed along with each Fail in this lambda, because the target directory, unlike --kits-dir,
    // is not part of what NewKitEnv was given.
    const std::vector<std::string> extra =
        f->toKitsDir.empty() ? std::vector<std::string>{} : std::vector<std::string>{f->toKitsDir};
    if (Error e = personalkitengine::CheckKitName(args[0])) return env.Fail(e, extra);
    const size_t at = f->to.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == f->to.size())
      return env.Fail(skilltransition::ValidationErrorf("--to must be <kit>@<version>, got {}",
                                                        strutil::Quote(f->to)),
                      extra);
    const std::string kit = f->to.substr(0, at), version = f->to.substr(at + 1);
    // Leaving out --dry-run always means an apply, even when --plan is missing, which RebaseApply
    // then rejects. The preview branch further down does not read --plan.
    if (!f->dryRun) {
      // A failed lookup of the flag counts as no confirmation.
      auto yes = c.Flags().GetBool("yes");
      auto done = RebaseApply(env, c, args[0], kit, version, *f, yes.ok() && *yes);
      if (!done.ok()) return env.Fail(done.error(), extra);
      // Notices and the instruction are read before the Render call, which moves both halves of
      // the result away.
      env.run->Notices(done->first.plan.Warnings);
      env.run->Warn(done->second.GetString("instruction"));
      return env.run->rdr->Render(KitRebaseApplyVM(std::move(done->first), std::move(done->second)));
    }
    // A copy, so the default scope worked out next stays local to the preview and the flag values
    // keep what the user typed.
    skilltransition::VendraMutateOptions options = f->options;
    // Must come before PreviewRebaseApply, since the scope is part of what the token stands for:
    // one shown for the project scope is not meant to approve a global apply.
    ApplyDefaultKitScope(c.Context(), c, options, WarnerOf(env));
    auto d = personalkitengine::RebaseKit(env, args[0], kit, version, f->toKitsDir, f->proposal);
    if (!d.ok()) return env.Fail(d.error(), extra);
    // Only real errors end the command here. A disabled store or a refused transaction returns
    // success and is visible in the output as missing or replaced fields.
    if (Error e = PreviewRebaseApply(env, args[0], *d, options)) return env.Fail(e, extra);
    if (d->transaction) env.run->Notices(d->transaction->Warnings);
    return env.run->rdr->Render(KitRebaseVM(std::move(*d)));
  };
  return cmd;
}

}  // namespace zv::skillscmd
