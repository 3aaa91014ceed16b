// OpenCode's write policy: the one gate every file of an OpenCode emission
// passes, and the sweep of files the kit wrote before and no longer does.
//
// A file is overwritten only when the kit can prove it wrote the bytes on
// disk, or under authorized force (Force and DestructiveForceAuthorized);
// otherwise it is kept with a warning, or left to the sibling kit that owns
// it with a notice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/writefamily/batch.h"
#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::opencode {

// OpenCode as a member of the write family: lifecycle records kept inside
// their root, sibling indexes read leniently, export lists as written,
// lower-case and section hashes, AGENTS.md sections among its claims.
const writefamily::Member& OpenCodeMember();

// Writes, re-claims, preserves or defers one destination: rel below root,
// reached from base through real folders only.
Error WriteOwned(const ctx::Context& ctx, writefamily::WritePolicy& wp, const std::string& base,
                 const std::string& root, std::string_view rel, const std::string& kind,
                 const std::string& cls, std::string_view data, uint32_t mode);

// OpenCode's halves of a write, for a GroupedWrites of many writes;
// WriteOwned is a group of one.
const writefamily::WriteSteps& OpenCodeWriteSteps();

// A sidecar below the lifecycle root, class "sidecar".
Error WriteSidecar(const ctx::Context& ctx, writefamily::WritePolicy& wp, std::string_view rel,
                   const std::string& kind, uint32_t mode, std::string_view data);
// The owned write of a sidecar below the lifecycle root.
using writefamily::SidecarWrite;

// An error when path lies inside base and a component from base down (the
// path included) is a link or redirected, or one above it is no folder.
Error LinkedPathComponent(const std::string& base, const std::string& path);

// Removes, strips or preserves every prior claim this emission did not
// produce again.
Error RemoveStale(const ctx::Context& ctx, writefamily::WritePolicy& wp, const std::string& base);

}  // namespace zv::opencode
