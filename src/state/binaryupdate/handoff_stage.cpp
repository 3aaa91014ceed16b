// Staging a hand-off transaction: candidates beside the targets, the
// pending state bound to the helper by the digest of its bytes on disk,
// and the helper launched. Staging never makes a backup and never touches
// the installed executables; every failure removes what it created.
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"
#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/handoff_internal.h"

namespace zv::binaryupdate {

namespace {

std::string StateChannel(const Manifest& m) {
  std::string c = strutil::ToLower(strutil::TrimSpace(m.Channel));
  return c.empty() ? "beta" : c;
}

PendingState BaseState(const Manifest& m, const std::vector<Artifact>& artifacts,
                       const ApplyResult& result) {
  PendingState s;
  s.Version = m.Version;
  s.Channel = StateChannel(m);
  s.CreatedAt = ActiveHandoffOS().now();
  s.Artifacts = artifacts;
  s.StagingDir = result.StagingDir;
  s.StagingPID = ActiveHandoffOS().currentPID();
  return s;
}

// Removes the candidates of a staging that did not finish.
struct Candidates {
  std::vector<std::string> paths;
  bool keep = false;
  ~Candidates() {
    if (keep) return;
    for (const std::string& p : paths) (void)RemoveFile(p);
  }
};

// Writes the state, reads it back and launches the helper bound to the
// bytes read back; the state is removed again when either fails.
Error WriteAndLaunch(const std::string& home, const std::string& state_path, const PendingState& s,
                     const std::string& source, const std::string& id,
                     const windowsHandoffLauncher& launcher) {
  auto written = WritePendingStatePath(state_path, s);
  if (!written.ok()) return written.error();
  auto bytes = fsutil::ReadFile(state_path);
  if (!bytes.ok()) {
    (void)RemoveFile(state_path);
    return Errorf("binaryupdate: read Windows update transaction: {}", bytes.error());
  }
  const std::string digest = digest::Sha256Hex(*bytes);
  const windowsHandoffLauncher& launch = launcher ? launcher : windowsHandoffLauncher(LaunchWindowsHandoff);
  auto helper = launch(home, source, ActiveHandoffOS().currentPID(), id, digest);
  if (!helper.ok()) {
    (void)RemoveFile(state_path);
    return Errorf("binaryupdate: launch Windows update handoff: {}", helper.error());
  }
  return {};
}

// Formerly `writeCandidate`.
Result<std::string> WriteUpdateCandidate(const std::string& dir, std::string_view bytes,
                                   std::string_view what) {
  const std::string create = fmt::format("binaryupdate: create Windows {}update candidate", what);
  const std::string write = fmt::format("binaryupdate: write Windows {}update candidate", what);
  const std::string sync = fmt::format("binaryupdate: sync Windows {}update candidate", what);
  const std::string close = fmt::format("binaryupdate: close Windows {}update candidate", what);
  ZV_ASSIGN_OR_RETURN(WrittenFile f, WriteExclusive(dir, kCandidatePrefix, ".exe", bytes, 0700,
                                                    {create, write, sync, close}));
  return f.path;
}

// Formerly fileExists.
bool FileExists(const std::string& path) {
  auto st = fsutil::LstatIfPresent(path);
  return st.ok() && st->has_value();
}

}  // namespace

std::string ResolveWindowsDesktopTarget(const std::string& desktop, std::string_view os) {
  if (strutil::TrimSpace(desktop).empty()) return "";
  auto abs = AbsolutePath(desktop);
  if (!abs.ok()) return "";
  if (!fsutil::EqualFoldWindowsName(pathx::Base(*abs), HandoffGUIName(os))) return "";
  auto st = fsutil::Stat(*abs);
  if (!st.ok() || !st->IsRegular() || st->size <= 0) return "";
  return *abs;
}

Result<ApplyResult> StageWindowsCLIUpdate(const std::string& home, const std::string& target,
                                          const std::vector<Artifact>& artifacts,
                                          const windowsHandoffLauncher& launcher,
                                          const Manifest& manifest, std::string_view cli_bytes,
                                          ApplyResult result) {
  ZV_ASSIGN_OR_RETURN(std::string id, NewWindowsTransactionID());
  const std::string state_path = WindowsStatePath(home, id);
  auto current = fsutil::ReadFile(target);
  if (!current.ok())
    return Errorf("binaryupdate: read current Windows executable: {}", current.error());
  Candidates made;
  ZV_ASSIGN_OR_RETURN(std::string candidate, WriteUpdateCandidate(pathx::Dir(target), cli_bytes, ""));
  made.paths.push_back(candidate);
  PendingState s = BaseState(manifest, artifacts, result);
  s.CurrentBinary = target;
  s.CurrentSHA256 = digest::Sha256Hex(*current);
  s.CandidatePath = candidate;
  s.CandidateSHA256 = digest::Sha256Hex(cli_bytes);
  s.BackupPath = WindowsCLIBackupPath(target, id);
  ZV_TRY_STATUS(WriteAndLaunch(home, state_path, s, target, id, launcher));
  made.keep = true;
  result.PendingPath = state_path;
  result.RestartRequired = true;
  result.Message = "CLI update staged; replacement will complete after this process exits";
  return result;
}

Result<ApplyResult> StageWindowsDesktopUpdate(
    const std::string& home, const std::string& cli_target_in,
    const std::string& desktop_executable, const std::vector<Artifact>& artifacts,
    const Manifest& manifest, const std::optional<std::string>& cli_bytes,
    const std::optional<std::string>& gui_bytes, ApplyResult result,
    const windowsHandoffLauncher& launcher) {
  const std::string gui_name = HandoffGUIName(ActiveHandoffOS().os);
  const std::string desktop = ResolveWindowsDesktopTarget(desktop_executable, ActiveHandoffOS().os);
  if (desktop.empty())
    return Error::New(fmt::format(
        "binaryupdate: Windows desktop auto-update requires an active {} desktop application; run "
        "the update from the Zolvane desktop app",
        gui_name));
  auto gui_current = fsutil::ReadFile(desktop);
  if (!gui_current.ok())
    return Errorf("binaryupdate: read current Windows GUI executable: {}", gui_current.error());
  const std::string folder = pathx::Dir(desktop);
  std::string cli_target = cli_target_in;
  if (!strutil::TrimSpace(cli_target).empty() &&
      !SameWindowsFolder(pathx::Dir(pathx::Clean(cli_target)), folder)) {
    cli_target = pathx::Join({folder, HandoffCLIName(ActiveHandoffOS().os)});
    if (!fsutil::Lstat(cli_target).ok())
      return Error::New(fmt::format("binaryupdate: CLI target at {} is not a sibling of desktop app at {}",
                                    strutil::Quote(cli_target_in), strutil::Quote(desktop)));
  }
  ZV_ASSIGN_OR_RETURN(std::string id, NewWindowsTransactionID());
  const std::string state_path = WindowsStatePath(home, id);
  PendingState s = BaseState(manifest, artifacts, result);
  s.RequiresGUI = true;
  s.RelaunchGUI = true;
  s.CurrentGUI = desktop;
  s.CurrentGUISHA256 = digest::Sha256Hex(*gui_current);
  Candidates made;
  if (gui_bytes && !gui_bytes->empty()) {
    ZV_ASSIGN_OR_RETURN(std::string c, WriteUpdateCandidate(folder, *gui_bytes, "GUI "));
    made.paths.push_back(c);
    s.CandidateGUIPath = c;
    s.CandidateGUISHA256 = digest::Sha256Hex(*gui_bytes);
    s.BackupGUIPath = WindowsGUIBackupPath(desktop, id);
  }
  if (cli_bytes && !cli_bytes->empty()) {
    ZV_ASSIGN_OR_RETURN(std::string c, WriteUpdateCandidate(folder, *cli_bytes, "CLI "));
    made.paths.push_back(c);
    auto current = fsutil::ReadFile(cli_target);
    if (!current.ok())
      return Errorf("binaryupdate: read current Windows CLI executable: {}", current.error());
    s.CurrentBinary = cli_target;
    s.CurrentSHA256 = digest::Sha256Hex(*current);
    s.CandidatePath = c;
    s.CandidateSHA256 = digest::Sha256Hex(*cli_bytes);
    s.BackupPath = pathx::Join({folder, std::string(kBackupPrefix) + id + ".tmp"});
  }
  const std::string source = FileExists(cli_target) ? cli_target : desktop;
  ZV_TRY_STATUS(WriteAndLaunch(home, state_path, s, source, id, launcher));
  made.keep = true;
  result.PendingPath = state_path;
  result.RestartRequired = true;
  result.IncludesDesktop = true;
  result.Message = "CLI and desktop update staged; replacement will complete after restart";
  return result;
}

}  // namespace zv::binaryupdate
