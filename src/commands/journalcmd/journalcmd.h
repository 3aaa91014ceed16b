// The journal command group: create, list, show and validate journal entries
// in the journals folder of a project's configured plans folder.
//
// Every subcommand finds the product home and the project it works on (a
// --project name looked up in the registry, else the registered project
// holding the working directory, else the git top level or the working
// directory itself, named by its folder), calls one journals operation and
// renders the result pretty, plain, as a JSON envelope or not at all.
// Input the command refuses exits 2, a failure of the work 1, and a journal
// entry found invalid by validate 3.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/ctx/context.h"
#include "cli/cmdtree/command.h"

namespace zv::journalcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

struct Project {
  std::string Name;
  std::string Dir;
};
// The project a subcommand works on, for the home and a --project value.
Result<Project> ResolveProjectDir(const ctx::Context& ctx, const std::string& home,
                                  const std::string& name);

}  // namespace zv::journalcmd
