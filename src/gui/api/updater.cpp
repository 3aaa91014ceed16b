/*
 * Checks for, configures and applies updates of the command-line program and the desktop app
 * together, on behalf of the page. A check reads the settings, finds the `zv` to replace, probes
 * its version and asks the update library, turning early failures into a document with a reason.
 * Enabling auto-update stores the path of that `zv`, and applying relies on the stored path, so
 * enabling has to come first. A rollback journal can mark or block both check and apply. The
 * outside steps are function members that options may replace.
 */
#include "gui/api/updater.h"

#include <utf8proc.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "gui/api/desktoplog.h"
#include "gui/api/releases.h"
#include "install/installtxn/lifecycle.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/backups/rollback_journal.h"
#include "state/binaryupdate/channel.h"
#include "state/binaryupdate/document.h"
#include "state/config/config.h"
#include "state/versions/versions.h"

namespace zv::api {

namespace {

void Debug(Logger* log, std::string_view what, const Error& err) {
  if (log != nullptr) log->Debug(fmt::format("{} error={}", what, err.Message()));
}

// Removes one leading lower-case v, so "v1.4.0" and "1.4.0" compare as equal; "vv1" would become
// "v1".
std::string StripV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::string FormatTime(const binaryupdate::TimePoint& t) {
  // An unset time becomes an empty string, which Opt then leaves out of the document.
  if (!t.set) return "";
  return versions::FormatUTC(versions::Clock::time_point(
      std::chrono::duration_cast<versions::Clock::duration>(
          std::chrono::nanoseconds(t.UnixNanos()))));
}

// Drops the key for an empty value, so the page sees a missing field instead of an empty string.
void Opt(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

// The answer when a check cannot reach the update library: the reason is a fixed code for the
// page, while the underlying error goes to the debug log.
UpdateInfoDTO Fallback(const std::string& version, std::string reason, bool auto_update) {
  UpdateInfoDTO d;
  d.Status = "unknown";
  d.Reason = std::move(reason);
  d.CurrentVersion = version;
  d.AutoUpdate = auto_update;
  return d;
}

// A refusal is a successful call whose document carries the message, so the page gets text to show
// instead of a failed method.
UpdateApplyResultDTO Refusal(std::string message) {
  UpdateApplyResultDTO d;
  d.Status = "unknown";
  d.Message = std::move(message);
  return d;
}

// The channel checked and installed: the stored preference when it names
// one, else the build's, else stable.
Result<std::string> HostCLIChannel(const config::Config& cfg, const std::string& version) {
  ZV_ASSIGN_OR_RETURN(binaryupdate::ChannelChoice c,
                      binaryupdate::ResolveCLIChannel("", false, cfg.Updates.Channel, version));
  return c.channel;
}

// A configured path by the update-target rules (its base name must be zv).
Result<std::string> ResolveDesktopCLIPath(const std::string& configured) {
  return binaryupdate::ResolveCLIUpdateTarget(configured);
}

// Gives the program's path only when its base name is exactly the desktop app's. When the same
// code runs inside another program, such as `zv` itself, the result is empty, so that program is
// not taken for the desktop app.
std::string RunningDesktop() {
  Result<std::string> exe = binaryupdate::RunningExecutable();
  if (!exe.ok()) return "";
  const std::string base = pathx::Base(*exe);
  const std::string want = binaryupdate::PlatformOS() == "windows" ? "zv-gui.exe" : "zv-gui";
  return base == want ? *exe : "";
}

CLIDiscovery DefaultDiscovery(const std::string& expected, bool verify,
                              std::chrono::milliseconds limit) {
  CLIDiscovery d;
  d.LookPath = [](const std::string& name) { return procx::LookPath(name); };
  d.UserHome = env::UserHome();
  d.OS = binaryupdate::PlatformOS();
  d.Expected = expected;
  // Without verify the Verify member stays empty, and discovery then takes the first candidate
  // that resolves, without running it.
  if (verify) {
    d.Verify = [limit](const std::string& path, const std::string& want) -> Error {
      // The true argument accepts a different but valid version, because an older `zv` is just
      // what an update is meant to replace.
      Result<std::string> v = DesktopCLIVersion(path, want, true, limit);
      return v.ok() ? Error() : v.error();
    };
  }
  return d;
}

}  // namespace

// ---- documents -----------------------------------------------------------------

json::Value UpdateInfoDTO::ToJSON() const {
  json::Object o;
  o.Set("available", Available);
  o.Set("status", Status);
  Opt(o, "reason", Reason);
  o.Set("currentVersion", CurrentVersion);
  Opt(o, "latestVersion", LatestVersion);
  Opt(o, "channel", Channel);
  Opt(o, "releaseUrl", ReleaseURL);
  Opt(o, "publishedAt", PublishedAt);
  o.Set("source", Source);
  o.Set("autoUpdate", AutoUpdate);
  o.Set("canApply", CanApply);
  Opt(o, "installManager", InstallManager);
  Opt(o, "upgradeCommand", UpgradeCommand);
  // Written only when set, so a missing key means that no hold is known.
  if (RollbackHold) o.Set("rollbackHold", true);
  return json::Value(std::move(o));
}

json::Value AutoUpdateSettingsDTO::ToJSON() const {
  json::Object o;
  o.Set("enabled", Enabled);
  o.Set("channel", Channel);
  Opt(o, "registryUrl", RegistryURL);
  if (RollbackHold) o.Set("rollbackHold", true);
  return json::Value(std::move(o));
}

// A missing or null field keeps its default, a field of the wrong type is refused, and unknown
// keys are ignored. A rollbackHold sent back by the page is not read, as the hold comes from the
// journal.
Result<AutoUpdateSettingsDTO> AutoUpdateSettingsDTO::FromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("updater: settings must be an object");
  AutoUpdateSettingsDTO d;
  if (const json::Value* e = v.Get("enabled"); e != nullptr && !e->is_null()) {
    if (!e->is_bool()) return Error::New("updater: settings.enabled must be a boolean");
    d.Enabled = e->as_bool();
  }
  // Pairs each key with the field it fills, so both strings share the same checks and the error
  // can name the key.
  for (auto [key, out] : {std::pair{"channel", &d.Channel}, {"registryUrl", &d.RegistryURL}}) {
    const json::Value* m = v.Get(key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return Errorf("updater: settings.{} must be a string", key);
    *out = m->as_string();
  }
  return d;
}

Result<UpdateApplyRequestDTO> UpdateApplyRequestDTO::FromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("updater: apply request must be an object");
  UpdateApplyRequestDTO d;
  if (const json::Value* e = v.Get("includeDesktop"); e != nullptr && !e->is_null()) {
    if (!e->is_bool()) return Error::New("updater: includeDesktop must be a boolean");
    d.IncludeDesktop = e->as_bool();
  }
  // A missing version leaves the field empty; the text itself is checked later, when the update is
  // applied.
  if (const json::Value* e = v.Get("version"); e != nullptr && !e->is_null()) {
    if (!e->is_string()) return Error::New("updater: version must be a string");
    d.Version = e->as_string();
  }
  return d;
}

json::Value UpdateApplyResultDTO::ToJSON() const {
  json::Object o;
  o.Set("status", Status);
  Opt(o, "version", Version);
  o.Set("applied", Applied);
  o.Set("restartRequired", RestartRequired);
  Opt(o, "message", Message);
  Opt(o, "stagingDir", StagingDir);
  Opt(o, "pendingPath", PendingPath);
  if (!UpdatedPaths.empty()) {
    json::Array a;
    for (const std::string& p : UpdatedPaths) a.emplace_back(p);
    o.Set("updatedPaths", json::Value(std::move(a)));
  }
  Opt(o, "installManager", InstallManager);
  Opt(o, "upgradeCommand", UpgradeCommand);
  return json::Value(std::move(o));
}

// ---- the CLI to update ---------------------------------------------------------------

std::string SanitizeVersionOutputForError(std::string_view out) {
  // Both helpers answer false past the end of the text, so the scans below can look ahead without
  // their own bounds checks.
  auto digit = [&](size_t i) { return i < out.size() && out[i] >= '0' && out[i] <= '9'; };
  auto suffix_char = [&](size_t i) {
    if (i >= out.size()) return false;
    const char c = out[i];
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
  };
  // The leftmost match of v?\d{1,4}(\.\d{1,4}){2}(-[0-9A-Za-z.]{1,32})?.
  for (size_t start = 0; start < out.size(); ++start) {
    // Tries a match at each position in turn. In "zv version v1.22.3-beta.1" the attempts at the
    // first two v's fail for want of a digit, and the third gives "v1.22.3-beta.1". A group takes
    // at most four digits, so "12345.1.2" fails at its first digit and matches from the second as
    // "2345.1.2".
    size_t i = start;
    if (out[i] == 'v') ++i;
    bool ok = true;
    for (int group = 0; group < 3 && ok; ++group) {
      size_t n = 0;
      while (n < 4 && digit(i + n)) ++n;
      if (n == 0) ok = false;
      i += n;
      // Inner groups need their dot next; the last one may stop anywhere.
      if (ok && group < 2) {
        if (i < out.size() && out[i] == '.') {
          ++i;
        } else {
          ok = false;
        }
      }
    }
    if (!ok) continue;
    // The suffix needs at least one allowed character after the dash, so "1.2.3-" yields "1.2.3"
    // without the dash.
    if (i < out.size() && out[i] == '-' && suffix_char(i + 1)) {
      size_t n = 0;
      while (n < 32 && suffix_char(i + 1 + n)) ++n;
      i += 1 + n;
    }
    return std::string(out.substr(start, i - start));
  }
  // With no version in the text, up to 128 bytes of its printable characters are kept instead, so
  // that an error message stays short and on one line.
  std::string kept;
  std::string_view rest = out;
  while (!rest.empty() && kept.size() < 128) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(rest, &cp);
    // Nothing could be decoded, so one byte is skipped; without that step the loop would not
    // advance.
    if (n == 0) {
      rest.remove_prefix(1);
      continue;
    }
    rest.remove_prefix(n);
    // Drops unassigned, control, format, surrogate and private-use characters and the line and
    // paragraph separators. Ordinary spaces stay, but a newline is a control character, so "a",
    // newline, "b" becomes "ab". The continue belongs to the while loop, not to the switch.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
      case UTF8PROC_CATEGORY_CN:
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_ZL:
      case UTF8PROC_CATEGORY_ZP:
        continue;
      default:
        break;
    }
    // A character that would pass the limit ends the loop, so it is left out whole rather than cut
    // in the middle.
    if (kept.size() + n > 128) break;
    strutil::AppendRune(&kept, cp);
  }
  std::string trimmed(strutil::TrimSpace(kept));
  return trimmed.empty() ? "unrecognized output" : trimmed;
}

Result<std::string> DesktopCLIVersion(const std::string& path, const std::string& expected,
                                      bool accept_other_valid, std::chrono::milliseconds limit) {
  // Without a real version to compare with, nothing is run and the result is an empty string.
  // Callers must read that as success with the version unknown.
  if (expected.empty() || expected == "dev") return std::string();
  ctx::Cancellable c = ctx::WithTimeout(ctx::Context::Background(), limit);
  binaryupdate::CLIVersionProbe p = binaryupdate::ReadCLIVersion(c.ctx, path, limit);
  c.cancel();
  // Output without a version is not treated as a failed run: it falls through to the last error,
  // which quotes what the program printed.
  if (!p.error.ok() && !Is(p.error, binaryupdate::ErrNoCLIVersionInOutput())) {
    if (p.timed_out)
      return Errorf("verify zv CLI version at {}: timed out running --version: {}", path, p.error);
    return Errorf("verify zv CLI version at {}: {}", path, p.error);
  }
  if (p.error.ok()) {
    // The comparison ignores a leading v, but the version is returned as the program reported it.
    // With accept_other_valid, a `zv` at 1.3.0 also passes for an app at 1.4.0, provided both
    // texts are valid versions.
    if (StripV(p.version) == StripV(expected)) return p.version;
    if (accept_other_valid && versioncmp::IsValid(p.version) && versioncmp::IsValid(expected))
      return p.version;
  }
  return Error::New(fmt::format("zv CLI at {} reports version {}, desktop app expects {}", path,
                                SanitizeVersionOutputForError(p.output), expected));
}

// Tries PATH first, then the user's .local/bin, then on darwin the two usual install folders, and
// returns the first candidate that resolves and passes Verify. One that fails is noted, and the
// search goes on.
Result<std::string> DiscoverCLIExecutable(const CLIDiscovery& d) {
  std::vector<std::string> candidates;
  if (d.LookPath) {
    if (Result<std::string> found = d.LookPath("zv"); found.ok()) candidates.push_back(*found);
  }
  if (!strutil::TrimSpace(d.UserHome).empty())
    candidates.push_back(pathx::Join({d.UserHome, ".local", "bin", "zv"}));
  if (d.OS == "darwin") {
    candidates.emplace_back("/opt/homebrew/bin/zv");
    candidates.emplace_back("/usr/local/bin/zv");
  }
  if (candidates.empty())
    return Error::New(
        "zv CLI not found: no PATH entry and no home directory to check standard install "
        "locations");
  // Holds both cleaned and resolved paths, so a file reached under two names is tried once.
  std::set<std::string> seen;
  std::vector<std::string> failures;
  for (const std::string& candidate : candidates) {
    const std::string cleaned = pathx::Clean(candidate);
    if (!seen.insert(cleaned).second) continue;
    // An unconfigured path: the update-target rules without the name test.
    Result<std::string> resolved = binaryupdate::ResolveCLIUpdateTarget(
        "", [cleaned]() -> Result<std::string> { return cleaned; });
    if (!resolved.ok()) {
      failures.push_back(fmt::format("{}: {}", candidate, resolved.error().Message()));
      continue;
    }
    // The cleaned path was inserted just above, so inserting an equal resolved path would always
    // fail and skip a good candidate; hence the inequality test. If /a/zv resolves to /b/zv, a
    // later candidate /b/zv is skipped as already seen.
    if (*resolved != cleaned && !seen.insert(*resolved).second) continue;
    seen.insert(*resolved);
    if (d.Verify) {
      if (Error err = d.Verify(*resolved, d.Expected); !err.ok()) {
        failures.push_back(fmt::format("{}: {}", *resolved, err.Message()));
        continue;
      }
    }
    return *resolved;
  }
  // The count is of failures, not of candidates, so skipped duplicates are not included.
  return Error::New(fmt::format("zv CLI not found in a usable state; checked {} location(s): {}",
                                failures.size(), strutil::Join(failures, "; ")));
}

Result<std::string> PersistHostCLIChannel(std::string_view value) {
  const std::string trimmed(strutil::TrimSpace(value));
  // A blank choice is stored as stable, while an unknown name is an error, so a mistyped channel
  // is not silently replaced.
  if (trimmed.empty()) return std::string("stable");
  std::string c = config::NormalizeReleaseChannel(trimmed);
  if (!c.empty()) return c;
  return Error::New(fmt::format(
      "unsupported release channel: {} cannot be stored; use stable or beta", strutil::Quote(trimmed)));
}

// ---- the object --------------------------------------------------------------------

UpdaterAPI::UpdaterAPI(Logger* log, std::string home, std::string version,
                       std::vector<UpdaterOption> options) {
  f_.Log = log;
  f_.ZolvaneHome = std::move(home);
  f_.CurrentVersion = std::move(version);
  f_.ManagerDetector = [](const ctx::Context& c, const std::string& exe) {
    return binaryupdate::DetectInstallManager(c, exe);
  };
  f_.Check = [](const ctx::Context& c, const binaryupdate::CheckOptions& o) {
    return binaryupdate::Check(c, o);
  };
  f_.Apply = [](const ctx::Context& c, const binaryupdate::ApplyOptions& o) {
    return binaryupdate::Apply(c, o);
  };
  f_.DesktopExecutable = RunningDesktop;
  // Options run after the defaults are in place and may replace them; empty ones are skipped.
  // Check, Apply and ManagerDetector are later called without a test, so a replacement must be
  // callable. DesktopExecutable may be emptied, which stands for no desktop path.
  for (const UpdaterOption& opt : options) {
    if (opt) opt(f_);
  }
}

std::shared_ptr<UpdaterAPI> NewUpdaterAPI(Logger* log, std::string home, std::string version,
                                          std::vector<UpdaterOption> options) {
  return std::make_shared<UpdaterAPI>(log, std::move(home), std::move(version),
                                      std::move(options));
}

RollbackHeldState UpdaterAPI::RollbackHeld() const {
  Result<std::optional<backups::RollbackJournal>> j = backups::ReadRollbackJournal();
  RollbackHeldState s;
  if (!j.ok() || !j->has_value()) return s;
  s.Held = true;
  s.InProgress = (*j)->Status == "in_progress";
  return s;
}

// Has no error result: unreadable settings fall back to a default config, and an unresolved target
// or channel gives a document with a reason. The caller adds the rollback state.
UpdateInfoDTO UpdaterAPI::CheckWithoutHold() const {
  const std::string& version = f_.CurrentVersion;
  config::Config cfg;
  Result<std::string> path = config::ConfigPathForZolvaneHome(f_.ZolvaneHome);
  Result<config::Config> loaded = path.ok() ? config::LoadConfig(*path) : path.error();
  if (loaded.ok()) {
    cfg = std::move(*loaded);
  } else {
    Debug(f_.Log, "updater: read settings failed", loaded.error());
  }

  // A placeholder, since one of the three branches below always overwrites it. A configured path
  // comes first, then the injected finder, then discovery.
  Result<std::string> cli = Error::New("");
  if (!strutil::TrimSpace(cfg.Updates.CLIPath).empty()) {
    cli = ResolveDesktopCLIPath(cfg.Updates.CLIPath);
  } else if (f_.ExecutablePath) {
    cli = binaryupdate::ResolveCLIUpdateTarget("", f_.ExecutablePath);
  } else {
    // Discovery does not verify here, because the version is probed below and a failed probe
    // should not end the check.
    cli = DiscoverCLIExecutable(DefaultDiscovery(version, false, f_.ProbeLimit));
  }
  if (!cli.ok()) {
    Debug(f_.Log, "updater: resolve update target failed", cli.error());
    return Fallback(version, "cli_target_unresolved", cfg.Updates.Enabled);
  }

  Result<std::string> channel = HostCLIChannel(cfg, version);
  if (!channel.ok()) {
    Debug(f_.Log, "updater: resolve channel failed", channel.error());
    return Fallback(version, "unsupported_channel", false);
  }

  // Stays empty when the probe fails, and the check still runs. Applying is stricter and refuses
  // in that case.
  std::string installed;
  if (Result<std::string> v = DesktopCLIVersion(*cli, version, true, f_.ProbeLimit); v.ok()) {
    installed = *v;
  } else {
    Debug(f_.Log, "updater: read CLI version failed", v.error());
  }

  binaryupdate::CheckOptions o;
  o.CurrentVersion = version;
  o.Channel = *channel;
  o.BaseURL = backups::UnpinnedRegistryURL(cfg.Updates.RegistryURL);
  // Both kinds are required because applying refuses to update the command-line program alone.
  o.RequiredKinds = {"cli", "gui"};
  o.ExecutablePath = *cli;
  o.DesktopExecutable = f_.DesktopExecutable ? f_.DesktopExecutable() : "";
  o.InstalledCLIVersion = installed;
  o.ManagerDetector = f_.ManagerDetector;
  binaryupdate::CheckResult r = f_.Check(ctx::Context::Background(), o);

  UpdateInfoDTO d;
  d.Available = r.Available;
  d.Status = r.Status;
  d.Reason = r.Reason;
  d.CurrentVersion = r.CurrentVersion.empty() ? version : r.CurrentVersion;
  d.LatestVersion = r.LatestVersion;
  d.Channel = r.Channel;
  d.PublishedAt = FormatTime(r.PublishedAt);
  d.AutoUpdate = cfg.Updates.Enabled;
  d.CanApply = r.CanApply;
  d.InstallManager = r.Manager.ID;
  d.UpgradeCommand = r.Manager.UpgradeCommand;
  return d;
}

UpdateInfoDTO UpdaterAPI::CheckForUpdate() const {
  UpdateInfoDTO d = CheckWithoutHold();
  RollbackHeldState hold = RollbackHeld();
  d.RollbackHold = hold.Held;
  // An unfinished rollback overrides whatever the check decided, replacing its reason too. A
  // finished one only sets the flag and leaves CanApply as it was.
  if (hold.InProgress) {
    d.CanApply = false;
    d.Reason = "rollback_in_progress";
  }
  return d;
}

// Unlike the check, this returns a settings error to the caller, so the page does not show
// defaults as if they had been stored.
Result<AutoUpdateSettingsDTO> UpdaterAPI::GetAutoUpdateSettings() const {
  ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(f_.ZolvaneHome));
  ZV_ASSIGN_OR_RETURN(config::Config cfg, config::LoadConfig(path));
  AutoUpdateSettingsDTO d;
  d.Enabled = cfg.Updates.Enabled;
  d.Channel = config::NormalizeReleaseChannel(cfg.Updates.Channel);
  // An empty or unrecognised stored channel is shown as stable; the config file is not changed by
  // reading it.
  if (d.Channel.empty()) d.Channel = "stable";
  d.RegistryURL = cfg.Updates.RegistryURL;
  d.RollbackHold = RollbackHeld().Held;
  return d;
}

Result<AutoUpdateSettingsDTO> UpdaterAPI::SetAutoUpdateSettings(
    const AutoUpdateSettingsDTO& in) const {
  ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(f_.ZolvaneHome));
  // The channel is checked before the config is touched, so a bad name changes nothing.
  ZV_ASSIGN_OR_RETURN(std::string channel, PersistHostCLIChannel(in.Channel));
  Result<config::Config> saved = config::MutateConfig(path, [&](config::Config& c) -> Error {
    c.Updates.Enabled = in.Enabled;
    c.Updates.Channel = channel;
    c.Updates.RegistryURL = in.RegistryURL;
    // Switching off, or saving when a path is already stored, needs no search, so both work even
    // if `zv` is missing. A stored path is kept rather than searched for again.
    if (!in.Enabled || !strutil::TrimSpace(c.Updates.CLIPath).empty()) return {};
    // The `zv` this desktop will replace, found and probed under the lock
    // so two windows cannot store different ones.
    Result<std::string> found =
        f_.ExecutablePath
            ? f_.ExecutablePath()
            : DiscoverCLIExecutable(DefaultDiscovery(f_.CurrentVersion, true, f_.ProbeLimit));
    if (!found.ok())
      return Errorf("enable desktop auto-update after installing zv: {}", found.error());
    // The found path must also pass the rules for configured paths, because later checks and
    // updates will read it back as one.
    ZV_ASSIGN_OR_RETURN(std::string resolved, ResolveDesktopCLIPath(*found));
    // Probes the resolved path itself: an injected finder has not verified anything, and this is
    // the file that will be replaced.
    Result<std::string> v = DesktopCLIVersion(resolved, f_.CurrentVersion, true, f_.ProbeLimit);
    if (!v.ok()) return v.error();
    c.Updates.CLIPath = resolved;
    return {};
  });
  if (!saved.ok()) return saved.error();
  // The answer is built from the saved config rather than the input, so the page sees what was
  // really stored, such as "stable" for a blank channel.
  AutoUpdateSettingsDTO d;
  d.Enabled = saved->Updates.Enabled;
  d.Channel = config::NormalizeReleaseChannel(saved->Updates.Channel);
  if (d.Channel.empty()) d.Channel = "stable";
  d.RegistryURL = saved->Updates.RegistryURL;
  d.RollbackHold = RollbackHeld().Held;
  return d;
}

Result<UpdateApplyResultDTO> UpdaterAPI::ApplyUpdate(const UpdateApplyRequestDTO& req) const {
  // The false marks a request made by the user, which may proceed with auto-update off or under a
  // finished rollback hold only as far as the checks for that flag allow.
  return ApplyDesktopUpdate(req.IncludeDesktop, req.Version, false);
}

Result<UpdateApplyResultDTO> UpdaterAPI::ApplyDesktopUpdate(bool include_desktop,
                                                            const std::string& version,
                                                            bool from_recovery) const {
  // Checks run from cheap to costly: the request first, then the lifecycle lock, then settings,
  // journal, path, manager and version. Conditions found here come back as refusals, while
  // failures to locate or load the config, or from the apply step itself, are returned as errors.
  if (!include_desktop) return Refusal("desktop updates must include both CLI and GUI artifacts");
  Result<std::string> pinned = binaryupdate::NormalizePinnedVersion(version);
  if (!pinned.ok()) return Refusal(pinned.error().Message());
  ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(f_.ZolvaneHome));

  Logger* log = f_.Log;
  Result<installtxn::ReleaseFunc> lock = installtxn::AcquireKitLifecycleLock(
      ctx::Context::Background(), f_.ZolvaneHome, [log](const std::string& notice) {
        if (log != nullptr) log->Warning("updater: " + notice);
      });
  if (!lock.ok()) return Refusal(lock.error().Message());
  // Released on every way out, an exception's included.
  struct Unlock {
    installtxn::ReleaseFunc Release;
    ~Unlock() {
      if (Release) Release();
    }
  } unlock{*lock};

  // Settings and journal are read after the lock is taken, so the decisions below rest on the
  // state found while holding it, not on what was there before a wait.
  ZV_ASSIGN_OR_RETURN(config::Config cfg, config::LoadConfig(path));
  if (!cfg.Updates.Enabled && !from_recovery)
    return Refusal("auto-update is disabled; enable it before applying desktop updates");

  Result<std::optional<backups::RollbackJournal>> journal = backups::ReadRollbackJournal();
  const bool held = journal.ok() && journal->has_value();
  std::string checkpoint;
  if (held) {
    // A rollback still in progress refuses any caller. A finished one refuses recovery but lets
    // the user's own update continue, and its checkpoint is kept for releasing the hold at the
    // end.
    if ((*journal)->Status == "in_progress")
      return Refusal(
          "a rollback to v2 is still in progress; finish it with `zv rollback --to v2` before "
          "updating");
    if (from_recovery)
      return Refusal(
          "a rollback to v2 holds this installation off automatic updates; update Zolvane from "
          "Settings to release it");
    checkpoint = (*journal)->CheckpointID;
  }

  // No search happens here: only the path stored when auto-update was enabled is updated, so the
  // target cannot change between enabling and applying.
  if (strutil::TrimSpace(cfg.Updates.CLIPath).empty())
    return Refusal(
        "auto-update CLI path is not configured; enable auto-update again from the desktop app");
  Result<std::string> cli = ResolveDesktopCLIPath(cfg.Updates.CLIPath);
  if (!cli.ok()) return Refusal(cli.error().Message());

  Result<binaryupdate::InstallManager> manager =
      f_.ManagerDetector(ctx::Context::Background(), *cli);
  if (!manager.ok()) return Refusal(fmt::format("detect install manager: {}", manager.error().Message()));
  // A copy owned by an install manager is not replaced from here; the page gets the manager's own
  // upgrade command instead.
  if (!manager->ID.empty()) {
    UpdateApplyResultDTO d;
    d.Status = "managed-install";
    d.Message = binaryupdate::ManagedMessage(*manager);
    d.InstallManager = manager->ID;
    d.UpgradeCommand = manager->UpgradeCommand;
    return d;
  }

  Result<std::string> installed = DesktopCLIVersion(*cli, f_.CurrentVersion, true, f_.ProbeLimit);
  if (!installed.ok()) return Refusal(installed.error().Message());
  Result<std::string> channel = HostCLIChannel(cfg, f_.CurrentVersion);
  if (!channel.ok()) return Refusal(channel.error().Message());

  binaryupdate::ApplyOptions o;
  o.CurrentVersion = f_.CurrentVersion;
  o.Channel = *channel;
  o.ExpectedVersion = *pinned;
  o.AllowDowngrade = false;
  o.BaseURL = backups::UnpinnedRegistryURL(cfg.Updates.RegistryURL);
  o.ZolvaneHome = f_.ZolvaneHome;
  o.ExecutablePath = *cli;
  const binaryupdate::InstallManager found = *manager;
  // The manager was already detected above, so the apply step is handed that same answer. It
  // neither repeats the detection nor reaches a different result.
  o.ManagerDetector = [found](const ctx::Context&, const std::string&) {
    return Result<binaryupdate::InstallManager>(found);
  };
  o.IncludeDesktop = true;
  o.DesktopExecutable = f_.DesktopExecutable ? f_.DesktopExecutable() : "";
  o.InstalledCLIVersion = *installed;
  ZV_ASSIGN_OR_RETURN(binaryupdate::ApplyResult r, f_.Apply(ctx::Context::Background(), o));

  UpdateApplyResultDTO d;
  d.Status = r.Status;
  d.Version = r.Version;
  d.Applied = r.Applied;
  d.RestartRequired = r.RestartRequired;
  d.Message = r.Message;
  d.StagingDir = r.StagingDir;
  d.PendingPath = r.PendingPath;
  d.UpdatedPaths = r.UpdatedPaths;
  d.InstallManager = r.Manager.ID;
  d.UpgradeCommand = r.Manager.UpgradeCommand;
  // The hold is released only if one was found, the update was applied or awaits a restart, and
  // the resulting version is one that the hold covers. A run that changed nothing leaves it in
  // place.
  if (held && (r.Applied || r.RestartRequired) && binarylifecycle::HeldByRollback(r.Version)) {
    // A failed release does not undo the update: Status and Applied stay as they are, and only the
    // message changes to tell the user how to lift the hold.
    if (Error err = binarylifecycle::ReleaseRollbackHold(f_.ZolvaneHome, checkpoint); !err.ok()) {
      if (log != nullptr)
        log->Warning(fmt::format("updater: release rollback hold failed error={}", err.Message()));
      d.Message = fmt::format(
          "the update was applied, but the v2 rollback hold could not be released ({}); "
          "automatic updates stay off v3 until `zv update --ssot --yes` releases it",
          err.Message());
    }
  }
  return d;
}

// ---- binding ------------------------------------------------------------------------

std::shared_ptr<BoundObject> BindUpdaterAPI(std::shared_ptr<UpdaterAPI> api) {
  // Each method turns JSON into a typed request, calls the object and turns the result back. The
  // lambdas share ownership of it, so it lives as long as they do.
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "UpdaterAPI";
  obj->Methods["CheckForUpdate"] = [api](const json::Array&) -> Result<json::Value> {
    return api->CheckForUpdate().ToJSON();
  };
  obj->Methods["GetAutoUpdateSettings"] = [api](const json::Array&) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(AutoUpdateSettingsDTO d, api->GetAutoUpdateSettings());
    return d.ToJSON();
  };
  obj->Methods["SetAutoUpdateSettings"] = [api](const json::Array& args) -> Result<json::Value> {
    // The test must come before args[0] is read, since the page may call with no arguments.
    if (args.empty()) return Error::New("updater: settings are required");
    ZV_ASSIGN_OR_RETURN(AutoUpdateSettingsDTO in, AutoUpdateSettingsDTO::FromJSON(args[0]));
    ZV_ASSIGN_OR_RETURN(AutoUpdateSettingsDTO d, api->SetAutoUpdateSettings(in));
    return d.ToJSON();
  };
  obj->Methods["ApplyUpdate"] = [api](const json::Array& args) -> Result<json::Value> {
    if (args.empty()) return Error::New("updater: apply request is required");
    ZV_ASSIGN_OR_RETURN(UpdateApplyRequestDTO req, UpdateApplyRequestDTO::FromJSON(args[0]));
    ZV_ASSIGN_OR_RETURN(UpdateApplyResultDTO d, api->ApplyUpdate(req));
    return d.ToJSON();
  };
  // The release catalogue's methods join the same bound object, so the page reaches them under the
  // same type name.
  AddReleaseCatalogMethods(*obj, api);
  return obj;
}

}  // namespace zv::api
