// The pieces of `secrets sync now` that the watch, the background push and
// the desktop share: the sync loop of secrets/secretsync/watch.h on Ops()'s
// clock, with the command's reading of a failure and its words, and the
// result line.
#pragma once

#include <chrono>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "secrets/secretsync/watch.h"

namespace zv::secretscmd {

inline constexpr std::string_view kSyncNowName = "secrets sync now";

// The clock of Ops(), read at each call so a stand-in put there later holds.
secretsync::WatchClock OpsClock();

// SyncThroughRateLimits on Ops()'s clock, each wait announced on
// `announce` (when given) as `secrets sync now` words it.
Error SyncNowThroughRateLimits(const ctx::Context& ctx, const secretsync::CycleFn& cycle, io::Writer* announce,
                               secretsync::Report& merged);

// The watch of `secrets sync now --watch`: WatchSync on Ops()'s clock with
// the sync errors' classification.
Error WatchSyncNow(const ctx::Context& ctx, const secretsync::CycleFn& cycle, secretsync::WatchPace& pace,
                   const std::string& index_path, const secretsync::LineWriter& write_line);

// The one compact secrets.sync.now envelope, newline-ended.
Error WriteSyncNowLine(io::Writer& out, std::chrono::nanoseconds elapsed, const Error& err,
                       const secretsync::Report& report);

}  // namespace zv::secretscmd
