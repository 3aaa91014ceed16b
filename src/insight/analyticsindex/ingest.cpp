#include "insight/analyticsindex/ingest.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/projectregistry/projectregistry.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "insight/sessions/locations.h"
#include "insight/sessionstats/sessionstats.h"
#include "insight/skillstats/skillstats.h"
#include "insight/analyticsindex/hashset.h"

namespace zv::analyticsindex {
namespace {

using analyticsstore::Checkpoint;
using analyticsstore::Fact;
using analyticsstore::State;
using Clock = std::chrono::system_clock;

constexpr auto kLeaseWait = std::chrono::seconds(30);

struct indexedProject {
  std::string name, dir, hmac;
};

struct ReusePlan {
  std::set<std::string> reusable;
  std::map<std::string, std::vector<Fact>> prior;
  std::map<std::string, analyticsstore::SourceResponses> responses;
};


// The helpers deriving sources in parallel: as many as the machine has,
// through the project's pool (the caller's thread among them).
size_t DeriveThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// The transcripts are read by four helpers in five: the readings copy
// hundreds of megabytes out of the page cache and allocate as they go, and
// on a machine busy with other work too a round with every hardware thread
// took longer than one with fewer (15 threads: 34 ms for the 250 MB corpus
// against 27 ms with 12, at load 4).
size_t ReadThreads() {
  const size_t hw = DeriveThreads();
  return std::max<size_t>(1, hw - hw / 5);
}

bool Deadline(const Error& err) {
  return errors::Is(err, errors::ErrDeadlineExceeded()) || errors::Is(err, errors::ErrCanceled());
}


// The most rows each kind of a transcript's facts takes: coverage
// (exact, partial), one source's aggregates (seven metrics by three
// dimensions, and its marker), and usage (five metrics by two dimensions).
constexpr size_t kCoverageFacts = 2;
constexpr size_t kAggregateFacts = 7 * 3 + 1;
constexpr size_t kUsageFacts = 5 * 2;

class Deriver {
 public:
  Deriver(const ctx::Context& ctx, const IdentityFunc& id, std::vector<indexedProject> projects,
          std::function<void(const SkippedSource&)> on_skipped)
      : ctx_(ctx), id_(id), projects_(std::move(projects)), on_skipped_(std::move(on_skipped)) {
    for (size_t i = 0; i < projects_.size(); ++i) {
      dirs_.push_back(projects_[i].dir);
      for (const std::string& slug : sessions::DeriveSlugs(projects_[i].dir))
        slugs_[slug].push_back(static_cast<int>(i));
    }
  }

  // Reads one transcript (any other source gives nothing to read).
  Result<sessions::AnalyticsSession> Project(const CapturedSource& src) const {
    if (!strutil::HasSuffix(src.logical, ".jsonl")) return ReasonError(reason::kUnsafeSource);
    const bool codex = src.root == kCodexRoot;
    const std::string runtime =
        codex ? std::string(runtimeinfo::kCodex) : std::string(runtimeinfo::kClaudeCode);
    ZV_ASSIGN_OR_RETURN(sessions::AnalyticsSession rec,
                        sessions::ProjectAnalyticsSession(ctx_, src.path, runtime, src.info, dirs_));
    if (rec.BadTokenLines > 0 && on_skipped_)
      on_skipped_({src.path, fmt::format("skipped {} line(s): a token count is not a whole number "
                                         "of zero or more that fits in 64 bits",
                                         rec.BadTokenLines)});
    return rec;
  }

  static bool Transcript(const CapturedSource& src) {
    return src.root == kClaudeRoot || src.root == kCodexRoot;
  }

  // The facts of one source; a transcript's from its projection, with what
  // it gave up to an earlier transcript already taken off its tokens.
  Result<std::vector<Fact>> FactsFor(const CapturedSource& src,
                                     const sessions::AnalyticsSession* projected) const {
    if (src.root == kActivityRoot) return ActivityFacts(src);
    if (!Transcript(src)) return std::vector<Fact>{};
    const sessions::AnalyticsSession& rec = *projected;
    const bool codex = src.root == kCodexRoot;
    const std::string runtime =
        codex ? std::string(runtimeinfo::kCodex) : std::string(runtimeinfo::kClaudeCode);
    std::vector<int> candidates;
    if (!codex) {
      std::string parent = pathx::Dir(src.logical);
      if (auto it = slugs_.find(parent); it != slugs_.end()) candidates = it->second;
    }
    std::vector<int> assoc = codex ? rec.ProjectIndexes : Merge(candidates, rec.ProjectIndexes);
    std::string base = pathx::Base(src.logical);
    std::string id = base.substr(0, base.size() - 6);
    const bool valid_id = !sessions::ValidateSessionID(id);
    const bool subagent = !codex && pathx::Base(pathx::Dir(src.logical)) == "subagents";
    if (!valid_id || subagent) assoc.clear();
    if (rec.StartedAtInvalid && !assoc.empty()) return ReasonError(reason::kIncompleteSource);
    std::vector<Fact> out;
    // Room for every row at once: a fact is large, and moving the rows
    // on each growth was a good part of deriving them.
    out.reserve(kCoverageFacts + rec.SkillEvents.size() + assoc.size() * kAggregateFacts +
                kUsageFacts);
    if (!codex) {
      ZV_TRY_STATUS(CoverageFacts(src, rec, out));
      ZV_TRY_STATUS(SkillFacts(src, rec, out));
    }
    for (int p : assoc) {
      if (p < 0 || static_cast<size_t>(p) >= projects_.size())
        return ReasonError(reason::kIncompleteSource);
      ZV_TRY_STATUS(AggregateFacts(src, runtime, rec, static_cast<size_t>(p), out));
    }
    if (valid_id) ZV_TRY_STATUS(UsageFacts(src, runtime, rec, out));
    return out;
  }

 private:
  static std::vector<int> Merge(const std::vector<int>& a, const std::vector<int>& b) {
    if (b.empty()) return a;
    if (a.empty()) return b;
    std::set<int> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    return {all.begin(), all.end()};
  }

  // Formerly `identity`.
  Result<std::string> FactIdentity(const CapturedSource& src,
                                   const std::vector<std::string>& own) const {
    std::vector<std::string> parts{src.root, src.logical};
    parts.insert(parts.end(), own.begin(), own.end());
    return id_(ctx_, BoundedIdentityInput("fact", parts));
  }

  Error CoverageFacts(const CapturedSource& src, const sessions::AnalyticsSession& rec,
                      std::vector<Fact>& out) const {
    for (auto [word, count] : {std::pair<const char*, int>{"exact", rec.ParsedLines},
                               std::pair<const char*, int>{"partial", rec.SkippedLines}}) {
      if (count == 0) continue;
      Fact f;
      f.Kind = "skill";
      f.Metric = "invocations";
      f.Dimension = "source";
      f.Bucket = "unknown";
      f.Runtime = runtimeinfo::kClaudeCode;
      f.Source = "claude-session";
      f.Status = word;
      f.Value = count;
      ZV_ASSIGN_OR_RETURN(f.Identity, FactIdentity(src, {"claude-coverage", word}));
      f.Occurred = src.info.mtime;
      out.push_back(std::move(f));
    }
    return Error();
  }

  Error SkillFacts(const CapturedSource& src, const sessions::AnalyticsSession& rec,
                   std::vector<Fact>& out) const {
    for (size_t i = 0; i < rec.SkillEvents.size(); ++i) {
      const sessions::AnalyticsSkillEvent& e = rec.SkillEvents[i];
      Fact f;
      f.Kind = "skill";
      f.Metric = "invocations";
      f.Dimension = "skill";
      f.Bucket = "unknown";
      f.Value = 1;
      f.Runtime = runtimeinfo::kClaudeCode;
      f.Source = "claude-session";
      f.Status = e.Status;
      f.Skill = e.Skill;
      f.Kit = e.Kit;
      f.DateBucket = e.DateBucket;
      f.DurationBucket = e.DurationBucket;
      f.Occurred = e.Occurred;
      ZV_ASSIGN_OR_RETURN(f.Identity, FactIdentity(src, {"claude-skill", std::to_string(i)}));
      out.push_back(std::move(f));
    }
    return Error();
  }

  Error AggregateFacts(const CapturedSource& src, const std::string& runtime,
                       const sessions::AnalyticsSession& rec, size_t project,
                       std::vector<Fact>& out) const {
    const std::pair<const char*, int64_t> metrics[] = {
        {"tokens", rec.Usage.TotalTokens()},
        {"tool_calls", rec.ToolCalls},
        {"skills_used", rec.SkillsUsed},
        {"sessions", 1},
        {"duration", rec.DurationMs},
        {"messages", rec.MessageCount},
        {"subagent_spawns", rec.SubagentSpawns},
    };
    for (const auto& [_, v] : metrics)
      if (v < 0) return ReasonError(reason::kIncompleteSource);
    std::string model = sessionstats::NormalizeModel(rec.Model);
    // By date and by project the readers take the rows by runtime: each
    // carries its date and project, so rows of their own would repeat them.
    const std::pair<const char*, std::string> dims[] = {
        {"runtime", runtime},
        {"provider", rec.Provider.empty() ? "unknown" : rec.Provider},
        {"model", model.empty() ? "unknown" : model},
    };
    const std::string status = rec.HasStartedAt ? "exact" : "unknown";
    const Time occurred = rec.HasStartedAt ? rec.StartedAt : src.info.mtime;
    const std::string date = rec.HasStartedAt ? sessions::AnalyticsDateBucket(rec.StartedAt) : "";
    const std::string index = std::to_string(project);
    auto base = [&]() {
      Fact f;
      f.Kind = "session";
      f.Runtime = runtime;
      f.Status = status;
      f.ProjectHMAC = projects_[project].hmac;
      f.Source = runtime;
      f.Occurred = occurred;
      return f;
    };
    for (const auto& [metric, value] : metrics) {
      for (const auto& [dim, bucket] : dims) {
        Fact f = base();
        f.Metric = metric;
        f.Dimension = dim;
        f.Bucket = bucket;
        f.DateBucket = date;
        f.Value = value;
        ZV_ASSIGN_OR_RETURN(f.Identity, FactIdentity(src, {"session", index, metric, dim}));
        out.push_back(std::move(f));
      }
    }
    Fact marker = base();
    marker.Metric = "sessions";
    marker.Dimension = "source";
    marker.Bucket = "unknown";
    marker.Value = 1;
    ZV_ASSIGN_OR_RETURN(marker.Identity, FactIdentity(src, {"session-marker", index}));
    out.push_back(std::move(marker));
    return Error();
  }

  Error UsageFacts(const CapturedSource& src, const std::string& runtime,
                   const sessions::AnalyticsSession& rec, std::vector<Fact>& out) const {
    ZV_ASSIGN_OR_RETURN(auto usage, SessionUsageRecord(runtime, rec));
    if (!usage.second) return Error();
    const usageSession& u = usage.first;
    const std::pair<const char*, int64_t> metrics[] = {
        {"tokens", u.lanes.Total},
        {"input_tokens", u.lanes.Input},
        {"output_tokens", u.lanes.Output},
        {"cache_write_tokens", u.lanes.CacheWrite},
        {"cache_read_tokens", u.lanes.CacheRead},
    };
    const std::string date = sessions::AnalyticsDateBucket(rec.StartedAt);
    for (const auto& [metric, value] : metrics) {
      for (const auto& [dim, bucket] : {std::pair<const char*, const std::string*>{"provider", &u.provider},
                                        std::pair<const char*, const std::string*>{"model", &u.model}}) {
        Fact f;
        f.Kind = "usage";
        f.Status = "exact";
        f.Runtime = runtime;
        f.Source = runtime;
        f.Metric = metric;
        f.Dimension = dim;
        f.Bucket = *bucket;
        f.Value = value;
        f.DateBucket = date;
        f.Occurred = rec.StartedAt;
        ZV_ASSIGN_OR_RETURN(f.Identity, FactIdentity(src, {"usage", metric, dim}));
        out.push_back(std::move(f));
      }
    }
    return Error();
  }

  Result<std::vector<Fact>> ActivityFacts(const CapturedSource& src) const {
    ZV_ASSIGN_OR_RETURN(auto feed, skillstats::ProjectActivityLog(ctx_, src.path, src.info));
    std::vector<Fact> out;
    int64_t exact = 0, partial = 0;
    for (const skillstats::AnalyticsActivityRecord& r : feed.first) {
      (r.Parsed ? exact : partial) += 1;
      if (!r.Usable) continue;
      Fact f;
      f.Kind = "activity";
      f.Metric = "invocations";
      f.Dimension = "skill";
      f.Bucket = "unknown";
      f.Value = 1;
      f.Runtime = r.Row.Runtime;
      f.Status = r.Row.Status;
      f.Skill = r.Row.Skill;
      f.Kit = r.Row.Kit;
      f.Source = r.Row.Source;
      f.DateBucket = r.Row.DateBucket;
      f.DurationBucket = r.Row.DurationBucket;
      f.Occurred = r.Occurred;
      ZV_ASSIGN_OR_RETURN(f.Identity,
                          FactIdentity(src, {"activity-row", std::to_string(r.Offset)}));
      out.push_back(std::move(f));
    }
    for (auto [word, count] : {std::pair<const char*, int64_t>{"exact", exact},
                               std::pair<const char*, int64_t>{"partial", partial}}) {
      if (count <= 0) continue;
      Fact f;
      f.Kind = "activity";
      f.Metric = "invocations";
      f.Dimension = "source";
      f.Bucket = "unknown";
      f.Runtime = "unknown";
      f.Source = "activitylog";
      f.Status = word;
      f.Value = count;
      ZV_ASSIGN_OR_RETURN(f.Identity, FactIdentity(src, {"activity-coverage", word}));
      f.Occurred = src.info.mtime;
      out.push_back(std::move(f));
    }
    return out;
  }

  const ctx::Context& ctx_;
  const IdentityFunc& id_;
  std::vector<indexedProject> projects_;
  std::function<void(const SkippedSource&)> on_skipped_;
  std::vector<std::string> dirs_;
  std::map<std::string, std::vector<int>> slugs_;
};

// What the generation records of a source: its identity, and a manifest
// of what it was when captured.
Error CheckpointOf(const ctx::Context& ctx, const IdentityFunc& id, const CapturedSource& s,
                   Checkpoint* c) {
  ZV_ASSIGN_OR_RETURN(c->Identity, id(ctx, BoundedIdentityInput("source", {s.root, s.logical})));
  // The file's inode too: a file put in another's place with the same
  // size and time (a copy that keeps times) is read again.
  ZV_ASSIGN_OR_RETURN(c->Manifest,
                      id(ctx, BoundedIdentityInput("source-manifest",
                                                   {s.root, s.tuple, fmt::format("ino={}", s.info.ino)})));
  c->ParserVersion = kParserVersion;
  c->ByteSize = s.info.size;
  c->ModifiedAt = s.info.mtime;
  return Error();
}

bool CheckpointEqual(const Checkpoint& a, const Checkpoint& b) {
  return a.Identity == b.Identity && a.Manifest == b.Manifest &&
         a.ParserVersion == b.ParserVersion && a.ByteSize == b.ByteSize &&
         a.ModifiedAt == b.ModifiedAt;
}

ReusePlan PlanReuse(const ctx::Context& ctx, analyticsstore::Store& store,
                    const std::vector<Checkpoint>& next, const std::string& digest) {
  ReusePlan plan;
  auto gen = store.CurrentGeneration(ctx);
  if (!gen.ok() || gen->SourceConfigDigest != digest) return plan;
  auto prior_checkpoints = store.CurrentCheckpoints(ctx);
  if (!prior_checkpoints.ok()) return plan;
  auto prior_facts = store.CurrentFacts(ctx);
  if (!prior_facts.ok()) return plan;
  for (const Fact& f : *prior_facts)
    if (f.SourceHMAC.empty()) return plan;
  std::map<std::string, Checkpoint> by_id;
  for (const Checkpoint& c : *prior_checkpoints) by_id[c.Identity] = c;
  for (const Checkpoint& c : next) {
    auto it = by_id.find(c.Identity);
    if (it != by_id.end() && CheckpointEqual(c, it->second)) plan.reusable.insert(c.Identity);
  }
  // A transcript's facts depend on what it shares with the others: it is
  // reused only with the count-once record it was derived with.
  auto responses = store.CurrentSourceResponses(ctx);
  if (!responses.ok()) responses = std::vector<analyticsstore::SourceResponses>{};
  for (analyticsstore::SourceResponses& r : *responses)
    if (plan.reusable.count(r.Identity) != 0) plan.responses[r.Identity] = std::move(r);
  for (Fact& f : *prior_facts)
    if (plan.reusable.count(f.SourceHMAC) != 0) plan.prior[f.SourceHMAC].push_back(std::move(f));
  return plan;
}

// The source looked at again after its facts were derived. The file must
// still be the regular file the scan captured, of the same size and time: a
// source rewritten while the ingest ran fails it rather than publish facts
// of a file that no longer is what the snapshot says.
Error RevalidateSource(const CapturedSource& src) {
  auto look = fsutil::Lstat(src.path);
  if (!look.ok() || look->IsSymlink() || !look->IsRegular()) return ErrSnapshotChanged();
  if (look->size != src.info.size || look->mtime != src.info.mtime) return ErrSnapshotChanged();
  if (src.root == kActivityRoot && ValidateActivityContainment(src.path))
    return ErrSnapshotChanged();
  return Error();
}

bool SourceVanished(const ctx::Context& ctx, const Error& err, const CapturedSource& src) {
  if (ctx.Done()) return false;
  if (!fsutil::IsNotExist(err) && !errors::Is(err, ErrSnapshotChanged())) return false;
  auto look = fsutil::Lstat(src.path);
  return !look.ok() && fsutil::IsNotExist(look.error());
}

}  // namespace

Result<std::pair<usageSession, bool>> SessionUsageRecord(std::string_view runtime,
                                                         const sessions::AnalyticsSession& s) {
  std::pair<usageSession, bool> out{{}, false};
  if (!s.HasStartedAt) return out;
  const sessions::Usage& u = s.Usage;
  int64_t total = u.TotalTokens();
  if (total == 0) return out;
  UsageLanes l;
  l.Input = u.InputTokens;
  l.Output = u.OutputTokens + u.ReasoningOutputTokens;
  l.CacheWrite = u.CacheCreationTokens;
  l.CacheRead = u.CacheReadTokens;
  l.Total = total;
  if (l.Input < 0 || l.Output < 0 || l.CacheWrite < 0 || l.CacheRead < 0 || l.Total < 0 ||
      u.OutputTokens < 0 || u.ReasoningOutputTokens < 0)
    return ReasonError(reason::kIncompleteSource);
  out.first.runtime = std::string(runtime);
  out.first.provider = s.Provider.empty() ? "unknown" : s.Provider;
  std::string model = sessionstats::NormalizeModel(s.Model);
  out.first.model = model.empty() ? "unknown" : model;
  out.first.lanes = l;
  out.second = true;
  return out;
}

IngestResult Ingest(const ctx::Context& ctx, bool reuse, const Config& cfg) {
  auto n = cfg.Normalize();
  if (!n.ok()) return {State::kStale, n.error()};
  analyticsstore::OpenResult opened = analyticsstore::OpenRead(ctx, n->ZolvaneHome, kLeaseWait);
  if (opened.err || !opened.store) return {opened.state, opened.err};
  analyticsstore::Store& store = *opened.store;
  auto stale = [&](Error err) {
    (void)store.Close();
    return IngestResult{State::kStale, Deadline(err) ? ErrSnapshotChanged() : err};
  };
  // Identities from the store's key, taken with it: the last facts are
  // still derived after the store is closed for the new file.
  auto hasher = store.Hasher();
  if (!hasher.ok()) return stale(hasher.error());
  const IdentityFunc id = *hasher;
  auto snap = CaptureWithSources(ctx, id, *n);
  if (!snap.ok()) return stale(snap.error());

  auto entries = projectregistry::ListFrom(ctx, n->ZolvaneHome);
  if (!entries.ok()) {
    (void)store.Close();
    return {State::kStale, entries.error()};
  }
  std::vector<indexedProject> projects;
  for (const projectregistry::Entry& e : *entries) {
    auto mac = id(ctx, ProjectIdentityInput(e.Dir));
    if (!mac.ok()) {
      (void)store.Close();
      return {State::kStale, mac.error()};
    }
    projects.push_back({e.Name, e.Dir, *mac});
  }

  // Each source's identities on the pool; the first failure in the
  // snapshot's order is the answer, as it is one source after another. A
  // refresh needs them all to tell what to read again; a rebuild reads
  // every transcript, and takes each one's identities beside its reading
  // rather than in a round of the pool of their own.
  std::vector<Checkpoint> checkpoints(snap->sources.size());
  std::vector<Error> failed(snap->sources.size());
  auto checkpoint = [&](size_t i) {
    failed[i] = CheckpointOf(ctx, id, snap->sources[i], &checkpoints[i]);
    return !failed[i];
  };
  auto firstFailure = [&]() {
    for (const Error& e : failed)
      if (e) return e;
    return Error();
  };
  if (reuse) {
    parallel::ForEach(snap->sources.size(), DeriveThreads(), checkpoint);
    if (Error e = firstFailure()) return stale(e);
  }
  ReusePlan plan;
  if (reuse) plan = PlanReuse(ctx, store, checkpoints, snap->digest);

  analyticsstore::Generation g;
  analyticsstore::GenerationWriter writer;
  analyticsstore::Verdict written{State::kReady, {}};
  Error derive_err, close_err;
  {
    Deriver d(ctx, id, std::move(projects), n->OnSkipped);
    const std::vector<CapturedSource>& sources = snap->sources;
    const size_t count = sources.size();
    // What each source is now: reused (its facts copied), or read again.
    std::vector<char> reused(count, 0);
    for (size_t i = 0; i < count; ++i) {
      const std::string& ident = checkpoints[i].Identity;
      if (plan.reusable.count(ident) == 0) continue;
      if (Deriver::Transcript(sources[i]) && plan.responses.count(ident) == 0) continue;
      reused[i] = 1;
    }
    std::vector<std::optional<Result<sessions::AnalyticsSession>>> projected(count);
    auto projectAll = [&](const std::vector<size_t>& which) {
      parallel::ForEach(which.size(), ReadThreads(), [&](size_t k) {
        size_t i = which[k];
        if (ctx.Done() || (!reuse && !checkpoint(i))) return;
        projected[i].emplace(d.Project(sources[i]));
      });
    };
    std::vector<size_t> to_read;
    for (size_t i = 0; i < count; ++i) {
      if (!reused[i] && Deriver::Transcript(sources[i])) {
        to_read.push_back(i);
      } else if (!reuse) {
        checkpoint(i);
      }
    }
    projectAll(to_read);
    if (!reuse)
      if (Error e = firstFailure()) return stale(e);

    // Each response copied into several transcripts counts in the earliest
    // one that holds it, as the live statistics count it.
    std::vector<analyticsstore::SourceResponses> once(count);
    std::vector<size_t> members;
    auto recordOf = [&](size_t i) {
      analyticsstore::SourceResponses r;
      r.Identity = checkpoints[i].Identity;
      const sessions::AnalyticsSession& rec = projected[i]->value();
      r.StartedAt = rec.StartedAtText;
      r.Keys.reserve(rec.Responses.size());
      for (const sessions::CountedResponse& c : rec.Responses)
        r.Keys.push_back(c.Hash);
      return r;
    };
    for (size_t i = 0; i < count; ++i) {
      if (!Deriver::Transcript(sources[i])) continue;
      if (reused[i]) {
        once[i] = plan.responses[checkpoints[i].Identity];
      } else if (projected[i] && projected[i]->ok()) {
        once[i] = recordOf(i);
      } else {
        continue;  // its error is met below
      }
      members.push_back(i);
    }
    auto claim = [&]() {
      std::vector<std::vector<size_t>> lost(count);
      std::vector<size_t> order = sessions::OnceOrder(
          members.size(), [&](size_t k) -> std::string_view { return once[members[k]].StartedAt; },
          [&](size_t k) -> std::string_view { return sources[members[k]].path; });
      size_t total = 0;
      for (size_t i : members) total += once[i].Keys.size();
      HashSet seen(total);
      for (size_t k : order) {
        size_t i = members[k];
        const std::vector<uint64_t>& keys = once[i].Keys;
        for (size_t j = 0; j < keys.size(); ++j)
          if (!seen.Insert(keys[j])) lost[i].push_back(j);
      }
      return lost;
    };
    std::vector<std::vector<size_t>> lost = claim();
    auto lostMark = [&](size_t i, uint64_t* n, uint64_t* sum) {
      *n = lost[i].size();
      *sum = 0;
      for (size_t j : lost[i]) *sum += once[i].Keys[j];
    };
    // A reused transcript whose share changed (a copy of its responses
    // appeared in an earlier one, or went away) is read again.
    std::vector<size_t> again;
    for (size_t i : members) {
      if (!reused[i]) continue;
      uint64_t n = 0, sum = 0;
      lostMark(i, &n, &sum);
      if (n != once[i].LostCount || sum != once[i].LostSum) {
        reused[i] = 0;
        again.push_back(i);
      }
    }
    if (!again.empty()) {
      projectAll(again);
      for (size_t i : again)
        if (projected[i] && projected[i]->ok()) {
          analyticsstore::SourceResponses fresh = recordOf(i);
          // The same file read again: the same keys, unless it changed, which
          // its look afterwards catches.
          once[i].StartedAt = fresh.StartedAt;
          once[i].Keys = std::move(fresh.Keys);
        }
      lost = claim();
    }
    for (size_t i : members) {
      if (reused[i] || !projected[i] || !projected[i]->ok()) continue;
      sessions::AnalyticsSession& rec = **projected[i];
      for (size_t j : lost[i])
        rec.Usage = sessions::SubtractClamped(rec.Usage, rec.Responses[j].Usage);
      lostMark(i, &once[i].LostCount, &once[i].LostSum);
    }

    // The facts of every source, derived on the pool: those read derived
    // and tagged with their source (a reused fact has its tag from the
    // generation it was kept in), and each source's checked by the store's
    // rules beside. Meanwhile this thread takes them in the snapshot's
    // order, each source looked at again, and writes them into the new
    // generation's file as they come, so that the writing (the longest
    // step, and one thread's) is mostly done when the last is derived.
    std::vector<std::optional<Result<analyticsstore::CheckedFacts>>> derived(count);
    std::vector<std::atomic<bool>> ready(count);
    for (std::atomic<bool>& r : ready) r.store(false, std::memory_order_relaxed);
    std::atomic<bool> stop{false};
    auto derive = [&](size_t i) {
      if (ctx.Done()) return;
      Result<std::vector<Fact>> facts = std::vector<Fact>{};
      if (reused[i]) {
        if (auto it = plan.prior.find(checkpoints[i].Identity); it != plan.prior.end())
          facts = std::move(it->second);
      } else if (Deriver::Transcript(sources[i])) {
        if (!projected[i]) return;
        if (!projected[i]->ok()) {
          derived[i].emplace(projected[i]->error());
          return;
        }
        facts = d.FactsFor(sources[i], &projected[i]->value());
        // What was read of the file is let go here, on the pool, rather
        // than one source after another on the caller's thread.
        projected[i].reset();
      } else {
        facts = d.FactsFor(sources[i], nullptr);
      }
      if (!facts.ok()) {
        derived[i].emplace(facts.error());
        return;
      }
      if (!reused[i])
        for (Fact& f : *facts) f.SourceHMAC = checkpoints[i].Identity;
      derived[i].emplace(analyticsstore::CheckFacts(std::move(*facts)));
    };
    auto deriveAndMark = [&](size_t i) {
      if (!stop.load(std::memory_order_relaxed)) derive(i);
      ready[i].store(true, std::memory_order_release);
      ready[i].notify_one();
    };
    // This thread writes, so the pool has one helper fewer.
    parallel::Background deriving([&] {
      parallel::ForEach(count, std::max<size_t>(1, DeriveThreads() - 1), deriveAndMark);
    });
    if (!deriving.Started()) parallel::ForEach(count, DeriveThreads(), deriveAndMark);
    // The store's lease is given up for the writer's: the facts need only
    // the identities' key from here on.
    close_err = store.Close();
    if (!close_err) written = writer.Begin(ctx, n->ZolvaneHome, kLeaseWait);
    // Which sources are taken, in the snapshot's order; each one's facts
    // go to the generation as the list they were derived in. After a
    // failed write the rest are still looked at: a source's error is the
    // answer before the write's.
    for (size_t i = 0; i < count; ++i) {
      ready[i].wait(false, std::memory_order_acquire);
      const CapturedSource& src = sources[i];
      if (Error err = ctx.Err()) {
        derive_err = err;
        break;
      }
      Result<analyticsstore::CheckedFacts> facts = analyticsstore::CheckedFacts{};
      if (derived[i]) facts = std::move(*derived[i]);
      Error err = facts.ok() ? Error() : facts.error();
      if (!err) err = fault::Hit(kFaultAfterDerive);
      if (!err) err = RevalidateSource(src);
      if (err) {
        if (SourceVanished(ctx, err, src)) continue;
        if (fsutil::IsNotExist(err) && !ctx.Done()) err = ErrSnapshotChanged();
        derive_err = err;
        break;
      }
      if (!facts->List().empty() && !close_err && written.state == State::kReady)
        written = writer.Add(ctx, std::move(*facts));
      g.Checkpoints.push_back(checkpoints[i]);
      if (Deriver::Transcript(src)) g.Responses.push_back(std::move(once[i]));
    }
    stop.store(true, std::memory_order_relaxed);
  }
  if (derive_err)
    return {State::kStale, Deadline(derive_err) ? ErrSnapshotChanged() : derive_err};
  if (close_err) return {State::kBusy, close_err};
  if (written.state != State::kReady) return {written.state, written.err};
  g.SourceConfigDigest = snap->digest;
  g.PublishedAt = Clock::now();
  g.Complete = true;
  g.RootManifests = snap->manifests;
  analyticsstore::Verdict v = writer.Finish(ctx, g);
  return {v.state, v.err};
}

}  // namespace zv::analyticsindex
