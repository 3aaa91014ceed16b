/*
 * Keeps the read and dismissed marks as two id-to-time maps in one JSON document. MarkRead and
 * Dismiss both run through Mutate, which checks the id, takes the process mutex and then the file
 * lock, loads the document with ReadState, sets the marks and hands the result to WriteState while
 * both locks are still held. ReadState is thus the public read and also the first half of every
 * change, so what it returns for a damaged document is what the next write builds on. WriteState
 * trims both maps before encoding them, which bounds the file.
 */
#include "state/notifications/notifications.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "base/pathx/pathx.h"

namespace zv::notifications {

namespace {

constexpr uint32_t kDirMode = 0750;
constexpr uint32_t kFileMode = 0600;

// Serialises this process's mutations; the file lock alone would make two
// threads of one process wait on each other's handles through the retries.
std::mutex& ProcessMutex() {
  // One mutex serves the whole process, whatever the home, so changes to two different homes also
  // wait for each other. A function-local static is initialised once, even when threads race to
  // the first call.
  static std::mutex mu;
  return mu;
}

std::string Dir(const std::string& home) { return pathx::Join({home, "notifications"}); }

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One map of the document; false when the member is not an object of
// integers (the whole document then counts as damaged).
bool DecodeMarks(const json::Value* v, Marks* out) {
  // An absent or null member means no marks, not damage.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& [key, val] : v->as_object()) {
    int64_t t = 0;
    // On failure, out may already hold the members decoded so far; ReadState drops the whole State
    // in that case.
    if (!val.is_number() || !val.GetInt64(&t)) return false;
    (*out)[key] = t;
  }
  return true;
}

json::Value EncodeMarks(const Marks& marks) {
  json::Object o;
  // Marks is ordered by key, so the members come out in ascending order.
  for (const auto& [id, t] : marks) o.Append(id, json::Value(static_cast<long long>(t)));
  return json::Value(std::move(o));
}

Error WriteState(const std::string& home, State st) {
  // st is this function's own copy, so trimming it leaves the caller's maps alone.
  Trim(st.Read);
  Trim(st.Dismissed);
  if (Error err = fsutil::MkdirAll(Dir(home), kDirMode); !err.ok()) {
    return Errorf("notifications: mkdir: {}", err);
  }
  json::Object doc;
  doc.Append("dismissed", EncodeMarks(st.Dismissed));
  doc.Append("read", EncodeMarks(st.Read));
  const std::string data = json::Compact(json::Value(std::move(doc)));
  if (Error err = fsutil::WriteFileAtomic(StatePath(home), data, kFileMode); !err.ok()) {
    return Errorf("notifications: write state: {}", err);
  }
  return {};
}

// The process mutex and the file lock, released together.
struct MutationLock {
  // Members are destroyed in reverse order, so File goes before Process: the next thread of this
  // process gets the mutex only once this one's File is gone.
  std::unique_lock<std::mutex> Process;
  lockhome::Lock File;
};

Result<MutationLock> AcquireMutationLock(const std::string& home, const Options& opts) {
  // The mutex comes first, and every early return below gives it back through held. LockWait
  // limits only the wait for the file lock.
  MutationLock held{std::unique_lock<std::mutex>(ProcessMutex()), {}};
  // The lock file lives in this folder, so the folder must exist before AcquirePath runs.
  if (Error err = fsutil::MkdirAll(Dir(home), kDirMode); !err.ok()) {
    return Errorf("notifications: lock mkdir: {}", err);
  }
  Result<lockhome::Lock> lock =
      lockhome::AcquirePath(ctx::Context::Background(), LockPath(home), opts.LockWait);
  if (!lock.ok()) {
    const Error& err = lock.error();
    // Busy is returned unwrapped, and Mutate passes it on unchanged, so the user sees exactly the
    // sentinel's text.
    if (errors::Is(err, lockhome::ErrLocked())) return ErrLockBusy();
    if (err.Message().starts_with("lockhome: open")) return Errorf("notifications: lock open: {}", err);
    return Errorf("notifications: lock acquire: {}", err);
  }
  held.File = std::move(*lock);
  return held;
}

Error Mutate(const std::string& home, std::string_view id, bool dismiss, const Options& opts) {
  if (Error err = ValidateID(id); !err.ok()) return err;
  Result<MutationLock> lock = AcquireMutationLock(home, opts);
  if (!lock.ok()) {
    if (errors::Is(lock.error(), ErrLockBusy())) return lock.error();
    return Errorf("notifications: acquire state lock: {}", lock.error());
  }
  // The read has to happen under the lock: with an earlier copy, marks saved by another writer in
  // between would be overwritten.
  ZV_ASSIGN_OR_RETURN(State st, ReadState(home));
  const int64_t now = opts.Now ? opts.Now() : SystemNow();
  // Marking an id again refreshes its time, which also moves it to the newest end for Trim.
  st.Read[std::string(id)] = now;
  if (dismiss) st.Dismissed[std::string(id)] = now;
  return WriteState(home, std::move(st));
}

}  // namespace

const Error& ErrInvalidID() {
  static const Error err = Error::Sentinel("notifications: invalid id");
  return err;
}

const Error& ErrLockBusy() {
  static const Error err = Error::Sentinel("notifications: lock busy (another writer is active)");
  return err;
}

std::string StatePath(const std::string& home) { return pathx::Join({Dir(home), "state.json"}); }
std::string LockPath(const std::string& home) { return pathx::Join({Dir(home), "state.json.lock"}); }

Error ValidateID(std::string_view id) {
  if (id.empty()) return Errorf("{}: empty", ErrInvalidID());
  if (id.size() > kMaxIDBytes) return Errorf("{}: exceeds {} bytes", ErrInvalidID(), kMaxIDBytes);
  return {};
}

Result<State> ReadState(const std::string& home) {
  Result<std::string> data = fsutil::ReadFile(StatePath(home));
  if (!data.ok()) {
    // Only a missing file counts as empty. Another read failure must stop a mutation, or its write
    // would replace marks that merely could not be read.
    if (fsutil::IsNotExist(data.error())) return State{};
    return Errorf("notifications: read state: {}", data.error());
  }
  Result<json::Value> doc = json::Decode(*data);
  if (!doc.ok() || !(doc->is_object() || doc->is_null())) return State{};
  State st;
  if (doc->is_null()) return st;
  // One bad map discards both, so a caller does not see half a document.
  if (!DecodeMarks(doc->Get("read"), &st.Read) || !DecodeMarks(doc->Get("dismissed"), &st.Dismissed)) {
    return State{};
  }
  return st;
}

Error MarkRead(const std::string& home, std::string_view id, const Options& opts) {
  return Mutate(home, id, false, opts);
}

Error Dismiss(const std::string& home, std::string_view id, const Options& opts) {
  return Mutate(home, id, true, opts);
}

void Trim(Marks& marks) {
  if (marks.size() <= kMaxEntries) return;
  std::vector<std::pair<std::string, int64_t>> entries(marks.begin(), marks.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  // Sorted newest first, the entries from index 500 on are the surplus: of 502 marks, those at 500
  // and 501 are erased. Erasing by key from the copy keeps the loop clear of invalidated map
  // iterators.
  for (size_t i = kMaxEntries; i < entries.size(); ++i) marks.erase(entries[i].first);
}

}  // namespace zv::notifications
