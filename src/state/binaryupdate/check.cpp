/*
 * Decides whether a newer release exists for this platform and reads the version of an installed
 * CLI. Check starts from "current" and returns early with another status or a reason as each test
 * settles the matter: install manager, current version, manifest, artifacts, then version order.
 * SelectArtifacts and the version comparisons are shared with Apply, so both judge a release
 * alike. ReadCLIVersion runs the executable and leaves the reading of its output to
 * ParseCLIVersionOutput.
 */
#include "state/binaryupdate/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/binaryupdate/client.h"

namespace zv::binaryupdate {

const Error& ErrDesktopCohortUnavailable() {
  static const Error e = Error::Sentinel("binaryupdate: macOS desktop cohort pointer unavailable");
  return e;
}

const Error& ErrNoCLIVersionInOutput() {
  static const Error e = Error::Sentinel("binaryupdate: --version output names no zv version");
  return e;
}

namespace {

std::string StripV(std::string_view v) {
  v = strutil::TrimSpace(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// "MAJOR.MINOR.PATCH[-pre][+build]" with the pre-release and build made of
// letters, digits, dots and hyphens.
bool ReleaseVersionShape(std::string_view v) {
  // The index moves through the text once and must end exactly at its end. "1.2.0-rc.1+5" passes,
  // while "1.2" fails for want of a third number.
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    if (part < 2) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  // A part whose lead character is absent is fine, but a lead with nothing after it is not, so
  // "1.2.3-" is refused. The pre-release stops at "+", which leaves the build part for the second
  // call.
  auto ident = [&](char lead) {
    if (i >= v.size() || v[i] != lead) return true;
    ++i;
    const size_t start = i;
    while (i < v.size() && (std::isalnum(static_cast<unsigned char>(v[i])) || v[i] == '.' || v[i] == '-')) ++i;
    return i > start;
  };
  if (!ident('-')) return false;
  if (!ident('+')) return false;
  return i == v.size();
}

}  // namespace

std::vector<Artifact> SelectArtifacts(const Manifest& m, const std::vector<std::string>& kinds,
                                      std::vector<std::string>* missing) {
  const std::string os = PlatformOS(), arch = PlatformArch();
  std::vector<Artifact> out;
  // Results follow the order of kinds, not of the manifest, and a caller may rely on that. Missing
  // kinds are appended without clearing the list, so it should start empty.
  for (const std::string& kind : kinds) {
    auto it = std::find_if(m.Artifacts.begin(), m.Artifacts.end(), [&](const Artifact& a) {
      return a.Kind == kind && a.OS == os && a.Arch == arch;
    });
    if (it == m.Artifacts.end()) {
      missing->push_back(kind);
    } else {
      out.push_back(*it);
    }
  }
  return out;
}

bool CohortOlderThanCLI(std::string_view release, std::string_view installed_cli) {
  const std::string cli = StripV(installed_cli);
  // An empty or invalid CLI version never holds a release back. Release 2.4.0 is older than CLI
  // "v2.5.0"; an equal version is not.
  return versioncmp::IsValid(cli) && versioncmp::Compare(release, cli) < 0;
}

bool DesktopCohortAcceptable(std::string_view release, std::string_view current,
                             std::string_view installed_cli) {
  if (versioncmp::Compare(release, current) <= 0) return false;
  return !CohortOlderThanCLI(release, installed_cli);
}

bool UsesDesktopCohortPointer(std::string_view channel, std::string_view pinned,
                              std::string_view root, const std::vector<std::string>& kinds,
                              std::string_view os) {
  // All conditions must hold. A beta check for the gui on darwin without a pin qualifies, while a
  // pinned version, a root ending in ".json" or the stable channel each rule it out.
  return os == "darwin" && Contains(kinds, "gui") && strutil::TrimSpace(pinned).empty() &&
         !strutil::HasSuffix(root, ".json") && NormalizeChannel(channel) != "stable";
}

Error DesktopBuildUnavailableError(std::string_view release) {
  return Errorf(
      "{}: missing required gui artifact for {}/{}: v{} has no macOS desktop build; the desktop "
      "app and the zv CLI were not changed; `zv self-update` without --include-desktop still "
      "updates the CLI",
      ErrInvalidManifest(), PlatformOS(), PlatformArch(), StripV(release));
}

CheckResult Check(const ctx::Context& ctx, const CheckOptions& opts) {
  CheckResult r;
  r.Status = "current";
  r.CurrentVersion = opts.CurrentVersion;
  // Detection is skipped when neither a path nor a detector is given. It comes before the switch
  // below, so a managed install is reported as such even with the updater disabled.
  if (!opts.ExecutablePath.empty() || opts.ManagerDetector) {
    auto m = opts.ManagerDetector ? opts.ManagerDetector(ctx, opts.ExecutablePath)
                                  : DetectInstallManager(ctx, opts.ExecutablePath);
    if (!m.ok()) {
      r.Status = "unknown";
      r.Reason = "install_manager_unverified";
      r.Detail = m.error().Message();
      return r;
    }
    if (!m->ID.empty()) {
      r.Status = "managed-install";
      r.Manager = *m;
      return r;
    }
  }
  // Returns the "current" set at the start, without contacting the release server.
  if (env::Get("ZV_UPDATER_DISABLED") == "1" || versioncmp::IsDev(opts.CurrentVersion)) return r;
  if (!versioncmp::IsValid(opts.CurrentVersion)) {
    r.Status = "unknown";
    r.Reason = "invalid_current_version";
    return r;
  }
  Client client = NewClient(opts.BaseURL);
  client.CurrentVersion = opts.CurrentVersion;
  const std::string channel = NormalizeChannel(opts.Channel);
  const std::vector<std::string> kinds =
      opts.RequiredKinds.empty() ? std::vector<std::string>{"cli"} : opts.RequiredKinds;
  auto manifest =
      UsesDesktopCohortPointer(channel, opts.Version, client.BaseURL, kinds, PlatformOS())
          ? client.ResolveDesktopCohort(ctx, channel)
          : client.Resolve(ctx, channel, opts.Version);
  if (!manifest.ok()) {
    r.Status = "unknown";
    // A signature failure is kept apart from every other failure, so that a caller can tell bad
    // release documents from an unreachable server.
    r.Reason = errors::Is(manifest.error(), ErrSignatureVerification())
                   ? "release_signature_invalid"
                   : "release_check_unavailable";
    r.Detail = manifest.error().Message();
    return r;
  }
  r.LatestVersion = manifest->Version;
  r.Channel = manifest->Channel;
  r.PublishedAt = manifest->CreatedAt;
  std::vector<Artifact> chosen = SelectArtifacts(*manifest, kinds, &r.MissingKinds);
  // A macOS pre-release that lacks only the desktop build is an expected case: the status stays
  // "current" with a reason, and the latest version is already filled in. If the CLI is missing as
  // well, the next test makes it "unknown".
  if (PlatformOS() == "darwin" && !versioncmp::Prerelease(manifest->Version).empty() &&
      r.MissingKinds == std::vector<std::string>{"gui"}) {
    r.Reason = "desktop_build_unavailable";
    return r;
  }
  if (!r.MissingKinds.empty()) {
    r.Status = "unknown";
    r.Reason = "missing_required_artifact";
    return r;
  }
  const bool acceptable =
      DesktopCohortAcceptable(manifest->Version, opts.CurrentVersion, opts.InstalledCLIVersion);
  r.Available = acceptable;
  r.Status = acceptable ? "update-available" : "current";
  // Filled even when the release is not acceptable, so a caller must go by Available and not by
  // this list.
  r.Artifacts = chosen;
  // The desktop target rule outside Windows: a non-empty regular file.
  r.CanApply = acceptable && !chosen.empty() &&
               (!Contains(kinds, "gui") || !strutil::TrimSpace(opts.DesktopExecutable).empty());
  return r;
}

bool ParseCLIVersionOutput(std::string_view output, std::string* version) {
  for (const std::string& line : strutil::Split(output, "\n")) {
    std::vector<std::string> w = strutil::Fields(line);
    // Reduces the longer form to the shorter: "zv version v2.4.0" becomes "zv v2.4.0" and yields
    // "2.4.0". Lines of any other form are passed over, so text printed before the version does no
    // harm.
    if (w.size() == 3 && w[1] == "version") w = {w[0], w[2]};
    if (w.size() != 2 || w[0] != "zv") continue;
    std::string v = w[1];
    if (!v.empty() && v[0] == 'v') v.erase(0, 1);
    // "dev" is accepted by name because it has no numbers to check. Otherwise both tests must
    // pass, and version is left untouched when no line qualifies.
    if (v == "dev" || (ReleaseVersionShape(v) && versioncmp::IsValid(v))) {
      *version = v;
      return true;
    }
  }
  return false;
}

CLIVersionProbe ReadCLIVersion(const ctx::Context& ctx, const std::string& path,
                               std::chrono::milliseconds limit) {
  CLIVersionProbe p;
  procx::RunSpec spec;
  spec.program = path;
  spec.args = {"--version"};
  spec.timeout = limit;
  // Only standard output is searched, so warnings on standard error cannot be taken for the
  // version.
  spec.discard_stderr = true;
  auto out = procx::Run(ctx, spec);
  if (!out.ok()) {
    p.error = out.error();
    return p;
  }
  // Copied before the exit status is looked at, so a failed or timed-out run still carries what it
  // printed. A run that returned an error above has no output to give.
  p.output = out->out;
  p.timed_out = out->timed_out;
  if (!out->ok()) {
    p.error = Error::New(fmt::format("{}: {}", path, procx::DescribeExit(*out, limit)));
    return p;
  }
  if (!ParseCLIVersionOutput(p.output, &p.version)) p.error = ErrNoCLIVersionInOutput();
  return p;
}

}  // namespace zv::binaryupdate
