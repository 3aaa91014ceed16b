// The observers an install puts on the runtimes' writers, carried by the
// context: what a writer tells before each write, after it, after a
// removal, and of a stale file it found gone already; and the snapshot of
// hook runtime files a writer is about to replace. They are kept per
// runtime, so observers put on for one runtime are never told of
// another's writes. Claude Code's writers also tell the bytes a write is
// about to leave and the previous content they read (beforeWrite,
// beforeInput), through the same observer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::framework {

class InstallSink;  // adapter/behaviour.h

using BeforeWriteFn = std::function<Error(const std::string& path)>;
using AfterWriteFn =
    std::function<Error(const std::string& path, std::string_view data, uint32_t mode)>;
using AfterRemovalFn = std::function<Error(const std::string& path)>;
using MissingStaleFn = std::function<void(const std::string& path)>;

// One runtime's callbacks; each may be absent. A failing callback fails the
// step that called it.
struct MutationObserver {
  // Before a path is first changed.
  BeforeWriteFn before;
  // Before a path is written, with the bytes it is about to hold; when set
  // the writes call it instead of before, so that the journal can record
  // what the write will leave.
  std::function<Error(const std::string& path, std::string_view data, uint32_t mode)> beforeWrite;
  // Before a path is changed, with the previous content the writer read.
  std::function<Error(const std::string& path, bool existed, std::string_view previous,
                      uint32_t mode)>
      beforeInput;
  // Before a change of a file other runtimes of the same install change
  // too (a project's AGENTS.md), with the bytes it is about to hold, or none
  // for a removal; when set such changes call it instead of before, so that
  // the journal knows the last of several runtimes' writes as the run's.
  std::function<Error(const std::string& path, std::optional<std::string_view> data,
                      uint32_t mode)>
      BeforeShared;
  // After a write.
  AfterWriteFn after;
  // After a removal.
  AfterRemovalFn afterRemoval;
  // A stale file found gone already.
  MissingStaleFn missingStale;
};

// A context whose writers of runtime see the given callbacks (each may be
// empty; the missing-stale observer is kept).
ctx::Context WithWriteObservers(const ctx::Context& parent, std::string_view runtime,
                                BeforeWriteFn before, AfterWriteFn after,
                                AfterRemovalFn after_removal = {});
ctx::Context WithMissingStaleObserver(const ctx::Context& parent, std::string_view runtime,
                                      MissingStaleFn fn);

// Each calls runtime's matching callback with the cleaned path; no
// observer or no callback is success. Errors come back unchanged.
Error ObserveBeforeWrite(const ctx::Context& ctx, std::string_view runtime,
                         const std::string& path);
// Before a change of a shared file (MutationObserver::BeforeShared, else
// before): data is what the write leaves there, none for a removal.
Error ObserveBeforeSharedChange(const ctx::Context& ctx, std::string_view runtime,
                                const std::string& path, std::optional<std::string_view> data,
                                uint32_t mode);
Error ObserveAfterWrite(const ctx::Context& ctx, std::string_view runtime, const std::string& path,
                        std::string_view data, uint32_t mode);
Error ObserveAfterRemoval(const ctx::Context& ctx, std::string_view runtime,
                          const std::string& path);
void ObserveMissingStale(const ctx::Context& ctx, std::string_view runtime,
                         const std::string& path);

// The context runtime's writers run under during an install whose writers
// note, prepare and register through the sink's own steps: every write and
// removal told to sink, a shared file's change announced with what it
// leaves, and the stale files found gone already too.
ctx::Context SinkObservers(const ctx::Context& ctx, std::string_view runtime,
                           const std::shared_ptr<InstallSink>& sink);

// --- Claude Code's writers, which call the callbacks themselves. ---

// Claude Code's observer: before, beforeInput, after and afterRemoval set,
// beforeWrite cleared.
ctx::Context WithMutationObserverWithRemoval(
    const ctx::Context& ctx, decltype(MutationObserver::before) before,
    decltype(MutationObserver::beforeInput) before_input, decltype(MutationObserver::after) after,
    decltype(MutationObserver::afterRemoval) after_removal);
// Claude Code's observer with beforeWrite set (the other callbacks kept).
ctx::Context WithWriteIntentObserver(const ctx::Context& ctx,
                                     decltype(MutationObserver::beforeWrite) before_write);
// Claude Code's observer carried by ctx; all callbacks empty when it
// carries none.
MutationObserver MutationObserverFrom(const ctx::Context& ctx);

struct HookRuntimeSnapshot {
  std::string ID;  // empty when no snapshot was taken
  std::string Recovery;
};
using HookRuntimeSnapshotFunc = std::function<Result<HookRuntimeSnapshot>(
    const ctx::Context& ctx, const std::vector<std::string>& paths)>;

ctx::Context WithHookRuntimeSnapshot(const ctx::Context& ctx, HookRuntimeSnapshotFunc fn);
// The function carried by ctx, or an empty function.
HookRuntimeSnapshotFunc HookRuntimeSnapshotFrom(const ctx::Context& ctx);

}  // namespace zv::framework
