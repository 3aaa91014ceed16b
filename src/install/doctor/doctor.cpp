/*
 * Runs health checks side by side, one thread each, and gathers their results in list order. Each
 * thread pushes its result with its list position into a shared queue, which the calling thread
 * drains into slots made beforehand. A further thread joins the check threads and then closes the
 * queue, which ends the draining loop.
 */
#include "install/doctor/doctor.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace zv::doctor {

json::Value CheckResult::ToJSON() const {
  json::Object o;
  o.Set("name", Name);
  o.Set("status", Status);
  if (Advisory) o.Set("advisory", true);
  if (!Evidence.empty()) o.Set("evidence", Evidence);
  if (!FixCmd.empty()) o.Set("fix_cmd", FixCmd);
  if (!Details.empty()) {
    json::Object d;
    for (const auto& [k, v] : Details) d.Set(k, v);
    o.Set("details", std::move(d));
  }
  return json::Value(std::move(o));
}

std::vector<CheckPtr> Filter(const std::vector<CheckPtr>& checks,
                             const std::vector<std::string>& names) {
  if (names.empty()) return checks;
  const std::set<std::string> wanted(names.begin(), names.end());
  std::vector<CheckPtr> out;
  for (const CheckPtr& c : checks)
    if (wanted.count(c->Name()) > 0) out.push_back(c);
  return out;
}

CheckResult ErrorResult(const std::string& name, const Error& err) {
  CheckResult r;
  r.Name = name;
  r.Status = kFail;
  r.Evidence = "check error: " + err.Message();
  return r;
}

namespace {

// What a task hands back: its position in the list and its result.
struct IndexedResult {
  size_t Index = 0;
  CheckResult Result;
};

// A queue with room for every check, so a finishing task never waits on
// the collector.
class ResultQueue {
 public:
  void Push(IndexedResult r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(r));
    }
    // Notifying after the lock is released lets the woken collector take the mutex at once.
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // False once the queue is closed and drained.
  bool Pop(IndexedResult& out) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers spurious wakeups and items pushed before the wait began.
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Still empty after the wait means closed; items queued before Close are handed out first.
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IndexedResult> items_;
  bool closed_ = false;
};

// Catches what Run throws, because an exception leaving a std::thread function would end the
// process.
CheckResult RunOne(const ctx::Context& ctx, const Check& check) {
  const std::string name = check.Name();
  CheckResult r;
  Error err;
  try {
    err = check.Run(ctx, r);
  } catch (const std::exception& e) {
    err = Error::New(e.what());
  } catch (...) {
    err = Error::New("the check threw");
  }
  if (err) return ErrorResult(name, err);
  // Set after the run, so it replaces whatever the check left there; UnavailableCheck, for one,
  // leaves the name blank.
  r.Name = name;
  return r;
}

}  // namespace

// The deadline reaches checks through the context alone. Every thread is joined, so a check that
// ignores its context holds up the whole run.
RunOutcome RunAll(const ctx::Context& ctx, const std::vector<CheckPtr>& checks,
                  const std::vector<std::string>& names) {
  RunOutcome out;
  // One limit for the whole run; a caller's own deadline stands as it is.
  ctx::Context run_ctx = ctx;
  // Stays empty when the caller brought a deadline, so there is then nothing to cancel at the end.
  std::function<void()> release;
  if (!ctx.Deadline()) {
    ctx::Cancellable c = ctx::WithTimeout(ctx, kDefaultDeadline);
    run_ctx = c.ctx;
    release = c.cancel;
  }
  const std::vector<CheckPtr> selected = Filter(checks, names);
  if (!selected.empty()) {
    out.Results.resize(selected.size());
    ResultQueue queue;
    std::vector<std::thread> tasks;
    tasks.reserve(selected.size());
    for (size_t i = 0; i < selected.size(); ++i) {
      // Queue and context are captured by reference, which holds because the closer is joined
      // before this block ends.
      tasks.emplace_back([&queue, &run_ctx, i, check = selected[i]] {
        queue.Push(IndexedResult{i, RunOne(run_ctx, *check)});
      });
    }
    // The closer waits for every task, so nothing pushes after Close.
    std::thread closer([&tasks, &queue] {
      for (std::thread& t : tasks) t.join();
      queue.Close();
    });
    // Only this thread writes to the results, so they need no lock.
    IndexedResult item;
    while (queue.Pop(item)) out.Results[item.Index] = std::move(item.Result);
    closer.join();
    for (const CheckResult& r : out.Results) {
      if (r.Status == kFail) {
        out.Err = Error::New(kChecksFailed);
        break;
      }
    }
  }
  if (release) release();
  return out;
}

Error UnavailableCheck::Run(const ctx::Context&, CheckResult& out) const {
  out = CheckResult{};
  out.Status = kSkip;
  out.Evidence = what_ + " is not available in this build";
  return {};
}

}  // namespace zv::doctor
