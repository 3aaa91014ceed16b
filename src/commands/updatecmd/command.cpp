/*
 * Builds the `update` command: its flags, its help and the dispatch of one run. A run reads the
 * flags into one value set, then takes the first mode that fits: auto-update settings, store
 * upgrade, global refresh, project run or wizard. The last three first apply the scope's store
 * mode, resolve channel and runtime, and finish the store preparation. Modes are called through a
 * process-wide, replaceable table. The store mode stays applied until the chosen run has returned,
 * and then it is put back on every path.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/updatecmd/autoupdate.h"
#include "commands/updatecmd/project.h"
#include "commands/updatecmd/ssot.h"
#include "commands/updatecmd/targets.h"
#include "commands/updatecmd/updatecmd.h"
#include "commands/updatecmd/wizard.h"
#include "kits/kitchannel/kitchannel.h"
#include "platform/registryurl/registryurl.h"
#include "platform/runtimeinfo/ids.h"
#include "state/config/config.h"

namespace zv::updatecmd {

namespace {

using cmdtree::Command;

// Kept as one shared object so that ResolveChannel can wrap it and a caller can match the failure
// by identity instead of by text. Being a function-local static, it is built on first use and
// needs no global initialisation order.
const Error& ErrUnsupportedChannel() {
  static const Error e = Error::Sentinel("unsupported release channel");
  return e;
}

std::string Runtimes(const std::vector<std::string>& ids) { return strutil::Join(ids, ", "); }

// The three lists come from kitupdate at the time of the call, so this text follows a change to
// the supported runtimes without an edit here. NewCmdWith puts the result into the help of both
// --runtime and --target.
std::string RuntimeHelp() {
  return "Agent runtime(s) to update, comma-separated. Project remote: " +
         Runtimes(kitupdate::ProjectRemoteTargetIDs()) + "; global remote: " +
         Runtimes(kitupdate::GlobalRemoteTargetIDs()) + "; global local: " +
         Runtimes(kitupdate::GlobalRefreshTargetIDs()) + ". Unset means all installed runtimes.";
}

// Assembles the long help, the examples, the effects, the exit codes and the agent contract that
// ConfigureHelp attaches to the command. Much of the text states promises about behaviour that
// lives in the modes, so a change to a default, a refusal or an exit code there has to be carried
// over here by hand.
help::HelpSpec Spec() {
  const std::string project_remote = Runtimes(kitupdate::ProjectRemoteTargetIDs());
  const std::string global_remote = Runtimes(kitupdate::GlobalRemoteTargetIDs());
  const std::string global_local = Runtimes(kitupdate::GlobalRefreshTargetIDs());
  help::HelpSpec s;
  s.Details =
      "Update Zolvane: on an interactive TTY, bare `zv update` runs a step-by-step wizard (CLI "
      "signed self-update \u2192 global/user kits \u2192 project kits). With --yes (or after an "
      "interactive accept) it updates or re-executes the zv binary first when needed, then "
      "refreshes kit content. Use `zv self-update --yes` for a binary-only operation. Each step "
      "defaults to N; pass --yes to accept every step, or pin scope with --global / "
      "[project-dir].\n\n"
      "Project scope: for each tracked file, `zv update` checks whether the user has modified it "
      "since install. Clean files are overwritten; user-modified files are skipped (unless "
      "--force). Every run snapshots the exact files it writes or prunes before mutation; "
      "--force, --backup, or backups.enabled: true in ~/.zolvane/config.yaml captures the whole "
      "project instead. --no-backup skips the snapshot. After the tracked kits/ tree, a project "
      "update also refreshes every installed runtime of each project kit (.claude, .codex, "
      "adapter roots), one pass per kit and runtime through the same path as `zv kit refresh`; a "
      "failed pass does not stop the others, and each pass reports its own row. A project with "
      "only runtime installs refreshes those. Preview and --dry-run list the planned runtime "
      "refreshes without writing.\n\n"
      "Scripted / non-TTY callers without --yes stay preview-only (exit 3, offline-safe). Pass "
      "--global (-g) to refresh only Zolvane-owned user/global kit installs (preserve-only; no "
      "--force). Claude Code user-plugin-only installs are reported, not silently refreshed — "
      "use `zv kit refresh <kit> --global --switch-to-plugin`.\n\n"
      "Runtime selection: --target (alias --runtime) picks which agent runtime(s) to update. "
      "Project remote targets: " +
      project_remote + ". Global remote targets: " + global_remote +
      "; global local-source targets: " + global_local +
      ". In both scopes it filters which installed runtimes refresh — unset means all discovered "
      "runtimes; a runtime you ask for but have not installed in that scope is reported as "
      "skipped, not an error. The project kits/ tree still comes from one runtime's download: "
      "claude-code when it is selected or installed (or nothing is selected), otherwise the "
      "first selected runtime. --target and --runtime are the same flag; set only one.\n\n"
      "Background auto-update (opt-in, off by default): --schedule daily|weekly makes the first "
      "`zv` command after each interval start a detached update of the CLI and global kits, plus "
      "every project opted in with --project <dir> (it must be registered with `zv projects "
      "add`) whose git tree is clean and has no live agent session. --no-project <dir> opts a "
      "project out, even if its directory is gone. --schedule off stops it and clears its state. "
      "--status [--json] shows the schedule and the last result without changing anything; "
      "--ack also marks that result as seen. These settings flags write only the auto_update: "
      "section of config.yaml, update nothing now, and cannot be combined with the update flags "
      "or a project-dir argument. A background project update refreshes only the tracked kits/ "
      "tree; it never refreshes project runtime installs and logs a notice to run `zv update "
      "<dir> --yes` or `zv kit refresh <kit>` instead. Background updates never start when "
      "ZV_NO_AUTO_UPDATE=1 or CI is set; ZV_NO_AUTO_UPDATE=1 also stops a kit minimum from "
      "replacing zv implicitly, and a build without a release semver is never replaced "
      "automatically.\n\n"
      "SSOT upgrade (opt-in): --ssot moves the kit skills installed in the global scope and in "
      "this project (--global: global only; --all-projects: every registered project too) into "
      "the content-addressed skill store of ZOLVANE_HOME, through the same plan, lifecycle lock "
      "and journaled transaction as `zv skills migrate`. It adopts files as they are on disk and "
      "never rewrites, moves or removes a skill file: a modified, unlisted, linked, colliding or "
      "divergent skill stays a legacy install and is reported as skipped with its reason, and "
      "skill aliases (and their zv:<slug> invocations) are unchanged. Runtimes the store does "
      "not project yet and plugin-delivered kits are reported, not migrated. --dry-run prints "
      "the plan and readiness with no write and no network request. Without --yes the plan is a "
      "preview; an interactive terminal may confirm it, --json and non-interactive runs never "
      "prompt. An apply first takes a protected pre-upgrade checkpoint (--backup-sessions adds "
      "session history) and stops before any change when it fails, migrates each scope, "
      "re-plans to verify it converged, writes a receipt under ZOLVANE_HOME/state/upgrades/, "
      "and only then commits the store mode for those scopes. Each scope keeps its own mode: "
      "the global scope covers global operations only, and a project uses the store only when "
      "that project was upgraded (an explicit ZOLVANE_SKILL_STORE wins; a v2 rollback hold turns "
      "it off). An interrupted upgrade is resumed with the same checkpoint and scopes by the "
      "next `zv update --ssot` or an applying `zv update --yes` whose flags are valid (its "
      "--json payload reports ssot_resume); scope flags naming other scopes exit 2 until it "
      "finishes. --force, --no-backup and kit-source flags are refused with --ssot. Undo with "
      "`zv rollback --to v2`.";
  s.Examples = {"zv update ./myproj --yes", "zv update --schedule daily --project .",
                "zv update --status --json", "zv update --ssot --dry-run --json"};
  s.Effects =
      "TTY wizard applies only the steps you accept (or all steps with --yes). Scripted project "
      "updates preview by default; apply with --yes. With --yes (and after an interactive "
      "accept), the command updates or re-executes the zv binary first when needed, then "
      "refreshes kit content. CLI hard-gate runs before kit mutation (manager-owned / "
      "Windows-pending / restart-required abort). Kit failures continue with an honest summary "
      "and a support bundle under ~/.zolvane/support/. Global refresh is preserve-only: --force "
      "never overwrites user-modified files; it only authorizes archiving legacy Quillmere Codex "
      "skills so the refresh can proceed. Use `zv self-update --yes` for a binary-only "
      "operation.";
  // Of these codes, this code itself sets only 2, through the refuse lambda in Run and through
  // PreRun. The others come back in the Error that a mode or helper returns, which Run passes on
  // unchanged.
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "runtime error, CLI hard-gate, partial kit failure (including a failed project runtime "
          "refresh pass), or interrupt after mutation; for the auto-update settings and --status "
          "--ack, an I/O failure or a busy state file"},
      {2, "invalid flags (including --target with --runtime set differently, or an unknown "
          "runtime); at project scope: no tracked kits and no runtime install, or a --target "
          "that matches no project runtime install; with --global: a project directory "
          "argument, an empty refreshable set, or a plugin-only result; for the auto-update "
          "settings: an invalid --schedule, an unregistered --project, or a settings flag "
          "combined with an update flag"},
      {3, "preview only — neither --yes nor an interactive confirmation was given"},
      {4, "--ssot: the host or file system cannot run the skill store (unsupported OS, no file "
          "locks), or another Zolvane operation holds the kit lifecycle lock or the backups "
          "lock"},
      {6, "--ssot: a preflight blocker refused the upgrade before any write (the JSON error "
          "remediation names its code, impact and fix), the checkpoint did not fit on disk, or "
          "the migration met a conflict"},
      {7, "--ssot: the migration refused a link or untrusted path inside a skills root"},
  };
  // Describes the command at its widest, not one run: a preview writes no kit content, yet the
  // contract says it mutates, because --yes can overwrite or prune files.
  help::AgentContract a;
  a.Mutates = true;
  a.RiskTier = "destructive";
  // Conditional because --no-backup turns the snapshot off.
  a.Snapshot = "conditional";
  a.Network = "conditional";
  a.LongRunning = false;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  // One kind for the plain update, three for the auto-update settings and one for --ssot. A
  // consumer may select on these strings, so renaming one changes the command's interface.
  a.OutputKinds = {"update", "update.status", "update.schedule", "update.projects",
                   "update.ssot"};
  s.Agent = a;
  return s;
}

// getcwd fails instead of truncating when the path and its terminator do not fit in the buffer, so
// a very deep directory ends as an error and never as a shortened path. The errno text is read at
// once, before another call can replace it.
Result<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return Errorf("update: getwd: {}", Error::New(std::strerror(errno)));
  return std::string(buf);
}

// The flag values of one run.
struct Values {
  // Raw text as typed, neither trimmed nor checked. Because channel and runtime have registered
  // defaults, a value here does not show that the user passed the flag; code that needs to know
  // asks Changed on the flag set.
  std::string kits, kitsDir, registryURL, channel, version, runtime, target;
  // The initial values repeat the registered defaults: remote is the only switch that starts on.
  bool remote = true, local = false, beta = false, force = false, backup = false,
       noBackup = false, dryRun = false, showDiff = false, global = false, ssot = false,
       allProjects = false, backupSessions = false;
  // Read on every run, but used only when AutoUpdateModeRequested picks the settings mode.
  AutoUpdateOptions autoUpdate;  // NOLINT(readability-identifier-naming)
};

// Copies the command's own flags into a Values by name. A lookup that yields no value falls back
// to empty or false, so a name that does not match its registration in NewCmdWith is not reported;
// the flag would just seem unset. Rename a flag in both places.
Values Read(Command& c) {
  cmdtree::FlagSet& f = c.Flags();
  auto str = [&](const char* n) { return f.GetString(n).value_or(""); };
  auto flag = [&](const char* n) { return f.GetBool(n).value_or(false); };
  Values v;
  v.kits = str("kits");
  v.kitsDir = str("kits-dir");
  // Cannot use the flag helper, whose fallback is false: remote is on by default.
  v.remote = f.GetBool("remote").value_or(true);
  v.local = flag("local");
  v.registryURL = str("registry-url");
  v.channel = str("channel");
  v.beta = flag("beta");
  v.version = str("version");
  v.runtime = str("runtime");
  v.target = str("target");
  v.force = flag("force");
  v.backup = flag("backup");
  v.noBackup = flag("no-backup");
  v.dryRun = flag("dry-run");
  v.showDiff = flag("show-diff");
  v.global = flag("global");
  v.ssot = flag("ssot");
  v.allProjects = flag("all-projects");
  v.backupSessions = flag("backup-sessions");
  v.autoUpdate.schedule = str("schedule");
  // Repeatable flags: each use adds an entry, so the result is a list, empty when the flag was not
  // given.
  v.autoUpdate.projects = f.GetStringArray("project").value_or(std::vector<std::string>{});
  v.autoUpdate.noProjects = f.GetStringArray("no-project").value_or(std::vector<std::string>{});
  v.autoUpdate.status = flag("status");
  v.autoUpdate.ack = flag("ack");
  return v;
}

// Tests whether a flag was passed, not what it holds. `--status=false` or `--schedule ""`
// therefore still selects the settings mode and can never fall through to a real update.
bool AutoUpdateModeRequested(Command& c) {
  for (const char* n : {"schedule", "project", "no-project", "status", "ack"})
    if (c.Flags().Changed(n)) return true;
  return false;
}

// The outcome of channel resolution: the channel as requested, the one chosen, and where the
// choice came from. The project run takes all three, while the global run takes only the request.
struct Channel {
  std::string requested;
  std::string channel;
  std::string source;
};

// Merges --beta and --channel into one request, then lets the kit channel resolver weigh it
// against the persisted channel. A conflict found while merging comes back as an error, which Run
// turns into exit 2.
Result<Channel> ResolveChannel(Command& c, const Values& v) {
  const bool given = c.Flags().Changed("channel");
  auto requested = flags::ResolveBetaChannel(v.beta, v.channel, given);
  if (!requested.ok()) return requested.error();
  // --channel defaults to "stable", so the value alone cannot show a choice by the user. Without
  // this flag the default would look like an explicit request and compete with the persisted
  // channel.
  const bool explicit_channel = given || v.beta;
  kitchannel::KitChannelChoice ch = kitchannel::ResolveKitChannel(
      *requested, explicit_channel, config::PersistedKitChannel(), "", false);
  const std::string trimmed(strutil::TrimSpace(*requested));
  // An explicit channel that the resolver honours comes back with source "flag"; another source
  // means it picked something else, and going on would silently update from a channel the user did
  // not ask for. A blank value such as `--channel " "` is let through and takes the resolver's
  // choice.
  if (explicit_channel && ch.source != "flag" && !trimmed.empty())
    return Error::Wrapping(fmt::format("{}: --channel {} is not supported; use stable or beta",
                                       ErrUnsupportedChannel().Message(), strutil::Quote(trimmed)),
                           {ErrUnsupportedChannel()});
  return Channel{*requested, ch.channel, ch.source};
}

// Warnings go to the error stream, which keeps JSON on standard output parseable, and a failed
// write does not stop the update. With --force --no-backup two lines appear, the second worded by
// scope: a global run archives legacy skills, a project run overwrites modified files.
void BackupNotices(io::Writer& err, const Values& v) {
  if (v.noBackup) {
    (void)err.Write(
        "[!] --no-backup: skipping pre-update snapshot. Existing files will not be backed up.\n");
    if (v.force)
      (void)err.Write(v.global ? "[!] --force --no-backup: legacy Codex skills will be archived "
                                 "with NO recovery snapshot.\n"
                               : "[!] --force --no-backup: user-modified files will be "
                                 "overwritten with NO recovery path.\n");
  }
  // GlobalParams passes no backup setting on, so the flag has no effect at global scope; the
  // notice says so instead of dropping it silently.
  if (v.global && v.backup)
    (void)err.Write(
        "[i] --backup widens project snapshots only; a global kit refresh keeps its own snapshot "
        "rules.\n");
}

// Packs the flags for the global run. It differs from ProjectOptions on channels: it sends the
// request together with the persisted preference and leaves out the channel that ResolveChannel
// chose.
GlobalUpdateParams GlobalParams(Command& c, const std::vector<std::string>& args,
                                const Values& v, const Channel& ch, const std::string& spec,
                                const std::string& running) {
  GlobalUpdateParams p;
  p.args = args;
  p.kits = v.kits;
  p.kitsDir = v.kitsDir;
  p.remote = v.remote;
  p.local = v.local;
  // remote is true by default, so only the Set fields separate an explicit --remote from the
  // default, for instance when --local is given as well. The same holds for channelSet and the
  // "stable" default.
  p.remoteSet = c.Flags().Changed("remote");
  p.localSet = c.Flags().Changed("local");
  p.registryURL = v.registryURL;
  p.channel = ch.requested;
  p.beta = v.beta;
  p.channelSet = c.Flags().Changed("channel");
  p.preferredChannel = config::PersistedKitChannel();
  p.version = v.version;
  p.runtimeSpec = spec;
  p.force = v.force;
  p.dryRun = v.dryRun;
  p.showDiff = v.showDiff;
  p.cliVersion = running;
  p.noBackup = v.noBackup;
  return p;
}

// Packs the flags for both the project run and the wizard, which take the same options. A new
// update flag usually needs a line in Values, Read, here and in GlobalParams.
ProjectUpdateOptions ProjectOptions(Command& c, const std::vector<std::string>& args,
                                    const Values& v, const Channel& ch, const std::string& spec,
                                    const std::string& running) {
  ProjectUpdateOptions o;
  o.args = args;
  o.kits = v.kits;
  o.kitsDir = v.kitsDir;
  o.remote = v.remote;
  o.local = v.local;
  o.remoteSet = c.Flags().Changed("remote");
  o.localSet = c.Flags().Changed("local");
  o.registryURL = v.registryURL;
  // Request and result travel side by side: with no channel flag the request is still the default
  // "stable", while the chosen channel may be the persisted one.
  o.requestedChannel = ch.requested;
  o.channel = ch.channel;
  o.channelSource = ch.source;
  o.beta = v.beta;
  o.channelSet = c.Flags().Changed("channel");
  o.version = v.version;
  o.runtimeSpec = spec;
  o.force = v.force;
  o.dryRun = v.dryRun;
  o.showDiff = v.showDiff;
  o.cliVersion = running;
  o.noBackup = v.noBackup;
  // Either the flag or the config setting widens the snapshot to the whole project. With
  // --no-backup and the setting on, noBackup and this field are both true, so the receiver has to
  // look at both.
  o.wholeProjectBackup = v.backup || config::RoutineBackupsEnabled();
  return o;
}

// The order of the steps matters. The settings and --ssot modes return before the store mode is
// touched; the scope's store mode is then set ahead of the preparation and the update that run
// under it. Checks on channel and runtime come before PrepareSSOTForUpdate, so a bad flag value
// ends the run before that step.
Error Run(Command& c, const std::vector<std::string>& args, const std::string& running) {
  const Values v = Read(c);
  // Comes first, so a settings call skips the renderer, the channel checks and the store steps,
  // and updates nothing.
  if (AutoUpdateModeRequested(c)) return ModesSlot().autoUpdate(c, args, v.autoUpdate);

  const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  io::Writer& err = c.ErrOrStderr();
  auto renderer = render::NewFromEnv(c.OutOrStdout(), err, io::Stdout(), io::Stderr(), uf);
  // Gives a usage error exit code 2 and prints it through the renderer, in the JSON form when
  // --json is set. It captures locals by reference, so it must not outlive this call.
  auto refuse = [&](const Error& e) {
    return render::EmitError(renderer.get(), uf.JSON, kitupdate::CommandError(2, e));
  };

  // Returns before the scope's saved store mode is applied and before the backup notices, so
  // neither plays a part in an upgrade run.
  if (v.ssot)
    return ModesSlot().ssot(c, *renderer, uf,
                        {args, v.global, v.allProjects, v.dryRun, v.backupSessions, running});
  // Both flags only mean something to the branch above. Refusing them here keeps `zv update
  // --all-projects` from quietly updating a single project.
  if (v.allProjects || v.backupSessions)
    return refuse(Error::New("update: --all-projects and --backup-sessions apply only with --ssot"));

  // The store mode an earlier `update --ssot` committed for this scope.
  auto pref_dir = v.global ? Result<std::string>(std::string()) : ResolveProjectDir(args);
  // A project directory that cannot be resolved is not refused at this point; the preference is
  // then looked up with an empty path, as it is for --global.
  auto [restore_store_mode, store_notice] =
      ApplySSOTPreference(v.global, pref_dir.ok() ? *pref_dir : std::string());
  // Undoes the store mode on every return below, including refusals and the early exit of
  // ZV_TRY_STATUS. The return expression is evaluated before destructors run, so the update itself
  // finishes while the mode is still in force.
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{restore_store_mode};
  // At most one notice is shown; the one from the preference wins over the rollback hold.
  if (store_notice.empty()) store_notice = RollbackHoldNotice();
  if (!store_notice.empty() && !uf.JSON && !uf.Quiet) (void)err.Write("[i] " + store_notice + "\n");

  auto ch = ResolveChannel(c, v);
  if (!ch.ok()) return refuse(ch.error());
  // Has to follow ResolveChannel, since the warning depends on the channel chosen and not on the
  // one typed.
  MaybeWarnUnsignedWindowsBeta(err, uf.JSON, uf.Quiet, running, ch->channel);
  auto spec = ResolveRuntimeSpec(c, v.target, v.runtime);
  if (!spec.ok()) return refuse(spec.error());
  // Must stay alive until Run returns, because out_r below may refer to the renderer it holds.
  SsotPrelude prelude;
  // An error from the preparation ends the run here, before kit content is refreshed.
  ZV_TRY_STATUS(PrepareSSOTForUpdate(c, *renderer, uf, v.dryRun, running, &prelude));
  // The preparation may supply its own renderer; from here on output must go through out_r, or it
  // would bypass that replacement.
  render::Renderer& out_r = prelude.renderer ? *prelude.renderer : *renderer;

  BackupNotices(err, v);
  if (v.global)
    return RunGlobalUpdate(c.Context(), c.OutOrStdout(), err, out_r, uf,
                           GlobalParams(c, args, v, *ch, *spec, running));

  ProjectUpdateOptions o = ProjectOptions(c, args, v, *ch, *spec, running);
  // The wizard needs a person at a terminal and no narrower request. A directory argument,
  // --dry-run, --json, --quiet, non-interactive mode or a redirected standard output each select
  // the project run. `zv update --yes` on a terminal still goes to the wizard, while `zv update .
  // --yes` does not.
  const bool project_scope = v.dryRun || !args.empty() || uf.JSON || uf.Quiet ||
                             uf.NoInteractive || !HooksSlot().stdoutIsTTY();
  return project_scope ? ModesSlot().projectScope(c, out_r, uf, o)
                       : ModesSlot().wizard(c, out_r, uf, o);
}

Modes DefaultModes() {
  Modes m;
  m.autoUpdate = RunAutoUpdateMode;
  m.ssot = RunSSOTCommand;
  m.wizard = RunUnifiedWizard;
  m.projectScope = RunProjectScope;
  return m;
}

}  // namespace

// One table for the whole process, filled with the real modes on first use. Run looks it up at
// each dispatch, so an assigned replacement takes effect on the next run and stays until it is put
// back.
Modes& ModesSlot() {
  static Modes m = DefaultModes();
  return m;
}

// Turns the optional argument into a path without checking that it exists. No argument or an empty
// one means the working directory.
Result<std::string> ResolveProjectDir(const std::vector<std::string>& args) {
  if (args.size() == 1 && !args[0].empty()) {
    const std::string& a = args[0];
    // A leading slash or a colon as second character, as in `C:\work`, marks the path as absolute,
    // and it is returned as typed.
    if (a[0] == '/' || (a.size() > 1 && a[1] == ':')) return a;
    ZV_ASSIGN_OR_RETURN(std::string wd, WorkingDir());
    // Joined as text and not normalised: from /home/u, `../app` becomes `/home/u/../app`. Do not
    // compare the result with another path as a string.
    return wd + "/" + a;
  }
  return WorkingDir();
}

// Creates the command for a given version string. Surrounding blanks are cut and a blank version
// becomes "dev", so the modes never receive an empty running version.
std::unique_ptr<Command> NewCmdWith(const std::string& version) {
  const std::string trimmed(strutil::TrimSpace(version));
  const std::string running = trimmed.empty() ? "dev" : trimmed;
  auto cmd = std::make_unique<Command>("update [project-dir]",
                                       "Preview or apply Zolvane-owned project refreshes");
  // Allows one directory at most, which ResolveProjectDir relies on: it would ignore the arguments
  // and use the working directory if there were two.
  cmd->Args = cmdtree::MaximumNArgs(1);
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  const std::string runtime_help = RuntimeHelp();
  fs.String("kits", "", "", "Comma-separated list of kits to update");
  fs.String("kits-dir", "", "", "Explicit local kits source directory for development and CI");
  fs.Bool("remote", "", true, "Download kits from the authenticated Zolvane registry (default)");
  fs.Bool("local", "", false,
          "Read kits from an explicit --kits-dir or ZOLVANE_KITS_DIR source (dev/CI)");
  fs.String("registry-url", "", "",
            fmt::format("Zolvane registry base URL (default: $ZOLVANE_REGISTRY_URL, then "
                        "dev/staging {} or release {})",
                        registryurl::kStagingURL, registryurl::kProductionURL));
  // The default is a real value, so ResolveChannel checks Changed to tell a typed `--channel
  // stable` from no flag at all.
  fs.String("channel", "", "stable",
            "Remote registry channel for --remote (beta requires explicit opt-in)");
  fs.Bool("beta", "", false, "Shorthand for --channel beta");
  fs.String("version", "", "", "Remote kit version for --remote (default: channel latest)");
  // Has a default although the help says that unset means all installed runtimes. Run therefore
  // hands ResolveRuntimeSpec the command as well as both values, since the value alone does not
  // show whether a runtime was asked for.
  fs.String("runtime", "", std::string(runtimeinfo::kClaudeCode), "Alias of --target. " + runtime_help);
  fs.String("target", "", "", runtime_help + " Alias of --runtime; pass only one.");
  fs.Bool("force", "", false,
          "Overwrite user-modified files (a pre-update snapshot is taken first unless "
          "--no-backup)");
  fs.Bool("backup", "", false,
          "Snapshot the whole project, not only the files the refresh changes (off by default; "
          "set backups.enabled: true to make it the default)");
  fs.Bool("no-backup", "", false,
          "Skip pre-update recovery snapshots, including the one --force takes (power users only "
          "— data loss risk)");
  fs.Bool("dry-run", "", false,
          "Force preview (exit 0); update already previews by default unless --yes is given");
  fs.Bool("show-diff", "", false, "Show unified diff for each file that will be overwritten");
  fs.Bool("global", "g", false,
          "Refresh Zolvane-owned kits at user/global scope instead of the current project");
  fs.Bool("ssot", "", false,
          "Opt in to the skill store: checkpoint, then move installed kit skills of the global "
          "scope and this project into ~/.zolvane/store and keep that mode for later updates "
          "(preview unless --yes)");
  fs.Bool("all-projects", "", false,
          "With --ssot, also upgrade every registered project (`zv projects list`)");
  fs.Bool("backup-sessions", "", false,
          "With --ssot, include runtime session history in the pre-upgrade checkpoint");
  // PreRun below tests the same pair to set the exit code, so change both together.
  cmd->MarkFlagsMutuallyExclusive({"backup", "no-backup"});
  fs.String("schedule", "", "",
            "Background auto-update schedule: daily, weekly, or off (changes settings only; "
            "updates nothing now)");
  fs.StringArray("project", "", {},
                 "Opt a registered project into background updates (repeatable; see `zv projects "
                 "add`)");
  fs.StringArray("no-project", "", {},
                 "Remove a project from background updates, even if its directory is gone "
                 "(repeatable)");
  fs.Bool("status", "", false, "Show the background auto-update schedule and last result (read-only)");
  fs.Bool("ack", "", false, "With --status: mark the last background result as seen");
  // The parser's own refusal of the pair is a plain failure; a flag error
  // of this command exits 2, so the pair is refused here first.
  cmd->PreRun = [](Command& c, const std::vector<std::string>&) -> Error {
    // Looks at whether the flags were passed, so `--backup=false --no-backup` is refused too.
    if (c.Flags().Changed("backup") && c.Flags().Changed("no-backup"))
      return kitupdate::CommandError(
          2,
          "if any flags in the group [backup no-backup] are set none of the "
          "others can be; [backup no-backup] were all set");
    return {};
  };
  // The version is captured by value because the lambda lives as long as the command, well after
  // this function has returned.
  cmd->Run = [running](Command& c, const std::vector<std::string>& args) -> Error {
    return Run(c, args, running);
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

std::unique_ptr<Command> NewCmd(const cmdtree::Metadata& meta) { return NewCmdWith(meta.Version); }

}  // namespace zv::updatecmd
