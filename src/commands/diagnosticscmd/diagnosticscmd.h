// `zv diagnostics export`: prints the diagnostics bundle (kits/diagnosticsbundle),
// always as one JSON envelope of kind "diagnostics.export", with or without
// --json: a bundle is meant to be attached, not read.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "kits/diagnosticsbundle/diagnosticsbundle.h"

namespace zv::diagnosticscmd {

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version);
// The export subcommand over a runner (empty: the in-process doctor).
std::unique_ptr<cmdtree::Command> NewExportCmd(const std::string& version,
                                               diagnosticsbundle::DoctorJSONRunner runner);

class ExportVM : public render::ViewModel {
 public:
  diagnosticsbundle::ExportReport Report;

  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// "<info> diagnostics export ready: N doctor checks, M redactions", and the
// note after the warn marker when there is one.
Error RenderExportSummary(io::Writer& out, const ExportVM& vm, const term::Theme& theme);

}  // namespace zv::diagnosticscmd
