/*
 * Stores one set of write callbacks per runtime in a context and calls them for the writers. The
 * With... functions and SinkObservers derive a new context holding a fresh observer, so the parent
 * context keeps its own. The Observe... functions look the observer up by runtime and pass it the
 * cleaned path. Some setters start from an empty observer and others from a copy of the current
 * one, so the order in which they are applied matters. The hook snapshot function travels the same
 * way under a key of its own.
 */
#include "adapters/framework/observer.h"

#include <vector>

#include "adapters/framework/behaviour.h"
#include "base/pathx/pathx.h"
#include "install/installtxn/exact.h"
#include "platform/digest/sha256.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::framework {
namespace {

// Only the address serves as the key; the value is not used.
const char kSnapshotKey = 0;

// One context key (its address) per row of the runtime table, and one for
// every id without a row.
char& KeyFor(std::string_view runtime) {
  // Sized once and not resized afterwards, so the addresses stay valid as keys. A table of 3 rows
  // gives 4 slots: the second row uses keys[1], and an id without a row uses keys[3].
  static std::vector<char> keys(runtimeinfo::Table().size() + 1);
  const auto table = runtimeinfo::Table();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].id == runtime) return keys[i];
  return keys.back();
}

std::shared_ptr<const MutationObserver> ObserverOf(const ctx::Context& ctx,
                                                   std::string_view runtime) {
  return ctx.Value<MutationObserver>(&KeyFor(runtime));
}

// A copy, because the stored observer is const and may be shared by several contexts; setters
// change the copy and store it anew.
MutationObserver CopyOf(const ctx::Context& ctx, std::string_view runtime) {
  auto obs = ObserverOf(ctx, runtime);
  return obs ? *obs : MutationObserver{};
}

// The pointer is stored without its type, and ObserverOf reads it back as a MutationObserver, so
// nothing else may be stored under these keys.
ctx::Context With(const ctx::Context& parent, std::string_view runtime, MutationObserver obs) {
  return parent.WithValue(&KeyFor(runtime), std::shared_ptr<const void>(
                                                std::make_shared<const MutationObserver>(
                                                    std::move(obs))));
}

}  // namespace

ctx::Context WithWriteObservers(const ctx::Context& parent, std::string_view runtime,
                                BeforeWriteFn before, AfterWriteFn after,
                                AfterRemovalFn after_removal) {
  // Starts empty: beforeWrite, beforeInput and BeforeShared set earlier are dropped, and only
  // missingStale is carried over from the parent.
  MutationObserver obs;
  obs.before = std::move(before);
  obs.after = std::move(after);
  obs.afterRemoval = std::move(after_removal);
  obs.missingStale = CopyOf(parent, runtime).missingStale;
  return With(parent, runtime, std::move(obs));
}

// Changes one callback and keeps the rest, so it can be applied before or after
// WithWriteObservers.
ctx::Context WithMissingStaleObserver(const ctx::Context& parent, std::string_view runtime,
                                      MissingStaleFn fn) {
  MutationObserver obs = CopyOf(parent, runtime);
  obs.missingStale = std::move(fn);
  return With(parent, runtime, std::move(obs));
}

Error ObserveBeforeWrite(const ctx::Context& ctx, std::string_view runtime,
                         const std::string& path) {
  auto obs = ObserverOf(ctx, runtime);
  if (!obs || !obs->before) return {};
  return obs->before(pathx::Clean(path));
}

Error ObserveBeforeSharedChange(const ctx::Context& ctx, std::string_view runtime,
                                const std::string& path, std::optional<std::string_view> data,
                                uint32_t mode) {
  auto obs = ObserverOf(ctx, runtime);
  if (!obs) return {};
  // Only one of the two callbacks is told: with BeforeShared set, before is not called for this
  // change.
  if (obs->BeforeShared) return obs->BeforeShared(pathx::Clean(path), data, mode);
  return obs->before ? obs->before(pathx::Clean(path)) : Error();
}

Error ObserveAfterWrite(const ctx::Context& ctx, std::string_view runtime, const std::string& path,
                        std::string_view data, uint32_t mode) {
  auto obs = ObserverOf(ctx, runtime);
  if (!obs || !obs->after) return {};
  return obs->after(pathx::Clean(path), data, mode);
}

Error ObserveAfterRemoval(const ctx::Context& ctx, std::string_view runtime,
                          const std::string& path) {
  auto obs = ObserverOf(ctx, runtime);
  if (!obs || !obs->afterRemoval) return {};
  return obs->afterRemoval(pathx::Clean(path));
}

// Returns nothing because the file is already gone: there is no step left for an error to stop.
void ObserveMissingStale(const ctx::Context& ctx, std::string_view runtime,
                         const std::string& path) {
  auto obs = ObserverOf(ctx, runtime);
  if (obs && obs->missingStale) obs->missingStale(pathx::Clean(path));
}

// Replaces the runtime's whole observer, including a missingStale set earlier. The callbacks share
// ownership of sink, so it lives at least as long as a context that carries them.
ctx::Context SinkObservers(const ctx::Context& ctx, std::string_view runtime,
                           const std::shared_ptr<InstallSink>& sink) {
  MutationObserver obs;
  obs.before = [sink](const std::string& path) { return sink->BeforeWrite(path); };
  // Two runtimes of one install may write the same file in turn: each
  // change announces what it leaves, so that recovery after a kill right
  // after the second write takes that write back too, not only the first.
  obs.BeforeShared = [sink](const std::string& path, std::optional<std::string_view> data,
                            uint32_t mode) -> Error {
    // The path is noted and the sink drained before the change is prepared.
    sink->NoteCreated(path);
    ZV_TRY_STATUS(sink->Drain());
    // Data present, even if empty, gives an image with the path, mode and SHA-256 of the new
    // bytes; no data stands for a removal and gives an absent image.
    const installtxn::FileImage intent =
        data ? installtxn::DigestImage(path, mode, digest::Sha256Hex(*data))
             : installtxn::AbsentImage(path);
    // The pointer refers to a local, so it is valid only during this call.
    return sink->Prepare(path, &intent);
  };
  obs.after = [sink](const std::string& path, std::string_view data, uint32_t mode) -> Error {
    return sink->Written(path, data, mode);
  };
  obs.afterRemoval = [sink](const std::string& path) { return sink->AfterRemove(path); };
  obs.missingStale = [sink](const std::string& path) { sink->Missing(path); };
  return With(ctx, runtime, std::move(obs));
}

ctx::Context WithMutationObserverWithRemoval(
    const ctx::Context& ctx, decltype(MutationObserver::before) before,
    decltype(MutationObserver::beforeInput) before_input, decltype(MutationObserver::after) after,
    decltype(MutationObserver::afterRemoval) after_removal) {
  // Starts empty, so beforeWrite is cleared; WithWriteIntentObserver has to be applied after this
  // function, not before it.
  MutationObserver obs;
  obs.before = std::move(before);
  obs.beforeInput = std::move(before_input);
  obs.after = std::move(after);
  obs.afterRemoval = std::move(after_removal);
  obs.missingStale = CopyOf(ctx, runtimeinfo::kClaudeCode).missingStale;
  return With(ctx, runtimeinfo::kClaudeCode, std::move(obs));
}

ctx::Context WithWriteIntentObserver(const ctx::Context& ctx,
                                     decltype(MutationObserver::beforeWrite) before_write) {
  // Works on a copy, so the callbacks already set for this runtime survive.
  MutationObserver obs = CopyOf(ctx, runtimeinfo::kClaudeCode);
  obs.beforeWrite = std::move(before_write);
  return With(ctx, runtimeinfo::kClaudeCode, std::move(obs));
}

MutationObserver MutationObserverFrom(const ctx::Context& ctx) {
  return CopyOf(ctx, runtimeinfo::kClaudeCode);
}

ctx::Context WithHookRuntimeSnapshot(const ctx::Context& ctx, HookRuntimeSnapshotFunc fn) {
  return ctx.WithValue(&kSnapshotKey, std::make_shared<HookRuntimeSnapshotFunc>(std::move(fn)));
}

// Returns a copy of the function. The result may be empty, and calling an empty std::function
// throws, so test it first.
HookRuntimeSnapshotFunc HookRuntimeSnapshotFrom(const ctx::Context& ctx) {
  auto fn = ctx.Value<HookRuntimeSnapshotFunc>(&kSnapshotKey);
  return fn ? *fn : HookRuntimeSnapshotFunc{};
}

}  // namespace zv::framework
