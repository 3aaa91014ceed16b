// Attaching a HelpSpec to a command and reading it back.
#pragma once

#include "base/errors/error.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"

namespace zv::help {

// Validates the help spec's contract, gives a runnable command that declares no
// exit statuses the default rows, stores the help spec as the command's
// "zolvane.help/spec-v1" annotation and derives the command's long
// description and example text from it. Call it once per command, after
// its use pattern, summary and run action are set.
//
// An invalid contract is a mistake in a command's static declaration: it
// stops the process while the tree is built, naming the command path and
// every problem, so it shows on the first run of any command.
void ConfigureHelp(cmdtree::Command* cmd, HelpSpec spec);

struct SpecLookup {
  HelpSpec spec;
  bool found = false;
  Error err;  // the stored annotation does not decode
};

// The help spec stored on the command. Not found (and no error) when the command
// is absent or carries no annotation, or an empty one.
SpecLookup HelpSpecFor(const cmdtree::Command* cmd);

}  // namespace zv::help
