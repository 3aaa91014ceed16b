/*
 * Stores activity events as JSON lines in one file per home directory and reads them back as a
 * list or by polling. Append encodes an event and writes it in a single call; ReadSince and
 * TailPoll split the file into lines, pass over those that are too long or do not decode, and turn
 * the rest into events. Ids are built to sort bytewise by time, which the ReadSince cursor depends
 * on. Tail keeps a byte offset between polls and fills a bounded EventQueue that another thread
 * can empty.
 */
#include "insight/activitylog/activitylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::activitylog {

namespace {

std::atomic<int64_t> g_sequence{0};
// Serializes appends within this process. Other processes are kept apart by O_APPEND and the
// single write.
std::mutex g_append;

constexpr auto kTailInterval = std::chrono::milliseconds(250);

// The lines of text: each with whether its line feed was there. A carriage
// return before the line feed is dropped.
struct Line {
  // A view into the text that was split, which must outlive the Line.
  std::string_view text;
  // Still counts a dropped carriage return, because TailPoll adds it to a file offset.
  size_t length = 0;  // bytes of the line, its line feed not included
  bool complete = false;
};

// "a\r\nb" gives text "a" with length 2, complete, then "b" with length 1, incomplete. Empty input
// gives no lines, and a final line feed adds no empty line after it.
std::vector<Line> SplitLines(std::string_view data) {
  std::vector<Line> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    Line l;
    l.complete = nl != std::string_view::npos;
    size_t end = l.complete ? nl : data.size();
    l.length = end - pos;
    l.text = data.substr(pos, end - pos);
    if (!l.text.empty() && l.text.back() == '\r') l.text.remove_suffix(1);
    out.push_back(l);
    pos = l.complete ? nl + 1 : data.size();
  }
  return out;
}

// The 1 stands for the line feed, which length leaves out: 65535 bytes fit, 65536 do not. Append
// applies the same limit to a string that already holds its line feed.
bool Fits(const Line& l) { return l.length + 1 <= kMaxLine; }

}  // namespace

// The zero padding is what makes byte order follow time: one second after the epoch, the first
// call gives "00000000001000000000-000001". The sequence number separates ids made from the same
// time.
std::string NewID(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seq = g_sequence.fetch_add(1) + 1;
  return fmt::format("{:020d}-{:06d}", ns, seq);
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. For
  // -500000000 ns, secs 0 and frac -500000000 become -1 and 500000000, printed as
  // 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padded to nine digits first, so leading zeros survive: 5000 ns becomes "000005000" and then
    // ".000005".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::string EncodeLine(const Event& e) { return json::Compact(EventJSON(e)); }

json::Value EventJSON(const Event& e) {
  json::Object o;
  o.Append("id", e.ID);
  o.Append("ts", e.Timestamp);
  o.Append("kind", e.Kind);
  // Empty and zero values are left out. DecodeLine leaves an absent member at its default, so an
  // event reads back equal, and a missing exit_code means 0.
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) o.Append(k, v);
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) o.Append(k, static_cast<long long>(v));
  };
  text("skill", e.Skill);
  text("runtime", e.Runtime);
  num("duration_ms", e.DurationMS);
  num("exit_code", e.ExitCode);
  text("operation", e.Operation);
  text("scope", e.Scope);
  text("kit", e.Kit);
  num("file_count", e.FileCount);
  text("snapshot_id", e.SnapshotID);
  text("detail", e.Detail);
  return json::Value(std::move(o));
}

// Absent and null members keep their defaults and unknown ones are not looked at, but one member
// of the wrong type rejects the whole line. So `{}` decodes to an empty event, while `{"id":7}`
// gives none.
std::optional<Event> DecodeLine(std::string_view line) {
  auto v = json::Decode(line);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  Event e;
  bool ok = true;
  auto text = [&](const char* k, std::string* out) {
    const json::Value* m = v->Get(k);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_string()) ok = false;
    else *out = m->as_string();
  };
  auto num = [&](const char* k, int64_t* out) {
    const json::Value* m = v->Get(k);
    if (m == nullptr || m->is_null()) return;
    if (!m->GetInt64(out)) ok = false;
  };
  text("id", &e.ID);
  text("ts", &e.Timestamp);
  text("kind", &e.Kind);
  text("skill", &e.Skill);
  text("runtime", &e.Runtime);
  num("duration_ms", &e.DurationMS);
  num("exit_code", &e.ExitCode);
  text("operation", &e.Operation);
  text("scope", &e.Scope);
  text("kit", &e.Kit);
  num("file_count", &e.FileCount);
  text("snapshot_id", &e.SnapshotID);
  text("detail", &e.Detail);
  if (!ok) return std::nullopt;
  return e;
}

std::string FeedPath(const std::string& home) {
  return pathx::Join({home, "activity", "events.ndjson"});
}

Error Append(const ctx::Context& ctx, const std::string& home, const Event& e) {
  // A context that has already ended stops the append before it touches the disk.
  ZV_TRY_STATUS(ctx.Err());
  const std::string path = FeedPath(home);
  std::lock_guard<std::mutex> hold(g_append);
  if (Error err = fsutil::MkdirAll(pathx::Dir(path), 0750))
    return Errorf("activitylog: mkdir: {}", err);
  const std::string line = EncodeLine(e) + "\n";
  // A line no reader could take is never written.
  if (line.size() > kMaxLine) return Error::New("activitylog: event exceeds 65536 bytes");
  // With O_APPEND the kernel places each write at the current end of the file, so lines from
  // another process are not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0)
    return Errorf("activitylog: open: {}", fsutil::NewPathError("open", path, fsutil::Errno(errno)));
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once, because close may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0)
    return Errorf("activitylog: write: {}", fsutil::NewPathError("write", path, fsutil::Errno(err)));
  // A second write for the rest could land behind another process's line, so a short write is an
  // error and is not continued.
  if (static_cast<size_t>(n) != line.size())
    return Errorf("activitylog: write: {}",
                  fsutil::NewPathError("write", path, Error::New("short write")));
  return {};
}

// Reads the whole feed and filters it in memory. Unlike TailPoll it also takes a last line without
// its line feed, provided that line decodes.
Result<std::vector<Event>> ReadSince(const ctx::Context& ctx, const std::string& home,
                                     std::string_view since, int limit) {
  const std::string path = FeedPath(home);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Nothing has been recorded yet, which is not a failure.
    if (errno == ENOENT) return std::vector<Event>{};
    return Errorf("activitylog: open for read: {}",
                  fsutil::NewPathError("open", path, fsutil::Errno(errno)));
  }
  auto data = fsutil::File(fd, path).ReadAll();
  if (!data.ok()) return Errorf("activitylog: scan: {}", data.error());
  const size_t keep = limit <= 0 ? 100 : static_cast<size_t>(limit);
  std::vector<Event> out;
  for (const Line& l : SplitLines(*data)) {
    ZV_TRY_STATUS(ctx.Err());
    if (l.text.empty() || !Fits(l)) continue;
    std::optional<Event> e = DecodeLine(l.text);
    if (!e) continue;
    // Strictly greater, so the event whose id is the cursor is not returned again.
    if (!since.empty() && !(std::string_view(e->ID) > since)) continue;
    out.push_back(std::move(*e));
  }
  // Drops from the front, where the older lines are: 150 matches with limit 0 keep 100 and erase
  // the first 50.
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(keep));
  return out;
}

bool EventQueue::TryPush(Event e) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(e));
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  cv_.notify_one();
  return true;
}

std::optional<Event> EventQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate covers spurious wakeups and events pushed before the wait began. None is
  // returned when the timeout passes with the queue still empty.
  if (!cv_.wait_for(l, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

size_t EventQueue::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return items_.size();
}

// Every error return comes before the first push, so a caller can retry from the same offset
// without delivering an event twice.
Result<int64_t> TailPoll(const std::string& path, int64_t offset, EventQueue& queue) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The offset is kept, so polling can go on until the file appears.
    if (errno == ENOENT) return offset;
    return Errorf("activitylog: tail open: {}",
                  fsutil::NewPathError("open", path, fsutil::Errno(errno)));
  }
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return Errorf("activitylog: seek: {}", fsutil::NewPathError("seek", path, fsutil::Errno(err)));
  }
  auto data = fsutil::File(fd, path).ReadAll();
  if (!data.ok()) return Errorf("activitylog: tail scan: {}", data.error());
  for (const Line& l : SplitLines(*data)) {
    // A line still being written is taken whole on a later poll.
    if (!l.complete) break;
    if (!l.text.empty() && Fits(l))
      if (std::optional<Event> e = DecodeLine(l.text)) (void)queue.TryPush(std::move(*e));
    // Moves past each complete line, including skipped ones and events a full queue refused, so
    // none is tried again. From offset 10, "{}\r\nabc" moves to 10 + 3 + 1 = 14 and leaves "abc"
    // for later.
    offset += static_cast<int64_t>(l.length) + 1;
  }
  return offset;
}

Error Tail(const ctx::Context& ctx, const std::string& home, EventQueue& queue) {
  const std::string path = FeedPath(home);
  int64_t offset = 0;
  // When the file is missing the offset stays 0, so a feed created later is followed from its
  // first line.
  if (auto look = fsutil::Stat(path); look.ok()) offset = look->size;
  for (;;) {
    // The only way out of the loop: the context's error is returned here.
    if (Error e = ctx.SleepFor(kTailInterval)) return e;
    // A failed poll is ignored; the offset does not move, so the next round reads the same range
    // again.
    if (auto next = TailPoll(path, offset, queue); next.ok()) offset = *next;
  }
}

void AppendWrite(const ctx::Context& ctx, const std::string& home, bool ok,
                 const std::string& operation, const std::string& scope, const std::string& kit,
                 const std::string& runtime, int64_t file_count, const std::string& snapshot_id,
                 const std::string& detail) {
  if (home.empty()) return;
  // One clock reading serves both the id and the timestamp, so the two agree.
  const auto now = std::chrono::system_clock::now();
  Event e;
  e.ID = NewID(now);
  e.Timestamp = FormatTimestamp(now);
  // Skill, duration and exit code keep their defaults for a write, so EventJSON leaves them out of
  // the line.
  e.Kind = ok ? "write.completed" : "write.failed";
  e.Operation = operation;
  e.Scope = scope;
  e.Kit = kit;
  e.Runtime = runtime;
  e.FileCount = file_count;
  e.SnapshotID = snapshot_id;
  e.Detail = detail;
  // Recording a write never makes the write itself fail.
  (void)Append(ctx, home, e);
}

}  // namespace zv::activitylog
