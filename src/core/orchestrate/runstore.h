// Run records and the run store of supervised runs.
//
// A supervised run keeps its durable state under
// <home>/orchestrate/runs/<run-id>/: the record state.json (what the run was
// launched with, its worker, where each job stands), the event journal, the
// jobs' captured output and the run lock .orchestrate.lock. Store resolves
// those paths, refusing a link at any of the three folders of the chain, and
// loads, saves and updates records; Update holds the run lock around its
// read-change-write so two processes never interleave one run's writes.
//
// Records are validated on every load and save (schema 1, the run id they
// were loaded under, at least one job, clean relative output and socket
// paths), so a hand-edited or copied record is refused, not half trusted.
// state.json is written with two-space indentation in a fixed member order,
// without a trailing line feed; an unset time is written as year 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/orchestrate/jobgraph.h"
#include "platform/lockhome/lockhome.h"

namespace zv::orchestrate {

using Time = std::chrono::system_clock::time_point;
// An unset time is absent; it reads and writes as 0001-01-01T00:00:00Z.
using OptTime = std::optional<Time>;

inline constexpr size_t kMaxCommandLabel = 128;

const Error& ErrInvalidRunID();
const Error& ErrRunNotFound();
const Error& ErrRunStateCorrupt();
const Error& ErrLockBusy();
const Error& ErrUnsupportedPlatform();

// Job statuses with a meaning of their own; any other text is a status too.
namespace status {
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kRunningRecentOutput = "running-recent-output";
inline constexpr std::string_view kRunningQuiet = "running-quiet";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kTimedOut = "timed-out";
inline constexpr std::string_view kOrphaned = "orphaned";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace status

bool Terminal(std::string_view s);
bool SignalAuthorized(std::string_view s);
int Rank(std::string_view s);

struct ProcessIdentity {
  int64_t PID = 0;
  int64_t PGID = 0;
  std::string Fingerprint;
  bool Equal(const ProcessIdentity& o) const {
    return PID == o.PID && PGID == o.PGID && Fingerprint == o.Fingerprint;
  }
  bool Zero() const { return PID <= 0; }
};

struct WorkerRecord {
  int64_t Pid = 0;
  std::string StartFingerprint;
  int64_t ProtocolVersion = 0;
  std::string SocketRelPath;
};

struct JobRunState {
  std::string ObservedErrorClass;
  std::string EnforcementError;
  int64_t CaptureVersion = 0;
  std::string AttemptID;
  std::string Runtime;
  std::string Provider;
  std::string Model;
  std::string ModelFamily;
  OptTime DeadlineAt;
  OptTime FinishedAt;
  OptTime LastEventAt;
  std::string LastEventType;
  std::string ToolName;
  std::string ParentID;
  int64_t OutputBytes = 0;
  bool OutputTruncated = false;
  std::string ErrorClass;
  std::string JobID;
  std::string Status;
  ProcessIdentity Identity;
  OptTime StartedAt;
  OptTime Heartbeat;
  OptTime LastOutputAt;
  std::string OutputRelPath;
  std::string CommandLabel;
  std::optional<int64_t> ExitCode;
  std::string TerminatedBy;
  OptTime TermSentAt;
};

struct RunRecord {
  int64_t SchemaVersion = 1;
  std::string RunID;
  LaunchDigest LaunchDigestValue;  // JSON member "launch_digest"
  OptTime CreatedAt;
  bool CancelRequested = false;
  uint64_t EventSequence = 0;
  bool EventsTruncated = false;
  WorkerRecord Worker;
  // A job id mapped to no state is kept so that validation can name it.
  std::map<std::string, std::optional<JobRunState>> Jobs;

  Error Validate() const;
  std::string RunStatus() const;
  bool AllSettled() const;
};

// A new run id: 16 bytes of the system's cryptographic random source.
Result<std::string> NewRunID();
// Replaces the random source (tests); null restores the system one.
void SetRunIDSourceForTest(std::function<Error(unsigned char*, size_t)> source);
Error ValidateRunID(std::string_view id);

// The relative-path rule of output and socket paths.
Error ValidateRelPath(std::string_view p);
// "orchestrate: symlink refused" when path exists as a link.
Error RejectSymlink(const std::string& path);

// The record's JSON text, and the record of a text (members not named are
// ignored).
std::string EncodeRecord(const RunRecord& r);
Result<RunRecord> DecodeRecord(std::string_view text);
std::string FormatTime(const OptTime& t);

class RunLock {
 public:
  RunLock() = default;
  explicit RunLock(lockhome::Lock l) : lock_(std::move(l)) {}
  Error Unlock() { return lock_.Unlock(); }

 private:
  lockhome::Lock lock_;
};

Result<RunLock> AcquireRunLock(const ctx::Context& ctx, const std::string& home,
                               std::string_view run_id);

struct Store {
  std::string Home;

  Result<std::string> RunRoot(std::string_view run_id) const;
  Result<std::string> StatePath(std::string_view run_id) const;
  std::string SocketBaseDir() const;
  Result<std::string> SocketPath(std::string_view run_id, const RunRecord& rec) const;
  Result<RunRecord> Load(std::string_view run_id) const;
  Error Save(const RunRecord& rec) const;
  Result<RunRecord> Update(const ctx::Context& ctx, std::string_view run_id,
                           const std::function<Error(RunRecord&)>& change) const;
};

// The run root joined with a job's output path, after the path rule.
Result<std::string> OutputAbsPath(const std::string& home, std::string_view run_id,
                                  std::string_view rel);

}  // namespace zv::orchestrate
