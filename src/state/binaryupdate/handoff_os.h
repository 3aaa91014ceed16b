// The operating-system slot under the staged hand-off of an executable
// update and the lifecycle re-execution.
//
// The hand-off exists because a running Windows executable cannot be
// overwritten: the process that verified a release writes candidates and a
// pending state, starts a detached copy of itself, and exits; the copy then
// swaps the files. Everything that decides (names, digests, ownership,
// freshness, retries, rollbacks) is portable logic in handoff.h; what it
// asks of the system is this slot: start a detached copy of the executable,
// wait for a process id to end, create a file exclusively, move without
// overwriting, lock one byte of a file, and for the re-execution start a
// child suspended, put it in a group that is killed when closed, and resume
// it.
//
// The Windows implementation uses CreateProcess, OpenProcess and
// WaitForSingleObject, CreateFile(CREATE_NEW), MoveFileEx(WRITE_THROUGH),
// LockFileEx and job objects. The POSIX one uses posix_spawn with setsid,
// pidfd_open and poll, O_CREAT|O_EXCL and renameat2(RENAME_NOREPLACE)
// through fsutil, an open-file-description byte lock through lockhome, and
// a process group with PR_SET_PDEATHSIG and killpg; the whole hand-off runs
// on it with real processes. Every member is a replaceable function value,
// so tests put a Windows failure (a sharing violation on every move, say)
// in exactly one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/binaryupdate/document.h"

namespace zv::binaryupdate {

// A file just created exclusively, open for writing.
class NewFile {
 public:
  virtual ~NewFile() = default;
  virtual Error Write(std::string_view data) = 0;
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
};

struct CreatedFile {
  std::string path;
  std::unique_ptr<NewFile> file;
};

// A held update lock; released by Release() or when destroyed.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(std::function<void()> release) : release_(std::move(release)) {}
  UpdateLock(UpdateLock&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
  UpdateLock& operator=(UpdateLock&& o) noexcept;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock() { Release(); }
  bool Held() const { return static_cast<bool>(release_); }
  void Release();

 private:
  std::function<void()> release_;
};

// A started detached process.
struct DetachedProcess {
  int64_t pid = 0;
  // Ends the process and waits for it.
  std::function<void()> terminate;
  // Lets it go without waiting.
  std::function<void()> release;
};

struct HandoffOS {
  // The platform whose names and rules apply: "windows", "linux", "darwin".
  std::string os;
  // Creates <dir>/<prefix><n><suffix> exclusively with mode (where modes
  // apply), n a random unsigned 32-bit number in decimal, drawn again while
  // the name exists.
  std::function<Result<CreatedFile>(const std::string& dir, std::string_view prefix,
                                    std::string_view suffix, uint32_t mode)>
      createExclusive;
  // Moves a file, never replacing an existing one, and returns once the
  // move is on disk.
  std::function<Error(const std::string& from, const std::string& to)> moveNoReplace;
  // Locks byte 0 of the lock file (created 0600 when missing), exclusively:
  // blocking waits while another holder keeps it (until the context ends),
  // otherwise a held lock fails at once with an error that
  // UpdateLockHeldElsewhere recognises.
  std::function<Result<UpdateLock>(const ctx::Context& ctx, const std::string& lock_path,
                                   bool blocking)>
      lockByte;
  // Starts exe with argv (program first) detached: no console, its own
  // session or process group, no inherited handles, null standard streams.
  std::function<Result<DetachedProcess>(const std::string& exe,
                                        const std::vector<std::string>& argv)>
      startDetached;
  // Waits for the process id to end. `opened` runs once the process is held
  // (so a waiting helper publishes its readiness only then), or at once
  // when no such process exists; its error ends the wait.
  std::function<Error(int64_t pid, const std::function<Error()>& opened)> waitForExit;
  // Whether the id names a running process (one that may not be queried
  // counts as running).
  std::function<bool(int64_t pid)> pidAlive;
  std::function<int64_t()> currentPID;
  // This process's executable, absolute.
  std::function<Result<std::string>()> executable;
  // Starts the desktop application without arguments, detached, its
  // standard streams the null device; failures are ignored.
  std::function<void(const std::string& exe)> startDesktop;
  // Waits d or until the context ends (then its error).
  std::function<Error(const ctx::Context& ctx, std::chrono::milliseconds d)> pause;
  std::function<TimePoint()> now;
};

// The slot in use (the platform's; tests replace members and put it back).
// Formerly `handoffOS`.
HandoffOS& ActiveHandoffOS();
HandoffOS PlatformHandoffOS();

// ---- the re-execution --------------------------------------------------------

// A group whose members all end when it is closed (destroyed).
class KillGroup {
 public:
  virtual ~KillGroup() = default;
  // Makes the suspended child a member; everything it starts later is one.
  virtual Error Assign(int64_t pid) = 0;
  // Asks the members to end (a no-op where the console already did).
  virtual void Interrupt() = 0;
  // Ends every member at once.
  virtual void Terminate(int exit_code) = 0;
  // Ends every member left, as closing the group does.
  virtual void Close() = 0;
};

struct ChildExit {
  bool exited = false;  // ended with an exit status
  int code = -1;        // that status, or -1
};

struct ReexecOS {
  std::function<Result<std::unique_ptr<KillGroup>>()> createKillOnCloseGroup;
  // Starts exe suspended with argv (program first), env and this process's
  // standard streams.
  std::function<Result<int64_t>(const std::string& exe, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env)>
      startSuspended;
  std::function<Error(int64_t pid)> resume;
  std::function<void(int64_t pid)> kill;
  // Waits at most `limit` for the child to end: nothing yet when it still
  // runs, so the caller can look at its context between waits.
  std::function<Result<std::optional<ChildExit>>(int64_t pid, std::chrono::milliseconds limit)>
      wait;
  // Ends this process with the code.
  std::function<void(int code)> exit;
};

// Formerly `reexecOS`.
ReexecOS& ActiveReexecOS();
ReexecOS PlatformReexecOS();

}  // namespace zv::binaryupdate
