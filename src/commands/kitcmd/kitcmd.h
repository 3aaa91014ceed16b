// `zv kit`: the kit management group, with its install commands `kit init`
// and `kit install` (one command under two names) and `kit install-path`.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"

namespace zv::kitcmd {

// The group; a blank version counts as "dev".
std::unique_ptr<cmdtree::Command> NewKitCmd(const std::string& version);

// The result of `kit install-path`.
struct InstallPathVM : render::ViewModel {
  std::string Kit;
  std::string Path;
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

}  // namespace zv::kitcmd
