/*
 * Builds the doctor command and the handler behind it. The handler turns the flags into one
 * DoctorOptions and then takes one of two paths: --list renders the check names and stops,
 * otherwise the checks run and their result is rendered. Errors from either kits call go through
 * EmitError, while a failed render is returned directly. Health affects the exit code only under
 * --exit-on-fail, and that is decided after the report has been rendered.
 */
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/doctorcmd/doctorcmd.h"

namespace zv::doctorcmd {

namespace {

using cmdtree::Command;

help::HelpSpec Spec() {
  help::HelpSpec s;
  s.Details =
      "Run diagnostic health checks on the Zolvane installation. Actionable issues show "
      "suggested fixes; use --fix to apply automated repairs.";
  s.Examples = {"zv doctor", "zv doctor --check api_keys", "zv doctor --fix --yes",
                "zv doctor --json"};
  s.Effects =
      "Read-only by default. With --fix, applies repair commands to local configuration and "
      "plugin paths.";
  s.Output =
      "Exits 0 after completing checks regardless of health status, unless --exit-on-fail is set.";
  help::AgentContract a;
  a.Mutates = false;
  a.RiskTier = "read-only";
  a.Network = "conditional";
  a.LongRunning = false;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  // The first kind is the normal report, the second the --list output; CheckListVM::ToJSON writes
  // the second name itself, so the two must stay equal.
  a.OutputKinds = {"doctor.report", "doctor.checklist"};
  s.Agent = a;
  return s;
}

Error ExitErr(Error err) { return err.WithExitCode(1); }

}  // namespace

std::unique_ptr<Command> NewCmd(const std::string& version) {
  auto cmd = std::make_unique<Command>("doctor", "Run health checks on the Zolvane installation");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.String("check", "", "",
            "Run only the named check(s), comma-separated (e.g. "
            "binary_version,codex_binary_present)");
  // The adapter names in this help text come from DoctorAdapterIDs, so there is no second list
  // here to keep in step.
  fs.String("adapter", "", "",
            "Filter checks to an adapter with a dedicated doctor suite: " +
                strutil::Join(doctorreport::DoctorAdapterIDs(), ", "));
  fs.Bool("fix", "", false, "Attempt automated fixes for failing checks (confirm each unless --yes)");
  fs.Bool("offline", "", false, "Skip network-dependent checks (binary_version, network)");
  fs.Bool("exit-on-fail", "", false,
          "Exit 1 when any check fails (default: exit 0, check healthy in --json output)");
  fs.Bool("list", "", false, "List the registered check names (valid --check values) and exit");
  cmd->Run = [version](Command& c, const std::vector<std::string>&) -> Error {
    const cmdtree::FlagSet& f = c.Flags();
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto renderer =
        render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    doctorreport::DoctorOptions o;
    o.CheckNames = doctorreport::SplitCheckNames(f.GetString("check").value_or(""));
    // Surrounding blanks are dropped, so a quoted name with spaces around it still matches its
    // adapter.
    o.Adapter = std::string(strutil::TrimSpace(f.GetString("adapter").value_or("")));
    o.Fix = f.GetBool("fix").value_or(false);
    o.Yes = uf.Yes;
    o.Offline = f.GetBool("offline").value_or(false);
    o.Version = version;
    o.RuntimeEnabled = doctorreport::DetectRuntimes();
    // A borrowed pointer to the command's error stream, which keeps diagnostics apart from the
    // report on the output stream.
    o.Diagnostics = &c.ErrOrStderr();
    o.Flags = uf;
    // Quiet wins: with both --verbose and --quiet this is false, and the view takes the same value
    // below.
    o.Verbose = uf.Verbose && !uf.Quiet;
    auto fail = [&](const Error& err) {
      return render::EmitError(renderer.get(), uf.JSON, ExitErr(err));
    };
    // Handled before RunDoctor, so --list together with --fix runs no checks and repairs nothing.
    if (f.GetBool("list").value_or(false)) {
      auto names = doctorreport::CheckListNames(o);
      if (!names.ok()) return fail(names.error());
      CheckListVM vm;
      vm.Names = std::move(*names);
      if (Error err = renderer->Render(vm)) return ExitErr(err);
      return {};
    }
    auto res = doctorreport::RunDoctor(c.Context(), o);
    if (!res.ok()) return fail(res.error());
    DoctorVM vm;
    vm.Result = std::move(*res);
    vm.Verbose = o.Verbose;
    // Set when --check yielded at least one name; --adapter alone leaves it false.
    vm.ExplicitCheck = !o.CheckNames.empty();
    if (Error err = renderer->Render(vm)) return ExitErr(err);
    // Tested after rendering, so the user has the report that explains the exit code. The error is
    // returned without EmitError, which would put a second result after the report.
    if (f.GetBool("exit-on-fail").value_or(false) && !vm.Result.Healthy)
      return ExitErr(Error::New("one or more checks failed"));
    return {};
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

}  // namespace zv::doctorcmd
