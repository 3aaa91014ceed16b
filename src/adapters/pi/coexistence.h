// Where Pi would load a kit from more than one place: its project .pi, its
// profile, and a project's shared .agents/skills, which it reads before the
// profile (adapters/framework/coexistence.h).
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/coexistence.h"

namespace zv::pi {

// Install evidence in the kit's hook extension folder of the project, or
// of the active Pi profile.
bool ProjectMarkerExists(const std::string& project, const std::string& kit);
bool GlobalMarkerExists(const std::string& kit);

// A Pi install's warnings: a global one of the project's copy, a project
// one of the profile's copy and of the shared root's copies.
std::vector<std::string> InstallCoexistenceWarnings(const std::string& kit, bool global,
                                                    const std::string& base_dir,
                                                    const std::vector<std::string>& skills);

// A project install into a runtime that writes the shared .agents root,
// without Pi in the run (as a target or a companion target).
bool SharedRootShadowApplies(bool global, const std::vector<std::string>& targets,
                             const std::vector<std::string>& companions);
// Then: the kit in the profile and not in the project means Pi uses the
// shared root's copies.
std::vector<std::string> SharedRootShadowWarnings(const std::string& kit,
                                                  const std::string& base_dir,
                                                  const std::vector<std::string>& skills);

// Pi's part of a run's warnings (its Behaviour's hook).
framework::CoexistenceWarnings CoexistenceWarnings(const framework::CoexistenceRun& run);

}  // namespace zv::pi
