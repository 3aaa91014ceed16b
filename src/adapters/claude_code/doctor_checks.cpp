#include "adapters/claude_code/doctor_checks.h"

#include <memory>

#include "adapters/claude_code/doctor_drift.h"
#include "adapters/claude_code/doctor_hooks.h"
#include "adapters/claude_code/doctor_install.h"
#include "adapters/claude_code/doctor_noderunner.h"
#include "adapters/claude_code/doctor_residue.h"

namespace zv::claude_code {

doctor::CheckPtr DoctorCheck(std::string_view id, bool /*enabled*/) {
  // Claude Code's checks look at its folders whether or not the program is
  // on this machine: a kit's files and registrations outlive the program.
  if (id == "install_provenance") return std::make_shared<InstallProvenanceCheck>();
  if (id == "residual_qm_content") return std::make_shared<ResidualQMCheck>();
  if (id == "mixed_install_mode") return std::make_shared<MixedInstallModeCheck>();
  if (id == "claude_plugin_version_drift") return std::make_shared<PluginVersionDriftCheck>();
  if (id == "kit_integrity") return std::make_shared<KitIntegrityCheck>();
  if (id == "kit_removable") return std::make_shared<KitRemovableCheck>();
  if (id == "hook_registration") return std::make_shared<HookRegistrationCheck>();
  if (id == "native_hook_node_runner") return std::make_shared<NativeHookNodeRunnerCheck>();
  if (id == "plugin_hook_node_runner") return std::make_shared<PluginHookNodeRunnerCheck>();
  if (id == "hook_log") return std::make_shared<HookLogCheck>();
  return nullptr;
}

}  // namespace zv::claude_code
