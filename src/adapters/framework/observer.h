// What an install transaction hands every runtime's writers through the
// context: the observer told before and after each change, and the
// snapshot of hook runtime files a writer is about to replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::framework {

// The install transaction's callbacks; each may be absent. A failing
// callback fails the step that called it.
struct MutationObserver {
  // Before a path is first changed.
  std::function<Error(const std::string& path)> before;
  // Before a path is written, with the bytes it is about to hold; when set
  // the writes call it instead of before, so that the journal can record
  // what the write will leave.
  std::function<Error(const std::string& path, std::string_view data, uint32_t mode)> beforeWrite;
  // Before a path is changed, with the previous content the writer read.
  std::function<Error(const std::string& path, bool existed, std::string_view previous,
                      uint32_t mode)>
      beforeInput;
  // After a write.
  std::function<Error(const std::string& path, std::string_view data, uint32_t mode)> after;
  // After a removal.
  std::function<Error(const std::string& path)> afterRemoval;
};

ctx::Context WithMutationObserverWithRemoval(
    const ctx::Context& ctx, decltype(MutationObserver::before) before,
    decltype(MutationObserver::beforeInput) before_input, decltype(MutationObserver::after) after,
    decltype(MutationObserver::afterRemoval) after_removal);
// ctx's observer with beforeWrite set (the other callbacks kept).
ctx::Context WithWriteIntentObserver(const ctx::Context& ctx,
                                     decltype(MutationObserver::beforeWrite) before_write);
// The observer carried by ctx; all callbacks empty when it carries none.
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
