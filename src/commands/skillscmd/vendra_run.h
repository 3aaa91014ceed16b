// The run context of the registry-backed and store-backed skills commands:
// the flags, the renderer, and the one place a failure becomes the error the
// command returns (registry_errors.h holds the table that classifies it).
#pragma once

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "core/skillsource/provider.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {

// Opens the registry as a skill-source provider for the running command.
// Children receive the opener and call it only when they run.
using VendraOpener =
    std::function<Result<std::shared_ptr<skillsource::Provider>>(cmdtree::Command&)>;

// One command execution's context; never shared between runs.
struct VendraRun {
  cmdtree::Command* cmd = nullptr;
  flags::UniversalFlags uFlags;  // normalised
  std::unique_ptr<render::Renderer> rdr;

  // The error the command returns: no usage text, redacted under --json,
  // disclosed, and the JSON error envelope written once, here.
  Error Fail(const Error& err);
  // The registry's warning words as diagnostics (nothing under --json or
  // --quiet).
  void Notices(const std::vector<std::string>& warnings);
  // "[~] <text>" on the error stream, only with --verbose.
  template <typename... Args>
  void Step(fmt::format_string<Args...> f, Args&&... args) {
    StepText(fmt::format(f, std::forward<Args>(args)...));
  }
  void StepText(std::string_view text);
  // "[!] <message>" unless --json (silent under --quiet).
  void Warn(std::string_view message);
  // The opener bound to this run's command, then openVendraRef.
  // Formerly `open`.
  Result<skilltransition::OpenedVendraRef> OpenRef(const VendraOpener& opener,
                                                   const std::string& source,
                                                   const std::string& arg);
};

VendraRun NewVendraRun(cmdtree::Command& cmd);

}  // namespace zv::skillscmd
