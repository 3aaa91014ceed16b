// The export's views: the envelope, and the one-line summary a terminal
// shows.
#include "cli/render/envelope.h"
#include "commands/diagnosticscmd/diagnosticscmd.h"
#include "kits/doctorreport/doctorreport.h"

namespace zv::diagnosticscmd {

Result<json::Value> ExportVM::ToJSON() const {
  // The kind must match the one ExportSpec lists in OutputKinds, or the declared contract and the
  // output would differ.
  return render::WrapJSON("diagnostics.export", Report.ToJSON()).ToValue();
}

Error ExportVM::ToPlain(io::Writer& out) const {
  // Uses the same summary as the pretty view with a plain theme, so the wording cannot drift
  // between the two.
  return RenderExportSummary(out, *this, doctorreport::PlainTheme());
}

Error ExportVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return RenderExportSummary(out, *this, theme);
}

Error RenderExportSummary(io::Writer& out, const ExportVM& vm, const term::Theme& theme) {
  // With 12 checks and 3 redactions the line ends in "ready: 12 doctor checks, 3 redactions".
  std::string text =
      theme.Marker("info") + " diagnostics export ready: " +
      std::to_string(diagnosticsbundle::DoctorCheckCount(vm.Report.Doctor)) + " doctor checks, " +
      std::to_string(diagnosticsbundle::TotalRedactions(vm.Report.Redactions)) + " redactions\n";
  if (!vm.Report.DynamicRedactionNote.empty())
    text += theme.Marker("warn") + " " + vm.Report.DynamicRedactionNote + "\n";
  return out.Write(text);
}

}  // namespace zv::diagnosticscmd
