/*
 * Ties write callbacks to a context under keys that differ per runtime and calls them back from
 * there. The With functions wrap the callbacks in a shared immutable object and derive a child
 * context; the Observe functions look that object up through the same key address, clean the path
 * and pass it on. Write and removal callbacks share one slot while the stale-file callback has its
 * own, so either can be attached without the other.
 */
#include "adapters/framework/observers.h"

#include <vector>

#include "adapters/framework/behaviour.h"
#include "base/pathx/pathx.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::framework {
namespace {

struct Observers {
  BeforeWriteFn before;
  AfterWriteFn after;
  AfterRemovalFn after_removal;
};

struct MissingStale {
  MissingStaleFn fn;
};

// One pair of context keys (their addresses) per row of the runtime table,
// and one for every id without a row.
struct Keys {
  // The bytes are never read. Two separate members have two separate addresses, so the two slots
  // of one runtime cannot collide.
  char observers = 0;
  char missing = 0;
};

Keys& KeysFor(std::string_view runtime) {
  // Sized once and never grown: a reallocation would move the elements and orphan every key
  // address already stored in a context. With 3 table rows there are 4 pairs, indexes 0 to 2
  // following the rows and index 3 serving unknown ids.
  static std::vector<Keys> keys(runtimeinfo::Table().size() + 1);
  const auto table = runtimeinfo::Table();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].id == runtime) return keys[i];
  return keys.back();
}

std::shared_ptr<const Observers> ObserversOf(const ctx::Context& ctx, std::string_view runtime) {
  return ctx.Value<Observers>(&KeysFor(runtime).observers);
}

}  // namespace

ctx::Context WithWriteObservers(const ctx::Context& parent, std::string_view runtime,
                                BeforeWriteFn before, AfterWriteFn after,
                                AfterRemovalFn after_removal) {
  auto obs = std::make_shared<const Observers>(
      Observers{std::move(before), std::move(after), std::move(after_removal)});
  // The value is stored without its type, so this key must be read back as Observers, as
  // ObserversOf does.
  return parent.WithValue(&KeysFor(runtime).observers, std::shared_ptr<const void>(std::move(obs)));
}

ctx::Context WithMissingStaleObserver(const ctx::Context& parent, std::string_view runtime,
                                      MissingStaleFn fn) {
  auto obs = std::make_shared<const MissingStale>(MissingStale{std::move(fn)});
  return parent.WithValue(&KeysFor(runtime).missing, std::shared_ptr<const void>(std::move(obs)));
}

Error ObserveBeforeWrite(const ctx::Context& ctx, std::string_view runtime,
                         const std::string& path) {
  auto obs = ObserversOf(ctx, runtime);
  if (!obs || !obs->before) return {};
  return obs->before(pathx::Clean(path));
}

Error ObserveAfterWrite(const ctx::Context& ctx, std::string_view runtime, const std::string& path,
                        std::string_view data, uint32_t mode) {
  auto obs = ObserversOf(ctx, runtime);
  if (!obs || !obs->after) return {};
  // The callback takes a std::string, so the data is copied, but only once a callback is known to
  // exist.
  return obs->after(pathx::Clean(path), std::string(data), mode);
}

Error ObserveAfterRemoval(const ctx::Context& ctx, std::string_view runtime,
                          const std::string& path) {
  auto obs = ObserversOf(ctx, runtime);
  if (!obs || !obs->after_removal) return {};
  return obs->after_removal(pathx::Clean(path));
}

void ObserveMissingStale(const ctx::Context& ctx, std::string_view runtime,
                         const std::string& path) {
  auto obs = ctx.Value<MissingStale>(&KeysFor(runtime).missing);
  if (obs && obs->fn) obs->fn(pathx::Clean(path));
}

ctx::Context SinkObservers(const ctx::Context& ctx, std::string_view runtime,
                           const std::shared_ptr<InstallSink>& sink) {
  // Each lambda holds its own share of the sink, keeping it alive as long as the callbacks. The
  // sink must not be null, since they dereference it unchecked.
  ctx::Context actx = WithWriteObservers(
      ctx, runtime, [sink](const std::string& path) { return sink->BeforeWrite(path); },
      [sink](const std::string& path, const std::string& data, uint32_t mode) -> Error {
        return sink->Written(path, data, mode);
      },
      [sink](const std::string& path) { return sink->AfterRemove(path); });
  return WithMissingStaleObserver(actx, runtime,
                                  [sink](const std::string& path) { sink->Missing(path); });
}

}  // namespace zv::framework
