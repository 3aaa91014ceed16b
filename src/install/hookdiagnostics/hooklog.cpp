/*
 * Reads the end of a hook log, one JSON object per line, and reports recent entries with
 * statistics. Read resolves the path from the options, takes a bounded tail of the file, and
 * parses it line by line, feeding each valid entry to the summary, to the totals of its hook and
 * to the entry list. Sorting and the entry limit come last, so the counts cover every parsed line
 * of the tail and not just the entries returned. Bad lines are counted and skipped, while a
 * missing file gives an empty result instead of an error.
 */
#include "install/hookdiagnostics/hooklog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"

namespace zv::hookdiagnostics {

namespace {

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

// A point in time for ordering entries. The stamps themselves are not compared as text, because
// fractions and zone offsets can make text order differ from time order.
struct Instant {
  int64_t sec = 0;
  int32_t nsec = 0;
  bool operator<(const Instant& o) const { return sec != o.sec ? sec < o.sec : nsec < o.nsec; }
};

struct ParsedEntry {
  Entry entry;
  Instant at;
};

// The running totals of one hook. lastAt is the parsed form of stat.LastRunAt and means something
// only once that is set. Durations are all kept because the percentile needs the whole set.
struct HookStatAccumulator {
  HookStat stat;
  Instant lastAt;
  std::vector<double> durations;
};

// Zero and negative limits mean the default, and larger ones are cut: 0 gives 50, 120 stays, 500
// gives 200.
int NormalizeLimit(int limit) {
  if (limit <= 0) return kDefaultLimit;
  return std::min(limit, kMaxLimit);
}

HookLogSummary EmptySummary() { return HookLogSummary{}; }

Error OSError(const char* op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Resolved location of the log.
struct Location {
  std::string scope;
  std::optional<std::string> project_id;
  std::string path;
};

// An explicit option wins over the environment variable, which wins over the folder under the home
// directory. The home directory is looked up only when both others are empty, so its absence
// matters only then.
Result<std::string> ResolvePluginRoot(const HookLogOptions& opts) {
  if (!opts.PluginRoot.empty()) return opts.PluginRoot;
  if (std::string dir = env::Get("ZOLVANE_PLUGIN_DIR"); !dir.empty()) return dir;
  const std::string home = env::UserHome();
  if (home.empty())
    return Errorf("hook diagnostics: resolve plugin root: {}", Error::New("$HOME is not defined"));
  return pathx::Join({home, ".claude", "plugins"});
}

Result<Location> ResolveLogPath(const HookLogOptions& opts) {
  Location loc;
  loc.scope = opts.Scope.empty() ? kScopeGlobal : opts.Scope;
  bool project = loc.scope == kScopeProject;
  // A given path replaces the derived one, so the project directory is not needed. Project scope
  // still requires the ID, because the result reports it.
  if (!opts.LogPath.empty()) {
    if (project && opts.ProjectID.empty()) return ErrProjectIDRequired();
    loc.path = pathx::Clean(opts.LogPath);
    if (project) loc.project_id = opts.ProjectID;
    return loc;
  }
  if (loc.scope == kScopeGlobal) {
    ZV_ASSIGN_OR_RETURN(std::string root, ResolvePluginRoot(opts));
    loc.path =
        pathx::Join({root, std::string("zv-") + kGlobalHooksKit, "hooks", ".logs", kLogFileName});
    return loc;
  }
  if (project) {
    if (opts.ProjectID.empty()) return ErrProjectIDRequired();
    if (opts.ProjectDir.empty()) return ErrProjectDirRequired();
    loc.project_id = opts.ProjectID;
    loc.path = pathx::Join({opts.ProjectDir, ".claude", "hooks", ".logs", kLogFileName});
    return loc;
  }
  return Errorf("{} {}", ErrInvalidScope(), strutil::Quote(loc.scope));
}

struct Tail {
  std::vector<std::string> lines;
  bool truncated = false;
};

// The last lines of the file's last kTailBytes. Sets *missing when the file
// does not exist.
Result<Tail> ReadTailLines(const std::string& path, bool* missing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A log that does not exist is reported through the flag, so the caller can tell it from an
    // open that failed for another reason.
    if (err == ENOENT) {
      *missing = true;
      return Tail{};
    }
    return OSError("open", path, err);
  }
  // Closes the descriptor on every return below, the error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OSError("stat", path, errno);
  // Opening a directory read-only succeeds on POSIX systems, so it is refused here by its type.
  if (S_ISDIR(st.st_mode)) return OSError("read", path, EISDIR);
  int64_t size = st.st_size;
  int64_t start = size > kTailBytes ? size - kTailBytes : 0;
  // Read what was there when the size was taken; lines appended meanwhile
  // belong to the next read.
  std::string data;
  data.resize(static_cast<size_t>(std::max<int64_t>(size - start, 0)));
  size_t got = 0;
  while (got < data.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on from the offset reached.
    // An interrupted call is repeated, and a zero means the file has become shorter than its
    // recorded size; the resize below then drops the unfilled end.
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  std::string_view view(data);
  // A start beyond zero may fall in the middle of a line, whose remainder would not parse, so
  // everything up to and including the first line feed is dropped.
  if (start > 0) {
    size_t lf = view.find('\n');
    if (lf != std::string_view::npos) view.remove_prefix(lf + 1);
  }
  // A full window without a line feed holds no line end to split at, so it is an error and not one
  // oversized entry.
  if (view.size() >= static_cast<size_t>(kTailBytes) && view.find('\n') == std::string_view::npos)
    return Error::New(fmt::format("read {}: line longer than {} bytes", path, kTailBytes));
  Tail tail;
  std::deque<std::string_view> kept;
  size_t found = 0;
  while (!view.empty()) {
    size_t lf = view.find('\n');
    std::string_view line = view.substr(0, lf);
    // The last line may lack its line feed; the rest of the view is then consumed, which ends the
    // loop. A file that ends in a line feed gives no extra empty line.
    view.remove_prefix(lf == std::string_view::npos ? view.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    found++;
    kept.push_back(line);
    // Dropping from the front keeps only the newest lines. The deque holds views into data, which
    // are copied into strings before data goes out of scope.
    if (kept.size() > kTailLines) kept.pop_front();
  }
  tail.lines.assign(kept.begin(), kept.end());
  // found counts every line in the window, including those dropped from the deque, so either limit
  // marks the result as cut.
  tail.truncated = size > kTailBytes || found > kTailLines;
  return tail;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A string member: null leaves it as it was, any other type is invalid.
bool TakeString(const json::Value& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *out = v.as_string();
  return true;
}

// Fills a local entry and writes to out only at the end, so a rejected line leaves out unchanged.
// Keys match without regard to ASCII case, so "Status" and "status" feed the same field and the
// one visited later wins. Unknown keys are ignored, but a known key of the wrong type rejects the
// whole line.
bool ParseLine(std::string_view line, ParsedEntry* out) {
  auto v = json::Decode(line);
  if (!v.ok() || !v->is_object()) return false;
  Entry e;
  struct Field {
    const char* key;
    std::string* str;
  };
  Field strings[] = {{"ts", &e.Ts},         {"hook", &e.Hook},     {"event", &e.Event},
                     {"tool", &e.Tool},     {"target", &e.Target}, {"note", &e.Note},
                     {"status", &e.Status}, {"error", &e.Error}};
  for (const auto& [key, value] : v->as_object()) {
    bool matched = false;
    for (const auto& f : strings) {
      if (!EqualFoldASCII(key, f.key)) continue;
      matched = true;
      if (!TakeString(value, f.str)) return false;
    }
    if (matched) continue;
    if (EqualFoldASCII(key, "dur")) {
      if (value.is_null()) continue;
      double d = 0;
      if (!value.is_number() || !value.GetDouble(&d) || !std::isfinite(d)) return false;
      e.Dur = d;
    } else if (EqualFoldASCII(key, "exit")) {
      if (value.is_null()) continue;
      int64_t x = 0;
      const std::string& lit = value.number_text();
      // The literal itself is examined, so "3.0" and "1e2" are refused as exit codes although
      // their values are whole.
      if (!value.is_number() || lit.find_first_of(".eE") != std::string::npos ||
          !value.GetInt64(&x))
        return false;
      e.Exit = x;
    }
  }
  // A null leaves a string empty, so a required member that is null fails here just like a missing
  // one.
  if (e.Ts.empty() || e.Hook.empty() || e.Status.empty()) return false;
  // Hook log stamps are written with upper-case "T" and "Z"; a line in
  // another case counts as not an entry.
  auto at = timefmt::ParseRFC3339Fields(e.Ts, {.upper_case_only = true});
  if (!at.ok()) return false;
  out->at.sec = at->UnixSeconds();
  out->at.nsec = at->nanos;
  out->entry = std::move(e);
  return true;
}

void UpdateSummary(HookLogSummary* s, Instant* last_at, const ParsedEntry& p) {
  s->Total++;
  s->StatusCounts[p.entry.Status]++;
  s->HookCounts[p.entry.Hook]++;
  if (!p.entry.Tool.empty()) s->ToolCounts[p.entry.Tool]++;
  // last_at is compared only after LastEventAt has been set. The comparison is strict, so among
  // equal instants the entry read first stays.
  if (!s->LastEventAt || *last_at < p.at) {
    s->LastEventAt = p.entry.Ts;
    *last_at = p.at;
  }
}

void UpdateHookStats(std::map<std::string, HookStatAccumulator>* stats, const ParsedEntry& p) {
  // The first entry of a hook creates its accumulator here.
  HookStatAccumulator& acc = (*stats)[p.entry.Hook];
  HookStat& s = acc.stat;
  s.Hook = p.entry.Hook;
  s.Total++;
  const std::string& st = p.entry.Status;
  if (st == "ok") s.Success++;
  if (st == "warn") s.Warn++;
  if (st == "block") s.Block++;
  // A crash counts as an error. A status outside the five names raises only Total, so the four
  // counters can add up to less than it.
  if (st == "error" || st == "crash") s.Error++;
  if (!s.LastRunAt || acc.lastAt < p.at) {
    s.LastRunAt = p.entry.Ts;
    s.LastStatus = st;
    acc.lastAt = p.at;
  }
  // A duration of zero still counts, since the test is whether one was given.
  if (p.entry.Dur) {
    s.DurationCount++;
    acc.durations.push_back(*p.entry.Dur);
  }
}

// Needs at least one value, as it divides by the count; FinalizeHookStats calls it only for hooks
// with durations.
double Avg(const std::vector<double>& d) {
  double sum = 0;
  for (double x : d) sum += x;
  return sum / static_cast<double>(d.size());
}

// Nearest-rank 95th percentile.
double P95(std::vector<double> d) {
  std::sort(d.begin(), d.end());
  // The rank is turned into an index from zero: ten values give ceil(9.5) - 1 = 9, the largest,
  // and thirty give ceil(28.5) - 1 = 28, the 29th smallest.
  double rank = std::ceil(0.95 * static_cast<double>(d.size())) - 1;
  size_t idx = rank < 0 ? 0 : std::min(static_cast<size_t>(rank), d.size() - 1);
  return d[idx];
}

// Moves each HookStat out of the map, so the accumulators are used up and this can run only once,
// after the last entry.
std::vector<HookStat> FinalizeHookStats(std::map<std::string, HookStatAccumulator>& stats) {
  std::vector<HookStat> out;
  for (auto& [name, acc] : stats) {  // std::map: byte order of names
    if (!acc.durations.empty()) {
      acc.stat.AvgDur = Avg(acc.durations);
      acc.stat.P95Dur = P95(acc.durations);
    }
    out.push_back(std::move(acc.stat));
  }
  return out;
}

}  // namespace

// The error is built on the first call, and later calls return a reference to the same object, as
// with the two functions below.
const Error& ErrInvalidScope() {
  static const Error e = Error::Sentinel("hook diagnostics: invalid scope");
  return e;
}
const Error& ErrProjectIDRequired() {
  static const Error e =
      Error::Sentinel("hook diagnostics: projectId is required for project scope");
  return e;
}
const Error& ErrProjectDirRequired() {
  static const Error e =
      Error::Sentinel("hook diagnostics: project directory is required for project scope");
  return e;
}

Result<HookLogResult> Read(const ctx::Context& ctx, const HookLogOptions& opts) {
  ZV_ASSIGN_OR_RETURN(Location loc, ResolveLogPath(opts));
  if (Error e = ctx.Err()) return e;
  HookLogResult result;
  result.Scope = loc.scope;
  result.ProjectID = loc.project_id;
  result.Path = loc.path;
  bool missing = false;
  auto tail = ReadTailLines(loc.path, &missing);
  if (!tail.ok()) return Errorf("hook diagnostics: read log: {}", tail.error());
  if (missing) {
    result.Summary = EmptySummary();
    return result;
  }
  result.Exists = true;
  HookLogSummary& summary = result.Summary;
  summary.Truncated = tail->truncated;
  std::vector<ParsedEntry> entries;
  std::map<std::string, HookStatAccumulator> stats;
  Instant last_at;
  for (const auto& line : tail->lines) {
    // Checked for each line, so a cancelled request stops without working through the rest of the
    // tail.
    if (Error e = ctx.Err()) return e;
    // Blank lines are passed over before the count, so they are neither inspected lines nor parse
    // errors.
    if (strutil::TrimSpace(line).empty()) continue;
    summary.InspectedLines++;
    ParsedEntry p;
    if (!ParseLine(line, &p)) {
      summary.ParseErrors++;
      continue;
    }
    UpdateSummary(&summary, &last_at, p);
    UpdateHookStats(&stats, p);
    // The move empties p, so it must follow both updates that read from it.
    entries.push_back(std::move(p));
  }
  // Newest first. The sort is stable, so entries with the same instant stay in file order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ParsedEntry& a, const ParsedEntry& b) { return b.at < a.at; });
  size_t limit = static_cast<size_t>(NormalizeLimit(opts.Limit));
  for (size_t i = 0; i < entries.size() && i < limit; i++)
    result.Entries.push_back(std::move(entries[i].entry));
  summary.HookStats = FinalizeHookStats(stats);
  return result;
}

}  // namespace zv::hookdiagnostics
