/*
 * Builds the commands that change what a personal kit projects, and the start they share. Each
 * command copies its flag options and lets KitMutateStart settle the scope and check the input; it
 * then puts that scope on its own context, runs a KitTransition and renders the result with
 * KitApplyVM. Apply resolves the manifest first and passes its composition and review bases to the
 * transition, while rollback and remove go through StoredTransitionCmd and resolve nothing. The
 * scope has to be settled before the store check and the run, because both go by the context that
 * carries it.
 */
#include "commands/skillscmd/kit_mutate.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/report.h"
#include "install/skillstore/mode.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// Shared by the three commands; kind_ is what tells their JSON envelopes apart. Plain and pretty
// output are the same text.
class KitApplyVM : public render::ViewModel {
 public:
  KitApplyVM(std::string kind, personalkitengine::KitApplyData d)
      : kind_(std::move(kind)), d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON(kind_, d_.ToValue()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  // The revision and previous lines appear just when the transition filled them in, so a first
  // apply may show no previous one. A finding's Path and Detail go through Neutralize before they
  // are printed, and the lines of the projection plan itself come last, from VendraPlanVM.
  std::string Text() const {
    std::string out =
        fmt::format("{}  {} (approval: {})\n", d_.personalKit, d_.status, d_.requiredApproval);
    for (const skilloverlay::Finding& f : d_.findings)
      out += fmt::format("  finding {} {} {} {}\n", f.Category, f.Identity,
                         skilltransition::Neutralize(f.Path, false),
                         skilltransition::Neutralize(f.Detail, false));
    if (d_.revision)
      out += fmt::format("  revision {}  {}\n", d_.revision->inputsDigest,
                         strutil::Join(d_.revision->foundations, ", "));
    if (d_.previous)
      out += fmt::format("  previous {}  {} (zv skills kit rollback restores it)\n",
                         d_.previous->inputsDigest, strutil::Join(d_.previous->foundations, ", "));
    out += fmt::format("  plan token {}\n", d_.planToken);
    return out + VendraPlanVM(d_.plan).PlainText();
  }

 private:
  std::string kind_;
  personalkitengine::KitApplyData d_;
};

// Warns once per preserved path and target, so a path listed under two targets is reported twice.
// The stored transitions call it after their run.
void WarnPreserved(KitEnv& env, const skilltransition::VendraPlanData& plan) {
  for (const skilltransition::VendraPlanTarget& t : plan.Targets)
    for (const std::string& p : t.Preserved)
      env.run->Warn(
          fmt::format("ownership.modified: {} was changed after it was projected; it is preserved", p));
}

// The commands differ in details and examples; effects and exit codes are common to them. A change
// in what a transition writes has to be told in the text here, which then shows in the help of
// apply, rollback and remove.
help::HelpSpec MutateSpec(std::string details, std::vector<std::string> examples) {
  help::HelpSpec spec;
  spec.Details = std::move(details);
  spec.Examples = std::move(examples);
  spec.Effects =
      "Applies without prompting unless the plan needs review; --dry-run prints the plan, its "
      "review findings and plan token, and writes nothing. In one journaled transaction under the "
      "kit lifecycle lock, it writes the composed trees into the skill store under ZOLVANE_HOME, "
      "the projected files into each runtime's native skills root (mode 0644, never executable), "
      "and the scope's skill lock and receipts, owned by personal:<name>. It never rewrites the "
      "personal kit or the foundation kits, and never runs a script. Running sessions may see the "
      "new files as soon as the transaction commits. Needs the skill store on (after `zv update "
      "--ssot`, or ZOLVANE_SKILL_STORE=1 or features.skill_store: true).";
  spec.ExitCodes = KitChangingExitCodes();
  return spec;
}

skilltransition::WarnFn WarnerOf(KitEnv& env) {
  // The callback holds a copy of the run pointer and not a reference to env, so it does not depend
  // on where env lives.
  auto run = env.run;
  return [run](const std::string& m) { run->Warn(m); };
}

// Storage that the registered flags write into. kitsDir and plan are bound by apply alone;
// rollback and remove leave them empty.
struct MutateFlags {
  skilltransition::VendraMutateOptions options;  // NOLINT(readability-identifier-naming)
  std::string kitsDir;
  std::string plan;
};

// Rollback and remove: a transition with no composition, review or gate.
std::unique_ptr<Command> StoredTransitionCmd(VendraOpener opener, std::string_view operation,
                                             std::string use, std::string short_,
                                             help::HelpSpec spec, std::string kind) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_));
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  // The flags keep pointers into this object, so the Run closure shares ownership of it and it
  // lives as long as the command can run.
  auto f = std::make_shared<MutateFlags>();
  AddKitMutateFlags(*cmd, &f->options);
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // operation is a view, so its text is copied into the closure, which runs long after this
  // function has returned.
  cmd->Run = [opener, f, op = std::string(operation), kind](
                 Command& c, const std::vector<std::string>& args) -> Error {
    // A copy, because KitMutateStart overwrites scope and runtimes; the values bound to the flags
    // stay as they were parsed.
    skilltransition::VendraMutateOptions options = f->options;
    KitEnv env = NewKitEnv(c, "");
    env.BindOpener(c, opener);
    auto venv = KitMutateStart(c, args[0], options, WarnerOf(env));
    if (!venv.ok()) return env.Fail(venv.error());
    // env was made before KitMutateStart put the scope on the command's context, so its own
    // context is given the same scope here. Without this step the transition could look at the
    // store setting of the other scope.
    env.ctx =
        skillstore::WithOperationScope(env.ctx, options.scope == skilltransition::kScopeGlobal, "");
    personalkitengine::KitTransition t;
    t.env = *venv;
    t.name = args[0];
    t.operation = op;
    t.runtimes = options.runtimes;
    // Set for a removal from all runtimes: remove mine sets it, while remove mine --runtime codex
    // leaves it off because other runtimes may still hold the kit. A rollback leaves it off too.
    t.clearReport = op == personalkitengine::kOpKitRemove && options.runtimes.empty();
    auto data = t.Run(env.ctx, WarnerOf(env), options.scope, options.dryRun, options.confirmDigest);
    if (!data.ok()) return env.Fail(data.error());
    // Notices and warnings read data, so they have to come before the line that moves it into the
    // view.
    env.run->Notices(data->plan.Warnings);
    WarnPreserved(env, data->plan);
    return env.run->rdr->Render(KitApplyVM(kind, std::move(*data)));
  };
  return cmd;
}

}  // namespace

// Global is chosen in one case out of four: store off for project and on for global. With both on,
// or both off, the answer is project; when both are off, KitMutateStart then fails at its store
// check.
std::string DefaultKitScope(const ctx::Context& ctx) {
  const bool project = skillstore::EnabledContext(skillstore::WithOperationScope(ctx, false, ""));
  const bool global = skillstore::EnabledContext(skillstore::WithOperationScope(ctx, true, ""));
  return !project && global ? std::string(skilltransition::kScopeGlobal)
                            : std::string(skilltransition::kScopeProject);
}

void ApplyDefaultKitScope(const ctx::Context& ctx, Command& cmd,
                          skilltransition::VendraMutateOptions& o,
                          const skilltransition::WarnFn& warn) {
  // Looks at whether the flag was set, not at its value, so an explicit --scope project stands
  // even though it equals the default. A command without the flag is left alone as well.
  if (cmd.Flags().Lookup("scope") == nullptr || cmd.Flags().Changed("scope")) return;
  if (DefaultKitScope(ctx) != skilltransition::kScopeGlobal) return;
  o.scope = std::string(skilltransition::kScopeGlobal);
  // The switch is announced, since the command would otherwise act on another scope than the
  // flag's own default says.
  warn(
      "no --scope was given and the skill store is on only for the global scope here, so this "
      "runs in the global scope; pass --scope project in a project whose Zolvane install was "
      "moved into the store to use that project");
}

// The flags store the addresses of these fields, so options must outlive cmd; the callers see to
// that with a shared MutateFlags. The default registered for --scope is project, and the switch to
// global happens at run time in ApplyDefaultKitScope.
void AddKitMutateFlags(Command& cmd, skilltransition::VendraMutateOptions* options) {
  cmd.Flags().StringVar(&options->scope, "scope", "", std::string(skilltransition::kScopeProject),
                        "Lock and skills root scope: project or global (default: project, or "
                        "global when the skill store is on only for the global scope)");
  cmd.Flags().StringSliceVar(&options->runtimes, "runtime", "", {},
                             "Runtimes: claude-code, codex (repeatable; the running revision's "
                             "runtimes are always included)");
  cmd.Flags().BoolVar(&options->dryRun, "dry-run", "", false,
                      "Print the plan, its review findings and plan token; write nothing");
}

// options is both input and output: the scope may change and the runtimes are replaced by their
// checked form, so callers must go on with the same object afterwards. Nothing is written here.
Result<skilltransition::VendraEnv> KitMutateStart(Command& cmd, const std::string& name,
                                                  skilltransition::VendraMutateOptions& options,
                                                  const skilltransition::WarnFn& warn) {
  cmd.SilenceUsage = true;
  // Must come first: the context below takes the scope from options, and RequireKitStore then
  // tests the store for that scope. In another order, a machine with the store on for global alone
  // would be refused.
  ApplyDefaultKitScope(cmd.Context(), cmd, options, warn);
  // A misspelt scope counts as not global for the moment; CheckScope refuses it a few lines down.
  // With the store off, the store error is therefore the one reported.
  cmd.SetContext(skillstore::WithOperationScope(
      cmd.Context(), options.scope == skilltransition::kScopeGlobal, ""));
  ZV_TRY_STATUS(personalkitengine::RequireKitStore(cmd.Context()));
  ZV_TRY_STATUS(personalkitengine::CheckKitName(name));
  ZV_TRY_STATUS(skilltransition::CheckScope(options.scope));
  ZV_ASSIGN_OR_RETURN(options.runtimes, skilltransition::CheckRuntimes(options.runtimes));
  return skilltransition::NewVendraEnv();
}

// Runtimes from the flag win and are returned as they are, since KitMutateStart has checked them.
// Otherwise the manifest's list is trimmed and repeats are dropped: " codex", "codex" and "other"
// give codex and one warning about other.
Result<std::vector<std::string>> PlanRuntimes(const std::vector<std::string>& given,
                                              const skilltransition::WarnFn& warn,
                                              const personalkit::Plan& plan) {
  if (!given.empty()) return given;
  std::vector<std::string> taken;
  for (const std::string& raw : plan.Runtimes) {
    const std::string rt(strutil::TrimSpace(raw));
    // Compares with accepted names alone, so an unsupported runtime that is listed twice is warned
    // about twice.
    if (std::find(taken.begin(), taken.end(), rt) != taken.end()) continue;
    const auto& store = skilltransition::StoreRuntimes();
    if (std::find(store.begin(), store.end(), rt) != store.end()) {
      taken.push_back(rt);
      continue;
    }
    warn(fmt::format(
        "{} lists runtime {}, which personal kits cannot project into yet; it is skipped",
        "personal-kit.yaml", strutil::Quote(rt)));
  }
  // A manifest that names no runtime is fine and gives an empty list. The error is for one that
  // names some, of which none can be used: going on with an empty list would hide that the request
  // was not met.
  if (!plan.Runtimes.empty() && taken.empty())
    return skilltransition::ValidationErrorf(
        "{} lists no runtime personal kits can project into; use {}, or pass "
        "--runtime",
        "personal-kit.yaml", strutil::Join(skilltransition::StoreRuntimes(), " or "));
  return taken;
}

// Unlike the stored transitions, apply needs the manifest and the foundation kits, so it takes
// --kits-dir, and --plan for plans that need review.
std::unique_ptr<Command> NewKitApplyCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>(
      "apply <name>", "Project a personal kit's composition into the native skills roots");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  auto f = std::make_shared<MutateFlags>();
  cmd->Flags().StringVar(&f->kitsDir, "kits-dir", "", "", kKitsDirHelp);
  cmd->Flags().StringVar(&f->plan, "plan", "", "",
                         "Plan token from --dry-run; required when the plan needs review");
  AddKitMutateFlags(*cmd, &f->options);
  help::ConfigureHelp(
      cmd.get(),
      MutateSpec(
          "Resolves the personal kit and projects every skill of its composition, owned by "
          "personal:<name>. Review findings compare each composition with the running one (with "
          "the foundation base on a first apply): changed scripts, modes, capabilities, exposure "
          "or license. A clean plan applies without prompting; --plan is optional and, when "
          "given, must equal the current plan token. A plan with review findings applies only "
          "with --plan set to the token that --dry-run shows. Skills the kit no longer projects "
          "lose its reference; the previous revision is kept for `zv skills kit rollback`. An "
          "overlay takes over the alias of the kit it extends, and that kit's refresh then leaves "
          "it alone. An alias owned by another kit's legacy install, another owner or a file the "
          "user created is refused and preserved. After a rebase, an apply whose manifest still "
          "pins the older foundation version is refused (personal_kit.pin_behind) until the "
          "version in personal-kit.yaml is updated.",
          {"zv skills kit apply mine --dry-run --json", "zv skills kit apply mine",
           "zv skills kit apply mine --runtime claude-code,codex --scope global --plan "
           "sha256:..."}));
  cmd->Run = [opener, f](Command& c, const std::vector<std::string>& args) -> Error {
    skilltransition::VendraMutateOptions options = f->options;
    KitEnv env = NewKitEnv(c, f->kitsDir);
    env.BindOpener(c, opener);
    auto venv = KitMutateStart(c, args[0], options, WarnerOf(env));
    if (!venv.ok()) return env.Fail(venv.error());
    env.ctx =
        skillstore::WithOperationScope(env.ctx, options.scope == skilltransition::kScopeGlobal, "");
    auto resolved = env.ResolveManifest(args[0]);
    // Blocking pins are looked at just when the manifest resolved. No blocking pin gives an empty
    // Error, which lets the command go on; both kinds of failure take the same mapping below.
    Error err = resolved.ok() ? resolved->plan.PinsBlocking().value_or(Error()) : resolved.error();
    if (err) return env.Fail(personalkitengine::KitMutateError(err));
    // Refers into resolved, which therefore must not be moved from or reassigned while plan is in
    // use.
    const personalkit::Plan& plan = resolved->plan;
    auto runtimes = PlanRuntimes(options.runtimes, WarnerOf(env), plan);
    if (!runtimes.ok()) return env.Fail(runtimes.error());
    personalkit::Composition comp = personalkit::CompositionOf(plan);
    personalkitengine::KitTransition t = personalkitengine::NewComposedTransition(
        *venv, args[0], personalkitengine::kOpKitApply, comp, *runtimes);
    // The token given with --plan, not the resolved plan above. It may be empty, and matters once
    // gate is on and the plan has review findings.
    t.planToken = f->plan;
    t.gate = true;
    // Gives the review the foundation base of each package, keyed by identity, to compare with
    // when no revision is running yet. A package for which the plan has no inputs gets no entry.
    for (const personalkit::Package& p : plan.Packages)
      if (const personalkit::Inputs* in = plan.Inputs(p.Identity))
        t.reviewBase[p.Identity] = in->Base;
    auto data = t.Run(env.ctx, WarnerOf(env), options.scope, options.dryRun, options.confirmDigest);
    if (!data.ok()) return env.Fail(data.error());
    // Two kinds of manifest warning are carried over into the result, by code and without their
    // text. This comes before Notices and Render so that both show them.
    for (const personalkit::Warning& w : plan.Warnings)
      if (w.Code == personalkit::kWarnResolutionsInvalid || w.Code == personalkit::kWarnPinsInvalid)
        data->plan.Warnings.push_back(w.Code);
    env.run->Notices(data->plan.Warnings);
    return env.run->rdr->Render(KitApplyVM("skills.kit.apply", std::move(*data)));
  };
  return cmd;
}

// Registers neither --kits-dir nor --plan: a stored revision is projected as recorded, so there is
// nothing to resolve or review.
std::unique_ptr<Command> NewKitRollbackCmd(VendraOpener opener) {
  return StoredTransitionCmd(
      opener, personalkitengine::kOpKitRollback, "rollback <name>",
      "Project a personal kit's previous revision again",
      MutateSpec("Re-activates the previous revision that the scope's skill lock records for the "
                 "personal kit, from the skill store, through the same transaction as apply. It "
                 "needs no network and no foundation kits. It projects into the running "
                 "revision's runtimes, plus --runtime. Being offline, it does not re-check whether "
                 "a foundation version was revoked since; `zv doctor` reports yanked and revoked "
                 "releases. The running revision becomes the previous one, so a second rollback "
                 "returns to it.",
                 {"zv skills kit rollback mine --dry-run",
                  "zv skills kit rollback mine --scope global --json"}),
      "skills.kit.rollback");
}

// Here --runtime narrows the work: with no runtime given, the kit's projections go from all of its
// runtimes in the scope.
std::unique_ptr<Command> NewKitRemoveCmd(VendraOpener opener) {
  return StoredTransitionCmd(
      opener, personalkitengine::kOpKitRemove, "remove <name>", "Drop a personal kit's projections",
      MutateSpec(
          "Drops only the personal:<name> references in the scope: all of the kit's "
          "runtimes, or those of --runtime. A file another owner still holds stays. A file "
          "the user changed is preserved and reported. An alias that a legacy kit install "
          "also records keeps that kit's files (an unchanged overlay file is removed), with "
          "a hint to run `zv kit refresh <kit>` to restore the kit's copy. The personal "
          "kit's own files and the kit install records are never touched.",
          {"zv skills kit remove mine --dry-run", "zv skills kit remove mine --runtime codex"}),
      "skills.kit.remove");
}

}  // namespace zv::skillscmd
