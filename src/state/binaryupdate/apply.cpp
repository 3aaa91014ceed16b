/*
 * Carries out one update attempt, filling a single ApplyResult that is returned as soon as the
 * outcome is known. Local refusals come first (switch, install manager, unversioned build), then
 * the manifest is resolved and compared with the expected, current and installed versions. Only a
 * release that passes is downloaded, read back from disk, checked and unpacked. The new executable
 * then replaces the target directly or goes through ApplyStaged. The digest of the old executable,
 * taken before the release is resolved, travels along to the in-place replacements.
 */
#include "state/binaryupdate/apply.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/tempdir.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/binaryupdate/check.h"
#include "state/binaryupdate/client.h"
#include "state/binaryupdate/extract.h"
#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/replace.h"

namespace zv::binaryupdate {

namespace {

// Formerly isReleaseVersion.
bool IsReleaseVersion(std::string_view v) { return !versioncmp::IsDev(v) && versioncmp::IsValid(v); }

// Unlike its namesake in check.cpp this does not trim, so a caller that may hold surrounding
// spaces trims first.
std::string StripV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

// Downloads each artifact into <staging>/downloads/<name>, verified.
// Formerly stageArtifacts.
Error StageArtifacts(const ctx::Context& ctx, const Client& client, const std::string& staging,
                     const std::vector<Artifact>& artifacts) {
  const std::string downloads = pathx::Join({staging, "downloads"});
  if (Error e = fsutil::MkdirAll(downloads, 0700)) return Errorf("binaryupdate: mkdir staging: {}", e);
  for (const Artifact& a : artifacts) {
    // The first failure ends the loop; artifacts already downloaded stay in the staging folder.
    auto r = client.DownloadToFile(ctx, a, pathx::Join({downloads, a.Name}));
    if (!r.ok()) return r.error();
  }
  return {};
}

// Removes a dry-run folder: its downloads, then the folders.
void RemoveDryRun(const std::string& dir) {
  // The files go before the folder that holds them, and the root handle is closed before its own
  // folder is removed. Failures are dropped because the caller is a destructor and cannot report
  // them.
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return;
  if (auto entries = root->ReadDir("downloads"); entries.ok()) {
    for (const fsutil::DirEntry& e : *entries) (void)root->Remove("downloads/" + e.name);
  }
  (void)root->Remove("downloads");
  (void)root->Close();
  (void)fsutil::RemoveTempDir(dir);
}

// Owns the dry-run folder. An empty path means there is nothing to remove, which covers a
// temporary folder that could not be created.
struct DryRunFolder {
  std::string path;
  ~DryRunFolder() {
    if (!path.empty()) RemoveDryRun(path);
  }
};

// A staged file read back is checked again against the manifest before
// anything of it is installed.
Error CheckStaged(const std::string& bytes, const Artifact& a) {
  // Size is compared first, so a truncated file is refused without hashing it.
  if (static_cast<int64_t>(bytes.size()) != a.Size || Sha256Hex(bytes) != a.SHA256)
    return Errorf("{}: staged sha256 mismatch for {}", ErrInvalidArtifact(), a.Name);
  return {};
}

// The desktop executable of the release, read back and checked.
Result<std::string> StagedGUIBytes(const std::string& staging, const std::vector<Artifact>& selected) {
  for (const Artifact& a : selected) {
    if (a.Kind != "gui") continue;
    auto bytes = fsutil::ReadFile(pathx::Join({staging, "downloads", a.Name}));
    if (!bytes.ok()) return Errorf("{}: staged GUI artifact missing", ErrInvalidArtifact());
    ZV_TRY_STATUS(CheckStaged(*bytes, a));
    ZV_ASSIGN_OR_RETURN(ExtractedExecutable exe, ExtractGUIBinary(*bytes, a));
    return std::move(exe.bytes);
  }
  // Without a gui artifact the result is an empty string, not an error. Apply never gets here that
  // way, because with IncludeDesktop it has already refused a manifest that lacks one.
  return std::string();
}

// The update through the staged hand-off: paired with the desktop app,
// in place when asked for on Windows, otherwise the CLI alone.
Result<ApplyResult> ApplyStaged(const ctx::Context& ctx, const ApplyOptions& opts,
                                const std::string& target, const std::string& preimage,
                                const Manifest& m, const std::vector<Artifact>& selected,
                                const ExtractedExecutable& exe, ApplyResult res) {
  // The desktop case comes first, so AllowInPlaceWindows has no effect when the desktop app is
  // included.
  if (opts.IncludeDesktop) {
    ZV_ASSIGN_OR_RETURN(std::string gui, StagedGUIBytes(res.StagingDir, selected));
    return StageWindowsDesktopUpdate(opts.ZolvaneHome, target, opts.DesktopExecutable, selected, m,
                                     exe.bytes, gui, res, opts.HandoffLauncher);
  }
  // The platform is tested again because StagedHandoff can lead here on other systems, where the
  // Windows replacement must not run.
  if (opts.AllowInPlaceWindows && PlatformOS() == "windows") {
    ZV_TRY_STATUS(ReplaceWindowsExecutable(ctx, target, preimage, exe.bytes, exe.perm));
    res.Applied = true;
    res.UpdatedPaths = {target};
    res.Message = "CLI updated";
    return res;
  }
  return StageWindowsCLIUpdate(opts.ZolvaneHome, target, selected, opts.HandoffLauncher, m,
                               exe.bytes, res);
}

}  // namespace

std::string ManagedMessage(const InstallManager& m) {
  return "This zv binary is managed by " + m.Name + "; run `" + m.UpgradeCommand + "` instead.";
}

Result<ApplyResult> Apply(const ctx::Context& ctx, const ApplyOptions& opts) {
  ApplyResult res;
  // 1. The switch comes before everything, so it holds without a home.
  if (env::Get("ZV_UPDATER_DISABLED") == "1") {
    res.Status = "current";
    res.Message = "updater disabled";
    return res;
  }
  if (opts.ZolvaneHome.empty()) return Error::New("binaryupdate: zolvane home is required");
  // Everything after this works on the resolved target, not on the path the caller gave: manager
  // detection, the pre-image and the replacement.
  auto target = ResolveCLIUpdateTarget(opts.ExecutablePath);
  if (!target.ok()) return Errorf("binaryupdate: resolve update target: {}", target.error());
  auto manager = opts.ManagerDetector ? opts.ManagerDetector(ctx, *target)
                                      : DetectInstallManager(ctx, *target);
  if (!manager.ok()) return Errorf("binaryupdate: detect install manager: {}", manager.error());
  if (!manager->ID.empty()) {
    // Asks the channel whether the managed copy is behind before sending the user to the manager.
    // With 2.4.0 installed, an offered 2.5.0 gives "managed-install" and an offered 2.4.0 gives
    // "current". A failed lookup is returned as an error.
    if (opts.ResolveManagedCurrent && IsReleaseVersion(opts.CurrentVersion)) {
      Client c = NewClient(opts.BaseURL);
      c.CurrentVersion = opts.CurrentVersion;
      ZV_ASSIGN_OR_RETURN(Manifest m, c.Resolve(ctx, NormalizeChannel(opts.Channel), opts.Version));
      res.Version = m.Version;
      if (versioncmp::Compare(m.Version, opts.CurrentVersion) > 0) {
        res.Status = "managed-install";
        res.Manager = *manager;
        res.Message = ManagedMessage(*manager);
      } else {
        res.Status = "current";
        res.Message = "already current";
      }
      return res;
    }
    // Without that lookup the manager message is given whether or not a newer release exists.
    res.Status = "managed-install";
    res.Manager = *manager;
    res.Message = ManagedMessage(*manager);
    return res;
  }
  // This follows the manager check, so a managed build without a release version still gets the
  // manager's message.
  if (!IsReleaseVersion(opts.CurrentVersion)) {
    res.Status = "current";
    res.Message = "builds without a release version do not self-update";
    return res;
  }
  // The desktop app is updated by the staged hand-off only.
  const bool staged = PlatformOS() == "windows" || opts.StagedHandoff;
  if (opts.IncludeDesktop && !staged)
    return Error::New(
        fmt::format("binaryupdate: desktop auto-update is not supported on {}", PlatformOS()));
  // The pre-image, before any network access: the replacement refuses a
  // target that changed meanwhile.
  auto before = fsutil::ReadFile(*target);
  if (!before.ok()) return Errorf("binaryupdate: capture target preimage: {}", before.error());
  const std::string preimage = Sha256Hex(*before);

  Client client = NewClient(opts.BaseURL);
  client.CurrentVersion = opts.CurrentVersion;
  // ExpectedVersion guards what a channel offers, while Version names the release outright, so the
  // two cannot be combined.
  if (!opts.ExpectedVersion.empty() && !opts.Version.empty())
    return Error::New("binaryupdate: ExpectedVersion and Version are mutually exclusive");
  // Going back needs a named release, so a channel that starts offering an older version cannot
  // cause a downgrade by itself. A Version of blanks counts as missing.
  if (opts.AllowDowngrade && strutil::TrimSpace(opts.Version).empty())
    return Error::New("binaryupdate: AllowDowngrade requires an explicit Version");
  const std::string channel = NormalizeChannel(opts.Channel);
  // "cli" must stay first: SelectArtifacts keeps the order of the kinds, and selected.front() is
  // later taken as the CLI artifact.
  std::vector<std::string> kinds = {"cli"};
  if (opts.IncludeDesktop) kinds.push_back("gui");
  ZV_ASSIGN_OR_RETURN(Manifest m, client.Resolve(ctx, channel, opts.Version));
  const std::string label = "the " + channel + " channel";

  const std::string expected = StripV(opts.ExpectedVersion);
  // If the user was shown v2.5.0 and the manifest now says 2.6.0, the attempt ends as "unknown"
  // before any artifact is downloaded.
  if (!expected.empty() && expected != m.Version) {
    res.Status = "unknown";
    res.Version = m.Version;
    res.Message = fmt::format(
        "the release changed since the last check (v{} was shown, {} now offers v{}); check again",
        expected, label, m.Version);
    return res;
  }
  std::vector<std::string> missing;
  std::vector<Artifact> selected = SelectArtifacts(m, kinds, &missing);
  if (!missing.empty())
    return Errorf("{}: missing required {} artifact for {}/{}", ErrInvalidManifest(),
                  strutil::Join(missing, ","), PlatformOS(), PlatformArch());

  // True only for a strictly older release, and it skips the acceptance test below, including the
  // comparison with the installed CLI. Naming the version already installed is no downgrade, so it
  // ends as "already current".
  const bool downgrade =
      opts.AllowDowngrade && versioncmp::Compare(m.Version, opts.CurrentVersion) < 0;
  if (!downgrade &&
      !DesktopCohortAcceptable(m.Version, opts.CurrentVersion, opts.InstalledCLIVersion)) {
    res.Status = "current";
    res.Version = m.Version;
    const std::string cli = StripV(strutil::TrimSpace(opts.InstalledCLIVersion));
    // The acceptance test fails for two reasons and the message tells them apart. With the app at
    // 2.3.0 and the CLI at 2.5.0, an offered 2.4.0 is newer than the app but would fall behind the
    // CLI.
    res.Message = CohortOlderThanCLI(m.Version, cli)
                      ? fmt::format("no desktop update: {} is v{}, older than the installed zv "
                                    "CLI v{}",
                                    label, m.Version, cli)
                      : "already current";
    return res;
  }
  // The status stays "update-available" even after a successful replacement; Applied is what tells
  // the two apart.
  res.Status = "update-available";
  res.Version = m.Version;
  res.StagingDir = pathx::Join({opts.ZolvaneHome, "cache", "binaries", m.Version});

  if (opts.DryRun) {
    // Declared before the folder is made, so a failed download also removes it on return.
    DryRunFolder dry;
    auto dir = fsutil::MakeTempDir("zv-update-dryrun-");
    if (!dir.ok()) return Errorf("binaryupdate: create dry-run staging: {}", dir.error());
    dry.path = *dir;
    ZV_TRY_STATUS(StageArtifacts(ctx, client, dry.path, selected));
    // The path set above names the cache folder, which a dry run never creates, so it is not
    // reported.
    res.StagingDir.clear();
    res.Message = "update verified; dry-run did not mutate disk";
    return res;
  }
  ZV_TRY_STATUS(StageArtifacts(ctx, client, res.StagingDir, selected));
  const Artifact& cli = selected.front();
  auto staged_cli = fsutil::ReadFile(pathx::Join({res.StagingDir, "downloads", cli.Name}));
  if (!staged_cli.ok()) return Errorf("{}: staged CLI artifact missing", ErrInvalidArtifact());
  // The staged file is read back, so it is checked again against the
  // manifest before anything of it is installed.
  if (Error e = CheckStaged(*staged_cli, cli)) return e;
  ZV_ASSIGN_OR_RETURN(ExtractedExecutable exe, ExtractCLIBinary(*staged_cli, cli));
  if (staged) return ApplyStaged(ctx, opts, *target, preimage, m, selected, exe, res);
  // The pre-image digest goes along so that a target changed since it was read is not overwritten.
  ZV_TRY_STATUS(ReplaceExecutable(ctx, *target, preimage, exe));
  res.Applied = true;
  res.UpdatedPaths = {*target};
  res.Message = "CLI updated";
  return res;
}

}  // namespace zv::binaryupdate
