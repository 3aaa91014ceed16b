// The health check of legacy preferences: whether the legacy product's
// .qm.json files still hold values that config.yaml lacks.
#pragma once

#include <string>

#include "base/ctx/context.h"
#include "base/errors/error.h"

namespace zv::checks {

struct LegacyPrefsVerdict {
  std::string Status;  // "skip", "ok" or "warn"
  std::string Evidence;
  std::string FixCmd;
};

struct LegacyPrefsCheck {
  // Empty fields take their defaults: the Claude Code home (where the
  // global legacy file lives), the working folder and the user config.yaml.
  std::string ClaudeHome;
  std::string ProjectDir;
  std::string ConfigPath;

  // Never fails; the verdict is in out.
  Error Run(const ctx::Context& ctx, LegacyPrefsVerdict& out) const;
};

}  // namespace zv::checks
