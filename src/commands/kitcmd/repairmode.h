// `zv kit repair-install-mode`: a project where a kit is active in Claude
// Code twice (a native project install and an enabled project plugin) keeps
// the native install; each such kit's project plugin is deactivated, all
// under one recovery snapshot.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"
#include "install/installtxn/conflicts.h"

namespace zv::kitcmd {

struct InstallModeRepairResult {
  std::string Keep = "native";
  std::string ProjectDir;
  std::vector<std::string> Repaired;
  std::vector<std::string> Snapshots;
  std::vector<installtxn::RecoverySnapshot> Recovery;
  std::vector<std::string> Warnings;
  bool Success = false;
  json::Value ToJSON() const;
};

// Examines project_dir (blank: the current folder) under the kit lifecycle
// lock and repairs every mixed kit. On a kit's failure the transaction is
// rolled back and the error names the recovery snapshot.
Error RepairMixedInstallModes(const ctx::Context& ctx, const std::string& project_dir,
                              InstallModeRepairResult* result);

struct InstallModeRepairVM : render::ViewModel {
  InstallModeRepairResult Result;
  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
  // Formerly `render`.
  Error RenderTo(io::Writer& out, const term::Theme& theme) const;
};

std::unique_ptr<cmdtree::Command> NewRepairInstallModeCmd(help::HelpSpec spec);

}  // namespace zv::kitcmd
