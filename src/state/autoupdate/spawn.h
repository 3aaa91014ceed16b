// Starting a background copy of zv that outlives the command which started
// it: in a session of its own (no terminal signals reach it), its standard
// streams on /dev/null, with this process's environment, and never waited
// for (an intermediate child exits at once, so no zombie is left behind).
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::autoupdate {

// Runs exe with args (the program name is added) in cwd. The error says why
// the start failed; nothing is reported about the program afterwards.
Error SpawnDetached(const std::string& exe, const std::vector<std::string>& args,
                    const std::string& cwd);

}  // namespace zv::autoupdate
