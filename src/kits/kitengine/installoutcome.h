// What one install run ends in: the install's result record with the
// attention items and notices it gathered, and what a caller that drives
// several installs (a batch, a mode switch, an update pass) needs from it
// afterwards. The engine returns it; the install command renders it
// (commands/kitcmd/report.h), and other callers read it as plain data, so
// it carries no presentation of its own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/installreport.h"
#include "adapters/framework/skills.h"
#include "install/installtxn/conflicts.h"
#include "install/installtxn/exact.h"

namespace zv::kitengine {

struct InstallOutcome {
  framework::InstallResult Result;
  std::vector<std::string> Warnings;  // attention items; one may span lines
  std::vector<std::string> Notices;

  // Never rendered; for callers that drive several installs.
  std::vector<std::string> preparedOutputRoots;
  std::vector<installtxn::FileImage> transactionPostimages;
  std::optional<framework::SkillProjectionPlan> skillProjectionPlan;
  // A plugin-tree plan-only build: the tree's files by "/" path below it,
  // each with the SHA-256 of its bytes.
  std::optional<std::map<std::string, std::string>> DeclaredPluginTree;
  // The recovery records of a fresh reset's snapshots, for a failed run's
  // error.
  std::vector<installtxn::RecoverySnapshot> freshRecovery;
  // Set when the run deferred its agent-model commit; returns warning lines.
  std::function<std::vector<std::string>()> commitAgentModels;
};

}  // namespace zv::kitengine
