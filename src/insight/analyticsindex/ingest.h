// The ingest: one source snapshot turned into keyed facts and published as
// the next generation. Facts of a source whose checkpoint (identity,
// manifest, parser version, size, modification time) is unchanged are
// copied from the current generation instead of parsing the file again.
// After its facts are derived every source is looked at once more: one that
// disappeared is left out, one that changed in any way (a link, another
// kind of file, a new size or time) fails the whole ingest, so a generation
// never mixes files that changed under it. Nothing is written before the
// publish. Transcripts are parsed and their facts derived on the project's
// pool, then taken in the snapshot's order; a response copied into several
// transcripts counts in the earliest one.
//
// Design: docs/design/ingest.md
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "insight/analyticsindex/sources.h"
#include "insight/analyticsstore/database.h"
#include "insight/sessions/projection.h"

namespace zv::analyticsindex {

struct UsageLanes {
  int64_t Input = 0;
  int64_t Output = 0;  // reasoning output included
  int64_t CacheWrite = 0;
  int64_t CacheRead = 0;
  int64_t Total = 0;
  bool operator==(const UsageLanes&) const = default;
};

struct usageSession {
  std::string runtime;
  std::string provider;
  std::string model;
  UsageLanes lanes;
};

// The session's usage, or none (no start time, no tokens); a negative lane
// is "incomplete-source".
Result<std::pair<usageSession, bool>> SessionUsageRecord(std::string_view runtime,
                                                         const sessions::AnalyticsSession& s);

struct IngestResult {
  analyticsstore::State state = analyticsstore::State::kStale;
  Error err;
};

// The fault point between deriving a source's facts and looking at it
// again: tests rewrite the source there.
inline constexpr std::string_view kFaultAfterDerive = "analyticsindex.ingest.after-derive";

IngestResult Ingest(const ctx::Context& ctx, bool reuse, const Config& cfg);

}  // namespace zv::analyticsindex
