// Claude Code's sign-in status, as `claude auth status --json` reports it.
#pragma once

#include <string>
#include <string_view>

namespace zv::claude_code {

// A JSON object's boolean loggedIn, logged_in or authenticated (any true
// one wins; none is "unknown"); output that is not a JSON object is read
// as text (framework::SignInTextState).
std::string ParseSignInState(std::string_view output);

}  // namespace zv::claude_code
