// After a failed setup or onboard: a redacted markdown report under the home
// and the ways to report the failure; on a console, an offer to open an
// issue (through the signed-in account, else the tracker's form in the
// browser). Nothing here changes the failed command's exit code.
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/render/diagnostic.h"
#include "core/remote_registry/registry.h"
#include "kits/setup/setup.h"
#include "secrets/auth/store.h"
#include "state/backups/store.h"
#include "secrets/feedback/feedback.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"
#include "secrets/secrets/manifest.h"

namespace zv::setup {

namespace {

// Turns the error of a failed command into a redacted markdown report, saves it and leads the user
// through the ways to send it. OfferSupportOnFailure drives the flow: it drops failures not worth
// reporting, renders the text once, writes the file, prints the hints and only then asks on a
// console. That one rendered text feeds the file, the submission and the browser form, so
// redaction must be complete when RenderSetupSupportMarkdown returns. Prompt check, submission and
// browser go through a process-wide set of hooks that can be replaced.
constexpr const char* kReportTitle = "zv setup failed";

// Decided when the program is built, so it names the binary's target and not the machine: an amd64
// build run through translation on an arm64 host still reports amd64. Any system other than macOS
// and Windows is reported as linux.
std::string BuildPlatform() {
#if defined(__APPLE__)
  const char* os = "darwin";
#elif defined(_WIN32)
  const char* os = "windows";
#else
  const char* os = "linux";
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return fmt::format("{}/{}", os, arch);
}

std::tm UTC(std::chrono::system_clock::time_point t) {
  return timefmt::CalendarUTC(std::chrono::system_clock::to_time_t(t));
}

Error OpenURL(const std::string& url) { return procx::OpenBrowser(url); }

// The default submit hook. It runs under a background context, so cancelling the failed command's
// own context does not stop a submission the user has agreed to.
Result<std::string> SubmitReport(const std::string& version, const std::string& title,
                                 const std::string& report) {
  feedback::BugReport r;
  r.Area = "setup";
  r.Reproduction = "zv setup";
  r.Version = version;
  r.Title = title;
  r.Body = report;
  r.Platform = BuildPlatform();
  return feedback::SubmitBugReport(ctx::Context::Background(), r);
}

}  // namespace

// Built on the first call and returned by reference, so a hook assigned through it stays in force
// for the rest of the process. The initialisers are positional and must keep the field order of
// SupportHooks.
SupportHooks& SupportHooksSlot() {
  static SupportHooks hooks{[] { return IsTUIAvailable(); }, OpenURL, SubmitReport, STDIN_FILENO};
  return hooks;
}

bool ErrorsIsCancelOrIncomplete(const Error& err) {
  if (IsUserCancel(err)) return true;
  std::optional<int> code = errors::ExitCode(err);
  // The command's own code overrides the general one: a general code of 1 with a command code of 3
  // counts as incomplete, while 2 with a command code of 1 does not. With neither present the
  // comparison below is false.
  if (std::optional<int> c = CommandErrorCode(err)) code = c;
  return code == 2 || code == 3;
}

std::string SanitizeSetupErrorWith(const Error& err,
                                   const std::shared_ptr<const diagnostics::DynamicRedactor>& r) {
  if (!err) return {};
  diagnostics::RedactionOptions opts;
  opts.RedactEmails = true;
  opts.RedactPaths = true;
  opts.Dynamic = r;
  std::string text =
      diagnostics::RedactSecretsWithCounts(strutil::TrimSpace(err.Message()), opts).text;
  // Paths outside the known roots are struck too: a report names no folder.
  text = diagnostics::RedactAbsolutePaths(text);
  // The cut comes after both redactions, since a secret or path split at the limit might no longer
  // be recognised. The limit counts runes, not bytes.
  return strutil::FirstRunes(text, 4000);
}

std::string RenderSetupSupportMarkdown(const std::string& version, const Error& err) {
  secrets::LoadedRedactor redactor = secrets::LoadHomeReleasedValueRedactor();
  const std::tm tm = UTC(std::chrono::system_clock::now());
  std::string md = "# zv setup failure\n\n";
  md += fmt::format("- generated: {:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z\n", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (!strutil::TrimSpace(version).empty())
    md += "- zv: " + std::string(strutil::TrimSpace(version)) + "\n";
  md += "- os: " + BuildPlatform() + "\n";
  // A failed load does not stop the report: it says so here, and the error text then goes through
  // redaction without the dynamic redactor.
  if (redactor.err) md += "- note: release manifests unreadable; released values were not checked\n";
  md += "\n## Error\n\n```\n";
  md += SanitizeSetupErrorWith(err, redactor.err ? nullptr : redactor.redactor);
  md += "\n```\n";
  return md;
}

Result<std::string> WriteSetupSupportBundle(const std::string& markdown) {
  Result<std::string> home = backups::ZolvaneHome();
  if (!home.ok()) return home.error();
  const std::string dir = *home + "/support";
  if (Error e = fsutil::MkdirAll(dir, 0700)) return e;
  // This stamp is taken apart from the report's "generated" line, so the two can differ by a
  // second.
  const std::tm tm = UTC(std::chrono::system_clock::now());
  const std::string stem =
      fmt::format("{}/setup-report-{:04}{:02}{:02}-{:02}{:02}{:02}", dir, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A second failure within the same second keeps the first report.
  for (int n = 1; n < 1000; ++n) {
    // The names tried are stem.md, stem-2.md and so on up to stem-999.md.
    std::string path = n == 1 ? stem + ".md" : fmt::format("{}-{}.md", stem, n);
    // Lstat also finds a dangling link, so such a name counts as taken.
    Result<fsutil::FileInfo> st = fsutil::Lstat(path);
    if (st.ok()) continue;
    if (Error e = fsutil::WriteFileAtomic(path, markdown, 0600)) return e;
    return path;
  }
  return Errorf("too many support reports in {} this second", dir);
}

std::string SetupReportHintLines(const std::string& path) {
  std::string out = "[i] To report this:\n";
  if (!path.empty()) out += "    Local report: " + path + "\n";
  out += "    Open: " + std::string(kSupportNewIssueURL) + "\n";
  out += "    Or email: " + std::string(kSupportEmail) + "\n";
  out += "    Or run: zv feedback --type bug --attach-diagnostics\n";
  return out;
}

std::string GithubSupportPrefillURL(const std::string& title, const std::string& body) {
  std::string text = body;
  // Exactly 3500 runes pass whole; 4000 are cut to 3500 and the notice is added on top. The count
  // is taken before escaping, which makes the final URL longer.
  if (strutil::RuneCount(text) > 3500)
    text = strutil::FirstRunes(text, 3500) +
           "\n\n…[truncated — see local support bundle for full report]\n";
  return std::string(kSupportNewIssueURL) + "?title=" + strutil::QueryEscape(title) +
         "&body=" + strutil::QueryEscape(text);
}

Result<bool> ConfirmSetupSupport(io::Writer& prompt_out, int in_fd, const std::string& prompt) {
  (void)prompt_out.Write(prompt);
  std::string line;
  char c = 0;
  while (line.size() < 4096) {
    // One byte at a time, so that nothing after the line break is taken from the descriptor.
    ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read answer: {}", std::strerror(errno));
    }
    // End of input closes the line like a line break does, so an empty answer means no.
    if (n == 0 || c == '\n') break;
    line += c;
  }
  std::string answer = strutil::ToLower(strutil::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

void OfferSupportOnFailure(const ctx::Context& ctx, io::Writer& out,
                           const flags::UniversalFlags& raw, const std::string& version,
                           const Error& err) {
  if (!err || ErrorsIsCancelOrIncomplete(err)) return;
  if (errors::Is(err, remote_registry::ErrManifestRequiresNewer())) return;
  if (errors::UserFixable(err)) return;
  // An interrupted command may come back with some other error, so the context is asked as well.
  if (IsUserCancel(ctx.Err())) return;
  const flags::UniversalFlags uf = raw.Normalize();

  const std::string report = RenderSetupSupportMarkdown(version, err);
  Result<std::string> path = WriteSetupSupportBundle(report);
  // Quiet and JSON runs still leave the report on disk; only the output and the question are
  // dropped.
  if (uf.Quiet || uf.JSON) return;
  // Without a file the flow ends here, before the question, because the messages further down read
  // *path.
  if (!path.ok()) {
    render::WriteDiagnostic(out, uf, "A local support bundle could not be written.",
                            fmt::format("could not write support bundle: {}", path.error()),
                            "Open " + std::string(kSupportNewIssueURL));
    (void)out.Write(SetupReportHintLines(""));
    return;
  }
  (void)out.Write(SetupReportHintLines(*path));
  SupportHooks& hooks = SupportHooksSlot();
  // Yes suppresses the question instead of answering it, so an unattended run never opens an
  // issue.
  if (uf.Yes || uf.NoInteractive || !hooks.promptAvailable()) return;
  Result<bool> yes = ConfirmSetupSupport(
      out, hooks.inFd,
      "Open a GitHub issue on " + std::string(kSupportRepository) + " now? [y/N]: ");
  if (!yes.ok() || !*yes) return;
  Result<std::string> submitted = hooks.submit(version, kReportTitle, report);
  if (submitted.ok()) {
    (void)out.Write(fmt::format("[i] submitted issue: {}\n", *submitted));
    (void)out.Write(fmt::format("[i] full report also at {}\n", *path));
    return;
  }
  (void)out.Write("[i] authenticated submit unavailable; opening browser prefill\n");
  // Reached when the submission fails; its error is not shown, and the user finishes by hand in
  // the browser.
  if (Error e = hooks.openURL(GithubSupportPrefillURL(kReportTitle, report))) {
    render::WriteDiagnostic(out, uf, "The support form could not be opened in a browser.",
                            e.Message(), "Open " + std::string(kSupportNewIssueURL));
  } else {
    (void)out.Write("[i] browser opened — review the form, then click Submit\n");
  }
  (void)out.Write(fmt::format("[i] full report also at {}\n", *path));
}

}  // namespace zv::setup
