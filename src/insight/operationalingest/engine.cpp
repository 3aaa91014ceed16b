// The sweep: runs, sources, change classes and batches.
#include <algorithm>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "insight/operationalingest/ingest.h"

namespace zv::operationalingest {

namespace {

// How many whole sources one transaction writes.
constexpr size_t kGroupSources = 256;

// The modification time is cut to whole milliseconds here, and FromStore scales it back up:
// 1700000000123456789 ns is stored as 1700000000123 and returns as 1700000000123000000. Classify
// therefore uses the time only to tell whether a checkpoint was ever filled, and a comparison of
// times would report differences that are not there.
operationalstore::IngestBatch ToStore(const Adapter& a, const Source& src, const Projected& p) {
  operationalstore::IngestBatch b;
  b.Source = {a.ID(), src.Logical, p.C.FP.PhysicalID, src.AbsolutePath};
  b.Checkpoint.ParserVersion = p.C.ParserVersion;
  b.Checkpoint.ByteOffset = p.C.ByteOffset;
  b.Checkpoint.RecordOffset = p.C.RecordOffset;
  b.Checkpoint.SizeBytes = p.C.FP.SizeBytes;
  b.Checkpoint.ModTimeMS = p.C.FP.ModTimeUnixNano / 1000000;
  b.Checkpoint.HeadSentinel = p.C.FP.HeadSentinel;
  b.Checkpoint.TailSentinel = p.C.FP.TailSentinel;
  b.Checkpoint.PhysicalID = p.C.FP.PhysicalID;
  b.Sessions = p.B.Sessions;
  b.Metrics = p.B.Metrics;
  b.Skills = p.B.Skills;
  return b;
}

// Must restore each fingerprint field that Classify reads. A checkpoint whose size, time, physical
// id and head all come back empty is taken for a source never read.
Checkpoint FromStore(const operationalstore::CheckpointState& s) {
  Checkpoint c;
  c.ParserVersion = s.ParserVersion;
  c.ByteOffset = s.ByteOffset;
  c.RecordOffset = s.RecordOffset;
  c.FP.PhysicalID = s.PhysicalID;
  c.FP.SizeBytes = s.SizeBytes;
  c.FP.ModTimeUnixNano = s.ModTimeMS * 1000000;
  c.FP.HeadSentinel = s.HeadSentinel;
  c.FP.TailSentinel = s.TailSentinel;
  return c;
}

}  // namespace

const Error& ErrDiscovery() {
  static const Error e = Error::Sentinel("operationalingest: discovery failed");
  return e;
}

Error Engine::Run(const ctx::Context& ctx) {
  Error resumed = Resume(ctx);
  // Only a runtime that could not be discovered lets the sweep go on.
  if (resumed && !errors::Is(resumed, ErrDiscovery())) return resumed;
  // This pass takes the adapters that Resume just handled once more. Their checkpoints are up to
  // date by then, so a source that has not changed costs an inspection and a checkpoint load but
  // no projection.
  Error refreshed = Refresh(ctx);
  return resumed ? resumed : refreshed;
}

Error Engine::Resume(const ctx::Context& ctx) {
  auto incomplete = Repo->IncompleteRuntimeIDs(ctx);
  if (!incomplete.ok())
    return Errorf("operationalingest: load incomplete runtimes: {}", incomplete.error());
  if (incomplete->empty()) return {};
  Error undiscovered;
  for (Adapter* a : Adapters) {
    ZV_TRY_STATUS(ctx.Err());
    // The order is that of Adapters, not of the repository's list, and a listed runtime without an
    // adapter is passed over.
    if (std::find(incomplete->begin(), incomplete->end(), a->ID()) == incomplete->end()) continue;
    ZV_TRY_STATUS(RefreshOne(ctx, *a, &undiscovered));
  }
  return undiscovered;
}

Error Engine::Refresh(const ctx::Context& ctx) {
  Error undiscovered;
  for (Adapter* a : Adapters) {
    ZV_TRY_STATUS(ctx.Err());
    ZV_TRY_STATUS(RefreshOne(ctx, *a, &undiscovered));
  }
  return undiscovered;
}

Error Engine::RefreshOne(const ctx::Context& ctx, Adapter& a, Error* undiscovered) {
  const RuntimeID id = a.ID();
  if (Error e = Repo->EnsureRuntime(ctx, id, a.ParserVersion()))
    return Errorf("operationalingest: ensure runtime {}: {}", strutil::Quote(id), e);
  auto run = Repo->StartRun(ctx, id);
  if (!run.ok())
    return Errorf("operationalingest: start run for {}: {}", strutil::Quote(id), run.error());
  // The run is opened before the listing, so a listing that fails still leaves a run with its
  // failure recorded.
  auto found = a.Discover(ctx, Roots);
  if (!found.ok()) {
    // The runtime's run ends here; the runtimes after it still get theirs.
    (void)Repo->RecordFailure(ctx, *run, "discovery-error");
    (void)Repo->FinishRun(ctx, *run, "incomplete", 0, 0, 0);
    // Both errors are wrapped: ErrDiscovery lets Run recognise the case and carry on, the other
    // keeps the cause. Later failures of the same pass are still recorded in their own runs.
    if (!*undiscovered)
      *undiscovered = Error::Wrapping(
          fmt::format("operationalingest: discover {}: {}", strutil::Quote(id),
                      found.error().Message()),
          {ErrDiscovery(), found.error()});
    return {};
  }
  const bool partial_listing = found->State == "incomplete";
  if (partial_listing) (void)Repo->RecordFailure(ctx, *run, "discovery-incomplete");
  const int n = static_cast<int>(found->Sources.size());
  // With 10 sources found, a MaxSources of 3 gives 3, while 0 or 12 gives 10. A cut list also
  // makes the run "incomplete" below, since 3 < 10.
  const int limit = MaxSources < 1 || MaxSources >= n ? n : MaxSources;
  int processed = 0, records = 0;
  bool failed = false;
  // The queue and the loss count are members that outlive one run, so each run has to start them
  // afresh. A batch left over would be written under the wrong run.
  queue_.clear();
  lost_ = 0;
  for (int i = 0; i < limit; ++i) {
    if (Error e = ctx.Err()) {
      // The sources still queued have neither rows nor a checkpoint stored, so a later sweep
      // classifies them as before and reads them again. The run is closed with a background
      // context because the given one has already ended.
      queue_.clear();
      (void)Repo->FinishRun(ctx::Context::Background(), *run, "incomplete", n, processed, records);
      return e;
    }
    // The error of a single source does not stop the loop; it only keeps the run from being
    // "completed".
    auto [count, err] = ProcessSource(ctx, a, *run, found->Sources[static_cast<size_t>(i)]);
    records += count;
    if (err) {
      failed = true;
    } else {
      ++processed;
    }
  }
  // Writes the last group, which is smaller than kGroupSources and so was not flushed by
  // DrainSource.
  lost_ += Flush(ctx, *run);
  if (lost_ > 0) {
    // A queued source was counted as processed before it was written, so the ones that failed are
    // taken off again. With 300 queued sources, 256 go out in the first group and 44 here; if 2 of
    // them cannot be written, 298 remain.
    processed -= lost_;
    failed = true;
  }
  const std::string status = failed || partial_listing || limit < n ? "incomplete" : "completed";
  if (Error e = Repo->FinishRun(ctx, *run, status, n, processed, records))
    return Errorf("operationalingest: finish run for {}: {}", strutil::Quote(id), e);
  return {};
}

// Returns the number of rows taken from the source and the error that stopped it. Failures are
// recorded in the run at the place they happen, so the caller only counts.
std::pair<int, Error> Engine::ProcessSource(const ctx::Context& ctx, Adapter& a,
                                            const std::string& run, const Source& src) {
  auto fp = a.Inspect(ctx, src);
  if (!fp.ok()) {
    (void)Repo->RecordFailure(ctx, run, "inspect-failed");
    return {0, fp.error()};
  }
  auto loaded = Repo->LoadCheckpoint(ctx, a.ID(), src.Logical);
  if (!loaded.ok()) {
    (void)Repo->RecordFailure(ctx, run, "apply-failed");
    return {0, loaded.error()};
  }
  Checkpoint stored = loaded->Found ? FromStore(loaded->State) : Checkpoint{};
  std::string change = loaded->Found ? Classify(*fp, a.ParserVersion(), stored) : "new";
  if (change == "appended") {
    auto grew = a.ConfirmAppended(ctx, src, stored);
    if (!grew.ok()) {
      (void)Repo->RecordFailure(ctx, run, "inspect-failed");
      return {0, grew.error()};
    }
    // A file rewritten in place must not be read from the old offset, where its earlier lines
    // would be missed; as "replaced" it is read from the start.
    if (!*grew) change = "replaced";
  }
  // A new source has the zero checkpoint and starts at byte 0, an appended one at its stored
  // offset. The cases below pass an empty checkpoint and replace, so the old rows give way to
  // those of the full read.
  if (change == "new" || change == "appended") return DrainSource(ctx, a, run, src, stored, *fp, false);
  if (change == "replaced" || change == "truncated" || change == "parser-version-bump")
    return DrainSource(ctx, a, run, src, Checkpoint{}, *fp, true);
  // Only "unchanged" gets here: no rows and no write, yet the source counts as processed.
  return {0, Error{}};
}

std::pair<int, Error> Engine::DrainSource(const ctx::Context& ctx, Adapter& a,
                                          const std::string& run, const Source& src,
                                          Checkpoint current, const Fingerprint& fp,
                                          bool replace) {
  int count = 0;
  for (int i = 0; i < MaxBatchesPerSource; ++i) {
    if (Error e = ctx.Err()) return {count, e};
    auto p = a.Project(ctx, src, current, Limits);
    if (!p.ok()) {
      (void)Repo->RecordFailure(ctx, run, "project-failed");
      return {count, p.error()};
    }
    // The ids are compared only when both are present; an empty one on either side lets the drain
    // go on.
    if (!fp.PhysicalID.empty() && !p->C.FP.PhysicalID.empty() &&
        fp.PhysicalID != p->C.FP.PhysicalID) {
      (void)Repo->RecordFailure(ctx, run, "project-failed");
      return {count, Error::New("operationalingest: source physical identity changed during drain")};
    }
    operationalstore::IngestBatch b = ToStore(a, src, *p);
    if (i == 0 && !p->B.Partial) {
      // The whole source in one batch: written with the group.
      count = static_cast<int>(b.Sessions.size() + b.Metrics.size() + b.Skills.size());
      // The count above is taken before the batch is moved away. A failure to write it later does
      // not show in this return value but in lost_.
      queue_.push_back({std::move(b), replace});
      if (queue_.size() >= kGroupSources) lost_ += Flush(ctx, run);
      return {count, Error{}};
    }
    // A source drained over several batches is written batch by batch, after
    // the group before it.
    if (i == 0) lost_ += Flush(ctx, run);
    // Only the first batch may replace. A second replacement would discard the rows the first one
    // had just written, so later batches are added to it.
    Error e = replace && i == 0 ? Repo->ReplaceSourceRevision(ctx, TenantID, b)
                                : Repo->ApplyBatch(ctx, TenantID, b);
    if (e) {
      (void)Repo->RecordFailure(ctx, run, "apply-failed");
      return {count, e};
    }
    const int64_t before = current.ByteOffset;
    current = p->C;
    count += static_cast<int>(b.Sessions.size() + b.Metrics.size() + b.Skills.size());
    if (!p->B.Partial) return {count, Error{}};
    replace = false;
    // A partial batch that moved no further has met a last line without a line feed. In a 200-byte
    // file whose last 20 bytes are such a line, the first batch ends at 180 and the second starts
    // and ends there, which counts as done. Without this check the loop would use up its budget
    // and report an error.
    if (current.ByteOffset == before) return {count, Error{}};
  }
  return {count, Error::New("operationalingest: source exceeded per-run batch budget")};
}

int Engine::Flush(const ctx::Context& ctx, const std::string& run) {
  if (queue_.empty()) return 0;
  std::vector<const operationalstore::IngestBatch*> batches;
  std::vector<bool> replace;
  for (const queued& q : queue_) {
    // These pointers lead into queue_, which must not grow or be cleared until the writes below
    // are over.
    batches.push_back(&q.batch);
    replace.push_back(q.replace);
  }
  int lost = 0;
  if (Repo->ApplyBatches(ctx, TenantID, batches, replace)) {
    // One of them cannot be written: each on its own, so the others still are.
    for (const queued& q : queue_) {
      Error e = q.replace ? Repo->ReplaceSourceRevision(ctx, TenantID, q.batch)
                          : Repo->ApplyBatch(ctx, TenantID, q.batch);
      if (e) {
        (void)Repo->RecordFailure(ctx, run, "apply-failed");
        ++lost;
      }
    }
  }
  queue_.clear();
  return lost;
}

}  // namespace zv::operationalingest
