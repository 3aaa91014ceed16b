#include "adapters/omp/register.h"

#include <memory>

#include "adapters/omp/emitter.h"
#include "adapters/omp/installable.h"
#include "runtime/procx/procx.h"

namespace zv::omp {

adapter::Capabilities Adapter::Capabilities() const {
  adapter::Capabilities c;
  c.Streaming = true;
  c.Tools = true;
  return c;
}

Result<std::string> Adapter::ResolveBinary() const { return procx::LookPath("omp"); }

Result<adapter::InvokeResponse> Adapter::Invoke(const ctx::Context&,
                                                const adapter::InvokeRequest&) {
  return adapter::ErrInvokeNotSupported();
}

Result<adapter::EventReceiver> Adapter::Stream(const ctx::Context&,
                                               const adapter::InvokeRequest&) {
  return adapter::ErrInvokeNotSupported();
}

Result<std::vector<adapter::Write>> SetupInstallable::BuildConfig(
    const std::map<std::string, json::Value>&) const {
  return std::vector<adapter::Write>{};
}

std::vector<adapter::TargetPath> SetupInstallable::InstallTargets() const {
  return omp::Installable().InstallTargets();
}

std::vector<adapter::ContentPath> SetupInstallable::KitContentTargets() const {
  std::vector<adapter::ContentPath> out;
  for (kitinstall::ContentPath& c : omp::Installable().KitContentTargets())
    out.push_back({std::move(c.Adapter), std::move(c.Kind), std::move(c.Path)});
  return out;
}

std::vector<adapter::Write> SetupInstallable::MapKitContent(
    const adapter::KitContent& content, const std::vector<adapter::ContentPath>& targets) const {
  return omp::Installable().MapKitContent(content, targets);
}

void Register(adapter::Registry& registry) {
  adapter::MustRegister(registry, std::make_shared<Adapter>());
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  adapter::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::omp
