/*
 * Compares the running zv with the latest release on its channel, and compares a qm found on PATH
 * with the zv executable. The version check hands its options to the release check and maps the
 * returned status to a doctor status. The collision check finds both programs, resolves their
 * paths and tries several tests of identity, from a plain path comparison up to content hashes.
 * Only when none matches does it treat qm as foreign and suggest a package manager command to
 * remove it, which it reports but does not run.
 */
#include "install/checks/executable.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/procx/procx.h"
#include "state/binaryupdate/channel.h"
#include "state/binaryupdate/target.h"

namespace zv::checks {

namespace {

// Splits an unknown outcome in two. An empty reason is taken as release_check_unavailable, which
// gets its own wording and a fix command. Any other reason is quoted as given, with the latest
// version added when the release check supplied one, and no fix is offered.
doctor::CheckResult UnknownBinaryResult(const std::string& current, const std::string& channel,
                                        const binaryupdate::CheckResult& res) {
  doctor::CheckResult out;
  out.Status = doctor::kWarn;
  std::string reason(strutil::TrimSpace(res.Reason));
  if (reason.empty()) reason = "release_check_unavailable";
  if (reason == "release_check_unavailable") {
    out.Evidence = fmt::format(
        "current: {}; the signed {} release check did not complete ({}), so update state is not "
        "known",
        current, channel, reason);
    out.FixCmd = "zv versions";
    return out;
  }
  const std::string latest(strutil::TrimSpace(res.LatestVersion));
  const std::string middle = latest.empty() ? "" : fmt::format(", latest {}: {}", channel, latest);
  out.Evidence = fmt::format("current: {}{}; update state is not known: {}", current, middle, reason);
  return out;
}

Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Error::New("realpath " + p + " failed");
  return std::string(buf);
}

// Falls back a step at a time: if the path cannot be made absolute the input is used, and if eval
// fails the unresolved path is kept. The caller therefore gets a cleaned path to compare even for
// a broken link.
std::string ResolveExecutablePath(const std::string& path,
                                  const std::function<Result<std::string>(const std::string&)>& eval) {
  auto abs = pathx::Abs(path);
  const std::string a = abs.ok() ? *abs : path;
  auto resolved = eval(a);
  return pathx::Clean(resolved.ok() ? *resolved : a);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // An inode number is unique only within its device, so both must match. This recognises hard
  // links, whose paths differ even after symlinks are resolved.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool SameHash(const std::string& a, const std::string& b) {
  auto ha = digest::Sha256File(a);
  auto hb = digest::Sha256File(b);
  // A failed hash on either side counts as different, so two unreadable files are not mistaken for
  // the same program.
  return ha.ok() && hb.ok() && *ha == *hb;
}

}  // namespace

Error BinaryVersionCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  const std::string current = CurrentVersion.empty() ? "dev" : CurrentVersion;
  // Returns before the release check is called, so offline mode makes no remote request.
  if (Offline) {
    out.Status = doctor::kSkip;
    out.Evidence = fmt::format("current: {} (remote check skipped: --offline)", current);
    return {};
  }
  std::string channel = binaryupdate::CanonicalCLIChannel(Channel);
  if (channel.empty()) channel = "stable";
  binaryupdate::CheckOptions opts;
  opts.CurrentVersion = current;
  opts.Channel = channel;
  opts.BaseURL = RegistryURL;
  const binaryupdate::CheckResult res =
      CheckFn ? CheckFn(ctx, opts) : binaryupdate::Check(ctx, opts);
  // An empty status is treated like "unknown", so a result nobody filled in cannot fall through to
  // the OK at the end.
  if (res.Status == "unknown" || res.Status.empty()) {
    out = UnknownBinaryResult(current, channel, res);
    return {};
  }
  const std::string latest(strutil::TrimSpace(res.LatestVersion));
  if (res.Status == "update-available") {
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format(
        "current: {}, latest {}: {} (update available); rerun the verified installer for the "
        "selected channel",
        current, channel, latest);
    return {};
  }
  // Whatever status is left, neither unknown nor update-available, passes. The latest version is
  // shown only if one was returned.
  out.Status = doctor::kOK;
  out.Evidence = latest.empty() ? fmt::format("current: {}", current)
                                : fmt::format("current: {} (latest {}: {})", current, channel, latest);
  return {};
}

std::string LegacyQMRemoveCommand(const std::string& found, const std::string& resolved) {
  // Looks at the path as found and then as resolved, because a link may hide the install folder on
  // one side only. Lower case and forward slashes let one test serve both path styles:
  // "C:\Users\a\.bun\bin\qm.exe" becomes "c:/users/a/.bun/bin/qm.exe", which contains "/.bun/" and
  // selects bun. With no match on either path, npm is assumed.
  for (const std::string& p : {found, resolved}) {
    std::string s = strutil::ToLower(p);
    for (char& c : s)
      if (c == '\\') c = '/';
    if (strutil::HasSuffix(s, ".bunx") || s.find("/.bun/") != std::string::npos)
      return "bun remove -g quillmere-cli";
  }
  return "npm uninstall -g quillmere-cli";
}

Error QMShimCollisionCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  auto qm = LookPathFn ? LookPathFn("qm") : procx::LookPath("qm");
  if (!qm.ok()) {
    out.Status = doctor::kOK;
    out.Evidence = "qm command not found on PATH - no legacy qm collision detected";
    out.Details["collision_state"] = json::Value("no_qm");
    return {};
  }
  auto zv = ExecutableFn ? ExecutableFn() : binaryupdate::RunningExecutable();
  // Without the path of zv there is nothing to compare qm with, so the state is recorded as
  // zv_unresolved and no removal is suggested.
  if (!zv.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "qm command found, but current zv executable could not be resolved: " +
                   zv.error().Message();
    out.Details["qm_path"] = json::Value(*qm);
    out.Details["collision_state"] = json::Value("zv_unresolved");
    return {};
  }
  const auto eval = EvalSymlinksFn ? EvalSymlinksFn : RealPath;
  const std::string qm_resolved = ResolveExecutablePath(*qm, eval);
  const std::string zv_resolved = ResolveExecutablePath(*zv, eval);
  // Cheap tests come first, and files are read for hashing only when both path and inode differ.
  // The hashes catch a qm that is a separate copy of the same binary. The name of the first test
  // that matches is kept as match_method.
  std::string method = "different";
  if (qm_resolved == zv_resolved) method = "same_path";
  else if (SameFile(qm_resolved, zv_resolved)) method = "same_file";
  else if (SameHash(*qm, *zv)) method = "same_hash";
  else if (SameHash(qm_resolved, zv_resolved)) method = "same_resolved_hash";
  out.Details["qm_path"] = json::Value(*qm);
  out.Details["qm_resolved"] = json::Value(qm_resolved);
  out.Details["zv_path"] = json::Value(*zv);
  out.Details["zv_resolved"] = json::Value(zv_resolved);
  out.Details["match_method"] = json::Value(method);
  if (method != "different") {
    out.Details["collision_state"] = json::Value("zolvane_qm");
    out.Status = doctor::kOK;
    out.Evidence = fmt::format("qm resolves to the current Zolvane zv binary ({})", *qm);
    return {};
  }
  // One string feeds the details, the evidence and FixCmd, so the three cannot disagree.
  const std::string remove = LegacyQMRemoveCommand(*qm, qm_resolved);
  out.Details["collision_state"] = json::Value("foreign_qm");
  out.Details["remove_cmd"] = json::Value(remove);
  out.Status = doctor::kWarn;
  out.Evidence = fmt::format(
      "legacy qm collision detected: qm resolves to {}, but the current zv executable is {}. "
      "Remove the legacy quillmere-cli with `{}` (or rename it, or put the Zolvane qm shim "
      "earlier on PATH), then preview moving Quillmere content with `zv migrate --dry-run`. "
      "Inspect all matches with `which -a qm` on macOS/Linux or `Get-Command qm -All` on "
      "Windows.",
      *qm, *zv, remove);
  out.FixCmd = remove;
  return {};
}

}  // namespace zv::checks
