/*
 * Carries one command run from its flags to its output: NewVendraRun binds the command, its
 * normalised flags and a renderer, and the methods use them to report. Failures go through Fail,
 * whose result the command returns, while notices, steps and warnings go to the error stream.
 * OpenRef ties the opener to the same command.
 */
#include "commands/skillscmd/vendra_run.h"

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/diagview/errorview.h"
#include "cli/flags/flags.h"
#include "cli/render/diagnostic.h"
#include "commands/skillscmd/vendra_ref.h"
#include "core/skillsource/errors.h"
#include "core/vendrasource/client.h"
#include "core/vendrasource/enabled.h"

namespace zv::skillscmd {

namespace {

constexpr std::string_view kOfflineStale = "offline_stale";

}  // namespace

VendraRun NewVendraRun(cmdtree::Command& cmd) {
  VendraRun run;
  // A plain pointer, not owned: the run must not outlive the command.
  run.cmd = &cmd;
  run.uFlags = flags::FromCmd(cmd).Normalize();
  run.rdr = render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), run.uFlags);
  return run;
}

Error VendraRun::Fail(const Error& err) {
  // An empty error passes through with nothing written and the usage setting untouched.
  if (!err) return err;
  if (cmd != nullptr) cmd->SilenceUsage = true;
  // Redaction comes before Disclose and only for JSON; EmitError gets the result of both.
  Error out = uFlags.JSON ? diagview::Redact(err) : err;
  out = diagview::Disclose(out);
  return render::EmitError(rdr.get(), uFlags.JSON, out);
}

// Splits the stale word from the rest: {"offline_stale", "a", "b"} gives the offline message and
// then "Vendra reported: a, b". An empty list writes nothing.
void VendraRun::Notices(const std::vector<std::string>& warnings) {
  if (cmd == nullptr) return;
  bool stale = false;
  std::vector<std::string> others;
  for (const std::string& w : warnings) {
    if (w == kOfflineStale)
      stale = true;
    else
      others.push_back(w);
  }
  if (stale)
    render::WriteDiagnostic(cmd->ErrOrStderr(), uFlags,
                            "Vendra is offline; showing verified cached data, which may be stale.", "",
                            "Re-run when Vendra is reachable to read the current release state.");
  if (!others.empty())
    render::WriteDiagnostic(cmd->ErrOrStderr(), uFlags, "Vendra reported: " + strutil::Join(others, ", "), "",
                            "Re-run with --json to read them in the warnings field.");
}

void VendraRun::StepText(std::string_view text) {
  if (cmd == nullptr || !uFlags.Verbose || uFlags.JSON || uFlags.Quiet) return;
  (void)cmd->ErrOrStderr().Write("[~] " + std::string(text) + "\n");
}

void VendraRun::Warn(std::string_view message) {
  if (cmd == nullptr || uFlags.JSON) return;
  render::WriteDiagnostic(cmd->ErrOrStderr(), uFlags, message, "", "");
}

Result<skilltransition::OpenedVendraRef> VendraRun::OpenRef(const VendraOpener& opener,
                                                            const std::string& source,
                                                            const std::string& arg) {
  // The callback uses the command unchecked, so cmd must be set here, unlike in Notices and Warn.
  cmdtree::Command* c = cmd;
  return skilltransition::OpenVendraRef(
      [&opener, c]() -> Result<std::shared_ptr<skillsource::Provider>> {
        // Calling an empty std::function would throw, so this case becomes an ordinary error.
        if (!opener) return Error::New("skills: no Vendra opener");
        return opener(*c);
      },
      source, arg);
}

}  // namespace zv::skillscmd
