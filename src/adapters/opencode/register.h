// OpenCode in the process-wide adapter registry: the agent adapter, the
// emitter and the setup installable, all under "opencode".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/adapter/contracts.h"
#include "adapters/adapter/registry.h"

namespace zv::opencode {

// OpenCode's agent adapter: its capabilities and its program. Running a
// prompt through OpenCode is not offered by this build, so Invoke and
// Stream answer ErrInvokeNotSupported.
class Adapter : public virtual adapter::BinaryResolverAdapter {
 public:
  // Resolves OpenCode's configuration root anew on every call.
  adapter::Capabilities Capabilities() const override;
  std::string ID() const override { return "opencode"; }
  std::string BinaryName() const override { return "opencode"; }
  // ZOLVANE_OPENCODE_BIN, else "opencode" on the search path.
  Result<std::string> ResolveBinary() const override;
  Result<adapter::InvokeResponse> Invoke(const ctx::Context& ctx,
                                         const adapter::InvokeRequest& req) override;
  Result<adapter::EventReceiver> Stream(const ctx::Context& ctx,
                                        const adapter::InvokeRequest& req) override;
};

// OpenCode as a setup writer.
class SetupInstallable : public Adapter, public virtual adapter::Installable {
 public:
  // No writes, whatever the answers: setup writes no OpenCode configuration.
  Result<std::vector<adapter::Write>> BuildConfig(
      const std::map<std::string, json::Value>& answers) const override;
  // skills, agents, commands and AGENTS.md of the configuration root.
  std::vector<adapter::TargetPath> InstallTargets() const override;
  // "skill" at <root>/skills, "agents_md" at <root>/AGENTS.md.
  std::vector<adapter::ContentPath> KitContentTargets() const override;
  std::vector<adapter::Write> MapKitContent(
      const adapter::KitContent& content,
      const std::vector<adapter::ContentPath>& targets) const override;
};

// Files the adapter, the emitter and the installable, in that order; a
// registration already there is kept, any other failure stops the process.
void Register(adapter::Registry& registry);

}  // namespace zv::opencode
