// `zv orchestrate`: plan runs, supervised runs, their observation and the
// runtime probe.
//
// The plan commands (prepare, advance, accept, plan-status) drive the plan
// engine over a run directory and work everywhere; internal jobs come back
// to the calling harness as dispatch documents. The run commands (start,
// resume, status, stop, and the hidden __worker and __wrapper) need process
// supervision, which only a Darwin build has: elsewhere they check their
// arguments and refuse with exit code 6. The observation commands (events,
// output, diagnose) replay what a run left on disk, redacted and bounded,
// and probe reports the installed coding runtimes.
//
// Every command takes the home from ZOLVANE_HOME as it stands, else the
// user's home followed by "/.zolvane", and reports failures as command
// errors that carry the exit code; the JSON error code follows from it or
// from a wrapper (not_found, conflict).
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::orchestratecmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::orchestratecmd
