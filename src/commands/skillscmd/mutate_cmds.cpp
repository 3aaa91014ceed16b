/*
 * Adds a registry path to the existing install and remove commands and builds the locked sync
 * command from scratch. The two wrappers take the command's current Run, put a dispatcher in its
 * place and fall back to the old Run when the arguments ask for a local skill. On the registry
 * path a VendraRun carries warnings and failures, skilltransition does the work and returns plan
 * data, and RenderReport prints it. Flag values live in shared records that the Run closures hold,
 * so they are filled at parse time and read when the command runs.
 */
#include <fmt/format.h>

#include "commands/skillscmd/mutate_cmds.h"

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/remove_plan.h"
#include "commands/skillscmd/report.h"
#include "commands/skillscmd/vendra_ref.h"
#include "core/vendrasource/enabled.h"
#include "install/skillstore/mode.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// A reference of the local <kit>/<skill> form, shared so that the install and remove examples name
// the same skill.
constexpr const char* kExampleReference = "torvik/browser-automation";

// Used by remove and sync. Install spells out its own table because its code 6 also covers a skill
// that is already installed, and its codes 4 and 7 apply only with --source vendra.
std::vector<help::ExitCode> ChangingExitCodes() {
  return {{0, "success, or nothing to change"},
          {1, "command failure: offline without a verified copy, credential refused, path too "
              "long, or recovery required"},
          {2, "Vendra or the skill store disabled, invalid flags or arguments, or a reserved alias"},
          {4, "another Zolvane operation holds the kit lifecycle lock"},
          {5, "release not found"},
          {6, "alias collision, unowned or modified path, untrusted project state, or the lock "
              "changed during the run"},
          {7, "release revoked, yanked, quarantined or untrusted, a link in a target path, or a "
              "digest mismatch"}};
}

// The opener bound to the running command.
std::function<Result<skilltransition::ProviderPtr>()> BoundOpener(const VendraOpener& opener,
                                                                  Command& c) {
  // The opener is copied but the command is held by reference, so the result must not outlive the
  // run it was made for. Building it opens nothing: the opener runs only when the driver calls the
  // returned function.
  return [opener, &c]() -> Result<skilltransition::ProviderPtr> { return opener(c); };
}

// Renders a report after printing the registry's warnings.
Error RenderReport(VendraRun& run, const skilltransition::VendraPlanData& data) {
  // Warnings go out before the report, so they are printed even when rendering then fails. The
  // rendering error becomes the result of the command.
  run.Notices(data.Warnings);
  return run.rdr->Render(VendraPlanVM(data));
}

}  // namespace

// The flags write straight through the raw options pointer, so the record has to live as long as
// the command. The callers ensure this by capturing a shared_ptr to it in the command's Run.
void AddVendraMutateFlags(Command& cmd, skilltransition::VendraMutateOptions* options,
                          bool installing) {
  cmd.Flags().StringVar(&options->scope, "scope", "", std::string(skilltransition::kScopeProject),
                        "Vendra: lock and skills root scope: project (default) or global");
  // The default is an empty list in both cases, and installing changes nothing but the help text.
  // An empty list therefore means "not chosen", and the code that receives the options has to give
  // it the meaning the help promises: claude-code for install, the recorded projections otherwise.
  cmd.Flags().StringSliceVar(
      &options->runtimes, "runtime", "", {},
      installing ? "Vendra: runtimes to project into: claude-code, codex (repeatable; default "
                   "claude-code)"
                 : "Vendra: runtimes to change: claude-code, codex (repeatable; default all with "
                   "a recorded projection)");
  cmd.Flags().BoolVar(&options->dryRun, "dry-run", "", false,
                      "Vendra: print the plan and write nothing");
}

// Asks whether a flag was given, not whether its value differs from the default, so an explicit
// "--scope project" is refused too. Names are tried in the order listed: with both --runtime and
// --scope given and the list {"scope", "runtime"}, the message names --scope. Each name must be a
// flag the command registers. An empty Error means that none was given.
Error RefuseVendraFlags(Command& cmd, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (cmd.Flags().Changed(name))
      return skilltransition::ValidationErrorf(
          "--{} applies only to Vendra packages (--source vendra or an @publisher/slug argument)",
          name);
  return {};
}

// Takes ownership of a finished install command, replaces its help, adds the registry flags and
// wraps its Run, then hands the same object back. The local installer is kept inside the new Run
// and still receives the original arguments.
std::unique_ptr<Command> WithVendraInstall(std::unique_ptr<Command> install, VendraOpener opener) {
  help::HelpSpec spec;
  spec.Details =
      "Resolve a skill by <kit>/<skill> and install it into the local environment. With --source "
      "vendra (Vendra and the skill store on: after `zv update --ssot`, or ZOLVANE_VENDRA=1 or "
      "features.vendra: true and ZOLVANE_SKILL_STORE=1), install a verified Vendra release "
      "instead: the plan shows its identity, digest, trust, targets, projected paths and declared "
      "scripts (never executable), and applies without prompting unless --dry-run is set.";
  spec.Examples = {
      std::string("zv skills install ") + kExampleReference,
      std::string("zv skills install ") + kExampleReference + " --force",
      "zv skills install @publisher/review-guardrails@1.2.0 --source vendra --dry-run --json",
      "zv skills install @publisher/review-guardrails@1.2.0 --source vendra --runtime "
      "claude-code,codex --scope global"};
  spec.Effects =
      "Writes skill files to the local installation directory. With --source vendra: Applies "
      "without prompting; --dry-run prints the plan and writes nothing. Writes the verified "
      "release into the skill store under ZOLVANE_HOME, the projected skill files into each "
      "runtime's native skills root (mode 0644, never executable), removing stale ones, the "
      "scope's skill lock and receipts and, for a project, the project root registry under "
      "ZOLVANE_HOME/state and the project skill state .gitignore, all in one journaled "
      "transaction under the kit lifecycle lock. Never runs a declared script, npm, npx or any "
      "Vendra installer. Needs Vendra on (after `zv update --ssot`, or ZOLVANE_VENDRA=1 or "
      "features.vendra: true) and the skill store on (after `zv update --ssot`, or "
      "ZOLVANE_SKILL_STORE=1 or features.skill_store: true).";
  // One table serves both sources, so the codes that only the registry path adds are marked with
  // --source vendra.
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "command failure"},
      {2, "invalid flags or arguments"},
      {4, "--source vendra: the kit lifecycle lock is held"},
      {5, "skill or release not found"},
      {6, "already installed (re-run with --force); --source vendra: collision, unowned or "
          "modified path"},
      {7, "--source vendra: release revoked, yanked or untrusted, a link in a target path, or a "
          "digest mismatch"}};
  help::ConfigureHelp(install.get(), std::move(spec));
  // Both records are shared with the Run closure below. The flags keep raw pointers into them, and
  // these locals are gone by the time the command line is parsed, so dropping either capture would
  // leave a flag writing to freed memory.
  auto options = std::make_shared<skilltransition::VendraMutateOptions>();
  auto source = std::make_shared<std::string>("local");
  AddVendraMutateFlags(*install, options.get(), true);
  install->Flags().StringVar(source.get(), "source", "", "local",
                             "Skill source: local (default, <kit>/<skill>) or vendra "
                             "(@publisher/slug)");
  // The old Run has to be taken out before the assignment below, which would otherwise destroy the
  // only copy of the local installer.
  cmdtree::RunFunc generic = std::move(install->Run);
  install->Run = [generic, opener, options, source](Command& c,
                                                    const std::vector<std::string>& args) -> Error {
    // An explicitly empty --source counts as local, the same as leaving the flag out.
    if (source->empty() || *source == "local") {
      // --dry-run is refused here along with the other two, since the local installer is handed
      // only the command and its arguments and would not learn of the request. Remove differs: it
      // has a local preview and so lets --dry-run through.
      if (Error refused = RefuseVendraFlags(c, {"scope", "runtime", "dry-run"}))
        return NewVendraRun(c).Fail(refused);
      return generic(c, args);
    }
    VendraRun run = NewVendraRun(c);
    // Set before the first check on this path, so that it already holds for each failure below, an
    // unsupported --source included.
    c.SilenceUsage = true;
    if (*source != skilltransition::kVendraSource)
      return run.Fail(skilltransition::ValidationErrorf(
          "--source {} is not supported; use {} or {}", strutil::Quote(*source),
          strutil::Quote("local"), strutil::Quote(skilltransition::kVendraSource)));
    // --force belongs to the local installer, so here it is a warning and not an error. The
    // warning is printed only if Vendra and the skill store are both on, which keeps it out of a
    // run made with either switched off. The scope has not been validated yet at this point: a
    // value other than global is simply treated as not global when the store switch is read.
    if (c.Flags().Changed("force") && vendrasource::Enabled() &&
        skillstore::EnabledContext(skillstore::WithOperationScope(
            c.Context(), options->scope == skilltransition::kScopeGlobal, "")))
      (void)c.ErrOrStderr().Write(
          "warning: --force is ignored with --source vendra: Zolvane never overwrites a path it "
          "does not own or a file you edited\n");
    // A missing argument is passed on as an empty string instead of indexing an empty vector. The
    // warning callback refers to the local run, so it is valid only during this call.
    auto data = skilltransition::VendraInstallRun(
        c.Context(), args.empty() ? "" : args[0], BoundOpener(opener, c),
        [&run](const std::string& m) { run.Warn(m); }, *options);
    if (!data.ok()) return run.Fail(data.error());
    return RenderReport(run, *data);
  };
  return install;
}

// Wraps a finished remove command in the same way as install, but picks the path by the form of
// the argument instead of a --source flag. The service is kept for the local dry run; a real local
// removal goes to the original Run.
std::unique_ptr<Command> WithVendraRemove(
    std::unique_ptr<Command> remove,
    std::shared_ptr<kitassets::Service<skillcatalog::Skill>> service) {
  help::HelpSpec spec;
  spec.Details =
      "Delete an installed skill from the local environment. Idempotent: removing an absent "
      "skill exits 0. --dry-run lists the directories a <kit>/<skill> removal would delete and "
      "changes nothing. With Vendra on, an @publisher/slug argument drops only your reference to "
      "that Vendra package: files another owner still holds stay, a file you changed is "
      "preserved and reported, and the skill directory is removed only when it is empty.";
  spec.Examples = {std::string("zv skills remove ") + kExampleReference,
                   std::string("zv skills remove ") + kExampleReference + " --dry-run",
                   std::string("zv skills remove ") + kExampleReference + " --json",
                   "zv skills remove @publisher/review-guardrails --scope global"};
  spec.Effects =
      "Removes skill files from the local installation directory; --dry-run previews and writes "
      "nothing. For @publisher/slug, in one journaled transaction under the kit lifecycle lock.";
  spec.ExitCodes = ChangingExitCodes();
  help::ConfigureHelp(remove.get(), std::move(spec));
  auto options = std::make_shared<skilltransition::VendraMutateOptions>();
  AddVendraMutateFlags(*remove, options.get(), false);
  // On this command --dry-run serves local removals as well, so the "Vendra:" wording set by
  // AddVendraMutateFlags is replaced. The lookup must come after that call, which is what
  // registers the flag.
  if (cmdtree::Flag* dry = remove->Flags().Lookup("dry-run"))
    dry->Usage = "Print what the removal would delete and write nothing";
  cmdtree::RunFunc generic = std::move(remove->Run);
  remove->Run = [generic, service, options](Command& c,
                                            const std::vector<std::string>& args) -> Error {
    const std::string arg = args.empty() ? "" : args[0];
    // The registry path needs both Vendra switched on and an argument that starts with @ once
    // leading blanks are skipped. With Vendra on, "@publisher/review-guardrails" goes to the
    // registry and "torvik/browser-automation" stays local. With Vendra off, even the first is
    // handed to the local path as an ordinary argument.
    if (!(vendrasource::Enabled() && strutil::TrimSpace(arg).starts_with("@"))) {
      if (Error refused = RefuseVendraFlags(c, {"scope", "runtime"}))
        return NewVendraRun(c).Fail(refused);
      // The original Run knows nothing of this wrapper's --dry-run, so the preview has to branch
      // off before it is called; otherwise a dry run would delete files.
      if (!options->dryRun) return generic(c, args);
      return RunLocalRemoveDryRun(c, service, arg);
    }
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    // One scoped context serves both the store check and the removal, so the two work under the
    // same operation scope.
    const ctx::Context sctx = skillstore::WithOperationScope(
        c.Context(), options->scope == skilltransition::kScopeGlobal, "");
    // The switch, the scope, the runtimes and the identity are checked in this order before the
    // environment is built, and the first failure ends the run. Nothing has been removed at any of
    // these returns.
    if (Error e = skilltransition::RequireSkillStore(sctx)) return run.Fail(e);
    if (Error e = skilltransition::CheckScope(options->scope)) return run.Fail(e);
    auto runtimes = skilltransition::CheckRuntimes(options->runtimes);
    if (!runtimes.ok()) return run.Fail(runtimes.error());
    auto identity = skilltransition::ParseVendraIdentity(arg);
    if (!identity.ok()) return run.Fail(skilltransition::ValidationError(identity.error()));
    auto env = skilltransition::NewVendraEnv();
    if (!env.ok()) return run.Fail(env.error());
    auto data = skilltransition::RunVendraRemove(
        sctx, env->home, env->projectDir, *identity, [&run](const std::string& m) { run.Warn(m); },
        options->scope, *runtimes, options->dryRun, "");
    if (!data.ok()) return run.Fail(data.error());
    // Files kept because the user edited them are reported one by one as warnings, ahead of the
    // plan. They do not make the command fail.
    for (const skilltransition::VendraPlanTarget& t : data->Targets)
      for (const std::string& kept : t.Preserved)
        run.Warn(fmt::format("ownership.modified: {} was changed after it was installed; it is "
                             "preserved",
                             kept));
    return RenderReport(run, *data);
  };
  return remove;
}

// Builds a whole command instead of wrapping one, so it also sets the argument rule and registers
// the universal flags itself. It takes no positional arguments: what to install comes from the
// lock of the chosen scope.
std::unique_ptr<Command> NewVendraSyncCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("sync --locked",
                                       "Install exactly the Vendra releases the skill lock pins");
  cmd->Args = cmdtree::NoArgs();
  help::HelpSpec spec;
  spec.Details =
      "Projects every Vendra package the scope's skill lock pins for you, at exactly the locked "
      "digest: it never upgrades and never writes the lock. A package already projected and "
      "intact needs no network. Offline, a package whose verified copy is in the local skill "
      "store still installs; one without fails with source.offline and nothing changes. A "
      "release served with a different digest for the locked version fails with "
      "store.digest_mismatch. A locked sync installs every pin or none: when a pinned release is "
      "not visible (a private release after `zv skills unlink`, say), it still resolves the "
      "other pins, then fails naming each failing identity@version with its code and changes "
      "nothing; restore access with `zv skills link` or `zv secrets set VENDRA_TOKEN`, or drop "
      "the pin with `zv skills remove`, and sync again. A refused credential or an unreachable "
      "Vendra stops at once, naming the pin it was resolving.";
  spec.Examples = {"zv skills sync --locked",
                   "zv skills sync --locked --scope global --runtime claude-code,codex --dry-run "
                   "--json"};
  spec.Effects =
      "Applies without prompting; --dry-run prints the plan and writes nothing. Reads the "
      "scope's skill lock and never writes it: no locked digest changes. Writes the verified "
      "release into the skill store under ZOLVANE_HOME, the projected skill files into each "
      "runtime's native skills root (mode 0644, never executable), removing stale ones, the "
      "scope's receipts and, for a project, the project root registry under ZOLVANE_HOME/state "
      "and the project skill state .gitignore, all in one journaled transaction under the kit "
      "lifecycle lock. Never runs a declared script, npm, npx or any Vendra installer. Needs "
      "Vendra on (after `zv update --ssot`, or ZOLVANE_VENDRA=1 or features.vendra: true) and the "
      "skill store on (after `zv update --ssot`, or ZOLVANE_SKILL_STORE=1 or "
      "features.skill_store: true).";
  spec.ExitCodes = ChangingExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // Starts as false and is passed to VendraSyncRun as parsed. Run makes no check of its own, so a
  // sync without --locked is for the driver to judge.
  auto locked = std::make_shared<bool>(false);
  auto options = std::make_shared<skilltransition::VendraMutateOptions>();
  cmd->Flags().BoolVar(locked.get(), "locked", "", false,
                       "Install exactly the lock's digests (required)");
  // The false selects the "runtimes to change" wording, whose default is the runtimes with a
  // recorded projection and not claude-code.
  AddVendraMutateFlags(*cmd, options.get(), false);
  flags::RegisterUniversal(*cmd);
  cmd->Run = [opener, locked, options](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto data = skilltransition::VendraSyncRun(
        c.Context(), *locked, BoundOpener(opener, c), [&run](const std::string& m) { run.Warn(m); },
        *options);
    if (!data.ok()) return run.Fail(data.error());
    return RenderReport(run, *data);
  };
  return cmd;
}

}  // namespace zv::skillscmd
