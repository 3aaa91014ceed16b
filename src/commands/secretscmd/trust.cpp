// `secrets trust <adapter>`: which binaries count as one coding agent, and
// the one place an operator changes that in person. Showing never writes;
// --refresh, --add and --remove change who may receive secrets, so each
// runs only at a terminal, after a typed "y", with no agent above it, and
// writes nothing when another run changed the adapter's binaries meanwhile.
#include "commands/secretscmd/trust.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "platform/procx/procx.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/remediation.h"

// POSIX leaves it to the program to declare this variable; ProcessEnvironment reads it.
extern char** environ;

namespace zv::secretscmd {

using secrets::EscapeDisplayText;
using secrets::FingerprintShort;

namespace {

constexpr const char* kLabel = "secrets trust";
// Bounds the --version run, so a binary that never exits cannot hold the command after the
// operator has confirmed.
constexpr auto kVersionProbeLimit = std::chrono::seconds(10);
// Counted in decoded characters, not bytes, so a stored hint can be longer than 200 bytes.
constexpr size_t kVersionHintChars = 200;

// JSON times keep nanoseconds in UTC; the confirmation text uses PinTime instead.
json::Value TimeJSON(Time t) { return json::Value(timefmt::FormatRFC3339NanoUTC(t)); }

// A default-constructed time stands for "not recorded" and is left out of the output.
bool IsZero(Time t) { return t == Time{}; }

// Leaves empty fields out, so a pin without a path has no path key. The fingerprint is written as
// stored, not shortened.
json::Object BinaryJSON(const TrustBinaryView& b) {
  json::Object o;
  if (!b.path.empty()) o.Set("path", b.path);
  if (!b.fingerprint.empty()) o.Set("fingerprint", b.fingerprint);
  if (!b.version_hint.empty()) o.Set("versionHint", b.version_hint);
  if (!IsZero(b.pinned_at)) o.Set("pinnedAt", TimeJSON(b.pinned_at));
  return o;
}

// An empty cmd means that no exact command could be built; the fallback leaves a placeholder for
// the operator to fill in.
std::string OrPlain(const std::string& cmd, const std::string& adapter) {
  if (!cmd.empty()) return cmd;
  return "zv secrets trust " + EscapeDisplayText(adapter) + " --refresh --path <absolute path>";
}

// Adds the command's prefix to msg; code must be one of the exit codes that NewTrustCmd documents.
Error Fail(const std::string& msg, int code) { return CommandError(Error::New(kLabel + std::string(": ") + msg), code); }

}  // namespace

// --- shared pieces ---

std::string WriteTrustedBinary(const std::string& path, const std::string& fingerprint,
                               const std::string& version_hint) {
  // An empty path marks a pin by hash alone. The padded labels line up with the path and
  // fingerprint lines that RunRepin and RunRemove write themselves.
  std::string out = "  path        " + (path.empty() ? std::string("(any path with this name)") : EscapeDisplayText(path)) +
                    "\n";
  out += "  fingerprint " + FingerprintShort(secrets::NormalizeFingerprint(fingerprint)) + "\n";
  if (!version_hint.empty()) out += "  version     " + EscapeDisplayText(version_hint) + "\n";
  return out;
}

// Always returns something to print: the exact command for this platform, or the placeholder form
// when that is empty.
std::string RefreshCommandOrPlain(const std::string& adapter, const std::string& path) {
  return OrPlain(secrets::TrustRefreshCommandFor(secrets::RunningPlatform(), adapter, path), adapter);
}

std::optional<RefusedCallerView> LastRefusedView(const std::string& adapter, const secrets::TrustEntry* entry,
                                                 const std::optional<secrets::ObservedCaller>& refused) {
  // A refusal without a path gives the operator nothing to pin, so it is not shown.
  if (!refused || refused->Path.empty()) return std::nullopt;
  // Drops a refusal that the pins have since answered. If a path is pinned with hash A, a refusal
  // recorded there with A, or with no hash, is hidden, while one with hash B stays because that
  // binary would still be refused.
  if (entry && secrets::PinCovers(*entry, refused->Path)) {
    if (auto b = entry->Binary(refused->Path)) {
      std::string fp = secrets::NormalizeFingerprint(refused->Fingerprint);
      if (fp.empty() || fp == secrets::NormalizeFingerprint(b->Hash)) return std::nullopt;
    }
  }
  RefusedCallerView v;
  v.path = refused->Path;
  v.fingerprint = refused->Fingerprint;
  v.observed_at = refused->ObservedAt;
  // May be empty: JSON then leaves the command out, and LastRefusedText falls back to the
  // placeholder form.
  v.command = secrets::TrustRefreshCommandFor(secrets::RunningPlatform(), adapter, refused->Path);
  return v;
}

std::string RemovedGrantsNote(const std::string& adapter, const std::string& revoke_command,
                              const std::string& removed_fingerprint) {
  // Works as a pair with RevokeCommandFor, which returns an empty command in two cases. The
  // fingerprint tells them apart here: a valid one is still shared with a trusted binary, an
  // invalid one means that nothing was pinned by hash.
  if (!revoke_command.empty())
    return "Grants written for this fingerprint are not changed. To revoke them as well, run `" + revoke_command +
           "`.";
  if (secrets::FingerprintValid(secrets::NormalizeFingerprint(removed_fingerprint)))
    return "Grants are not changed: this fingerprint still belongs to a binary that stays trusted, for " + adapter +
           " or another agent, and its grants keep serving it.";
  return "Grants are not changed. This binary had no pinned fingerprint; `zv secrets grants` lists the grants that "
         "remain.";
}

Error TrustWriteError(const std::string& adapter, const std::string& flag_text, const Error& err) {
  // A change made by another run while this one waited gets its own message, since the operator
  // confirmed a list that is no longer current. Both cases exit with 5.
  if (errors::Is(err, secrets::ErrTrustFileChanged()))
    return Fail(fmt::format("another run changed the binaries trusted for {} while this one waited for "
                            "confirmation, so nothing was written; run `zv secrets trust {}` to see them, then `zv "
                            "secrets trust {} {}` again",
                            adapter, adapter, adapter, flag_text),
                5);
  return CommandError(Errorf("{}: {}", kLabel, err), 5);
}

TrustView ViewOfEntry(const std::string& adapter, const secrets::TrustEntry* entry) {
  TrustView v;
  v.adapter = adapter;
  // An entry without binaries still counts as pinned, and Text() has a separate line for it. A
  // null entry gives an unpinned view.
  v.pinned = entry != nullptr;
  if (entry)
    for (const secrets::TrustedBinary& b : entry->Binaries)
      v.binaries.push_back({b.Path, b.Hash, b.VersionHint, b.PinnedAt});
  // The top-level fields repeat the first binary. RunRepin later points them at the binary it has
  // just pinned, which need not be the first.
  if (!v.binaries.empty()) {
    v.path = v.binaries[0].path;
    v.fingerprint = v.binaries[0].fingerprint;
    v.version_hint = v.binaries[0].version_hint;
    v.pinned_at = v.binaries[0].pinned_at;
  }
  return v;
}

// Quotes only when it must, so ordinary paths stay readable in the printed commands.
std::string ShellQuoteFor(std::string_view platform, const std::string& text) {
  const bool windows = platform == "windows";
  // Empty text is never plain, because unquoted it would vanish from the command line.
  bool plain = !text.empty();
  // A single character outside the list forces quotes. The cast matters: std::isalnum is undefined
  // for a negative char, which non-ASCII bytes can be. A backslash is plain only on Windows.
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+:@,=").find(c) != std::string_view::npos ||
          (windows && c == '\\')))
      plain = false;
  if (plain) return text;
  // An embedded quote is doubled: a"b becomes "a""b".
  if (windows) return "\"" + strutil::ReplaceAll(text, "\"", "\"\"") + "\"";
  // Nothing can be escaped inside single quotes, so the text is closed, a quoted mark is added and
  // the text is opened again: it's becomes 'it'\''s'.
  return "'" + strutil::ReplaceAll(text, "'", "'\\''") + "'";
}

// --- the view ---

std::string TrustView::Verb() const {
  // The order counts: RunRepin sets refreshed for --add as well, so added has to be tested first.
  if (removed) return "removed a trusted binary of";
  if (added) return "added";
  if (refreshed) return "re-pinned";
  return "pinned";
}

std::string TrustView::GrantHint() const {
  // Collects the distinct valid fingerprints; two installs of the same binary count as one, and
  // pins without a usable hash are skipped.
  std::vector<std::string> fps;
  for (const TrustBinaryView& b : binaries) {
    std::string fp = secrets::NormalizeFingerprint(b.fingerprint);
    if (secrets::FingerprintValid(fp) && std::find(fps.begin(), fps.end(), fp) == fps.end()) fps.push_back(fp);
  }
  // The three answers follow from the count: with none there is nothing to grant to, with one the
  // adapter's name is enough, and with several each fingerprint must be granted by itself.
  if (fps.empty())
    return fmt::format("this pin records no fingerprint; re-pin with `zv secrets trust {} --refresh` before granting",
                       adapter);
  if (fps.size() == 1)
    return fmt::format(
        "grant with `zv secrets grant <ref> --agent {}`; the full fingerprint is in `zv secrets trust {} --json`",
        adapter, adapter);
  return fmt::format(
      "these binaries have different fingerprints, so grant each one with `zv secrets grant <ref> --agent "
      "<fingerprint>`, taking the full fingerprints from `zv secrets trust {} --json`",
      adapter);
}

std::string TrustView::LastRefusedText(const std::string& marker) const {
  // Returns empty text when there is no refusal, so callers can append the result without a test.
  if (!last_refused) return "";
  const RefusedCallerView& r = *last_refused;
  std::string out = marker + " last refused caller " + EscapeDisplayText(r.path);
  // An invalid or missing hash is left out of the line; the path alone still identifies the
  // caller.
  if (secrets::FingerprintValid(secrets::NormalizeFingerprint(r.fingerprint)))
    out += " (fingerprint " + FingerprintShort(secrets::NormalizeFingerprint(r.fingerprint)) + ")";
  out += "\n";
  out += "  if it is the " + EscapeDisplayText(adapter) +
         " you run, pin it from a terminal you opened yourself: " + OrPlain(r.command, adapter) + "\n";
  out += "  if you do not recognize it, leave the pin unchanged\n";
  return out;
}

// A null theme selects the plain form, with one line per binary; otherwise the styled block is
// built.
std::string TrustView::Text(const term::Theme* t) const {
  std::string styled_adapter = Styled(t, &term::Theme::Value, adapter);
  if (!pinned) {
    std::string hint = fmt::format("pin it with `zv secrets trust {} --refresh` in an interactive terminal", adapter);
    if (!t) return fmt::format("[!] no pin recorded for {}; {}\n", adapter, hint);
    return MarkerOf(t, "warn") + " no pin recorded for " + styled_adapter + "\n  " +
           Styled(t, &term::Theme::Muted, hint) + "\n";
  }
  std::string out;
  if (!t) {
    // An entry that lists no binaries pins nothing, so it gets a warning marker and dashes in
    // place of path and fingerprint.
    if (binaries.empty()) return fmt::format("[!] pinned {} - -\n", adapter);
    if (removed)
      out += fmt::format("[OK] removed {} {} {}\n", adapter, EscapeDisplayText(removed_path),
                         FingerprintShort(secrets::NormalizeFingerprint(removed_fingerprint)));
    for (const TrustBinaryView& b : binaries) {
      std::string status;
      // RunRepin leaves the new binary's path in path, and that marks its line. After --add to an
      // adapter with one binary, the new one reads "added" and the old one "kept". A binary
      // without a path cannot match and reads "kept".
      if (refreshed)
        status = !b.path.empty() && !path.empty() && secrets::SamePinnedPath(b.path, path) ? Verb() : "kept";
      else
        status = removed ? "kept" : "pinned";
      out += fmt::format("[OK] {} {} {} {}\n", status, adapter, b.path.empty() ? "-" : EscapeDisplayText(b.path),
                         FingerprintShort(secrets::NormalizeFingerprint(b.fingerprint)));
    }
    out += GrantHint() + "\n";
    return out + LastRefusedText("[!]");
  }
  std::string head = added ? "added a trusted binary for " + styled_adapter : Verb() + " " + styled_adapter;
  if (binaries.size() > 1) head += fmt::format(" ({} trusted binaries)", binaries.size());
  out += MarkerOf(t, "ok") + " " + head + "\n";
  // Says what happened to the grants too, since removing a pin leaves them as they were.
  if (removed) {
    out += "  removed     " + EscapeDisplayText(removed_path) + " " +
           FingerprintShort(secrets::NormalizeFingerprint(removed_fingerprint)) + "\n";
    out += RemovedGrantsNote(adapter, revoke_command, removed_fingerprint) + "\n";
    out += "Still trusted:\n";
  }
  for (size_t i = 0; i < binaries.size(); ++i) {
    if (i) out += "\n";
    out += WriteTrustedBinary(binaries[i].path, binaries[i].fingerprint, binaries[i].version_hint);
  }
  out += "  " + Styled(t, &term::Theme::Muted, GrantHint()) + "\n";
  return out + LastRefusedText(MarkerOf(t, "warn"));
}

// Carries the full fingerprints and unescaped paths, where the text form shortens and escapes
// them; GrantHint() sends readers here for that reason.
Result<json::Value> TrustView::ToJSON() const {
  json::Object d;
  d.Set("adapter", adapter);
  d.Set("pinned", pinned);
  if (!path.empty()) d.Set("path", path);
  if (!fingerprint.empty()) d.Set("fingerprint", fingerprint);
  if (!version_hint.empty()) d.Set("versionHint", version_hint);
  if (!IsZero(pinned_at)) d.Set("pinnedAt", TimeJSON(pinned_at));
  json::Array bins;
  for (const TrustBinaryView& b : binaries) bins.emplace_back(BinaryJSON(b));
  d.Set("binaries", json::Value(std::move(bins)));
  d.Set("refreshed", refreshed);
  d.Set("added", added);
  if (!previous_fingerprint.empty()) d.Set("previousFingerprint", previous_fingerprint);
  if (!previous_path.empty()) d.Set("previousPath", previous_path);
  d.Set("removed", removed);
  if (!removed_path.empty()) d.Set("removedPath", removed_path);
  if (!removed_fingerprint.empty()) d.Set("removedFingerprint", removed_fingerprint);
  if (!revoke_command.empty()) d.Set("revokeCommand", revoke_command);
  // The object appears only when there is a refusal to report. Its path is always set, because
  // LastRefusedView drops refusals without one.
  if (last_refused) {
    json::Object r;
    r.Set("path", last_refused->path);
    if (!last_refused->fingerprint.empty()) r.Set("fingerprint", last_refused->fingerprint);
    if (!IsZero(last_refused->observed_at)) r.Set("observedAt", TimeJSON(last_refused->observed_at));
    if (!last_refused->command.empty()) r.Set("command", last_refused->command);
    d.Set("lastRefused", json::Value(std::move(r)));
  }
  return render::WrapJSON("secrets.trust", json::Value(std::move(d))).ToValue();
}

// --- the run ---

namespace {

// Holds references to the locals of RunTrust, so it must not outlive that call. The adapter name
// is its own copy.
struct TrustRun {
  Command& cmd;
  render::Renderer& r;
  const flags::UniversalFlags& uf;
  secrets::AdapterAllowlist& pins;
  std::string adapter;
};

std::string PinTime(Time t) { return RFC3339Seconds(t); }

// Lists what is trusted at present, so the operator sees it above the proposed change in the same
// prompt.
std::string CurrentBlock(const std::string& adapter, const secrets::TrustEntry& entry) {
  std::string out = fmt::format("Currently trusted for {}:\n", strutil::Quote(adapter));
  for (size_t i = 0; i < entry.Binaries.size(); ++i) {
    const secrets::TrustedBinary& b = entry.Binaries[i];
    if (i) out += "\n";
    out += WriteTrustedBinary(b.Path, b.Hash, b.VersionHint);
    if (!IsZero(b.PinnedAt)) out += "  pinned at   " + PinTime(b.PinnedAt) + "\n";
  }
  return out;
}

Result<bool> Ask(TrustRun& run, const std::string& text) {
  // A question that could not be written ends the run, so an answer is never read for text the
  // operator did not see.
  if (Error e = run.cmd.OutOrStdout().Write(text)) return CommandError(Errorf("{}: {}", kLabel, e), 5);
  auto yes = ReadConfirmation(run.cmd, kLabel);
  if (!yes.ok()) return CommandError(yes.error(), 5);
  return *yes;
}

// The agent under a pty must not pass for the operator: a trust change
// decides which binary the operator's next `grant --agent NAME` names.
Error RefuseAgentChange(TrustRun& run) {
  // If the search for an agent itself fails, that error is returned and the change stops, instead
  // of going on unchecked.
  auto a = DetectAgentAbove(run.cmd, kLabel);
  if (!a.ok()) return a.error();
  if (!a->above) return {};
  return RefuseAgent(run.cmd, kLabel, "", *a, "an agent may not change which binaries are trusted");
}

std::vector<secrets::TrustedBinary> OtherTrustedBinaries(const secrets::AdapterAllowlist& pins,
                                                         const secrets::TrustEntry& entry,
                                                         const std::vector<secrets::TrustedBinary>& remaining) {
  // Starts from what stays for this adapter and adds the binaries of the others. The adapter's own
  // entry is skipped because before the removal is written it still holds the binary being
  // removed, which would then look shared.
  std::vector<secrets::TrustedBinary> out = remaining;
  for (const std::string& name : pins.Adapters()) {
    const secrets::TrustEntry* other = pins.Entry(name);
    if (other && other->Adapter != entry.Adapter) out.insert(out.end(), other->Binaries.begin(), other->Binaries.end());
  }
  return out;
}

// Offers a revoke command only when no other trusted binary has the same hash. Grants go by
// fingerprint, so revoking a shared one would also cut off a binary that stays trusted.
std::string RevokeCommandFor(const secrets::TrustedBinary& removed, const std::vector<secrets::TrustedBinary>& others) {
  std::string fp = secrets::NormalizeFingerprint(removed.Hash);
  if (!secrets::FingerprintValid(fp)) return "";
  for (const secrets::TrustedBinary& b : others)
    if (secrets::NormalizeFingerprint(b.Hash) == fp) return "";
  return "zv secrets revoke --agent " + fp + " --all";
}

std::string TrustedPathList(const secrets::TrustEntry& entry) {
  std::vector<std::string> paths;
  // Binaries pinned without a path do not appear here, since --remove takes a path.
  for (const std::string& p : entry.Paths()) paths.push_back(EscapeDisplayText(p));
  return paths.empty() ? "(no binary with a path)" : strutil::Join(paths, ", ");
}

Error RunRemove(TrustRun& run, const std::string& raw) {
  const std::string& adapter = run.adapter;
  // Trimming is only for this test; the text is matched as it was given.
  if (strutil::TrimSpace(raw).empty())
    return Fail(fmt::format("--remove needs the path of a trusted binary; run `zv secrets trust {}` to list them",
                            adapter),
                2);
  const secrets::TrustEntry* entry = run.pins.Entry(adapter);
  if (!entry || entry->Binaries.empty())
    return Fail(fmt::format("no pin recorded for {}, so there is no binary to remove; run `zv secrets trust {}` to "
                            "check",
                            adapter, adapter),
                2);
  // Quoted for the shell first and then escaped for display, since it goes into commands that the
  // operator may paste.
  std::string quoted = EscapeDisplayText(ShellQuoteFor(secrets::RunningPlatform(), raw));
  // Works out the result without writing: first is the binary to drop, second the list that stays.
  // A wrong path or the last binary is thus reported before the terminal check, in scripted runs
  // too.
  auto taken = entry->WithoutBinary(raw);
  if (!taken.ok()) {
    if (errors::Is(taken.error(), secrets::ErrNoTrustedBinaryAt()))
      return Fail(fmt::format("{} trusts no binary at {} (paths match exactly{}); trusted now: {}. Run `zv secrets "
                              "trust {} --remove <path>` with one of those paths",
                              adapter, quoted, secrets::RunningPlatform() == "windows" ? ", ignoring case" : "",
                              TrustedPathList(*entry), adapter),
                  2);
    if (errors::Is(taken.error(), secrets::ErrLastTrustedBinary()))
      return Fail(fmt::format("{} is the last binary trusted for {} and is not removed, because an adapter with no "
                              "pinned binary is trusted by name alone; run `zv secrets trust {} --refresh` to replace "
                              "it with the binary on PATH",
                              EscapeDisplayText(entry->Binaries[0].Path), adapter, adapter),
                  2);
    return CommandError(Errorf("{}: {}", kLabel, taken.error()), 5);
  }
  if (run.uf.Yes || run.uf.NoInteractive || !IsInteractiveTerminal())
    return Fail(fmt::format("--remove changes the binaries Zolvane trusts and needs an interactive terminal to "
                            "confirm; it is not available in scripted, --json, --yes, or --no-interactive runs. Run "
                            "`zv secrets trust {} --remove {}` in a terminal you opened yourself",
                            adapter, quoted),
                2);
  const secrets::TrustedBinary& gone = taken->first;
  // Computed from the planned list, because the prompt has to state the effect on grants before
  // anything is changed.
  std::string revoke = RevokeCommandFor(gone, OtherTrustedBinaries(run.pins, *entry, taken->second));
  std::string text = CurrentBlock(adapter, *entry);
  text += "Removing, and keeping every other binary above:\n";
  text += "  path        " + EscapeDisplayText(gone.Path) + "\n";
  text += "  fingerprint " + FingerprintShort(secrets::NormalizeFingerprint(gone.Hash)) + "\n";
  // A trial entry as it would be after the removal. A pin without a path can still answer for the
  // same file by hash, so the prompt must not promise a plain refusal in that case.
  secrets::TrustEntry rest{entry->Adapter, taken->second};
  if (auto still = rest.Binary(gone.Path))
    text += fmt::format("Afterwards a {} started from {} is accepted only if it matches the hash-only pin {}, which "
                        "stays.\n",
                        adapter, EscapeDisplayText(gone.Path),
                        FingerprintShort(secrets::NormalizeFingerprint(still->Hash)));
  else
    text += fmt::format("Afterwards a {} started from {} is refused.\n", adapter, EscapeDisplayText(gone.Path));
  text += RemovedGrantsNote(adapter, revoke, gone.Hash) + "\n";
  text += fmt::format("Stop trusting this binary as {}? [y/N]: ", strutil::Quote(adapter));
  auto yes = Ask(run, text);
  if (!yes.ok()) return yes.error();
  // Declining is not an error: the unchanged pins are shown and nothing is written.
  if (!*yes) return run.r.Render(ViewOfEntry(adapter, entry));
  // Passes the path again, not the planned list; a change by another run in the meantime comes
  // back as an error and is worded by TrustWriteError.
  auto removed = run.pins.RemoveBinary(adapter, raw);
  if (!removed.ok()) return TrustWriteError(adapter, "--remove " + quoted, removed.error());
  // Looked up again so that the view shows the entry as it stands after the write; entry belongs
  // to the state before it.
  const secrets::TrustEntry* now = run.pins.Entry(adapter);
  TrustView v = ViewOfEntry(adapter, now);
  v.removed = true;
  v.removed_path = removed->Path;
  v.removed_fingerprint = removed->Hash;
  // Worked out anew from the written pins, so the revoke command reflects what is trusted now and
  // not the preview.
  if (now) v.revoke_command = RevokeCommandFor(*removed, OtherTrustedBinaries(run.pins, *now, now->Binaries));
  return run.r.Render(v);
}

bool IsAbsolutePath(const std::string& p) { return pathx::IsAbs(p); }

// Follows links to the final file, so the result can be compared with a pinned path.
Result<std::string> ResolvedOnPath(const std::string& adapter) {
  auto found = procx::LookPath(adapter);
  if (!found.ok()) return found.error();
  return secrets::ResolveLinks(*found);
}

Error CheckExplicitAdapterPath(const std::string& adapter, const std::string& given, const std::string& resolved,
                               const secrets::TrustEntry* entry) {
  // Any one of three ties to the adapter is enough: a fitting name on the given or the resolved
  // path, a path already pinned for it, or the file that PATH leads to. This keeps a mistyped
  // --path from pinning an unrelated program.
  if (secrets::ExecNamedAs(given, adapter) || secrets::ExecNamedAs(resolved, adapter)) return {};
  if (entry && secrets::PinCovers(*entry, resolved)) return {};
  // A failed PATH lookup counts only as no match, so an agent installed outside PATH can still
  // pass by name or by its pin.
  if (auto on_path = ResolvedOnPath(adapter); on_path.ok() && secrets::SamePinnedPath(*on_path, resolved)) return {};
  return Error::New(fmt::format("--path {} is not named {}, is not already pinned for it, and is not what PATH "
                                "resolves for it; pin the exact path a refusal named",
                                EscapeDisplayText(resolved), strutil::Quote(adapter)));
}

// Checks run from cheap to costly, and hashing comes last. Nothing is executed here, because the
// operator has not confirmed yet; VersionHint therefore stays empty until RunRepin fills it.
Result<secrets::TrustedBinary> InspectAdapterBinary(const std::string& adapter, const std::string& explicit_path,
                                                    const secrets::TrustEntry* entry) {
  std::string candidate;
  if (!explicit_path.empty()) {
    // A relative path would depend on the directory the command was started in, so it is turned
    // down instead of being resolved.
    if (!IsAbsolutePath(explicit_path))
      return Error::New(fmt::format("--path {} is not absolute; pass the full path the refusal named",
                                    strutil::Quote(explicit_path)));
    candidate = explicit_path;
  } else {
    auto found = procx::LookPath(adapter);
    if (!found.ok())
      return Error::New(fmt::format("{} is not on PATH: {}; to pin a binary outside PATH, pass --path <absolute path>",
                                    strutil::Quote(adapter), found.error().Message()));
    candidate = *found;
  }
  // The link target is what gets pinned, not the link, so the recorded path names the file that
  // was hashed.
  auto resolved = secrets::ResolveLinks(candidate);
  if (!resolved.ok()) return Errorf("resolve {}: {}", candidate, resolved.error());
  struct stat st {};
  // lstat does not follow links, so a link left in place after resolving would fail the
  // regular-file test below.
  if (::lstat(resolved->c_str(), &st) != 0)
    return Error::New(fmt::format("stat {}: {}", *resolved, std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return Error::New(fmt::format("{} is not a regular file; --path must name the agent's executable", *resolved));
  // Both names are tested: a link named like the agent may lead to a shell, and a launcher's name
  // may lead to a file with a harmless one. Pinning a shared runtime would trust every script it
  // runs.
  if (secrets::IsUnpinnableExec(candidate) || secrets::IsWrapperExec(candidate) ||
      secrets::IsUnpinnableExec(*resolved) || secrets::IsWrapperExec(*resolved))
    return Error::New(fmt::format("{} is a shell, runtime or launcher, never an agent binary; pin the agent's own "
                                  "executable",
                                  EscapeDisplayText(*resolved)));
  // Needed only for --path; a candidate found on PATH was looked up by the adapter's own name.
  if (!explicit_path.empty())
    if (Error e = CheckExplicitAdapterPath(adapter, explicit_path, *resolved, entry)) return e;
  auto hash = secrets::HashExecutable(*resolved);
  if (!hash.ok()) return hash.error();
  secrets::TrustedBinary b;
  b.Path = *resolved;
  b.Hash = *hash;
  return b;
}

std::string RefusedCallerWarning(const std::string& adapter, const std::optional<secrets::ObservedCaller>& refused,
                                 const secrets::TrustedBinary& candidate) {
  // Empty text means that there is nothing to warn about, so RunRepin appends the result as it is.
  if (!refused || refused->Path.empty()) return "";
  std::string at = IsZero(refused->ObservedAt) ? "" : " at " + PinTime(refused->ObservedAt);
  std::string refused_fp = secrets::NormalizeFingerprint(refused->Fingerprint);
  // At the same path the new pin covers the caller, so only a changed hash is worth a warning:
  // refused with A and now B warns, while A and A, or a refusal without a hash, stays silent.
  if (secrets::SamePinnedPath(refused->Path, candidate.Path)) {
    if (!refused_fp.empty() && refused_fp != secrets::NormalizeFingerprint(candidate.Hash))
      return fmt::format("Warning: {} has changed since it was refused{} (fingerprint {} then, {} now).\n",
                         EscapeDisplayText(refused->Path), at, FingerprintShort(refused_fp),
                         FingerprintShort(secrets::NormalizeFingerprint(candidate.Hash)));
    return "";
  }
  // A different path means that this pin will not help the refused caller. The text says so before
  // the question, so the operator can answer N and pin the other binary instead.
  std::string out = fmt::format("Warning: the last refused {} caller{} was a different binary:\n",
                                EscapeDisplayText(adapter), at);
  out += "  path        " + EscapeDisplayText(refused->Path) + "\n";
  if (std::string s = FingerprintShort(refused_fp); !s.empty()) out += "  fingerprint " + s + "\n";
  out += "  This pin will not cover it, so that caller stays refused.\n";
  out += "  If that binary is the " + EscapeDisplayText(adapter) +
         " you run, answer N and run: " + RefreshCommandOrPlain(adapter, refused->Path) + "\n";
  out += "  If you do not recognize it, it was refused correctly; leave it refused.\n";
  return out;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // The array ends with a null pointer; environ itself can be null after the environment was
  // cleared, hence the first test.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Error RunRepin(TrustRun& run, bool add, const std::string& explicit_path,
               const std::optional<secrets::ObservedCaller>& refused) {
  const std::string& adapter = run.adapter;
  const std::string flag = add ? "--add" : "--refresh";
  // Tested before the binary is looked up or hashed, so a scripted run fails with the same answer
  // whatever is installed.
  if (run.uf.Yes || run.uf.NoInteractive || !IsInteractiveTerminal())
    return Fail(fmt::format("--refresh and --add change the binaries Zolvane trusts and need an interactive terminal "
                            "to confirm; they are not available in scripted, --json, --yes, or --no-interactive runs. "
                            "Run `zv secrets trust {} {}` in a terminal you opened yourself",
                            adapter, flag),
                2);
  const secrets::TrustEntry* entry = run.pins.Entry(adapter);
  const bool had_pin = entry != nullptr;
  // A copy, because the write below may change the entry behind the pointer, and the previous pin
  // is needed for the result.
  const secrets::TrustEntry before = entry ? *entry : secrets::TrustEntry{};
  auto candidate = InspectAdapterBinary(adapter, explicit_path, entry);
  if (!candidate.ok()) return CommandError(Errorf("{}: {}", kLabel, candidate.error()), 3);

  // The whole prompt is collected in one string, so the current pins, the candidate and the
  // warnings are written together ahead of the question.
  std::string text = entry && !entry->Binaries.empty()
                         ? CurrentBlock(adapter, *entry)
                         : fmt::format("No pin recorded for {} yet.\n", strutil::Quote(adapter));
  if (!add) {
    text += "Replacing with:\n";
  } else if (auto same = entry ? entry->Binary(candidate->Path) : std::nullopt; same && !same->Path.empty()) {
    // Used only when a binary with a path of its own matches. A pin without a path can match any
    // file, yet adding would not replace it, so that case reads as "Adding".
    text += "Updating the trusted binary at this path to:\n";
  } else {
    text += "Adding, and keeping every binary above:\n";
  }
  text += "  path        " + EscapeDisplayText(candidate->Path) + "\n";
  text += "  fingerprint " + FingerprintShort(candidate->Hash) + "\n";
  if (!add && entry) {
    // Names each binary that --refresh will drop. With /a/x and /b/x pinned and /a/x as the
    // candidate, only /b/x is listed; a pin without a path is always listed, because the new entry
    // holds just the candidate.
    std::vector<std::string> dropped;
    for (const secrets::TrustedBinary& b : entry->Binaries) {
      if (b.Path.empty())
        dropped.push_back("the binary pinned for any path");
      else if (!secrets::SamePinnedPath(b.Path, candidate->Path))
        dropped.push_back(EscapeDisplayText(b.Path));
    }
    if (!dropped.empty())
      text += fmt::format("Afterwards {} is refused. To keep trusting it, answer N and run `zv secrets trust {} --add` "
                          "instead.\n",
                          strutil::Join(dropped, ", "), adapter);
  }
  text += RefusedCallerWarning(adapter, refused, *candidate);
  text += fmt::format("Trust this binary as {}? [y/N]: ", strutil::Quote(adapter));
  auto yes = Ask(run, text);
  if (!yes.ok()) return yes.error();
  // A refusal by the operator shows the present pins and succeeds without writing.
  if (!*yes) return run.r.Render(ViewOfEntry(adapter, entry));

  // This runs the candidate, so it must stay after the confirmation. An empty hint is accepted,
  // since the pin rests on path and hash.
  candidate->VersionHint = ProbeVersion(run.cmd.Context(), candidate->Path, ProcessEnvironment());
  // Pin replaces the adapter's whole list with this one binary, while AddBinary keeps the others.
  Error written = add ? run.pins.AddBinary(adapter, *candidate) : run.pins.Pin(adapter, {*candidate});
  if (written) return TrustWriteError(adapter, flag, written);

  // Read again after the write, so the view shows the stored entry with its pin time.
  const secrets::TrustEntry* now = run.pins.Entry(adapter);
  TrustView v = ViewOfEntry(adapter, now);
  v.pinned = true;
  v.refreshed = true;
  v.added = add;
  if (now)
    if (auto b = now->Binary(candidate->Path)) {
      // With several binaries the first in the list may be an older one; Text() relies on this
      // path to mark the line that was just pinned.
      v.path = b->Path;
      v.fingerprint = b->Hash;
      v.version_hint = b->VersionHint;
      v.pinned_at = b->PinnedAt;
    }
  // A refusal at the pinned path is settled, so its note is cleared. The pin is already written by
  // then, so a failure here is only a warning. Any other refusal is passed on to the view.
  if (refused && !refused->Path.empty() && secrets::SamePinnedPath(refused->Path, candidate->Path)) {
    if (Error e = run.pins.ClearRefusedCaller(adapter))
      (void)run.cmd.ErrOrStderr().Write(
          fmt::format("warning: secrets trust: could not clear the refused-caller note: {}\n", e.Message()));
  } else {
    v.last_refused = LastRefusedView(adapter, now, refused);
  }
  if (had_pin) {
    // The previous pin is the one at the same path. If there is none, --refresh reports the first
    // binary it replaced, and --add reports nothing, as it replaced nothing.
    std::optional<secrets::TrustedBinary> prev = before.Binary(candidate->Path);
    if (!prev && !add && !before.Binaries.empty()) prev = before.Binaries[0];
    if (prev) {
      v.previous_path = prev->Path;
      v.previous_fingerprint = prev->Hash;
    }
  }
  return run.r.Render(v);
}

Error RunTrust(Command& cmd, const std::string& arg) {
  std::string adapter(strutil::TrimSpace(arg));
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  // Also wraps the results of RunRemove and RunRepin, so it is called with an empty error when
  // they succeed.
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto& f = cmd.Flags();
  if (adapter.empty()) return fail(Fail("adapter name is empty", 2));
  const bool refresh = f.GetBool("refresh").value_or(false);
  const bool add = f.GetBool("add").value_or(false);
  // Tests that the flag was given, not its value, so --remove with an empty path gets RunRemove's
  // message instead of showing the pins.
  const bool remove = f.Changed("remove");
  const std::string remove_path = f.GetString("remove").value_or("");
  const std::string explicit_path = f.GetString("path").value_or("");
  // Rejected before the trust file is loaded, so the conflict is reported even when that file
  // cannot be read.
  if (refresh && add)
    return fail(Fail(fmt::format("--refresh and --add cannot be used together; run `zv secrets trust {} --add` to "
                                 "keep the binaries already trusted, or `zv secrets trust {} --refresh` to replace "
                                 "them",
                                 adapter, adapter),
                     2));
  auto pins = secrets::AdapterAllowlist::Load(f.GetString("trust-path").value_or(""));
  if (!pins.ok()) return fail(CommandError(Errorf("{}: {}", kLabel, pins.error()), 5));
  TrustRun run{cmd, *r, uf, *pins, adapter};
  if (remove) {
    if (refresh || add || !explicit_path.empty())
      return fail(Fail(fmt::format("--remove cannot be combined with --refresh, --add or --path; run `zv secrets "
                                   "trust {} --remove <path>` on its own",
                                   adapter),
                       2));
    // Comes before RunRemove's own checks, so an agent is refused as an agent and does not learn
    // first whether its path was right.
    if (Error e = RefuseAgentChange(run)) return fail(e);
    return fail(RunRemove(run, remove_path));
  }
  // On its own --path would change nothing, so the error gives the full command instead of quietly
  // showing the pins.
  if (!explicit_path.empty() && !refresh && !add)
    return fail(Fail(fmt::format("--path names the binary to pin and needs --refresh or --add; run `{}`",
                                 RefreshCommandOrPlain(adapter, explicit_path)),
                     2));
  const secrets::TrustEntry* entry = pins->Entry(adapter);
  // Read before any change, because RunRepin may clear this note and still needs it for the prompt
  // and the result.
  std::optional<secrets::ObservedCaller> refused = pins->LastRefusedCaller(adapter);
  if (refresh || add) {
    if (Error e = RefuseAgentChange(run)) return fail(e);
    return fail(RunRepin(run, add, explicit_path, refused));
  }
  // Without a change flag the run only reads, so neither the terminal nor the agent check applies.
  TrustView v = ViewOfEntry(adapter, entry);
  v.last_refused = LastRefusedView(adapter, entry, refused);
  return r->Render(v);
}

}  // namespace

// Best effort: returns the first line of the program's --version output, or empty text when it
// cannot be had. Callers must not take an empty result for a failed pin.
std::string ProbeVersion(const ctx::Context& ctx, const std::string& path, const std::vector<std::string>& parent_env) {
  procx::RunSpec spec;
  spec.program = path;
  spec.args = {"--version"};
  // The candidate is not trusted yet: it gets the few inherited names a
  // granted program gets, and none of zv's own variables.
  spec.env = secrets::ExecChildEnv(parent_env, "", {});
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVersionProbeLimit);
  // Only standard output is used for the hint, so warnings printed to standard error cannot become
  // the version.
  spec.discard_stderr = true;
  spec.end_group = true;
  auto ran = procx::Run(ctx, spec);
  // Covers both a program that could not be run and one that ran but failed; output from a failed
  // run is not used.
  if (!ran.ok() || !ran->ok()) return "";
  std::string_view text = strutil::TrimSpace(ran->out);
  // The first trim removes leading blank lines, the second what surrounds the first line: "\n2.1.0
  // \nbuilt today" gives "2.1.0". Without a line break the whole text is kept.
  text = strutil::TrimSpace(text.substr(0, text.find('\n')));
  std::string out;
  size_t chars = 0;
  // The header counts characters while the body moves i by bytes, so the cut at 200 falls between
  // characters and does not split one.
  for (size_t i = 0; i < text.size() && chars < kVersionHintChars; ++chars) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(text.substr(i), &cp);
    // A decoder result of 0 would leave i in place, so at least one byte is taken each time.
    if (n == 0) n = 1;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::unique_ptr<Command> NewTrustCmd() {
  auto cmd = NewLeaf("trust <adapter>", "Show, re-pin, add or remove a coding agent's trusted binaries");
  // Exactly one argument is required, which is what makes args[0] in Run valid.
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunTrust(c, args[0]); };
  // The help text and the flags are set up in this callback. RunTrust reads the flags by name and
  // falls back to false or empty text, so a name changed here alone would turn that option off
  // without an error.
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Shows which binaries are trusted as the adapter. A caller asking for a secret is identified by its "
        "parent process chain and a hash of its binary; a pin records the binary's absolute path and SHA-256, so "
        "an upgraded, replaced or substituted binary is refused instead of silently trusted.\n\n"
        "--refresh replaces every trusted binary with the one on PATH; --add keeps them and trusts the PATH binary "
        "as well (an agent run from two installs); --path pins the exact binary a refusal named. A refusal records "
        "its caller, and showing the pin names it. --remove takes the exact trusted path, keeps the others and "
        "refuses to remove the last binary; grants written for a removed fingerprint stay until `zv secrets "
        "revoke` removes them. A shell or runtime wrapper is never pinned.\n\n"
        "--refresh, --add and --remove need an interactive terminal and a typed y: that is the one place an "
        "operator confirms a change of trust in person, and an agent above this process is refused.";
    spec.Effects =
        "Only after confirmation, --refresh and --add run the binary with --version for a version hint and write "
        "the adapter's entry to ~/.zolvane/trust.json (schema 2 once an adapter trusts binaries with different "
        "fingerprints; older builds refuse such a file), and a pin that covers the last refused caller clears its "
        "note in ~/.zolvane/trust-observed.json. --remove drops the binary and rewrites the file in the oldest "
        "schema that holds the rest, never runs a binary and never changes grants. Without any of them the "
        "command is read-only.";
    spec.Examples = {
        "zv secrets trust claude            # show the current pin and the last refused caller",
        "zv secrets trust claude --refresh  # confirm and re-pin the PATH binary after an upgrade",
        "zv secrets trust claude --add --path \"<path the refusal named>\"  # also trust that exact caller",
        "zv secrets trust claude --remove /opt/old/claude  # stop trusting one of several binaries",
    };
    // Keep this table in step with the codes given to Fail and CommandError above: 2 for usage, 3
    // from InspectAdapterBinary, 5 for the trust file, and 6 when an agent is found.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags or arguments (including --refresh with --add, or --remove with --refresh, --add or "
            "--path), --refresh/--add/--remove outside an interactive terminal, or --remove of an untrusted path or "
            "the last trusted binary"},
        {3, "the adapter's binary was not found or could not be hashed, or the binary is refused (--path is not an "
            "absolute path to a file the adapter could be, or it is a shell or runtime)"},
        {5, "trust file failure, or another run changed the trusted binaries before confirmation"},
        {6, "an agent adapter runs above this process and asked to change the trusted binaries"},
    };
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    f.Bool("refresh", "", false,
           "Re-pin the adapter, after confirmation, to the binary on PATH or the one --path names, replacing every "
           "trusted binary");
    f.Bool("add", "", false,
           "Trust the binary currently on PATH in addition to the ones already trusted, after confirmation");
    // The empty default cannot be told from an empty argument by value, which is why RunTrust asks
    // whether the flag was changed.
    f.String("remove", "", "",
             "Stop trusting the binary at this exact path, keeping the adapter's other binaries, after confirmation");
    f.String("path", "", "",
             "With --refresh or --add, pin this exact binary instead of the one on PATH (the path a refusal named)");
    RegisterTrustPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
