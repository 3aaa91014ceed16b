#include "adapters/framework/observer.h"

#include <memory>

namespace zv::framework {

namespace {

const char kObserverKey = 0;
const char kSnapshotKey = 0;

}  // namespace

ctx::Context WithMutationObserverWithRemoval(
    const ctx::Context& ctx, decltype(MutationObserver::before) before,
    decltype(MutationObserver::beforeInput) before_input, decltype(MutationObserver::after) after,
    decltype(MutationObserver::afterRemoval) after_removal) {
  auto obs = std::make_shared<MutationObserver>();
  obs->before = std::move(before);
  obs->beforeInput = std::move(before_input);
  obs->after = std::move(after);
  obs->afterRemoval = std::move(after_removal);
  return ctx.WithValue(&kObserverKey, std::move(obs));
}

ctx::Context WithWriteIntentObserver(const ctx::Context& ctx,
                                     decltype(MutationObserver::beforeWrite) before_write) {
  auto obs = std::make_shared<MutationObserver>(MutationObserverFrom(ctx));
  obs->beforeWrite = std::move(before_write);
  return ctx.WithValue(&kObserverKey, std::move(obs));
}

MutationObserver MutationObserverFrom(const ctx::Context& ctx) {
  auto obs = ctx.Value<MutationObserver>(&kObserverKey);
  return obs ? *obs : MutationObserver{};
}

ctx::Context WithHookRuntimeSnapshot(const ctx::Context& ctx, HookRuntimeSnapshotFunc fn) {
  return ctx.WithValue(&kSnapshotKey, std::make_shared<HookRuntimeSnapshotFunc>(std::move(fn)));
}

HookRuntimeSnapshotFunc HookRuntimeSnapshotFrom(const ctx::Context& ctx) {
  auto fn = ctx.Value<HookRuntimeSnapshotFunc>(&kSnapshotKey);
  return fn ? *fn : HookRuntimeSnapshotFunc{};
}

}  // namespace zv::framework
