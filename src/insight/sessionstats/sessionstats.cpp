/*
 * Totals one metric over recorded sessions, grouped by one dimension, within a time window.
 * Collect takes its projects from the registry or by discovery and may get the whole answer from
 * an index. Otherwise it lists the sessions, hashes what identifies them and looks for a cache
 * file carrying the same hash; on a miss an Aggregator folds the sessions into rows, then sorts
 * and totals them. ToJSON and FromJSON are the two halves of the stored form, so a report field
 * survives the cache only when both handle it.
 */
#include "insight/sessionstats/sessionstats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/projectregistry/projectregistry.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "insight/sessions/sessions.h"

namespace zv::sessionstats {
namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::system_clock;

constexpr int kSchemaVersion = 1;
// ReadCache refuses a file with another revision. The fingerprint covers the transcripts and not
// how they are counted, so a change to the counting has to raise this number or old totals keep
// being served.
constexpr int kCollectorRevision = 10;
// 720 hours is 30 days.
constexpr std::chrono::hours kDefaultWindow{720};

// IndexedProvenance walks this list. A new metric also needs its own branch in MetricValue, where
// a name without one is counted as tokens.
const std::vector<std::string>& Metrics() {
  static const std::vector<std::string> m = {"tokens",   "tool_calls", "skills_used",
                                             "sessions", "projects",   "duration",
                                             "messages", "subagent_spawns", "invocations", "loc"};
  return m;
}

// One project's sessions. The label feeds the fingerprint: the registry name for a registered
// project, the directory for a discovered one.
struct Listed {
  std::string label;
  std::vector<sessions::Summary> items;
  std::vector<sessions::BadTokenLines> bad;
  std::vector<sessions::LeftOutEntry> left_out;
};

// Tokens a session spent, its subagent files' own work included.
int64_t SessionTokens(const sessions::Summary& s) {
  return sessions::AddTokens(s.Usage.TotalTokens(), s.SubagentFileUsage.TotalTokens());
}

// What one session adds to its row. "projects" gives 1 here like "sessions" does; it becomes a
// count of distinct projects only because Aggregator::Session drops the repeats first.
int64_t MetricValue(const std::string& metric, const sessions::Summary& s) {
  if (metric == "loc") return 0;
  if (metric == "duration") return s.DurationMs;
  if (metric == "messages") return s.MessageCount;
  if (metric == "sessions" || metric == "projects") return 1;
  if (metric == "tool_calls") return s.ToolCalls;
  if (metric == "skills_used") return s.SkillsUsed;
  if (metric == "subagent_spawns") return s.SubagentSpawns;
  return SessionTokens(s);
}

// Returns the grouping key and the label shown for it. A dimension with no branch of its own is
// grouped by runtime.
std::pair<std::string, std::string> DimensionValue(const std::string& by, const sessions::Summary& s) {
  if (by == "date") {
    // The day is cut from the text as written, with no time zone conversion:
    // "2024-05-01T23:30:00Z" falls under "2024-05-01".
    std::string k = s.StartedAt.size() >= 10 ? s.StartedAt.substr(0, 10) : "";
    return {k, k};
  }
  if (by == "model") {
    std::string k = NormalizeModel(s.Model);
    return {k, k};
  }
  if (by == "project") return {s.ProjectID, s.ProjectID};
  if (by == "duration") return DurationBucketKey(s.DurationMs);
  if (by == "provider") {
    std::string k = sessions::ProviderForModel(s.Model);
    return {k, k};
  }
  return {s.Source, IndexedRuntimeLabel(s.Source)};
}

// A session whose start is missing or can't be parsed is kept rather than lost from the totals.
// The window's start is inclusive, and there is no upper bound.
bool WithinWindow(const sessions::Summary& s, Clock::time_point start) {
  if (s.StartedAt.empty()) return true;
  auto t = timefmt::ParseRFC3339(s.StartedAt);
  if (!t.ok()) return true;
  return !(*t < start);
}

// Folds sessions into rows: call Session for each, then Finish once, since Finish moves the rows
// out. The options are held by reference and must outlive the aggregator.
struct Aggregator {
  const Options& o;
  Clock::time_point window_start;
  std::map<std::string, SourceCoverage> coverage;
  std::vector<Row> rows;
  // Holds positions in rows, which stay right as the vector grows, where pointers to its elements
  // would not.
  std::unordered_map<std::string, size_t> index;
  std::set<std::pair<std::string, std::string>> projects_seen;

  void Add(const std::string& key_in, const std::string& label_in, const std::string& runtime,
           int64_t value) {
    std::string key = key_in, label = label_in;
    // Sessions without a usable key are still counted, gathered in one row per runtime.
    if (key.empty()) {
      key = "unknown";
      label = "Unknown";
    }
    // The runtime is part of the identity, so one model used from two runtimes gets two rows. The
    // separator keeps "ab" + "c" apart from "a" + "bc".
    std::string id = key + '\x1f' + runtime;
    auto it = index.find(id);
    if (it == index.end()) {
      Row r{o.Metric, o.By, key, label, runtime, 0, IndexedQuality(o.Metric, o.By, runtime)};
      it = index.emplace(id, rows.size()).first;
      rows.push_back(std::move(r));
    }
    // Sums hold at the bound: counts near it from two sessions must not
    // wrap a total round to a negative one.
    rows[it->second].Value = sessions::AddTokens(rows[it->second].Value, value);
  }

  // Coverage, runtime filter and window; true when the session counts.
  bool Admit(const sessions::Summary& s) {
    const std::string src = s.Source.empty() ? "unknown" : s.Source;
    SourceCoverage& c = coverage[src];
    c.Source = src;
    // Counted ahead of both filters, so coverage tells how many sessions were read for a source,
    // including those the runtime filter or the window then turns away.
    c.Parsed++;
    if (!o.Runtime.empty() && o.Runtime != s.Source) return false;
    return WithinWindow(s, window_start);
  }

  void Session(const sessions::Summary& s) {
    if (!Admit(s)) return;
    // A session adds one entry per subagent listed in it, and nothing when it has none. A metric
    // without a branch here adds 0, but its row still appears.
    if (o.By == "subagent") {
      for (const sessions::SubagentInvocation& inv : s.Subagents) {
        int64_t v = 0;
        if (o.Metric == "tokens") v = inv.Usage.TotalTokens();
        else if (o.Metric == "sessions") v = 1;
        else if (o.Metric == "subagent_spawns") v = inv.Count;
        Add(inv.Type, inv.Type, s.Source, v);
      }
      return;
    }
    // Works as for subagents: the session is split over the commands it lists, and a session
    // without commands leaves no row.
    if (o.By == "command") {
      for (const sessions::CommandInvocation& c : s.Commands) {
        int64_t v = 0;
        if (o.Metric == "sessions") v = 1;
        else if (o.Metric == "invocations") v = c.Count;
        Add(c.Name, c.Name, s.Source, v);
      }
      return;
    }
    // DurationBucketKey has no bucket for these, so they are left out rather than shown as
    // Unknown. Admit has already counted them in the coverage.
    if (o.By == "duration" && s.DurationMs < 1) return;
    auto [key, label] = DimensionValue(o.By, s);
    if (o.Metric == "projects") {
      std::string k = key.empty() ? "unknown" : key;
      // A project counts once per key: with two sessions of one project on the same model, the
      // first adds 1 and the second returns here. The runtime is not in the pair, so the count
      // goes to the runtime of the session met first.
      if (!projects_seen.insert({k, s.ProjectID}).second) return;
    }
    Add(key, label, s.Source, MetricValue(o.Metric, s));
  }

  StatsReport Finish() {
    StatsReport r;
    // Largest value first, ties by label. Sorting breaks the positions held in index, so Add must
    // not be called after this point.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.Value != b.Value) return a.Value > b.Value;
      return a.Label < b.Label;
    });
    // The total is summed before the rows are moved out in the next step, and with the same
    // bounded addition as the rows.
    for (const Row& row : rows) r.Total = sessions::AddTokens(r.Total, row.Value);
    r.Rows = std::move(rows);
    r.Metric = o.Metric;
    r.Dimension = o.By;
    r.Provenance = IndexedProvenance();
    r.Coverage = IndexedCoverage(coverage);
    return r;
  }
};

// An answer without rows whose index state lets a caller tell "can't say yet" from a real total of
// nothing.
StatsReport NotReady(const Options& o, const std::string& scope) {
  StatsReport r;
  r.Metric = o.Metric;
  r.Dimension = o.By;
  r.Provenance = IndexedProvenance();
  r.SourceScope = scope;
  r.IndexState = "not_ready";
  return r;
}

// The sessions of every project in scope. A transcript listed for two
// projects (a nested project registered beside its parent) counts for the
// first, and a response copied into several files counts once.
zv::Result<std::vector<Listed>> ListRegistry(const std::vector<projectregistry::Entry>& entries,
                                             const Options& o, Clock::time_point cutoff) {
  sessions::SourceRoots roots = sessions::DefaultSourceRoots(o.ClaudeHome);
  sessions::ListOptions lo;
  lo.Build.ScanSubagents = true;
  lo.Build.Previews = false;  // no title or preview is shown
  // The cutoff matters only where single subagents are counted; for other dimensions whole
  // sessions are filtered later, by Admit.
  if (o.By == "subagent") lo.Build.SubagentCutoff = cutoff;
  // Built in the order of entries, because the lists that come back are matched to entries by
  // position below.
  std::vector<sessions::ProjectRef> refs;
  for (const projectregistry::Entry& e : entries) refs.push_back({e.Dir, e.Name});
  std::vector<sessions::LeftOutEntry> left_out;
  lo.LeftOut = &left_out;
  auto lists = sessions::ListBuiltForProjects(roots.Claude, roots.Codex, refs, lo);
  if (!lists.ok()) return Errorf("sessionstats: list projects: {}", lists.error());
  // Needs the lists of all projects together and has to run before the summaries are moved out of
  // them.
  sessions::CountResponsesOnce(*lists);
  std::vector<Listed> out(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    std::vector<sessions::BuiltSummary>& list = (*lists)[i];
    Listed& l = out[i];
    l.label = entries[i].Name;
    for (const sessions::BuiltSummary& b : list) {
      l.bad.insert(l.bad.end(), b.BadLines.begin(), b.BadLines.end());
      l.left_out.insert(l.left_out.end(), b.LeftOut.begin(), b.LeftOut.end());
    }
    l.items.reserve(list.size());
    // The order is worked out once, before the first summary is moved; the summaries are then
    // taken in that order.
    for (size_t k : sessions::NewestFirstOrder(list)) l.items.push_back(std::move(list[k].S));
  }
  // The folders' and the Codex tree's entries, once, ahead of the subagent
  // folders' the projects carry.
  if (!out.empty()) out[0].left_out.insert(out[0].left_out.begin(), left_out.begin(), left_out.end());
  return out;
}

zv::Result<std::vector<Listed>> ListDiscovered(const ctx::Context& ctx, const Options& o,
                                               Clock::time_point cutoff) {
  auto found = sessions::DiscoverProjects(ctx, o.ClaudeHome);
  if (!found.ok()) return Errorf("sessionstats: discover projects: {}", found.error());
  Clock::time_point cut = o.By == "subagent" ? cutoff : Clock::time_point{};
  std::vector<sessions::SessionFolder> folders;
  folders.reserve(found->size());
  // Folders follow the order of the projects found, so the result at position i belongs to project
  // i in the loop further down.
  for (const sessions::Discovered& d : *found)
    folders.push_back({pathx::Join({o.ClaudeHome, "projects", d.Slug}), d.Dir});
  auto listed = sessions::ListSessionsInDirsForDimension(ctx, folders, true, cut);
  if (!listed.ok()) return Errorf("sessionstats: list discovered project: {}", listed.error());
  std::vector<Listed> out;
  out.reserve(found->size());
  for (size_t i = 0; i < found->size(); ++i) {
    sessions::FolderSessions& f = (*listed)[i];
    out.push_back({(*found)[i].Dir, std::move(f.Items), std::move(f.Bad), std::move(f.LeftOut)});
  }
  return out;
}

// What the sessions were read from, a line a session, hashed in one go
// (a formatted text a line cost more than the hashing).
std::string Fingerprint(const std::vector<Listed>& listed) {
  std::string text;
  for (const Listed& l : listed) {
    text.append("project=").append(l.label) += '\n';
    for (const sessions::Summary& s : l.items) {
      // Order, size and times all go into the hash: a transcript that grew or was modified, a
      // session added or gone, or a renamed project gives a new fingerprint and so a cache miss.
      for (const std::string* f : {&s.ProjectID, &s.Source, &s.ID}) text.append(*f) += '\t';
      text.append(std::to_string(s.SizeBytes)) += '\t';
      for (const std::string* f : {&s.ModifiedAt, &s.StartedAt}) text.append(*f) += '\t';
      text.append(s.EndedAt) += '\n';
    }
  }
  digest::Sha256 h;
  h.Update(text);
  return h.HexDigest();
}

// Shared by CachePath and PurgeAnalyticsCache, so that the purge looks where the files are
// written.
std::string CacheFolder(const std::string& home) { return pathx::Join({home, "cache", "analytics"}); }

// One file per question. Each option that changes the rows must be in the key, or two questions
// would share a file and their fingerprints could match. Projects are joined in the order given,
// so another order gives another file.
std::string CachePath(const Options& o) {
  auto cutoff = std::chrono::duration_cast<std::chrono::seconds>((o.Now - o.Window).time_since_epoch()).count();
  // Rounds the window's start down to the hour, so calls within the same hour reuse one file
  // instead of making one each. 7300 becomes 7200; the second remainder makes times before 1970
  // round down too, -100 to -3600.
  cutoff -= ((cutoff % 3600) + 3600) % 3600;
  std::string key = fmt::format("v{}|metric={}|by={}|runtime={}|projects={}|window={}|cutoff={}", 1,
                                o.Metric, o.By, o.Runtime, strutil::Join(o.Projects, ","),
                                FormatDuration(o.Window), cutoff);
  digest::Sha256 h;
  h.Update(key);
  // PurgeAnalyticsCache finds these files by this prefix and suffix; change them in both places.
  return pathx::Join({CacheFolder(o.ZolvaneHome), "sessionstats-" + h.HexDigest() + ".json"});
}

// A cache file that is absent, unreadable, malformed or written for other transcripts is just a
// miss, and Collect works the answer out again.
std::optional<StatsReport> ReadCache(const std::string& path, const std::string& fp) {
  auto data = fsutil::ReadRegularIfPresent(path);
  if (!data.ok() || !data->has_value()) return std::nullopt;
  auto doc = json::Decode(**data);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  int64_t schema = 0, revision = 0;
  const json::Value* sv = doc->Get("schema_version");
  const json::Value* rv = doc->Get("collector_revision");
  if (sv == nullptr || !sv->GetInt64(&schema) || schema != kSchemaVersion) return std::nullopt;
  if (rv == nullptr || !rv->GetInt64(&revision) || revision != kCollectorRevision) return std::nullopt;
  // The file name stands for the question and the fingerprint for the data, so a changed
  // transcript is noticed here even though the path stays the same.
  if (doc->GetString("fingerprint") != fp) return std::nullopt;
  StatsReport r;
  const json::Value* res = doc->Get("result");
  if (res == nullptr || !FromJSON(*res, &r)) return std::nullopt;
  return r;
}

// Written atomically, and not at all when the file already holds this
// answer for these transcripts.
void WriteCache(const std::string& path, const std::string& fp, const Options& o,
                const StatsReport& r) {
  // Compared in stored form, so the time of writing doesn't count as a difference and an unchanged
  // answer causes no write.
  if (auto held = ReadCache(path, fp); held && json::Compact(held->ToJSON()) == json::Compact(r.ToJSON()))
    return;
  json::Object doc;
  doc.Set("schema_version", kSchemaVersion);
  doc.Set("collector_revision", kCollectorRevision);
  doc.Set("fingerprint", fp);
  doc.Set("created_at", timefmt::FormatRFC3339Nano(o.Now));
  doc.Set("result", r.ToJSON());
  // Failing to cache isn't reported, as the caller already has the finished report. Folder and
  // file are open to their owner only.
  if (fsutil::MkdirAll(pathx::Dir(path), 0700)) return;
  (void)fsutil::WriteFileAtomic(path, json::Compact(json::Value(std::move(doc))), 0600);
}

// A zero or negative window means the default one. A caller may set Now itself to pin the window;
// only an unset time is replaced by the clock.
Options WithDefaults(Options o) {
  if (o.Window <= nanoseconds::zero()) o.Window = kDefaultWindow;
  if (o.Now.time_since_epoch().count() == 0) o.Now = Clock::now();
  if (o.Metric.empty()) o.Metric = "tokens";
  if (o.By.empty()) o.By = "runtime";
  return o;
}

}  // namespace

// Order of sources: index, cache, then a fresh count. Refresh skips reading the first two but
// still writes the cache.
zv::Result<StatsReport> Collect(const ctx::Context& ctx, Options in) {
  const Options o = WithDefaults(std::move(in));
  std::vector<projectregistry::Entry> entries;
  std::string scope = "registry";
  // A registry failure is kept here and not returned at once, because the index may still answer
  // without the registry.
  Error held;
  if (!o.Projects.empty()) {
    for (const std::string& name : o.Projects) {
      auto e = projectregistry::GetByNameFrom(ctx, o.ZolvaneHome, name);
      if (!e.ok()) {
        held = e.error();
        break;
      }
      entries.push_back(std::move(*e));
    }
  } else {
    auto list = projectregistry::ListFrom(ctx, o.ZolvaneHome);
    if (!list.ok()) {
      held = list.error();
    } else {
      entries = std::move(*list);
      // Discovery steps in only when no project was named and the registry was read and found
      // empty. A failed registry read leaves the scope at "registry".
      if (entries.empty() && !o.DisableDiscovery) scope = "discovered";
    }
  }
  if (o.RequireIndex && !o.Refresh) {
    // An index that doesn't offer readiness counts as not ready, the same as having no index.
    bool ready = o.Index != nullptr && o.Index->OffersReadiness() && o.Index->IndexReady(ctx);
    if (!ready) {
      // A real registry error tells the caller more than "not ready", so it goes first.
      if (held) return held;
      return NotReady(o, scope);
    }
  }
  if (scope == "registry" && !o.Refresh && o.Index != nullptr) {
    auto answer = o.Index->ReadSessionStats(ctx, o);
    // The second value says whether the index had an answer; a failed or empty reply falls through
    // to the transcripts unless the index is required.
    if (answer.ok() && answer->second) {
      StatsReport r = answer->first;
      if (r.SourceScope != "discovered") r.SourceScope = "registry";
      return r;
    }
    if (o.RequireIndex && !held) return NotReady(o, scope);
  }
  // From here on the entries are needed, so the held error can no longer be put off.
  if (held) return held;
  const Clock::time_point start = o.Now - std::chrono::duration_cast<Clock::duration>(o.Window);
  auto listed = scope == "registry" ? ListRegistry(entries, o, start) : ListDiscovered(ctx, o, start);
  if (!listed.ok()) return listed.error();
  // The sessions are listed even when the cache will hit, since the fingerprint is made from them;
  // a hit saves only the aggregation.
  const std::string fp = Fingerprint(*listed);
  const bool cached = !o.ZolvaneHome.empty();
  const std::string path = cached ? CachePath(o) : "";
  std::vector<sessions::BadTokenLines> bad;
  std::vector<sessions::LeftOutEntry> left_out;
  // Gathered before the cache is read, because stored reports carry neither of these lists and a
  // hit has to get them from this listing.
  for (const Listed& l : *listed) {
    bad.insert(bad.end(), l.bad.begin(), l.bad.end());
    left_out.insert(left_out.end(), l.left_out.begin(), l.left_out.end());
  }
  if (cached && !o.Refresh) {
    if (auto hit = ReadCache(path, fp)) {
      // The scope is not in the cache key, so the current one replaces whatever the file says.
      hit->SourceScope = scope;
      hit->BadLines = std::move(bad);
      hit->LeftOut = std::move(left_out);
      return *hit;
    }
  }
  Aggregator agg{o, start, {}, {}, {}, {}};
  for (const Listed& l : *listed)
    for (const sessions::Summary& s : l.items) agg.Session(s);
  StatsReport r = agg.Finish();
  r.SourceScope = scope;
  if (cached) WriteCache(path, fp, o, r);
  r.BadLines = std::move(bad);
  r.LeftOut = std::move(left_out);
  return r;
}

// Clears the cached reports and leaves other files in the folder alone. A blank home or a folder
// that doesn't exist is success, as there is nothing to remove.
Error PurgeAnalyticsCache(std::string_view home) {
  if (strutil::TrimSpace(home).empty()) return {};
  const std::string folder = CacheFolder(std::string(home));
  auto root = fsutil::Root::Open(folder);
  if (!root.ok()) return fsutil::IsNotExist(root.error()) ? Error{} : root.error();
  auto names = root->ReadDir(".");
  if (!names.ok()) return names.error();
  for (const fsutil::DirEntry& e : *names) {
    if (!strutil::HasPrefix(e.name, "sessionstats-") || !strutil::HasSuffix(e.name, ".json")) continue;
    Error err = root->Remove(e.name);
    // A file that vanished between the listing and the removal is as good as removed; other
    // failures stop the purge with the rest still in place.
    if (err && !fsutil::IsNotExist(err)) return err;
  }
  Error err = root->Remove("session-summaries.json");
  if (err && !fsutil::IsNotExist(err)) return err;
  return {};
}

// Folds spellings of one model into one key: " Model-1.5 " becomes "model-1.5". A name that is
// over 64 bytes, doesn't start with a letter or holds some other character, such as the space in
// "my model", is refused whole rather than repaired.
std::string NormalizeModel(std::string_view model) {
  std::string m = strutil::ToLower(strutil::TrimSpace(model));
  if (m.empty() || m.size() > 64 || m[0] < 'a' || m[0] > 'z') return "";
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '/' || c == '-';
    if (!ok) return "";
  }
  return m;
}

// Lower bounds are inclusive: exactly five minutes, 300000 ms, is "5-15m". The numbered keys sort
// by length of time, which the labels as text would not.
std::pair<std::string, std::string> DurationBucketKey(int64_t ms) {
  if (ms <= 0) return {"", ""};
  if (ms < 300000) return {"00", "< 5m"};
  if (ms < 900000) return {"01", "5-15m"};
  if (ms < 1800000) return {"02", "15-30m"};
  if (ms < 3600000) return {"03", "30-60m"};
  if (ms < 7200000) return {"04", "1-2h"};
  return {"05", "2h+"};
}

// Only the label falls back to Unknown; the row's key keeps the source as recorded, so two unknown
// sources stay separate rows.
std::string IndexedRuntimeLabel(std::string_view runtime) {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  if (row == nullptr || !row->session_stats || row->display_name.empty()) return "Unknown";
  return std::string(row->display_name);
}

std::string SubagentSpawnQuality(std::string_view runtime) {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  if (row == nullptr || row->subagent_spawn_quality.empty()) return "unavailable";
  return std::string(row->subagent_spawn_quality);
}

// The order of the tests decides: "loc" is unavailable under every dimension, and spawns by
// provider are "estimated" without asking the runtime's own entry.
std::string IndexedQuality(std::string_view metric, std::string_view dimension,
                           std::string_view runtime) {
  if (metric == "loc") return "unavailable";
  if (dimension == "provider" || dimension == "subagent" || dimension == "command") return "estimated";
  if (metric == "subagent_spawns") return SubagentSpawnQuality(runtime);
  return "exact";
}

// A table of metric by runtime, limited to runtimes that support session stats. It doesn't depend
// on the dimension, so tokens by provider are "estimated" in the rows and "exact" here.
Provenance IndexedProvenance() {
  Provenance p;
  for (const std::string& m : Metrics())
    for (const runtimeinfo::Descriptor& row : runtimeinfo::Table())
      if (row.session_stats) p[m][std::string(row.id)] = IndexedQuality(m, "", row.id);
  return p;
}

// The map is ordered by source name, so the list comes out in the same order for the same sources.
std::vector<SourceCoverage> IndexedCoverage(const std::map<std::string, SourceCoverage>& m) {
  std::vector<SourceCoverage> out;
  for (const auto& [_, c] : m) out.push_back(c);
  return out;
}

// Used for the cache file and for comparing reports in WriteCache. BadLines and LeftOut are not
// written.
json::Value StatsReport::ToJSON() const {
  json::Array rows;
  for (const Row& r : Rows) {
    json::Object o;
    o.Set("metric", r.Metric);
    o.Set("dimension", r.Dimension);
    o.Set("key", r.Key);
    o.Set("label", r.Label);
    if (!r.Runtime.empty()) o.Set("runtime", r.Runtime);
    o.Set("value", r.Value);
    o.Set("quality", r.Quality);
    rows.push_back(json::Value(std::move(o)));
  }
  json::Object prov;
  for (const auto& [m, byRuntime] : Provenance) {
    json::Object inner;
    for (const auto& [rt, q] : byRuntime) inner.Set(rt, q);
    prov.Set(m, json::Value(std::move(inner)));
  }
  json::Array cov;
  for (const SourceCoverage& c : Coverage) {
    json::Object o;
    o.Set("source", c.Source);
    o.Set("parsed", c.Parsed);
    o.Set("skipped", c.Skipped);
    cov.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.Set("rows", json::Value(std::move(rows)));
  o.Set("total", Total);
  o.Set("metric", Metric);
  o.Set("dimension", Dimension);
  o.Set("provenance", json::Value(std::move(prov)));
  o.Set("coverage", json::Value(std::move(cov)));
  o.Set("schema_version", SchemaVersion);
  o.Set("source_scope", SourceScope);
  if (!IndexState.empty()) o.Set("index_state", IndexState);
  return json::Value(std::move(o));
}

// Strict about rows, their values and the total, which would give wrong numbers if guessed; the
// other parts may be missing. The caller's report is touched only on success.
bool FromJSON(const json::Value& v, StatsReport* out) {
  if (!v.is_object()) return false;
  StatsReport r;
  const json::Value* rows = v.Get("rows");
  if (rows == nullptr || !rows->is_array()) return false;
  for (const json::Value& row : rows->as_array()) {
    Row x;
    x.Metric = row.GetString("metric");
    x.Dimension = row.GetString("dimension");
    x.Key = row.GetString("key");
    x.Label = row.GetString("label");
    x.Runtime = row.GetString("runtime");
    x.Quality = row.GetString("quality");
    const json::Value* val = row.Get("value");
    // One row without a whole-number value rejects the report, as dropping just that row would
    // leave it at odds with the total.
    if (val == nullptr || !val->GetInt64(&x.Value)) return false;
    r.Rows.push_back(std::move(x));
  }
  const json::Value* total = v.Get("total");
  if (total == nullptr || !total->GetInt64(&r.Total)) return false;
  r.Metric = v.GetString("metric");
  r.Dimension = v.GetString("dimension");
  if (const json::Value* p = v.Get("provenance"); p != nullptr && p->is_object())
    for (const auto& [m, inner] : p->as_object())
      for (const auto& [rt, q] : inner.as_object()) r.Provenance[m][rt] = q.as_string();
  if (const json::Value* c = v.Get("coverage"); c != nullptr && c->is_array()) {
    for (const json::Value& e : c->as_array()) {
      SourceCoverage sc;
      sc.Source = e.GetString("source");
      int64_t n = 0;
      if (const json::Value* p = e.Get("parsed"); p && p->GetInt64(&n)) sc.Parsed = static_cast<int>(n);
      if (const json::Value* s = e.Get("skipped"); s && s->GetInt64(&n)) sc.Skipped = static_cast<int>(n);
      r.Coverage.push_back(std::move(sc));
    }
  }
  r.SourceScope = v.GetString("source_scope");
  r.IndexState = v.GetString("index_state");
  *out = std::move(r);
  return true;
}

// ---- durations ----

std::string FormatDuration(nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // The smallest int64 has no positive counterpart, so one is added before negating and put back
  // as unsigned: -5 becomes 4, then 5.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  const uint64_t sec = 1000000000ull;
  uint64_t h = u / (3600 * sec), rem = u % (3600 * sec);
  uint64_t m = rem / (60 * sec), s = (rem % (60 * sec)) / sec, frac = u % sec;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    // Padding to nine digits keeps each digit's place: 50000000 ns is "050000000", trimmed to
    // "05", so the result reads "0.05s".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are shown, minutes are too, even at zero: 3605 seconds is "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += secs + "s";
  return out;
}

// Adds up pairs of number and unit, so "1h30m" is 3600e9 + 1800e9 ns. One leading sign covers the
// whole sum. Units may come in any order and repeat.
zv::Result<nanoseconds> ParseDuration(std::string_view in) {
  auto bad = [&] { return Error::New(fmt::format("time: invalid duration {}", strutil::Quote(in))); };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "+0" and "-0" pass
  // as well.
  if (s == "0") return nanoseconds::zero();
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t int_end = i;
    size_t frac_start = i, frac_end = i;
    if (i < s.size() && s[i] == '.') {
      frac_start = ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      frac_end = i;
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" are read, ".s" is
    // refused.
    if (int_end == 0 && frac_end == frac_start) return bad();
    long double value = 0;
    for (size_t k = 0; k < int_end; ++k) value = value * 10 + (s[k] - '0');
    // Each fraction digit weighs a tenth of the one before it: ".25" is 2 * 0.1 + 5 * 0.01.
    long double scale = 0.1L;
    for (size_t k = frac_start; k < frac_end; ++k, scale /= 10) value += (s[k] - '0') * scale;
    // The unit runs to the next digit or point, so in "1h30m" it is "h" and the next round starts
    // at "30m".
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return unit.empty() ? Error::New(fmt::format("time: missing unit in duration {}", strutil::Quote(in)))
                             : Error::New(fmt::format("time: unknown unit {} in duration {}",
                                                      strutil::Quote(unit), strutil::Quote(in)));
    total += value * mult;
    // Tested after each pair, before the conversion to int64, whose range in nanoseconds ends at
    // about 292 years.
    if (total > 9.223372036854775807e18L) return bad();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return nanoseconds(neg ? -ns : ns);
}

}  // namespace zv::sessionstats
