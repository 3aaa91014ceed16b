// zv onboard: the first-run conductor. In one command it runs basic setup,
// signs the user in to the account and installs a kit into the current
// folder (or globally), skipping each step that is already done, so it is
// safe to re-run. On a console it asks with the setup wizard's forms; in
// scripted mode it never prompts and refuses with exit 2 where it would need
// a person.
#pragma once

#include <memory>
#include <string>

#include "cli/cmdtree/command.h"

namespace zv::onboardcmd {

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version);

}  // namespace zv::onboardcmd
