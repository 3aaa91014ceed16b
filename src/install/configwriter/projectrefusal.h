// Why a write into a project's config.yaml must not happen: a marker above
// the working folder that was ignored (the write would scaffold a stray
// config in a subfolder), a project config that is not trusted (its owner or
// its .zolvane is not the user's or root's, as in git's safe.directory
// check), or root writing a file its owner could no longer read. Each
// refusal names the command that asked ("config prefs" when none is named),
// carries the JSON error code "conflict", a redacted public summary and
// hint, and the remediation steps; the causes and steps also serve the
// notes a read prints about what it ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "platform/projectroot/projectroot.h"

namespace zv::configwriter {

// Why the scope's skipped marker, or its untrusted config, was ignored.
std::string SkippedMarkerCause(const projectroot::ProjectScope& s);
std::string UntrustedConfigCause(const projectroot::ProjectScope& s);
// What to do about them; a write also offers the user scope.
std::vector<std::string> UntrustedMarkerSteps(bool write, const projectroot::ProjectScope& s);
std::vector<std::string> UntrustedConfigSteps(const projectroot::ProjectScope& s);

Error UntrustedMarkerError(std::string_view command, const projectroot::ProjectScope& s);
Error UntrustedConfigError(std::string_view command, const projectroot::ProjectScope& s);
Error RootProjectWriteError(std::string_view command, const std::string& root,
                            const std::string& path, int64_t owner);

// The scope's project is the working folder only because a marker above it
// was ignored, so a write would scaffold a stray config there.
bool StrayProjectWrite(const projectroot::ProjectScope& scope);

// Why a write into the project of scope must not happen, or no error.
Error ProjectWriteRefusal(std::string_view command, const projectroot::ProjectScope& scope);
// Only the refusal of an untrusted project configuration.
Error UntrustedProjectConfigRefusal(std::string_view command,
                                    const projectroot::ProjectScope& scope);

}  // namespace zv::configwriter
