// Caller identity: which agent program runs this zv. The walk goes up the
// chain of parent processes from the parent of zv, passes over shells,
// launchers and language runtimes, recognises the first process whose
// executable is a known or pinned adapter, checks it against the adapter's
// pins and fingerprints the running image. The caller never states who it
// is.
//
// The walk is judged by where it ends, not by how long it is. It ends
// cleanly at init (the first process of a PID namespace the system made;
// one that a user made is no end), or where the chain leaves this user's processes: at a
// process another account owns (a login service, su), or at the
// unreadable session process a login service keeps directly above the
// session leader (sshd's). Anything else that stops it (a process of this
// user that cannot be read, a parent that vanished or was reused, a chain
// longer than any real one) is a walk that could not finish, and the
// caller is refused as unresolved rather than taken for the operator.
//
// On Linux the executable comes from /proc/<pid>/exe, the parent, session
// and start time from /proc/<pid>/stat and the owner from
// /proc/<pid>/status, all read below one descriptor of a checked /proc with
// mount crossings refused; a parent that started after its child is a
// reused id. A process in a user namespace somebody made, or in a mount
// namespace other than the home's, is refused before the walk starts. The fingerprint is taken of the running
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
#include "secrets/secrets/trust.h"

namespace zv::secrets {

const Error& ErrCallerUnresolved();              // "secrets: caller process could not be resolved"
const Error& ErrCallerPathNotPinned();           // "secrets: caller binary path is not pinned for this adapter"
const Error& ErrCallerHashMismatch();            // "secrets: caller binary hash does not match the pinned fingerprint"
const Error& ErrNoPinnedAdapterAboveWrappers();  // "secrets: no pinned adapter above the wrapper processes that spawned zv"
const Error& ErrParentWalkEnded();               // "secrets: parent walk ended without a pinned adapter"
// Wraps ErrCallerUnresolved: a walk that could not reach its end.
const Error& ErrParentWalkUnfinished();  // "secrets: parent walk could not finish"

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

// What the walk reads of a process besides its executable.
struct ProcessFacts {
  int session = 0;     // the session id; equal to the pid for a session leader
  int64_t owner = -1;  // the real user id; -1 when unknown
};

// The walk's view of the operating system.
class ProcessResolver {
 public:
  virtual ~ProcessResolver() = default;
  virtual Result<std::string> ExecPath(int pid) = 0;
  // Refuses a parent created after its child.
  virtual Result<int> ParentPID(int pid) = 0;
  virtual Result<ProcessFacts> Facts(int pid) = 0;
};

class ProcfsResolver : public ProcessResolver {
 public:
  explicit ProcfsResolver(std::string proc_root = "/proc") : root_(std::move(proc_root)) {}
  Result<std::string> ExecPath(int pid) override;
  Result<int> ParentPID(int pid) override;
  Result<ProcessFacts> Facts(int pid) override;

 private:
  std::string root_;
};

struct IdentityOptions {
  int start_pid = 0;  // 0: the parent of this process
  int self_pid = 0;   // 0: this process (whose session the walk starts in)
  // A chain longer than this could not finish. 0 or less: 4096, far more
  // than any real chain of processes.
  int max_steps = 0;
  int64_t own_uid = -1;  // less than 0: the real user id of this process
  const AdapterAllowlist* allowlist = nullptr;  // required
  ProcessResolver* resolver = nullptr;          // null: /proc
  // The fingerprint of the matched process's executable; null: the running
  // image through /proc/<pid>/exe.
  std::function<Result<std::string>(int pid, const std::string& path)> hash;
  // The path with every link resolved; null: realpath.
  std::function<Result<std::string>(const std::string& path)> resolve_links;
  // Why the first process of this process's PID namespace is no end the
  // walk may stop at, or empty when it is one: the host's namespace, or the
  // one this home was set up in. Null: the check of /proc/self/ns.
  std::function<Result<std::string>()> namespace_refusal;
};

// The check behind IdentityOptions::namespace_refusal. A PID namespace other
// than the host's is trusted only when it is the one the home's seal key
// record names, only when /proc shows it, and never one owned by a user
// namespace that somebody made. zv records the system's namespaces itself
// (after a walk that found the operator); any other only the operator's
// explicit RecordNamedNamespace does.
Result<std::string> PIDNamespaceRefusal();
// Records the home's namespaces when its secrets folder has none recorded
// and a caller walk finds the operator in the system's namespaces; the
// commands that open the store run it, so that the store's maker sets the
// home up.
void SetUpHomeNamespaces(const ctx::Context& ctx);

// What `zv secrets namespace` shows.
struct NamespaceView {
  std::string Pid, Mount;  // this process's, as "pid:[N]" and "mnt:[N]"
  bool Host = false;       // the system's own
  std::string Untrustworthy;
  std::string RecordedPid, RecordedMount;  // empty when none is recorded
};
Result<NamespaceView> CurrentNamespaceView();
// The operator's record of the container namespace this process runs in,
// named as "pid:[N]" so that it is never taken by accident: refused in the
// system's namespace, in one a user made, for a home set up in another one
// and when an agent runs above this process inside it.
Error RecordNamedNamespace(const ctx::Context& ctx, const std::string& named);

// Loads the default trust file, walks, and notes a refused caller in
// trust-observed.json.
Result<Identity> ResolveCaller(const ctx::Context& ctx);
Result<Identity> ResolveCallerWith(const ctx::Context& ctx, const IdentityOptions& opts);

// The fingerprint of a file (the trust command pins with it) and of the
// running image of a process, both through the fingerprint cache.
Result<std::string> HashExecutable(const std::string& path);
Result<std::string> HashRunningImage(int pid, const std::string& path_for_messages);

// The working folder of a running process (through /proc/<pid>/cwd).
Result<std::string> ProcessWorkingDir(int pid);

// <home>/secrets/caller-fingerprints.json; empty when there is no home.
std::string FingerprintCachePath();

}  // namespace zv::secrets
