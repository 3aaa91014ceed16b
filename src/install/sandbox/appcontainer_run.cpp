// The AppContainer run: the interpreter locked and proved, a fresh profile,
// grants on the run's directories, a job with hard limits, a private
// desktop, the process created suspended, proved and contained before its
// first instruction, then resumed, waited for and torn down. Everything is
// released in the reverse order of its acquisition on every path.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/pathx/pathx.h"
#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"
#include "install/skilltree/walk_windows.h"
#include "platform/digest/sha256.h"

namespace zv::sandbox::appc {

namespace {

using namespace std::chrono_literals;

const Error& Iso() { return ErrIsolationUnavailable(); }

// Held for writing while a process is created with inherited handles, so
// that no other thread of the program lets its own handles leak into it.
std::shared_mutex& ProcessCreationLock() {
  static std::shared_mutex mu;
  return mu;
}

// The handle stays open for the whole run. It was opened sharing reads only, so while it is held
// nobody can open the file for writing or deletion, and the hash stays true. Whoever receives it
// must close it.
struct LockedInterpreter {
  Handle handle = 0;
  std::string name;
};

// Hashes the file through the handle it returns, leaving no gap between checking and locking. Each
// failure after the open closes the handle; only success passes it on.
zv::Result<LockedInterpreter> LockInterpreter(Platform& p, const std::string& path,
                                          const std::string& expected) {
  constexpr int64_t kMax = 1073741824;
  const Error& mm = ErrInterpreterMismatch();
  // The converted text is discarded; this only refuses a path that has no UTF-16 form before it is
  // opened.
  if (auto w = skilltree::win::ToUTF16(path); !w.ok())
    return Errorf("{}: {}", mm, w.error().Message());
  // A link is opened as itself, so the attribute test below sees the reparse point and not its
  // target.
  auto h = p.CreateFileW(path, kGenericRead, kShareRead, kFlagOpenReparsePoint);
  if (!h.ok()) return Errorf("{}: open {}: {}", mm, path, h.error().Message());
  auto fail = [&](Error e) -> zv::Result<LockedInterpreter> {
    p.CloseHandle(*h);
    return e;
  };
  auto info = p.GetFileInformationByHandle(*h);
  if (!info.ok()) return fail(Errorf("{}: {}: {}", mm, path, info.error().Message()));
  if (info->attrs & (kAttrDirectory | kAttrReparsePoint))
    return fail(Errorf("{}: {} is not a regular file", mm, path));
  digest::Sha256 sum;
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  while (total <= kMax) {
    auto n = p.ReadFile(*h, buf.data(), buf.size());
    if (!n.ok()) return fail(Errorf("{}: {}: {}", mm, path, n.error().Message()));
    if (*n == 0) break;
    // Counting stops one byte past the limit, which is enough to tell too large from just fitting.
    // A file of exactly 1073741824 bytes takes 16384 full reads, then reads 0 and passes; one more
    // byte makes total 1073741825 and is refused.
    const int64_t keep = std::min<int64_t>(static_cast<int64_t>(*n), kMax + 1 - total);
    sum.Update(buf.data(), static_cast<size_t>(keep));
    total += keep;
  }
  if (total > kMax) return fail(Errorf("{}: {} is larger than {} bytes", mm, path, kMax));
  const std::string actual = sum.HexDigest();
  if (actual != expected) return fail(Errorf("{}: {} hashes to {}", mm, path, actual));
  return LockedInterpreter{*h, path};
}

struct SandboxProcess {
  ProcessInformation info;
  Handle stdoutRead = 0, stderrRead = 0;
  std::string interp, entry;
};

// Zero marks a handle as already closed, as FinishOutput does with the read ends, so nothing is
// closed twice.
void CloseProcess(Platform& p, SandboxProcess& s) {
  for (Handle* h : {&s.info.thread, &s.info.process, &s.stdoutRead, &s.stderrRead}) {
    if (*h != 0) p.CloseHandle(*h);
    *h = 0;
  }
}

// Kills the process directly and not through the job, because Contain joins the job last and may
// have failed before that. The wait is bounded at two seconds.
void AbortProcess(Platform& p, const SandboxProcess& s) {
  (void)p.TerminateProcess(s.info.process, 1);
  (void)p.WaitForSingleObject(s.info.process, 2000ms);
}

// Closes a job handle when it goes; closing the last one kills the job.
struct JobHandle {
  Platform* p = nullptr;
  Handle h = 0;
  ~JobHandle() {
    if (h != 0) p->CloseHandle(h);
  }
};

// Limits and UI restrictions are in place before the job is handed out, so no process can join it
// unrestricted. The out parameter is filled only on success; until then its zero handle makes the
// destructor do nothing.
Status NewRunJob(Platform& p, const JobLimits& limits, uint32_t ui, JobHandle& job) {
  auto h = p.CreateJobObjectW();
  if (!h.ok()) return Errorf("{}: create job object: {}", Iso(), h.error().Message());
  if (Status st = p.SetExtendedLimitInformation(*h, limits)) {
    p.CloseHandle(*h);
    return Errorf("{}: limit job object: {}", Iso(), st.Message());
  }
  if (Status st = p.SetBasicUIRestrictions(*h, ui)) {
    p.CloseHandle(*h);
    return Errorf("{}: restrict job UI: {}", Iso(), st.Message());
  }
  job.p = &p;
  job.h = *h;
  return {};
}

// Converts every string first, while there are no handles to release, then opens the standard
// handles and creates the process. Bad input from the spec is reported as a spec error, and a bad
// desktop name, which is made here, as an isolation error. On success the caller owns the process,
// thread and both read ends.
zv::Result<SandboxProcess> StartSuspended(Platform& p, const Sid& sid, const std::string& desktop,
                                      const std::vector<std::string>& env, const Spec& spec) {
  SandboxProcess proc;
  proc.interp = Backslashed(spec.Interpreter.Path);
  proc.entry = Backslashed(spec.Package + "/" + spec.Entrypoint);
  const std::string line = ComposeCommandLine(WindowsArgv(spec));
  CreateProcessRequest req;
  auto app = skilltree::win::ToUTF16(proc.interp);
  if (!app.ok()) return SpecError(fmt::format("interpreter path: {}", app.error().Message()));
  auto desk = skilltree::win::ToUTF16(desktop);
  if (!desk.ok()) return Errorf("{}: desktop name: {}", Iso(), desk.error().Message());
  auto cmd = skilltree::win::ToUTF16(line);
  if (!cmd.ok()) return SpecError(fmt::format("command line: {}", cmd.error().Message()));
  auto cwd = skilltree::win::ToUTF16(Backslashed(spec.Output));
  if (!cwd.ok()) return SpecError(fmt::format("output directory: {}", cwd.error().Message()));
  auto block = EnvBlock(env);
  if (!block.ok()) return SpecError(fmt::format("environment: {}", block.error().Message()));
  req.application = *app;
  req.desktop = *desk;
  req.commandLine = *cmd;
  req.currentDirectory = *cwd;
  req.environment = *block;

  // Held until return, so the inheritable handles are opened, passed on and closed again within
  // one exclusive section.
  std::unique_lock<std::shared_mutex> lock(ProcessCreationLock());
  std::vector<Handle> childEnds;  // closed whatever the outcome
  auto closeChildEnds = [&] {
    for (Handle h : childEnds) p.CloseHandle(h);
  };
  auto nul = p.OpenNul();
  if (!nul.ok()) return Errorf("{}: open NUL: {}", Iso(), nul.error().Message());
  childEnds.push_back(*nul);
  auto out = p.CreatePipe();
  if (!out.ok()) {
    closeChildEnds();
    return Errorf("{}: stdout pipe: {}", Iso(), out.error().Message());
  }
  childEnds.push_back(out->write);
  auto err = p.CreatePipe();
  if (!err.ok()) {
    p.CloseHandle(out->read);
    closeChildEnds();
    return Errorf("{}: stderr pipe: {}", Iso(), err.error().Message());
  }
  childEnds.push_back(err->write);

  req.inheritHandles = true;
  req.startupFlags = kStartfUseStdHandles;
  req.stdinHandle = *nul;
  req.stdoutHandle = out->write;
  req.stderrHandle = err->write;
  // Inheritance is switched on but narrowed to these three handles; other inheritable handles of
  // the program stay out of the child.
  req.handleList = {*nul, out->write, err->write};
  req.appContainerSid = sid;
  req.capabilityCount = 0;
  // Works together with the job's limit of one active process: without Subprocess, both the
  // creation policy and the job stand against a child.
  if (!spec.Subprocess) req.childProcessPolicy = 1;  // PROCESS_CREATION_CHILD_PROCESS_RESTRICTED
  req.creationFlags = kCreationFlags;
  auto info = p.CreateProcessW(req);
  // The parent must drop its copies of the write ends, or the pumps would never see the end of the
  // streams after the child exits.
  closeChildEnds();
  if (!info.ok()) {
    p.CloseHandle(out->read);
    p.CloseHandle(err->read);
    return Errorf("{}: {}", Iso(), info.error().Message());
  }
  proc.info = *info;
  proc.stdoutRead = out->read;
  proc.stderrRead = err->read;
  return proc;
}

// Compares file identity, not names, since one file can be reached by several paths. The image is
// opened for its attributes only, which the read-only sharing of the locked handle permits.
Status ImageMatches(Platform& p, const SandboxProcess& s, const LockedInterpreter& locked) {
  auto image = p.QueryFullProcessImageNameW(s.info.process);
  if (!image.ok()) return Errorf("{}: read the sandbox image name: {}", Iso(), image.error().Message());
  const Error& mm = ErrInterpreterMismatch();
  if (auto w = skilltree::win::ToUTF16(*image); !w.ok())
    return Errorf("{}: {}", mm, w.error().Message());
  auto h = p.CreateFileW(*image, kFileReadAttributes, kShareAll, 0);
  if (!h.ok()) return Errorf("{}: open the sandbox image {}: {}", mm, *image, h.error().Message());
  auto a = p.GetFileInformationByHandle(*h);
  p.CloseHandle(*h);
  if (!a.ok()) return Errorf("{}: {}: {}", mm, *image, a.error().Message());
  auto b = p.GetFileInformationByHandle(locked.handle);
  if (!b.ok()) return Errorf("{}: {}: {}", mm, locked.name, b.error().Message());
  // Volume and both index halves together identify a file. The locked handle keeps the hashed file
  // in existence, so its index cannot pass to another file meanwhile.
  if (a->volume != b->volume || a->indexHigh != b->indexHigh || a->indexLow != b->indexLow)
    return Errorf("{}: the sandbox runs {}, not the hashed {}", mm, *image, locked.name);
  return {};
}

// Runs while the process is still suspended; on an error the caller must abort it. The image and
// token are proved first, then the file access, and the job comes last.
Status Contain(Platform& p, const SandboxProcess& s, const Sid& sid, Handle job,
               const LockedInterpreter& locked) {
  if (Status st = ImageMatches(p, s, locked)) return st;
  auto token = p.OpenProcessToken(s.info.process, kTokenQueryDuplicate);
  if (!token.ok()) return Errorf("{}: open the sandbox token: {}", Iso(), token.error().Message());
  struct Closer {
    Platform& p;
    Handle h;
    ~Closer() { p.CloseHandle(h); }
  } tokenCloser{p, *token};
  if (Status st = CheckLowbox(p, *token, sid)) return Errorf("{}: {}", Iso(), st.Message());
  // AccessCheck works on an impersonation token, while a process carries a primary one, hence the
  // duplicate.
  auto dup = p.DuplicateTokenEx(*token, kTokenQuery);
  if (!dup.ok()) return Errorf("{}: duplicate the sandbox token: {}", Iso(), dup.error().Message());
  Closer dupCloser{p, *dup};
  struct Row {
    std::string path;
    uint32_t desired;
    bool interpreter;
  };
  // Cuts at the last separator: "C:\py\python.exe" gives "C:\py". The directory is checked as well
  // as the file.
  const std::string interpDir = s.interp.substr(0, s.interp.rfind('\\'));
  const Row rows[] = {{s.interp, kAccessCheckInterp, true},
                      {interpDir, kAccessCheckInterp, true},
                      {s.entry, kAccessCheckEntry, false}};
  for (const Row& r : rows) {
    // The error kind follows the row: an unreadable interpreter is something the installer of that
    // interpreter must change, while an unreadable entry script means the isolation set up here
    // did not work.
    const Error& sentinel = r.interpreter ? ErrInterpreterUnreadable() : Iso();
    auto ok = AccessAllowed(p, *dup, r.path, r.desired);
    if (!ok.ok()) return Errorf("{}: {}", sentinel, ok.error().Message());
    if (*ok) continue;
    if (r.interpreter)
      return Errorf(
          "{}: {} must already grant ALL APPLICATION PACKAGES read and execute; the broker never "
          "changes the access rights of a directory it did not create, so install the "
          "interpreter where packages can read it",
          sentinel, r.path);
    return Errorf("{}: the sandbox cannot read {}", sentinel, r.path);
  }
  if (Status st = p.AssignProcessToJobObject(job, s.info.process))
    return Errorf("{}: put the sandbox in its job: {}", Iso(), st.Message());
  return {};
}

// Polls every 10 ms, so a limit of 100 ms allows about ten looks. A failed query counts as not
// empty, and a limit of zero returns false without asking.
bool JobEmpty(Platform& p, Handle job, std::chrono::milliseconds limit) {
  const auto until = p.Monotonic() + limit;
  while (p.Monotonic() < until) {
    auto n = p.QueryActiveProcesses(job);
    if (!n.ok()) return false;
    if (*n == 0) return true;
    p.Sleep(10ms);
  }
  return false;
}

// The two output pumps: each copies one read end into the sink until the
// end of its stream, or until its handle is closed under it.
class Pumps {
 public:
  Pumps(Platform& p, OutputSink& sink, Handle out, Handle err) : p_(p) {
    for (auto [h, isErr] : {std::pair{out, false}, std::pair{err, true}}) {
      // Handle and stream flag are copied into each thread, since the loop variables are gone by
      // the time it runs. Both threads write to the same sink, so it must outlive them and accept
      // concurrent calls.
      threads_.emplace_back([this, &sink, h = h, isErr = isErr] {
        std::vector<char> buf(1 << 15);
        for (;;) {
          auto n = p_.ReadFile(h, buf.data(), buf.size());
          if (!n.ok() || *n == 0) break;
          sink.Write(isErr, std::string_view(buf.data(), *n));
        }
        std::lock_guard<std::mutex> l(mu_);
        ++done_;
        cv_.notify_all();
      });
    }
  }
  // Waits up to grace for both; returns whether they ended by themselves.
  bool wait(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, grace, [&] { return done_ == 2; });
  }
  void join() {
    // Clearing the list lets the destructor call this again after FinishOutput without joining a
    // thread twice.
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  ~Pumps() { join(); }

 private:
  Platform& p_;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
  std::vector<std::thread> threads_;
};

// Waits for the pumps, closing both read ends when they outstay the grace.
void FinishOutput(Platform& p, Pumps& pu, SandboxProcess& s, std::chrono::milliseconds grace) {
  // A stream can stay open after the script ends if some process still holds its write end.
  // Zeroing the handles keeps CloseProcess from closing them again.
  if (!pu.wait(grace)) {
    for (Handle* h : {&s.stdoutRead, &s.stderrRead}) {
      p.CloseHandle(*h);
      *h = 0;
    }
  }
  pu.join();
}

// Resumes the process, waits for its exit, a cancellation or the wall limit, then kills the job
// and collects output and exit code. Sink and pumps exist before the resume, so output is drained
// from the start and a full pipe cannot stall the script.
std::pair<sandbox::RunOutcome, Error> RunProcess(Platform& p, SandboxProcess& s,
                                                 const ctx::Context& ctx, const RunLimits& limits,
                                                 Handle job, std::chrono::milliseconds teardown) {
  OutputSink sink(limits.OutputBytes);
  Pumps pu(p, sink, s.stdoutRead, s.stderrRead);
  const auto start = p.Monotonic();
  if (Status st = p.ResumeThread(s.info.thread)) {
    (void)p.TerminateJobObject(job, 1);
    FinishOutput(p, pu, s, teardown);
    return {sandbox::RunOutcome{}, Errorf("{}: resume the sandbox: {}", Iso(), st.Message())};
  }
  // The waiter posts once; its slot outlives the caller's interest.
  struct WaitSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> answer;
  };
  auto slot = std::make_shared<WaitSlot>();
  std::thread waiter([&p, slot, process = s.info.process] {
    auto r = p.WaitForSingleObject(process, std::nullopt);
    std::lock_guard<std::mutex> l(slot->mu);
    slot->answer = r.ok() ? Status{} : r.error();
    slot->cv.notify_all();
  });
  sandbox::RunOutcome res;
  const auto deadline = std::chrono::steady_clock::now() + limits.Wall;
  {
    std::unique_lock<std::mutex> l(slot->mu);
    for (;;) {
      // The answer is looked at first, so a script that has already ended is not reported as
      // canceled or timed out, even if both happened within the same wake-up.
      if (slot->answer) break;
      if (ctx.Done()) {
        res.Canceled = true;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        res.TimedOut = true;
        break;
      }
      // Wakes at least every 20 ms to look at the context.
      slot->cv.wait_for(l, std::min<std::chrono::nanoseconds>(deadline - now, 20ms));
    }
    if (!slot->answer) {
      // The lock is released around the kill so the waiter can post. The wait that follows has no
      // limit of its own and relies on the kill ending the process.
      l.unlock();
      (void)p.TerminateJobObject(job, 1);
      l.lock();
      slot->cv.wait(l, [&] { return slot->answer.has_value(); });
    }
  }
  waiter.join();
  const Status waitErr = *slot->answer;
  (void)p.TerminateJobObject(job, 1);  // no descendant outlives the script
  Status teardownErr;
  // A job that does not empty in time is an error, but the outcome is still filled in and returned
  // with it. This wait and the one for the pumps each get the full teardown time.
  if (!JobEmpty(p, job, teardown)) teardownErr = ErrTeardownIncomplete();
  FinishOutput(p, pu, s, teardown);
  sink.Fill(res);
  res.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(p.Monotonic() - start);
  // Read after the kill, yet a script that ended by itself keeps its own code; one killed through
  // the job reports 1. An unreadable code becomes -1, so callers should look at TimedOut and
  // Canceled too.
  auto code = p.GetExitCodeProcess(s.info.process);
  res.ExitCode = code.ok() ? static_cast<int64_t>(*code) : -1;
  if (waitErr) {
    Error e = Errorf("sandbox: wait for the sandbox: {}", waitErr);
    // Both problems are kept, so a failed wait does not hide an incomplete teardown.
    if (teardownErr) e = Error::Wrapping(e.Message() + "\n" + teardownErr.Message(), {e, teardownErr});
    return {res, e};
  }
  return {res, teardownErr};
}

// Points into the Spec, which must outlive the row.
struct GrantRow {
  const std::string* path;
  uint32_t access;
};

// Builds everything that depends on the profile's SID and name, then runs the process. Early
// returns rely on the local closers: process handles go first, then the desktop, then the job,
// whose closing kills whatever is still in it.
std::pair<sandbox::RunOutcome, Error> RunInProfile(const ctx::Context& ctx, Platform& p,
                                                   const Profile& profile,
                                                   const LockedInterpreter& locked,
                                                   const Spec& spec,
                                                   std::chrono::milliseconds teardown) {
  if (Status st = SubprocessTempError(profile.name, spec)) return {{}, st};
  // Made before the grants, because GrantTree visits only entries that exist when it runs.
  if (Status st = p.MkdirAll(ContainerTemp(spec, profile.name)))
    return {{}, Errorf("{}: create the AppContainer temporary directory: {}", Iso(), st.Message())};
  std::vector<GrantRow> grants = {
      {&spec.Package, kAccessReadExecute},
      {&spec.Inputs, kAccessReadExecute},
      {&spec.Output, spec.OutputWritable ? kAccessModify : kAccessReadExecute},
      {&spec.Tmp, kAccessModify}};
  if (!spec.Secrets.empty()) grants.push_back({&spec.Secrets, kAccessReadExecute});
  for (const GrantRow& g : grants) {
    if (Status st = GrantTree(p, Backslashed(*g.path), profile.sid, g.access))
      return {{}, Errorf("{}: grant the run directory {}: {}", Iso(), *g.path, st.Message())};
  }
  auto windir = p.GetSystemWindowsDirectoryW();
  if (!windir.ok()) return {{}, Errorf("{}: {}", Iso(), windir.error().Message())};
  JobHandle job;
  if (Status st = NewRunJob(p, RunJobLimits(spec), kJobUIRestrictions, job)) return {{}, st};
  auto desktop = NewPrivateDesktop(p, profile.sid);
  if (!desktop.ok())
    return {{}, Errorf("{}: create the private desktop: {}", Iso(), desktop.error().Message())};
  struct DeskCloser {
    Platform& p;
    PrivateDesktop& d;
    ~DeskCloser() { (void)ClosePrivateDesktop(p, d); }
  } closeDesk{p, *desktop};
  const std::vector<std::string> env = WindowsRunEnv(*windir, profile.name, spec);
  auto proc = StartSuspended(p, profile.sid, desktop->path, env, spec);
  if (!proc.ok()) return {{}, proc.error()};
  struct ProcCloser {
    Platform& p;
    SandboxProcess& s;  // NOLINT(readability-identifier-naming)
    ~ProcCloser() { CloseProcess(p, s); }
  } closeProc{p, *proc};
  // A rejected process has not run a single instruction. It must be killed here, since closing its
  // handles would leave it suspended forever if it never reached the job.
  if (Status st = Contain(p, *proc, profile.sid, job.h, locked)) {
    AbortProcess(p, *proc);
    return {{}, st};
  }
  return RunProcess(p, *proc, ctx, spec.Limits, job.h, teardown);
}

}  // namespace

#ifndef _WIN32
// Run turns this null into an error saying that the backend exists only on Windows.
Platform* SystemPlatform() { return nullptr; }
// No process here runs with an AppContainer token, so the probe never starts.
ProbeProcess CurrentProbeProcess() { return {}; }
uint32_t HostWindowsBuild() { return 0; }
ProbeOps SystemProbeOps() { return {}; }
#endif

JobLimits RunJobLimits(const Spec& spec) {
  JobLimits l;
  l.LimitFlags = kJobLimitFlags;
  // Windows counts this time in units of 100 ns, so 30 seconds become 300000000. The job as a
  // whole gets the same allowance as one process, so spreading work over children gains no CPU
  // time.
  l.PerProcessUserTimeLimit = spec.Limits.CPUSeconds * 10000000;
  l.PerJobUserTimeLimit = l.PerProcessUserTimeLimit;
  // Without Subprocess the one permitted process is the interpreter itself.
  l.ActiveProcessLimit = spec.Subprocess ? static_cast<uint32_t>(spec.Limits.Processes) : 1;
  // Widened before multiplying so that large limits do not overflow 32 bits; 512 MiB gives
  // 536870912 bytes.
  l.JobMemoryLimit = static_cast<uint64_t>(spec.Limits.MemoryMiB) * 1048576u;
  return l;
}

// An injected platform takes precedence, which lets the backend's logic run where SystemPlatform
// returns null.
Platform* AppContainer::platform() const {
  return platform_ != nullptr ? platform_ : SystemPlatform();
}

// Cheap refusals come first, so a disabled broker, an invalid spec or a canceled context touches
// nothing on the system. After that the interpreter is locked, the profile created, and the run
// made inside both.
std::pair<sandbox::RunOutcome, Error> AppContainer::Run(const ctx::Context& ctx, const Spec& spec) {
  if (!FlagEnabled()) return {{}, ErrBrokerDisabled()};
  if (Status st = ValidateWindowsSpec(spec)) return {{}, st};
  if (ctx.Done()) return {{}, ctx.Err()};
  Platform* p = platform();
  if (p == nullptr)
    return {{}, Errorf("{}: the AppContainer backend exists only on Windows", Iso())};
  // RunInProfile repeats this check with the real name. Making it here with a placeholder suffix
  // spares a failing spec the hashing and the profile.
  if (Status st = SubprocessTempError(ProfileName(p->Now(), kPlaceholderSuffix), spec))
    return {{}, st};
  auto locked = LockInterpreter(*p, Backslashed(spec.Interpreter.Path), spec.Interpreter.SHA256);
  if (!locked.ok()) return {{}, locked.error()};
  auto profile = CreateProfile(*p, p->Now());
  if (!profile.ok()) {
    p->CloseHandle(locked->handle);
    return {{}, profile.error()};
  }
  auto [res, err] = RunInProfile(ctx, *p, *profile, *locked, spec, teardownLimit);
  // The profile is deleted whatever the run returned. A failed deletion is reported only when the
  // run had no error, so it never masks the first cause.
  if (Status del = DeleteProfileAndFolder(*p, *profile); del && !err)
    err = Errorf("sandbox: remove the AppContainer profile: {}", del);
  // Released last, so the interpreter file stays locked until the process and its profile have
  // been dealt with.
  p->CloseHandle(locked->handle);
  return {res, err};
}

}  // namespace zv::sandbox::appc
