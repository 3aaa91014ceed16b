// The queue of an agent run's events: output lines, failures and the last
// "done" event with the exit code. The adapter that runs the agent program
// holds the sending side and closes it after the last event; the caller
// holds the receiving side.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/ctx/context.h"

namespace zv::framework {

// One item of a stream. Kinds sent by the runtime adapters: "stdout" and
// "stderr" for output lines, "error" for failures, and a last "done" event
// carrying ExitCode.
struct Event {
  std::string Kind;
  std::string Stream;
  std::string Data;
  int ExitCode = 0;
  bool operator==(const Event&) const = default;
};

namespace detail {
struct EventQueueState {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Event> items;
  size_t capacity = 0;  // 0: unbounded
  // Bound on the bytes of Data queued (0: none). An event that alone is
  // larger is let in once the queue is empty, so it cannot stall the run.
  size_t max_bytes = 0;
  size_t bytes = 0;
  bool closed = false;
};
// The thread that sends a queue's events, joined when the last receiver goes.
struct EventProducer;
}  // namespace detail

class EventSender;
class EventReceiver;
// A new queue; capacity 0 means unbounded, max_bytes 0 no bound on bytes.
std::pair<EventSender, EventReceiver> NewEventQueue(size_t capacity = 0, size_t max_bytes = 0);

class EventSender {
 public:
  EventSender() = default;
  // Queues the event, waiting while a bounded queue is full. False once the
  // queue is closed (the event is dropped) or when ctx ends while waiting.
  bool Send(Event event, const ctx::Context& ctx = ctx::Context::Background()) const;
  // Closes the queue: receivers drain what is queued, then see the end.
  // Closing twice does nothing.
  void Close() const;

 private:
  explicit EventSender(std::shared_ptr<detail::EventQueueState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::EventQueueState> s_;
  friend std::pair<EventSender, EventReceiver> NewEventQueue(size_t capacity, size_t max_bytes);
};

class EventReceiver {
 public:
  EventReceiver() = default;
  // The next event; nothing once the queue is closed and drained, or when
  // ctx ends first.
  std::optional<Event> Receive(const ctx::Context& ctx = ctx::Context::Background()) const;

  // Hands the receiver the thread that sends the queue's events, so that no
  // sender outlives the stream's reader: when the last copy of the receiver
  // goes, the queue is closed (further events are dropped) and the thread
  // joined. A reader that stops early waits there for the sender's own end
  // (for an agent run, the program's exit).
  void AdoptProducer(std::thread producer);

 private:
  explicit EventReceiver(std::shared_ptr<detail::EventQueueState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::EventQueueState> s_;
  std::shared_ptr<detail::EventProducer> producer_;
  friend std::pair<EventSender, EventReceiver> NewEventQueue(size_t capacity, size_t max_bytes);
};

}  // namespace zv::framework
