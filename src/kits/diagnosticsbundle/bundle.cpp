/*
 * Runs the doctor, masks its JSON text in two passes and parses the result into a report that also
 * counts what was masked. RunExport is a thin wrapper over RunExportWith, which picks the runner;
 * the default runner keeps the doctor's diagnostics in memory, and they surface only inside a
 * DoctorFailure error. Masking comes before parsing, so the stored envelope is built from masked
 * text alone. The two counting helpers at the end read figures from a finished report.
 */
#include "kits/diagnosticsbundle/diagnosticsbundle.h"

#include <ctime>

#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "cli/render/envelope.h"
#include "kits/doctorreport/doctorreport.h"
#include "platform/diagnostics/redact.h"
#include "secrets/secrets/manifest.h"

namespace zv::diagnosticsbundle {

namespace {

// A writer the in-process doctor's diagnostics go to instead of the terminal.
class Capture final : public io::Writer {
 public:
  Error Write(std::string_view s) override {
    text_.append(s);
    return {};
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

json::Value ExportReport::ToJSON() const {
  json::Object counts;
  for (const auto& [kind, n] : Redactions) counts.Set(kind, json::Value(n));
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("generated_at", GeneratedAt);
  o.Set("command", Command);
  o.Set("redactions", json::Value(std::move(counts)));
  o.Set("doctor", Doctor);
  if (!DynamicRedactionNote.empty()) o.Set("dynamic_redaction_note", DynamicRedactionNote);
  return json::Value(std::move(o));
}

Result<std::string> DefaultDoctorJSONRunner(const ctx::Context& ctx, const std::string& version,
                                            bool offline) {
  // The options `zv doctor --json [--offline]` runs with; failing checks are
  // no failure here, as the doctor succeeds whatever it found.
  doctorreport::DoctorOptions o;
  o.Offline = offline;
  o.Version = version;
  o.RuntimeEnabled = doctorreport::DetectRuntimes();
  o.Flags.JSON = true;
  // The options keep the address of this object, so it must live until RunDoctor has returned.
  Capture err;
  o.Diagnostics = &err;
  Result<doctorreport::DoctorResult> result = doctorreport::RunDoctor(ctx, o);
  if (!result.ok()) return DoctorFailure(result.error(), err.Text());
  Result<json::Value> envelope = doctorreport::ReportEnvelope(*result);
  if (!envelope.ok()) return DoctorFailure(envelope.error(), err.Text());
  return render::EncodeIndented(*envelope);
}

std::map<std::string, std::string> ProjectRootReplacement() {
  auto cwd = pathx::Abs(".");
  // With no entry here the working folder merely lacks its own marker; the other redactions still
  // run.
  if (!cwd.ok() || cwd->empty()) return {};
  return {{pathx::Clean(*cwd), "<project>"}};
}

Result<ExportReport> RunExport(const ctx::Context& ctx, const std::string& version, bool offline) {
  ExportReport report;
  if (Error err = RunExportWith(ctx, version, offline, nullptr, report)) return err;
  return report;
}

Error RunExportWith(const ctx::Context& ctx, const std::string& version, bool offline,
                    const DoctorJSONRunner& runner, ExportReport& out) {
  // Cleared first and filled only after the parse below succeeds, so no early return leaves a
  // caller's earlier report in place.
  out = ExportReport{};
  // The conditional yields a temporary, which the const reference keeps alive to the end of the
  // function.
  const DoctorJSONRunner& run = runner ? runner : DoctorJSONRunner(DefaultDoctorJSONRunner);
  Result<std::string> doctor = run(ctx, version, offline);
  if (!doctor.ok()) return doctor.error();

  // Whatever fingerprints loaded are used even when some manifest could not
  // be read; the bundle then says that released values were not all checked.
  secrets::LoadedRedactor released = secrets::LoadHomeReleasedValueRedactor();
  diagnostics::RedactionOptions opts;
  opts.RedactEmails = true;
  opts.RedactPaths = true;
  opts.Dynamic = released.redactor;
  opts.PathReplacements = ProjectRootReplacement();
  diagnostics::RedactionResult redacted = diagnostics::RedactSecretsWithCounts(*doctor, opts);
  // Works on the output of the first pass, where known folders are already markers; run earlier,
  // it would replace those paths too and lose which folder they named.
  diagnostics::CountedText paths = diagnostics::RedactAbsolutePathsInJSONCounted(redacted.text);
  std::map<std::string, int> counts(redacted.counts.begin(), redacted.counts.end());
  // The += creates the key at 0 when the first pass counted no paths; 2 from there and 3 from here
  // give 5.
  counts["local_path"] += paths.count;

  // The passes edit raw text, so this parse also proves that the result is still JSON.
  auto parsed = json::Decode(paths.text);
  if (!parsed.ok()) return Error::New(kNotJSON);

  out.SchemaVersion = 1;
  out.GeneratedAt = timefmt::FormatRFC3339Local(std::time(nullptr));
  out.Command = offline ? "zv doctor --json --offline" : "zv doctor --json";
  out.Redactions = std::move(counts);
  out.Doctor = std::move(*parsed);
  if (released.err) out.DynamicRedactionNote = kReleaseManifestsNote;
  return {};
}

int DoctorCheckCount(const json::Value& doctor) {
  const json::Value* data = doctor.is_object() ? doctor.Get("data") : nullptr;
  const json::Value* checks = data != nullptr && data->is_object() ? data->Get("checks") : nullptr;
  return checks != nullptr && checks->is_array() ? static_cast<int>(checks->as_array().size()) : 0;
}

int TotalRedactions(const std::map<std::string, int>& counts) {
  int total = 0;
  for (const auto& [kind, n] : counts) total += n;
  return total;
}

}  // namespace zv::diagnosticsbundle
