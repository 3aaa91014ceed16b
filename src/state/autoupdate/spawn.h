// Starting a background copy of zv that outlives the command which started
// it: in a session of its own (no terminal signals reach it), its standard
// streams on /dev/null, with exactly the environment it is given, and never
// waited for (an intermediate child exits at once, so no zombie is left
// behind).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::autoupdate {

// "the caller's job object does not allow the background update to break
// away": a start that would leave the child in a job which kills it with
// the caller. Process jobs of that kind exist only on Windows; the value is
// kept so that callers (the trigger's deferral) can be exercised through a
// stand-in start.
const Error& ErrCallerJob();

// Starts exe with args (the program name is added), the environment
// entries ("NAME=value", nothing inherited beyond them) and the working
// directory.
using SpawnFunc =
    std::function<Error(const std::string& exe, const std::vector<std::string>& args,
                        const std::vector<std::string>& environ, const std::string& cwd)>;

// A SpawnFunc that returns once the program has started. An empty path:
// "auto-update: spawn: empty executable path"; a failed start: "auto-update:
// spawn %s: %w"; nothing is reported about the program afterwards.
Error SpawnDetached(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& environ, const std::string& cwd);

}  // namespace zv::autoupdate
