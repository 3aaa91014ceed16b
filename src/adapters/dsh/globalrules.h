// The kit's rules in DSH's user-wide AGENTS.md: one marked block per kit,
// merged into a file the user edits too. The user's bytes around the block
// stay exactly as they were, line endings included; the block is replaced
// only when the kit's ownership index proves the kit wrote what stands
// there (or under authorized force), and the file is read again right
// before the write, so a change made meanwhile is refused, never lost.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/writefamily/exports.h"
#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::dsh {

// Stops between the steps of a rules merge, for crash tests: after the
// pending claim is saved, and after AGENTS.md is written.
inline constexpr const char* kFaultRulesReceiptSaved = "dsh.rules.receipt-saved";
inline constexpr const char* kFaultRulesWritten = "dsh.rules.written";

// Called with the path of AGENTS.md once the pending claim is saved and
// before the file is written; an error stops the merge there.
using AfterSnapshotFn = std::function<Error(const std::string& path)>;

// Merges the rules of entries into <native root>/AGENTS.md. Unreadable or
// multi-file rule entries and every kept block are warnings; failures are
// "dsh emitter: ..." errors, and nothing but the pending claim has been
// saved when one comes after the save.
Error MergeGlobalRules(const ctx::Context& ctx, const std::string& native_root,
                       const std::vector<writefamily::ExportEntry>& entries,
                       writefamily::WritePolicy& wp, const framework::EmitRequest& req,
                       const AfterSnapshotFn& after_snapshot);

}  // namespace zv::dsh
