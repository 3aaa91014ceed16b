/*
 * Maps a check id to a newly built doctor check of the Codex suite, or to null when the id matches
 * none of them. The ids are compared as exact text, and the matching branch picks the concrete
 * type that the shared template then builds and hands back as the common check pointer.
 */
#include "adapters/codex/doctor_checks.h"

#include <memory>

#include "adapters/codex/doctor_hooks.h"
#include "adapters/codex/doctor_kits.h"
#include "adapters/codex/doctor_limits.h"
#include "adapters/codex/doctor_presence.h"
#include "adapters/codex/doctor_windows.h"

namespace zv::codex {

namespace {

// T needs a default constructor, a writable CodexEnabled member and a conversion from its shared
// pointer to doctor::CheckPtr. The flag is set through the concrete type, before that type is lost
// in the return.
template <typename T>
doctor::CheckPtr Make(bool enabled) {
  auto c = std::make_shared<T>();
  c->CodexEnabled = enabled;
  return c;
}

}  // namespace

doctor::CheckPtr DoctorCheck(std::string_view id, bool enabled) {
  if (id == "codex_binary_present") return Make<CodexBinaryPresentCheck>(enabled);
  if (id == "codex_install_provenance") return Make<CodexInstallProvenanceCheck>(enabled);
  if (id == "codex_mcp_registration") return Make<CodexMCPRegistrationCheck>(enabled);
  if (id == "codex_config_writable") return Make<CodexConfigWritableCheck>(enabled);
  if (id == "codex_kit_integrity") return Make<CodexKitIntegrityCheck>(enabled);
  if (id == "codex_hook_registration") return Make<CodexHookRegistrationCheck>(enabled);
  if (id == "codex_hook_windows_command") return Make<CodexHookWindowsCommandCheck>(enabled);
  if (id == "codex_runtime_limits") return Make<CodexRuntimeLimitsCheck>(enabled);
  return nullptr;
}

}  // namespace zv::codex
