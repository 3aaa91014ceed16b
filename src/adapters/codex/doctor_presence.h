// The doctor checks of whether Codex is on the machine and whether the
// places zv writes its configuration to can be used: the program
// (codex_binary_present), config.toml readable, valid and writable
// (codex_config_writable), the Codex home's whole-home provenance
// (codex_install_provenance) and the registration of zv's MCP runtime
// (codex_mcp_registration). None of them fails: problems are warnings.
// Only the write probe writes, a uniquely named file removed at once.
#pragma once

#include <functional>
#include <string>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"

namespace zv::codex {

inline constexpr const char* kCodexDisabled = "codex adapter not enabled in setup";
inline constexpr const char* kMCPServerName = "zv-agent-runtime";

using DoctorLookPathFn = std::function<Result<std::string>(const std::string& name)>;

struct CodexBinaryPresentCheck final : doctor::Check {
  bool CodexEnabled = false;
  DoctorLookPathFn LookPathFn;  // empty: ZOLVANE_CODEX_BIN, else PATH

  std::string Name() const override { return "codex_binary_present"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct CodexConfigWritableCheck final : doctor::Check {
  bool CodexEnabled = false;
  std::string ConfigPath;

  std::string Name() const override { return "codex_config_writable"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct CodexInstallProvenanceCheck final : doctor::Check {
  bool CodexEnabled = false;
  std::string CodexHome;

  std::string Name() const override { return "codex_install_provenance"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// Only a --global install registers the runtime (project installs give
// Codex their agents natively), so a missing entry is a finding only while
// a global Codex kit is installed.
struct CodexMCPRegistrationCheck final : doctor::Check {
  bool CodexEnabled = false;
  std::string ConfigPath;
  std::string ZolvaneHome;  // "": the product home, where global kits are recorded
  // empty: IsMCPServerRegistered over the config path's folder
  std::function<Result<bool>(const std::string& config_path)> IsRegisteredFn;

  std::string Name() const override { return "codex_mcp_registration"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// Whether the Codex home holds anything but "tmp" and ".DS_Store"; a link
// is "path is not a directory".
Result<bool> CodexHomeHasUserContent(const std::string& home);

}  // namespace zv::codex
