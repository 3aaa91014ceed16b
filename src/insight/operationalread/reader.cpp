/*
 * Answers session statistics from rows already ingested into the operational store, and declines
 * whenever they might differ from the transcripts. ReadSessionStats checks the surface switch,
 * fills in default options and asks OperationalAnswer, where an empty optional means "not from
 * here" and passes the request on to the wrapped reader. The checks run from cheap to costly: the
 * shape of the request, the store's health, the age of the last ingest, then the transcript files
 * on disk. Only when they all pass are session rows grouped, summed and sorted into a report.
 */
#include "insight/operationalread/reader.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "state/operationalstore/store.h"
#include "platform/projectregistry/projectregistry.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "insight/sessions/locations.h"

namespace zv::operationalread {

namespace {

using Clock = std::chrono::system_clock;
using sessionstats::Options;
using sessionstats::StatsReport;

constexpr auto kReadWait = std::chrono::milliseconds(150);
constexpr auto kDefaultStaleness = std::chrono::hours(24);

// The metrics the store can give as the transcripts would.
const std::vector<std::string_view>& ServedMetrics() {
  // OperationalAnswer declines any metric not in this list before it reaches ValueOf. A name added
  // here needs its own branch in ValueOf too, because that function treats whatever it does not
  // recognise as subagent_spawns.
  static const std::vector<std::string_view> m = {"tokens", "tool_calls", "skills_used", "sessions",
                                                  "duration", "messages", "subagent_spawns"};
  return m;
}

// Fills the gaps so that the later code can rely on a positive window (720 hours, or 30 days, by
// default), a real current time, a metric and a grouping. A time point still at the epoch counts
// as not set.
Options Normalize(Options o) {
  if (o.Window <= std::chrono::nanoseconds::zero()) o.Window = std::chrono::hours(720);
  if (o.Now.time_since_epoch().count() == 0) o.Now = Clock::now();
  if (o.Metric.empty()) o.Metric = "tokens";
  if (o.By.empty()) o.By = "runtime";
  return o;
}

int64_t UnixMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string UtcDate(int64_t ms) {
  // Floor, unlike a plain cast, rounds towards the earlier day, so times before 1970 also land on
  // the right date: 86400000 gives 1970-01-02 and -1 gives 1969-12-31.
  const auto days = std::chrono::floor<std::chrono::days>(Clock::time_point(std::chrono::milliseconds(ms)));
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// What one session adds to its row's total. "sessions" gives 1 per row, so that summing counts
// them.
int64_t ValueOf(std::string_view metric, const operationalstore::RuntimeSessionRow& s) {
  if (metric == "tokens")
    return s.InputTokens + s.OutputTokens + s.CacheCreationTokens + s.CacheReadTokens +
           s.ReasoningOutputTokens;
  if (metric == "tool_calls") return s.ToolCalls;
  if (metric == "skills_used") return s.SkillsUsed;
  if (metric == "sessions") return 1;
  // A session without both times, or whose end is not after its start, adds 0, so a duration never
  // lowers a total.
  if (metric == "duration")
    return s.StartedAtMS && s.EndedAtMS && *s.EndedAtMS > *s.StartedAtMS
               ? *s.EndedAtMS - *s.StartedAtMS
               : 0;
  if (metric == "messages") return s.MessageCount;
  // Reached for subagent_spawns alone, since the caller has already refused metrics outside
  // ServedMetrics.
  return s.SubagentSpawns;
}

std::string Quality(std::string_view metric, std::string_view runtime) {
  if (metric != "subagent_spawns") return "exact";
  return sessionstats::SubagentSpawnQuality(runtime);
}

// Tells whether the runtime's last ingest completed within the budget. The first entry for the
// runtime decides and later ones are not looked at; a runtime with no entry is not fresh.
bool Fresh(const std::vector<operationalstore::RuntimeIngestionStatus>& runs,
           const std::string& runtime, Clock::time_point now, std::chrono::nanoseconds budget) {
  for (const auto& r : runs) {
    if (r.RuntimeID != runtime) continue;
    if (r.Status != "completed" || !r.FinishedAtMS) return false;
    const int64_t age = UnixMillis(now) - *r.FinishedAtMS;
    // The limit itself still passes: with a 24 hour budget an age of 86400000 ms is fresh and
    // 86400001 ms is not.
    return age <= std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  }
  return false;
}

// The Codex transcripts the statistics of the registered projects would
// read, by real path; nothing when that cannot be told.
std::optional<std::set<std::string>> CodexScope(const ctx::Context& ctx, const Options& o) {
  auto projects = projectregistry::ListFrom(ctx, o.ZolvaneHome);
  // Without a registered project there is nothing to tell which transcripts count, so the caller
  // declines instead of reporting zero.
  if (!projects.ok() || projects->empty()) return std::nullopt;
  const sessions::SourceRoots roots = sessions::DefaultSourceRoots(o.ClaudeHome);
  std::set<std::string> scope;
  // An empty set differs from no value: it says that no transcript is in scope, and the caller
  // carries on with it.
  if (roots.Codex.empty()) return scope;
  auto files = sessions::RecursiveRegularSourceFiles(roots.Codex);
  if (!files.ok()) return scope;
  for (const sessions::SourceFile& f : *files) {
    if (!strutil::HasSuffix(f.Name, ".jsonl")) continue;
    // ValidateSessionID returns an error, so a true condition means the name is not a usable
    // session id. The 6 is the length of ".jsonl".
    if (sessions::ValidateSessionID(f.Name.substr(0, f.Name.size() - 6))) continue;
    // The listing's own rule: a project owns the transcript when one of the
    // working folders its head records is the project's (head read once).
    const std::vector<std::string> cwds = sessions::CodexSessionCwds(f.Path);
    for (const projectregistry::Entry& p : *projects) {
      if (sessions::NormalizeCodexProjectDir(p.Dir).empty()) continue;
      bool mine = false;
      for (const std::string& c : cwds) mine = mine || sessions::SameCodexProjectDir(c, p.Dir);
      if (mine) {
        scope.insert(f.Path);
        // One owner is enough; a transcript shared by several projects enters the scope once.
        break;
      }
    }
  }
  return scope;
}

// The file as the last ingest read it, to its end.
bool IngestedAsIs(const operationalstore::RuntimeSourceState& s) {
  // Lstat does not follow links, so a symbolic link fails the regular file test and makes the
  // store decline.
  auto info = fsutil::Lstat(s.AbsolutePath);
  if (!info.ok() || !info->IsRegular()) return false;
  // All three must match. The size shows growth since the ingest, the offset shows an ingest that
  // stopped early (900 of 1000 bytes read, say), and the modification time shows a rewrite that
  // kept the length.
  return s.SizeBytes == info->size && s.ByteOffset == info->size &&
         s.ModTimeMS == UnixMillis(std::chrono::time_point_cast<std::chrono::milliseconds>(info->mtime));
}

// Builds the whole report or returns nothing; a partial answer is never returned. Expects options
// that went through Normalize, because it uses the window, time, metric and grouping as they are.
std::optional<StatsReport> OperationalAnswer(const ctx::Context& ctx, const std::string& home,
                                             const Options& o, std::chrono::nanoseconds budget) {
  if (!o.Projects.empty()) return std::nullopt;
  if (o.By != "runtime" && o.By != "date") return std::nullopt;
  const auto& served = ServedMetrics();
  if (std::find(served.begin(), served.end(), o.Metric) == served.end()) return std::nullopt;
  std::vector<std::string> runtimes;
  // A named runtime is taken alone; otherwise every table row marked session_stats takes part, and
  // one of them failing a check below declines the whole request.
  if (!o.Runtime.empty()) runtimes.push_back(o.Runtime);
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table())
    if (o.Runtime.empty() && row.session_stats) runtimes.emplace_back(row.id);
  // A runtime that copies responses across transcripts (Claude Code's
  // resumed sessions, subagent files) has them counted once across all of
  // them by the statistics; the stored rows count within each transcript
  // only, so they cannot give the same numbers.
  for (const std::string& r : runtimes) {
    const runtimeinfo::Descriptor* row = runtimeinfo::Find(r);
    if (row == nullptr || !row->stored_sessions_whole) return std::nullopt;
  }
  operationalstore::OpenResult opened = operationalstore::OpenRead(ctx, home, kReadWait);
  if (opened.health != operationalstore::Health::kReady || !opened.service) return std::nullopt;
  std::unique_ptr<operationalstore::Service> svc = std::move(opened.service);
  // Closes the service on every return below. It is declared after svc, so it is destroyed first,
  // while the service still exists.
  struct Closer {
    operationalstore::Service* s;
    const ctx::Context& ctx;
    ~Closer() { (void)s->Close(ctx); }
  } closer{svc.get(), ctx};
  operationalstore::Readers rd = svc->Readers();
  auto runs = rd.LatestIngestionRuns(ctx);
  if (!runs.ok()) return std::nullopt;
  for (const std::string& r : runtimes)
    if (!Fresh(*runs, r, o.Now, budget)) return std::nullopt;
  // Only now the transcripts in scope are listed: a missing, busy or stale
  // store declines without reading them. The listing is the Codex sessions
  // folder's, Codex being the one row stored whole; another such row would
  // need its transcripts listed beside them.
  auto scope = CodexScope(ctx, o);
  if (!scope) return std::nullopt;

  StatsReport res;
  std::map<std::string, sessionstats::SourceCoverage> coverage;
  std::map<std::tuple<std::string, std::string>, size_t> index;
  // The cast is needed because the system clock's own duration may be coarser than the nanoseconds
  // the window is given in.
  const int64_t window_start = UnixMillis(o.Now - std::chrono::duration_cast<Clock::duration>(o.Window));
  for (const std::string& runtime : runtimes) {
    auto sources = rd.RuntimeSourceStates(ctx, runtime);
    if (!sources.ok()) return std::nullopt;
    // Every transcript in scope must be stored as it is now, and only those
    // count.
    std::set<std::string> keys;
    // A set of paths, so several source states for one transcript count once in the comparison
    // with the scope.
    std::set<std::string> covered;
    for (const auto& s : *sources) {
      if (!scope->count(s.AbsolutePath)) continue;
      if (!IngestedAsIs(s)) return std::nullopt;
      keys.insert(s.LogicalKey);
      covered.insert(s.AbsolutePath);
    }
    // covered holds only paths taken from the scope, so equal sizes mean equal sets. With 12
    // transcripts in scope and 11 stored, one has not been ingested and the store declines.
    if (covered.size() != scope->size()) return std::nullopt;
    auto rows = rd.RuntimeSessions(ctx, runtime);
    if (!rows.ok()) return std::nullopt;
    for (const operationalstore::RuntimeSessionRow& s : *rows) {
      // Rows are tied to their transcript by logical key; sessions from transcripts outside the
      // registered projects drop out here.
      if (!keys.count(s.LogicalKey)) continue;
      sessionstats::SourceCoverage& c = coverage[runtime];
      c.Source = runtime;
      // Counted before the window test, so coverage includes sessions too old to appear in the
      // rows.
      c.Parsed++;
      // A session without a start time cannot be placed outside the window, so it is kept; when
      // grouping by date it falls under "unknown" below.
      if (s.StartedAtMS && *s.StartedAtMS < window_start) continue;
      std::string key, label;
      if (o.By == "runtime") {
        key = s.RuntimeID;
        label = sessionstats::IndexedRuntimeLabel(s.RuntimeID);
      } else if (s.StartedAtMS) {
        key = label = UtcDate(*s.StartedAtMS);
      }
      if (key.empty()) {
        key = "unknown";
        label = "Unknown";
      }
      // The index holds positions in res.Rows, not pointers, because push_back may move the rows.
      // The runtime is part of the key, so two runtimes active on the same date get separate rows.
      auto [it, added] = index.emplace(std::make_tuple(key, s.RuntimeID), res.Rows.size());
      if (added)
        res.Rows.push_back({o.Metric, o.By, key, label, s.RuntimeID, 0, Quality(o.Metric, s.RuntimeID)});
      res.Rows[it->second].Value += ValueOf(o.Metric, s);
    }
  }
  std::sort(res.Rows.begin(), res.Rows.end(), [](const sessionstats::Row& a, const sessionstats::Row& b) {
    // Largest value first, with equal values ordered by label: 5 "b", 9 "c", 5 "a" becomes c, a,
    // b.
    if (a.Value != b.Value) return a.Value > b.Value;
    return a.Label < b.Label;
  });
  for (const sessionstats::Row& r : res.Rows) res.Total += r.Value;
  res.Metric = o.Metric;
  res.Dimension = o.By;
  res.Provenance = sessionstats::IndexedProvenance();
  res.Coverage = sessionstats::IndexedCoverage(coverage);
  res.SchemaVersion = 1;
  return res;
}

}  // namespace

// The general switch is looked at first and overrides the surface's own variable. An unknown
// surface name is off.
bool SurfaceEnabled(std::string_view surface) {
  if (env::Lookup("ZOLVANE_OPERATIONAL_READ") == "0") return false;
  const char* var = nullptr;
  bool unset_default = false;
  if (surface == "session_stats") {
    var = "ZOLVANE_OPERATIONAL_READ_SESSION_STATS";
    unset_default = true;
  } else if (surface == "session_list") {
    var = "ZOLVANE_OPERATIONAL_READ_SESSION_LIST";
  } else if (surface == "skill_stats") {
    var = "ZOLVANE_OPERATIONAL_READ_SKILL_STATS";
  } else {
    return false;
  }
  const std::optional<std::string> v = env::Lookup(var);
  if (!v) return unset_default;
  // Only the exact text "0" switches a surface off; a value such as "false" leaves it on.
  return *v != "0";
}

// The flag in the result tells whether the report is an answer. False comes with an empty report
// and means the caller has to count for itself.
zv::Result<std::pair<StatsReport, bool>> SessionStatsReader::ReadSessionStats(
    const ctx::Context& ctx, const Options& opts) {
  if (SurfaceEnabled("session_stats")) {
    const auto budget = staleness_ > std::chrono::nanoseconds::zero() ? staleness_
                                                                       : std::chrono::nanoseconds(kDefaultStaleness);
    if (auto answer = OperationalAnswer(ctx, home_, Normalize(opts), budget))
      return std::make_pair(std::move(*answer), true);
  }
  // The wrapped reader gets the caller's options as they came, not the normalized copy, so it
  // applies its own defaults.
  if (inner_ != nullptr) return inner_->ReadSessionStats(ctx, opts);
  return std::make_pair(StatsReport{}, false);
}

}  // namespace zv::operationalread
