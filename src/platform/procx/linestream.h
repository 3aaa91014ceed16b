// Runs of an agent program whose output is handed over line by line as it
// is read: the program runs through Start (procx.h) under the run's own
// limits, each stream is cut into line events, and a thread waits for the
// program and ends the events with "done" carrying RunOutput's exit code
// (-1 when a signal ended it, the cancellation's included).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/procx/procx.h"
#include "platform/procx/supervise.h"

namespace zv::procx {

// What a line longer than the run's limit becomes.
enum class LongLine {
  // Pieces of at most the limit, a line's end as written (a line that fits,
  // its newline included, is one event).
  kPieces,
  // Every line end (CR LF or LF) becomes one LF. A line longer than the
  // limit, its end not counted, ends that stream's events with one "stderr"
  // event "<prefix>: <stream> line exceeded <limit> bytes, truncated"; the
  // rest of the stream is read and dropped.
  kEndStream,
};

struct LineStreamSpec {
  RunSpec run;  // its on_output is the run's own
  size_t max_line = 0;
  LongLine long_line = LongLine::kPieces;
  std::string prefix;  // starts the kEndStream notice
};

// Starts the program and returns the thread that waits for it; the sink
// gets "stdout" and "stderr" events (kind and stream alike), then "done",
// then Close. Once a send fails (the context ended, or the queue is gone)
// that stream sends nothing more; "done" waits for room whatever the
// context. Fails as Start does, before the program runs.
Result<std::thread> StreamLines(const ctx::Context& ctx, LineStreamSpec spec,
                                std::shared_ptr<AgentEventSink> sink);

}  // namespace zv::procx
