// The version of a kit installed globally from the remote registry: what
// the personal kit commands pin when a user extends "the installed" kit.
#pragma once

#include <string>
#include <vector>

namespace zv::kitengine {

// The highest valid kit_version (a leading "v" optional) of the kit's global
// installs whose provenance origin is "remote", across the registry's
// runtimes (Claude Code in both delivery modes); "" when there is none.
// Unreadable manifests and manifests without provenance are skipped.
std::string InstalledKitVersion(const std::string& kit);

}  // namespace zv::kitengine
