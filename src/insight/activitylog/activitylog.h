// The activity feed: <home>/activity/events.ndjson, an append-only file of
// JSON lines recording what zv did for the user (skill runs, writes made
// from the desktop window and the dashboard).
//
// Producers append whole lines with one write each; readers list the events
// after a cursor (the event id, compared byte-wise) or follow the file as it
// grows. The feed keeps no index and never rewrites or trims the file. A
// line over 64 KiB is never written, and a reader that meets one (written by
// something else) skips it and goes on.
//
// The activity feed (insight/activitylog) is an append-only JSON-lines file,
// activity/events.ndjson: one write per whole line, readers skip what does not
// decode, and a follower takes only lines that end in a line feed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::activitylog {

inline constexpr size_t kMaxLine = 65536;  // bytes, the line feed included

struct Event {
  std::string ID;         // "id", always written
  std::string Timestamp;  // "ts", always written
  std::string Kind;       // "kind", always written
  std::string Skill;      // "skill"
  std::string Runtime;    // "runtime"
  int64_t DurationMS = 0; // "duration_ms"
  int64_t ExitCode = 0;   // "exit_code"
  std::string Operation;  // "operation"
  std::string Scope;      // "scope"
  std::string Kit;        // "kit"
  int64_t FileCount = 0;  // "file_count"
  std::string SnapshotID; // "snapshot_id"
  std::string Detail;     // "detail"
  bool operator==(const Event&) const = default;
};

// "%020d-%06d": the time in nanoseconds since the epoch and a per-process
// sequence number (1 for the first call), so byte order is time order.
std::string NewID(std::chrono::system_clock::time_point t);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// The line of an event, without its line feed: compact JSON, HTML-safe
// escaping, empty and zero members left out (id, ts and kind always there).
std::string EncodeLine(const Event& e);
// The same members as a JSON object.
json::Value EventJSON(const Event& e);
// One line back into an event; none for a line that is not an event.
std::optional<Event> DecodeLine(std::string_view line);

std::string FeedPath(const std::string& home);

// Appends one line. Failures: "activitylog: mkdir: ...", "activitylog: open:
// ...", "activitylog: event exceeds 65536 bytes", "activitylog: write: ...".
Error Append(const ctx::Context& ctx, const std::string& home, const Event& e);

// The events whose id is greater than since (all with an empty since), in
// file order, the newest `limit` of them (100 when limit <= 0). A missing
// feed is an empty list.
Result<std::vector<Event>> ReadSince(const ctx::Context& ctx, const std::string& home,
                                     std::string_view since, int limit);

// A bounded queue of events that a follower fills without ever waiting.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  // False (and the event is dropped) when the queue is full.
  bool TryPush(Event e);
  // Waits up to timeout for an event.
  std::optional<Event> Pop(std::chrono::milliseconds timeout);
  size_t size() const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> items_;
};

// Follows the feed from its size at the call, polling every 250 ms, and
// hands each new event to the queue without waiting; returns the context's
// error when it ends. Runs on the caller's thread.
Error Tail(const ctx::Context& ctx, const std::string& home, EventQueue& queue);

// One poll from offset: delivers the whole lines behind it and returns the
// offset after the last whole line. A last line without its line feed is
// left for the next poll.
Result<int64_t> TailPoll(const std::string& path, int64_t offset, EventQueue& queue);

// Records a write of the desktop window or the dashboard ("write.completed"
// or "write.failed"); never fails, and does nothing without a home.
void AppendWrite(const ctx::Context& ctx, const std::string& home, bool ok,
                 const std::string& operation, const std::string& scope, const std::string& kit,
                 const std::string& runtime, int64_t file_count, const std::string& snapshot_id,
                 const std::string& detail);

}  // namespace zv::activitylog
