/*
 * Decides whether the running zv may go on with a kit command, and updates and restarts it when it
 * may not. The probe and the gate share CommonStart, which loads the settings, refuses while a
 * Windows replacement is pending and builds the printable rerun command. Both then resolve a
 * channel and call the apply hook: the probe only as a dry run, the gate for real unless a
 * rollback hold or a skip rule answers first. After an applied update the gate checks the new
 * version against the requirement before it hands the unredacted arguments to the reexec hook.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "state/binarylifecycle/advice.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"
#include "platform/registryurl/registryurl.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/autoupdate/trigger.h"
#include "state/backups/rollback_journal.h"
#include "state/binaryupdate/channel.h"
#include "state/binaryupdate/client.h"
#include "state/binaryupdate/handoff.h"
#include "state/config/config.h"

extern char** environ;

namespace zv::binarylifecycle {

namespace {

// Used for the message text only; whether updates are off is decided by autoupdate::Disabled.
constexpr std::string_view kNoAutoUpdate = "ZV_NO_AUTO_UPDATE";
constexpr std::string_view kHoldText =
    "this home was rolled back to v2, so automatic and lifecycle updates stay off v3; run `zv "
    "update --ssot` to return to v3, or pin a release with `zv self-update --version <version>`";

// Wraps ErrLifecycleHardGate so that callers can recognise a refusal by matching the error instead
// of its text.
Error HardGate(std::string text) {
  return Error::Wrapping(std::move(text), {binaryupdate::ErrLifecycleHardGate()}).WithUserFixable(true);
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

struct Settings {
  std::string home;
  config::Config cfg;
};

// The home comes from the options, then from the product's home variable, then from .zolvane under
// the user's home; it fails only when none of them gives a path or the config cannot be loaded.
Result<Settings> LifecycleSettings(const binaryupdate::LifecycleOptions& o) {
  Settings s;
  s.home = o.Home;
  if (strutil::TrimSpace(s.home).empty()) s.home = env::Get(env::kProductHomeVar);
  if (s.home.empty()) {
    const std::string user = env::UserHome();
    if (user.empty())
      return Errorf("lifecycle CLI update: resolve home: {}",
                    Error::New("user home directory is unknown"));
    s.home = user + "/.zolvane";
  }
  ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(s.home));
  ZV_ASSIGN_OR_RETURN(s.cfg, config::LoadConfig(path));
  return s;
}

// A blank requirement gives false here, so both callers deal with blank themselves before they
// trust the answer.
bool MeetsRequiredVersion(const std::string& candidate, const std::string& required) {
  return !strutil::TrimSpace(required).empty() && versioncmp::IsValid(candidate) &&
         versioncmp::Compare(candidate, required) >= 0;
}

bool IsRelease(const std::string& v) { return !versioncmp::IsDev(v) && versioncmp::IsValid(v); }

// True when there is nothing to enforce: no requirement, or a running build that is not a release.
// Otherwise the candidate decides: with 3.0.0 running and 3.2.0 required, candidate 3.1.0 fails
// and 3.2.0 passes. Passing current as the candidate asks whether the running version is already
// enough.
bool LifecycleRequirementSatisfied(const std::string& current, const std::string& candidate,
                                   const std::string& required) {
  if (!strutil::TrimSpace(required).empty() && IsRelease(current))
    return MeetsRequiredVersion(candidate, required);
  return true;
}

// Lets a kit-only run finish without asking the registry. A development build never counts as met
// here; SkipImplicitCliUpdate handles it in the gate.
bool KitOnlyMinimumAlreadyMet(const binaryupdate::LifecycleOptions& o) {
  if (o.Mode != "kit-only" || strutil::TrimSpace(o.CurrentVersion).empty() ||
      !IsRelease(o.CurrentVersion))
    return false;
  return strutil::TrimSpace(o.RequiredVersion).empty() ||
         MeetsRequiredVersion(o.CurrentVersion, o.RequiredVersion);
}

std::string FirstNonBlank(const std::string& a, const std::string& b) {
  return strutil::TrimSpace(a).empty() ? b : a;
}

// POSIX single quotes around an argument that needs quoting; a quote
// inside is closed, escaped and reopened, so nothing in it expands.
std::string QuoteLifecycleRerunArg(const std::string& a) {
  static constexpr std::string_view kSpecial = " \t\r\n\"'`&<>()@^|%!;=,$\\*?[]{}~#";
  // An empty argument must be quoted too, or it would vanish from the pasted command. The argument
  // it's becomes 'it'\''s'.
  if (!a.empty() && a.find_first_of(kSpecial) == std::string::npos) return a;
  return "'" + strutil::ReplaceAll(a, "'", "'\\''") + "'";
}

// Works on its own copy, because the caller's arguments must keep the user information for the
// real rerun; only the printed text loses it. Both --registry-url X and --registry-url=X are
// covered.
std::vector<std::string> WithoutRegistryUserinfo(std::vector<std::string> args) {
  constexpr std::string_view kFlag = "--registry-url";
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& a = args[i];
    if (a == kFlag) {
      if (i + 1 < args.size()) args[i + 1] = registryurl::StripUserinfo(args[i + 1]);
      // Steps over the value, so that a value is never read as a flag itself.
      ++i;
    } else if (strutil::HasPrefix(a, std::string(kFlag) + "=")) {
      a = std::string(kFlag) + "=" + registryurl::StripUserinfo(a.substr(kFlag.size() + 1));
    }
  }
  return args;
}

// Shared by the whole process; the atomic exchange lets one caller print the notice even when
// several arrive together.
std::atomic<bool> g_dev_notice_printed{false};

// What both entry points need after the common start: args is the raw command line to execute,
// rerun the quoted and redacted form of it, fit only for messages.
struct Resolved {
  Settings settings;
  std::string rerun;
  std::vector<std::string> args;
};

// The common start of the probe and the gate; sets *done when the running
// version already meets a kit-only requirement.
Result<Resolved> CommonStart(const binaryupdate::LifecycleOptions& o, bool* done) {
  Resolved r;
  ZV_ASSIGN_OR_RETURN(r.settings, LifecycleSettings(o));
  auto pending = LifecycleHooksSlot().windowsReplacementPending(r.settings.home, o.ExecutablePath);
  if (!pending.ok())
    return Errorf("lifecycle CLI update: inspect Windows replacement: {}", pending.error());
  r.args = o.Args.empty() ? procx::OwnArgs() : o.Args;
  r.rerun = LifecycleRerunCommand(r.args);
  // Tested before the version check, so a run is refused during a pending replacement even if the
  // running version already meets the requirement.
  if (*pending)
    return HardGate(fmt::format(
        "lifecycle CLI update is still replacing zv on Windows; wait for completion, then re-run "
        "`{}`",
        r.rerun));
  *done = KitOnlyMinimumAlreadyMet(o);
  return r;
}

// An explicit registry URL wins; the configured one first goes through UnpinnedRegistryURL, so
// that a rollback's pin does not choose where updates come from.
std::string ReleaseRoot(const binaryupdate::LifecycleOptions& o, const config::Config& cfg) {
  const std::string given(strutil::TrimSpace(o.RegistryURL));
  if (!given.empty()) return given;
  return std::string(strutil::TrimSpace(backups::UnpinnedRegistryURL(cfg.Updates.RegistryURL)));
}

binaryupdate::ApplyOptions ApplyRequest(const binaryupdate::LifecycleOptions& o, const Resolved& r,
                                        const std::string& channel) {
  binaryupdate::ApplyOptions a;
  a.CurrentVersion = o.CurrentVersion;
  a.Channel = channel;
  a.BaseURL = ReleaseRoot(o, r.settings.cfg);
  a.ZolvaneHome = r.settings.home;
  a.ExecutablePath = o.ExecutablePath;
  a.ResolveManagedCurrent = true;
  return a;
}

// Serves advice text only, so a channel that cannot be resolved becomes stable instead of an
// error.
std::string DefaultChannel(const binaryupdate::LifecycleOptions& o, const config::Config& cfg) {
  auto c = ResolveLifecycleChannel("", cfg.Updates.Channel, o.CurrentVersion);
  return c.ok() ? *c : "stable";
}

Result<binaryupdate::InstallManager> AdviceManager(const ctx::Context& ctx,
                                                   const binaryupdate::LifecycleOptions& o) {
  return LifecycleHooksSlot().detectInstallManager(ctx, o.ExecutablePath);
}

// The channel advice appended to a still-too-old version, or "".
std::string LifecycleChannelAdvice(const ctx::Context& ctx, const binaryupdate::LifecycleOptions& o,
                                   const Resolved& r, const std::string& channel,
                                   const std::string& installed_raw) {
  // The raw version may be blank when the updater reported none; that blank is kept, since it
  // means unknown and leads to the hedged FallbackNote instead of a firm claim about the newest
  // release.
  const std::string installed(strutil::TrimSpace(installed_raw));
  if (!versioncmp::IsValid(installed) && env::Get("ZV_UPDATER_DISABLED") == "1")
    return fmt::format(
        "; ZV_UPDATER_DISABLED=1 turns the updater off, so unset it, then re-run `{}`", r.rerun);
  auto m = AdviceManager(ctx, o);
  if (!m.ok()) return {};
  if (m->ID.empty()) {
    auto advice = AdviseSelfUpdate(o.RequiredVersion, channel,
                                                    DefaultChannel(o, r.settings.cfg), installed);
    if (!versioncmp::IsValid(installed))
      return FallbackNote(advice, o.RequiredVersion);
    // A different channel is named only if the advice moved away from the one in use; when they
    // match, switching would not help and nothing is added.
    if (strutil::ToLower(strutil::TrimSpace(advice.published_channel)) !=
        strutil::ToLower(strutil::TrimSpace(channel)))
      return fmt::format(
          "; the newest {} release is {}, and zv >= {} is published on the {} channel: run `{}`, "
          "then re-run `{}`",
          channel, installed, o.RequiredVersion, advice.published_channel, advice.command, r.rerun);
    return {};
  }
  if (m->UpgradeCommand.empty()) return {};
  return fmt::format("; {} manages this zv and does not provide it yet: run `{}` once it does, "
                     "then re-run `{}`",
                     m->Name.empty() ? m->ID : m->Name, m->UpgradeCommand, r.rerun);
}

// Kit-only skips: a development build (notice once per process), and
// ZV_NO_AUTO_UPDATE (a hard gate naming the command to run).
std::optional<Error> SkipImplicitCliUpdate(const ctx::Context& ctx,
                                           const binaryupdate::LifecycleOptions& o,
                                           const Resolved& r) {
  // Three outcomes: nullopt lets the gate go on to the update, an empty Error ends the gate
  // successfully without one, and a hard gate refuses. The gate returns the last two as they are.
  const std::string current(strutil::TrimSpace(o.CurrentVersion));
  if (versioncmp::IsDev(current) || !versioncmp::IsValid(current)) {
    if (!g_dev_notice_printed.exchange(true)) {
      io::Writer& w = o.Stderr != nullptr ? *o.Stderr : io::Stderr();
      (void)w.Write(fmt::format(
          "zv: {} is a development build without a release version; skipping the automatic CLI "
          "update\n",
          current.empty() ? "unversioned" : current));
    }
    return Error();
  }
  autoupdate::Getenv getenv;
  if (o.Getenv) getenv = [&](const std::string& k) { return o.Getenv(k); };
  if (!autoupdate::Disabled(getenv)) return std::nullopt;
  const std::string def = DefaultChannel(o, r.settings.cfg);
  auto in_use = ResolveLifecycleChannel(o.Channel, r.settings.cfg.Updates.Channel, o.CurrentVersion);
  // Nothing has been fetched at this point, so the installed version is passed as empty; a
  // prerelease requirement on another channel then yields an alternative and not a switched
  // command.
  auto advice = AdviseSelfUpdate(o.RequiredVersion, in_use.ok() ? *in_use : def,
                                                  def, "");
  std::string command = advice.command;
  std::string note = FallbackNote(advice, o.RequiredVersion);
  // A package manager's own command replaces the self-update advice, and the note goes with it
  // because it speaks of channels.
  if (auto m = AdviceManager(ctx, o); m.ok() && !m->ID.empty() && !m->UpgradeCommand.empty()) {
    command = m->UpgradeCommand;
    note.clear();
  }
  return HardGate(fmt::format(
      "lifecycle CLI update: this kit needs zv >= {}, but zv {} is running and {} is set, so zv "
      "was not updated automatically; run `{}` or unset {}, then re-run `{}`{}",
      o.RequiredVersion, current, kNoAutoUpdate, command, kNoAutoUpdate, r.rerun, note));
}

}  // namespace

// One mutable set of hooks for the process, built on first use; an assignment through the returned
// reference affects every later probe and gate.
LifecycleHooks& LifecycleHooksSlot() {
  static LifecycleHooks h{
      binaryupdate::Apply,
      [](const ctx::Context& ctx, const std::string& exe) -> Result<binaryupdate::InstallManager> {
        ZV_ASSIGN_OR_RETURN(std::string target,
                            binaryupdate::ResolveCLIUpdateTargetForOS(exe, {}, "windows"));
        return binaryupdate::DetectInstallManager(ctx, target);
      },
      binaryupdate::WindowsCLIReplacementPending,
      ReexecLifecycleProcess,
  };
  return h;
}

std::string LifecycleRerunCommand(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  for (const std::string& a : WithoutRegistryUserinfo(args))
    quoted.push_back(QuoteLifecycleRerunArg(a));
  return strutil::Join(quoted, " ");
}

Result<std::string> ResolveLifecycleChannel(const std::string& channel,
                                            const std::string& configured,
                                            const std::string& running) {
  const std::string c(strutil::TrimSpace(channel));
  // The second argument tells the resolver whether a channel was really given, so a channel of
  // only spaces counts as not given.
  ZV_ASSIGN_OR_RETURN(binaryupdate::ChannelChoice choice,
                      binaryupdate::ResolveCLIChannel(c, !c.empty(), configured, running));
  return choice.channel;
}

Result<binaryupdate::LifecycleProbe> ProbeLifecycleCLI(const ctx::Context& ctx,
                                                       const binaryupdate::LifecycleOptions& o) {
  bool done = false;
  ZV_ASSIGN_OR_RETURN(Resolved r, CommonStart(o, &done));
  // The channel stays empty because this answer comes before one is resolved.
  if (done) return binaryupdate::LifecycleProbe{"current", o.CurrentVersion, ""};
  ZV_ASSIGN_OR_RETURN(std::string channel,
                      ResolveLifecycleChannel(o.Channel, r.settings.cfg.Updates.Channel,
                                              o.CurrentVersion));
  binaryupdate::ApplyOptions req = ApplyRequest(o, r, channel);
  req.DryRun = true;
  auto res = LifecycleHooksSlot().apply(ctx, req);
  if (!res.ok()) {
    // An error that permits offline fallback means no answer, not a failure, so the probe reports
    // indeterminate.
    if (binaryupdate::AllowsOfflineFallback(res.error()))
      return binaryupdate::LifecycleProbe{"indeterminate", "", channel};
    return Errorf("lifecycle CLI update: {}", res.error());
  }
  if (res->Status == "managed-install")
    return HardGate(fmt::format("lifecycle CLI update blocked by {}; run `{}`, then re-run `{}`",
                                res->Manager.Name, res->Manager.UpgradeCommand, r.rerun));
  // A release kept off by the rollback hold is reported as current, so the caller sees no update
  // to start. This test must come before the plain update-available case.
  if (res->Status == "update-available" && HeldByRollback(res->Version))
    return binaryupdate::LifecycleProbe{"current", o.CurrentVersion, channel};
  if (res->Status == "update-available")
    return binaryupdate::LifecycleProbe{"update-available", res->Version, channel};
  if (res->Status == "current")
    return binaryupdate::LifecycleProbe{"current", FirstNonBlank(res->Version, o.CurrentVersion),
                                        channel};
  return binaryupdate::LifecycleProbe{"indeterminate", "", channel};
}

Error EnsureLifecycleCLI(const ctx::Context& ctx, const binaryupdate::LifecycleOptions& o) {
  bool done = false;
  ZV_ASSIGN_OR_RETURN(Resolved r, CommonStart(o, &done));
  if (done) return {};
  if (o.Mode == "kit-only") {
    if (auto skip = SkipImplicitCliUpdate(ctx, o, r)) return *skip;
  }
  ZV_ASSIGN_OR_RETURN(std::string channel,
                      ResolveLifecycleChannel(o.Channel, r.settings.cfg.Updates.Channel,
                                              o.CurrentVersion));
  binaryupdate::ApplyOptions req = ApplyRequest(o, r, channel);
  req.AllowInPlaceWindows = true;
  const std::string& current = o.CurrentVersion;
  // A Result needs a value from the start; this placeholder is replaced by the failed dry run
  // below or by the real apply.
  Result<binaryupdate::ApplyResult> res = Error::New("lifecycle CLI update: not run");
  bool ran = false;
  auto [held, hold_err] = RollbackHooksSlot().rollbackHoldActive();
  if (held && !hold_err) {
    // The offered version is known only after asking, so under a hold a dry run goes first and
    // nothing gets installed before the version is checked.
    binaryupdate::ApplyOptions dry = req;
    dry.DryRun = true;
    auto d = LifecycleHooksSlot().apply(ctx, dry);
    if (d.ok() && d->Status == "update-available" && HeldByRollback(d->Version)) {
      // The hold does not block a home whose running version suffices; it refuses only when the
      // kit needs more than what is running.
      if (LifecycleRequirementSatisfied(current, current, o.RequiredVersion)) return {};
      return HardGate(fmt::format("this kit needs zv >= {}, but {}", o.RequiredVersion, kHoldText));
    }
    if (!d.ok()) {
      // A failed dry run stands in for the real attempt, so it gets the same offline handling
      // below and no second request is made.
      res = d;
      ran = true;
    }
  }
  if (!ran) res = LifecycleHooksSlot().apply(ctx, req);
  if (!res.ok()) {
    // Going on offline takes all three: the caller allows it, the running version is enough, and
    // the error is of a kind that permits it.
    if (o.AllowOfflineFallback && LifecycleRequirementSatisfied(current, current, o.RequiredVersion) &&
        binaryupdate::AllowsOfflineFallback(res.error()))
      return {};
    return Errorf("lifecycle CLI update: {}", res.error());
  }
  if (res->Status == "managed-install")
    return HardGate(fmt::format("lifecycle CLI update blocked by {}; run `{}`, then re-run `{}`",
                                res->Manager.Name, res->Manager.UpgradeCommand, r.rerun));
  if (res->RestartRequired)
    return HardGate(fmt::format(
        "lifecycle CLI update staged; wait for replacement readiness, then re-run `{}`", r.rerun));
  if (res->Applied) {
    // The update is already in place here, but restarting would be pointless if, say, 3.1.0 was
    // installed and the kit needs 3.2.0.
    if (!LifecycleRequirementSatisfied(current, res->Version, o.RequiredVersion))
      return Errorf("lifecycle CLI update installed {}, which does not satisfy zv >= {}{}",
                    res->Version, o.RequiredVersion,
                    LifecycleChannelAdvice(ctx, o, r, channel, res->Version));
    std::string exe = o.ExecutablePath;
    // Without a path from the caller, the first path the updater replaced is the one to run.
    if (exe.empty() && !res->UpdatedPaths.empty()) exe = res->UpdatedPaths.front();
    if (exe.empty()) return Error::New("lifecycle CLI update: updated executable path is unavailable");
    std::vector<std::string> env = o.Env ? *o.Env : ProcessEnv();
    // This process is itself a rerun and has updated once more. If the running version is enough
    // it carries on, which prevents a chain of restarts; otherwise ReexecLifecycleProcess refuses
    // the marked environment and its error is reported below.
    if (HasReexecMarker(env) && LifecycleRequirementSatisfied(current, current, o.RequiredVersion))
      return {};
    if (Error e = LifecycleHooksSlot().reexec(ctx, exe, r.args, env))
      return Errorf("lifecycle CLI update cannot continue automatically: {}; re-run `{}`", e,
                    r.rerun);
    return {};
  }
  // A blank version in the result means the running one is judged: with 3.0.0 running and 3.1.0
  // required, that ends in the error below. The advice still gets the raw value, so it can tell
  // unknown from known.
  const std::string provided = FirstNonBlank(res->Version, current);
  if (!LifecycleRequirementSatisfied(current, provided, o.RequiredVersion))
    return Errorf("lifecycle CLI update did not provide zv >= {}{}", o.RequiredVersion,
                  LifecycleChannelAdvice(ctx, o, r, channel, res->Version));
  return {};
}

}  // namespace zv::binarylifecycle
