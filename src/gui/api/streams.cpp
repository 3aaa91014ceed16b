/*
 * Runs each accepted stream on its own thread and lets other threads stop it through a stored
 * cancel function. Three locks split the state: one for the emitter and application context, one
 * for running ids and remembered stops, one for the thread list. Cancel functions are called after
 * the registry lock is released, because a finishing task may need that lock. Shutdown cancels
 * first and joins second.
 */
#include "gui/api/streams.h"

#include "base/json/json.h"

namespace zv::api {

EmitFunc NoopEmitter() {
  return [](const ctx::Context&, const std::string&, const json::Value&) {};
}

bool ValidStreamID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

StreamHub::StreamHub(StreamKind kind, ctx::Context app, EmitFunc emit)
    : kind_(std::move(kind)), app_(std::move(app)), emit_(std::move(emit)) {
  // Tasks call the emitter without testing it, and calling an empty std::function throws.
  if (!emit_) emit_ = NoopEmitter();
}

StreamHub::~StreamHub() {
  // Tasks capture this, so they must be finished before the members go. Cancelling first gives the
  // sources a reason to return; otherwise the join could wait on a stream with no end.
  CancelAll();
  Join();
}

Error StreamHub::SetEmitter(ctx::Context app, EmitFunc emit) {
  if (!emit) return Error::New("api: setEmitter ctx and emit must not be nil");
  std::unique_lock lock(emitMu_);
  app_ = std::move(app);
  emit_ = std::move(emit);
  return {};
}

ctx::Context StreamHub::AppCtx() const {
  std::shared_lock lock(emitMu_);
  return app_;
}

EmitFunc StreamHub::AppEmit() const {
  std::shared_lock lock(emitMu_);
  return emit_;
}

Error StreamHub::Start(const std::string& id, StreamSource source) {
  if (!ValidStreamID(id)) {
    return Error::New(kind_.ErrorPrefix + " invalid streamID " + json::Quote(id, false) +
                      " \u2014 must match ^[a-f0-9]{16}$");
  }
  ctx::Cancellable stream = ctx::WithCancel(AppCtx());
  std::unique_lock lock(mu_);
  if (streams_.contains(id)) {
    lock.unlock();
    stream.cancel();
    return Error::New(kind_.ErrorPrefix + " stream " + json::Quote(id, false) + " already active");
  }
  // erase both tests and consumes the remembered stop, so the next start with the same id runs
  // normally.
  if (kind_.RemembersEarlyStop && stopRequested_.erase(id) > 0) {
    lock.unlock();
    stream.cancel();
    AppEmit()(AppCtx(), kind_.StatusPrefix + id, json::Value("cancelled"));
    return {};
  }
  streams_.emplace(id, stream.cancel);
  lock.unlock();
  std::lock_guard tasks(tasksMu_);
  tasks_.emplace_back([this, id, sctx = stream.ctx, source = std::move(source)] {
    const std::string item = kind_.ItemPrefix + id, status = kind_.StatusPrefix + id;
    // Taken once: a later emitter is for streams started later.
    EmitFunc emit = AppEmit();
    emit(sctx, status, json::Value("open"));
    std::string final_status =
        source(sctx, [&](const json::Value& doc) { emit(sctx, item, doc); });
    // Without this flag the entry outlives its task, and a new start with the same id is refused
    // until Stop or CancelAll removes it.
    if (kind_.RemovesOnEnd) {
      std::lock_guard l(mu_);
      streams_.erase(id);
    }
    // The stream's own context may be cancelled by now.
    emit(AppCtx(), status, json::Value(final_status));
  });
  return {};
}

// Stopping an id that is not running succeeds. The assistant form checks the id first because it
// may store it, and its entry stays until a start or ForgetStop takes it out.
Error StreamHub::Stop(const std::string& id) {
  if (kind_.RemembersEarlyStop && !ValidStreamID(id)) {
    return Error::New(kind_.ErrorPrefix + " invalid streamID " + json::Quote(id, false) +
                      " \u2014 must match ^[a-f0-9]{16}$");
  }
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      cancel = std::move(it->second);
      streams_.erase(it);
    } else if (kind_.RemembersEarlyStop) {
      stopRequested_.insert(id);
    }
  }
  if (cancel) cancel();
  return {};
}

void StreamHub::ForgetStop(const std::string& id) {
  std::lock_guard lock(mu_);
  stopRequested_.erase(id);
}

void StreamHub::CancelAll() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, c] : streams_) cancels.push_back(std::move(c));
    streams_.clear();
  }
  for (auto& c : cancels) c();
}

void StreamHub::Join() {
  // The list is swapped out so that the joins run without the lock and Start is not blocked
  // meanwhile. A stream's own task must not call this, since a thread cannot join itself.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) {
    if (t.joinable()) t.join();
  }
}

}  // namespace zv::api
