// The install report: the three forms (styled text, plain text, the
// "kit.init" JSON envelope) of the outcome one successful install run ends
// in, and the view of a fresh reset's plan that asks for a confirmation.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/framework/installreport.h"
#include "adapters/framework/installrequest.h"
#include "adapters/framework/skills.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/renderer.h"
#include "kits/kitengine/kitengine.h"

namespace zv::kitcmd {

using framework::CodexLegacyMigrationReport;
using framework::CodexRuntimeReport;
using framework::InstallResult;
using framework::SkillProjectionPlan;
using kitengine::InstallOutcome;

// The lines the report gives the project's Codex runtime.
struct CodexRuntimeReportLine {
  std::string kind;    // "info" or "warn"
  std::string marker;  // "[i]" or "[!]"
  std::string text;
};

std::vector<CodexRuntimeReportLine> CodexRuntimeReportLines(
    const std::optional<kitengine::CodexRuntimeReport>& report);
// Appends the lines, plain without a theme.
void WriteCodexRuntimeReport(std::string& out,
                             const std::optional<kitengine::CodexRuntimeReport>& report,
                             const term::Theme* theme);

std::string LegacyCodexMigrationWarning(const std::string& runtime_dir,
                                        const kitengine::CodexLegacyMigrationReport& m);

// Prints the migration line on standard error once (not when quiet) and
// marks the report so the rendered lines leave it out.
void AnnounceCodexLegacyMigration(io::Writer* err, bool quiet,
                                  std::optional<kitengine::CodexRuntimeReport>& report);

// A fresh reset's plan as the command shows it when it needs a confirmation.
class FreshPlanVM : public render::ViewModel {
 public:
  kitengine::FreshPlan Plan;
  std::string Reason;
  std::string Command;
  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// An install run's outcome as the command shows it.
class InstallVM : public render::ViewModel, public kitengine::InstallOutcome {
 public:
  InstallVM() = default;
  explicit InstallVM(kitengine::InstallOutcome outcome)
      : kitengine::InstallOutcome(std::move(outcome)) {}

  bool Verbose = false;

  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

  // The report's lines as one text; the plain form when theme is null.
  std::string Text(const term::Theme* theme) const;
};

}  // namespace zv::kitcmd
