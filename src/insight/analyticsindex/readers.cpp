/*
 * Answers statistics and usage questions from the published index, and usage totals also straight
 * from the transcripts. A Reader first passes its Ready gate, which relies on the cheap check
 * Validate; Verify is the deep check, which captures the sources and compares them with the
 * generation. Session and skill reports filter the current facts into rows and aggregate these,
 * and a question that cannot be answered comes back as false beside an empty report. LiveReader
 * wraps the same reports in opening and closing the store for each call. Usage totals from stored
 * facts and from the live walk both end in AggregateUsage, so they are grouped and sorted alike.
 */
#include "insight/analyticsindex/readers.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "insight/analyticsstore/store.h"
#include "platform/projectregistry/projectregistry.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "insight/sessions/locations.h"
#include "insight/sessions/model.h"
#include "insight/analyticsindex/hashset.h"

namespace zv::analyticsindex {
namespace {

using analyticsstore::Fact;
using analyticsstore::RootManifest;
using analyticsstore::State;
using Clock = std::chrono::system_clock;


// The returned function holds a reference to the store and must not be called after the store is
// gone.
IdentityFunc IdentityOf(analyticsstore::Store& store) {
  return [&store](const ctx::Context& c, std::string_view in) { return store.HMACIdentity(c, in); };
}

// Takes the manifests by value because it sorts them, so the order in which roots were captured or
// stored has no influence. Two snapshots are the same only if the digests agree and each root kind
// matches in state, identity and manifest.
bool SameSnapshot(const std::string& da, std::vector<RootManifest> a, const std::string& db,
                  std::vector<RootManifest> b) {
  if (da != db || a.size() != b.size()) return false;
  auto byKind = [](const RootManifest& x, const RootManifest& y) { return x.Kind < y.Kind; };
  std::sort(a.begin(), a.end(), byKind);
  std::sort(b.begin(), b.end(), byKind);
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Kind != b[i].Kind || a[i].State != b[i].State || a[i].Identity != b[i].Identity ||
        a[i].Manifest != b[i].Manifest)
      return false;
  return true;
}

// Formerly `windowStart`.
Time StartOfWindow(Time now, std::chrono::nanoseconds window) {
  // The cast brings the window to the system clock's own tick, which may be coarser than
  // nanoseconds, so that the result is again a Time.
  return now - std::chrono::duration_cast<Clock::duration>(window);
}

// Sums hold at the bound instead of wrapping (see sessions::AddTokens).
void AddLanes(UsageLanes& into, const UsageLanes& l) {
  into.Input = sessions::AddTokens(into.Input, l.Input);
  into.Output = sessions::AddTokens(into.Output, l.Output);
  into.CacheWrite = sessions::AddTokens(into.CacheWrite, l.CacheWrite);
  into.CacheRead = sessions::AddTokens(into.CacheRead, l.CacheRead);
  into.Total = sessions::AddTokens(into.Total, l.Total);
}

// Puts the largest total first. Equal totals fall back to the key and then the runtime, which
// makes the order the same on every run.
std::vector<UsageGroup> SortedGroups(std::map<std::pair<std::string, std::string>, UsageGroup> m) {
  std::vector<UsageGroup> out;
  out.reserve(m.size());
  for (auto& [_, g] : m) out.push_back(std::move(g));
  std::sort(out.begin(), out.end(), [](const UsageGroup& a, const UsageGroup& b) {
    if (a.Lanes.Total != b.Lanes.Total) return a.Lanes.Total > b.Lanes.Total;
    if (a.Key != b.Key) return a.Key < b.Key;
    return a.Runtime < b.Runtime;
  });
  return out;
}

}  // namespace

// Compares the digest of the present configuration with the one stored in the generation, then
// asks whether the checkpoints come from the present parser version. It does not compare root
// manifests, so transcripts that changed since the publish are left for Verify to find.
Freshness Validate(const ctx::Context& ctx, analyticsstore::Store* store, const Config& cfg) {
  auto n = cfg.Normalize();
  if (!n.ok()) return {false, std::string(reason::kInvalidConfig)};
  if (store == nullptr) return {false, std::string(reason::kNotReady)};
  auto limited = ctx::WithTimeout(ctx, n->FreshnessTimeout);
  // This answer stands whenever a lookup of the generation or of the parser version fails. A
  // failed digest gets a reason of its own instead.
  Freshness out{false, std::string(reason::kNotReady)};
  auto gen = store->CurrentGeneration(limited.ctx);
  if (gen.ok()) {
    auto digest = DigestSourceConfig(limited.ctx, IdentityOf(*store), *n);
    if (!digest.ok()) {
      out.reason = FailureReason(digest.error());
    } else if (*digest != gen->SourceConfigDigest) {
      out.reason = reason::kGenerationMismatch;
    } else {
      auto parser = store->CurrentCheckpointsUseParser(limited.ctx, kParserVersion);
      if (parser.ok()) {
        out.fresh = *parser;
        out.reason = *parser ? reason::kFresh : reason::kGenerationMismatch;
      }
    }
  }
  limited.cancel();
  return out;
}

Freshness Verify(const ctx::Context& ctx, analyticsstore::Store* store, const Config& cfg) {
  auto n = cfg.Normalize();
  if (!n.ok()) return {false, std::string(reason::kInvalidConfig)};
  if (store == nullptr) return {false, std::string(reason::kNotReady)};
  auto limited = ctx::WithTimeout(ctx, cfg.EffectiveScanTimeout());
  // Every return after the timeout context is made goes through here, so that it is cancelled on
  // each path.
  auto finish = [&](bool fresh, std::string_view why) {
    limited.cancel();
    return Freshness{fresh, std::string(why)};
  };
  auto gen = store->CurrentGeneration(limited.ctx);
  if (!gen.ok()) return finish(false, reason::kNotReady);
  auto manifests = store->CurrentRootManifests(limited.ctx);
  // A generation without exactly three root manifests is turned away before the costly captures
  // below.
  if (!manifests.ok() || manifests->size() != 3) return finish(false, reason::kNotReady);
  IdentityFunc id = IdentityOf(*store);
  // The sources are captured twice and the captures compared with each other first. If they
  // differ, the files are changing right now, and a comparison with the generation would describe
  // a passing state. Two equal captures that do not match the generation mean that the index is
  // behind.
  auto first = CaptureWithSources(limited.ctx, id, *n);
  if (!first.ok()) return finish(false, FailureReason(first.error()));
  auto second = CaptureWithSources(limited.ctx, id, *n);
  if (!second.ok()) return finish(false, FailureReason(second.error()));
  if (!SameSnapshot(first->digest, first->manifests, second->digest, second->manifests))
    return finish(false, reason::kSnapshotChanged);
  if (SameSnapshot(first->digest, first->manifests, gen->SourceConfigDigest, *manifests))
    return finish(true, reason::kFresh);
  return finish(false, reason::kGenerationMismatch);
}

// ---- Reader ----

bool Reader::Ready(const ctx::Context& ctx) {
  if (store_ == nullptr) return false;
  auto n = cfg_.Normalize();
  if (!n.ok()) return false;
  // The lifecycle is read again although the store is already open, so an index disabled in the
  // meantime is no longer served.
  auto life = analyticsstore::ReadLifecycle(n->ZolvaneHome);
  if (!life.ok() || *life != analyticsstore::Lifecycle::kEnabled) return false;
  return Validate(ctx, store_, cfg_).fresh;
}

// Maps project identities to names. Facts hold only a keyed hash of the project, so the folder of
// each registry entry is put through the same hash to be matched with them. Without names the
// whole registry is taken. One name or hash that fails makes the entire query fail, and out may
// then be partly filled.
bool Reader::QueryProjects(const ctx::Context& ctx, const std::vector<std::string>& names,
                           std::map<std::string, std::string>* out) {
  auto n = cfg_.Normalize();
  if (!n.ok()) return false;
  std::vector<projectregistry::Entry> entries;
  if (!names.empty()) {
    for (const std::string& name : names) {
      auto e = projectregistry::GetByNameFrom(ctx, n->ZolvaneHome, name);
      if (!e.ok()) return false;
      entries.push_back(*e);
    }
  } else {
    auto all = projectregistry::ListFrom(ctx, n->ZolvaneHome);
    if (!all.ok()) return false;
    entries = std::move(*all);
  }
  for (const projectregistry::Entry& e : entries) {
    auto mac = store_->HMACIdentity(ctx, ProjectIdentityInput(e.Dir));
    if (!mac.ok()) return false;
    (*out)[*mac] = e.Name;
  }
  return true;
}

std::pair<sessionstats::StatsReport, bool> Reader::ReadSessionStats(
    const ctx::Context& ctx, const sessionstats::Options& given) {
  const std::pair<sessionstats::StatsReport, bool> refused{{}, false};
  if (given.Metric == "projects") return refused;
  if (!Ready(ctx)) return refused;
  sessionstats::Options o = given;
  // The defaults are filled into a copy of the options: a window of 720 hours (30 days), the
  // present time, tokens by runtime. The checks and filters below rely on them.
  if (o.Window <= std::chrono::nanoseconds::zero()) o.Window = std::chrono::hours(720);
  if (o.Now.time_since_epoch().count() == 0) o.Now = Clock::now();
  if (o.Metric.empty()) o.Metric = "tokens";
  if (o.By.empty()) o.By = "runtime";
  // Runs after the defaults on purpose: a request by duration with no metric has become one for
  // tokens by now and is refused, since duration rows exist only for sessions.
  if (o.By == "subagent" || o.By == "command" || (o.By == "duration" && o.Metric != "sessions"))
    return refused;
  std::map<std::string, std::string> projects;
  if (!QueryProjects(ctx, o.Projects, &projects)) return refused;
  auto facts = store_->CurrentFacts(ctx);
  if (!facts.ok()) return refused;

  const Time start = StartOfWindow(o.Now, o.Window);
  const bool by_duration = o.By == "duration";
  static const std::set<std::string> kOwnMetrics = {"duration",    "messages",   "sessions",
                                                    "tool_calls",  "skills_used", "subagent_spawns"};
  const bool loc = o.Metric == "loc";
  // The metric read from the facts can differ from the one reported. Rows by duration read each
  // session's duration and count sessions; loc reads the sessions facts only to obtain its rows.
  std::string metric = by_duration ? "duration"
                       : loc       ? "sessions"
                       : kOwnMetrics.count(o.Metric) ? o.Metric
                                                     : "tokens";
  // Rows by date and by project are the rows by runtime (each holds its
  // date and project).
  static const std::set<std::string> kOwnDims = {"model", "provider"};
  std::string dim = by_duration ? "runtime" : kOwnDims.count(o.By) ? o.By : "runtime";

  std::map<std::string, sessionstats::SourceCoverage> coverage;
  std::map<std::string, sessionstats::Row> rows;
  for (const Fact& f : *facts) {
    if (f.Kind != "session") continue;
    // Facts of projects outside the query are dropped first, so they count neither in the rows nor
    // in the coverage.
    auto project = projects.find(f.ProjectHMAC);
    if (project == projects.end()) continue;
    // Source facts feed the coverage alone. They are counted ahead of the runtime and window
    // filters, so a session older than the window still shows as parsed.
    if (f.Metric == "sessions" && f.Dimension == "source") {
      auto& c = coverage[f.Source];
      c.Source = f.Source;
      c.Parsed += 1;
      continue;
    }
    if (f.Metric != metric || f.Dimension != dim) continue;
    if (!o.Runtime.empty() && o.Runtime != f.Runtime) continue;
    // Facts with the status "unknown" are kept whatever their time; all others must lie at or
    // after the start of the window.
    if (f.Status != "unknown" && f.Occurred < start) continue;
    std::string key, label;
    std::string row_metric = o.Metric, row_dim = o.By;
    // For loc the rows are created with the value 0, since the value of a sessions fact is no line
    // count.
    int64_t add = loc ? 0 : f.Value;
    std::string quality;
    if (by_duration) {
      // A duration below 1 gets no bucket and is skipped. Any other session adds 1, not its
      // length: two sessions of one runtime in the same bucket give a row with the value 2.
      if (f.Value < 1) continue;
      std::tie(key, label) = sessionstats::DurationBucketKey(f.Value);
      row_metric = "sessions";
      row_dim = "duration";
      add = 1;
      quality = "exact";
    } else {
      if (o.By == "date") {
        key = f.DateBucket.empty() ? "unknown" : f.DateBucket;
        label = f.DateBucket.empty() ? "Unknown" : f.DateBucket;
      } else if (o.By == "model") {
        key = f.Bucket;
        label = f.Bucket == "unknown" ? "Unknown" : f.Bucket;
      } else if (o.By == "project") {
        key = label = project->second;
      } else if (o.By == "provider") {
        key = label = f.Bucket;
      } else {
        key = f.Runtime;
        label = sessionstats::IndexedRuntimeLabel(f.Runtime);
      }
      quality = sessionstats::IndexedQuality(o.Metric, o.By, f.Runtime);
    }
    // The runtime belongs to the row's identity in every dimension, so one date with sessions of
    // two runtimes gives two rows. The NUL between the parts keeps different combinations from
    // joining into the same string.
    std::string id = row_metric + '\0' + row_dim + '\0' + key + '\0' + f.Runtime;
    sessionstats::Row& r = rows[id];
    r.Metric = row_metric;
    r.Dimension = row_dim;
    r.Key = key;
    r.Label = label;
    r.Runtime = f.Runtime;
    r.Quality = quality;
    // Facts with the same identity add up here; the fields above are merely set again.
    r.Value = sessions::AddTokens(r.Value, add);
  }
  sessionstats::StatsReport res;
  for (auto& [_, r] : rows) res.Rows.push_back(std::move(r));
  // The rows leave the map in the order of their ids, and the stable sort keeps that order where
  // value and label are equal, so the report does not vary between runs.
  std::stable_sort(res.Rows.begin(), res.Rows.end(),
                   [](const sessionstats::Row& a, const sessionstats::Row& b) {
                     if (a.Value != b.Value) return a.Value > b.Value;
                     return a.Label < b.Label;
                   });
  for (const sessionstats::Row& r : res.Rows) res.Total = sessions::AddTokens(res.Total, r.Value);
  // For rows by duration the report names sessions as its metric, matching what the rows count.
  res.Metric = by_duration ? "sessions" : o.Metric;
  res.Dimension = by_duration ? "duration" : o.By;
  res.Provenance = sessionstats::IndexedProvenance();
  res.Coverage = sessionstats::IndexedCoverage(coverage);
  res.SchemaVersion = 1;
  res.SourceScope = "registry";
  return {std::move(res), true};
}

std::pair<skillstats::Stats, bool> Reader::ReadSkillStats(const ctx::Context& ctx,
                                                          const skillstats::Options& given) {
  if (!Ready(ctx)) return {{}, false};
  skillstats::Options o = given;
  // The default window here is 168 hours, or 7 days, shorter than the one for session statistics.
  if (o.Window <= std::chrono::nanoseconds::zero()) o.Window = std::chrono::hours(168);
  if (o.Now.time_since_epoch().count() == 0) o.Now = Clock::now();
  auto facts = store_->CurrentFacts(ctx);
  if (!facts.ok()) return {{}, false};
  const Time start = StartOfWindow(o.Now, o.Window);
  int64_t activity_exact = 0, activity_partial = 0, claude_exact = 0, claude_partial = 0;
  std::vector<skillstats::Row> rows;
  for (const Fact& f : *facts) {
    if (f.Metric != "invocations") continue;
    if (f.Dimension == "source") {
      // Source facts feed only the coverage. Those of the activity log count whatever their time,
      // those of Claude sessions only inside the window.
      bool counted = f.Source == "activitylog" || (f.Source == "claude-session" && f.Occurred >= start);
      if (!counted) continue;
      int64_t& exact = f.Source == "activitylog" ? activity_exact : claude_exact;
      int64_t& partial = f.Source == "activitylog" ? activity_partial : claude_partial;
      if (f.Status == "exact") exact += f.Value;
      if (f.Status == "partial") partial += f.Value;
      continue;
    }
    // A fact without a skill name cannot become a row. The window applies to every status here,
    // unlike in the session report, where unknown ones are kept.
    if (f.Dimension != "skill" || f.Skill.empty() || f.Occurred < start) continue;
    rows.push_back(skillstats::Row{f.Skill, f.Kit, f.Runtime, f.Source, f.DateBucket, f.Status,
                                   f.DurationBucket, 1});
  }
  skillstats::Stats res;
  // The options are passed with their defaults filled in. The total is summed from the rows that
  // come back, not from those handed over, so it agrees with the rows in the report.
  res.Rows = skillstats::AggregateIndexedRows(rows, o);
  for (const skillstats::Row& r : res.Rows) res.Total += r.Count;
  res.Coverage = skillstats::IndexedCoverage(
      {{"activitylog", static_cast<int>(activity_exact), static_cast<int>(activity_partial)},
       {"claude-session", static_cast<int>(claude_exact), static_cast<int>(claude_partial)}});
  res.SchemaVersion = 1;
  return {std::move(res), true};
}

// ---- LiveReader ----

analyticsstore::OpenResult LiveReader::OpenStore(const ctx::Context& ctx) {
  // The freshness limit also serves as the wait given to the open, in the place where the
  // lifecycle service passes its LeaseWait.
  return analyticsstore::OpenRead(ctx, cfg_.ZolvaneHome, cfg_.FreshnessTimeout);
}

bool LiveReader::IndexReady(const ctx::Context& ctx) {
  analyticsstore::OpenResult o = OpenStore(ctx);
  // An error and a store that is not ready both simply mean no here, while the two report methods
  // below tell them apart.
  if (o.err || o.state != State::kReady || !o.store) return false;
  bool ready = Reader(cfg_, o.store.get()).Ready(ctx);
  (void)o.store->Close();
  return ready;
}

zv::Result<std::pair<sessionstats::StatsReport, bool>> LiveReader::ReadSessionStats(
    const ctx::Context& ctx, const sessionstats::Options& opts) {
  analyticsstore::OpenResult o = OpenStore(ctx);
  // Only an error carried by the open is passed on. A store in any state but ready gives false
  // without an error, which leaves the caller free to get its answer another way.
  if (o.err) return o.err;
  if (o.state != State::kReady || !o.store)
    return std::pair<sessionstats::StatsReport, bool>{{}, false};
  // The Reader borrows the store through a raw pointer and lives only for this expression. The
  // answer must be complete before the store is closed on the next line.
  auto answer = Reader(cfg_, o.store.get()).ReadSessionStats(ctx, opts);
  (void)o.store->Close();
  return answer;
}

zv::Result<std::pair<skillstats::Stats, bool>> LiveReader::ReadSkillStats(
    const ctx::Context& ctx, const skillstats::Options& opts) {
  analyticsstore::OpenResult o = OpenStore(ctx);
  if (o.err) return o.err;
  if (o.state != State::kReady || !o.store) return std::pair<skillstats::Stats, bool>{{}, false};
  auto answer = Reader(cfg_, o.store.get()).ReadSkillStats(ctx, opts);
  (void)o.store->Close();
  return answer;
}

// ---- Usage totals and provider windows ----

Result<std::string> ProviderBucket(std::string_view name) {
  // A name may be a runtime's id, its usage provider or its session provider; the result is the
  // session provider in each case, as that is the bucket the usage facts are looked up by. The
  // first matching row of the table wins, and rows without a session provider are passed over.
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    if (row.session_provider.empty()) continue;
    if (name == row.id || name == row.usage_provider || name == row.session_provider)
      return std::string(row.session_provider);
  }
  return Error::New(fmt::format("analyticsindex: unknown provider {}", strutil::Quote(name)));
}

std::chrono::nanoseconds WindowDuration(LimitsWindow w) {
  return w == LimitsWindow::kFiveHour ? std::chrono::nanoseconds(std::chrono::hours(5))
                                      : std::chrono::nanoseconds(std::chrono::hours(24 * 7));
}

std::string_view WindowLabel(LimitsWindow w) {
  return w == LimitsWindow::kFiveHour ? "5h" : "weekly";
}

Result<std::map<LimitsWindow, LocalUsage>> LimitsReader::Read(const ctx::Context& ctx,
                                                             std::string_view provider, Time now) {
  ZV_ASSIGN_OR_RETURN(std::string bucket, ProviderBucket(provider));
  std::map<LimitsWindow, LocalUsage> out;
  for (LimitsWindow w : {LimitsWindow::kFiveHour, LimitsWindow::kWeekly}) {
    LocalUsage u;
    // Keeps the caller's spelling of the provider, while the sums below are looked up by the
    // bucket derived from it.
    u.Provider = std::string(provider);
    u.Window = w;
    u.WindowEnd = now;
    // Both windows end at now: with now at Friday 12:00, they start on Friday at 07:00 and on the
    // previous Friday at 12:00 (UTC).
    u.WindowStart = now - std::chrono::duration_cast<Clock::duration>(WindowDuration(w));
    // A missing store is no error. Both windows are still returned with their bounds, but nothing
    // is read into their sums.
    if (store_ != nullptr) {
      ZV_ASSIGN_OR_RETURN(u.Tokens, store_->SumFactValuesSince(ctx, "usage", "tokens", "provider",
                                                               bucket, u.WindowStart));
      ZV_ASSIGN_OR_RETURN(u.Models, store_->SumUsageLanesByModelSince(ctx, bucket, u.WindowStart));
    }
    out[w] = std::move(u);
  }
  return out;
}

// Adds each session once to the totals and once to each of the three groupings, so the groupings
// are different views of the same sessions.
UsageTotals AggregateUsage(const std::vector<usageSession>& sessions) {
  UsageTotals t;
  std::map<std::pair<std::string, std::string>, UsageGroup> by_runtime, by_provider, by_model;
  auto join = [](std::map<std::pair<std::string, std::string>, UsageGroup>& m,
                 const std::string& key, const std::string& runtime, const UsageLanes& l) {
    // Sessions without a key are gathered under "unknown" instead of being dropped, so the session
    // counts of a grouping add up to the total.
    std::string k = key.empty() ? "unknown" : key;
    UsageGroup& g = m[{k, runtime}];
    g.Key = k;
    g.Runtime = runtime;
    g.Sessions += 1;
    AddLanes(g.Lanes, l);
  };
  for (const usageSession& s : sessions) {
    t.Sessions += 1;
    AddLanes(t.Lanes, s.lanes);
    join(by_runtime, s.runtime, "", s.lanes);
    join(by_provider, s.provider, "", s.lanes);
    // Only the model groups are split by runtime; the other two pass an empty one. The same model
    // used under two runtimes gives two model groups, while one provider used under both stays a
    // single group.
    join(by_model, s.model, s.runtime, s.lanes);
  }
  t.ByRuntime = SortedGroups(std::move(by_runtime));
  t.ByProvider = SortedGroups(std::move(by_provider));
  t.ByModel = SortedGroups(std::move(by_model));
  return t;
}

Result<UsageTotals> ReadUsageTotals(const ctx::Context& ctx, analyticsstore::Store& store,
                                    Time from, Time to) {
  std::vector<usageSession> sessions;
  // Rows come in the window lookup's order; each source is one session.
  std::unordered_map<std::string, size_t> by_source;
  // Reused for every row, so that a lookup does not need a new string each time.
  std::string key;
  ZV_TRY_STATUS(store.ForEachUsageFactBetween(
      ctx, from, to, [&](const analyticsstore::UsageFactView& r) -> Error {
        key.assign(r.Source);
        auto it = by_source.find(key);
        if (it == by_source.end()) {
          // The map stores positions, not pointers, because a later push_back may move the
          // vector's elements.
          it = by_source.emplace(key, sessions.size()).first;
          usageSession s;
          s.runtime = std::string(r.Runtime);
          sessions.push_back(std::move(s));
        }
        usageSession& s = sessions[it->second];
        // Model facts supply only the model's name, and the lanes are read from the provider facts
        // alone. Lanes are assigned, not added, so this relies on one provider fact per source and
        // metric.
        if (r.Dimension == "model") {
          s.model.assign(r.Bucket);
          return {};
        }
        if (r.Dimension != "provider") return {};
        s.provider.assign(r.Bucket);
        if (r.Metric == "tokens") s.lanes.Total = r.Value;
        else if (r.Metric == "input_tokens") s.lanes.Input = r.Value;
        else if (r.Metric == "output_tokens") s.lanes.Output = r.Value;
        else if (r.Metric == "cache_write_tokens") s.lanes.CacheWrite = r.Value;
        else if (r.Metric == "cache_read_tokens") s.lanes.CacheRead = r.Value;
        return {};
      }));
  return AggregateUsage(sessions);
}

Result<UsageTotals> CollectUsageTotalsLive(const ctx::Context& ctx, Time from, Time to,
                                           const Config& cfg) {
  ZV_ASSIGN_OR_RETURN(Config n, cfg.Normalize());
  std::vector<CapturedSource> all;
  // Only the two transcript roots are walked. The activity feed is left out, as nothing below
  // reads from it.
  for (auto [kind, path] : {std::pair<std::string_view, const std::string*>{kClaudeRoot, &n.ClaudeProjectsRoot},
                            std::pair<std::string_view, const std::string*>{kCodexRoot, &n.CodexSessionsRoot}}) {
    ZV_ASSIGN_OR_RETURN(Discovery d, DiscoverSources(ctx, kind, *path, true, 0));
    for (CapturedSource& s : d.sources) all.push_back(std::move(s));
  }
  // Every transcript is read, old ones too: a response copied into a
  // recent session counts in the earlier one that holds it, as in the index.
  std::vector<const CapturedSource*> files;
  // The pointers collected here lead into all, which must not grow or be reordered while they are
  // in use.
  for (const CapturedSource& s : all) {
    if (!strutil::HasSuffix(s.logical, ".jsonl")) continue;
    std::string base = pathx::Base(s.logical);
    // Skips files whose name is no valid session id. The 6 is the length of ".jsonl", so
    // "abc.jsonl" is tested as "abc".
    if (sessions::ValidateSessionID(base.substr(0, base.size() - 6))) continue;
    files.push_back(&s);
  }
  // One slot per file is set up beforehand, so each worker writes only its own element and no lock
  // is needed. A slot stays empty if its worker finds the context already ended.
  std::vector<std::optional<Result<sessions::AnalyticsSession>>> recs(files.size());
  parallel::ForEach(files.size(), std::max(1u, std::thread::hardware_concurrency()), [&](size_t i) {
    if (ctx.Done()) return;
    std::string runtime = files[i]->root == kCodexRoot ? std::string(runtimeinfo::kCodex)
                                                       : std::string(runtimeinfo::kClaudeCode);
    recs[i].emplace(sessions::ProjectAnalyticsSession(ctx, files[i]->path, runtime, files[i]->info, {}));
  });
  // Must come before the slots are read: after a cancellation some may be empty, and the loops
  // below dereference them unchecked.
  ZV_TRY_STATUS(ctx.Err());
  for (auto& r : recs)
    if (!r->ok()) return r->error();
  // Gives the order in which sessions claim their responses, from the start times and the paths.
  // It is kept as a list of indices, so recs and files still match by position.
  std::vector<size_t> order = sessions::OnceOrder(
      files.size(), [&](size_t i) -> std::string_view { return (*recs[i])->StartedAtText; },
      [&](size_t i) -> std::string_view { return files[i]->path; });
  // The responses are counted first so that the set is created with the full number it may have to
  // hold.
  size_t total = 0;
  for (auto& r : recs) total += (*r)->Responses.size();
  HashSet seen(total);
  // The first session in order to bring a response keeps its tokens; each later copy is subtracted
  // from the session holding it. If one session has a response of 100 tokens and a later one
  // copies it and adds 50 of its own, the first keeps 100 and the second drops from 150 to 50.
  // Taken in file order, the copy could win over the earlier session.
  for (size_t i : order) {
    sessions::AnalyticsSession& rec = **recs[i];
    for (const sessions::CountedResponse& c : rec.Responses)
      if (!seen.Insert(c.Hash))
        rec.Usage = sessions::SubtractClamped(rec.Usage, c.Usage);
  }
  std::vector<usageSession> kept;
  for (size_t i = 0; i < files.size(); ++i) {
    const sessions::AnalyticsSession& rec = **recs[i];
    std::string runtime = files[i]->root == kCodexRoot ? std::string(runtimeinfo::kCodex)
                                                       : std::string(runtimeinfo::kClaudeCode);
    // Runs on the usage left after the subtraction. A record that yields an error fails the whole
    // call instead of being left out silently.
    ZV_ASSIGN_OR_RETURN(auto usage, SessionUsageRecord(runtime, rec));
    // The window is applied only now, since sessions outside it had to claim their responses
    // first. It is half open: a session starting exactly at to is excluded, so adjoining windows
    // never count one twice.
    if (usage.second && rec.StartedAt >= from && rec.StartedAt < to)
      kept.push_back(std::move(usage.first));
  }
  return AggregateUsage(kept);
}

}  // namespace zv::analyticsindex
