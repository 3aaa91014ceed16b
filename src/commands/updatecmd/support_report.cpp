// After a failed update: a redacted Markdown report under the home's
// support folder, the ways to report it, and on a terminal the offer to
// file it (signed-in feedback first, else the issue form in the browser).
// Everything in the report is masked for secrets, released values and
// absolute paths; the public variant leaves the command line out. The
// report never fails its caller.
#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/help/render.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "kits/diagnosticsbundle/diagnosticsbundle.h"
#include "kits/setup/setup.h"
#include "commands/updatecmd/project.h"
#include "platform/diagnostics/redact.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"
#include "platform/userenv/userenv.h"
#include "secrets/feedback/feedback.h"

namespace zv::updatecmd {

namespace {

// The match is greedy up to the last backquote on the line, so "re-run `zv login` or `zv doctor`"
// becomes one redacted command. The first group keeps the leading words and their spacing.
const RE2& RerunPattern() {
  static const RE2 re("(?i)(re-run\\s+)`[^\\r\\n]*`");
  return re;
}

// Joins the fixed masks for emails and paths with the caller's redactor, which covers values that
// no pattern could know.
diagnostics::RedactionOptions MaskOptions(const kitupdate::Redactor& redactor) {
  diagnostics::RedactionOptions o;
  o.RedactEmails = true;
  o.RedactPaths = true;
  o.Dynamic = redactor;
  return o;
}

std::string MaskSecrets(std::string_view text, const kitupdate::Redactor& redactor) {
  return diagnostics::RedactSecretsWithCounts(text, MaskOptions(redactor)).text;
}

// Settled at compile time, with "linux" as the name for whatever is neither Apple nor Windows.
const char* OSName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// Gives "kit [runtime]", or the bare kit name when the row has no runtime.
std::string RowTitle(const kitupdate::GlobalKitUpdateResult& r) {
  return r.Runtime.empty() ? r.Kit : r.Kit + " [" + r.Runtime + "]";
}

// The support bundle of an offline doctor run: the report must not wait on
// the network that may be what failed the update.
Result<std::string> OfflineDiagnosticsExport(const ctx::Context& ctx, const std::string& version) {
  ZV_ASSIGN_OR_RETURN(diagnosticsbundle::ExportReport report,
                      diagnosticsbundle::RunExport(ctx, version, true));
  return render::EncodeIndented(report.ToJSON());
}

Result<std::string> SubmitUpdateFeedback(const ctx::Context& ctx, const std::string& version,
                                         const std::string& title, const std::string& body,
                                         const std::string& diagnostics) {
  feedback::BugReport r;
  r.Area = "update";
  // A fixed text, so the arguments the user really gave are not passed on in this field.
  r.Reproduction = "zv update";
  r.Version = version;
  r.Title = title;
  r.Body = body;
  r.Diagnostics = diagnostics;
  return feedback::SubmitBugReport(ctx, r);
}

Result<promptChoice> ReadChoiceFromStdin(io::Writer& err, const std::string& prompt) {
  (void)err.Write(prompt);
  // A failed read is returned as an error, whereas an answer that is not understood becomes
  // promptChoice::no.
  ZV_ASSIGN_OR_RETURN(std::string line, HooksSlot().readAnswer());
  return ParsePromptChoice(line);
}

ReportHooks DefaultReportHooks() {
  ReportHooks h;
  h.openBrowser = procx::OpenBrowser;
  h.diagnosticsExport = OfflineDiagnosticsExport;
  h.submitFeedback = SubmitUpdateFeedback;
  h.readPromptChoice = ReadChoiceFromStdin;
  // An empty home makes WriteSupportBundle fall back to userenv::Home().
  h.home = [] { return std::string(); };
  return h;
}

}  // namespace

// One shared instance, set up on first use and returned by reference, so a hook replaced here
// affects every later report in the process.
ReportHooks& ReportHooksSlot() {
  static ReportHooks h = DefaultReportHooks();
  return h;
}

// Case and surrounding space do not matter. Whatever is not recognised, an empty line included,
// means no, so a typing slip does not start anything.
promptChoice ParsePromptChoice(std::string_view line) {
  const std::string a = strutil::ToLower(strutil::TrimSpace(line));
  if (a == "y" || a == "yes") return promptChoice::yes;
  if (a == "a" || a == "all") return promptChoice::all;
  if (a == "s" || a == "skip") return promptChoice::skip;
  if (a == "q" || a == "quit") return promptChoice::quit;
  return promptChoice::no;
}

// The default applies only to an empty answer; any other text except "y" or "yes" is false, even
// when the default is true.
Result<bool> ConfirmYesNo(io::Writer& err, const std::string& prompt, bool def) {
  (void)err.Write(prompt);
  ZV_ASSIGN_OR_RETURN(std::string line, HooksSlot().readAnswer());
  const std::string a = strutil::ToLower(strutil::TrimSpace(line));
  if (a.empty()) return def;
  return a == "y" || a == "yes";
}

// Secrets are masked before the pass for absolute paths, in the same order as in
// SanitizeReportErrorWith.
std::string RedactReportText(const std::string& text, const kitupdate::Redactor& redactor) {
  if (text.empty()) return text;
  return diagnostics::RedactAbsolutePaths(MaskSecrets(text, redactor));
}

// Masks secrets, then suggested re-run commands, then paths, and shortens last. Cutting earlier
// could split a secret so that its pattern no longer matches.
std::string SanitizeReportErrorWith(const Error& err, const kitupdate::Redactor& redactor) {
  if (!err) return "";
  std::string text = MaskSecrets(strutil::TrimSpace(err.Message()), redactor);
  RE2::GlobalReplace(&text, RerunPattern(), "\\1`[redacted command]`");
  text = diagnostics::RedactAbsolutePaths(text);
  // Counted in characters, not bytes, so a multibyte character is not cut apart; the result has at
  // most 4000 plus the ellipsis.
  if (strutil::RuneCount(text) > 4000) text = strutil::FirstRunes(text, 4000) + "\u2026";
  return text;
}

// Matches anywhere in the name, so "registry-token" is caught as well as "token". The comparison
// is case-sensitive and relies on RedactArgvWith passing the name in lower case.
bool IsSensitiveArgFlag(const std::string& name) {
  for (const char* s : {"token", "secret", "password", "passwd", "api-key", "apikey"})
    if (name.find(s) != std::string::npos) return true;
  return false;
}

// Rebuilds the command line with sensitive values hidden: "--token abc" becomes "--token
// [redacted]". The flag itself stays, so a reader can still see how the command was called.
std::string RedactArgvWith(const std::vector<std::string>& args, const kitupdate::Redactor& redactor) {
  std::vector<std::string> out;
  bool redact_next = false;
  for (const std::string& a : args) {
    // The argument after a sensitive flag is dropped whatever it looks like, even if it starts
    // with a dash.
    if (redact_next) {
      out.push_back("[redacted]");
      redact_next = false;
      continue;
    }
    std::string name = strutil::ToLower(a);
    size_t i = name.find_first_not_of('-');
    // Strips the leading dashes; an argument made only of dashes, such as "--", yields an empty
    // name, which matches nothing.
    name = i == std::string::npos ? "" : name.substr(i);
    // An argument with "=" already carries its value, so it must not cause the following one to be
    // hidden.
    if (a.find('=') == std::string::npos && !a.empty() && a[0] == '-' && IsSensitiveArgFlag(name)) {
      out.push_back(a);
      redact_next = true;
      continue;
    }
    out.push_back(MaskSecrets(a, redactor));
  }
  return strutil::Join(out, " ");
}

// Works on a copy, leaving the caller's rows as they were. Only the three free-text fields are
// masked; kit, status and error class pass through.
std::vector<kitupdate::GlobalKitUpdateResult> RedactFailedRows(
    const std::vector<kitupdate::GlobalKitUpdateResult>& rows, const kitupdate::Redactor& redactor) {
  std::vector<kitupdate::GlobalKitUpdateResult> out = rows;
  for (kitupdate::GlobalKitUpdateResult& r : out) {
    r.Error = RedactReportText(r.Error, redactor);
    r.Why = RedactReportText(r.Why, redactor);
    r.Next = RedactReportText(r.Next, redactor);
  }
  return out;
}

// Keeps only the last path part, so "/bin/zsh" is reported as "zsh" and the install location stays
// out of the report.
std::string DetectShell() {
  const std::string sh(strutil::TrimSpace(env::Get("SHELL")));
  if (sh.empty()) return "unknown";
  size_t i = sh.rfind('/');
  return i == std::string::npos ? sh : sh.substr(i + 1);
}

// Gathers the facts, masks them and renders both variants from the same bundle. Text added to the
// bundle must be masked here, since the rendering step does no masking of its own.
SupportBundle CollectSupportBundle(const std::string& version, const std::string& channel,
                                   const std::vector<kitupdate::GlobalKitUpdateResult>& rows,
                                   const std::string& diagnostics, const Error& err,
                                   const kitupdate::Redactor& redactor, const std::string& note) {
  SupportBundle b;
  std::vector<kitupdate::GlobalKitUpdateResult> failed;
  for (const kitupdate::GlobalKitUpdateResult& r : rows)
    if (r.Status == "failed") failed.push_back(r);
  b.shell = DetectShell();
  b.generated = timefmt::FormatRFC3339Local(std::time(nullptr));
  b.version = std::string(strutil::TrimSpace(version));
  b.channel = std::string(strutil::TrimSpace(channel));
  b.os = OSName();
  b.arch = ArchName();
  b.tty = IsTTY();
  b.argv = RedactArgvWith(HooksSlot().processArgs(), redactor);
  b.failedRows = RedactFailedRows(failed, redactor);
  b.commandFailure = SanitizeReportErrorWith(err, redactor);
  const std::string diag(strutil::TrimSpace(diagnostics));
  // The diagnostics are JSON, so paths are masked by the JSON variant instead of the one for plain
  // text.
  b.diagnostics = diag.empty() ? "" : diagnostics::RedactAbsolutePathsInJSON(diag);
  b.note = note;
  // Both renderings read the fields set above, so they have to come last; a field filled in later
  // would be missing from the reports.
  b.fullReport = RenderSupportBundleMarkdown(true, b);
  b.publicReport = RenderSupportBundleMarkdown(false, b);
  return b;
}

// The full and public variants differ in two places: the public one leaves out the command line,
// and it gives a row's raw error only when there is nothing better to show.
std::string RenderSupportBundleMarkdown(bool full, const SupportBundle& b) {
  std::string md = "# Zolvane update failure report\n\n";
  md += "- Generated: " + b.generated + "\n";
  md += "- zv version: " + b.version + "\n";
  md += "- channel: " + b.channel + "\n";
  md += fmt::format("- OS: {}/{}\n", b.os, b.arch);
  md += "- Shell: " + b.shell + "\n";
  md += fmt::format("- TTY: {}\n", b.tty ? "true" : "false");
  if (!b.note.empty()) md += "- Note: " + b.note + "\n";
  // Both branches end with a blank line, which the next heading needs.
  md += full ? "- Argv: `" + b.argv + "`\n\n" : "- Argv: _omitted from public report_\n\n";
  md += "## Failed steps\n\n";
  // The "none recorded" text appears only when there is neither a command failure nor a failed
  // row. Rows are listed below in either case.
  if (!b.commandFailure.empty()) {
    // Later lines are indented by two spaces so that a multi-line error stays inside its list
    // item.
    md += "### Command failure\n- Detail: " + strutil::ReplaceAll(b.commandFailure, "\n", "\n  ") +
          "\n\n";
  } else if (b.failedRows.empty()) {
    md += "(none recorded \u2014 CLI hard-gate or non-kit failure)\n\n";
  }
  for (const kitupdate::GlobalKitUpdateResult& r : b.failedRows) {
    md += "### " + RowTitle(r) + "\n";
    if (!r.Why.empty()) md += "- Why: " + r.Why + "\n";
    if (!r.Next.empty()) md += "- Next: " + r.Next + "\n";
    const std::string cls = kitupdate::FsErrorClass{r.ErrorClass, r.ErrorOp, r.ErrorCode}.String();
    if (!cls.empty()) md += "- Error class: " + cls + "\n";
    // The full report always shows a recorded error; the public one falls back on it when the row
    // has neither Why nor Next.
    if (!r.Error.empty() && (full || (r.Why.empty() && r.Next.empty())))
      md += "- Detail: " + r.Error + "\n";
    if (!r.SnapshotID.empty()) md += "- Snapshot: " + r.SnapshotID + "\n";
    md += "\n";
  }
  md += "## Diagnostics\n\n";
  if (!b.diagnostics.empty()) {
    md += "```json\n" + b.diagnostics + "\n```\n";
  } else {
    md += "_Run `zv doctor` / `zv diagnostics export` and paste output here._\n";
  }
  md += "\n## Docs\n\n";
  md += "- " + std::string(help::kDocsAddress) + "\n";
  md += "- https://zolvane.dev/docs\n";
  return md;
}

// Returns the path of the written file, which the caller prints. A failure at any step comes back
// as an error for MaybeWriteFailureReport to handle.
Result<std::string> WriteSupportBundle(const std::string& home, const std::string& markdown) {
  std::string root = std::string(strutil::TrimSpace(home));
  if (root.empty()) {
    ZV_ASSIGN_OR_RETURN(root, userenv::Home());
  }
  const std::string dir = root + "/support";
  // The folder and the file are open to their owner only, because the full report includes the
  // command line.
  ZV_TRY_STATUS(fsutil::MkdirAll(dir, 0700));
  const std::time_t now = std::time(nullptr);
  const std::tm tm = timefmt::CalendarLocal(now);
  char stamp[32];
  // The stamp takes 15 characters plus the terminator, well within the buffer. It is exact to the
  // second, so two reports in the same second share a path.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string path = dir + "/update-report-" + stamp + ".md";
  ZV_TRY_STATUS(fsutil::WriteFileAtomic(path, markdown, 0600));
  return path;
}

std::string GithubIssuePrefillURL(const std::string& title, const std::string& body) {
  std::string text = body;
  // Shortened before escaping, so no percent sequence is cut in half. The limit holds for the
  // text, not the address: escaping can make it longer, as a space or line break shows.
  if (strutil::RuneCount(text) > 3500)
    text = strutil::FirstRunes(text, 3500) +
           "\u2026\n\n\u2026[truncated \u2014 see local support bundle for full report]\n";
  return std::string(setup::kSupportNewIssueURL) + "?title=" + strutil::QueryEscape(title) +
         "&body=" + strutil::QueryEscape(text);
}

// An empty path leaves out the local report line, which is how the caller uses it when the bundle
// could not be written.
std::string ReportHintLines(const std::string& report_path) {
  std::string out = "[i] To report this:\n";
  if (!report_path.empty()) out += "    Local report: " + report_path + "\n";
  out += "    Open: " + std::string(setup::kSupportNewIssueURL) + "\n";
  out += "    Or email: " + std::string(setup::kSupportEmail) + "\n";
  out += "    Or run: zv feedback --type bug --attach-diagnostics\n";
  return out;
}

// Writes the local report first and then decides what to print or ask. It returns nothing, so
// trouble with the report cannot replace the update's own error.
void MaybeWriteFailureReport(const ctx::Context& ctx, io::Writer& err,
                             const FailureReportRequest& req) {
  flags::UniversalFlags uf = req.flags;
  // These changes touch a local copy of the flags: JSON output rules out questions, and quiet
  // overrides verbose.
  if (uf.JSON) uf.NoInteractive = true;
  if (uf.Quiet) uf.Verbose = false;
  std::string diagnostics;
  // A failed export leaves the diagnostics empty, and the report then asks the reader to run the
  // commands and paste their output.
  if (auto d = ReportHooksSlot().diagnosticsExport(ctx, req.cliVersion); d.ok()) diagnostics = *d;
  kitupdate::Redactor redactor = req.redactor;
  std::string note = req.redactionNote;
  // Loads a redactor only when the caller brought neither one nor a note; a note given by the
  // caller is kept as it is.
  if (!redactor && note.empty()) {
    secrets::LoadedRedactor loaded = HooksSlot().loadRedactor();
    redactor = loaded.redactor;
    if (loaded.err) note = diagnosticsbundle::kReleaseManifestsNote;
  }
  SupportBundle b =
      CollectSupportBundle(req.cliVersion, req.channel, req.rows, diagnostics, req.err, redactor, note);
  auto path = WriteSupportBundle(ReportHooksSlot().home(), b.fullReport);
  // Quiet and JSON runs still get the file on disk, but nothing is printed, not even when writing
  // it failed.
  if (uf.Quiet || uf.JSON) return;
  if (!path.ok()) {
    render::WriteDiagnostic(err, uf, "A local support bundle could not be written.",
                            fmt::format("could not write support bundle: {}", path.error().Message()),
                            "");
    (void)err.Write(ReportHintLines(""));
    return;
  }
  // When expired sign-ins are the whole problem, the run ends with that advice and offers no
  // report. The bundle has been written by then.
  if (kitupdate::OnlyLoginFailures(req.rows, req.err)) {
    (void)err.Write(
        "[i] Your Zolvane sign-in needs renewing: run `zv login`, then re-run this update. No "
        "report is needed.\n");
    return;
  }
  std::string title = "zv update failed";
  // Only the first failed kit is named, to keep the title short; the report body lists them all.
  for (const kitupdate::GlobalKitUpdateResult& r : req.rows) {
    if (r.Status != "failed") continue;
    title += ": " + r.Kit;
    break;
  }
  (void)err.Write(ReportHintLines(*path));
  // With --yes nothing is filed on the user's behalf: the flag skips this question instead of
  // answering it.
  if (uf.Yes || uf.NoInteractive || !IsTTY()) return;
  auto yes = ConfirmYesNo(err, "Open a pre-filled GitHub issue now? [y/N]: ", false);
  // A read failure counts as no, so nothing is sent without a clear yes.
  if (!yes.ok() || !*yes) return;
  // The public variant is what leaves the machine; the full one stays in the local file, whose
  // path is printed afterwards.
  const std::string body = b.publicReport.empty() ? b.fullReport : b.publicReport;
  auto url = ReportHooksSlot().submitFeedback(ctx, req.cliVersion, title, body, b.diagnostics);
  // Only a returned address ends the run here. A failed submission, or a successful one with an
  // empty address, goes on to the browser form.
  if (url.ok() && !url->empty()) {
    (void)err.Write("[i] submitted feedback: " + *url + "\n");
    (void)err.Write("[i] full report also at " + *path + "\n");
    return;
  }
  if (!url.ok()) (void)err.Write("[i] authenticated submit unavailable; opening browser prefill\n");
  // The form is only filled in, and the user still has to submit it. If the browser does not open,
  // the message points to the support address printed earlier.
  if (Error e = ReportHooksSlot().openBrowser(GithubIssuePrefillURL(title, body))) {
    render::WriteDiagnostic(err, uf, "The support form could not be opened in a browser.",
                            e.Message(), "Open the support URL manually.");
  } else {
    (void)err.Write("[i] browser opened \u2014 review the form, then click Submit\n");
  }
  (void)err.Write("[i] full report also at " + *path + "\n");
}

}  // namespace zv::updatecmd
