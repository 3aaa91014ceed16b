/*
 * Implements the `self-update` command, which checks for, previews or installs a binary update,
 * switches desktop auto-update on or off in the config, or prints release notes. The command's
 * lambda gathers the flags into an Options value and passes it to Run, which takes one path:
 * changelog, managed install, dry run, check or apply. What Check or Apply reports is copied into
 * ResultData, adjusted on the check and dry-run paths by the hold and checkpoint rules, and
 * rendered by ViewModel. Order matters: config changes are saved before the channel is resolved,
 * and the install manager is known before any update work starts. Failures are returned as errors
 * that carry an exit code.
 */
#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/selfupdatecmd/selfupdatecmd.h"
#include "core/remote_registry/changelog.h"
#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "state/backups/rollback_journal.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "state/binaryupdate/apply.h"
#include "state/binaryupdate/channel.h"
#include "state/binaryupdate/check.h"
#include "state/binaryupdate/client.h"
#include "state/config/config.h"

namespace zv::selfupdatecmd {

namespace {

using cmdtree::Command;

// Replaces the normal message when ApplyHoldRule withholds a release. The second way out it names
// works because that rule does not act when --version is given.
constexpr std::string_view kHoldMessage =
    "this home was rolled back to v2, so automatic and lifecycle updates stay off v3; run `zv "
    "update --ssot` to return to v3, or pin a release with `zv self-update --version <version>`";

// One invocation's flags, plus the executable path and the detector handed in by the code that
// built the command.
struct Options {
  std::string channel;
  // True when --channel or --beta was given, which lets ResolveCLIChannel tell a deliberate choice
  // from a fallback.
  bool channelExplicit = false;
  std::string registryURL;
  std::string version;
  bool check = false;
  bool dryRun = false;
  bool includeDesktop = false;
  bool enableAutoUpdate = false;
  bool disableAutoUpdate = false;
  bool changelog = false;
  std::vector<std::string> changelogTargets;
  std::string changelogKit;
  std::string executablePath;
  // When this is empty, Run uses binaryupdate::DetectInstallManager instead.
  binaryupdate::InstallManagerDetector managerDetector;
};

// The common result of every path except the changelog. The text forms print just part of it: the
// reason, current version, auto-update state, paths, install manager and upgrade command appear in
// JSON alone.
struct ResultData {
  bool Available = false;
  std::string Status;
  std::string Reason;
  std::string CurrentVersion;
  std::string LatestVersion;
  bool AutoUpdate = false;
  std::string Channel;
  std::string ChannelSource;
  bool Applied = false;
  bool RestartRequired = false;
  std::string Message;
  std::vector<std::string> UpdatedPaths;
  std::string PendingPath;
  std::string StagingDir;
  std::string InstallManager;
  std::string UpgradeCommand;
  std::string CheckpointAdvice;
  // Not part of the JSON; it decides whether the pretty form prints its restart line.
  bool DesktopUpdate = false;

  json::Value ToJSON() const {
    json::Object o;
    // Leaves the key out when the text is empty. Keys set directly through o.Set are present in
    // every result, even when their value is empty or false.
    auto opt = [&](std::string_view k, const std::string& v) {
      if (!v.empty()) o.Set(std::string(k), v);
    };
    o.Set("available", Available);
    o.Set("status", Status);
    opt("reason", Reason);
    o.Set("current_version", CurrentVersion);
    opt("latest_version", LatestVersion);
    o.Set("auto_update", AutoUpdate);
    o.Set("channel", Channel);
    opt("channel_source", ChannelSource);
    o.Set("applied", Applied);
    o.Set("restart_required", RestartRequired);
    opt("message", Message);
    // With no updated paths the key is missing altogether rather than set to an empty array.
    if (!UpdatedPaths.empty()) {
      json::Array a;
      for (const std::string& p : UpdatedPaths) a.push_back(p);
      o.Set("updated_paths", json::Value(std::move(a)));
    }
    opt("pending_path", PendingPath);
    opt("staging_dir", StagingDir);
    opt("install_manager", InstallManager);
    opt("upgrade_command", UpgradeCommand);
    opt("checkpoint_advice", CheckpointAdvice);
    return o;
  }
};

// Renders a ResultData in the three output forms. It has the same name as its base class, so the
// base must be written with its render:: qualifier.
class ViewModel : public render::ViewModel {
 public:
  explicit ViewModel(ResultData r) : r_(std::move(r)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("self_update", r_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    ZV_TRY_STATUS(out.Write(fmt::format("[i] self-update: {}\n", r_.Status)));
    (void)Tail(out, "[i]", "[!]", "[i]");
    return {};
  }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    // Applied is tested first, so an installed update shows [OK]. An offered one shows [!], and
    // everything else, including a release withheld by a rollback hold, shows [i] because its
    // Available flag is false.
    std::string mark = r_.Applied     ? t.OK.Render("[OK]")
                       : r_.Available ? t.Warn.Render("[!]")
                                      : t.Info.Render("[i]");
    std::string head = fmt::format("{} self-update: {}", mark, r_.Status);
    if (!r_.LatestVersion.empty()) head += fmt::format(" ({})", r_.LatestVersion);
    ZV_TRY_STATUS(out.Write(head + "\n"));
    ZV_TRY_STATUS(Tail(out, t.Info.Render("[i]"), t.Warn.Render("[!]"), t.Info.Render("[i]")));
    // Both flags are needed: a restart that does not involve the desktop app prints nothing here.
    // The plain form has no such line.
    if (r_.RestartRequired && r_.DesktopUpdate)
      ZV_TRY_STATUS(out.Write(
          fmt::format("{} restart Zolvane to complete the desktop update\n", t.Warn.Render("[!]"))));
    return {};
  }

 private:
  // Writes the lines that plain and pretty output share, in the order channel, message, checkpoint
  // advice, skipping those that are empty. The markers are parameters so that one form can pass
  // bare text and the other themed text.
  Error Tail(io::Writer& out, const std::string& info, const std::string& warn,
             const std::string& msg) const {
    // A channel without a recorded source is labelled as the default, for example "[i] channel
    // stable (default)".
    if (!r_.Channel.empty())
      ZV_TRY_STATUS(out.Write(fmt::format("{} channel {} ({})\n", info, r_.Channel,
                                          r_.ChannelSource.empty() ? "default" : r_.ChannelSource)));
    if (!r_.Message.empty()) ZV_TRY_STATUS(out.Write(fmt::format("{} {}\n", msg, r_.Message)));
    if (!r_.CheckpointAdvice.empty())
      ZV_TRY_STATUS(out.Write(fmt::format("{} {}\n", warn, r_.CheckpointAdvice)));
    return {};
  }
  ResultData r_;
};

// The release notes of the releases newer than the running one.
class ChangelogViewModel : public render::ViewModel {
 public:
  explicit ChangelogViewModel(remote_registry::ChangelogListInfo info) : info_(std::move(info)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("self_update.changelog", info_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return Write(out); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return Write(out); }

 private:
  // Each release prints its version, then for each component an indented "target: summary" line
  // followed by the body. The body is trimmed so that the format string alone decides the line
  // break after it. With no releases nothing is written.
  Error Write(io::Writer& out) const {
    for (const auto& r : info_.Releases) {
      ZV_TRY_STATUS(out.Write(r.Version + "\n"));
      for (const auto& comp : r.Components)
        ZV_TRY_STATUS(out.Write(fmt::format("  {}: {}\n{}\n", comp.Target, comp.Summary,
                                            strutil::TrimSpace(comp.Body))));
    }
    return {};
  }
  remote_registry::ChangelogListInfo info_;
};

// Shorthand that keeps the code first. Without an error argument, CommandError supplies a generic
// one.
Error Exit(int code, Error err = {}) { return CommandError(code, std::move(err)); }

// For flag combinations that cannot be honoured; these end with exit code 2.
Error Usage(std::string text) { return Exit(2, Error::New(std::move(text))); }

// The result of an apply, dry run or real.
ResultData FromApply(const binaryupdate::ApplyResult& a, const std::string& running) {
  // Copies only what an apply knows. AutoUpdate, Channel and ChannelSource keep their defaults
  // here, and the finish lambda in Run fills them in afterwards.
  ResultData r;
  // Available means there is still something to install. A dry run that finds an update gives
  // true, the same update once applied gives false, and a managed install counts only if a version
  // was found for it.
  r.Available = (!a.Applied && a.Status == "update-available") ||
                (a.Status == "managed-install" && !a.Version.empty());
  r.Status = a.Status;
  r.CurrentVersion = running;
  r.LatestVersion = a.Version;
  r.Applied = a.Applied;
  r.RestartRequired = a.RestartRequired;
  r.Message = a.Message;
  r.UpdatedPaths = a.UpdatedPaths;
  r.PendingPath = a.PendingPath;
  r.StagingDir = a.StagingDir;
  r.InstallManager = a.Manager.ID;
  r.UpgradeCommand = a.Manager.UpgradeCommand;
  r.DesktopUpdate = a.IncludesDesktop;
  return r;
}

// Turns an offered update into "rollback-hold" when the release is held back after a rollback. A
// version pinned with --version is exempt, and so is any status other than "update-available".
// LatestVersion stays as it is, so the output still tells which release is being withheld.
void ApplyHoldRule(ResultData& r, const Options& o) {
  if (!o.version.empty() || r.Status != "update-available" || !binarylifecycle::HeldByRollback(r.LatestVersion))
    return;
  r.Available = false;
  r.Status = "rollback-hold";
  r.Message = std::string(kHoldMessage);
  // These paths describe the update that is no longer offered, so they must not be reported next
  // to the hold status.
  r.UpdatedPaths.clear();
  r.PendingPath.clear();
  r.StagingDir.clear();
}

// Adds checkpoint advice to an update that is still on offer, so it belongs after ApplyHoldRule,
// which may change the status. If the advice comes back empty, neither the JSON nor the text
// mentions it.
void ApplyCheckpointRule(ResultData& r, const std::string& running) {
  if (r.Status != "update-available") return;
  r.CheckpointAdvice = binarylifecycle::MajorUpgradeAdvice(running, r.LatestVersion);
}

// The release notes of the releases newer than the running one, bodies
// included; the changelog cache is read, never written.
Error RunChangelog(Command& c, const Options& o, const flags::UniversalFlags& uf,
                   const std::string& running) {
  // --yes is refused too, since this path has nothing to confirm. The channel and registry flags
  // remain allowed because they select which notes to read.
  if (o.check || o.dryRun || o.includeDesktop || o.enableAutoUpdate || o.disableAutoUpdate ||
      !o.version.empty() || uf.Yes)
    return Usage("self-update: --changelog cannot be combined with update or mutation flags");
  // With --kit, a given target list must include kits: `--target cli` is rejected, while `--target
  // cli --target kits` passes because one match is enough. --kit without any --target passes too.
  if (!o.changelogKit.empty() && !o.changelogTargets.empty()) {
    bool kit_scope = false;
    for (const std::string& t : o.changelogTargets)
      kit_scope = kit_scope || t == "kits" || t == "kit" || t == "all";
    if (!kit_scope) return Usage("self-update: --kit requires --target kits or --target all");
  }
  const std::string home = env::ProductHome();
  if (home.empty()) return Exit(1, Error::New("self-update: resolve home dir: user home directory is unknown"));
  // A config that cannot be located or loaded is tolerated here: the preference stays empty and
  // the channel is resolved without it. Run, by contrast, stops with code 1 in that case.
  std::string preference;
  if (auto path = config::ConfigPathForZolvaneHome(home); path.ok()) {
    if (auto cfg = config::LoadConfig(*path); cfg.ok()) preference = cfg->Updates.Channel;
  }
  auto ch = binaryupdate::ResolveCLIChannel(o.channel, o.channelExplicit, preference, running);
  if (!ch.ok()) return Exit(2, Errorf("self-update: {}", ch.error()));
  remote_registry::ChangelogOptions q;
  q.CurrentVersion = running;
  q.Channel = ch->channel;
  q.BaseURL = o.registryURL;
  q.CacheDir = pathx::Join({home, "cache", "changelog"});
  q.Targets = o.changelogTargets;
  // The kit is added as one more target, so when no --target was given it becomes the only one.
  if (!o.changelogKit.empty()) q.Targets.push_back(o.changelogKit);
  q.SinceCurrent = true;
  q.Full = true;
  q.ReadOnlyCache = true;
  auto listed = remote_registry::ListChangelogs(c.Context(), q);
  if (!listed.ok()) return Exit(2, listed.error());
  // This case has to come before the general test below. Its status is "current", which that test
  // accepts, so the command would otherwise go on to render a listing whose bodies are
  // unavailable.
  if (listed->Status == "current" && listed->Reason == "changelog_body_unavailable")
    return Exit(1, Error::New("self-update: changelog body unavailable"));
  if (listed->Status != "current")
    return Exit(1, Error::New(fmt::format("self-update: changelog {}", listed->Reason)));
  auto renderer =
      render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  return renderer->Render(ChangelogViewModel(std::move(*listed)));
}

// Carries out one invocation; the first path that applies renders its result and returns. Bad flag
// combinations are refused before the config is touched, and reaching the real Apply at the end
// takes --yes without any check, dry-run or auto-update flag.
Error Run(Command& c, const std::string& running, Options o) {
  if (o.enableAutoUpdate && o.disableAutoUpdate)
    return Usage("self-update: choose only one of --enable-auto-update or --disable-auto-update");
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  if (o.changelog) return RunChangelog(c, o, uf, running);
  // Past this point nothing reads the changelog filters, so they are refused rather than ignored.
  if (!o.changelogTargets.empty() || !o.changelogKit.empty())
    return Usage("self-update: --target and --kit require --changelog");

  const std::string home = env::ProductHome();
  if (home.empty())
    return Exit(1, Errorf("self-update: resolve home dir: {}",
                          Error::New("user home directory is unknown")));
  auto path = config::ConfigPathForZolvaneHome(home);
  if (!path.ok()) return Exit(1, path.error());
  auto loaded = config::LoadConfig(*path);
  if (!loaded.ok()) return Exit(1, loaded.error());
  config::Config cfg = *loaded;
  if (o.enableAutoUpdate || o.disableAutoUpdate) {
    auto changed = config::MutateConfig(*path, [&](config::Config& m) -> Error {
      // Exactly one of the two flags is set here, so the enable flag alone gives the right value
      // for both: true for enable, false for disable.
      m.Updates.Enabled = o.enableAutoUpdate;
      // The running executable is recorded only when enabling and only if no path is stored yet;
      // an existing CLIPath is kept.
      if (o.enableAutoUpdate && m.Updates.CLIPath.empty()) {
        auto exe = binaryupdate::RunningExecutable();
        if (!exe.ok()) return Errorf("self-update: resolve CLI path: {}", exe.error());
        m.Updates.CLIPath = *exe;
      }
      // The channel is saved only if it normalizes to something non-empty, so omitting --channel
      // leaves the stored preference alone.
      if (std::string n = config::NormalizeReleaseChannel(o.channel); !n.empty())
        m.Updates.Channel = n;
      if (!o.registryURL.empty()) m.Updates.RegistryURL = o.registryURL;
      return {};
    });
    if (!changed.ok()) return Exit(1, changed.error());
    // Later steps must see the saved values: the channel preference, the registry URL and the
    // enabled state are all read from cfg below.
    cfg = *changed;
  }
  auto ch = binaryupdate::ResolveCLIChannel(o.channel, o.channelExplicit, cfg.Updates.Channel,
                                            running);
  if (!ch.ok()) return Exit(2, Errorf("self-update: {}", ch.error()));
  // The flag wins over the config, and trimming makes a blank flag count as not given. If the
  // config has no URL either, root may stay empty and is passed on that way.
  std::string root(strutil::TrimSpace(o.registryURL));
  if (root.empty())
    root = std::string(strutil::TrimSpace(backups::UnpinnedRegistryURL(cfg.Updates.RegistryURL)));

  auto renderer = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  auto manager = o.managerDetector ? o.managerDetector(c.Context(), o.executablePath)
                                   : binaryupdate::DetectInstallManager(c.Context(), o.executablePath);
  if (!manager.ok()) return Exit(1, Errorf("self-update: detect install manager: {}", manager.error()));

  // The fields that hold for any outcome; the managed-install and check paths start from a copy of
  // it.
  ResultData base;
  base.CurrentVersion = running;
  base.AutoUpdate = cfg.Updates.Enabled;
  base.Channel = ch->channel;
  base.ChannelSource = ch->source;
  // A non-empty ID means a package manager owns the binary. The command then names the manager's
  // own upgrade command and goes no further, even with --yes or --dry-run. An auto-update change
  // requested in the same call has already been saved by now.
  if (!manager->ID.empty()) {
    ResultData r = base;
    r.Status = "managed-install";
    r.InstallManager = manager->ID;
    r.UpgradeCommand = manager->UpgradeCommand;
    r.Message = binaryupdate::ManagedMessage(*manager);
    return renderer->Render(ViewModel(r));
  }
  // No manager was found, and this detector repeats that answer. Apply thus works from the same
  // finding as the test above instead of detecting again.
  const binaryupdate::InstallManager none = *manager;
  binaryupdate::InstallManagerDetector fixed = [none](const ctx::Context&, const std::string&) {
    return Result<binaryupdate::InstallManager>(none);
  };
  binaryupdate::ApplyOptions req;
  req.CurrentVersion = running;
  req.Channel = ch->channel;
  req.Version = o.version;
  req.BaseURL = root;
  req.ZolvaneHome = home;
  req.ExecutablePath = o.executablePath;
  req.ManagerDetector = fixed;
  req.IncludeDesktop = o.includeDesktop;
  auto finish = [&](ResultData r) {
    r.AutoUpdate = base.AutoUpdate;
    r.Channel = base.Channel;
    r.ChannelSource = base.ChannelSource;
    return r;
  };

  // Tested before --yes is considered, so `--dry-run --yes` still installs nothing.
  if (o.dryRun) {
    req.DryRun = true;
    auto a = binaryupdate::Apply(c.Context(), req);
    if (!a.ok()) return Exit(1, a.error());
    ResultData r = finish(FromApply(*a, running));
    // The hold rule goes first because it may withdraw the update, and a withdrawn update needs no
    // checkpoint advice.
    ApplyHoldRule(r, o);
    if (r.Status != "rollback-hold") ApplyCheckpointRule(r, running);
    return renderer->Render(ViewModel(r));
  }
  // Without --yes the command just checks. The auto-update flags also end here, so
  // `--enable-auto-update --yes` saves the setting and reports what is available but does not
  // install it.
  if (o.enableAutoUpdate || o.disableAutoUpdate || o.check || !uf.Yes) {
    binaryupdate::CheckOptions co;
    co.CurrentVersion = running;
    co.Channel = ch->channel;
    co.Version = o.version;
    co.BaseURL = root;
    co.RequiredKinds = {"cli"};
    // With the desktop included, a release has to offer both kinds of artifact to satisfy the
    // check.
    if (o.includeDesktop) co.RequiredKinds.push_back("gui");
    binaryupdate::CheckResult chk = binaryupdate::Check(c.Context(), co);
    // Check reports problems through Status and Reason instead of an error, so they are rendered
    // like any other result rather than returned with code 1.
    ResultData r = base;
    r.Available = chk.Available;
    r.Status = chk.Status;
    r.Reason = chk.Reason;
    r.CurrentVersion = chk.CurrentVersion;
    r.LatestVersion = chk.LatestVersion;
    if (chk.Available) r.Message = "Review changes first with `zv changelog --since-current`.";
    // Later assignments win: this message replaces the review hint, and the hold rule below may in
    // turn replace either.
    if (chk.Reason == "release_signature_invalid")
      r.Message = "the release documents did not verify (" + chk.Detail +
                  "); nothing was downloaded or installed";
    ApplyHoldRule(r, o);
    if (r.Status != "rollback-hold") ApplyCheckpointRule(r, running);
    return renderer->Render(ViewModel(r));
  }
  // Before a real apply, an active rollback hold calls for a look at which release would be
  // chosen. A dry run finds that out, and if the release is held, the hold is reported and nothing
  // is replaced. In other cases control falls through to the real Apply. A pinned version skips
  // the whole step.
  if (o.version.empty()) {
    auto [held, err] = binarylifecycle::RollbackHooksSlot().rollbackHoldActive();
    if (held && !err) {
      // A copy, so that DryRun stays false in the request used for the real apply.
      binaryupdate::ApplyOptions dry = req;
      dry.DryRun = true;
      auto d = binaryupdate::Apply(c.Context(), dry);
      if (!d.ok()) return Exit(1, d.error());
      if (d->Status == "update-available" && binarylifecycle::HeldByRollback(d->Version)) {
        ResultData r = finish(FromApply(*d, running));
        ApplyHoldRule(r, o);
        return renderer->Render(ViewModel(r));
      }
    }
  }
  // An interrupt of the command must not stop a replacement half way.
  auto a = binaryupdate::Apply(ctx::Context::Background(), req);
  if (!a.ok()) return Exit(1, a.error());
  return renderer->Render(ViewModel(finish(FromApply(*a, running))));
}

// Builds the help text and the machine-readable contract. None of it steers the command, so a
// change to the modes or exit codes in Run has to be repeated here.
help::HelpSpec Spec() {
  help::HelpSpec s;
  s.Details =
      "Check the signed Zolvane binary update manifest from the configured release registry. "
      "Manual CLI apply requires --yes. Desktop auto-update is opt-in only and is controlled by "
      "`updates.enabled` in ~/.zolvane/config.yaml. When the available release crosses a major "
      "version and no checkpoint holds the running release's state, the check (without --yes) and "
      "--dry-run recommend `zv backups checkpoint` first (JSON: checkpoint_advice); it is advice "
      "only.";
  s.Examples = {"zv self-update --check", "zv self-update --changelog", "zv self-update --yes",
                "zv self-update --beta --yes"};
  s.Effects =
      "Check mode is read-only. Package-manager-owned binaries report the manager-native upgrade "
      "command. --enable-auto-update/--disable-auto-update writes ~/.zolvane/config.yaml. Apply "
      "mode downloads verified artifacts into ~/.zolvane/cache/binaries and replaces the CLI "
      "binary only after all required bytes verify. Desktop updates are staged atomically and "
      "require restart/handoff.";
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "network, verification, staging, or replacement error"},
      {2, "invalid flags"},
  };
  help::AgentContract a;
  a.Mutates = true;
  a.Preview = "default";
  a.Network = "conditional";
  a.LongRunning = false;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  // These kinds must match the names that the two view models pass to WrapJSON.
  a.OutputKinds = {"self_update", "self_update.changelog"};
  s.Agent = a;
  return s;
}

}  // namespace

// Makes sure that a failure carries an actual error before the code is attached: CommandError(1,
// {}) becomes "self-update failed" with exit code 1.
Error CommandError(int code, Error err) {
  if (!err) err = Error::New("self-update failed");
  return err.WithExitCode(code);
}

// Builds the command with an injectable executable path and manager detector, which allows a
// caller to replace the detection step.
std::unique_ptr<Command> NewCmdWith(const std::string& version, const std::string& executable_path,
                                    binaryupdate::InstallManagerDetector detector) {
  // A version that is empty or all spaces becomes "dev". Trimming serves the test alone; any other
  // version is passed on unchanged.
  const std::string running = strutil::TrimSpace(version).empty() ? "dev" : version;
  auto cmd = std::make_unique<Command>("self-update", "Check or apply signed Zolvane binary updates");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.Bool("check", "", false, "Check for a binary update without applying it");
  fs.Bool("dry-run", "", false, "Verify and plan the update without mutating disk");
  fs.Bool("include-desktop", "", false, "Require matching CLI and desktop artifacts for this platform");
  fs.Bool("enable-auto-update", "", false, "Opt in to desktop auto-update checks and staged apply");
  fs.Bool("disable-auto-update", "", false, "Opt out of desktop auto-update");
  fs.Bool("changelog", "", false,
          "Print the verified release changelog without checking or applying updates");
  fs.StringSlice("target", "", {},
                 "When using --changelog, filter target: all, cli, app, kits, torvik, or velcana");
  fs.String("kit", "", "", "When using --changelog, filter one public kit: torvik or velcana");
  fs.String("channel", "", "",
            "Binary update channel (dev, beta, stable; default updates.channel, else this build's "
            "channel, else stable)");
  fs.Bool("beta", "", false, "Shorthand for --channel beta");
  fs.String("registry-url", "", "",
            "Binary update registry root (default $ZOLVANE_BINARY_UPDATE_URL or release domain)");
  fs.String("version", "", "", "Resolve a specific binary version instead of the channel pointer");
  // Everything is captured by value because the lambda is stored in the command and runs after
  // this function has returned. The flag names must match the registrations above, since value_or
  // turns a failed lookup into a default without any error.
  cmd->Run = [running, executable_path, detector](Command& c, const std::vector<std::string>&) -> Error {
    const cmdtree::FlagSet& f = c.Flags();
    Options o;
    o.channel = f.GetString("channel").value_or("");
    const bool beta = f.GetBool("beta").value_or(false);
    // Combines --beta with --channel into one channel name; a combination it refuses is a usage
    // failure with code 2.
    auto resolved = flags::ResolveBetaChannel(beta, o.channel, f.Changed("channel"));
    if (!resolved.ok()) return Exit(2, resolved.error());
    o.channel = *resolved;
    // Changed, rather than a non-empty value, decides here, so --channel counts as explicit
    // whatever text it was given.
    o.channelExplicit = f.Changed("channel") || beta;
    o.registryURL = f.GetString("registry-url").value_or("");
    o.version = f.GetString("version").value_or("");
    o.check = f.GetBool("check").value_or(false);
    o.dryRun = f.GetBool("dry-run").value_or(false);
    o.includeDesktop = f.GetBool("include-desktop").value_or(false);
    o.enableAutoUpdate = f.GetBool("enable-auto-update").value_or(false);
    o.disableAutoUpdate = f.GetBool("disable-auto-update").value_or(false);
    o.changelog = f.GetBool("changelog").value_or(false);
    o.changelogTargets = f.GetStringSlice("target").value_or(std::vector<std::string>{});
    o.changelogKit = f.GetString("kit").value_or("");
    o.executablePath = executable_path;
    o.managerDetector = detector;
    return Run(c, running, std::move(o));
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

// The regular entry point. The empty detector selects the built-in detection in Run, and the empty
// path is passed on to it unchanged.
std::unique_ptr<Command> NewCmd(const cmdtree::Metadata& meta) {
  return NewCmdWith(meta.Version, "", {});
}

}  // namespace zv::selfupdatecmd
