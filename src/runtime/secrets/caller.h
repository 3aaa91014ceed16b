// Caller identity: which agent program runs this zv. The walk goes up the
// chain of parent processes from the parent of zv, passes over shells,
// launchers and language runtimes, recognises the first process whose
// executable is a known or pinned adapter, checks it against the adapter's
// pins and fingerprints the running image. The caller never states who it
// is.
//
// On Linux the executable comes from /proc/<pid>/exe and the parent and
// start time from /proc/<pid>/stat; a parent that started after its child
// is a reused id and ends the walk. The fingerprint is taken of the running
// image (through /proc/<pid>/exe), so a binary swapped after it started
// cannot lend its content to the process. Fingerprints are cached on disk
// under the product home, keyed by device, inode, size, modification and
// change time: any write or chmod of the file changes its change time and
// misses the cache.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "runtime/secrets/trust.h"

namespace zv::secrets {

const Error& ErrCallerUnresolved();              // "secrets: caller process could not be resolved"
const Error& ErrCallerPathNotPinned();           // "secrets: caller binary path is not pinned for this adapter"
const Error& ErrCallerHashMismatch();            // "secrets: caller binary hash does not match the pinned fingerprint"
const Error& ErrNoPinnedAdapterAboveWrappers();  // "secrets: no pinned adapter above the wrapper processes that spawned zv"
const Error& ErrParentWalkEnded();               // "secrets: parent walk ended without a pinned adapter"

struct Identity {
  int PID = 0;
  std::string Path;         // links resolved
  std::string Fingerprint;  // of the running image
  std::vector<int> Walked;  // the parent of zv first, the matched process last
  std::string Adapter;
  bool Pinned = false;  // the trust file has an entry for the adapter

  // Compares the fingerprint with the expected one in constant time.
  Error Verify(std::string_view expected) const;
};

// The payload of a refused caller that was recognised as an adapter but
// failed its pin; the error also offers the remediation and the hint.
struct CallerRefusal {
  std::string fingerprint;  // empty when it could not be computed
  std::string adapter;
  std::string caller_path;
};
const CallerRefusal* AsCallerIdentityError(const Error& err);
Error NewCallerIdentityError(const Error& cause, CallerRefusal refusal);

// The walk's view of the operating system.
class ProcessResolver {
 public:
  virtual ~ProcessResolver() = default;
  virtual Result<std::string> ExecPath(int pid) = 0;
  // Refuses a parent created after its child.
  virtual Result<int> ParentPID(int pid) = 0;
};

class ProcfsResolver : public ProcessResolver {
 public:
  explicit ProcfsResolver(std::string proc_root = "/proc") : root_(std::move(proc_root)) {}
  Result<std::string> ExecPath(int pid) override;
  Result<int> ParentPID(int pid) override;

 private:
  std::string root_;
};

struct IdentityOptions {
  int start_pid = 0;   // 0: the parent of this process
  int max_steps = 0;   // 0 or less: 8
  const AdapterAllowlist* allowlist = nullptr;  // required
  ProcessResolver* resolver = nullptr;          // null: /proc
  // The fingerprint of the matched process's executable; null: the running
  // image through /proc/<pid>/exe.
  std::function<Result<std::string>(int pid, const std::string& path)> hash;
  // The path with every link resolved; null: realpath.
  std::function<Result<std::string>(const std::string& path)> resolve_links;
};

// Loads the default trust file, walks, and notes a refused caller in
// trust-observed.json.
Result<Identity> ResolveCaller(const ctx::Context& ctx);
Result<Identity> ResolveCallerWith(const ctx::Context& ctx, const IdentityOptions& opts);

// The fingerprint of a file (the trust command pins with it) and of the
// running image of a process, both through the fingerprint cache.
Result<std::string> HashExecutable(const std::string& path);
Result<std::string> HashRunningImage(int pid, const std::string& path_for_messages);

// <home>/secrets/caller-fingerprints.json; empty when there is no home.
std::string FingerprintCachePath();

}  // namespace zv::secrets
