/*
 * Drives one agent run and boils it down to a RunResult. Run sets the deadline, writes the opening
 * line or events, lets Pump relay until the adapter closes its queue, and only then asks the
 * contexts whether the run was interrupted or timed out. In JSON mode the events go to stdout
 * through one EventWriter, closed by an `end` event; in text modes the status lines go to stderr.
 */
#include "commands/runcmd/stream.h"

#include <fmt/format.h>

#include <ctime>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"

namespace zv::runcmd {

ZV_DEFINE_SENTINEL(ErrTimeoutExceeded, "run: timeout exceeded")

std::string EventTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 needs a borrow: -1 ms gives secs 0 and
  // frac -1, corrected to -1 and 999, which prints as 23:59:59.999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string EncodeEvent(const Event& e) {
  json::Object o;
  // Agent output can hold bytes that are not UTF-8, which JSON text cannot carry, so values are
  // made valid before encoding.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o.Set(key, strutil::ToValidUTF8(v));
  };
  o.Set("schema", e.Schema);
  o.Set("event", e.Type);
  o.Set("ts", e.Timestamp);
  text("stream", e.Stream);
  text("data", e.Data);
  text("skill", e.Skill);
  text("kit", e.Kit);
  text("adapter", e.Adapter);
  // A zero code is left out, so an `end` event without `exit_code` means success.
  if (e.ExitCode != 0) o.Set("exit_code", e.ExitCode);
  if (e.Interrupted) o.Set("interrupted", true);
  if (e.Timeout) o.Set("timeout", true);
  text("error", e.Error);
  text("status", e.Status);
  return json::Encode(json::Value(std::move(o)));
}

EventWriter::EventWriter(io::Writer& out, Clock clock) : out_(out), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void EventWriter::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = std::move(clock);
}

zv::Error EventWriter::Emit(Event e) {
  // The lock spans clock and write, so lines do not mix and timestamps are taken in the order the
  // lines are written.
  std::lock_guard<std::mutex> lock(mu_);
  if (e.Schema.empty()) e.Schema = "v1";
  if (e.Timestamp.empty()) e.Timestamp = EventTimestamp(clock_());
  return out_.Write(EncodeEvent(e) + "\n");
}

namespace {

void Status(const RunOptions& o, const std::string& line) {
  if (o.Mode != render::Mode::JSON && !o.Quiet) (void)o.Stderr->Write(line + "\n");
}

// Relays the adapter's events in order until it closes the queue; returns
// the exit code of the last "done".
int Pump(const framework::EventReceiver& events, const RunOptions& o, EventWriter* json) {
  int code = 0;
  // Ends only when the queue is closed, so an adapter has to close it after cancellation too or
  // Run never returns. Write errors are ignored to keep draining.
  while (auto ev = events.Receive()) {
    if (ev->Kind == "stdout" || ev->Kind == "stderr") {
      if (json) {
        (void)json->Emit({.Type = "chunk", .Stream = ev->Stream, .Data = ev->Data});
      } else {
        (void)(ev->Stream == "stderr" ? o.Stderr : o.Stdout)->Write(ev->Data);
      }
    } else if (ev->Kind == "error") {
      if (json) {
        (void)json->Emit({.Type = "error", .Error = ev->Data});
      } else {
        (void)o.Stderr->Write("[X] " + ev->Data + "\n");
      }
    } else if (ev->Kind == "done") {
      code = ev->ExitCode;
    }
  }
  return code;
}

}  // namespace

RunResult Run(const ctx::Context& parent, framework::AgentAdapter& adapter, const RunOptions& o) {
  if (!o.Stdout || !o.Stderr) return {1, false, false, Error::New("run: Stdout and Stderr are required")};
  // The no-op cancel gives Release something to call when there is no time limit.
  ctx::Cancellable limited{parent, [] {}};
  if (o.Timeout.count() > 0) limited = ctx::WithTimeout(parent, o.Timeout);
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{limited.cancel};
  const ctx::Context& ctx = limited.ctx;
  Status(o, fmt::format("[i] running {}/{} via {}", o.Kit, o.Skill, o.Adapter));
  std::optional<EventWriter> json;
  if (o.Mode == render::Mode::JSON) {
    json.emplace(*o.Stdout, o.Now);
    (void)json->Emit({.Type = "start", .Skill = o.Skill, .Kit = o.Kit, .Adapter = o.Adapter});
    if (!o.EnvStatus.empty())
      (void)json->Emit({.Type = "env_activate", .Skill = o.Skill, .Kit = o.Kit, .Status = o.EnvStatus});
  }
  auto events = adapter.Stream(ctx, o.Request);
  // JSON readers still get an `error` and an `end` event when the agent cannot be started.
  if (!events.ok()) {
    int code = o.MapExitCode ? o.MapExitCode(events.error()) : 1;
    if (json) {
      (void)json->Emit({.Type = "error", .Error = events.error().Message()});
      (void)json->Emit({.Type = "end", .ExitCode = code});
    }
    return {code, false, false, events.error()};
  }
  int done = Pump(*events, o, json ? &*json : nullptr);
  RunResult r;
  Error cause = ctx.Err();
  // The caller's own cancellation is an interrupt even when our deadline
  // passed too.
  if (parent.Done()) {
    // A deadline set by the caller counts as a timeout; only another kind of cancellation is an
    // interrupt.
    r.Interrupted = !errors::Is(parent.Err(), errors::ErrDeadlineExceeded());
    r.TimedOut = !r.Interrupted;
  } else if (cause) {
    r.TimedOut = true;
  }
  // The agent's own code counts only if neither happened: an agent that reports 0 after an
  // interrupt still gives 3.
  r.ExitCode = r.Interrupted ? 3 : r.TimedOut ? 1 : done;
  if (json)
    (void)json->Emit({.Type = "end", .ExitCode = r.ExitCode, .Interrupted = r.Interrupted,
                      .Timeout = r.TimedOut});
  if (r.Interrupted) {
    Status(o, "[!] interrupted");
  } else if (r.TimedOut) {
    Status(o, "[!] timeout exceeded (" + timefmt::FormatDuration(o.Timeout) + ")");
  } else if (r.ExitCode != 0) {
    Status(o, fmt::format("[X] exited with code {}", r.ExitCode));
  } else {
    Status(o, "[OK] done");
  }
  return r;
}

}  // namespace zv::runcmd
