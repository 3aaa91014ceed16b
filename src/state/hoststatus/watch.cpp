/*
 * Runs the host sampling loop and the file exchange around it. Watch takes the lock, clears an old
 * stop request, records its pid and then cycles: look for a stop request, sample, publish, notify,
 * check for idleness, sleep. Other processes meet the loop through its lock and files:
 * ReadSnapshot for the report, RunningPID for its state, Stop to end it. EncodeSnapshot and
 * ReportFromJSON are the two directions of the snapshot format and have to change together.
 */
#include "state/hoststatus/watch.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "state/hoststatus/collect.h"
#include "state/hoststatus/inbox.h"
#include "state/hoststatus/proctable.h"

namespace zv::hoststatus {

ZV_DEFINE_SENTINEL(ErrWatcherRunning, "a host watcher is already running")
ZV_DEFINE_SENTINEL(ErrNoWatcher, "no host watcher is running")

namespace {

using SysTime = std::chrono::system_clock::time_point;

// The result is dropped because the file may well be absent already.
void RemoveQuietly(const std::string& path) { (void)std::remove(path.c_str()); }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

Error Bad(std::string_view what) { return Errorf("host status: member {} has the wrong type", what); }

Result<std::string> Str(const json::Object& o, std::string_view key, bool required) {
  const json::Value* v = o.Find(key);
  // A null member is treated like a missing one. A present member of another type fails even when
  // it is optional.
  if (v == nullptr || v->is_null()) {
    if (required) return Bad(key);
    return std::string();
  }
  if (!v->is_string()) return Bad(key);
  return v->as_string();
}

Result<double> Num(const json::Object& o, std::string_view key) {
  double d = 0;
  const json::Value* v = o.Find(key);
  // Missing and null fail here as well; OptNum is the variant that accepts them.
  if (v == nullptr || !v->GetDouble(&d)) return Bad(key);
  return d;
}

Result<std::optional<double>> OptNum(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return std::optional<double>();
  double d = 0;
  if (!v->GetDouble(&d)) return Bad(key);
  return std::optional<double>(d);
}

// The pointer is borrowed from the parsed document, which must outlive its use; nullptr stands for
// a missing or null member. OptArr works the same way.
Result<const json::Object*> OptObj(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return static_cast<const json::Object*>(nullptr);
  if (!v->is_object()) return Bad(key);
  return &v->as_object();
}

Result<const json::Array*> OptArr(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return static_cast<const json::Array*>(nullptr);
  if (!v->is_array()) return Bad(key);
  return &v->as_array();
}

// The pid of a pid record; 0 when it is missing or not one.
int64_t ReadPIDRecord(const std::string& path) {
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) return 0;
  auto v = json::Decode(*text);
  if (!v.ok() || !v->is_object()) return 0;
  const json::Value* pid = v->Get("pid");
  int64_t n = 0;
  if (pid == nullptr || !pid->GetInt64(&n)) return 0;
  return n;
}

// Whether pid runs this executable with the arguments "host" "watch": the
// only process Stop may end, so a pid reused by anything else is spared.
bool IsOwnWatcher(int64_t pid) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Each failed lookup answers false, so in doubt Stop leaves the process running.
  if (ec) return false;
  auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec || exe != self) return false;
  auto cmdline = fsutil::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline.ok()) return false;
  // /proc separates the arguments with NUL bytes. The explicit length is needed because a view
  // built from "\0" alone would be empty.
  std::vector<std::string> args = strutil::Split(*cmdline, std::string_view("\0", 1));
  // Starting at 1 skips the program name. Writing the bound as i + 1 < size() avoids the unsigned
  // wraparound that size() - 1 would give for an empty list.
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "host" && args[i + 1] == "watch") return true;
  return false;
}

// Polls RunningPID every 100 ms until it is 0 or wait has passed.
bool WaitUnlocked(const Paths& paths, std::chrono::nanoseconds wait) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait. The
  // state is checked before the deadline, so a wait of zero still gets one check.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (RunningPID(paths) == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Works on its own copy of the report and sets the source and path before encoding, so the file
// carries them. A failed write only warns: the inbox is still updated, and the next successful
// cycle writes the snapshot again.
void Publish(Report report, SysTime now, const WatchOptions& o) {
  report.Source = "watcher";
  report.SnapshotPath = o.Paths.StatusFile;
  std::string data = EncodeSnapshot(report);
  if (Error err = fsutil::WriteFileAtomic(o.Paths.StatusFile, data, 0644)) {
    o.Out(fmt::format("warning: write {}: {}\n", o.Paths.StatusFile, err.Message()));
  }
  if (Error err = UpdateInbox(o.Paths.InboxDir, report, now)) {
    o.Out(fmt::format("warning: update inbox: {}\n", err.Message()));
  }
}

}  // namespace

Paths PathsIn(const std::string& dir) {
  Paths p;
  p.Dir = dir;
  p.LockFile = pathx::Join({dir, "watch.lock"});
  p.PIDFile = pathx::Join({dir, "watch.pid"});
  p.StatusFile = pathx::Join({dir, "status.json"});
  p.StopFile = pathx::Join({dir, "watch.stop"});
  p.InboxDir = pathx::Join({dir, "inbox"});
  return p;
}

Result<Paths> DefaultWatchPaths() {
  std::string home = env::ProductHome();
  if (home.empty()) {
    return Errorf("resolve Zolvane home (set ZOLVANE_HOME): {}", "the user's home folder is not known");
  }
  return PathsIn(pathx::Join({home, "host"}));
}

std::string EncodeSnapshot(const Report& report) {
  // ReadSnapshot compares this kind and takes the report from data; renaming either here alone
  // makes new snapshots read as absent.
  json::Object env{{"schema_version", 1}, {"kind", "host.status"}, {"data", ReportJSON(report)}};
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(env)), opts);
}

// Stops at the first bad member and returns its error, so a caller does not get a half-filled
// report. Members it does not ask for are ignored.
Result<Report> ReportFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("host status: not an object");
  const json::Object& o = v.as_object();
  Report r;
  // The verdict and the sampling time are the only top-level members that must be present;
  // ReadSnapshot needs the time to judge freshness. An empty string still passes here.
  ZV_ASSIGN_OR_RETURN(r.Verdict, Str(o, "verdict", true));
  ZV_ASSIGN_OR_RETURN(r.SampledAt, Str(o, "sampled_at", true));
  ZV_ASSIGN_OR_RETURN(r.Source, Str(o, "source", false));
  ZV_ASSIGN_OR_RETURN(r.OS, Str(o, "os", false));
  ZV_ASSIGN_OR_RETURN(r.SnapshotPath, Str(o, "snapshot_path", false));
  ZV_ASSIGN_OR_RETURN(r.IOScope, Str(o, "io_scope", false));
  ZV_ASSIGN_OR_RETURN(const json::Array* reasons, OptArr(o, "reasons"));
  if (reasons != nullptr) {
    for (const json::Value& s : *reasons) {
      if (!s.is_string()) return Bad("reasons");
      r.Reasons.push_back(s.as_string());
    }
  }
  ZV_ASSIGN_OR_RETURN(const json::Object* cpu, OptObj(o, "cpu"));
  if (cpu != nullptr) {
    CPUInfo c;
    ZV_ASSIGN_OR_RETURN(c.BusyPct, Num(*cpu, "busy_pct"));
    ZV_ASSIGN_OR_RETURN(double cores, Num(*cpu, "cores"));
    // The count arrives as a double, and the cast drops any fraction.
    c.Cores = static_cast<int>(cores);
    r.CPU = c;
  }
  ZV_ASSIGN_OR_RETURN(const json::Object* mem, OptObj(o, "memory"));
  if (mem != nullptr) {
    MemoryInfo m;
    ZV_ASSIGN_OR_RETURN(m.UsedPct, Num(*mem, "used_pct"));
    ZV_ASSIGN_OR_RETURN(m.AvailableGB, Num(*mem, "available_gb"));
    ZV_ASSIGN_OR_RETURN(m.TotalGB, Num(*mem, "total_gb"));
    r.Memory = m;
  }
  ZV_ASSIGN_OR_RETURN(const json::Object* disk, OptObj(o, "disk"));
  if (disk != nullptr) {
    DiskInfo d;
    ZV_ASSIGN_OR_RETURN(d.Device, Str(*disk, "device", false));
    ZV_ASSIGN_OR_RETURN(d.ActivePct, OptNum(*disk, "active_pct"));
    ZV_ASSIGN_OR_RETURN(d.LatencyMs, OptNum(*disk, "latency_ms"));
    ZV_ASSIGN_OR_RETURN(d.WriteMBs, OptNum(*disk, "write_mb_s"));
    ZV_ASSIGN_OR_RETURN(d.ReadMBs, OptNum(*disk, "read_mb_s"));
    ZV_ASSIGN_OR_RETURN(d.ThroughputMBs, OptNum(*disk, "throughput_mb_s"));
    ZV_ASSIGN_OR_RETURN(d.Scope, Str(*disk, "scope", false));
    r.Disk = d;
  }
  ZV_ASSIGN_OR_RETURN(const json::Array* space, OptArr(o, "space"));
  if (space != nullptr) {
    for (const json::Value& e : *space) {
      if (!e.is_object()) return Bad("space");
      SpaceInfo s;
      ZV_ASSIGN_OR_RETURN(s.Path, Str(e.as_object(), "path", true));
      ZV_ASSIGN_OR_RETURN(s.FreeGB, Num(e.as_object(), "free_gb"));
      ZV_ASSIGN_OR_RETURN(s.TotalGB, Num(e.as_object(), "total_gb"));
      const json::Value* low = e.Get("low");
      // Anything but a true boolean reads as false, so unlike the other members a wrong type here
      // does not fail the report.
      s.Low = low != nullptr && low->is_bool() && low->as_bool();
      r.Space.push_back(std::move(s));
    }
  }
  ZV_ASSIGN_OR_RETURN(const json::Array* top, OptArr(o, "top_io"));
  if (top != nullptr) {
    std::vector<ProcIO> list;
    for (const json::Value& e : *top) {
      if (!e.is_object()) return Bad("top_io");
      const json::Object& p = e.as_object();
      ProcIO io;
      ZV_ASSIGN_OR_RETURN(double pid, Num(p, "pid"));
      // A double holds whole numbers exactly up to 2^53, far beyond any pid.
      io.PID = static_cast<int64_t>(pid);
      ZV_ASSIGN_OR_RETURN(io.Name, Str(p, "name", true));
      ZV_ASSIGN_OR_RETURN(io.WriteMBs, Num(p, "write_mb_s"));
      ZV_ASSIGN_OR_RETURN(io.ReadMBs, Num(p, "read_mb_s"));
      ZV_ASSIGN_OR_RETURN(io.Cwd, Str(p, "cwd", false));
      ZV_ASSIGN_OR_RETURN(io.Worktree, Str(p, "worktree", false));
      ZV_ASSIGN_OR_RETURN(io.Runtime, Str(p, "runtime", false));
      list.push_back(std::move(io));
    }
    r.TopIO = std::move(list);
  }
  if (const json::Value* inbox = o.Find("inbox"); inbox != nullptr && !inbox->is_null()) {
    ZV_ASSIGN_OR_RETURN(InboxEntry e, InboxEntryFromJSON(*inbox));
    r.Inbox = std::move(e);
  }
  ZV_ASSIGN_OR_RETURN(const json::Array* caches, OptArr(o, "caches"));
  if (caches != nullptr) {
    for (const json::Value& e : *caches) {
      if (!e.is_object()) return Bad("caches");
      Cache c;
      ZV_ASSIGN_OR_RETURN(c.Name, Str(e.as_object(), "name", true));
      ZV_ASSIGN_OR_RETURN(c.Path, Str(e.as_object(), "path", false));
      ZV_ASSIGN_OR_RETURN(c.GB, Num(e.as_object(), "gb"));
      r.Caches.push_back(std::move(c));
    }
  }
  return r;
}

std::optional<Report> ReadSnapshot(const std::string& path, std::chrono::nanoseconds max_age,
                                   SysTime now) {
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  auto v = json::Decode(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const json::Value* kind = v->Get("kind");
  const json::Value* data = v->Get("data");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "host.status") return std::nullopt;
  if (data == nullptr || data->is_null()) return std::nullopt;
  auto report = ReportFromJSON(*data);
  if (!report.ok()) return std::nullopt;
  auto at = timefmt::ParseRFC3339(report->SampledAt);
  if (!at.ok()) return std::nullopt;
  // The limit applies to both sides of now and is inclusive: with 15 seconds, a sample from
  // 10:00:00 still counts at 10:00:15. One stamped slightly ahead is accepted too, while one
  // stamped far ahead would otherwise look fresh for a long time.
  if (now - *at > max_age || *at > now + max_age) return std::nullopt;
  // Both members are overwritten, so the caller sees the path actually read, whatever the file
  // says about itself.
  report->Source = "watcher";
  report->SnapshotPath = path;
  return std::move(report.value());
}

int64_t RunningPID(const Paths& paths) {
  // Probes by trying to take the lock without waiting. On success the probe itself holds it for a
  // moment, which is why Watch allows two seconds when it takes the lock: a passing probe need not
  // make a starting watcher give up.
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), paths.LockFile,
                                    std::chrono::nanoseconds(0));
  if (lock.ok()) {
    (void)lock->Unlock();
    return 0;
  }
  // Only a refusal because the lock is held means a watcher is running; any other failure counts
  // as none.
  if (!errors::Is(lock.error(), lockhome::ErrLocked())) return 0;
  int64_t pid = ReadPIDRecord(paths.PIDFile);
  // -1 also covers the moment when a new watcher has the lock but has not yet written its pid
  // record.
  return pid > 0 ? pid : -1;
}

Result<std::string> Watch(const ctx::Context& ctx, WatchOptions o) {
  // An idle limit of zero would end the loop after its first cycle, and an interval of zero would
  // leave it without a pause.
  if (o.Interval <= std::chrono::nanoseconds(0) || o.IdleExit <= std::chrono::nanoseconds(0)) {
    return Error::New("interval and idle exit must be positive");
  }
  if (!o.Out) o.Out = [](const std::string&) {};
  if (!o.Now) o.Now = [] { return std::chrono::system_clock::now(); };
  if (!o.AgentAlive) o.AgentAlive = [] { return AgentRuntimeAlive(); };
  if (!o.Sample) {
    // The interval is copied so that the stored function does not depend on the options object it
    // is kept in.
    const auto interval = o.Interval;
    o.Sample = [interval](const ctx::Context& c) {
      CollectOptions co;
      co.Samples = 1;
      co.Interval = interval;
      co.MinFreeGB = 25;
      co.TopIO = true;
      return Collect(c, co);
    };
  }

  // Declared at function level so that it lives until Watch returns. Locals are destroyed in
  // reverse order, so the pid file is removed before this object goes; the other way round, the
  // removal could hit the record of a successor that has just taken the lock.
  lockhome::Lock lock;
  auto got = lockhome::AcquirePath(ctx, o.Paths.LockFile, std::chrono::seconds(2));
  if (got.ok()) {
    lock = std::move(got.value());
  } else if (errors::Is(got.error(), lockhome::ErrLocked())) {
    return ErrWatcherRunning();
  } else if (errors::Is(got.error(), lockhome::ErrUnsupported())) {
    o.Out(fmt::format("warning: {} cannot be locked; a second watcher would not be detected\n",
                      o.Paths.LockFile));
  } else {
    return Errorf("lock {}: {}", o.Paths.LockFile, got.error());
  }

  // A request left from an earlier run would end the loop in its first cycle. It is cleared only
  // after the lock attempt, so a start refused because a watcher is running does not wipe a
  // request meant for that watcher.
  RemoveQuietly(o.Paths.StopFile);
  json::Object record{{"pid", static_cast<long long>(::getpid())},
                      {"started_at", FormatSampledAt(o.Now())}};
  if (Error err = fsutil::WriteFileAtomic(o.Paths.PIDFile, json::Compact(json::Value(std::move(record))),
                                          0644)) {
    return Errorf("write {}: {}", o.Paths.PIDFile, err);
  }
  // The destructor removes the pid file on each way out below, whether stopped, idle or canceled.
  struct Cleanup {
    const std::string& PIDFile;
    ~Cleanup() { RemoveQuietly(PIDFile); }
  } cleanup{o.Paths.PIDFile};

  // Idle time counts from the start, so a watcher launched before any agent still gets the full
  // idle limit.
  SysTime last_alive = o.Now();
  auto log = [&](const std::string& line) { o.Out(line + "\n"); };
  while (!ctx.Done()) {
    if (Exists(o.Paths.StopFile)) {
      // The request is used up here, so that the file's absence again means nobody is asking. The
      // check comes once per cycle, so a caller of Stop may wait for a whole sample and sleep.
      RemoveQuietly(o.Paths.StopFile);
      return std::string("stopped");
    }
    const auto cycle_start = std::chrono::steady_clock::now();
    auto report = o.Sample(ctx);
    if (!report.ok()) {
      // A sample that fails because of cancellation ends the loop without a warning; other
      // failures are reported and the loop goes on.
      if (ctx.Done()) break;
      o.Out(fmt::format("warning: sampling failed: {}\n", report.error().Message()));
    } else {
      const SysTime now = o.Now();
      Publish(*report, now, o);
      if (o.Notifier != nullptr) o.Notifier->Notify(ctx, *report, now, log);
    }
    auto alive = o.AgentAlive();
    // A failed check counts as alive, so only a definite no lets the idle time grow. With a limit
    // of 10 minutes and the last sign of life at 12:00, the loop ends at the first check from
    // 12:10 on.
    if (!alive.ok() || *alive) last_alive = o.Now();
    if (o.Now() - last_alive >= o.IdleExit) return std::string("idle");
    const auto spent = std::chrono::steady_clock::now() - cycle_start;
    // Only the rest of the interval is slept: with 5 seconds and 2 spent, 3 remain. After an
    // overlong cycle the next one starts at once, and missed cycles are not made up.
    if (spent < o.Interval) {
      if (ctx.SleepFor(o.Interval - spent)) break;
    }
  }
  return std::string("canceled");
}

StopResult Stop(std::chrono::nanoseconds wait, const Paths& paths) {
  StopResult r;
  r.PID = RunningPID(paths);
  if (r.PID == 0) {
    // Nobody holds the lock, so a pid record still lying here is a leftover.
    RemoveQuietly(paths.PIDFile);
    r.Err = ErrNoWatcher();
    return r;
  }
  if (Error err = fsutil::MkdirAll(paths.Dir, 0750)) {
    r.Err = err;
    return r;
  }
  // The pid is written as content, but Watch acts on the mere existence of the file.
  if (Error err = fsutil::WriteFileAtomic(paths.StopFile, std::to_string(r.PID), 0600)) {
    r.Err = Errorf("write stop request {}: {}", paths.StopFile, err);
    return r;
  }
  // A watcher that obeys has removed both the request and its pid file itself, so nothing is left
  // to clean.
  if (WaitUnlocked(paths, wait)) return r;
  // The pid is read again right before the signal, so a watcher that has since exited or been
  // replaced is spared. The test for a positive pid matters because kill with -1 would signal
  // every process the user may signal.
  if (r.PID > 0 && RunningPID(paths) == r.PID && IsOwnWatcher(r.PID)) {
    ::kill(static_cast<pid_t>(r.PID), SIGKILL);
    if (WaitUnlocked(paths, std::chrono::seconds(5))) {
      // SIGKILL lets no destructor run, so the files the watcher would have removed are removed
      // here.
      RemoveQuietly(paths.StopFile);
      RemoveQuietly(paths.PIDFile);
      return r;
    }
  }
  // On this path the stop request stays in place, so a slow watcher still ends when it next looks.
  const std::string within = timefmt::FormatDuration(wait);
  r.Err = r.PID == -1
              ? Errorf("host watcher (pid not recorded) did not exit within {}", within)
              : Errorf("host watcher (pid {}) did not exit within {}", r.PID, within);
  return r;
}

std::string WorktreeRoot(const std::string& dir) {
  auto abs = pathx::Abs(dir);
  if (!abs.ok()) return "";
  return std::string(strutil::TrimSpace(GitRoot(*abs, Exists)));
}

}  // namespace zv::hoststatus
