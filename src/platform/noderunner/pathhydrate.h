// Completing the process PATH with the standard tool folders (Node.js
// installs, version managers, package managers) so that kit hooks and the
// programs zv starts find their tools. Only this process's environment
// changes; children inherit it. Folders are appended, never put in front.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::noderunner {

// Reads one environment variable; returns "" when unset.
using EnvLookup = std::function<std::string(const std::string&)>;

// The host's operating-system name: "linux", "darwin" or "windows".
std::string_view HostOS();

// Appends every existing standard tool folder of the host to PATH.
void HydrateProcessPath();
// Appends one folder to PATH when it exists, is a directory (links followed)
// and is not already there.
void HydrateProcessPathDir(std::string_view dir);

// The standard tool folders of an operating system, in order. Home-based
// entries are left out when the home is blank. `env` supplies the Windows
// variables (ProgramFiles, LOCALAPPDATA, ...); it defaults to the process
// environment.
std::vector<std::string> StandardToolDirectories(std::string_view os, const std::string& home,
                                                 const EnvLookup& env = {});
// The mise shim folders on Windows, in Windows form.
std::vector<std::string> WindowsMiseShimDirs(const std::string& home, const EnvLookup& env = {});
// A Windows path from parts, whatever the host.
std::string WinPathJoin(const std::vector<std::string>& parts);
// True when the two paths name the same folder on that operating system:
// byte-identical after cleaning, or on Windows equal under Windows name folding.
bool SamePath(std::string_view a, std::string_view b, std::string_view os);
// Splits a PATH value with the host's list rules (";" with double-quoted
// segments on Windows, ":" elsewhere).
std::vector<std::string> SplitPathList(std::string_view value, std::string_view os);

}  // namespace zv::noderunner
