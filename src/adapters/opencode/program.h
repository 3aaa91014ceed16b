// Finding OpenCode's program and telling its major version, which shapes
// the front matter written for agents and commands.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "adapters/framework/agentrun.h"
#include "base/errors/result.h"

namespace zv::opencode {

// "opencode: backend missing": the cause of every failure that means the
// program is not there.
const Error& ErrBackendMissing();

using ProgramLookup = framework::ProgramLookup;
using EnvReader = framework::EnvReader;

// ZOLVANE_OPENCODE_BIN (an absolute path or a bare name), else "opencode",
// looked up like the system's command search. Empty functions use the
// system's search and the process environment.
Result<std::string> ResolveBinary(const ProgramLookup& lookup = {}, const EnvReader& env = {});

// ZOLVANE_OPENCODE_MAJOR when it is a positive integer (read at every
// call); else the version the program reports for --version, found once
// per process; 2 when it cannot be told.
int DetectMajorVersion();

// The major version in a --version output ("opencode 1.4.2" gives 1); none
// for a bare number or a major version of 0.
std::optional<int> ParseMajorVersion(const std::string& output);

}  // namespace zv::opencode
