#include "core/orchestrate/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json/json.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::orchestrate {

// The first two mean that no verified worker could be asked, and Fallback treats them alike. The
// others end a request.
ZV_DEFINE_SENTINEL(ErrNoLiveWorker, "orchestrate: no live verified worker reachable for this run")
ZV_DEFINE_SENTINEL(ErrIdentityMismatch, "orchestrate: process identity does not match persisted run")
ZV_DEFINE_SENTINEL(ErrLaunchDigestMismatch,
                   "orchestrate: launch-spec digest does not match persisted run")
ZV_DEFINE_SENTINEL(ErrLiveWorker, "orchestrate: run already has a live worker")
ZV_DEFINE_SENTINEL(ErrLivenessAmbiguous, "orchestrate: run liveness is ambiguous, refusing to signal")
ZV_DEFINE_SENTINEL(ErrHandshakeTimeout, "orchestrate: launch handshake timed out")

namespace {

// Owns the descriptor and closes it on destruction. UnixDialer makes the socket nonblocking, so
// both directions wait in poll and not inside send or recv.
class UnixConn : public ControlConn {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  ~UnixConn() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Kind() const override { return "unix"; }
  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would by default
      // end the process. A send may take only part of the bytes, and the loop carries on with the
      // rest.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 1000);
          continue;
        }
        return fsutil::Errno(errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Tells the peer that the request is complete while leaving the reading side open for the reply.
  Error CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return fsutil::Errno(errno);
    return {};
  }
  // Collects bytes until the peer closes its side. The deadline covers the whole reply: with 800
  // ms left and data after 300 ms, the next wait is at most 500 ms. On a timeout or error, what
  // was read so far is dropped.
  Result<std::string> ReadAll(std::chrono::steady_clock::time_point deadline) override {
    std::string out;
    char buf[8192];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::New("i/o timeout");
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return fsutil::Errno(errno);
      if (pr == 0) return Error::New("i/o timeout");
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fsutil::Errno(errno);
      }
      // End of stream is the one successful way out, and the text may be empty if the peer sent
      // nothing.
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// The detail is plain text, so errors::Is matches only the given kind and not the error the detail
// came from. Call uses this to decide which failures lead to the fallback.
Error Kinded(const Error& kind, const std::string& detail) {
  return Errorf("{}: {}", kind, detail);
}

bool Fallback(const Error& e) {
  return errors::Is(e, ErrNoLiveWorker()) || errors::Is(e, ErrIdentityMismatch());
}

}  // namespace

bool SupervisionSupported() {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

Dialer UnixDialer() {
  return [](const ctx::Context& ctx, const std::string& path,
            std::chrono::milliseconds timeout) -> Result<std::unique_ptr<ControlConn>> {
    if (ctx.Done()) return ctx.Err();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed addr supplies. With the
    // 108 bytes that Linux gives sun_path, 107 is the longest path accepted.
    if (path.size() >= sizeof addr.sun_path) return Error::New("socket path too long");
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fsutil::Errno(errno);
    // Takes ownership at once, so each return below closes the descriptor.
    auto conn = std::make_unique<UnixConn>(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN) return fsutil::Errno(errno);
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (pr <= 0) return Error::New("i/o timeout");
      // Becoming writable only shows that the attempt has ended. SO_ERROR tells whether it
      // succeeded.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) return fsutil::Errno(soerr);
    }
    return std::unique_ptr<ControlConn>(std::move(conn));
  };
}

OutputObserver FileOutputObserver() {
  return OutputObserver{[](const std::string& path) -> Result<OutputModTimeResult> {
    auto info = fsutil::LstatIfPresent(path);
    if (!info.ok()) return info.error();
    // A file that isn't there yet is no error: the result reports that it doesn't exist, and
    // Reclassify decides what that means.
    if (!*info) return OutputModTimeResult{};
    return OutputModTimeResult{(*info)->mtime, true};
  }};
}

// Used when no verifier is set, and refuses each peer. Call turns that into ErrIdentityMismatch,
// so status and resume go to the saved record and stop reports no live worker.
PeerVerifier OtherPeerVerifier() {
  return PeerVerifier{[](ControlConn&, const ProcessIdentity&) -> Error {
    return Errorf("orchestrate: peer verification: {}", ErrUnsupportedPlatform());
  }};
}

// Both limits are inclusive: with a 30 second window, an age of exactly 30 seconds is fresh and
// anything above is stale. A time slightly in the future, up to kClockLead, is still fresh.
Freshness Fresh(const OptTime& t, Time now, std::chrono::seconds window) {
  if (!t) return Freshness::kNone;
  if (*t > now + kClockLead) return Freshness::kAhead;
  if (now - *t > window) return Freshness::kStale;
  return Freshness::kFresh;
}

Time Supervisor::Now() const { return Clock ? Clock() : std::chrono::system_clock::now(); }

// Which error comes back matters as much as the record: ErrNoLiveWorker and ErrIdentityMismatch
// send status and resume to their fallback, anything else goes straight to the caller.
Result<RunRecord> Supervisor::Call(const ctx::Context& ctx, std::string_view run_id,
                                   std::string_view op) const {
  if (ctx.Done()) return ctx.Err();
  auto rec = Runs.Load(run_id);
  if (!rec.ok()) return rec.error();
  if (rec->Worker.Pid <= 0 || rec->Worker.SocketRelPath.empty()) {
    return Errorf("{}: run {} has no recorded control socket", ErrNoLiveWorker(), run_id);
  }
  auto path = Runs.SocketPath(run_id, *rec);
  if (!path.ok()) return Kinded(ErrNoLiveWorker(), path.error().Message());
  Dialer dial = Dial ? Dial : UnixDialer();
  auto conn = dial(ctx, *path, std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout));
  if (!conn.ok()) return Kinded(ErrNoLiveWorker(), "dial control socket: " + conn.error().Message());
  ControlConn& c = **conn;
  // Deliberately a plain error without a kind, so a dialer that returns the wrong connection type
  // surfaces and isn't covered up by the fallback.
  if (c.Kind() != "unix") {
    return Errorf("orchestrate: control socket dial returned unexpected connection type {}",
                  c.Kind());
  }
  PeerVerifier verifier = Verifier.VerifyPeer ? Verifier : OtherPeerVerifier();
  // The worker record holds no process group, so 0 fills that place and a verifier can't count on
  // it.
  ProcessIdentity want{rec->Worker.Pid, 0, rec->Worker.StartFingerprint};
  // Must come before the write, so that no request reaches a process other than the recorded
  // worker.
  if (Error e = verifier.VerifyPeer(c, want)) return Kinded(ErrIdentityMismatch(), e.Message());
  // Taken before the request is written, so time spent writing shortens what is left for the
  // reply.
  auto deadline = std::chrono::steady_clock::now() + kExchangeDeadline;
  json::Object req;
  req.Append("protocol_version", static_cast<long long>(rec->Worker.ProtocolVersion));
  req.Append("run_id", std::string(run_id));
  req.Append("op", std::string(op));
  if (Error e = c.Write(json::Encode(json::Value(std::move(req))) + "\n")) {
    return Kinded(ErrNoLiveWorker(), "write request: " + e.Message());
  }
  if (Error e = c.CloseWrite()) return Kinded(ErrNoLiveWorker(), "close write half: " + e.Message());
  auto text = c.ReadAll(deadline);
  // Tested before the read result. Otherwise a cancelled call would look like an unreachable
  // worker and start the fallback.
  if (ctx.Done()) return ctx.Err();
  if (!text.ok()) return Kinded(ErrNoLiveWorker(), "read response: " + text.error().Message());
  auto resp = json::Decode(*text);
  if (!resp.ok() || !resp->is_object()) {
    return Kinded(ErrNoLiveWorker(),
                  "read response: " + (resp.ok() ? std::string("not an object")
                                                 : resp.error().Message()));
  }
  std::string err = resp->GetString("error");
  // An error sent by the worker is final, with one exception: the code "worker-unreachable" is
  // treated as if nobody had answered.
  if (!err.empty()) {
    if (resp->GetString("error_code") == "worker-unreachable") return Kinded(ErrNoLiveWorker(), err);
    return Error::New(err);
  }
  const json::Value* record = resp->Get("record");
  if (record == nullptr || record->is_null()) {
    return Errorf("{}: missing status record", ErrNoLiveWorker());
  }
  // Encoding the member again lets the reply pass through the same type checks as a state file.
  auto out = DecodeRecord(json::Encode(*record));
  if (!out.ok()) return Kinded(ErrNoLiveWorker(), "read response: " + out.error().Message());
  return out;
}

Result<RunRecord> Supervisor::RequestStatus(const ctx::Context& ctx,
                                            std::string_view run_id) const {
  auto r = Call(ctx, run_id, "status");
  if (r.ok() || !Fallback(r.error())) return r;
  return Status(ctx, run_id);
}

Result<RunRecord> Supervisor::RequestStop(const ctx::Context& ctx, std::string_view run_id) const {
  auto r = Call(ctx, run_id, "stop");
  if (r.ok() || !Fallback(r.error())) return r;
  // Nothing is signalled from here. Without a verified worker the caller only learns that the stop
  // wasn't delivered.
  return Errorf("{}: run {}", ErrNoLiveWorker(), run_id);
}

Result<RunRecord> Supervisor::RequestResume(const ctx::Context& ctx, std::string_view run_id,
                                            const JobGraph& graph) const {
  if (Error e = Validate(graph)) return e;
  auto r = Call(ctx, run_id, "status");
  if (r.ok()) {
    // A live worker is accepted only if it runs the same graph. Here the digest comes from the
    // worker's reply, in Resume from the saved record.
    if (r->LaunchDigestValue != Digest(graph)) return ErrLaunchDigestMismatch();
    return r;
  }
  if (!Fallback(r.error())) return r;
  return Resume(ctx, run_id, graph);
}

// Works out a job's present status from its process and output, without changing the job. Callers
// pass only jobs that aren't terminal and store the result themselves.
std::string Supervisor::Reclassify(const ctx::Context& ctx, std::string_view run_id,
                                   const RunRecord& rec, const JobRunState& job) const {
  if (job.Identity.PID > 0) {
    auto live = Inspector.InspectProcess
                    ? Inspector.InspectProcess(ctx, job.Identity.PID)
                    : Result<ProcessIdentity>(Error::New("no process inspector"));
    // The inspector reports a process that is gone as ErrRunNotFound, which makes the job
    // orphaned. Any other failure proves nothing, so the status becomes unknown.
    if (!live.ok()) {
      return std::string(errors::Is(live.error(), ErrRunNotFound()) ? status::kOrphaned
                                                                    : status::kUnknown);
    }
    // The process id is in use, but its group or fingerprint differs: the number now belongs to
    // another process, and the job's own is gone.
    if (!live->Equal(job.Identity)) return std::string(status::kOrphaned);
    // Kept ahead of the output check, so a job being stopped doesn't turn back into a running one.
    if (job.Status == status::kStopping) return std::string(status::kStopping);
    if (job.OutputRelPath.empty()) return std::string(status::kRunningQuiet);
    auto path = OutputAbsPath(Runs.Home, run_id, job.OutputRelPath);
    if (!path.ok()) return std::string(status::kUnknown);
    OutputObserver obs = Observer.OutputModTime ? Observer : FileOutputObserver();
    auto seen = obs.OutputModTime(*path);
    if (!seen.ok()) return std::string(status::kUnknown);
    if (!seen->Exists && !job.LastOutputAt) return std::string(status::kRunningQuiet);
    // The recorded output time takes precedence over the file's modification time. One further
    // ahead than the clock allowance isn't fresh, so it gives running-quiet.
    OptTime last = job.LastOutputAt ? job.LastOutputAt : OptTime(seen->ModTime);
    return std::string(Fresh(last, Now(), kFreshWindow) == Freshness::kFresh
                           ? status::kRunningRecentOutput
                           : status::kRunningQuiet);
  }
  // Such a job has no process id yet, so the worker that is to start it stands in. The fingerprint
  // must match as well, since the worker's id may have been reused.
  if (job.Status == status::kPreparing && rec.Worker.Pid > 0 && Inspector.InspectProcess) {
    auto w = Inspector.InspectProcess(ctx, rec.Worker.Pid);
    if (w.ok() && w->Fingerprint == rec.Worker.StartFingerprint) {
      return std::string(status::kPreparing);
    }
  }
  return std::string(status::kUnknown);
}

Result<RunRecord> Supervisor::Status(const ctx::Context& ctx, std::string_view run_id) const {
  if (ctx.Done()) return ctx.Err();
  auto rec = Runs.Load(run_id);
  if (!rec.ok()) return rec.error();
  // Settled jobs won't change, so the answer needs neither the lock nor a write. Otherwise Update
  // loads the record again, because it may have changed before the lock was obtained.
  if (rec->AllSettled()) return rec;
  return Runs.Update(ctx, run_id, [&](RunRecord& r) -> Error {
    for (auto& [id, job] : r.Jobs) {
      if (!job || Terminal(job->Status)) continue;
      job->Status = Reclassify(ctx, run_id, r, *job);
      // Reclassify gives these statuses only after finding the job's own process alive, so the
      // heartbeat records a real sighting.
      if (SignalAuthorized(job->Status)) job->Heartbeat = Now();
    }
    return {};
  });
}

// Holds the run lock from before the load until done releases it, so the record that was checked
// is the one that is saved. It starts no process; it brings the record up to date once the old
// worker is known to be gone.
Result<RunRecord> Supervisor::Resume(const ctx::Context& ctx, std::string_view run_id,
                                     const JobGraph& graph) const {
  if (Error e = Validate(graph)) return e;
  auto lock = AcquireRunLock(ctx, Runs.Home, run_id);
  if (!lock.ok()) return lock.error();
  // Each return after the lock was obtained goes through here. A failed unlock is reported only
  // when the result was otherwise good, so it doesn't hide an earlier error.
  auto done = [&](Result<RunRecord> r) -> Result<RunRecord> {
    Error u = lock->Unlock();
    if (r.ok() && u) return u;
    return r;
  };
  auto rec = Runs.Load(run_id);
  if (!rec.ok()) return done(rec.error());
  if (Digest(graph) != rec->LaunchDigestValue) return done(ErrLaunchDigestMismatch());
  if (rec->AllSettled()) return done(std::move(rec));
  if (rec->Worker.Pid > 0) {
    auto w = Inspector.InspectProcess
                 ? Inspector.InspectProcess(ctx, rec->Worker.Pid)
                 : Result<ProcessIdentity>(Error::New("no process inspector"));
    // A matching fingerprint means the worker is still running, so its run can't be adopted. A
    // different one means the id was reused, and the run goes on as if the worker were gone.
    if (w.ok() && w->Fingerprint == rec->Worker.StartFingerprint) return done(ErrLiveWorker());
    // Only a definite "not found" counts as gone. Any other failure, including no inspector being
    // set, leaves the question open and stops the resume.
    if (!w.ok() && !errors::Is(w.error(), ErrRunNotFound())) {
      return done(Kinded(ErrLivenessAmbiguous(), w.error().Message()));
    }
  }
  bool changed = false;
  for (auto& [id, job] : rec->Jobs) {
    if (!job || Terminal(job->Status)) continue;
    std::string next = Reclassify(ctx, run_id, *rec, *job);
    if (next != job->Status) changed = true;
    job->Status = next;
  }
  // Unchanged statuses leave the file untouched.
  if (changed) {
    if (Error e = Runs.Save(*rec)) return done(Errorf("orchestrate: persist adopted run state: {}", e));
  }
  return done(std::move(rec));
}

// Returns an error on either path: a missing or empty command is named first, otherwise the
// platform is reported as unsupported.
Error RunWrapper(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) {
    return Error::New("orchestrate: wrapper requires a command");
  }
  // The clearance channel needs the platform's process identity handshake.
  return Errorf("orchestrate: prepare clearance pipe: {}", ErrUnsupportedPlatform());
}

}  // namespace zv::orchestrate
