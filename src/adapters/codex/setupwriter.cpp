/*
 * Answers the setup calls by building a short-lived CodexInstallable each time and handing on its
 * results, except for the mapping of kit content, which is always empty.
 */
#include "adapters/codex/setupwriter.h"

#include "adapters/codex/installable.h"

namespace zv::codex {

Result<std::vector<framework::Write>> SetupInstallable::BuildConfig(
    const std::map<std::string, json::Value>& answers) const {
  return CodexInstallable(notices_).BuildConfig(answers);
}

std::vector<framework::TargetPath> SetupInstallable::InstallTargets() const {
  return CodexInstallable(notices_).InstallTargets();
}

std::vector<framework::ContentPath> SetupInstallable::KitContentTargets() const {
  std::vector<framework::ContentPath> out;
  // The two ContentPath types differ, so the fields are moved one by one. Notices are discarded.
  for (kitinstall::ContentPath& c : CodexInstallable(&io::Discard()).KitContentTargets())
    out.push_back({std::move(c.Adapter), std::move(c.Kind), std::move(c.Path)});
  return out;
}

std::vector<framework::Write> SetupInstallable::MapKitContent(
    const framework::KitContent&, const std::vector<framework::ContentPath>&) const {
  return {};
}

}  // namespace zv::codex
