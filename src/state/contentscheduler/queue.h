// The persistent queue of scheduled posts and the runs that publish them.
//
// `content publish --at` stores a post in <home>/content/queue.json; a run
// of due posts (`content queue run-pending`, or each pass of the schedule
// daemon) publishes, in file order, the pending entries whose time has come
// through their channel's adapter, at most 3 attempts each. The file is
// replaced atomically; timestamps are RFC 3339 in UTC.
//
// <home>/content/queue.json.lock is an OS lock (lockhome), held by a run for
// its whole length and by every writer around its reload, change and save:
// an entry added or cancelled while a run publishes waits for the run
// instead of being undone by its next save, and a run killed mid-way leaves
// nothing that blocks the next one (the kernel drops the lock). Each attempt
// is counted on disk before the adapter is called, so a crash between a post
// and its record costs an attempt, never an endless repeat.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "platform/lockhome/lockhome.h"

namespace zv::contentscheduler {

using Status = std::string;
inline constexpr const char* kPending = "pending";
inline constexpr const char* kPublished = "published";
inline constexpr const char* kFailed = "failed";
inline constexpr int kMaxAttempts = 3;

struct Entry {
  std::string ID;
  std::string Channel;
  std::string Body;
  std::chrono::system_clock::time_point ScheduledAt;
  std::string Status = kPending;  // a Status value
  int Attempts = 0;
  std::string LastError;
  std::map<std::string, std::string> Metadata;
  std::chrono::system_clock::time_point CreatedAt;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};
class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

// "contentscheduler: lock already held"
const Error& ErrLockHeld();

// The queue file's text for these entries: two-space indent, members in
// their fixed order, metadata keys sorted, no final line break.
std::string EncodeQueue(const std::vector<Entry>& entries);

class Queue {
 public:
  const std::string& Path() const { return path_; }
  const std::string& LockPath() const { return lockPath_; }

  // Each change takes the queue lock (unless this queue's run holds it),
  // reloads the file, applies the change and saves; a failed save leaves
  // memory and file as they were.
  Result<std::string> Add(const std::string& channel, const std::string& body,
                          std::chrono::system_clock::time_point scheduled_at,
                          const std::map<std::string, std::string>& metadata, const Clock& clock);
  Error Remove(const std::string& id);
  Error Update(const Entry& entry);
  // Copies of the entries with that status in file order; "" gives all.
  std::vector<Entry> List(const Status& status) const;

  // How long a writer waits for a run to let go of the lock.
  std::chrono::nanoseconds WriterWait = std::chrono::minutes(2);

 private:
  friend Result<std::unique_ptr<Queue>> LoadQueue(const std::string& home);
  friend Error RunPending(const ctx::Context& ctx, const std::string& home, const Clock& clock,
                          io::Writer* out);
  Error Mutate(const std::function<Error(std::vector<Entry>&)>& change);
  Error SaveLocked(const std::vector<Entry>& entries);

  mutable std::mutex mu_;
  std::string path_;
  std::string lockPath_;
  std::vector<Entry> entries_;
  bool runLockHeld_ = false;
};

Result<std::unique_ptr<Queue>> LoadQueue(const std::string& home);

// 32 lower-case hexadecimal digits from 16 random bytes.
Result<std::string> GenerateID();

// One attempt at the lock: the held lock, or an error wrapping ErrLockHeld
// ("contentscheduler: lock already held at <path>") when another holds it.
Result<lockhome::Lock> AcquireLock(const std::string& lock_path, std::chrono::nanoseconds wait = {});

// One pass over the due entries; progress lines go to out (nullptr: none).
Error RunPending(const ctx::Context& ctx, const std::string& home, const Clock& clock, io::Writer* out);
// Passes every interval until ctx ends; never fails (out nullptr: stderr).
Error RunDaemon(const ctx::Context& ctx, const std::string& home, const Clock& clock,
                std::chrono::nanoseconds interval, io::Writer* out);

}  // namespace zv::contentscheduler
