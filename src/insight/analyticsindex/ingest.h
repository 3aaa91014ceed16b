// The ingest: one source snapshot turned into keyed facts and published as
// the next generation. Facts of a source whose checkpoint (identity,
// manifest, parser version, size, modification time) is unchanged are
// copied from the current generation instead of parsing the file again.
// After its facts are derived every source is looked at once more: one that
// disappeared is left out, one that changed in any way (a link, another
// kind of file, a new size or time) fails the whole ingest, so a generation
// never mixes files that changed under it. Nothing is written before the
// publish.
//
// The analytics index (insight/analyticsindex) is built over the store: the
// scan of Claude Code's and Codex's transcript roots and the feed into keyed
// root manifests, the ingest that derives facts per source (reusing a source's
// facts while its checkpoint is unchanged, failing whole when a source changes
// under it) and publishes one generation, the freshness checks, the statistics
// readers handed to sessionstats/skillstats as their index readers, usage
// totals and provider windows, and the lifecycle service with its single-use
// plans and the maintenance pass. Transcripts are parsed only by
// sessions::ProjectAnalyticsSession, on the project's pool
// (parallel::ForEach), since the files are independent; the facts of each file
// are derived on the pool too (their keyed identities are most of the cost),
// then checked and taken in the snapshot's order. A response copied into
// several transcripts counts in the earliest one, as in sessions stats
// (sessions::OnceOrder): each generation keeps, per transcript, its first
// timestamp, a 64-bit hash of each response key and what it gave up to an
// earlier one (in the settings table, tagged with the generation), so a
// refresh reads only the transcripts whose checkpoint (size, time, inode)
// changed, and an unchanged one again only when its share changed. What is not
// a regular file below a root (a link, even a dangling or looping one, a pipe,
// a device) is left out, named through Config::OnSkipped, and the rest
// indexed. A session's facts are its seven metrics by runtime, provider and
// model: the readers by date and by project take the rows by runtime, which
// carry both. A generation is written in one transaction with prepared
// statements, source by source (the readers by source find a source's facts
// side by side), through a page cache that holds it; fact identities are
// HMAC-SHA-256 over OpenSSL's plain SHA-256 functions (the one-shot HMAC()
// looked the algorithm up through the providers on every call), and a store
// that passed its quick check in this process is not checked again while its
// file and log look the same. The Reconciler that runs maintenance passes
// blocks in Run on its owner's thread; its clock, wait and jitter are
// injectable, so its tests start no thread.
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
Result<std::pair<usageSession, bool>> sessionUsageRecord(std::string_view runtime,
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
