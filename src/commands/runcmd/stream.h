// One agent run of `zv run`: starts the adapter's stream with the prepared
// prompt and environment, applies the time limit, relays the agent's output
// as text or as line-delimited JSON events, and reduces the outcome to an
// exit code (3 interrupted, 1 timed out, else the agent's own).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "adapters/framework/contracts.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/render/renderer.h"

namespace zv::runcmd {

// "run: timeout exceeded"
const Error& ErrTimeoutExceeded();

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One line of the event stream; empty fields are left out.
struct Event {
  std::string Schema, Type, Timestamp, Stream, Data, Skill, Kit, Adapter;
  int ExitCode = 0;
  bool Interrupted = false, Timeout = false;
  std::string Error, Status;
};

// "2026-01-02T03:04:05.678Z"
std::string EventTimestamp(std::chrono::system_clock::time_point t);
std::string EncodeEvent(const Event& e);

// Writes whole events, one line per write, from any thread.
class EventWriter {
 public:
  EventWriter(io::Writer& out, Clock clock);
  void SetClock(Clock clock);
  zv::Error Emit(Event e);

 private:
  std::mutex mu_;
  io::Writer& out_;
  Clock clock_;
};

struct RunOptions {
  framework::InvokeRequest Request;
  render::Mode Mode = render::Mode::Plain;
  bool Quiet = false;
  io::Writer* Stdout = nullptr;
  io::Writer* Stderr = nullptr;
  std::chrono::nanoseconds Timeout{0};
  std::string Skill, Kit, Adapter, EnvStatus;
  Clock Now;
  std::function<int(const zv::Error&)> MapExitCode;
};

struct RunResult {
  int ExitCode = 0;
  bool Interrupted = false;
  bool TimedOut = false;
  zv::Error Err;
};

RunResult Run(const ctx::Context& ctx, framework::AgentAdapter& adapter, const RunOptions& opts);

}  // namespace zv::runcmd
