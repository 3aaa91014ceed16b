#include "adapters/opencode/register.h"

#include <memory>

#include "adapters/opencode/emitter.h"
#include "adapters/opencode/installable.h"
#include "adapters/opencode/program.h"

namespace zv::opencode {

adapter::Capabilities Adapter::Capabilities() const {
  return opencode::Installable().Capabilities();
}

Result<std::string> Adapter::ResolveBinary() const { return opencode::ResolveBinary(); }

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
  return opencode::Installable().InstallTargets();
}

std::vector<adapter::ContentPath> SetupInstallable::KitContentTargets() const {
  std::vector<adapter::ContentPath> out;
  for (kitinstall::ContentPath& c : opencode::Installable().KitContentTargets())
    out.push_back({std::move(c.Adapter), std::move(c.Kind), std::move(c.Path)});
  return out;
}

std::vector<adapter::Write> SetupInstallable::MapKitContent(
    const adapter::KitContent& content, const std::vector<adapter::ContentPath>& targets) const {
  return opencode::Installable().MapKitContent(content, targets);
}

void Register(adapter::Registry& registry) {
  adapter::MustRegister(registry, std::make_shared<Adapter>());
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  adapter::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::opencode
