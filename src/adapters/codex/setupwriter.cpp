#include "adapters/codex/setupwriter.h"

#include "adapters/codex/installable.h"

namespace zv::codex {

Result<std::vector<adapter::Write>> SetupInstallable::BuildConfig(
    const std::map<std::string, json::Value>& answers) const {
  return CodexInstallable(notices_).BuildConfig(answers);
}

std::vector<adapter::TargetPath> SetupInstallable::InstallTargets() const {
  return CodexInstallable(notices_).InstallTargets();
}

std::vector<adapter::ContentPath> SetupInstallable::KitContentTargets() const {
  std::vector<adapter::ContentPath> out;
  for (kitinstall::ContentPath& c : CodexInstallable(&io::Discard()).KitContentTargets())
    out.push_back({std::move(c.Adapter), std::move(c.Kind), std::move(c.Path)});
  return out;
}

std::vector<adapter::Write> SetupInstallable::MapKitContent(
    const adapter::KitContent&, const std::vector<adapter::ContentPath>&) const {
  return {};
}

}  // namespace zv::codex
