// The observers an install puts on one runtime's writers, carried by the
// context: what a writer tells before each write, after it, after a
// removal, and of a stale file it found gone already. They are kept per
// runtime, so observers put on for one runtime are never told of
// another's writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::framework {

class InstallSink;  // adapter/behaviour.h

using BeforeWriteFn = std::function<Error(const std::string& path)>;
using AfterWriteFn =
    std::function<Error(const std::string& path, const std::string& data, uint32_t mode)>;
using AfterRemovalFn = std::function<Error(const std::string& path)>;
using MissingStaleFn = std::function<void(const std::string& path)>;

// A context whose writers of runtime see the given callbacks (each may be
// empty).
ctx::Context WithWriteObservers(const ctx::Context& parent, std::string_view runtime,
                                BeforeWriteFn before, AfterWriteFn after,
                                AfterRemovalFn after_removal = {});
ctx::Context WithMissingStaleObserver(const ctx::Context& parent, std::string_view runtime,
                                      MissingStaleFn fn);

// Each calls runtime's matching callback with the cleaned path; no
// observer or no callback is success. Errors come back unchanged.
Error ObserveBeforeWrite(const ctx::Context& ctx, std::string_view runtime,
                         const std::string& path);
Error ObserveAfterWrite(const ctx::Context& ctx, std::string_view runtime, const std::string& path,
                        std::string_view data, uint32_t mode);
Error ObserveAfterRemoval(const ctx::Context& ctx, std::string_view runtime,
                          const std::string& path);
void ObserveMissingStale(const ctx::Context& ctx, std::string_view runtime,
                         const std::string& path);

// The context runtime's writers run under during an install whose writers
// note, prepare and register through the sink's own steps: every write and
// removal told to sink, and the stale files found gone already too.
ctx::Context SinkObservers(const ctx::Context& ctx, std::string_view runtime,
                           const std::shared_ptr<InstallSink>& sink);

}  // namespace zv::framework
