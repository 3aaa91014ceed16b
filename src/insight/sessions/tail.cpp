// The live tail: one task per subscription polls the transcript and queues
// each appended displayable message; a full queue drops it or, for a
// follower that must see every message, waits for room.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "insight/sessions/sessions.h"

namespace zv::sessions {
namespace {
constexpr int kStalledPolls = 4;
}  // namespace

struct TailTask {
  Subscription* sub;
  ctx::Context ctx;
  std::string path;

  // The line being gathered across reads and ticks; a line past the parser's
  // limit is dropped as it arrives, so the tail never holds more than that.
  std::string line;
  bool discarding = false;
  int idle_polls = 0;  // polls that found nothing appended to a pending line

  void Deliver(std::string_view raw) {
    std::string_view t = TrimNewline(raw);
    if (t.empty()) return;
    auto m = ParseLine(t);
    if (!m.ok() || !IsDisplayableMessage(*m)) return;
    sub->Offer(ctx, Update{std::move(m).value()});
  }

  // Everything appended since the last tick; false when reading failed.
  bool Drain(int fd) {
    char buf[4096];
    bool grew = false;
    while (true) {
      if (ctx.Done()) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      grew = true;
      std::string_view chunk(buf, static_cast<size_t>(n));
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
        chunk.remove_prefix(piece.size());
        const bool complete = nl != std::string_view::npos;
        if (!discarding) {
          if (line.size() + piece.size() > kMaxReadLineBytes) {
            discarding = true;
            std::string().swap(line);
            sub->skipped_.fetch_add(1);
          } else {
            line.append(piece);
          }
        }
        if (complete) {
          if (!discarding) Deliver(line);
          line.clear();
          discarding = false;
        }
      }
    }
    // A line still being written waits for its end, so it is read whole
    // (and a long one is measured whole); one that stopped growing for a
    // few polls without its line feed is read as it stands.
    idle_polls = grew ? 0 : idle_polls + 1;
    if (!line.empty() && !discarding && idle_polls >= kStalledPolls) {
      Deliver(line);
      line.clear();
    }
    return true;
  }

  // Formerly `run`.
  void RunAll() {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      sub->Close();
      return;
    }
    if (::lseek(fd, 0, SEEK_END) < 0) {
      ::close(fd);
      sub->Close();
      return;
    }
    while (!ctx.SleepFor(kTailPeriod)) {
      if (!Drain(fd)) break;
    }
    ::close(fd);
    sub->Close();
  }
};

void Subscription::Offer(const ctx::Context& ctx, Update u) {
  std::unique_lock<std::mutex> l(mu_);
  while (queue_.size() >= kTailQueue) {
    if (!waitForRoom_) {
      dropped_.fetch_add(1);
      return;
    }
    // Cancellation raises a flag the context reads; look at it often.
    if (ctx.Done()) return;
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
  queue_.push_back(std::move(u));
  cv_.notify_all();
}

void Subscription::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
}

Subscription::Event Subscription::Next(const ctx::Context& ctx, Update* out) {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    if (ctx.Done()) return Event::Cancelled;
    if (!queue_.empty()) {
      *out = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();  // a waiting tail has room again
      return Event::Update;
    }
    if (closed_) return Event::Closed;
    // Interrupts raise a flag the context reads; look at it often.
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
}

Subscription::~Subscription() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

Result<std::unique_ptr<Subscription>> Subscribe(const ctx::Context& ctx,
                                                std::string_view claude_home,
                                                std::string_view project_dir,
                                                std::string_view session_id, TailFull full) {
  ZV_ASSIGN_OR_RETURN(std::string path, ResolveSessionFilePath(claude_home, project_dir, session_id));
  std::unique_ptr<Subscription> sub(new Subscription());
  sub->waitForRoom_ = full == TailFull::kWait;
  ctx::Cancellable c = ctx::WithCancel(ctx);
  sub->cancel_ = c.cancel;
  Subscription* raw = sub.get();
  try {
    sub->task_ = std::thread([raw, task_ctx = c.ctx, path]() mutable {
      TailTask t{raw, std::move(task_ctx), path, {}, false};
      t.RunAll();
    });
  } catch (const std::system_error& e) {
    return Error::New(std::string("sessions: tail: start: ") + e.what());
  }
  return sub;
}

}  // namespace zv::sessions
