// What the sessions subcommands share.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"

namespace zv::sessionscmd {

struct Homes {
  std::string zolvane;
  std::string claude;
};

// ZOLVANE_HOME (unchanged) else ~/.zolvane; ZOLVANE_CLAUDE_HOME else ~/.claude.
Result<Homes> ResolveHomes();

std::unique_ptr<cmdtree::Command> NewStatsCmd();
std::unique_ptr<cmdtree::Command> NewRedactCmd();

}  // namespace zv::sessionscmd
