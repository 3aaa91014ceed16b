// The diagnostics bundle a user can share: the full doctor report, run in
// this process through the doctor's engine (its diagnostics captured, so
// nothing reaches the terminal), redacted before it leaves: values released
// to agents first, then credential patterns and e-mail addresses, then known
// folders become markers (the working folder "<project>", the home "$HOME"
// and so on) and any other absolute path "[redacted-path]". Each kind of
// redaction is counted; "local_path" is always present.
//
// `zv diagnostics export` prints it; the feedback command, the update
// command's failure report and the desktop window attach it and encode it
// themselves. Nothing is written to disk.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::diagnosticsbundle {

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

// The number of checks in the doctor envelope (data.checks); 0 when it has
// none or is not one.
int DoctorCheckCount(const json::Value& doctor);
int TotalRedactions(const std::map<std::string, int>& counts);

}  // namespace zv::diagnosticsbundle
