// Finding and launching the Cursor agent program ("agent", or the program
// ZOLVANE_CURSOR_BIN names). On Windows the program is often a .bat or .cmd
// launcher whose real work is a PowerShell script beside it; those are run
// through powershell.exe instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/agentrun.h"
#include "base/errors/result.h"
#include "platform/procx/procx.h"

namespace zv::cursor {

// "cursor: backend missing": every error here wraps it.
const Error& ErrBackendMissing();

inline constexpr const char* kBinaryVariable = "ZOLVANE_CURSOR_BIN";

using LookPathFunc = framework::ProgramLookup;
using EnvFunc = framework::EnvReader;

// The path of the Cursor agent program. ZOLVANE_CURSOR_BIN, when set, must
// be a bare command name or an absolute path without "..". Null functions
// mean the PATH search and the process environment.
Result<std::string> ResolveBinary(const LookPathFunc& look_path = nullptr,
                                  const EnvFunc& env = nullptr);

// The command that runs the program with args: a .bat or .cmd launcher runs
// its sibling .ps1 script, and a .ps1 script runs, through powershell.exe
// with -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -File;
// anything else runs directly. The command is bound to a context when it is
// run (procx::Run); the time limit and output cap are the caller's to set.
Result<procx::RunSpec> NewCommandContext(const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace zv::cursor
