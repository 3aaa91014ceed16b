// OMP in the process-wide adapter registry: the agent adapter, the emitter
// and the setup installable, all under "omp".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/adapter/contracts.h"
#include "adapters/adapter/registry.h"

namespace zv::omp {

// OMP's agent adapter. Running a prompt through OMP is not offered by this
// build, so Invoke and Stream answer ErrInvokeNotSupported.
class Adapter : public virtual adapter::BinaryResolverAdapter {
 public:
  adapter::Capabilities Capabilities() const override;
  std::string ID() const override { return "omp"; }
  std::string BinaryName() const override { return "omp"; }
  // "omp" on the search path.
  Result<std::string> ResolveBinary() const override;
  Result<adapter::InvokeResponse> Invoke(const ctx::Context& ctx,
                                         const adapter::InvokeRequest& req) override;
  Result<adapter::EventReceiver> Stream(const ctx::Context& ctx,
                                        const adapter::InvokeRequest& req) override;
};

// OMP as a setup writer.
class SetupInstallable : public Adapter, public virtual adapter::Installable {
 public:
  // No writes, whatever the answers: OMP has no setup configuration.
  Result<std::vector<adapter::Write>> BuildConfig(
      const std::map<std::string, json::Value>& answers) const override;
  // rules, skills, agents and AGENTS.md of the profile folder.
  std::vector<adapter::TargetPath> InstallTargets() const override;
  // "skill" at <profile>/skills, "agents_md" at <profile>/AGENTS.md.
  std::vector<adapter::ContentPath> KitContentTargets() const override;
  std::vector<adapter::Write> MapKitContent(
      const adapter::KitContent& content,
      const std::vector<adapter::ContentPath>& targets) const override;
};

// Files the adapter, the emitter and the installable, in that order; a
// registration already there is kept, any other failure stops the process.
void Register(adapter::Registry& registry);

}  // namespace zv::omp
