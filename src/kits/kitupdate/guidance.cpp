/*
 * Turns the text of a failed update into a reason and a next step the user can act on. The text is
 * lower-cased and tried against substring markers in a fixed order where the first match wins, so
 * a specific cause has to stand before a broader one that matches the same text; what matches
 * nothing gets a fallback built from the snapshot details. EnrichFailedKitGuidance stores the
 * outcome in the failed rows, and GlobalBatchFailureMessage reads it from there, so the rows need
 * enriching before the summary is built. The remaining functions tell whether sign-in alone
 * explains a failure, list the hosts to allow on a network, and wrap an error with its exit code.
 */
#include "kits/kitupdate/guidance.h"

#include <initializer_list>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/help/render.h"
#include "cli/render/diagnostic.h"
#include "platform/env/env.h"
#include "platform/netdiag/netdiag.h"
#include "platform/registryurl/registryurl.h"

namespace zv::kitupdate {

namespace {

using strutil::Contains;

constexpr std::string_view kLoginNext = "run `zv login`, then re-run this update command";
// The backtick run marker: a recovery command quoted in the error detail.
constexpr std::string_view kRunMarker = "run `";
constexpr std::string_view kInstallerScript = "https://get.zolvane.dev/install.ps1";
// SnapshotGuidance falls back on this pair in two cases: the text is no creation failure, or its
// file-system class has no guidance of its own.
constexpr std::string_view kGenericSnapshotWhy =
    "a pre-update snapshot could not be created, so the refresh aborted to protect your files.";
constexpr std::string_view kGenericSnapshotNext =
    "run `zv update -V` to see the failing path and OS error, then `zv doctor`; re-run `zv "
    "update` once it is fixed, or report it with the support bundle";

// Expects l to be lower-cased already, which is why the marker lists are written in lower case.
bool Any(std::string_view l, std::initializer_list<std::string_view> markers) {
  for (std::string_view m : markers)
    if (Contains(l, m)) return true;
  return false;
}

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The label of a blocking network class; empty for a class that does not
// block.
std::string BlockingNetworkLabel(const std::string& cls) {
  // An empty label makes GuidanceForKitErrorClass pass over its network advice, unless the text
  // says "offline".
  if (cls.empty() || cls == "ok" || cls == "unknown" || cls == "not_found" ||
      cls == "server_error" || cls == "unexpected_status")
    return "";
  static const std::pair<const char*, const char*> kLabels[] = {
      {"dns", "DNS lookup failed"},
      {"tls", "TLS handshake failed"},
      {"timeout", "timed out"},
      {"tls_expired", "TLS certificate expired or not yet valid (check the system clock)"},
      {"tls_untrusted", "untrusted TLS certificate (typical of a TLS-inspecting proxy)"},
      {"proxy_refused", "proxy refused the connection"},
      {"proxy_unreachable", "configured proxy unreachable"},
      {"proxy_auth_required", "proxy requires authentication"},
      {"connection_reset", "connection reset during handshake (typical of a domain filter)"},
      {"connection_refused", "connection refused"},
      {"network_unreachable", "no network route"},
  };
  for (const auto& [k, label] : kLabels)
    if (cls == k) return label;
  // A class with no entry in the table still counts as blocking, so a new class that does not
  // block has to be added to the test at the top.
  return "request failed";
}

// The next step depends on what was captured before the failure. Without a snapshot id it is a
// plain re-run. With one it is the restore command if that is in scope, else a manual copy from
// the data directory, else just the id: "s1", out of scope and with no directory, gives "snapshot
// id s1 was captured before failure".
ErrorGuidance FallbackGuidance(const std::string& error_text, const std::string& snapshot_id,
                               bool restore_in_scope, const std::string& data_dir) {
  ErrorGuidance g;
  g.Why = Trimmed(error_text);
  // Blank error text would leave the row without a reason, so a fixed sentence takes its place.
  if (g.Why.empty()) g.Why = "the update step failed";
  if (snapshot_id.empty())
    g.Next = "re-run with `-y` after fixing the cause, or report with the support bundle";
  else if (restore_in_scope)
    g.Next = fmt::format("partial write \u2014 restore with `zv backups restore {}`", snapshot_id);
  else if (!data_dir.empty())
    g.Next = fmt::format(
        "partial write \u2014 copy files from snapshot data dir {} (outside `zv backups restore`)",
        data_dir);
  else
    g.Next =
        fmt::format("partial write \u2014 snapshot id {} was captured before failure", snapshot_id);
  return g;
}

ErrorGuidance SnapshotGuidance(std::string_view l, const FsErrorClass& given) {
  // The caller also sends text here that merely mentions a snapshot; a file-system class would
  // explain nothing about it, so it gets the generic pair.
  if (!IsSnapshotCreationFailure(l))
    return {std::string(kGenericSnapshotWhy), std::string(kGenericSnapshotNext)};
  // A class recorded with the error wins; the text is classified only when none was recorded.
  FsErrorClass c = given.Class.empty() ? ClassifyFSErrorText(l) : given;
  if (auto g = SnapshotFailureGuidance(c)) return *g;
  return {std::string(kGenericSnapshotWhy), std::string(kGenericSnapshotNext)};
}

}  // namespace

// Covers a saved session that was refused or could not be renewed. "login required" has guidance
// of its own in GuidanceForKitErrorClass but does not count here.
bool NeedsLoginError(std::string_view text) {
  std::string l = strutil::ToLower(text);
  return Any(l, {"not_authenticated", "session cannot be renewed", "run 'zv login' again"});
}

// True only if sign-in explains the whole failure. One failed row with another cause settles it as
// false, even when run_err is a sign-in error: rows failing with "not_authenticated" and "disk
// full" give false at the second. Otherwise a set run_err decides, with or without failed rows,
// and with no run_err at least one failed row is needed.
bool OnlyLoginFailures(const std::vector<GlobalKitUpdateResult>& rows, const Error& run_err) {
  int counted = 0;
  for (const GlobalKitUpdateResult& r : rows) {
    if (r.Status != "failed") continue;
    if (!NeedsLoginError(r.Error)) return false;
    ++counted;
  }
  if (run_err) return NeedsLoginError(run_err.Message());
  return counted > 0;
}

// Drops the phrase that only speaks of taking a recovery snapshot before looking for the word.
// "use --force to create a recovery snapshot" shrinks to "use --force " and gives false, while
// "snapshot index unreadable" gives true. This is the broad test; IsSnapshotCreationFailure is the
// narrow one.
bool IsSnapshotFailure(std::string_view lower) {
  std::string rest = strutil::ReplaceAll(lower, "to create a recovery snapshot", "");
  return Contains(rest, "snapshot");
}

bool IsSnapshotCreationFailure(std::string_view lower) {
  // Tested first so that it overrules the markers below: an error from after the snapshot may
  // still name the "pre-update snapshot", yet creating it did not fail.
  if (Contains(lower, "post-snapshot")) return false;
  // The trailing space in markers such as "snapshot kit " is part of the match: it keeps longer
  // words, "snapshot kits" for one, from counting.
  return Any(lower, {"pre-update snapshot", "pre-install snapshot", "pre-init snapshot",
                     "before overwrite failed", "before reset failed; nothing was reset",
                     "kit init: snapshot ", "snapshot kit ", "backups: snapshot dir failed",
                     "backups: rename snapshot", "snapshot native skill",
                     "snapshot install-mode recovery bundle", "snapshot prepared kit source",
                     "init: snapshot "});
}

// Recognises snapshot refusals that freeing disk space would not cure, so that each gets its own
// remedy. Takes lower-cased text and returns nullopt when none applies. The tests run in order: a
// text with both "exact snapshot path is not a regular file" and "changed" is explained by the
// first.
std::optional<ErrorGuidance> SnapshotNonCapacityGuidance(std::string_view l) {
  if (Any(l, {"exact snapshot path is not a regular file", "is not a capturable regular file",
              "snapshot root is not a real directory"}))
    return ErrorGuidance{
        "a path the update would change is not a regular file (for example a symlink, FIFO, "
        "socket or device), so a snapshot could not cover it and the update stopped before "
        "changing anything.",
        "move the path named in the error detail out of the install target, re-run, then "
        "restore it if you still need it"};
  // "changed" or "disappeared" alone is too common to pin on the snapshot, so "exact snapshot"
  // must be there as well.
  if (Contains(l, "exact snapshot") && Any(l, {"changed", "disappeared", "mutated"}))
    return ErrorGuidance{
        "a file changed while the snapshot was capturing it, so the snapshot would not be an "
        "exact copy and the update stopped.",
        "close apps using that runtime home (Codex/Claude Code), then re-run"};
  if (Any(l, {"exceeds safety limits", "exceed request safety limits"}))
    return ErrorGuidance{
        "a skill snapshot is larger than the emitter's safety limit, so the update stopped "
        "before writing it.",
        "remove large or generated files from the skill folder named in the error detail, then "
        "re-run; this is not a disk-space problem"};
  if (Contains(l, "recovery snapshot failed verification"))
    return ErrorGuidance{
        "the recovery snapshot was taken but failed verification, so nothing was reset.",
        "inspect it with `zv backups verify <id>` using the snapshot ID in the error detail, "
        "then re-run"};
  if (Any(l, {"stable directory snapshot", "escapes snapshot"}))
    return ErrorGuidance{
        "the kit source could not be copied as a stable, self-contained folder (it changed "
        "during the copy or contains a path that leaves it), so the install stopped.",
        "re-run once nothing is writing to the kit source; if it repeats, report the failure "
        "with the support bundle"};
  // "plugin activation" needs the word "snapshot" beside it, as activation can fail for other
  // reasons; the second phrase is specific enough by itself.
  if ((Contains(l, "plugin activation") && Contains(l, "snapshot")) ||
      Contains(l, "activation snapshot is unavailable"))
    return ErrorGuidance{
        "Zolvane could not pin its internal Claude Code plugin activation state, so activation "
        "stopped before changing it.",
        "re-run; if it repeats, close Claude Code and re-run, then report the failure with the "
        "support bundle"};
  return std::nullopt;
}

std::vector<std::string> UpdateAllowlistHosts() {
  // An override in the environment replaces the default release root. It is trimmed first, so a
  // value of blanks counts as unset.
  std::string root = Trimmed(env::Get("ZOLVANE_BINARY_UPDATE_URL"));
  if (root.empty()) root = std::string(registryurl::kReleaseRootURL);
  // The hosts are printed in the network advice, so a user name or password in an overridden URL
  // is removed before they are worked out.
  root = registryurl::StripUserinfo(root);
  return netdiag::AllowlistHosts(registryurl::Resolve(""), root);
}

// Returns at the first branch that matches, so the order of the branches is part of the logic and
// moving one can change the advice for texts that carry several markers. Matching uses the lowered
// copy, while the fallback gets the original text, so that paths and names keep their case when
// shown as the reason.
ErrorGuidance GuidanceForKitErrorClass(const std::string& kit, const std::string& error_text,
                                       const std::string& snapshot_id,
                                       bool snapshot_restore_in_scope,
                                       const std::string& snapshot_data_dir,
                                       const FsErrorClass& fs_class) {
  const std::string l = strutil::ToLower(error_text);
  // Worked out here but used only near the end, after the branches with more specific advice have
  // had their turn.
  const std::optional<ErrorGuidance> snapshot = SnapshotNonCapacityGuidance(l);
  const std::string login_next(kLoginNext);

  if (Contains(l, "login required"))
    return {"Zolvane needs you signed in to reach the remote kit registry.", login_next};
  if (Any(l, {"not_authenticated", "session cannot be renewed"}))
    return {"the saved Zolvane session is no longer accepted and could not be renewed "
            "automatically.",
            login_next};
  // Comes after the renewal test, so a text with both markers is explained as a session that could
  // not be renewed.
  if (Contains(l, "run 'zv login' again"))
    return {"the saved Zolvane sign-in expired or was revoked, so the remote kit registry "
            "refused it.",
            login_next};
  if (Contains(l, "refusing foreign-home takeover")) {
    // A blank kit name becomes the placeholder "<kit>", so the suggested command still shows that
    // an argument is needed there.
    std::string k = Trimmed(kit);
    return {"the discovered global Claude home is not marked as Zolvane-owned, so the refresh "
            "stopped before changing it.",
            fmt::format("confirm this is the intended global install, then run `zv kit init {} "
                        "--global` to re-establish ownership",
                        k.empty() ? "<kit>" : k)};
  }
  // Stands before the plain migration case, whose advice offers `--force`. That flag does not
  // remove a conflicting skill family, so a text that matches both has to end here.
  if (Any(l, {"legacy quillmere codex skills conflict", "legacy codex transition conflict"}) ||
      (Contains(l, "legacy codex") && Contains(l, "residue conflicts")))
    return {"legacy Quillmere skills from another kit family conflict with this kit install; "
            "--force preserves unrelated skill families and does not delete them.",
            "run `zv migrate --from qm --dry-run=false --yes` to migrate and archive legacy "
            "skills, then re-run this command"};
  if (Contains(l, "legacy quillmere codex skills require migration"))
    return {"legacy Quillmere Codex skills require migration before refreshing.",
            "re-run with `--force` to archive and migrate them, or run `zv migrate --from qm "
            "--dry-run=false --yes`"};
  if (Contains(l, "concurrent update detected"))
    return {"another process replaced the zv binary while this update was running, so this "
            "update stopped instead of overwriting it.",
            "close other terminals running zv updates, check the installed version with `zv "
            "--version`, then re-run this command"};
  if (Contains(l, "update lock remained locked"))
    return {"another zv update is still holding the update lock for this binary.",
            "wait for the other zv update to finish (or close terminals running zv), then "
            "re-run this command"};
  // The general lock messages count as a locked zv binary only together with "binaryupdate".
  // "binaryupdate: access is denied" ends here, while "write kit file: access is denied" goes on
  // to the file-write branch below.
  if (Any(l, {"windows replacement remained locked", "move windows replacement into place",
              "replace windows target", "rename away windows target"}) ||
      (Contains(l, "binaryupdate") &&
       Any(l, {"access is denied", "sharing violation", "being used by another process"})))
    return {"Windows prevented replacing zv.exe because the binary is locked by a running "
            "process or background runtime service.",
            fmt::format("close terminals and IDEs running zv or its runtime daemons, then "
                        "re-run; if still blocked, run the official installer: `irm {} | iex` "
                        "(for beta: `$env:ZV_CHANNEL = \"beta\"; irm {} | iex`)",
                        kInstallerScript, kInstallerScript)};
  if (Any(l, {"still replacing zv on windows", "windows replacement pending",
              "inspect windows replacement"}))
    return {"a previous Windows self-update may still be replacing the zv binary, or its "
            "helper exited before finishing.",
            "close other terminals using zv so any in-flight replacement can finish or be "
            "cleared, then re-run the same command; if it stays blocked after all other zv "
            "processes exit, report the failure with the generated support bundle"};
  // The advice points to a command already shown, so the text must quote one after "run `";
  // "blocked by" alone is not enough.
  if (Contains(l, "blocked by") && Contains(l, kRunMarker))
    return {"this zv install is managed by a package manager and cannot be replaced in-product.",
            "run the manager-native upgrade command shown above, then re-run this update"};
  // Likewise needs both words, because the user is sent to the command in the error text.
  if (Contains(l, "staged") && Contains(l, "re-run"))
    return {"the CLI update is staged and needs a restart/handoff to finish.",
            "wait for replacement readiness, then re-run the exact command shown in the error"};
  // A denied write during snapshot creation is kept out, so that it can reach SnapshotGuidance,
  // which looks at the file-system class. "pre-update snapshot: access is denied" therefore passes
  // this branch by.
  if (Any(l, {"access is denied", "permission denied", "sharing violation",
              "being used by another process"}) &&
      !IsSnapshotCreationFailure(l))
    return {"the OS blocked a file write (permission or file lock).",
            "close terminals/apps locking zv.exe or kit files, check folder permissions, then "
            "re-run (do not disable Windows security controls)"};
  // This branch and the next must precede the network classification. In both the host did answer,
  // but the text may also mention a timeout, which would bring advice about blocked hosts and
  // proxies instead.
  if (Contains(l, "kit package download from "))
    return {"the kit package download reached the artifact host, then stalled or broke off "
            "before it finished (a slow or unstable network), and the automatic retries did not "
            "complete it.",
            "re-run the same command; if it keeps stopping, retry on a faster or steadier "
            "network, or set HTTPS_PROXY to a proxy that allows large downloads"};
  if (Contains(l, "kit package host is temporarily unavailable"))
    return {"the kit package host was reachable but kept answering that it is busy or "
            "unavailable through every automatic retry, and no verified cached copy of this "
            "release was available to reuse.",
            "re-run the same command in a few minutes; the host answered, so no network or "
            "proxy change is needed"};
  {
    // Reached only when no earlier branch claimed the text. A class with a label is named in
    // brackets, so "dns" gives "(DNS lookup failed)"; a text that only says "offline" has no label
    // and gets the sentence without brackets.
    const std::string label = BlockingNetworkLabel(netdiag::ClassifyText(error_text));
    if (!label.empty() || Contains(l, "offline")) {
      std::string why =
          label.empty()
              ? "the registry or release service could not be reached."
              : fmt::format("the registry or release service could not be reached from this "
                            "network ({}).",
                            label);
      return {why, fmt::format("run `zv doctor` to see which Zolvane host is blocked; on an "
                               "office network ask IT to allow HTTPS to {}, or set HTTPS_PROXY; "
                               "warm cache reuse only works for previously verified packages",
                               strutil::Join(UpdateAllowlistHosts(), ", "))};
    }
  }
  if (Contains(l, "rollback preimage"))
    return {"a file in the runtime home could not be read while staging rollback, so the "
            "refresh aborted before changing anything.",
            "close apps using that runtime home (Codex/Claude Code), check the path in the "
            "detail line is readable, then re-run"};
  // Must come before the snapshot tests, since the error may also name a snapshot and would then
  // get the generic snapshot advice.
  if (Contains(l, "refusing raw copy of live sqlite"))
    return {"a recovery snapshot refused to raw-copy a live SQLite database or WAL/SHM sidecar.",
            "this is not a disk-space problem; report the support bundle if a selected snapshot "
            "path still contains live SQLite"};
  if (Contains(l, "would create a mixed-version hook runtime"))
    return {"an existing native hook runtime file differs from this kit's version, and keeping "
            "it would mix hook runtime versions, so the update stopped before changing any "
            "runtime file.",
            "follow the recovery command in the error detail; it overwrites modified "
            "Zolvane-managed files"};
  // The refusal phrases are shared with the statusline branch below, so "runtime marker" is what
  // tells the two apart. If the error quotes a recovery command, the user is sent to it; if not,
  // the advice spells out the `zv kit init` call with the flags it needs.
  if (Contains(l, "runtime marker") &&
      Any(l, {"is not owned by an zolvane install", "has foreign or modified content"}))
    return {"an existing Zolvane runtime marker in this install is not recorded as owned by this "
            "kit (or its content was changed), so the update stopped before changing any "
            "runtime file.",
            Contains(error_text, kRunMarker)
                ? "if this install is yours, follow the recovery command in the error detail; it "
                  "takes a recovery snapshot, then replaces the marker"
                : "if this install is yours, run `zv kit init` for this kit with the same "
                  "--target, scope and --channel plus `--force --yes`; it takes a recovery "
                  "snapshot, then replaces the marker"};
  if (Contains(l, "statusline target") &&
      Any(l, {"is not owned by an zolvane install", "has foreign or modified content"}))
    return {"an existing kit statusline entrypoint in this install is not recorded as owned by "
            "this kit and differs from this kit's statusline (or its content was changed), so "
            "the update stopped before changing any runtime file.",
            Contains(l, kRunMarker)
                ? "if this statusline is yours to replace, follow the recovery command in the "
                  "error detail; it takes a recovery snapshot, then replaces the statusline"
                : "if this statusline is yours to replace, run `zv kit init` for this kit with "
                  "the same --target, scope and --channel plus `--force --yes`; it takes a "
                  "recovery snapshot, then replaces the statusline"};
  // The three link refusals share the words "does not write through a linked" but differ in
  // remedy: replace the link, rerun against the canonical home, or either of these. Each is
  // therefore matched on a long phrase, and shortening one could make it catch the others.
  if (Contains(l, "does not write through a linked directory in the claude code home"))
    return {"a directory in the Claude Code home that the kit installs into is a link, and "
            "Zolvane does not write through a linked directory in the Claude Code home, so the "
            "update stopped before writing anything.",
            "follow the step in the error detail; it replaces the link with a real directory "
            "holding a copy of its target, then reruns the step"};
  if (Contains(l, "does not write through a linked managed directory"))
    return {"a managed directory in the Codex home links into the canonical Codex home, and "
            "Zolvane does not write through a linked managed directory, so the update stopped "
            "before writing anything into the Codex home.",
            "follow the step in the error detail; it reruns against the canonical Codex home "
            "this link points to"};
  if (Contains(l, "zolvane does not write through a linked claude code path"))
    return {"a path the update writes in the Claude Code home is a link, and Zolvane does not "
            "write through a linked Claude Code path, so the update stopped before writing "
            "anything into the Claude Code home.",
            "follow the step in the error detail: it either reruns against the link target or "
            "replaces the link with a real copy, then re-runs the update"};
  // This branch and the next two contain the word "snapshot" though no snapshot was attempted.
  // Below the broad test further down, "require a recovery snapshot" with no snapshot id would get
  // the generic advice instead of the hint to drop `--no-backup`.
  if (Contains(l, "before snapshot:"))
    return {"a path in the install target could not be inspected before the pre-update snapshot "
            "(for example a symlink or file where a directory is expected), so the refresh "
            "stopped before taking a snapshot.",
            "check the path named in the error detail; move an unexpected symlink or file "
            "aside, re-run, then restore it if you still need it"};
  if (Contains(l, "require a recovery snapshot"))
    return {"this change needs a recovery snapshot first, and snapshots were turned off for "
            "this run.",
            "re-run without `--no-backup`"};
  if (Contains(l, "--fresh always takes a verified recovery snapshot"))
    return {"--fresh always takes a verified recovery snapshot, and snapshots were turned off "
            "for this run.",
            "re-run without `--no-backup`"};
  if (snapshot) return *snapshot;
  // With a snapshot id the capture did succeed, so the mere word "snapshot" proves nothing and
  // only the creation markers count. Without an id the word is enough.
  if (IsSnapshotCreationFailure(l) || (snapshot_id.empty() && IsSnapshotFailure(l)))
    return SnapshotGuidance(l, fs_class);
  if (Contains(l, "not a remote"))
    return {fmt::format("`{}` is not a remote installable user kit.",
                        kit.empty() ? "this kit" : kit),
            fmt::format("skip it, or refresh supported child kits; see {}", help::kDocsAddress)};
  // The narrower form of the next branch and so placed before it: "version_not_available: channel
  // mismatch" matches both, but only here does the advice mention that the local cache is on
  // another channel.
  if ((Contains(l, "version_not_available") && Contains(l, "channel mismatch")) ||
      Contains(l, "cached manifest channel mismatch"))
    return {"the registry has no package on the requested channel for this kit/runtime, and the "
            "local cache is on a different channel.",
            "re-run with `--beta` (or `--channel beta`) if this install tracks beta; stable "
            "remains the default when `--channel` is omitted"};
  if (Contains(l, "version_not_available"))
    return {"the remote registry has no package for this kit/runtime on the requested channel.",
            "confirm the kit supports this runtime on that channel, or re-run with `--beta` / "
            "`--channel beta` when refreshing a beta install"};
  return FallbackGuidance(error_text, snapshot_id, snapshot_restore_in_scope, snapshot_data_dir);
}

// Fills in guidance in place, for failed rows only. A row that already has a next step keeps it
// along with its reason; a row with a reason but no next step has both replaced, so that the two
// belong together.
void EnrichFailedKitGuidance(std::vector<GlobalKitUpdateResult>& rows) {
  for (GlobalKitUpdateResult& r : rows) {
    if (r.Status != "failed" || !r.Next.empty()) continue;
    ErrorGuidance g =
        GuidanceForKitErrorClass(r.Kit, r.Error, r.SnapshotID, r.SnapshotRestoreInScope,
                                 r.SnapshotDataDir, {r.ErrorClass, r.ErrorOp, r.ErrorCode});
    r.Why = g.Why;
    r.Next = g.Next;
  }
}

// Details only the first failed row, in row order, and counts the rest. If kit a failed with
// reason "x" and next step "y", b was updated and c failed, the result is "update --global: a: x;
// next: y; finished with 2 failure(s), 1 updated; see rows above". Rows with another status enter
// neither count.
std::string GlobalBatchFailureMessage(const std::vector<GlobalKitUpdateResult>& rows) {
  int failed = 0, updated = 0;
  const GlobalKitUpdateResult* first = nullptr;
  for (const GlobalKitUpdateResult& r : rows) {
    if (r.Status == "failed") {
      ++failed;
      if (!first) first = &r;
    }
    if (r.Status == "updated") ++updated;
  }
  std::string msg = "update --global: ";
  if (first) {
    std::string reason = Trimmed(first->Why);
    // A row without guidance falls back to its raw error; if that is blank too, the kit is not
    // named at all.
    if (reason.empty()) reason = Trimmed(first->Error);
    if (!reason.empty()) msg += fmt::format("{}: {}; ", first->Kit, reason);
    if (!Trimmed(first->Next).empty()) msg += "next: " + Trimmed(first->Next) + "; ";
  }
  msg += fmt::format("finished with {} failure(s), {} updated; see rows above", failed, updated);
  return msg;
}

// With no error there is only the code to report, so 3 gives the message "exit 3". Otherwise err
// is wrapped as the cause under its own message, and the public summary is that message after
// RedactDisclosed.
Error CommandError(int code, const Error& err) {
  if (!err) return Error::New(fmt::format("exit {}", code)).WithExitCode(code);
  return Error::Wrapping(err.Message(), {err})
      .WithExitCode(code)
      .WithPublicSummary(render::RedactDisclosed(err.Message()));
}

// Goes through the overload above so that a plain message gets the same exit code and redacted
// summary as an error does.
Error CommandError(int code, std::string message) {
  return CommandError(code, Error::New(std::move(message)));
}

}  // namespace zv::kitupdate
