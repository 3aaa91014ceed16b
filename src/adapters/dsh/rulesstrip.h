// What kit uninstall does with a kit's managed rules block in DSH's global
// AGENTS.md: remove it only when the kit's ownership index proves the block
// is still exactly what the kit wrote, and keep it, with one warning and
// the index, in every other case.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::dsh {

struct RulesBlockStripPlan {
  // Both set when the block is to be removed and Content written.
  bool Remove = false;
  bool Strip = false;
  // Set when the block stays: the ownership index must stay too.
  bool KeepIndex = false;
  std::string Content;  // the file without the block; "\n" when nothing is left
  std::vector<std::string> Warnings;
};

// Plans the strip of the kit's block from the file at agents_md, by the
// "rules_block" claims in the kit's ownership index under lifecycle_root.
Result<RulesBlockStripPlan> PlanRulesBlockStrip(const std::string& agents_md,
                                                const std::string& lifecycle_root,
                                                const std::string& kit);

// Whether the kit's ownership index holds a "rules_block" claim of the kit,
// pending or not.
Result<bool> HasRulesBlockClaim(const std::string& lifecycle_root, const std::string& kit);

}  // namespace zv::dsh
