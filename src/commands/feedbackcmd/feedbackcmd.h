// `zv feedback`: a bug report, feature request or enhancement from flags or
// from a form, rendered with redaction, then either written out as Markdown
// (--export) or submitted to the account service and recorded locally with
// the issue it opened. A submission that fails leaves a Markdown copy in
// the working folder to attach by hand, and the error says what to do:
// exit 4 with "auth_required" when signing in again helps, else exit 1.
//
// Exit codes: 0 success, 1 a failure (network, the service, the export
// file), 2 invalid flags or a declined confirmation, 3 a draft that does
// not validate or a diagnostics summary that could not be built, 4 not
// signed in or the session rejected. Under --json every failure is one
// error envelope on standard error.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "secrets/auth/store.h"
#include "secrets/feedback/feedback.h"

namespace zv::feedbackcmd {

// What the command reaches outside of its flags; tests replace them.
struct Deps {
  // Both standard input and output are consoles.
  std::function<bool()> TUIAvailable;
  // The form, preset from the flags' draft.
  std::function<Result<feedback::Draft>(const feedback::Draft&)> Prompt;
  // "Submit feedback to Zolvane?"; false for Cancel.
  std::function<Result<bool>()> Confirm;
  // The command line's session store.
  std::function<Result<auth::Store>()> Store;
  // The current time (the fallback copy's name).
  std::function<std::chrono::system_clock::time_point()> Now;
  // The diagnostics summary: the export report as indented JSON.
  std::function<Result<std::string>(const ctx::Context&, const std::string& version, bool offline)> Diagnostics;
};
Deps DefaultDeps();

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version);
std::unique_ptr<cmdtree::Command> NewCmdWith(const std::string& version, Deps deps);

struct ResultVM : render::ViewModel {
  bool Submitted = false;
  bool Exported = false;
  std::string ExportPath;
  std::string IssueURL;
  int64_t IssueNumber = 0;
  size_t PayloadBytes = 0;
  std::map<std::string, int> Redactions;
  std::vector<std::string> Truncated;
  int SchemaVersion = 1;
  std::string RenderedBody;
  bool DiagnosticsOn = false;
  std::string DynamicRedactionNote;

  void FromRendered(const feedback::Rendered& r);
  // The issue address, else "#<number>".
  std::string Link() const;
  json::Value Data() const;
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// "zolvane-feedback-<YYYYMMDD-HHMMSS>.md" (then -2, -3, ...) created
// exclusively in dir with mode 0600, holding body and a line feed; the name.
Result<std::string> ExportFallbackFile(const std::string& dir, const std::string& body,
                                       std::chrono::system_clock::time_point now);

// The command's error for a failed submission: its exit code, JSON error
// code, auth reason and remediation steps, with the saved copy named.
Error ClassifySubmitError(const Error& err, bool signed_in, const std::string& saved_path,
                          const Error& save_err);

}  // namespace zv::feedbackcmd
