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

// Formerly `hasPrefix`.
bool CodeHasPrefix(std::string_view code, std::string_view prefix) {
  return code.substr(0, prefix.size()) == prefix;
}

struct codeRow {
  int exit;
  std::string_view json;
};

// The code rows of the table.
codeRow CodeRowOf(std::string_view code) {
  if (code == skillsource::kCodeNotFound || code == skillsource::kCodeNoStableRelease)
    return {5, "not_found"};
  if (code == skillsource::kCodeUntrusted || code == skillsource::kCodeRevoked ||
      CodeHasPrefix(code, "identity.") || CodeHasPrefix(code, "tree."))
    return {7, "security_violation"};
  if (code == skillsource::kCodeUnsupported) return {2, "validation_failed"};
  if (code == skillsource::kCodeOffline) return {1, "network_error"};
  return {1, "unknown"};
}

}  // namespace

Error NewVendraError(int code, std::string jsonCode, const Error& cause) {
  const std::string message = cause.Message();
  std::string json = jsonCode;
  return Error::Typed(message, VendraError{code, std::move(jsonCode)}, {cause})
      .WithExitCode(code)
      .WithJSONCode(std::move(json));
}

const VendraError* AsVendraError(const Error& err) { return errors::As<VendraError>(err); }

Error ValidationError(const Error& cause) { return NewVendraError(2, "validation_failed", cause); }

Error VendraDisabledError() {
  return ValidationError(Error::New("source vendra is disabled; " + vendrasource::DisabledHint()));
}

Error ClassifyVendraError(const Error& err) {
  if (!err) return err;
  // Whichever layer noticed the switch first, the user reads the same words.
  if (errors::Is(err, vendrasource::ErrDisabled())) {
    Error disabled = Error::Wrapping("source vendra is disabled; " + vendrasource::DisabledHint(), {err});
    return NewVendraError(2, "validation_failed", disabled);
  }
  if (errors::Is(err, vendrasource::ErrKitAPIDisabled())) return NewVendraError(10, "validation_failed", err);
  const codeRow row = CodeRowOf(skillsource::CodeOf(err));
  return NewVendraError(row.exit, std::string(row.json), err);
}

int VendraExitCode(const Error& err) { return CodeRowOf(skillsource::CodeOf(err)).exit; }

std::string VendraJsonCode(const Error& err) { return std::string(CodeRowOf(skillsource::CodeOf(err)).json); }

Error CheckVendraEnabled() {
  if (vendrasource::Enabled()) return {};
  return VendraDisabledError();
}

Error VendraSearchError() {
  return ClassifyVendraError(skillsource::Errorf(
      skillsource::kCodeUnsupported,
      "Vendra offers no search endpoint; resolve a known package with: zv skills resolve @publisher/slug"));
}

VendraRun NewVendraRun(cmdtree::Command& cmd) {
  VendraRun run;
  run.cmd = &cmd;
  run.uFlags = flags::FromCmd(cmd).Normalize();
  run.rdr = render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), run.uFlags);
  return run;
}

Error VendraRun::Fail(const Error& err) {
  if (!err) return err;
  if (cmd != nullptr) cmd->SilenceUsage = true;
  Error out = uFlags.JSON ? diagview::Redact(err) : err;
  out = diagview::Disclose(out);
  return render::EmitError(rdr.get(), uFlags.JSON, out);
}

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

Result<OpenedVendraRef> VendraRun::OpenRef(const VendraOpener& opener, const std::string& source,
                                        const std::string& arg) {
  cmdtree::Command* c = cmd;
  return OpenVendraRef(
      [&opener, c]() -> Result<std::shared_ptr<skillsource::Provider>> {
        if (!opener) return Error::New("skills: no Vendra opener");
        return opener(*c);
      },
      source, arg);
}

}  // namespace zv::skillscmd
