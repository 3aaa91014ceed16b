/*
 * Keeps the on-disk store of self-improve events: it checks events, converts them to and from JSON
 * lines, and loads, prunes and rewrites the file. Append is the writing path: it takes the lock,
 * reads or creates the ref key, has the caller's build function make events with it, merges them
 * with what Load returns, prunes and writes the whole file again. Event::Valid is the gate on both
 * sides, since Load and Append drop what it rejects. Ids are derived from an event's content, so
 * the same finding recorded twice is stored once.
 */
#include "core/selfimprove/event.h"

#include <openssl/hmac.h>
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/hex.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::selfimprove {

namespace {

constexpr size_t kReadWindow = 16777216;
constexpr size_t kMaxEvents = 5000;
constexpr auto kMaxAge = std::chrono::hours(24 * 30);
constexpr auto kLockWait = std::chrono::seconds(2);

// Compiles a pattern on first use and keeps it for the life of the process. The cache is keyed by
// the pointer, not the text, so pass string literals: a buffer reused for another pattern would
// get the old expression back. The whole string must match, which is why the patterns below carry
// no anchors.
bool Full(std::string_view s, const char* pattern) {
  static std::map<const char*, std::unique_ptr<RE2>>* cache = new std::map<const char*, std::unique_ptr<RE2>>();
  auto& re = (*cache)[pattern];
  if (!re) re = std::make_unique<RE2>(pattern);
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), *re);
}

// An absent file is no error here: missing is set and the text is empty. Other read failures come
// back as errors, so ReadRefKey does not replace a key that it merely could not read.
Result<std::string> ReadIfPresent(const std::string& path, bool* missing) {
  *missing = false;
  auto data = fsutil::ReadFile(path);
  if (!data.ok() && fsutil::ErrnoOf(data.error()) == ENOENT) {
    *missing = true;
    return std::string();
  }
  return data;
}

// Reads the per-user key, or makes and stores a new one when the file is absent or does not hold
// 64 hex digits. A new key changes all later session and project references, so a session recorded
// before and after it gets different event ids and is no longer recognised as the same. Append
// calls this with the store lock held, which keeps two processes from each creating a key.
Result<RefKey> ReadRefKey(const std::string& home) {
  std::string path = pathx::Join({StoreDir(home), "ref-key"});
  bool missing = false;
  auto data = ReadIfPresent(path, &missing);
  if (!data.ok()) return errors::Errorf("self-improve: read ref key: {}", data.error());
  RefKey key{};
  std::string hex(strutil::TrimSpace(*data));
  if (!missing && hex.size() == 64 && Full(hex, "[0-9a-fA-F]{64}")) {
    // Two digits make one byte: "0aff" gives 10, then 255. The pattern check above keeps std::stoi
    // from throwing.
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    return key;
  }
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 32 are filled.
  while (got < key.size()) {
    ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("self-improve: create ref key: {}", fsutil::Errno(errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string text = digest::LowerHex(key.data(), key.size()) + "\n";
  if (Error err = fsutil::WriteFileAtomic(path, text, 0600)) return errors::Errorf("self-improve: write ref key: {}", err);
  return key;
}

}  // namespace

// The pointer leads into a static table and stays valid for the whole run; Scan keeps a reference
// through it. Event::Valid also uses the lookup as its list of accepted runtimes, so removing an
// entry makes Load drop the stored events of that runtime.
const TranscriptDialect* DialectOf(std::string_view runtime) {
  static const std::map<std::string_view, TranscriptDialect> table = {
      {runtimeinfo::kClaudeCode, {.SkillTool = true, .SlashCommands = true}},
      {runtimeinfo::kCodex, {.DollarMentions = true, .CommandEvents = true}},
  };
  auto it = table.find(runtime);
  return it == table.end() ? nullptr : &it->second;
}

// Valid relies on the empty string for unknown types: a signal type that is missing here has its
// events dropped.
std::string StrengthOf(std::string_view type) {
  if (type == "none") return "observation";
  if (type == "denied_tool_call" || type == "user_interrupt" || type == "task_failure" || type == "explicit_dogfood")
    return "strong";
  if (type == "tool_error" || type == "retry") return "weak";
  return "";
}

bool IsErrorClass(std::string_view cls) {
  static const std::set<std::string, std::less<>> set = {
      "none",      "user_denied",       "policy_denied", "user_interrupt", "explicit_request",
      "duplicate_call", "test_failure", "build_error",   "permission_denied", "not_found",
      "timeout",   "rejected",          "unclassified"};
  return set.count(cls) > 0;
}

bool IsSkillID(std::string_view id) { return Full(id, "[a-z0-9][a-z0-9._:-]{0,127}"); }
// Unlike a skill id, a tool name may be empty: the recorder uses "" when the tool is unknown or
// its name does not fit the pattern.
bool IsToolName(std::string_view name) { return Full(name, "[A-Za-z0-9_.:-]{0,64}"); }

// The zero byte keeps the borders between parts: {"ab", "c"} and {"a", "bc"} hash differently.
// Changing the join or the length alters the ids, and Valid then rejects the events already
// stored.
std::string Hash16(const std::vector<std::string>& parts) {
  std::string data;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) data.push_back('\0');
    data += parts[i];
  }
  return digest::Sha256Hex(data).substr(0, 16);
}

std::string OpaqueRef(const RefKey& key, std::string_view prefix, std::string_view value) {
  std::string data(prefix);
  data.push_back('\0');
  data.append(value);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(prefix) + "_" + digest::LowerHex(mac, 8);
}

// Time, hook event and evidence lines are not part of the id, so a finding seen at a Stop and
// again at SessionEnd gets one id. An edited skill has another digest and so gives a new id.
std::string EventIDOf(const Event& e) {
  return "sie_" + Hash16({e.SessionRef, e.Skill.ID, e.Skill.Digest, e.Signal.Type, e.Signal.ErrorClass});
}

// Has the parts of the event id without the session, so the same trouble with the same skill
// content shares one fingerprint across sessions.
std::string FingerprintOf(const Event& e) {
  return "fp_" + Hash16({e.Skill.ID, e.Skill.Digest, e.Signal.Type, e.Signal.ErrorClass});
}

bool Event::Valid() const {
  if (SchemaVersion != 1) return false;
  if (!Full(EventID, "sie_[0-9a-f]{16}")) return false;
  if (!Full(SessionRef, "(ses|prj)_[0-9a-f]{16}") || !Full(ProjectRef, "(ses|prj)_[0-9a-f]{16}")) return false;
  if (!IsSkillID(Skill.ID)) return false;
  if (!Full(Fingerprint, "fp_[0-9a-f]{16}")) return false;
  if (!DialectOf(Runtime)) return false;
  if (HookEvent != "Stop" && HookEvent != "SessionEnd") return false;
  if (Skill.Digest != "unresolved" && !Full(Skill.Digest, "sha256:[0-9a-f]{64}")) return false;
  std::string strength = StrengthOf(Signal.Type);
  if (strength.empty() || strength != Signal.Strength) return false;
  if (!IsErrorClass(Signal.ErrorClass)) return false;
  if (!timefmt::ParseRFC3339(RecordedAt).ok()) return false;
  if (EvidenceRefs.size() > 8) return false;
  for (const EvidenceRef& r : EvidenceRefs) {
    if (r.Kind != "tool_use" && r.Kind != "tool_result" && r.Kind != "user_turn") return false;
    if (r.Line < 1 || !IsToolName(r.Tool)) return false;
  }
  // Both hashes are computed again from the fields, so a line whose skill, signal or session was
  // altered fails here even when each field is well formed.
  return EventID == EventIDOf(*this) && Fingerprint == FingerprintOf(*this);
}

Clock::time_point Event::RecordedTime() const {
  auto t = timefmt::ParseRFC3339(RecordedAt);
  return t.ok() ? *t : Clock::time_point{};
}

// The key names must stay in step with EventFromJSON, which reads them back.
json::Value Event::ToJSON() const {
  json::Array refs;
  for (const EvidenceRef& r : EvidenceRefs)
    refs.push_back(json::Value(json::Object{{"kind", r.Kind}, {"line", r.Line}, {"tool", r.Tool}}));
  return json::Value(json::Object{
      {"schema_version", SchemaVersion},
      {"event_id", EventID},
      {"recorded_at", RecordedAt},
      {"runtime", Runtime},
      {"hook_event", HookEvent},
      {"session_ref", SessionRef},
      {"project_ref", ProjectRef},
      {"skill", json::Value(json::Object{{"id", Skill.ID}, {"digest", Skill.Digest}})},
      {"signal", json::Value(json::Object{{"type", Signal.Type}, {"strength", Signal.Strength}, {"error_class", Signal.ErrorClass}})},
      {"fingerprint", Fingerprint},
      {"evidence_refs", json::Value(std::move(refs))},
  });
}

// Checks the shape and leaves the values to Valid, which the caller must run. The target is
// written only on success.
bool EventFromJSON(const json::Value& v, Event* out) {
  if (!v.is_object()) return false;
  Event e;
  int64_t sv = 0;
  const json::Value* svv = v.Get("schema_version");
  if (!svv || !svv->GetInt64(&sv)) return false;
  // Any other version becomes 0, which Valid refuses. A plain narrowing to int could turn
  // 4294967297 into 1.
  e.SchemaVersion = sv == 1 ? 1 : 0;
  e.EventID = v.GetString("event_id");
  e.RecordedAt = v.GetString("recorded_at");
  e.Runtime = v.GetString("runtime");
  e.HookEvent = v.GetString("hook_event");
  e.SessionRef = v.GetString("session_ref");
  e.ProjectRef = v.GetString("project_ref");
  if (const json::Value* s = v.Get("skill")) e.Skill = {s->GetString("id"), s->GetString("digest")};
  if (const json::Value* s = v.Get("signal"))
    e.Signal = {s->GetString("type"), s->GetString("strength"), s->GetString("error_class")};
  e.Fingerprint = v.GetString("fingerprint");
  if (const json::Value* refs = v.Get("evidence_refs")) {
    if (!refs->is_array()) return false;
    for (const json::Value& r : refs->as_array()) {
      EvidenceRef ref;
      ref.Kind = r.GetString("kind");
      const json::Value* line = r.Get("line");
      if (!line || !line->GetInt64(&ref.Line)) return false;
      ref.Tool = r.GetString("tool");
      e.EvidenceRefs.push_back(std::move(ref));
    }
  }
  *out = std::move(e);
  return true;
}

// Times have whole seconds and one recording gives all its events the same time, so ties are
// common; the id settles them.
void SortOldestFirst(std::vector<Event>& events) {
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    auto ta = a.RecordedTime(), tb = b.RecordedTime();
    if (ta != tb) return ta < tb;
    return a.EventID < b.EventID;
  });
}

ZV_DEFINE_SENTINEL(ErrStoreBusy, "self-improve: event store busy")

std::string StoreDir(const std::string& home) { return pathx::Join({home, "state", "self-improve"}); }
std::string EventsPath(const std::string& home) { return pathx::Join({StoreDir(home), "events.jsonl"}); }

std::string FormatTime(Clock::time_point t) {
  return timefmt::FormatRFC3339NanoUTC(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// The last kReadWindow bytes of the events file (all of a smaller one);
// a missing file gives nothing. Only the tail is read, so a file grown by
// other means costs no more than the window.
static Result<std::string> ReadTail(const std::string& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return std::string();
    }
    return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  }
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fsutil::NewPathError("fstat", path, fsutil::Errno(errno));
  off_t size = st.st_size;
  // A 20 MiB file is read from 20971520 - 16777216 = 4194304 on; one within the window is read
  // from 0.
  off_t start = size > static_cast<off_t>(kReadWindow) ? size - static_cast<off_t>(kReadWindow) : 0;
  std::string data;
  data.resize(static_cast<size_t>(size - start));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fsutil::NewPathError("read", path, fsutil::Errno(errno));
    // The file may have shrunk since fstat; what was read is kept and the buffer is cut to it
    // below.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<std::vector<Event>> Load(const std::string& home) {
  bool missing = false;
  auto data = ReadTail(EventsPath(home), &missing);
  if (!data.ok()) return errors::Errorf("self-improve: read event store: {}", data.error());
  // When the window cut the file, its first line is partial and fails to
  // decode (or, cut at a line start, is whole and kept).
  std::string_view text = *data;
  std::vector<Event> out;
  std::set<std::string> ids;
  for (const std::string& line : strutil::Split(text, "\n")) {
    // An overlong, undecodable or invalid line is passed over instead of failing the load. Append
    // writes back only what Load returned, so such lines are gone after the next write.
    if (line.empty() || line.size() > 65536) continue;
    auto v = json::Decode(line);
    if (!v.ok()) continue;
    Event e;
    if (!EventFromJSON(*v, &e) || !e.Valid()) continue;
    if (!ids.insert(e.EventID).second) continue;
    out.push_back(std::move(e));
  }
  SortOldestFirst(out);
  return out;
}

// The sort must come first, because the size limit erases from the front and so drops the oldest.
// With 5,003 events left after the age check, the first 3 go. An event exactly 30 days old stays.
void Prune(std::vector<Event>& events, Clock::time_point now) {
  SortOldestFirst(events);
  auto cutoff = now - kMaxAge;
  std::erase_if(events, [&](const Event& e) {
    auto t = timefmt::ParseRFC3339(e.RecordedAt);
    return !t.ok() || *t < cutoff;
  });
  if (events.size() > kMaxEvents) events.erase(events.begin(), events.end() - kMaxEvents);
}

// Creates the store folder first, since the lock file lives in it. A lock still held after the
// wait gives ErrStoreBusy; where locking is unsupported, the caller gets a release that does
// nothing and goes on without one.
Result<std::function<void()>> LockStore(const ctx::Context& ctx, const std::string& home) {
  if (Error err = fsutil::MkdirAll(StoreDir(home), 0700)) return errors::Errorf("self-improve: create store: {}", err);
  auto lock = lockhome::AcquirePath(ctx, pathx::Join({StoreDir(home), "events.lock"}), kLockWait);
  if (!lock.ok()) {
    if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrStoreBusy();
    if (errors::Is(lock.error(), lockhome::ErrUnsupported())) return std::function<void()>([] {});
    return errors::Errorf("self-improve: lock store: {}", lock.error());
  }
  // std::function needs a copyable callable, so the lock is held through a shared pointer that the
  // release captures.
  auto held = std::make_shared<lockhome::Lock>(std::move(*lock));
  return std::function<void()>([held] { (void)held->Unlock(); });
}

AppendResult Append(const ctx::Context& ctx, const std::string& home, Clock::time_point now, const BuildFn& build) {
  auto release = LockStore(ctx, home);
  if (!release.ok()) return {0, release.error()};
  // Frees the lock on each return path below, after the file has been written.
  struct Guard {
    std::function<void()> Release;
    ~Guard() { Release(); }
  } guard{*release};
  auto key = ReadRefKey(home);
  if (!key.ok()) return {0, key.error()};
  std::vector<Event> fresh = build(*key);
  auto stored = Load(home);
  if (!stored.ok()) return {0, stored.error()};
  std::vector<Event> all = std::move(*stored);
  std::set<std::string> ids;
  for (const Event& e : all) ids.insert(e.EventID);
  int added = 0;
  for (Event& e : fresh) {
    // The insert also catches duplicates within the fresh events themselves, not just those
    // already stored.
    if (!e.Valid() || !ids.insert(e.EventID).second) continue;
    all.push_back(std::move(e));
    ++added;
  }
  // Counted after the merge, so that a smaller size afterwards means Prune dropped something.
  // Without additions or drops the file is left untouched.
  size_t before = all.size();
  Prune(all, now);
  bool pruned = all.size() < before;
  if (added == 0 && !pruned) return {0, {}};
  std::string text;
  for (const Event& e : all) {
    text += json::Compact(e.ToJSON());
    text.push_back('\n');
  }
  if (Error err = fsutil::WriteFileAtomic(EventsPath(home), text, 0600))
    return {added, errors::Errorf("self-improve: write event store: {}", err)};
  return {added, {}};
}

}  // namespace zv::selfimprove
