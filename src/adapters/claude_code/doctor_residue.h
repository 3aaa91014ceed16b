// The doctor check residual_qm_content: on a Claude home zv took over from
// the legacy product, the legacy files, hooks and status line still there,
// and how to remove them safely. A hook that looks like the legacy
// product's may belong to a kit of this product that ships a script of the
// same name, so natively installed kits vouch for their hooks; when one of
// them cannot, the result says so before anyone removes a hook. Commands
// and errors from settings.json are redacted before they become evidence.
#pragma once

#include <string>
#include <vector>

#include "adapters/claude_code/doctor_install.h"
#include "install/doctor/doctor.h"

namespace zv::claude_code {

struct ResidualQMCheck final : doctor::Check {
  std::string ClaudeHome;   // "": ZOLVANE_CLAUDE_HOME, else ~/.claude
  std::string ZolvaneHome;  // "": the adapter resolves the product home
  ReadMarkerFn ReadMarker;  // empty: install::ReadMarker

  std::string Name() const override { return "residual_qm_content"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The caveat appended when listed hooks may belong to an installed kit.
std::string HookOwnershipCaveat(const std::vector<std::string>& kits, bool ownership_verified);

}  // namespace zv::claude_code
