// The supervisor client: how a command asks about, stops or adopts a run.
//
// A supervised run's live worker answers one request per connection on a
// local control socket, but only after the client has proved that the
// process at the other end is the recorded worker (PeerVerifier); a socket
// nobody verifies is never trusted with a stop. When no verified worker
// answers, Status works from the persisted record: each unsettled job is
// reclassified from what can be observed of its process (ProcessInspector)
// and of its output file's freshness (OutputObserver), and the finding is
// saved under the run lock. Resume additionally insists that the caller's
// graph is the one the run was launched with (launch digest) and refuses
// while the recorded worker is still alive.
//
// Process supervision (proving a socket peer, fingerprinting processes) is
// a Darwin facility. Elsewhere the default verifier refuses every peer, the
// run commands refuse before a Supervisor exists, and RunWrapper refuses
// after its argument check; the client logic itself runs anywhere with
// injected parts, which is how it is tested.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/orchestrate/jobgraph.h"
#include "core/orchestrate/runstore.h"

namespace zv::orchestrate {

inline constexpr auto kDialTimeout = std::chrono::seconds(2);
inline constexpr auto kExchangeDeadline = std::chrono::seconds(20);
inline constexpr auto kFreshWindow = std::chrono::seconds(30);
inline constexpr auto kClockLead = std::chrono::seconds(2);

const Error& ErrNoLiveWorker();
const Error& ErrIdentityMismatch();
const Error& ErrLaunchDigestMismatch();
const Error& ErrLiveWorker();
const Error& ErrLivenessAmbiguous();
const Error& ErrHandshakeTimeout();

// Whether this build can supervise processes.
bool SupervisionSupported();

// One open control connection.
class ControlConn {
 public:
  virtual ~ControlConn() = default;
  // The connection's kind ("unix" for a local stream socket).
  virtual std::string Kind() const = 0;
  virtual Error Write(std::string_view bytes) = 0;
  virtual Error CloseWrite() = 0;
  // Everything the peer sends until it closes, within the deadline.
  virtual Result<std::string> ReadAll(std::chrono::steady_clock::time_point deadline) = 0;
};

using Dialer = std::function<Result<std::unique_ptr<ControlConn>>(
    const ctx::Context&, const std::string& path, std::chrono::milliseconds timeout)>;
// A local stream socket dialer.
Dialer UnixDialer();

struct ProcessInspector {
  // The identity of the live process, ErrRunNotFound when there is none.
  std::function<Result<ProcessIdentity>(const ctx::Context&, int64_t pid)> InspectProcess;
};

struct OutputModTimeResult {
  Time ModTime{};
  bool Exists = false;
};
struct OutputObserver {
  std::function<Result<OutputModTimeResult>(const std::string& path)> OutputModTime;
};
// The observer over the file system (a link is not followed).
OutputObserver FileOutputObserver();

struct PeerVerifier {
  std::function<Error(ControlConn&, const ProcessIdentity& expected)> VerifyPeer;
};
// The default where supervision is missing: every peer refused.
PeerVerifier OtherPeerVerifier();

struct SpawnResult {
  int64_t PID = 0;
};

enum class Freshness { kNone, kAhead, kStale, kFresh };
Freshness Fresh(const OptTime& t, Time now, std::chrono::seconds window);

struct Supervisor {
  Store Runs;
  ProcessInspector Inspector;
  OutputObserver Observer;
  std::function<Time()> Clock;
  PeerVerifier Verifier;  // unset: OtherPeerVerifier
  Dialer Dial;            // unset: UnixDialer

  Result<RunRecord> RequestStatus(const ctx::Context& ctx, std::string_view run_id) const;
  Result<RunRecord> RequestStop(const ctx::Context& ctx, std::string_view run_id) const;
  Result<RunRecord> RequestResume(const ctx::Context& ctx, std::string_view run_id,
                                  const JobGraph& graph) const;
  Result<RunRecord> Status(const ctx::Context& ctx, std::string_view run_id) const;
  Result<RunRecord> Resume(const ctx::Context& ctx, std::string_view run_id,
                           const JobGraph& graph) const;

  // The reclassified status of one job that is not terminal.
  std::string Reclassify(const ctx::Context& ctx, std::string_view run_id, const RunRecord& rec,
                         const JobRunState& job) const;
  // One request on the worker's control socket.
  Result<RunRecord> Call(const ctx::Context& ctx, std::string_view run_id,
                         std::string_view op) const;

 private:
  Time Now() const;
};

// The body of the hidden wrapper entry point; where supervision is missing
// it refuses after the argument check.
Error RunWrapper(const std::vector<std::string>& args);

}  // namespace zv::orchestrate
