/*
 * Runs the drift audit from the command line: it checks the kit name, calls kitaudit::RunAudit,
 * renders the result and turns the findings into an exit code. AuditVM carries the result to the
 * renderer, and its plain and pretty forms share RenderHuman, differing only in theme. The report
 * is written before drift is judged, so a failing audit still shows what it found. The scripts
 * subcommand is attached here too.
 */
#include "commands/auditcmd/audit.h"

#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"

namespace zv::auditcmd {

namespace {

using cmdtree::Command;
// A failure with the exit code the process ends with; the box shows the
// cause's own message.
Error CommandError(int code, const Error& err) {
  // Wraps the cause instead of replacing it, so the original error stays in the chain while the
  // message and public summary repeat its text.
  return Error::Wrapping(err.Message(), {err}).WithExitCode(code).WithPublicSummary(err.Message());
}
Error CommandError(int code, std::string message) {
  return CommandError(code, Error::New(std::move(message)));
}

help::HelpSpec AuditSpec() {
  help::HelpSpec s;
  s.Details =
      "Compares installed kit plugin trees against install-time fingerprints (per-file sha256) "
      "and reports drift. Audits every installed kit when no argument is given.";
  s.Examples = {"zv audit", "zv audit torvik", "zv audit torvik --strict"};
  s.Effects = "Read-only. Scans installed kit files.";
  // Help text only; the handler in NewCmd sets the real codes, so keep the two in step.
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "no drift detected"},
      {1, "drift detected or command failure"},
      {2, "invalid flags or arguments"},
  };
  return s;
}

}  // namespace

Result<json::Value> AuditVM::ToJSON() const {
  return render::WrapJSON("audit", Result.ToJSON()).ToValue();
}

Error AuditVM::ToPlain(io::Writer& out) const {
  return RenderHuman(out, Result, term::NoColorTheme());
}

Error AuditVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return RenderHuman(out, Result, theme);
}

std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("audit [kit]", "Check installed kits for drift");
  // At most one kit; a missing or empty argument leaves the name empty, which skips the name check
  // below.
  cmd->Args = cmdtree::MaximumNArgs(1);
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    std::string kit = args.empty() ? "" : args[0];
    if (!kit.empty()) {
      // Checked before the audit runs, so a bad name is a usage error with exit 2, not an audit
      // failure with exit 1.
      if (Error e = kitsource::KitID(kit).Validate()) {
        return render::EmitError(
            r.get(), uf.JSON,
            CommandError(2, Errorf("audit: invalid kit name {}: {}", strutil::Quote(kit), e)));
      }
    }
    cmdtree::FlagSet& f = c.Flags();
    // A flag that can't be read counts as off.
    auto on = [&f](std::string_view name) {
      auto v = f.GetBool(name);
      return v.ok() && *v;
    };
    auto project = f.GetString("project-dir");
    bool strict = on("strict");
    auto res = kitaudit::RunAudit(kit, strict, on("plugin-mode"), project.ok() ? *project : "");
    if (!res.ok()) return render::EmitError(r.get(), uf.JSON, CommandError(1, res.error()));
    AuditVM vm;
    vm.Result = std::move(*res);
    // The result is moved into the view first, and the counts below are read from there because
    // res no longer holds it.
    if (Error e = r->Render(vm)) return CommandError(1, e);
    // Drift fails the command with or without --strict. The error is returned without EmitError
    // because the report is already out, and under --json a second envelope would follow the
    // first.
    if (int drift = vm.Result.DriftCount(); drift > 0)
      return CommandError(1, fmt::format("audit: {} drift item(s) detected", drift));
    // Manifest issues matter to the exit code only under --strict and only without drift. With no
    // drift and 2 issues, the exit code is 0 normally and 1 with --strict.
    if (strict) {
      if (int issues = vm.Result.ManifestIssueCount(); issues > 0)
        return CommandError(1, fmt::format("audit: {} manifest issue(s) detected", issues));
    }
    return {};
  };
  // Help, flags and the subcommand are set up in this callback, not at construction. It has to run
  // before the flags are parsed, as the handler reads the names registered here.
  cmd->SetPrepare([](Command& self) {
    help::ConfigureHelp(&self, AuditSpec());
    flags::RegisterUniversal(self);
    cmdtree::FlagSet& f = self.Flags();
    f.Bool("strict", "", false,
           "Exit non-zero when an installed Zolvane plugin lacks a readable install manifest");
    f.Bool("plugin-mode", "", false,
           "Audit a Claude Code project plugin instead of a native project install");
    f.String("project-dir", "", "",
             "Audit a native project install; combine with --plugin-mode for a project plugin");
    self.AddCommand(NewScriptsCmd());
  });
  return cmd;
}

}  // namespace zv::auditcmd
