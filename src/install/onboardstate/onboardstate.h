// Read-only answers to the questions first-run onboarding asks before each
// step: is basic setup done, is there a usable command-line sign-in, may a
// folder receive a project install, is a kit already installed at a
// destination. The probes take everything they need as arguments, keep no
// state and never fail: whatever goes wrong while looking answers "no", so
// the caller treats the step as not done or the folder as unsuitable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/auth/store.h"
#include "state/config/config.h"

namespace zv::onboardstate {

// adapters.enabled and kit.default are both set (blank after trimming is
// unset; "none" is a value).
bool SetupComplete(const config::Config& cfg);

// The command line's sign-in can be used as it is: an API-key session needs
// its saved key, an e-mail session its refresh token.
bool SessionUsable(const auth::Store& store);

// The folder exists, is a directory, and is neither a system folder nor the
// user's home folder (home: the operating system's, compared also under
// Windows case folding). Version control does not matter.
bool IsProject(const std::string& dir, const std::string& user_home);

// The kit's install records exist in its lifecycle folder for the target:
// <system home>/adapters/<target>/<kit> when global, else
// <project>/.zolvane/adapters/<target>/<kit>. A dangling link counts.
bool KitPresent(const std::string& project_dir, const std::string& system_home,
                const std::string& kit, const std::string& target, bool global);

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The system-folder rule for an operating system ("windows" or any other
// name): on Windows drive roots, c:\windows and the folders SystemRoot,
// windir, ProgramFiles, ProgramFiles(x86) and ProgramW6432 name, with
// everything below them; elsewhere only "/" (formerly `systemDir`).
bool SystemDir(std::string_view path, std::string_view os, const EnvLookup& lookup);

// A Windows path's comparison key: trimmed, "/" as "\", no trailing "\",
// lower case (formerly `windowsPathKey`).
std::string WindowsPathKey(std::string_view path);

}  // namespace zv::onboardstate
