// `zv kit`: the kit management group, with its install commands `kit init`
// and `kit install` (one command under two names) and `kit install-path`.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"

namespace zv::kitcmd {

// The help of the group and of its children by name. The command table
// holds the texts and hands them in, so the group never reads the table.
struct KitHelp {
  help::HelpSpec Group;
  std::map<std::string, help::HelpSpec, std::less<>> Children;

  // The child's help; empty for a name the table does not list.
  help::HelpSpec Of(std::string_view name) const;
};

// The group; a blank version counts as "dev".
std::unique_ptr<cmdtree::Command> NewKitCmd(const std::string& version, KitHelp help);

// The result of `kit install-path`.
struct InstallPathVM : render::ViewModel {
  std::string Kit;
  std::string Path;
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

}  // namespace zv::kitcmd
