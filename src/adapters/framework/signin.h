// How setup tells whether a runtime's own program is installed and signed
// in. Each row of the runtime table says how for its runtime; setup runs
// the check. Checking only reads: it runs the runtime's status command or
// looks its program up, and never signs in.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "adapters/framework/agentrun.h"
#include "base/errors/result.h"

namespace zv::framework {

// A status command that says whether the user is signed in.
struct SignInCommand {
  // Looked up like the system's command search; a trimmed, non-empty value
  // of program_env names the program instead.
  std::string_view program;
  std::string_view program_env;
  std::span<const std::string_view> args;
  // The command's output as "authenticated", "logged_out" or "unknown".
  std::string (*parse)(std::string_view output) = nullptr;
  // What to run when the user is not signed in.
  std::string_view login_hint;
  // A variable whose trimmed, non-empty value counts as signed in without
  // running the program (an API key); empty if none.
  std::string_view key_env;
  // The files of the runtime's home (relative to it) the command reads the
  // sign-in from: a check copies just these into a throw-away home and runs
  // the command there, since the command also writes its own state.
  // NOLINTNEXTLINE(readability-identifier-naming): the row's style
  std::span<const std::string_view> sign_in_files;
};

struct SetupProbe {
  // The runtime's status command, or null.
  const SignInCommand* sign_in = nullptr;
  // Without one: finds the program (its own override variable, else the
  // command search); setup can then only tell that it is installed.
  Result<std::string> (*find_program)(const ProgramLookup& lookup, const EnvReader& env) = nullptr;
  // What to do when find_program finds nothing.
  std::string_view missing_action;
};

// A status command's text read for the sign-in state: any of "not logged
// in", "logged out", "not authenticated" or "unauthenticated" (in any case)
// is "logged_out", else "authenticated" or "logged in" is "authenticated",
// else "unknown".
std::string SignInTextState(std::string_view output);

}  // namespace zv::framework
