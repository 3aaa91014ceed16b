// The event streams of the bridge: documents pushed to the page over time
// (the activity tail, a session transcript, an assistant reply, migration
// progress) under a stream id the page picks.
//
// A StreamHub is one object's registry of running streams. Start checks the
// id (16 lower-case hex digits), refuses an id already running, and runs one
// task per stream that emits "open" on "<status prefix><id>", the source's
// documents on "<item prefix><id>", and a final status. The task takes the
// emit function once when it opens, so handing the hub a new emitter (the
// window's, at start-up) never redirects a running stream. Stop and
// CancelAll cancel streams' contexts; the tasks still emit their final
// status, through the context current at that moment.
//
// The assistant form also remembers a stop that arrives before its start:
// that start then emits only "cancelled".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::api {

// Sends one named event with one value to the page.
using EmitFunc =
    std::function<void(const ctx::Context& ctx, const std::string& name, const json::Value& v)>;

// The emitter the bridge starts with, before the window exists: drops all.
EmitFunc NoopEmitter();

// True for exactly 16 characters of 0-9 and a-f.
bool ValidStreamID(std::string_view id);

struct StreamKind {
  std::string ItemPrefix;    // "activity:"
  std::string StatusPrefix;  // "activity-status:"
  std::string ErrorPrefix;   // "activity:"
  // Assistant form: a stop before the start is remembered, Stop checks the
  // id, and the stream's entry goes when its source ends.
  bool RemembersEarlyStop = false;
  // The entry goes when the source ends (assistant and migration); else it
  // stays until Stop or CancelAll.
  bool RemovesOnEnd = false;
};

// What a stream's source gets: its context, and a function that emits one
// item document on the stream's item event.
using ItemSink = std::function<void(const json::Value& item)>;
// Produces items until done, failed or cancelled; returns the final status
// the task emits ("closed", "done", an error text...).
using StreamSource = std::function<std::string(const ctx::Context& ctx, const ItemSink& emit)>;

class StreamHub {
 public:
  StreamHub(StreamKind kind, ctx::Context app, EmitFunc emit);
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // Replaces the application context and emitter; both must be set.
  Error SetEmitter(ctx::Context app, EmitFunc emit);

  // Registers and starts a stream; checks run before anything is registered.
  Error Start(const std::string& id, StreamSource source);
  Error Stop(const std::string& id);
  // Cancels every stream without waiting for their tasks.
  void CancelAll();

  // Waits for every task started so far (shutdown and tests).
  void Join();

  // Drops a stop remembered for id (an assistant start that failed its
  // checks consumes it).
  void ForgetStop(const std::string& id);

  // The application context as it is now: what the owner's one-shot
  // methods run under.
  ctx::Context AppContext() const { return AppCtx(); }

 private:
  ctx::Context AppCtx() const;
  EmitFunc AppEmit() const;

  const StreamKind kind_;
  mutable std::shared_mutex emitMu_;
  ctx::Context app_;
  EmitFunc emit_;
  std::mutex mu_;
  std::map<std::string, std::function<void()>> streams_;
  std::set<std::string> stopRequested_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

}  // namespace zv::api
