// `zv sessions redact`.
#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/readframe/readframe.h"
#include "commands/sessionscmd/internal.h"
#include "commands/sessionscmd/sessionscmd.h"
#include "insight/sessionredact/sessionredact.h"

namespace zv::sessionscmd {
namespace {

using cmdtree::Command;

// Holds the finished report by value, so rendering does not depend on the scan's lifetime. JSON
// comes from the report's own conversion, while the text is put together from its fields.
class RedactVM : public render::ViewModel {
 public:
  explicit RedactVM(sessionredact::Report r) : r_(std::move(r)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("sessions.redact", r_.ToJSON()).ToValue();
  }
  // Plain output is the pretty output under a theme without colour, so a change to the text below
  // reaches both forms.
  Error ToPlain(io::Writer& out) const override { return ToPretty(out, term::NoColorTheme()); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    // The mode word comes from the report, not from the flags. A dry run over 12 files with 3
    // affected reads, after the marker, "session redaction dry-run: 12 scanned, 3 changed".
    std::string text = fmt::format("{} session redaction {}: {} scanned, {} changed\n",
                                   theme.Marker("info"), r_.DryRun ? "dry-run" : "apply",
                                   r_.FilesScanned, r_.FilesChanged);
    // The heading appears only when at least one kind was replaced, so a run without findings does
    // not end in an empty section.
    if (!r_.Replacements.empty()) {
      text += "  replacements:\n";
      for (const auto& [kind, n] : r_.Replacements) text += fmt::format("    {}: {}\n", kind, n);
    }
    for (const sessionredact::BackupRef& b : r_.Backups)
      text += fmt::format("  backup: {} ({})\n", b.ID, TerminalSafe(b.RootPath));
    // Skipped files are warnings inside a successful report: they are listed here and do not turn
    // the result into an error.
    for (const sessionredact::SkippedFile& s : r_.Skipped)
      text += fmt::format("{} skipped {}: {}\n", theme.Marker("warn"), TerminalSafe(s.Path),
                          TerminalSafe(s.Reason));
    // The text is complete before this single write, so its error is the only one the method can
    // return.
    return out.Write(text);
  }

 private:
  sessionredact::Report r_;
};

// Errors from reading flags go back as they are, while failures of the redaction or the rendering
// pass through readframe::Fail.
Error RunRedact(Command& c) {
  ZV_ASSIGN_OR_RETURN(bool apply, c.Flags().GetBool("apply"));
  const bool yes = flags::FromCmd(c).Normalize().Yes;
  // The check stands before any scan, so a refused call never reaches Redact. The reverse case is
  // allowed: --yes without --apply leaves apply false and stays a dry run.
  if (apply && !yes) return Error::New("sessions redact: --apply requires --yes").WithExitCode(2);
  sessionredact::Options o;
  ZV_ASSIGN_OR_RETURN(o.Projects, c.Flags().GetStringArray("project"));
  ZV_ASSIGN_OR_RETURN(o.Sessions, c.Flags().GetStringArray("session"));
  ZV_ASSIGN_OR_RETURN(o.RedactEmails, c.Flags().GetBool("redact-emails"));
  o.Apply = apply;
  // The confirmation travels beside Apply as a separate option. After the check above, Apply true
  // implies ConfirmApply true, but ConfirmApply may also be true on a dry run.
  o.ConfirmApply = yes;
  auto r = sessionredact::Redact(c.Context(), std::move(o));
  if (!r.ok()) return readframe::Fail(r.error());
  // The report is moved into the view model, so r must not be read after this line.
  if (Error err = readframe::Render(c, RedactVM(std::move(r).value()))) return readframe::Fail(err);
  return {};
}

}  // namespace

std::unique_ptr<Command> NewRedactCmd() {
  auto cmd = std::make_unique<Command>("redact",
                                       "Dry-run credential redaction for Claude Code session JSONL files");
  cmd->Args = cmdtree::NoArgs();
  readframe::Silence(*cmd);
  // Both filters default to an empty list and reach Redact unchanged; nothing here requires either
  // one.
  cmd->Flags().StringArray("project", "", {}, "Project name to scan; repeatable");
  cmd->Flags().StringArray("session", "", {}, "Session ID to scan; repeatable");
  cmd->Flags().Bool("apply", "", false, "Rewrite changed session files after taking a session-root backup");
  cmd->Flags().Bool("redact-emails", "", false, "Also redact email addresses");
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunRedact(c); };
  help::HelpSpec spec;
  spec.Details =
      "Scans registered Claude Code session JSONL files and redacts known credentials. Detection "
      "is best-effort: known credential patterns, plus values the secrets vault released, found "
      "through the hash-and-length release manifests under ZOLVANE_HOME. That second pass hashes "
      "every window of the text, so large session trees scan slowly. If the manifest directory "
      "cannot be read, the report lists it as skipped. Default mode is dry-run. Apply requires "
      "both --apply and --yes.";
  spec.Examples = {"zv sessions redact --json",
                   "zv sessions redact --project myapp --session 550e8400 --json",
                   "zv sessions redact --project myapp --apply --yes --json"};
  spec.Effects =
      "Dry-run is read-only. Apply snapshots each affected session root, then rewrites changed "
      "JSONL files via temp-file + rename.";
  // Code 2 has to agree with the exit code RunRedact sets when --apply comes without --yes.
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"}, {1, "scan or rewrite failed"}, {2, "invalid flags or --apply without --yes"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::sessionscmd
