// `zv diagnostics export`: a support bundle a user can share. It runs the
// full doctor report in this process (both of its streams captured, so
// nothing reaches the terminal) and redacts it before it leaves: values
// released to agents first, then credential patterns and e-mail addresses,
// then known folders become markers (the working folder "<project>", the
// home "$HOME" and so on) and any other absolute path "[redacted-path]".
// Each kind of redaction is counted; "local_path" is always present.
//
// The output is always one JSON envelope of kind "diagnostics.export", with
// or without --json: a bundle is meant to be attached, not read. RunExport
// is the same work as a library call for the feedback command, the update
// command's failure report and the desktop window, which encode the report
// themselves. Nothing is written to disk.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"

namespace zv::diagnosticscmd {

inline constexpr const char* kReleaseManifestsNote =
    "release manifests unreadable; released values were not checked";
inline constexpr const char* kNotJSON = "diagnostics export: redacted doctor payload is not valid JSON";

struct ExportReport {
  int SchemaVersion = 1;
  std::string GeneratedAt;  // local RFC 3339 time with its offset
  std::string Command;      // "zv doctor --json" [" --offline"]
  std::map<std::string, int> Redactions;
  json::Value Doctor;  // the redacted "doctor.report" envelope
  std::string DynamicRedactionNote;

  // Members in order; the note left out when empty.
  json::Value ToJSON() const;
};

// Runs the doctor and returns its JSON output.
using DoctorJSONRunner =
    std::function<Result<std::string>(const ctx::Context&, const std::string& version, bool offline)>;

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version);
// The export subcommand over a runner (empty: the in-process doctor).
std::unique_ptr<cmdtree::Command> NewExportCmd(const std::string& version, DoctorJSONRunner runner);

// The bundle, with the in-process doctor.
Result<ExportReport> RunExport(const ctx::Context& ctx, const std::string& version, bool offline);
// The same over a runner (empty: the in-process doctor). On an error the
// report is left empty.
Error RunExportWith(const ctx::Context& ctx, const std::string& version, bool offline,
                    const DoctorJSONRunner& runner, ExportReport& out);

// The doctor's report as `zv doctor --json` (and "--offline") prints it,
// run in this process under ctx with its diagnostics captured.
Result<std::string> DefaultDoctorJSONRunner(const ctx::Context& ctx, const std::string& version,
                                            bool offline);

// The working folder, cleaned, to "<project>"; none when it cannot be read.
std::map<std::string, std::string> ProjectRootReplacement();

// "diagnostics export: doctor failed: <err>[: <redacted standard error>]".
Error DoctorFailure(const Error& err, std::string_view stderr_text);

// ---- rendering ----------------------------------------------------------------

// The number of checks in the doctor envelope (data.checks); 0 when it has
// none or is not one.
int DoctorCheckCount(const json::Value& doctor);
int TotalRedactions(const std::map<std::string, int>& counts);

class ExportVM : public render::ViewModel {
 public:
  ExportReport Report;

  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// "<info> diagnostics export ready: N doctor checks, M redactions", and the
// note after the warn marker when there is one.
Error RenderExportSummary(io::Writer& out, const ExportVM& vm, const term::Theme& theme);

}  // namespace zv::diagnosticscmd
