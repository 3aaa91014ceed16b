// The doctor command's views: the report and the check list as JSON, plain
// text and the themed terminal form.
#include "cli/render/envelope.h"
#include "commands/doctorcmd/doctorcmd.h"

namespace zv::doctorcmd {

zv::Result<json::Value> DoctorVM::ToJSON() const {
  return doctorreport::ReportEnvelope(Result);
}

// Plain text is the pretty form under a plain theme, so a layout change shows in both.
Error DoctorVM::ToPlain(io::Writer& out) const { return ToPretty(out, doctorreport::PlainTheme()); }

Error DoctorVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return out.Write(doctorreport::RenderReport(doctorreport::DoctorRenderModel(Verbose, ExplicitCheck, Result), theme) + "\n");
}

zv::Result<json::Value> CheckListVM::ToJSON() const {
  json::Object data;
  // The version belongs to this payload and sits beside "checks", inside the envelope's data.
  data.Set("schema_version", 1);
  json::Array names;
  // With no names the array is empty but "checks" is still present.
  for (const std::string& n : Names) names.push_back(json::Value(n));
  data.Set("checks", json::Value(std::move(names)));
  return render::WrapJSON("doctor.checklist", json::Value(std::move(data))).ToValue();
}

Error CheckListVM::ToPlain(io::Writer& out) const {
  std::string text = "Available doctor checks:\n";
  // Names are indented by two spaces under the heading, one to a line, in the order they were
  // given.
  for (const std::string& n : Names) text += "  " + n + "\n";
  return out.Write(text);
}

// The theme is ignored, so a terminal gets the same bytes as a pipe.
Error CheckListVM::ToPretty(io::Writer& out, const term::Theme&) const { return ToPlain(out); }

}  // namespace zv::doctorcmd
