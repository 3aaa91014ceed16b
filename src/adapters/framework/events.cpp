#include "adapters/framework/events.h"

#include <chrono>

namespace zv::framework {

namespace {
// Waits on a context that may be cancelled from elsewhere wake up this often
// to look at it.
constexpr auto kPoll = std::chrono::milliseconds(20);
}  // namespace

bool EventSender::Send(Event event, const ctx::Context& ctx) const {
  if (!s_) return false;
  std::unique_lock<std::mutex> lock(s_->mu);
  auto full = [&] {
    if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return true;
    return s_->max_bytes != 0 && !s_->items.empty() &&
           s_->bytes + event.Data.size() > s_->max_bytes;
  };
  while (!s_->closed && full()) {
    if (ctx.Done()) return false;
    s_->changed.wait_for(lock, kPoll);
  }
  if (s_->closed) return false;
  // Receivers wait only on an empty queue.
  const bool was_empty = s_->items.empty();
  s_->bytes += event.Data.size();
  s_->items.push_back(std::move(event));
  if (was_empty) s_->changed.notify_all();
  return true;
}

void EventSender::Close() const {
  if (!s_) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->closed = true;
  s_->changed.notify_all();
}

std::optional<Event> EventReceiver::Receive(const ctx::Context& ctx) const {
  if (!s_) return std::nullopt;
  std::unique_lock<std::mutex> lock(s_->mu);
  while (s_->items.empty() && !s_->closed) {
    if (ctx.Done()) return std::nullopt;
    s_->changed.wait_for(lock, kPoll);
  }
  if (s_->items.empty()) return std::nullopt;
  // Senders wait only on a full queue (by count, or by bytes for an event
  // that does not fit; one larger than half the bound is woken by the poll).
  const bool was_full = (s_->capacity != 0 && s_->items.size() >= s_->capacity) ||
                        (s_->max_bytes != 0 && s_->bytes > s_->max_bytes / 2);
  Event e = std::move(s_->items.front());
  s_->items.pop_front();
  s_->bytes -= e.Data.size();
  if (was_full) s_->changed.notify_all();
  return e;
}

namespace detail {
struct EventProducer {
  std::shared_ptr<EventQueueState> queue;
  std::thread thread;
  ~EventProducer() {
    {
      std::lock_guard<std::mutex> lock(queue->mu);
      queue->closed = true;
      queue->changed.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};
}  // namespace detail

void EventReceiver::AdoptProducer(std::thread producer) {
  auto p = std::make_shared<detail::EventProducer>();
  p->queue = s_ ? s_ : std::make_shared<detail::EventQueueState>();
  p->thread = std::move(producer);
  producer_ = std::move(p);
}

std::pair<EventSender, EventReceiver> NewEventQueue(size_t capacity, size_t max_bytes) {
  auto s = std::make_shared<detail::EventQueueState>();
  s->capacity = capacity;
  s->max_bytes = max_bytes;
  return {EventSender(s), EventReceiver(s)};
}

}  // namespace zv::framework
