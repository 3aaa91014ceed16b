// `zv audit scripts [path...]`: the advisory script review of local kit
// folders. Findings never change the exit code; only a failed scan does.
#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/auditcmd/audit.h"

namespace zv::auditcmd {

namespace {

using cmdtree::Command;

// Keeps the original error as the cause while repeating its message as the wrapper's own text and
// as the public summary, so attaching an exit code does not change what the user reads.
Error ExitWith(int code, const Error& err) {
  return Error::Wrapping(err.Message(), {err}).WithExitCode(code).WithPublicSummary(err.Message());
}

}  // namespace

// An empty path list falls back to ./kits, which is relative and so depends on the directory the
// command is started from. Given paths replace that default; they are not added to it.
Result<scriptaudit::Report> RunScriptAudit(const ctx::Context& ctx,
                                           const std::vector<std::string>& paths,
                                           int64_t max_file_bytes) {
  std::vector<std::string> roots = paths;
  if (roots.empty()) roots.push_back("./kits");
  return scriptaudit::Scan(ctx, roots, max_file_bytes);
}

// Gathers the report into one string and writes it with a single call at the end. The counts in
// the heading come from the report's Summary, not from the loops below, so the two agree only as
// far as the scan filled them consistently.
Error RenderScriptAudit(io::Writer& out, const scriptaudit::Report& r, const term::Theme& theme) {
  std::string text = fmt::format("{} script audit: {} scripts, {} findings\n", theme.Marker("info"),
                                 r.Summary.Total, r.Summary.Findings);
  for (const scriptaudit::Script& s : r.Scripts) {
    text += fmt::format("  {} {} [{}] {}\n", theme.Faint.Render(s.RiskLevel), s.RelPath,
                        s.Language, s.Kind);
    for (const scriptaudit::Finding& f : s.Findings) {
      text += fmt::format("    {} {}:{} {}\n", theme.Warn.Render(f.Level), f.Code, f.Line,
                          f.Evidence);
    }
  }
  return out.Write(text);
}

Result<json::Value> ScriptAuditVM::ToJSON() const {
  return render::WrapJSON("audit.scripts", Report.ToJSON()).ToValue();
}

// Shares the layout with ToPretty and differs only in the theme, so a change to RenderScriptAudit
// shows up in both forms.
Error ScriptAuditVM::ToPlain(io::Writer& out) const {
  return RenderScriptAudit(out, Report, term::NoColorTheme());
}

Error ScriptAuditVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return RenderScriptAudit(out, Report, theme);
}

std::unique_ptr<Command> NewScriptsCmd() {
  auto cmd = std::make_unique<Command>("scripts [path...]", "Audit local kit hook and skill scripts");
  cmd->Args = cmdtree::ArbitraryArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto limit = c.Flags().GetInt64("max-file-bytes");
    // A failed flag lookup falls back to 0, the same value the flag is registered with below.
    auto report = RunScriptAudit(c.Context(), args, limit.ok() ? *limit : 0);
    if (!report.ok()) return ExitWith(1, report.error());
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    ScriptAuditVM vm;
    vm.Report = std::move(*report);
    // A report that cannot be rendered also ends with exit code 1, the same as a failed scan.
    if (Error e = r->Render(vm)) return ExitWith(1, e);
    return {};
  };
  cmd->SetPrepare([](Command& self) {
    help::HelpSpec s;
    s.Details =
        "Advisory audit for local hook scripts and skill scripts. Scans script text for "
        "language, dependencies, entrypoints, and heuristic risk findings.";
    s.Examples = {"zv audit scripts", "zv audit scripts ./kits/torvik", "zv audit scripts --json"};
    s.Effects = "Read-only. Scans local script files; never executes scripts.";
    help::ConfigureHelp(&self, s);
    flags::RegisterUniversal(self);
    self.Flags().Int64("max-file-bytes", "", 0, "Maximum bytes to read per script file");
  });
  return cmd;
}

}  // namespace zv::auditcmd
