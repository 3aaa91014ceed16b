/*
 * Holds the arithmetic of the host report and its conversion to JSON. Readings pass through
 * Median, Round and NewMemory into plain records, which ReportJSON writes out. A notice goes out
 * through InboxEntryJSON, alone or nested in a report, and comes back through InboxEntryFromJSON,
 * so those two must agree on member names and types. The functions share no state.
 */
#include "state/hoststatus/report.h"

#include <algorithm>
#include <cmath>

#include "base/timefmt/timefmt.h"

namespace zv::hoststatus {

// Unrecognised text falls through to 0 like "go", so a new verdict word ranks lowest until it is
// added here.
int Severity(std::string_view verdict) {
  if (verdict == kHold) return 4;
  if (verdict == kClean) return 3;
  if (verdict == kUnknown) return 2;
  if (verdict == kThrottle) return 1;
  return 0;
}

MemoryInfo NewMemory(uint64_t total, uint64_t available) {
  // Without this, an available count above the total would wrap in the unsigned subtraction below.
  available = std::min(available, total);
  constexpr double kGB = 1024.0 * 1024.0 * 1024.0;
  MemoryInfo m;
  // With 16 GB in total and 4 GB available, this gives 75.0 percent used. The division is why
  // total must not be zero.
  m.UsedPct = Round(1, static_cast<double>(total - available) / static_cast<double>(total) * 100);
  m.AvailableGB = Round(1, static_cast<double>(available) / kGB);
  m.TotalGB = Round(1, static_cast<double>(total) / kGB);
  return m;
}

// Scales, rounds and scales back: Round(1, 2.25) goes through 22.5 and 23 to 2.3, and -2.25 gives
// -2.3.
double Round(int digits, double x) {
  const double scale = std::pow(10.0, digits);
  return std::round(x * scale) / scale;
}

std::optional<double> Median(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  std::vector<double> v = values;
  std::sort(v.begin(), v.end());
  // For 1, 4, 9 the index 3 / 2 = 1 picks 4. For 1, 4, 9, 10 the items at 1 and 2 give 6.5.
  const size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2;
}

Error SleepCtx(const ctx::Context& ctx, std::chrono::nanoseconds d) {
  // An already ended context returns its error before any wait is started.
  if (ctx.Done()) return ctx.Err();
  return ctx.SleepFor(d);
}

std::string FormatSampledAt(std::chrono::system_clock::time_point t) {
  // Flooring leaves no fraction to write and always goes to the earlier second, even for times
  // before 1970.
  return timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(t));
}

void RawSample::Miss(std::string_view metric, const Error& err) {
  // try_emplace leaves an existing entry alone, which is what keeps the first failure.
  Missing.try_emplace(std::string(metric), err.Message());
}

namespace {

// An absent figure becomes null, so the member stays present and readers can tell "not measured"
// from 0.
json::Value Opt(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

// Appending after the fixed members keeps the member order stable whether or not io_scope is
// there.
json::Value InboxEntryJSON(const InboxEntry& e) {
  json::Array procs;
  for (const InboxProcess& p : e.Processes) {
    procs.push_back(json::Object{{"pid", p.PID},
                                 {"name", p.Name},
                                 {"write_mb_s", p.WriteMBs},
                                 {"read_mb_s", p.ReadMBs}});
  }
  json::Object o{{"worktree", e.Worktree},
                 {"verdict", e.Verdict},
                 {"sampled_at", e.SampledAt},
                 {"processes", std::move(procs)}};
  if (!e.IOScope.empty()) o.Append("io_scope", e.IOScope);
  o.Append("action", e.Action);
  o.Append("severity", e.Severity);
  return o;
}

// Absence takes two forms. Main metrics such as cpu, memory, disk and top_io are written as null,
// while extras such as snapshot_path, inbox and caches are left out. Readers may rely on the
// former being present.
json::Value ReportJSON(const Report& r) {
  json::Array reasons;
  for (const std::string& s : r.Reasons) reasons.emplace_back(s);
  json::Object o{{"verdict", r.Verdict},
                 {"reasons", std::move(reasons)},
                 {"sampled_at", r.SampledAt},
                 {"source", r.Source},
                 {"os", r.OS}};
  if (!r.SnapshotPath.empty()) o.Append("snapshot_path", r.SnapshotPath);
  if (r.CPU) {
    o.Append("cpu", json::Object{{"busy_pct", r.CPU->BusyPct}, {"cores", r.CPU->Cores}});
  } else {
    o.Append("cpu", nullptr);
  }
  if (r.Memory) {
    o.Append("memory", json::Object{{"used_pct", r.Memory->UsedPct},
                                    {"available_gb", r.Memory->AvailableGB},
                                    {"total_gb", r.Memory->TotalGB}});
  } else {
    o.Append("memory", nullptr);
  }
  if (r.Disk) {
    json::Object d{{"device", r.Disk->Device},
                   {"active_pct", Opt(r.Disk->ActivePct)},
                   {"latency_ms", Opt(r.Disk->LatencyMs)},
                   {"write_mb_s", Opt(r.Disk->WriteMBs)},
                   {"read_mb_s", Opt(r.Disk->ReadMBs)}};
    if (r.Disk->ThroughputMBs) d.Append("throughput_mb_s", *r.Disk->ThroughputMBs);
    d.Append("scope", r.Disk->Scope);
    o.Append("disk", std::move(d));
  } else {
    o.Append("disk", nullptr);
  }
  json::Array space;
  for (const SpaceInfo& s : r.Space) {
    space.push_back(json::Object{
        {"path", s.Path}, {"free_gb", s.FreeGB}, {"total_gb", s.TotalGB}, {"low", s.Low}});
  }
  o.Append("space", std::move(space));
  // An empty list is written as [] and means that no process moved a byte; null means that there
  // is no list.
  if (r.TopIO) {
    json::Array top;
    for (const ProcIO& p : *r.TopIO) {
      json::Object e{{"pid", p.PID},
                     {"name", p.Name},
                     {"write_mb_s", p.WriteMBs},
                     {"read_mb_s", p.ReadMBs}};
      if (!p.Cwd.empty()) e.Append("cwd", p.Cwd);
      if (!p.Worktree.empty()) e.Append("worktree", p.Worktree);
      e.Append("runtime", p.Runtime);
      top.push_back(std::move(e));
    }
    o.Append("top_io", std::move(top));
  } else {
    o.Append("top_io", nullptr);
  }
  if (!r.IOScope.empty()) o.Append("io_scope", r.IOScope);
  if (r.Inbox) o.Append("inbox", InboxEntryJSON(*r.Inbox));
  if (!r.Caches.empty()) {
    json::Array caches;
    for (const Cache& c : r.Caches) {
      caches.push_back(json::Object{{"name", c.Name}, {"path", c.Path}, {"gb", c.GB}});
    }
    o.Append("caches", std::move(caches));
  }
  return o;
}

namespace {

// Also used for a missing member, so the message does not distinguish the two cases.
Error WrongType(std::string_view key) {
  return Errorf("inbox entry: member {} has the wrong type", key);
}

Result<std::string> Text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || !v->is_string()) return WrongType(key);
  return v->as_string();
}

}  // namespace

// Checks members one by one and returns at the first bad one, so a partly filled entry never
// reaches the caller. Members it does not know are ignored.
Result<InboxEntry> InboxEntryFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("inbox entry: not an object");
  const json::Object& o = v.as_object();
  InboxEntry e;
  ZV_ASSIGN_OR_RETURN(e.Worktree, Text(o, "worktree"));
  ZV_ASSIGN_OR_RETURN(e.Verdict, Text(o, "verdict"));
  ZV_ASSIGN_OR_RETURN(e.SampledAt, Text(o, "sampled_at"));
  ZV_ASSIGN_OR_RETURN(e.Action, Text(o, "action"));
  // The only optional member, matching InboxEntryJSON, which omits it when empty. If present, it
  // must still be a string.
  if (const json::Value* s = o.Find("io_scope")) {
    if (!s->is_string()) return WrongType("io_scope");
    e.IOScope = s->as_string();
  }
  const json::Value* sev = o.Find("severity");
  int64_t severity = 0;
  if (sev == nullptr || !sev->GetInt64(&severity)) return WrongType("severity");
  e.Severity = static_cast<int>(severity);
  const json::Value* procs = o.Find("processes");
  // The array must be there but may be empty, which gives a notice without processes.
  if (procs == nullptr || !procs->is_array()) return WrongType("processes");
  for (const json::Value& p : procs->as_array()) {
    // Checked before the lookups below; one bad process rejects the whole notice instead of being
    // skipped.
    if (!p.is_object()) return WrongType("processes");
    InboxProcess ip;
    const json::Value* pid = p.Get("pid");
    if (pid == nullptr || !pid->GetInt64(&ip.PID)) return WrongType("pid");
    const json::Value* name = p.Get("name");
    if (name == nullptr || !name->is_string()) return WrongType("name");
    ip.Name = name->as_string();
    const json::Value* w = p.Get("write_mb_s");
    const json::Value* rd = p.Get("read_mb_s");
    if (w == nullptr || !w->GetDouble(&ip.WriteMBs)) return WrongType("write_mb_s");
    if (rd == nullptr || !rd->GetDouble(&ip.ReadMBs)) return WrongType("read_mb_s");
    e.Processes.push_back(std::move(ip));
  }
  return e;
}

}  // namespace zv::hoststatus
