// The run context of the registry-backed and store-backed skills commands,
// and the one table that turns a registry or skill-source failure into an
// exit code and an envelope error code. Every later skills command, the
// personal kit commands, the skill MCP tools and skill execution report
// registry failures through classifyVendraError and fail, so the table here
// decides the outcome of every registry failure in the program.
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

namespace zv::skillscmd {

// Opens the registry as a skill-source provider for the running command.
// Children receive the opener and call it only when they run.
using VendraOpener =
    std::function<Result<std::shared_ptr<skillsource::Provider>>(cmdtree::Command&)>;

// A failure with a fixed exit code and envelope error code around its
// cause; its message is the cause's. Carried as the typed payload of the
// error that newVendraError builds, so asVendraError finds it through any
// later wrapping.
struct VendraError {
  int code = 1;
  std::string jsonCode = "unknown";
};

Error NewVendraError(int code, std::string jsonCode, const Error& cause);
// The first vendraError in the chain, or nullptr.
const VendraError* AsVendraError(const Error& err);
// exit 2, "validation_failed": the refusals the skills commands make
// themselves, never run through the table.
Error ValidationError(const Error& cause);
template <typename... Args>
Error ValidationErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return ValidationError(Errorf(f, std::forward<Args>(args)...));
}

// The table: the first matching row decides.
Error ClassifyVendraError(const Error& err);
// The code rows of the table from the error's dotted code alone.
int VendraExitCode(const Error& err);
std::string VendraJsonCode(const Error& err);

// The registry feature switch ("vendra"); nothing when on, else the
// registry-disabled error.
// Formerly `requireVendra`.
Error CheckVendraEnabled();
// exit 2, "validation_failed", "source vendra is disabled; <hint>".
Error VendraDisabledError();
// The registry has no search: "source.unsupported", classified (exit 2).
Error VendraSearchError();

struct OpenedVendraRef;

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
  Result<OpenedVendraRef> OpenRef(const VendraOpener& opener, const std::string& source,
                               const std::string& arg);
};

VendraRun NewVendraRun(cmdtree::Command& cmd);

}  // namespace zv::skillscmd
