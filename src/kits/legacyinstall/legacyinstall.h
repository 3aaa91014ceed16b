// The replacement-kit installer the migrate command hands the legacy
// transition: the executor's install requests become one atomic multi-kit
// install batch, prepared (nothing written) while the run preflights so
// that its output folders can be bound to the reviewed plan, held until the
// install, installed once under the executor's kit lifecycle lock, and
// discarded when the run stops before it. With ZOLVANE_KITS_DIR set the
// kits come from that local folder, otherwise from the registry on the
// channel the home's configuration prefers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kits/kitengine/kitengine.h"
#include "state/migrate/legacyexecute.h"

namespace zv::legacyinstall {

class LegacyCLIInstaller : public migrate::LegacyZolvaneInstaller,
                           public migrate::LegacyZolvaneBatchInstaller,
                           public migrate::LegacyZolvaneProjectionPreflighter,
                           public migrate::LegacyZolvanePreparedInstaller {
 public:
  explicit LegacyCLIInstaller(std::string current_version,
                              kitengine::AtomicBatchServices services =
                                  kitengine::DefaultAtomicBatchServices());
  ~LegacyCLIInstaller() override;

  Result<migrate::LegacyInstallResult> InstallZolvane(
      const ctx::Context& ctx, const migrate::LegacyInstallRequest& req) override;
  Error PreflightZolvane(const ctx::Context& ctx, const migrate::LegacyInstallRequest& req) override;
  Result<std::vector<migrate::LegacyInstallResult>> InstallZolvanes(
      const ctx::Context& ctx, const std::vector<migrate::LegacyInstallRequest>& reqs) override;
  Error PreflightZolvanes(const ctx::Context& ctx,
                          const std::vector<migrate::LegacyInstallRequest>& reqs) override;
  Result<std::vector<std::string>> PreflightZolvaneProjections(
      const ctx::Context& ctx, const std::vector<migrate::LegacyInstallRequest>& reqs) override;
  void DiscardPreparedZolvanes() override;

  bool HoldsBatch() const { return prepared_ != nullptr; }

 private:
  std::string currentVersion_;
  kitengine::AtomicBatchServices services_;
  std::unique_ptr<kitengine::PreparedAtomicKitInstallBatch> prepared_;
};

// The atomic requests of the legacy requests, in order.
std::vector<kitengine::AtomicKitInstallRequest> AtomicRequests(
    const std::vector<migrate::LegacyInstallRequest>& reqs, const std::string& current_version);

}  // namespace zv::legacyinstall
