/*
 * Runs the preference import and the rollback command, and settles the shared flags for both. The
 * import plans each legacy source it can read, then stops on a dry run or applies all the plans in
 * one call once confirmed. The rollback tries the legacy transition first and reaches the newest
 * generic journal only if no transition was handled and no damaged journal was set aside. In both
 * commands the flags must be read before the renderer is made, because the renderer is built from
 * them.
 */
#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "commands/migratecmd/internal.h"
#include "base/io/writer.h"
#include "state/config/config.h"
#include "state/migrate/execute.h"
#include "state/migrate/journal.h"
#include "state/migrate/legacyjournal.h"
#include "state/migrate/legacyrecover.h"

namespace zv::migratecmd {

using cmdtree::Command;

// Fills only the shared flags and leaves From and DryRun to the caller. JSON implies
// NoInteractive, and Quiet beats Verbose: with both given, Verbose ends up false.
void ReadUniversal(Command& cmd, MigrateFlags& f) {
  const flags::UniversalFlags u = flags::FromCmd(cmd);
  f.Yes = u.Yes;
  f.NoInteractive = u.NoInteractive || u.JSON;
  f.JSON = u.JSON;
  f.Verbose = u.Verbose && !u.Quiet;
  f.Quiet = u.Quiet;
}

namespace {

Result<std::string> WorkingDir() {
  char buf[4096];
  // A path that does not fit the buffer with its terminating NUL makes getcwd fail, so a long
  // directory gives an error and never a cut-off path.
  if (::getcwd(buf, sizeof buf) == nullptr) return Errorf("getwd: {}", std::strerror(errno));
  return std::string(buf);
}

std::unique_ptr<render::Renderer> RendererFor(Command& cmd, const MigrateFlags& f) {
  return render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(),
                            f.Universal());
}

}  // namespace

// The first argument is ignored, so the caller must reject unsupported sources beforehand. A
// failure to resolve a directory or the config path returns an empty outcome, while a later
// refusal or failed apply returns the error together with the plans built so far.
PrefsResult MigratePrefs(const std::string&, const MigrateFlags& f) {
  PrefsResult r;
  auto fail = [&](std::string msg) {
    r.Outcome = PrefsOutcome{};
    r.Err = ExitCodeError(1, std::move(msg));
    return r;
  };
  auto home = framework::ResolveZolvaneHome("");
  if (!home.ok()) return fail(fmt::format("resolve Zolvane home: {}", home.error().Message()));
  auto claude = framework::ResolveClaudeHome("");
  if (!claude.ok()) return fail(fmt::format("resolve Claude home: {}", claude.error().Message()));
  auto cwd = WorkingDir();
  if (!cwd.ok()) return fail(fmt::format("resolve project directory: {}", cwd.error().Message()));
  auto config = config::ConfigPathForZolvaneHome(*home);
  if (!config.ok()) return fail(fmt::format("resolve config path: {}", config.error().Message()));
  for (const configprefs::Source& src : configprefs::DiscoverSources(*claude, *cwd)) {
    // Project preferences go below the working directory itself, with no search for a parent
    // project: run in /work/app, the target is /work/app/.zolvane/config.yaml. Every other scope
    // goes to the config file of the Zolvane home.
    const std::string target = src.Scope == configprefs::kScopeProject
                                   ? pathx::Join({*cwd, ".zolvane", "config.yaml"})
                                   : *config;
    auto plan = configprefs::BuildPlan(src.Scope, src.Path, target);
    // One bad source is recorded with its reason and does not stop the others from being planned.
    if (!plan.ok())
      r.Outcome.Skipped.push_back({src.Path, plan.error().Message()});
    else
      r.Outcome.Plans.push_back(std::move(plan).value());
  }
  // Tested before the dry-run and --yes checks, so an apply with nothing to import succeeds
  // without confirmation.
  if (!r.Outcome.Found()) {
    r.Outcome.Status = "no_sources";
    return r;
  }
  if (f.DryRun) {
    r.Outcome.Status = "planned";
    return r;
  }
  // Reached only when there is something to import and the dry run is off. The return comes before
  // Apply, so a missing --yes leaves the config files as they were.
  if (!f.Yes) {
    r.Err = ExitCodeError(3, "apply requires --yes with --dry-run=false");
    return r;
  }
  configprefs::ApplyOutcome applied = configprefs::Apply(*home, r.Outcome.Plans);
  // The status becomes completed only after this check, so a failed apply never reports itself as
  // done.
  if (applied.err) {
    r.Err = ExitCodeError(1, applied.err.Message());
    return r;
  }
  r.Outcome.Status = "completed";
  return r;
}

namespace {

// Journal holds a label for the kind of rollback, legacy_transition or migration, and not a path.
// It stays empty when there was nothing to undo.
struct RollbackResult {
  std::string Status, Journal, Message;
  json::Value ToJSON() const {
    json::Object o;
    o.Set("status", Status);
    if (!Journal.empty()) o.Set("journal", Journal);
    o.Set("message", Message);
    return json::Value(std::move(o));
  }
  std::string Text() const {
    return (Status == "rolled_back" ? "[OK] " : "[i] ") + Message + "\n";
  }
};

// Adapts a result to the renderer. Plain and pretty output share one text, so a change to the
// wording shows in both.
class RollbackVM : public render::ViewModel {
 public:
  explicit RollbackVM(const RollbackResult& r) : r_(r) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("migrate.rollback", r_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(r_.Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override {
    return out.Write(r_.Text());
  }

 private:
  // Held by reference, so the result must outlive this object. The command keeps both as locals
  // and finishes rendering before either goes away.
  const RollbackResult& r_;
};

// Undoes at most one thing per run, as the first step that finds work returns. With both a legacy
// transition and a generic journal present, the first run handles the transition and a second run
// gets to the journal.
Result<RollbackResult> RunRollback(Command& cmd) {
  // Only the resolved home path is used from the discovery; its candidates play no part in a
  // rollback.
  auto d = migrate::Discover(cmd.Context(), {});
  if (!d.ok()) return ExitCodeError(1, fmt::format("discovery failed: {}", d.error().Message()));
  const std::string home = d->Host.ZolvaneHome;
  // A journal that no longer reads is set aside first: it would block this
  // rollback and every later transition, and what it named is kept in the
  // archive and the quarantine.
  auto aside = migrate::SetAsideDamagedLegacyTransitionJournals(home);
  if (!aside.ok()) return ExitCodeError(1, aside.error().Message());
  // Kept as text so that it can be put in front of a later error as well: the user learns that a
  // journal was renamed even when the rollback then fails. Each sentence ends in a space so the
  // next one can follow directly.
  std::string set_aside;
  for (const auto& a : *aside)
    set_aside += fmt::format("Set aside the damaged legacy transition journal {} as {}; the files "
                             "it named stay in {}. ",
                             a.Path, a.AsidePath,
                             pathx::Join({home, "archives", "legacy-kit-migration"}));
  migrate::LegacyRollbackOutcome legacy = migrate::RollbackLatestLegacyTransition(cmd.Context(), home);
  if (legacy.Err) return ExitCodeError(1, set_aside + legacy.Err.Message());
  if (legacy.Handled) {
    std::string msg = set_aside + "Legacy kit transition rolled back to pre-apply state.";
    for (const std::string& n : legacy.Notes) msg += " " + n + ".";
    return RollbackResult{"rolled_back", "legacy_transition", msg};
  }
  // Setting a damaged journal aside counts as this run's work, so an older generic migration is
  // not undone along with it.
  if (!aside->empty()) {
    // Drops the trailing space. The list is not empty here, so the string holds at least one
    // sentence.
    set_aside.pop_back();
    return RollbackResult{"rolled_back", "legacy_transition", set_aside};
  }
  auto found = migrate::FindLatestJournal(home);
  if (!found.ok()) return ExitCodeError(1, found.error().Message());
  // Having nothing to undo is a normal result and not an error, so scripts can tell it apart by
  // its status.
  if (!found->found)
    return RollbackResult{"nothing_to_roll_back", "",
                          "No rollback journal found; nothing to roll back."};
  // The journal is deleted only after the restore has succeeded; a failed restore returns here and
  // leaves it for another try.
  if (Error err = migrate::RestoreFromJournal(found->path))
    return ExitCodeError(1, err.Message());
  // The run it undoes may have been cut short: its checkpoint would skip
  // work the next run of the same plan has to do again.
  migrate::RemoveCheckpoint(home);
  // The journal has to go so that the next rollback does not pick the same one again. The error
  // code form does not throw on a filesystem error, and the result is ignored because the restore
  // itself is already done.
  std::error_code ec;
  std::filesystem::remove(found->path, ec);
  return RollbackResult{"rolled_back", "migration", "Migration rolled back to pre-apply state."};
}

help::HelpSpec RollbackSpec() {
  help::HelpSpec spec;
  spec.Details = "Restore the migration target to its pre-apply state using the most recent "
                 "rollback journal.";
  spec.Examples = {"zv migrate rollback", "zv migrate rollback --json"};
  spec.Effects = "Restores legacy quarantined directories and files from rollback journal.";
  spec.Output = "With --json, stdout carries one migrate.rollback envelope whose data.status is "
                "rolled_back or nothing_to_roll_back.";
  help::AgentContract c;
  c.Mutates = true;
  c.RiskTier = "destructive";
  c.Preview = "none";
  // Matches the command, which has no dry-run flag and never looks at --yes: it acts as soon as it
  // is called.
  c.Confirmation = "none";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  c.OutputKinds = {"migrate.rollback"};
  spec.Agent = c;
  return spec;
}

help::HelpSpec PrefsSpec() {
  help::HelpSpec spec;
  spec.Details = "Read legacy Quillmere .qm.json preferences and merge values into user and "
                 "project Zolvane config.yaml.";
  spec.Examples = {"zv migrate prefs", "zv migrate prefs --dry-run=false --yes",
                   "zv migrate prefs --json"};
  spec.Effects = "Read-only with --dry-run (default). Without --dry-run, merges settings into "
                 "config.yaml after --yes.";
  // Keep in step with the code: 2 comes from the --from check in the command, 3 from the missing
  // --yes in MigratePrefs, and 1 from its other failures.
  spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                               {1, "command failure"},
                                               {2, "invalid flags or arguments"},
                                               {3, "apply needs --yes"}};
  help::AgentContract c;
  c.Mutates = true;
  c.Idempotent = true;
  c.Preview = "default";
  c.Confirmation = "yes";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  c.OutputKinds = {"migrate.prefs"};
  spec.Agent = c;
  return spec;
}

}  // namespace

std::unique_ptr<Command> NewRollbackCmd() {
  auto cmd = std::make_unique<Command>("rollback",
                                       "Roll back a failed migration to its pre-apply state");
  cmd->Args = cmdtree::NoArgs();
  // Errors are rendered by EmitError inside Run, so the command's own error and usage printing is
  // switched off to avoid a second report.
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& self, const std::vector<std::string>&) -> Error {
    MigrateFlags f;
    ReadUniversal(self, f);
    auto r = RendererFor(self, f);
    auto result = RunRollback(self);
    if (!result.ok()) return render::EmitError(r.get(), f.JSON, result.error());
    RollbackVM vm(*result);
    return r->Render(vm);
  };
  help::ConfigureHelp(cmd.get(), RollbackSpec());
  return cmd;
}

std::unique_ptr<Command> NewPrefsCmd() {
  auto cmd = std::make_unique<Command>(
      "prefs", "Migrate legacy Quillmere preferences into Zolvane config.yaml");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  // The Run callback outlives this function, so it must share ownership of the flags; a reference
  // to a local would dangle. The values persist between calls, but each run overwrites them before
  // use.
  auto f = std::make_shared<MigrateFlags>();
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.String("from", "", "qm", "Source to migrate from (currently supports \"qm\" for Quillmere)");
  fs.Bool("dry-run", "", true, "Preview the preference migration without writing any files");
  cmd->Run = [f](Command& self, const std::vector<std::string>&) -> Error {
    ReadUniversal(self, *f);
    f->From = self.Flags().GetString("from").value_or("qm");
    // If the flag cannot be read the run falls back to a dry run, so a lookup failure can never
    // lead to writing.
    f->DryRun = self.Flags().GetBool("dry-run").value_or(true);
    auto r = RendererFor(self, *f);
    // Gathers every failure into one returned error, so that it is rendered in a single place
    // below.
    auto run = [&]() -> Error {
      if (f->From != "qm")
        return ExitCodeError(2, fmt::format("unsupported --from value {}", strutil::Quote(f->From)));
      PrefsResult p = MigratePrefs(f->From, *f);
      // The outcome may already hold plans at this point, but on an error they are dropped and
      // only the error is shown.
      if (p.Err) return p.Err;
      if (f->JSON) {
        json::Object data;
        data.Set("prefs", p.Outcome.ToJSON());
        return EmitJSON(self, "migrate.prefs", std::move(data));
      }
      PrintPrefsOutcome(self, p.Outcome, *f);
      return {};
    };
    Error err = run();
    if (err) return render::EmitError(r.get(), f->JSON, err);
    return {};
  };
  help::ConfigureHelp(cmd.get(), PrefsSpec());
  return cmd;
}

}  // namespace zv::migratecmd
