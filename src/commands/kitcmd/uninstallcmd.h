// The command face of the kit uninstall: `zv kit uninstall <kit>` built
// for the command tree, and the view that renders its report. The plan,
// the run and the report's record are the engine's (kituninstall.h);
// this header is what only the command needs (the cli frame).
#pragma once

#include <functional>
#include <memory>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"
#include "kits/kituninstall/kituninstall.h"

namespace zv::kitcmd {

struct UninstallReportVM : render::ViewModel {
  kituninstall::UninstallReport Result;
  bool Verbose = false;
  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// The command; services() is asked once per run.
std::unique_ptr<cmdtree::Command> NewUninstallCmd(
    help::HelpSpec spec, std::function<kituninstall::Services()> services);

}  // namespace zv::kitcmd
