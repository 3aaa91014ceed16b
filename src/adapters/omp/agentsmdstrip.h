// What kit uninstall does with a kit's OMP section in AGENTS.md: take it
// out only while it still hashes to what the kit's ownership index
// recorded, and report every section the user changed so that it stays.
// Reads, never writes.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::omp {

// One AGENTS.md from which the kit's section will be taken.
struct AgentsMDStripPlan {
  std::string Path;       // cleaned
  std::string Root;       // the folder the path was checked against
  std::string Current;    // the content when planned
  std::string SectionSHA256;  // the section's digest the index recorded
  std::string NextBytes;  // the content without the section; empty with Remove
  bool Remove = false;    // nothing but white space would remain
};

struct AgentsMDStripResult {
  std::vector<AgentsMDStripPlan> plans;
  std::vector<std::string> modified;  // sections the user changed: kept
};

// The folder whose AGENTS.md an install with this lifecycle folder owns:
// the project for a project install, the parent of the OMP profile for a
// user-wide one.
Result<std::string> AgentsMDOwnerRoot(const std::string& lifecycle);

// The cleaned paths of the kit's "agents_md" claims, in index order.
Result<std::vector<std::string>> AgentsMDClaimPaths(const std::string& lifecycle,
                                                    const std::string& kit);

// A claimed AGENTS.md that is a link, or anything but a regular file, is
// refused ("omp: AGENTS.md %q is not a regular file").
Result<AgentsMDStripResult> PlanAgentsMDStrip(const std::string& lifecycle, const std::string& kit);

}  // namespace zv::omp
