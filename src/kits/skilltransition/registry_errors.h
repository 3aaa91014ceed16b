// The one table that turns a registry or skill-source failure into an exit
// code and an envelope error code. Every store-backed skill transition, the
// personal kit commands, the skill MCP tools and skill execution report
// registry failures through ClassifyVendraError and fail, so the table here
// decides the outcome of every registry failure in the program.
#pragma once

#include <fmt/core.h>

#include <string>
#include <utility>

#include "base/errors/result.h"

namespace zv::skilltransition {

// A failure with a fixed exit code and envelope error code around its
// cause; its message is the cause's. Carried as the typed payload of the
// error that newVendraError builds, so asVendraError finds it through any
// later wrapping.
struct VendraError {
  int code = 1;  // NOLINT(readability-identifier-naming)
  std::string jsonCode = "unknown";  // NOLINT(readability-identifier-naming)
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

}  // namespace zv::skilltransition
