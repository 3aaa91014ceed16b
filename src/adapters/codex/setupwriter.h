// Codex as a setup writer in the runtime registry: setup's answers become
// the one write of config.toml that CodexInstallable builds (model,
// model_provider and the provider's env_key, with the user's lines kept).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/codex/agentadapter.h"
#include "adapters/framework/contracts.h"
#include "base/io/writer.h"

namespace zv::codex {

class SetupInstallable : public AgentAdapter, public virtual framework::Installable {
 public:
  // Warnings about answers Codex cannot take go to notices; standard error
  // when null.
  explicit SetupInstallable(io::Writer* notices = nullptr) : notices_(notices) {}
  Result<std::vector<framework::Write>> BuildConfig(
      const std::map<std::string, json::Value>& answers) const override;
  std::vector<framework::TargetPath> InstallTargets() const override;
  std::vector<framework::ContentPath> KitContentTargets() const override;
  // Codex kit content needs its emitter (hook manifests, trust entries,
  // ownership markers), so it is never mapped to plain setup writes: none.
  std::vector<framework::Write> MapKitContent(
      const framework::KitContent& content,
      const std::vector<framework::ContentPath>& targets) const override;

 private:
  io::Writer* notices_;
};

}  // namespace zv::codex
