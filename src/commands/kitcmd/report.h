// The install report: the record one successful install run ends in, and
// its three forms (styled text, plain text, the "kit.init" JSON envelope).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/installreport.h"
#include "adapters/framework/installrequest.h"
#include "adapters/framework/skills.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/renderer.h"
#include "commands/kitcmd/fresh.h"
#include "install/installtxn/exact.h"

namespace zv::kitcmd {

using framework::CodexLegacyMigrationReport;
using framework::CodexRuntimeReport;
using framework::InstallResult;
using framework::SkillProjectionPlan;

// The lines the report gives the project's Codex runtime.
struct CodexRuntimeReportLine {
  std::string kind;    // "info" or "warn"
  std::string marker;  // "[i]" or "[!]"
  std::string text;
};

std::vector<CodexRuntimeReportLine> CodexRuntimeReportLines(
    const std::optional<CodexRuntimeReport>& report);
// Appends the lines, plain without a theme.
void WriteCodexRuntimeReport(std::string& out, const std::optional<CodexRuntimeReport>& report,
                             const term::Theme* theme);

std::string LegacyCodexMigrationWarning(const std::string& runtime_dir,
                                        const CodexLegacyMigrationReport& m);

// Prints the migration line on standard error once (not when quiet) and
// marks the report so the rendered lines leave it out.
void AnnounceCodexLegacyMigration(io::Writer* err, bool quiet,
                                  std::optional<CodexRuntimeReport>& report);

class InstallVM : public render::ViewModel {
 public:
  InstallResult Result;
  std::vector<std::string> Warnings;  // attention items; one may span lines
  std::vector<std::string> Notices;
  bool Verbose = false;

  // Never rendered; for callers that drive several installs.
  std::vector<std::string> preparedOutputRoots;
  std::vector<installtxn::FileImage> transactionPostimages;
  std::optional<SkillProjectionPlan> skillProjectionPlan;
  // The recovery records of a fresh reset's snapshots, for a failed run's
  // error.
  std::vector<installtxn::RecoverySnapshot> freshRecovery;
  // Set when the run deferred its agent-model commit; returns warning lines.
  std::function<std::vector<std::string>()> commitAgentModels;

  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

  // The report's lines as one text; the plain form when theme is null.
  std::string Text(const term::Theme* theme) const;
};

}  // namespace zv::kitcmd
