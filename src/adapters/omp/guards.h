// The OMP adapter's path guards, its writer of lifecycle files, the content
// normalisation and hash of its ownership records, and the observers through
// which a caller learns of every file the adapter is about to change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/observer.h"
#include "adapters/writefamily/lifecycle.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::omp {

// root joined with rel (forward or back slashes), which must be relative,
// not "." and stay inside root, reachable from anchor without links.
// Errors: "omp: invalid relative destination %q", "omp: destination %q
// escapes native root %q", "omp: unsafe native destination %q: %w".
Result<std::string> SafeDestination(const std::string& anchor, const std::string& root,
                                    std::string_view rel);

// path must be root or lie below it, without linked components on the way.
// Error: "omp: lifecycle file %q escapes metadata root %q", or the link
// check's own.
Error ValidateLifecyclePath(const std::string& root, const std::string& path);

// Creates dir (mode 0750) below the lifecycle root, checking before and
// after. Error: "omp: create lifecycle directory: %w".
Error EnsureLifecycleDir(const std::string& root, const std::string& dir);

// Writes one lifecycle file atomically, guarded and observed. Error: "omp:
// write lifecycle file %q: %w".
Error WriteLifecycleFile(const ctx::Context& ctx, const std::string& root,
                         const std::string& path, std::string_view data, uint32_t mode);

// Whether a global emission may write the profile folder root, which Pi may
// use too. Pi's records there (an extensions/zolvane-hooks-<kit>/.zolvane
// folder) refuse the emission without force: "omp emitter: OMP profile %q
// holds Pi adapter records (%s); pass --force to install OMP beside them".
// The warnings name a shared folder that is let through.
Result<std::vector<std::string>> CheckPiProfileShare(const std::string& root, bool force);

// Binary content and the text clean-up are the write-policy family's.
using writefamily::LooksBinary;
using writefamily::NormalizeContent;
using writefamily::TakeNormalizedContent;
// SHA-256 as 64 lower-case hexadecimal digits.
std::string HashBytes(std::string_view data);

// --- Observers carried by the caller's context. ---

// The framework's per-runtime observers (framework/observer.h), under OMP's
// id.
using BeforeFn = framework::BeforeWriteFn;
using AfterFn = framework::AfterWriteFn;
using AfterRemovalFn = framework::AfterRemovalFn;
using MissingStaleFn = framework::MissingStaleFn;

ctx::Context WithMutationObserver(const ctx::Context& ctx, BeforeFn before, AfterFn after,
                                  AfterRemovalFn after_removal = nullptr);
ctx::Context WithMissingStaleObserver(const ctx::Context& ctx, MissingStaleFn fn);

Error BeforeMutation(const ctx::Context& ctx, const std::string& path);
// Before a change of the project's AGENTS.md, which OpenCode writes too:
// with what the change leaves there (none for a removal).
Error BeforeSharedMutation(const ctx::Context& ctx, const std::string& path,
                           std::optional<std::string_view> data, uint32_t mode);
Error AfterMutation(const ctx::Context& ctx, const std::string& path, std::string_view data,
                    uint32_t mode);
Error AfterRemoval(const ctx::Context& ctx, const std::string& path);
void NoteMissingStale(const ctx::Context& ctx, const std::string& path);

}  // namespace zv::omp
