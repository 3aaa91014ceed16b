/*
 * Stores scheduled posts in a JSON file and publishes the due ones through their channel's
 * adapter. Add, Remove and Update all pass through Mutate, which changes a copy of the entries,
 * saves it and only then replaces the copy in memory. RunPending takes the file lock, loads the
 * queue and hands each due entry to PublishEntry, which records progress through Update. RunDaemon
 * repeats RunPending on a steady schedule. The mutex guards entries_ between threads, while the
 * lock file keeps processes apart.
 */
#include "state/contentscheduler/queue.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/contentadapters/adapter.h"

namespace zv::contentscheduler {

ZV_DEFINE_SENTINEL(ErrLockHeld, "contentscheduler: lock already held")

namespace {

using json::Value;

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The order of the Set calls is the order in the file. A field added here must also be read in
// EntryFrom, or the next save drops it.
Value EntryJSON(const Entry& e) {
  json::Object o;
  o.Set("id", e.ID);
  o.Set("channel", e.Channel);
  o.Set("body", e.Body);
  o.Set("scheduled_at", timefmt::FormatRFC3339Nano(e.ScheduledAt));
  o.Set("status", e.Status);
  o.Set("attempts", e.Attempts);
  if (!e.LastError.empty()) o.Set("last_error", e.LastError);
  if (!e.Metadata.empty()) {
    json::Object m;
    for (const auto& [k, v] : e.Metadata) m.Set(k, v);  // std::map: sorted
    o.Set("metadata", Value(std::move(m)));
  }
  o.Set("created_at", timefmt::FormatRFC3339Nano(e.CreatedAt));
  return Value(std::move(o));
}

Error TypeError(const std::string& field, const Value& v, const char* want) {
  return Error::New(fmt::format("json: cannot unmarshal {} into entry field {} of type {}", json::TypeName(v), field, want));
}

// Missing or null fields keep their defaults, but a field of the wrong type fails the whole entry.
Result<Entry> EntryFrom(const Value& v) {
  if (!v.is_object()) return Error::New(fmt::format("json: cannot unmarshal {} into an entry", json::TypeName(v)));
  Entry e;
  // Entry starts as pending; clearing it means an entry stored without a status is not mistaken
  // for one waiting to be published.
  e.Status.clear();
  auto str = [&](const char* key, std::string* into) -> Error {
    const Value* m = v.Get(key);
    if (m == nullptr || m->is_null()) return {};
    if (!m->is_string()) return TypeError(key, *m, "string");
    *into = m->as_string();
    return {};
  };
  // Missing or empty text leaves the time at its default, the clock's epoch.
  auto when = [&](const char* key, std::chrono::system_clock::time_point* into) -> Error {
    std::string text;
    ZV_TRY_STATUS(str(key, &text));
    if (text.empty()) return {};
    auto t = timefmt::ParseRFC3339(text);
    if (!t.ok()) return Errorf("entry field {}: {}", key, t.error());
    *into = *t;
    return {};
  };
  ZV_TRY_STATUS(str("id", &e.ID));
  ZV_TRY_STATUS(str("channel", &e.Channel));
  ZV_TRY_STATUS(str("body", &e.Body));
  ZV_TRY_STATUS(when("scheduled_at", &e.ScheduledAt));
  ZV_TRY_STATUS(str("status", &e.Status));
  if (const Value* a = v.Get("attempts"); a != nullptr && !a->is_null()) {
    int64_t n = 0;
    // The range is checked before the cast, so the narrowing to int cannot overflow.
    if (!a->is_number() || !a->GetInt64(&n) || n < 0 || n > 1'000'000) return TypeError("attempts", *a, "int");
    e.Attempts = static_cast<int>(n);
  }
  ZV_TRY_STATUS(str("last_error", &e.LastError));
  if (const Value* m = v.Get("metadata"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return TypeError("metadata", *m, "map[string]string");
    for (const auto& [k, val] : m->as_object()) {
      if (!val.is_string()) return TypeError("metadata." + k, val, "string");
      e.Metadata[k] = val.as_string();
    }
  }
  ZV_TRY_STATUS(when("created_at", &e.CreatedAt));
  return e;
}

// A missing file is an empty queue, while other read errors and a single bad entry fail the load.
// Mutate depends on this: treating an unreadable file as empty would let the next save wipe it.
Result<std::vector<Entry>> ReadEntries(const std::string& path) {
  auto data = fsutil::ReadFileSharingReplace(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return std::vector<Entry>{};
    return Errorf("contentscheduler: load queue {}: {}", strutil::Quote(path), data.error());
  }
  auto parse_fail = [&](const Error& err) {
    return Errorf("contentscheduler: parse queue {}: {}", strutil::Quote(path), err);
  };
  auto doc = json::Decode(*data);
  if (!doc.ok()) return parse_fail(doc.error());
  if (!doc->is_object()) return parse_fail(Error::New(fmt::format("json: cannot unmarshal {} into the queue", json::TypeName(*doc))));
  std::vector<Entry> out;
  const Value* entries = doc->Get("entries");
  if (entries == nullptr || entries->is_null()) return out;
  if (!entries->is_array()) return parse_fail(TypeError("entries", *entries, "array"));
  for (const Value& v : entries->as_array()) {
    auto e = EntryFrom(v);
    if (!e.ok()) return parse_fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Write errors are ignored so that broken progress output cannot stop a run.
void Line(io::Writer* out, const std::string& text) {
  if (out != nullptr) (void)out->Write(text);
}

std::string Q(const std::string& s) { return strutil::Quote(s); }

}  // namespace

std::string EncodeQueue(const std::vector<Entry>& entries) {
  json::Array arr;
  for (const Entry& e : entries) arr.push_back(EntryJSON(e));
  json::Object doc;
  doc.Set("schema_version", 1);
  doc.Set("entries", Value(std::move(arr)));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.escape_line_separators = true;
  return json::Encode(Value(std::move(doc)), opts);
}

// Reads without the lock, so the entries are a snapshot that another process may outdate. Mutate
// makes up for this by reloading, and RunPending by taking the lock before it calls here.
Result<std::unique_ptr<Queue>> LoadQueue(const std::string& home) {
  auto q = std::unique_ptr<Queue>(new Queue());
  q->path_ = home + "/content/queue.json";
  q->lockPath_ = q->path_ + ".lock";
  ZV_ASSIGN_OR_RETURN(q->entries_, ReadEntries(q->path_));
  return q;
}

Result<std::string> GenerateID() {
  unsigned char buf[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the buffer is full.
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : buf) {
    // The high half comes first: byte 0x4f becomes "4f".
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// The folder is made first because the lock file lives in it. Only a lock held elsewhere becomes
// ErrLockHeld; RunPending relies on the difference to skip quietly in that case and report other
// failures.
Result<lockhome::Lock> AcquireLock(const std::string& lock_path, std::chrono::nanoseconds wait) {
  if (Error err = fsutil::MkdirAll(Parent(lock_path), 0700)) return Errorf("contentscheduler: lock mkdir: {}", err);
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), lock_path, wait);
  if (lock.ok()) return lock;
  if (errors::Is(lock.error(), lockhome::ErrLocked())) {
    return Error::Wrapping(fmt::format("{} at {}", ErrLockHeld().Message(), Q(lock_path)), {ErrLockHeld()});
  }
  return Errorf("contentscheduler: create lock: {}", lock.error());
}

// The caller must hold both mu_ and the file lock, as Mutate does. The modes keep folder and file
// private to the user.
Error Queue::SaveLocked(const std::vector<Entry>& entries) {
  const std::string dir = Parent(path_);
  if (Error err = fsutil::MkdirAll(dir, 0700)) return Errorf("contentscheduler: mkdir {}: {}", Q(dir), err);
  if (Error err = fsutil::WriteFileAtomic(path_, EncodeQueue(entries), 0600)) {
    return Errorf("contentscheduler: write queue: {}", err);
  }
  return {};
}

Error Queue::Mutate(const std::function<Error(std::vector<Entry>&)>& change) {
  std::lock_guard guard(mu_);
  // Declared at function scope so that the file lock lasts through the reload, the change and the
  // save.
  lockhome::Lock lock;
  std::vector<Entry> next;
  if (runLockHeld_) {
    // The run loaded entries_ under the lock it still holds, so no other writer can have changed
    // the file and memory is current.
    next = entries_;
  } else {
    // Another process may have changed the file since this queue was read:
    // the change applies to what is on disk now.
    ZV_ASSIGN_OR_RETURN(lock, AcquireLock(lockPath_, WriterWait));
    ZV_ASSIGN_OR_RETURN(next, ReadEntries(path_));
  }
  // An error from change, such as an entry not found, returns before the save and leaves the file
  // untouched.
  ZV_TRY_STATUS(change(next));
  ZV_TRY_STATUS(SaveLocked(next));
  entries_ = std::move(next);
  return {};
}

Result<std::string> Queue::Add(const std::string& channel, const std::string& body,
                               std::chrono::system_clock::time_point scheduled_at,
                               const std::map<std::string, std::string>& metadata, const Clock& clock) {
  // The id is made before Mutate, so a failure here costs no wait for the lock. A time in the past
  // is accepted and is due at the next run.
  auto id = GenerateID();
  if (!id.ok()) return Errorf("contentscheduler: generate id: {}", id.error());
  Entry e;
  e.ID = *id;
  e.Channel = channel;
  e.Body = body;
  e.ScheduledAt = scheduled_at;
  e.Status = kPending;
  e.Metadata = metadata;
  e.CreatedAt = clock.Now();
  ZV_TRY_STATUS(Mutate([&](std::vector<Entry>& entries) -> Error {
    entries.push_back(e);
    return {};
  }));
  return e.ID;
}

Error Queue::Remove(const std::string& id) {
  // No queue file means nothing to remove: fail without making the folder.
  if (auto present = fsutil::LstatIfPresent(path_); present.ok() && !present->has_value()) {
    return Error::New(fmt::format("contentscheduler: entry {} not found", Q(id)));
  }
  return Mutate([&](std::vector<Entry>& entries) -> Error {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->ID == id) {
        entries.erase(it);
        return {};
      }
    }
    return Error::New(fmt::format("contentscheduler: entry {} not found", Q(id)));
  });
}

// Replaces the stored entry as a whole, without merging fields, so the caller must pass a complete
// and current one.
Error Queue::Update(const Entry& entry) {
  return Mutate([&](std::vector<Entry>& entries) -> Error {
    for (Entry& e : entries) {
      if (e.ID == entry.ID) {
        e = entry;
        return {};
      }
    }
    return Error::New(fmt::format("contentscheduler: entry {} not found", Q(entry.ID)));
  });
}

// Reads memory only and does not reload the file. Returning copies lets PublishEntry call Update,
// which locks mu_ again and replaces entries_, while the run walks its list.
std::vector<Entry> Queue::List(const Status& status) const {
  std::lock_guard guard(mu_);
  std::vector<Entry> out;
  for (const Entry& e : entries_) {
    if (status.empty() || e.Status == status) out.push_back(e);
  }
  return out;
}

namespace {

std::vector<Entry> PendingDue(const Queue& q, std::chrono::system_clock::time_point now) {
  std::vector<Entry> due;
  for (const Entry& e : q.List(kPending)) {
    // An entry due exactly now is included. The attempts test matters for one still pending at 3,
    // whose last attempt was counted but never recorded as finished: it is not posted again.
    if (e.Attempts < kMaxAttempts && e.ScheduledAt <= now) due.push_back(e);
  }
  return due;
}

// Works on its own copy of the entry and writes it back through save. An entry that keeps failing
// goes from 0 to 1 and 2 attempts while pending, so later passes pick it up, and the third failure
// marks it failed.
void PublishEntry(const ctx::Context& ctx, Queue& q, io::Writer* out, Entry e) {
  auto save = [&](const Entry& entry) {
    if (Error err = q.Update(entry)) {
      Line(out, fmt::format("[X] scheduler: update entry {}: {}\n", Q(entry.ID), err.Message()));
      return false;
    }
    return true;
  };
  auto adapter = contentadapters::DefaultRegistry().Get(e.Channel);
  ++e.Attempts;
  // An unknown channel uses up attempts too, so an entry whose adapter never appears ends as
  // failed after three passes.
  if (!adapter) {
    e.LastError = "adapter not found: " + contentadapters::ErrAdapterNotFound().Message();
    if (e.Attempts >= kMaxAttempts) e.Status = kFailed;
    save(e);
    Line(out, fmt::format("[X] scheduler: entry {}: {}\n", Q(e.ID), e.LastError));
    return;
  }
  // The attempt is on disk before the post goes out: a run that dies in
  // between has spent it and cannot post the entry over and over.
  if (!save(e)) return;
  contentadapters::Post post;
  post.Body = e.Body;
  // Carries per-post settings to the adapter, such as the webhook address for Discord.
  post.Metadata = e.Metadata;
  auto res = adapter->Publish(ctx, post);
  if (!res.ok()) {
    // This text is stored in the queue file and printed, so an adapter must keep secrets out of
    // its errors, as the Discord one does by masking.
    e.LastError = res.error().Message();
    if (e.Attempts < kMaxAttempts) {
      Line(out, fmt::format("[!] scheduler: entry {} attempt {} failed: {}\n", Q(e.ID), e.Attempts, e.LastError));
    } else {
      e.Status = kFailed;
      Line(out, fmt::format("[X] scheduler: entry {} failed after {} attempts: {}\n", Q(e.ID), e.Attempts, e.LastError));
    }
  } else {
    e.Status = kPublished;
    e.LastError.clear();
    Line(out, fmt::format("[OK] scheduler: entry {} published to {}\n", Q(e.ID), e.Channel));
  }
  save(e);
}

}  // namespace

Error RunPending(const ctx::Context& ctx, const std::string& home, const Clock& clock, io::Writer* out) {
  // Must match the lockPath_ that LoadQueue builds, or runs and writers would lock different
  // files.
  const std::string lock_path = home + "/content/queue.json.lock";
  auto lock = AcquireLock(lock_path);
  if (!lock.ok()) {
    if (errors::Is(lock.error(), ErrLockHeld())) {
      Line(out, "[i] scheduler: lock held by another process, skipping\n");
      // Skipping is a success: the entries stay in the file for a later pass.
      return {};
    }
    return Errorf("contentscheduler: RunPending: acquire lock: {}", lock.error());
  }
  // Loaded only after the lock is held, so what the run reads cannot change beneath it.
  auto q = LoadQueue(home);
  if (!q.ok()) return Errorf("contentscheduler: RunPending: load queue: {}", q.error());
  (*q)->runLockHeld_ = true;
  // Read once for the whole pass; an entry that falls due while others are being published waits
  // for the next one.
  const auto now = clock.Now();
  for (const Entry& e : PendingDue(**q, now)) {
    // Checked between entries, so a cancelled run starts no further post, and the remaining
    // entries stay pending without losing an attempt.
    if (ctx.Done()) return ctx.Err();
    PublishEntry(ctx, **q, out, e);
  }
  return {};
}

Error RunDaemon(const ctx::Context& ctx, const std::string& home, const Clock& clock,
                std::chrono::nanoseconds interval, io::Writer* out) {
  io::Writer* w = out != nullptr ? out : &io::Stderr();
  // Besides giving a default, this keeps the loop that advances next finite: with a zero or
  // negative step it would never get past now.
  if (interval <= std::chrono::nanoseconds(0)) interval = std::chrono::seconds(60);
  Line(w, fmt::format("[i] scheduler: daemon started (poll interval: {})\n", timefmt::FormatDuration(interval)));
  // The steady clock keeps the pace even if the system time is changed; whether an entry is due is
  // still decided by clock. The first pass runs at once, without waiting for next.
  auto next = std::chrono::steady_clock::now() + interval;
  while (true) {
    Error err = RunPending(ctx, home, clock, w);
    // A pass error is logged and the daemon carries on; one that arrives with the end of ctx is
    // part of stopping and is not reported.
    if (err && !ctx.Done()) Line(w, fmt::format("[X] scheduler: tick error: {}\n", err.Message()));
    if (ctx.Done()) break;
    // Ticks missed during a long pass collapse into one, run at once.
    auto now = std::chrono::steady_clock::now();
    if (now < next) {
      if (ctx.SleepFor(next - now)) break;
    }
    // Advancing in whole intervals keeps the original rhythm. With 60 seconds, a pass running from
    // 60 to 200 overshoots the tick at 120, so next moves to 240 and a new pass starts at 200
    // without sleeping.
    now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
  }
  Line(w, "[i] scheduler: daemon stopped\n");
  return {};
}

}  // namespace zv::contentscheduler
