#include "install/installtxn/registrar.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/emittxn.h"

namespace zv::installtxn {

struct ObservedWriteRegistrar::State {
  struct Write {
    std::string path;
    std::string data;
    uint32_t mode = 0;
    std::string sha256;
  };

  EmitTransaction* tx = nullptr;
  mutable std::mutex mu;
  std::condition_variable work;  // a write was queued, or the end came
  std::condition_variable idle;  // the queue ran empty, or the helper fell asleep
  std::deque<Write> queue;
  // The paths queued or being registered: a second write of one waits for
  // the first one's registration, which its check is made against.
  std::multiset<std::string> pending;
  bool busy = false;  // one is being registered
  bool flushing = false;  // the helper is in an early flush
  // The helper waits for work (or has not started): it is in no pass.
  bool asleep = true;
  bool stop = false;
  Error failed;  // the first failure not returned yet
  static constexpr size_t kWake = 8;
  // Files the helper registered since it last flushed, and the last one's
  // path.
  size_t unflushed = 0;
  std::string last_path;
  // After this many, a pause of the writer this long has the helper flush
  // their file system at once; after kRunningFlushFiles it flushes without
  // waiting for a pause (see Run).
  static constexpr size_t kEarlyFlushFiles = 64;
  static constexpr std::chrono::milliseconds kWriterPause{2};
  static constexpr size_t kRunningFlushFiles = 256;
  std::thread helper;

  // Registers what the queue holds until it runs empty, with the lock
  // held on entry and on return. The registrations of one pass go over the
  // same few folders above the anchors; each is looked at once in it.
  // on_helper: the pass runs beside the writer, whose files it counts
  // toward the early flush (see Run).
  void Pass(std::unique_lock<std::mutex>& lock, std::deque<Write>& writes, bool on_helper) {
    AncestorLooks looks;
    tx->ShareAncestorLooksWithJournals(&looks);
    while (!writes.empty()) {
      Write w = std::move(writes.front());
      writes.pop_front();
      busy = true;
      lock.unlock();
      Error e = tx->RegisterObservedWrite(w.path, w.data, w.mode, w.sha256);
      lock.lock();
      busy = false;
      pending.erase(pending.find(w.path));
      if (e && !failed) failed = std::move(e);
      if (on_helper) {
        ++unflushed;
        last_path = std::move(w.path);
      }
    }
    tx->ShareAncestorLooksWithJournals(nullptr);
    if (Error e = looks.Recheck(); e && !failed)
      failed = Errorf("registered writes: boundary changed while they were registered: {}", e);
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      // Woken for a few writes at a time, which it then registers until
      // none is left: a wake-up costs the writer about as much as a check.
      asleep = true;
      // A drain may wait for the helper to be asleep.
      idle.notify_all();
      auto woken = [&] { return stop || queue.size() >= kWake; };
      // Many files registered and the writer pausing (a large run of
      // writes done, the install's own records to come): their file system
      // is flushed now, beside the writer, so that the commit's flush,
      // which the writer waits for, finds little left to send to the disk.
      // It changes nothing the commit relies on; the commit flushes all
      // the same. A failure here is the commit's flush's to report. A long
      // run is flushed part by part while the writer goes on: the disk
      // writes of its first files then overlap the writing of the rest, and
      // the flush after the run has only the rest left (500 hook scripts:
      // about 3 ms sooner done).
      const bool long_run = unflushed >= kRunningFlushFiles && !stop;
      if (long_run ||
          (unflushed >= kEarlyFlushFiles && !work.wait_for(lock, kWriterPause, woken))) {
        const std::string dir = pathx::Dir(last_path);
        unflushed = 0;
        flushing = true;
        lock.unlock();
        // A test's hook may hold the flush here, to end the registrar
        // while it runs.
        (void)fault::Hit(kEarlyFlushFaultPoint);
        (void)fsutil::SyncFileSystem(dir);
        lock.lock();
        flushing = false;
        continue;
      }
      work.wait(lock, woken);
      asleep = false;
      if (queue.empty()) return;
      Pass(lock, queue, true);
      tx->registrar_working_.store(false, std::memory_order_release);
      idle.notify_all();
    }
  }

  // Returns, with the lock held, once every write told is registered. The
  // few writes a sleeping helper was not woken for are registered here, on
  // the caller's thread: waking the helper on another processor and
  // waiting for it costs more than they do. They leave the queue first, so
  // a helper woken meanwhile finds nothing to do.
  void WaitIdle(std::unique_lock<std::mutex>& lock) {
    idle.wait(lock, [&] { return asleep || queue.empty(); });
    idle.wait(lock, [&] { return !busy; });
    if (queue.empty()) return;
    std::deque<Write> writes = std::exchange(queue, {});
    // The transaction is the caller's again.
    tx->registrar_working_.store(false, std::memory_order_release);
    Pass(lock, writes, false);
  }
};

ObservedWriteRegistrar::ObservedWriteRegistrar(EmitTransaction* tx)
    : state_(std::make_shared<State>()) {
  state_->tx = tx;
  try {
    state_->helper = std::thread([s = state_] { s->Run(); });
    tx->registrar_thread_.store(state_->helper.get_id(), std::memory_order_release);
  } catch (const std::system_error&) {
    // No helper: Add registers each write at once.
  }
}

ObservedWriteRegistrar::~ObservedWriteRegistrar() {
  (void)Drain();
  if (state_->helper.joinable()) {
    bool flushing = false;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stop = true;
      flushing = state_->flushing;
    }
    state_->work.notify_all();
    // Every write is registered: a helper still in its early flush has
    // nothing left to do with the transaction and ends with the flush. The
    // writer goes on meanwhile instead of waiting for the disk; the
    // transaction joins it before its own flush.
    if (flushing) {
      state_->tx->AdoptFlushingHelper(std::move(state_->helper));
    } else {
      state_->helper.join();
    }
    state_->tx->registrar_thread_.store(std::thread::id(), std::memory_order_release);
  }
}

Error ObservedWriteRegistrar::Add(std::string path, std::string data, uint32_t mode,
                                  std::string sha256) {
  State& s = *state_;
  if (!s.helper.joinable()) return s.tx->RegisterObservedWrite(path, data, mode, sha256);
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.pending.count(path) > 0) s.WaitIdle(lock);
  s.pending.insert(path);
  s.queue.push_back({std::move(path), std::move(data), mode, std::move(sha256)});
  // Until the helper has registered it, the transaction is the helper's.
  s.tx->registrar_working_.store(true, std::memory_order_release);
  Error err = std::exchange(s.failed, Error());
  const bool wake = s.asleep && s.queue.size() >= State::kWake;
  lock.unlock();
  if (wake) s.work.notify_one();
  return err;
}

bool ObservedWriteRegistrar::Pending(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pending.count(path) > 0;
}

Error ObservedWriteRegistrar::Drain() {
  State& s = *state_;
  if (!s.helper.joinable()) return {};
  std::unique_lock<std::mutex> lock(s.mu);
  s.WaitIdle(lock);
  return std::exchange(s.failed, Error());
}

}  // namespace zv::installtxn
