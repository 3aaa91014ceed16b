/*
 * Keeps the update state as a JSON document and guards changes to it with a lock file. A change
 * goes through WithStateLock, which takes the lock, loads and decodes the document, lets the
 * caller's mutation edit it, and encodes and replaces it if the mutation reports a change.
 * LoadState can also be used alone, without the lock. Encoder and decoder share one convention: a
 * member left out stands for its default value.
 */
#include "state/autoupdate/state.h"

#include <unistd.h>

#include <cerrno>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"

namespace zv::autoupdate {
namespace {

constexpr std::chrono::milliseconds kStateLockWait{250};

// Empty text is left out, and ReadText leaves its target alone for a missing member, so the value
// survives a round trip. SetTime and SetInt do the same for the default time and for 0.
void SetText(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}
void SetTime(json::Object& o, const char* key, Time t) {
  if (t != Time{}) o.Set(key, timefmt::FormatRFC3339NanoUTC(t));
}
void SetInt(json::Object& o, const char* key, int64_t v) {
  if (v != 0) o.Set(key, static_cast<long long>(v));
}

// Each reader below takes what it recognises and reports a member of the
// wrong type, so a document another writer damaged reads as malformed
// instead of half-filled.
Error ReadText(const json::Object& o, const char* key, std::string* out) {
  const json::Value* v = o.Find(key);
  // Missing and null are both treated as unset: *out keeps what it had and no error results.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Errorf("member {} is a {}, not a string", key, json::TypeName(*v));
  *out = v->as_string();
  return {};
}
Error ReadInt(const json::Object& o, const char* key, int64_t* out) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->GetInt64(out)) return Errorf("member {} is not an integer", key);
  return {};
}
Error ReadTime(const json::Object& o, const char* key, Time* out) {
  std::string text;
  if (Error e = ReadText(o, key, &text)) return e;
  // An empty string counts as an unset time instead of failing to parse.
  if (text.empty()) return {};
  auto t = timefmt::ParseRFC3339(text);
  if (!t.ok()) return Errorf("member {}: {}", key, t.error());
  *out = *t;
  return {};
}

Result<State> DecodeState(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Errorf("the document is a {}, not an object", json::TypeName(*doc));
  const json::Object& o = doc->as_object();
  State s;
  // The braced list runs every reader, in order, before the loop looks at the first result. The
  // error returned is thus the first in this order, and the partly filled s is dropped with it.
  for (Error e : {ReadInt(o, "schema_version", &s.SchemaVersion),
                  ReadText(o, "schedule", &s.Schedule), ReadTime(o, "spawned_at", &s.SpawnedAt),
                  ReadTime(o, "run_started_at", &s.RunStartedAt),
                  ReadInt(o, "runner_pid", &s.RunnerPID),
                  ReadTime(o, "last_attempt", &s.LastAttempt),
                  ReadTime(o, "last_success", &s.LastSuccess), ReadText(o, "result", &s.Result),
                  ReadText(o, "reason", &s.Reason), ReadText(o, "detail", &s.Detail),
                  ReadText(o, "from_version", &s.FromVersion),
                  ReadText(o, "to_version", &s.ToVersion), ReadText(o, "global", &s.Global),
                  ReadTime(o, "backoff_until", &s.BackoffUntil),
                  ReadInt(o, "consecutive_deferrals", &s.ConsecutiveDeferrals),
                  ReadText(o, "summary", &s.Summary)}) {
    if (e) return e;
  }
  // A document without this member reads as not acknowledged.
  if (const json::Value* v = o.Find("acknowledged"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return Error::New("member acknowledged is not a boolean");
    s.Acknowledged = v->as_bool();
  }
  if (const json::Value* v = o.Find("projects"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Error::New("member projects is not an array");
    for (const json::Value& p : v->as_array()) {
      if (!p.is_object()) return Error::New("a projects entry is not an object");
      ProjectResult r;
      // Here too only a wrong type is refused; an entry that lacks dir or outcome is kept with
      // that text empty.
      for (Error e : {ReadText(p.as_object(), "dir", &r.Dir),
                      ReadText(p.as_object(), "outcome", &r.Outcome),
                      ReadText(p.as_object(), "reason", &r.Reason)}) {
        if (e) return e;
      }
      s.Projects.push_back(std::move(r));
    }
  }
  if (const json::Value* v = o.Find("pending_projects"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Error::New("member pending_projects is not an array");
    for (const json::Value& p : v->as_array()) {
      if (!p.is_string()) return Error::New("a pending_projects entry is not a string");
      s.PendingProjects.push_back(p.as_string());
    }
  }
  return s;
}

// Runs step under the state lock, or unlocked where the file system has no
// locks; a busy lock is reported, never waited on past its limit.
Error UnderStateLock(const ctx::Context& ctx, const Paths& paths,
                     const std::function<Error()>& step) {
  // There are three ways on: a held lock runs the step, a busy one returns ErrStateBusy without
  // running it, and a file system without locks runs it unprotected. Other lock errors stop here.
  auto lock = lockhome::AcquirePath(ctx, paths.StateLock, kStateLockWait);
  if (!lock.ok()) {
    if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrStateBusy();
    if (!errors::Is(lock.error(), lockhome::ErrUnsupported()))
      return Errorf("auto-update: acquire state lock: {}", lock.error());
    return step();
  }
  // The step's error is the one that matters to the caller, so a failed unlock does not replace
  // it.
  Error e = step();
  (void)lock->Unlock();
  return e;
}

}  // namespace

Paths PathsFor(const std::string& home) {
  Paths p;
  p.Home = home;
  p.StateFile = pathx::Join({home, "state", "auto-update.json"});
  p.LogFile = pathx::Join({home, "state", "auto-update.log"});
  p.RunLock = pathx::Join({home, "locks", "auto-update.lock"});
  p.StateLock = pathx::Join({home, "locks", "auto-update-state.lock"});
  p.HeartbeatsDir = pathx::Join({home, "state", "session-heartbeats"});
  return p;
}

const Error& ErrStateBusy() {
  static const Error e =
      Error::Sentinel("auto-update: state file is being written by another process");
  return e;
}

const Error& ErrMalformedState() {
  static const Error e = Error::Sentinel("auto-update state is malformed");
  return e;
}

// Takes no lock, so the answer may be out of date by the time it is used. To change the state go
// through WithStateLock, or another process's write could be lost.
Result<State> LoadState(const std::string& path) {
  auto bytes = fsutil::ReadFileSharingReplace(path);
  if (!bytes.ok()) {
    if (fsutil::IsNotExist(bytes.error())) return State{};
    return Errorf("auto-update: read state {}: {}", path, bytes.error());
  }
  auto state = DecodeState(*bytes);
  // The sentinel is passed as an error but the decode failure only as its message, so callers
  // match on ErrMalformedState and still get to read the cause.
  if (!state.ok()) return Errorf("{}: {}: {}", ErrMalformedState(), path, state.error().Message());
  return state;
}

// schema_version and acknowledged are written even when 0 or false. A default State therefore
// encodes to just those two members.
std::string EncodeState(const State& s) {
  json::Object o;
  o.Set("schema_version", static_cast<long long>(s.SchemaVersion));
  SetText(o, "schedule", s.Schedule);
  SetTime(o, "spawned_at", s.SpawnedAt);
  SetTime(o, "run_started_at", s.RunStartedAt);
  SetInt(o, "runner_pid", s.RunnerPID);
  SetTime(o, "last_attempt", s.LastAttempt);
  SetTime(o, "last_success", s.LastSuccess);
  SetText(o, "result", s.Result);
  SetText(o, "reason", s.Reason);
  SetText(o, "detail", s.Detail);
  SetText(o, "from_version", s.FromVersion);
  SetText(o, "to_version", s.ToVersion);
  SetText(o, "global", s.Global);
  // An empty list is left out altogether. Within an entry dir and outcome are written even when
  // empty, while reason appears only when it has text.
  if (!s.Projects.empty()) {
    json::Array projects;
    for (const ProjectResult& p : s.Projects) {
      json::Object entry;
      entry.Set("dir", p.Dir);
      entry.Set("outcome", p.Outcome);
      SetText(entry, "reason", p.Reason);
      projects.push_back(std::move(entry));
    }
    o.Set("projects", std::move(projects));
  }
  if (!s.PendingProjects.empty()) {
    json::Array pending;
    for (const std::string& d : s.PendingProjects) pending.push_back(d);
    o.Set("pending_projects", std::move(pending));
  }
  SetTime(o, "backoff_until", s.BackoffUntil);
  SetInt(o, "consecutive_deferrals", s.ConsecutiveDeferrals);
  o.Set("acknowledged", s.Acknowledged);
  SetText(o, "summary", s.Summary);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = false;
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(o)), opts);
}

Error SaveState(const std::string& path, State state) {
  // The version is stamped on this function's own copy, so the caller's State keeps its number.
  // EncodeState by itself writes whatever version it is given.
  state.SchemaVersion = 1;
  const std::string text = EncodeState(state);
  // The folder is made first, so the first save in a new home works.
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700))
    return Errorf("auto-update: create state dir: {}", e);
  // A link planted at the name is replaced, never written through: the
  // state must not land in a file someone else chose.
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, text, 0600))
    return Errorf("auto-update: write state {}: {}", path, e);
  return {};
}

// The load, the mutation and the save share one hold of the lock, so no other lock holder can
// write in between. Keep mutate short: another process waits 250 ms before it gets ErrStateBusy.
Error WithStateLock(const ctx::Context& ctx, const Paths& paths, const Mutation& mutate) {
  return UnderStateLock(ctx, paths, [&]() -> Error {
    State state;
    auto loaded = LoadState(paths.StateFile);
    if (loaded.ok()) {
      state = std::move(*loaded);
    } else if (!errors::Is(loaded.error(), ErrMalformedState())) {
      return loaded.error();
    }
    auto changed = mutate(state);
    if (!changed.ok()) return changed.error();
    // No change means no write, so a malformed document stays on disk until some mutation reports
    // a change.
    if (!*changed) return {};
    return SaveState(paths.StateFile, std::move(state));
  });
}

Error DeleteStateUnderLock(const ctx::Context& ctx, const Paths& paths) {
  return UnderStateLock(ctx, paths, [&]() -> Error {
    // ENOENT also covers a home whose state folder was never made. After the removal LoadState
    // gives the empty State.
    if (::unlink(paths.StateFile.c_str()) == 0 || errno == ENOENT) return {};
    // errno is copied before the message is built, since the calls that build it may change it.
    const int code = errno;
    return Errorf("auto-update: remove state {}: {}", paths.StateFile,
                  fsutil::NewPathError("remove", paths.StateFile, fsutil::Errno(code)));
  });
}

}  // namespace zv::autoupdate
