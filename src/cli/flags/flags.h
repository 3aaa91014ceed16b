// Registering and reading the five universal flags on a command.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"

namespace zv::flags {

// Adds --yes/-y, --no-interactive, --quiet/-q, --json and --verbose/-V to the
// command's local flags (not inherited by its children).
void RegisterUniversal(cmdtree::Command& cmd);

// The flags as the command line and the environment set them, not
// normalised. Yes and NoInteractive fall back to ZV_YES and
// ZV_NO_INTERACTIVE when the flag was not given; a missing or non-boolean
// flag reads false.
UniversalFlags FromCmd(cmdtree::Command& cmd);

// The flag's value when it was given, else parseBoolEnv of the variable.
// Formerly boolFlagWithEnv.
bool BoolFlagWithEnv(const cmdtree::FlagSet& fs, std::string_view name, const char* env_var);
// True exactly for "1", "true", "True" and "TRUE" (no trimming).
bool ParseBoolEnv(std::string_view value);

// The release channel for --beta and --channel: --beta with a channel other
// than "beta" (ignoring case and blanks) is a conflict.
Result<std::string> ResolveBetaChannel(bool beta, const std::string& channel, bool channel_given);

}  // namespace zv::flags
