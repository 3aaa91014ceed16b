// The command lines that install a kit again or refresh it.
//
// Health checks print such a line as a finding's fix and the audit prints
// one under a kit whose files drifted; building every line here keeps all of
// them naming the same command words.
#pragma once

#include <string>
#include <vector>

#include "core/kitsource/kitsource.h"

namespace zv::kitguidance {

// "zv kit init <kit> <args...>"; empty for the internal composition kit
// "core", which cannot be installed.
std::string InitCommand(const kitsource::KitID& kit, const std::vector<std::string>& args = {});
// "zv kit refresh <kit> <args...>"; empty for "core".
std::string RefreshCommand(const kitsource::KitID& kit, const std::vector<std::string>& args = {});

// The base, the kit id and the arguments joined with single spaces, nothing
// quoted, added or dropped; empty for "core". Formerly `lifecycleCommand`.
std::string LifecycleCommand(const std::string& base, const kitsource::KitID& kit,
                             const std::vector<std::string>& args);

}  // namespace zv::kitguidance
