// Where OMP would offer a kit's skills twice: its project .omp/skills and a
// project's shared .agents/skills (adapters/framework/coexistence.h).
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/coexistence.h"

namespace zv::omp {

// A project OMP install's warning of the shared root's copies.
std::vector<std::string> InstallCoexistenceWarnings(bool global, const std::string& base_dir,
                                                    const std::vector<std::string>& skills);

// OMP's part of a run's warnings (its Behaviour's hook).
framework::CoexistenceWarnings CoexistenceWarnings(const framework::CoexistenceRun& run);

}  // namespace zv::omp
