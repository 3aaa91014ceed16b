// `zv update --ssot`: the command over the skill-store upgrade
// (kits/kitupdate), its text, and the other update runs' finishing of an
// interrupted upgrade.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "commands/updatecmd/updatecmd.h"
#include "kits/kitupdate/kitupdate.h"

namespace zv::updatecmd {

// Binds what the upgrade reaches in the binary update (the rollback hold's
// release) into its options.
void BindSsotServices(kitupdate::SsotRunOptions& o);

// The --ssot branch of the command (the slot of Modes).
Error RunSSOTCommand(cmdtree::Command& c, render::Renderer& r, const flags::UniversalFlags& uf,
                     const SsotOptions& o);
// The text of a record; plain text marks lines with "[OK]", "[X]", "[!]"
// and "[i]", pretty text with the theme's markers of those kinds.
std::string PlainMarker(std::string_view kind);
std::string RenderSSOT(const kitupdate::SsotResult& r,
                       const std::function<std::string(std::string_view)>& marker = PlainMarker);

// ---- the other update runs -------------------------------------------------------

// What finishing an interrupted upgrade adds to an update's output.
struct SsotResumeReport {
  bool Resumed = false;
  std::string CheckpointID;
  std::string ReceiptPath;
  kitupdate::SsotSummary Summary;
  bool Held = false;
  json::Value ToJSON() const;
};

// The run's process-wide store mode from the committed mode document (the
// restore function puts the previous one back) and the notice to print.
std::pair<std::function<void()>, std::string> ApplySSOTPreference(bool global,
                                                                  const std::string& project_dir);
std::string RollbackHoldNotice();
bool PendingSSOTUpgrade();
Error ResumeSSOTUpgrade(const ctx::Context& ctx, const std::string& cli_version,
                        std::function<void(const std::string&)> progress,
                        std::optional<SsotResumeReport>* report, std::string* notice);

// Carries the resume's report into the update's result and error envelope.
class SsotResumeRenderer : public render::Renderer {
 public:
  SsotResumeRenderer(render::Renderer& inner, io::Writer* err, SsotResumeReport report)
      : inner_(inner), err_(err), report_(std::move(report)) {}
  void Error(const zv::Error& err) override;
  render::Mode Mode() const override { return inner_.Mode(); }
  zv::Error Render(const render::ViewModel& vm) override;

 private:
  render::Renderer& inner_;
  io::Writer* err_;
  std::optional<SsotResumeReport> report_;
};

// The skill-store part of an update run that is not --ssot: the hint of a
// waiting upgrade, or with --yes its finishing; the renderer to use when
// it left a report.
struct SsotPrelude {
  std::unique_ptr<render::Renderer> renderer;
};
Error PrepareSSOTForUpdate(cmdtree::Command& c, render::Renderer& r,
                           const flags::UniversalFlags& uf, bool dry_run,
                           const std::string& cli_version, SsotPrelude* out);

}  // namespace zv::updatecmd
