// One script in one container: the run request check, the files handed to the
// engine (environment file and seccomp profile in a private control
// folder), the create command, and the run itself: create, drift check,
// start attached under the wall clock, final state, removal with proof.
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <re2/re2.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/sandbox/internal.h"
#include "platform/digest/hex.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/procx/procx.h"

namespace zv::sandbox {

namespace {

using std::chrono::seconds;

// The clean-path test runs first, so "/srv/a/../b" fails there, while "/srv/a,b" is a clean path
// and fails only on the comma, which would start a new key inside the --mount value.
bool MountSourceOk(const std::string& p) {
  // A mount argument is comma separated, so the value may hold no comma or
  // quote; the root itself is never mounted.
  return CleanAbs(p) && p != "/" && p.find_first_of(",\"\r\n") == std::string::npos &&
         p.find('\0') == std::string::npos;
}

// A joined error: the texts one per line, each still recognisable.
Error join(std::vector<Error> errs) {
  std::vector<Error> present;
  for (Error& e : errs) {
    if (e) present.push_back(std::move(e));
  }
  // Empty errors are dropped before this point, so joining a failure with a successful removal
  // gives the failure alone, and joining two successes gives no error. A single error comes back
  // as it is, without a wrapper around it.
  if (present.empty()) return {};
  if (present.size() == 1) return present[0];
  std::vector<std::string> texts;
  for (const Error& e : present) texts.push_back(e.Message());
  return Error::Wrapping(strutil::Join(texts, "\n"), present);
}

}  // namespace

// A tag may stand before the digest, as in "repo/tool:1.2@sha256:" plus 64 lowercase hex digits,
// but a tag alone is refused because it can later point at other content. Separators may not be
// doubled, so "repo//tool@sha256:..." fails too.
bool PinnedImage(std::string_view image) {
  static const RE2 kPinned("^[a-z0-9]+(?:[._/:-][a-z0-9]+)*@sha256:[0-9a-f]{64}$");
  return RE2::FullMatch(re2::StringPiece(image.data(), image.size()), kPinned);
}

// Rounds up to whole seconds, so a fraction is never cut from the limit: 1.5 s gives 2, exactly 2
// s gives 2, and 1 ns gives 1.
int64_t WallSeconds(std::chrono::nanoseconds wall) {
  const int64_t ns = wall.count();
  return ns / 1000000000 + (ns % 1000000000 > 0 ? 1 : 0);
}

// A Status is true when it holds an error, so each "if (Status st = ...)" returns on the first
// failure. Everything here is decided from the spec alone, which lets Run refuse a bad request
// before it talks to an engine. The environment names, arguments and limits are left to
// ValidateCommand at the end.
Status ValidateContainerSpec(const Spec& spec) {
  if (Status st = RefuseEgress(spec)) return st;
  std::vector<std::pair<const char*, const std::string*>> dirs = {
      {"package", &spec.Package}, {"inputs", &spec.Inputs}, {"output", &spec.Output},
      {"tmp", &spec.Tmp}};
  if (!spec.Secrets.empty()) dirs.push_back({"secrets", &spec.Secrets});
  if (!spec.Deps.empty()) dirs.push_back({"dependencies", &spec.Deps});
  for (const auto& [label, dir] : dirs) {
    if (!MountSourceOk(*dir))
      return SpecError(fmt::format(
          "the {} directory {} is not an absolute clean host path usable as a mount source", label,
          strutil::Quote(*dir)));
  }
  // The image digest is what binds the interpreter in a container, so a sha256 of the binary is
  // refused instead of being ignored. ValidateSpecWith asks for the opposite: a sha256 and no
  // image.
  if (!PinnedImage(spec.Interpreter.Image) || !ValidImageInterpreterPath(spec.Interpreter.Path) ||
      !spec.Interpreter.SHA256.empty())
    return SpecError(
        "a container interpreter needs an image pinned by digest and an absolute clean path "
        "inside it, and no sha256");
  for (const auto& [name, value] : spec.Env) {
    // The environment file holds one variable per line, so a line break inside a value would end
    // it early and turn the rest into another entry. "a\nB=c" would set B as well.
    if (value.find_first_of("\r\n") != std::string::npos || !strutil::ValidUTF8(value))
      return SpecError(fmt::format("env {} holds a line break or invalid UTF-8", name));
  }
  return ValidateCommand(spec);
}

// Needs a spec that passed ValidateContainerSpec: nothing is escaped here, and a value with a line
// break would change the meaning of the lines after it.
std::string EnvFileContent(const Spec& spec) {
  std::string out;
  for (const auto& [k, v] : RunEnv(spec)) out += k + "=" + v + "\n";
  return out;
}

// Builds the environment that CheckCreated is given to compare with: the image's own variables
// first, then those of RunEnv, which win on a shared name. An image PATH is therefore replaced by
// the one RunEnv derives.
std::map<std::string, std::string> ExpectedEnv(const std::vector<std::string>& imageEnv,
                                               const Spec& spec) {
  std::map<std::string, std::string> m;
  for (const std::string& e : imageEnv) {
    // Only the first "=" splits, so "A=b=c" gives A the value "b=c". An entry without "=" becomes
    // a name with an empty value.
    const size_t eq = e.find('=');
    m[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  for (const auto& [k, v] : RunEnv(spec)) m[k] = v;
  return m;
}

std::vector<UlimitRow> ContainerUlimits(const RunLimits& limits) {
  std::vector<UlimitRow> out;
  // Passing false affects only the process row, and that row is dropped below. The process count
  // and the memory are capped by --pids-limit and --memory instead, so the data size row has no
  // ulimit here either.
  for (const RlimitRow& r : RunRlimits(limits, false)) {
    const char* name = r.Resource == 0   ? "cpu"
                       : r.Resource == 1 ? "fsize"
                       : r.Resource == 4 ? "core"
                       : r.Resource == 7 ? "nofile"
                                         : nullptr;
    if (name) out.push_back({name, r.Name, r.Cur, r.Max});
  }
  return out;
}

std::string BindMount(const std::string& source, const std::string& target, bool writable) {
  return "type=bind,source=" + source + ",target=" + target + (writable ? "" : ",readonly");
}

std::string RunUser() { return fmt::format("{}:{}", 65534, 65534); }

zv::Result<std::string> NewContainerName() {
  unsigned char b[8];
  // A short read counts as failure too, so a name is never built from bytes that were not filled
  // in. The 8 bytes become 16 hex digits after the prefix.
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
    return Error::New(fmt::format("sandbox: random source: {}", std::strerror(errno)));
  return "zv-exec-" + digest::LowerHex(b, sizeof b);
}

// Builds one argument vector, not a shell line, so spaces in paths or script arguments need no
// quoting. Order matters at the end: engine options come before the image, and whatever follows
// the image is handed to the entrypoint.
std::vector<std::string> ContainerCreateArgs(const ContainerPlan& p, const Spec& spec) {
  const int64_t W = WallSeconds(spec.Limits.Wall);
  const int64_t M = spec.Limits.MemoryMiB;
  // With subprocesses allowed the cap is the requested count plus 64, so Processes = 4 gives 68.
  // Without them it is 64, the same numbers RunRlimits uses for its process row.
  const int64_t pids = spec.Subprocess ? spec.Limits.Processes + 64 : 64;
  const int64_t deadline =
      std::chrono::duration_cast<seconds>(p.deadline.time_since_epoch()).count();
  // Equal --memory and --memory-swap values leave no swap, because the second is the total of
  // both. Shared memory takes the smaller of the memory limit and 64 MiB: M = 32 gives 32m, M =
  // 512 gives 64m. The labels store the deadline, wall limit and process id on the container
  // itself, where they outlive this process.
  std::vector<std::string> a = {
      "create", "--name", p.name,
      "--label", "zolvane.skill-exec=1",
      "--label", fmt::format("zolvane.skill-exec.deadline={}", deadline),
      "--label", fmt::format("zolvane.skill-exec.wall={}", W),
      "--label", fmt::format("zolvane.skill-exec.pid={}", p.pid),
      "--pull", "never", "--network", "none", "--read-only", "--cap-drop", "ALL",
      "--security-opt", "no-new-privileges", "--security-opt", "seccomp=" + p.seccompPath,
      "--pids-limit", std::to_string(pids),
      "--memory", fmt::format("{}m", M), "--memory-swap", fmt::format("{}m", M),
      "--cpus", "1", "--ipc", "private", "--cgroupns", "private",
      "--shm-size", fmt::format("{}m", std::min<int64_t>(M, 64))};
  const bool podman = p.engine == "podman";
  if (podman) a.insert(a.end(), {"--pid", "private", "--uts", "private"});
  for (const UlimitRow& u : ContainerUlimits(spec.Limits))
    a.insert(a.end(), {"--ulimit", fmt::format("{}={}:{}", u.name, u.soft, u.hard)});
  a.insert(a.end(), {"--user", p.user, "--tmpfs",
                     fmt::format("/tmp:rw,nosuid,nodev,size={}m,mode=1777", M)});
  a.insert(a.end(), {"--mount", BindMount(spec.Package, "/work/pkg", false)});
  a.insert(a.end(), {"--mount", BindMount(spec.Inputs, "/work/in", false)});
  // The one bind mount that can be writable, and only when the spec says so. It is also the
  // working directory, so relative paths used by the script land here.
  a.insert(a.end(), {"--mount", BindMount(spec.Output, "/work/out", spec.OutputWritable)});
  if (!spec.Secrets.empty())
    a.insert(a.end(), {"--mount", BindMount(spec.Secrets, "/work/secrets", false)});
  // --entrypoint replaces the image's own entrypoint with the interpreter, so the script path and
  // arguments pushed after the image become the interpreter's arguments.
  a.insert(a.end(), {"--env-file", p.envFile, "--log-driver", "none", "--no-healthcheck",
                     "--init=false", "--workdir", "/work/out", "--entrypoint",
                     spec.Interpreter.Path});
  if (podman) {
    // The engine's own timeout lies five seconds behind the rounded wall limit, so the loop in
    // EngineCLI::run normally acts first and can record TimedOut. A wall of 10 s gives --timeout
    // 15.
    a.insert(a.end(), {"--http-proxy=false", "--env-host=false", "--read-only-tmpfs=false",
                       "--timeout", std::to_string(W + 5)});
    if (p.rootless) a.insert(a.end(), {"--userns", "keep-id"});
  }
  a.push_back(spec.Interpreter.Image);
  a.push_back(pathx::Join({"/work/pkg", spec.Entrypoint}));
  a.insert(a.end(), spec.Args.begin(), spec.Args.end());
  return a;
}

namespace {

// The end of the attached client, reported once by its waiter.
struct WaitSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<procx::RunOutput> out;

  void Put(procx::RunOutput o) {
    std::lock_guard<std::mutex> lock(mu);
    out = std::move(o);
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, d, [&] { return out.has_value(); });
  }
};

}  // namespace

// The caller's context decides when to stop, while every cleanup step uses a context detached from
// it, since a cancelled run still has to kill, inspect and remove its container. Once create has
// been tried, each return path calls removed() and joins its error to the result, so a container
// left behind is reported even when the script itself succeeded.
std::pair<RunOutcome, Error> EngineCLI::run(const ctx::Context& ctx,
                                            const std::vector<std::string>& create,
                                            const std::map<std::string, std::string>& expected,
                                            const ContainerPlan& p, const Spec& spec) const {
  const ctx::Context bg = ctx::WithoutCancel(ctx);
  auto removed = [&] { return RemoveCtx(bg, p.name); };
  {
    auto bounded = ctx::WithTimeout(ctx, seconds(60));
    Error failure;
    if (auto c = Query(bounded.ctx, seconds(60), create); !c.ok()) {
      failure = Errorf("{}: {}", ErrIsolationUnavailable(), c.error());
    } else {
      // Runs between create and start, so a container that differs from the plan is refused before
      // any script code executes.
      failure = CheckCreated(bounded.ctx, expected, p, spec);
    }
    bounded.cancel();
    // A cancel that arrives after a successful check is still caught here, before the container
    // starts.
    if (!failure && ctx.Err()) failure = ctx.Err();
    if (failure) {
      // Removal is tried even when create failed, because a failed or timed-out query does not
      // prove that the engine made nothing. If the caller cancelled, the cancellation is reported
      // in place of the error it caused.
      Error rm = removed();
      return {RunOutcome{}, join({ctx.Err() ? ctx.Err() : failure, rm})};
    }
  }

  OutputSink sink(spec.Limits.OutputBytes);
  // The client's own context: cancelling it kills the client, and only
  // this step does.
  auto client_ctx = ctx::WithCancel(bg);
  procx::RunSpec rs;
  rs.program = bin;
  rs.args = Argv({"start", "--attach", p.name});
  rs.env = env;
  // The runner sets no time limit of its own. The wall clock is kept by the loop below, which
  // kills the container; stopping only the attached client could leave the container running.
  rs.timeout = procx::kNoTimeout;
  rs.wait_grace = seconds(5);
  rs.end_group = true;
  // The callback refers to the local sink, so the sink must outlive the child. The join below
  // ensures this before the sink is read or destroyed.
  rs.on_output = [&sink](procx::OutputStream s, std::string_view chunk) {
    sink.Write(s == procx::OutputStream::Stderr, chunk);
  };
  // Taken before the client starts, so the engine's start-up time counts towards both the wall
  // limit and the reported duration.
  const auto started_at = std::chrono::steady_clock::now();
  auto child = procx::Start(client_ctx.ctx, rs);
  if (!child.ok()) {
    client_ctx.cancel();
    Error failure = Errorf("{}: start {}: {}", ErrIsolationUnavailable(), engine, child.error());
    return {RunOutcome{}, join({failure, removed()})};
  }
  auto slot = std::make_shared<WaitSlot>();
  std::thread waiter([slot, c = std::move(*child)]() mutable { slot->Put(c.Wait()); });

  RunOutcome res;
  const auto wall_end = started_at + spec.Limits.Wall;
  // Asks the engine to kill the container, then allows the client five seconds to notice. If it
  // stays, its context is cancelled and the loop waits until the waiter has reported, so the join
  // that follows cannot be reached with the client still running.
  auto kill = [&] {
    auto k = ctx::WithTimeout(bg, seconds(30));
    (void)Query(k.ctx, seconds(30), {"kill", "--signal", "KILL", p.name});
    k.cancel();
    if (!slot->WaitFor(seconds(5))) {
      client_ctx.cancel();
      while (!slot->WaitFor(seconds(1))) {
      }
    }
  };
  // Polls in steps of 20 ms, so a cancel or timeout is seen about that much late. Cancellation is
  // tested before the clock, so at most one of the two flags is set. A client that ends during the
  // wait leaves both unset, even if the limit passed in the same step.
  while (!slot->WaitFor(std::chrono::milliseconds(20))) {
    if (ctx.Done()) {
      res.Canceled = true;
      kill();
      break;
    }
    if (std::chrono::steady_clock::now() >= wall_end) {
      res.TimedOut = true;
      kill();
      break;
    }
  }
  waiter.join();
  client_ctx.cancel();

  // -1 stands for "no final exit code" and is replaced only once the engine reports a started
  // container in a final state.
  res.ExitCode = -1;
  res.Duration = std::chrono::steady_clock::now() - started_at;
  sink.Fill(res);

  auto sctx = ctx::WithTimeout(bg, seconds(30));
  // The state must be read before the removal below, which takes the exit code away with the
  // container.
  auto st = State(sctx.ctx, p.name);
  sctx.cancel();
  Error rm = removed();
  if (!st.ok()) {
    return {res, join({Errorf("sandbox: inspect container {}: {}", p.name, st.error()), rm})};
  }
  const bool final_state = st->status == "exited" || st->status == "stopped";
  // A timeout or cancel is an outcome, not an error: the flag tells the caller, and the only error
  // that can come back here is that of the removal.
  if (res.TimedOut || res.Canceled) {
    if (st->started && final_state) res.ExitCode = st->exit_code;
    return {res, rm};
  }
  // The container exists but its process never ran, so the client's error output is the only
  // explanation. A first line such as "exec /opt/bin/tool: no such file or directory" names the
  // interpreter path and blames the image; other texts are reported as missing isolation. The path
  // is compared in its original case, the message in lower case.
  if (!st->started) {
    const std::string line = FirstLine(res.Stderr);
    const std::string lower = strutil::ToLower(line);
    if (strutil::Contains(line, spec.Interpreter.Path) &&
        (strutil::Contains(lower, "no such file") || strutil::Contains(lower, "not found")))
      return {res, join({Errorf("{}: the image has no interpreter at {}: {}", ErrImageUnusable(),
                                spec.Interpreter.Path, line),
                         rm})};
    return {res, join({Errorf("{}: the container did not start: {}", ErrIsolationUnavailable(),
                              line),
                       rm})};
  }
  if (final_state) {
    res.ExitCode = st->exit_code;
    return {res, rm};
  }
  // The client can end while the container is still, say, "running". Its exit code may yet change,
  // so -1 is kept and an error returned.
  return {res, join({Error::New(fmt::format(
                         "sandbox: container {} is {} after its attached CLI ended; its exit "
                         "code is not final",
                         p.name, strutil::Quote(st->status))),
                     rm})};
}

// The cheap refusals come first: flag, spec, then cancellation, all before an engine is contacted.
// After the connection succeeds, every return goes through finish, which removes the control
// folder if there is one, closes the client and attaches the container details.
std::pair<RunOutcome, Error> Container::Run(const ctx::Context& ctx, const Spec& spec) {
  if (!FlagEnabled()) return {RunOutcome{}, ErrBrokerDisabled()};
  if (Status st = ValidateContainerSpec(spec)) return {RunOutcome{}, st};
  if (Error e = ctx.Err()) return {RunOutcome{}, e};
  auto conn = ConnectEngine(
      ctx, [](const std::string& n) { return env::Get(n); }, *this);
  if (!conn.ok()) return {RunOutcome{}, ctx.Err() ? ctx.Err() : conn.error()};
  const EngineCLI& cli = conn->cli;
  ContainerRun cr{Engine, conn->info.Endpoint, conn->info.Rootless, "", 0, {}};
  RunOutcome res;
  // Captures cr by reference, so it reports whatever is known at the time of the call: a failed
  // image check carries the engine and sweep count but no name yet. An empty ctl means that no
  // folder was made, and errors while deleting one are ignored.
  auto finish = [&](RunOutcome r, Error e, const std::string& ctl) -> std::pair<RunOutcome, Error> {
    if (!ctl.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(ctl, ec);
    }
    cli.Close();
    r.Container = cr;
    return {std::move(r), std::move(e)};
  };
  cr.Reaped = cli.Sweep(ctx, std::chrono::system_clock::now());
  auto image_env = cli.CheckImage(ctx, spec.Interpreter.Image, conn->info.Arch);
  if (!image_env.ok()) return finish(res, image_env.error(), "");
  auto profile = ContainerSeccompProfile(conn->info.Arch, spec.Subprocess);
  if (!profile.ok()) return finish(res, profile.error(), "");
  // mkdtemp replaces the X characters in place, so the final path is read from tmpl afterwards.
  // The folder it makes is open to its owner only.
  std::string tmpl = spec.Tmp + "/zv-ctl-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return finish(res, Error::New(fmt::format("mkdtemp {}: {}", tmpl, std::strerror(errno))), "");
  const std::string ctl = tmpl;
  ContainerPlan p;
  p.engine = Engine;
  p.rootless = conn->info.Rootless;
  p.user = RunUser();
  p.envFile = ctl + "/env";
  p.seccompPath = ctl + "/seccomp.json";
  p.seccomp = *profile;
  // Uses the system clock, unlike the wall limit, because the value is stored as epoch seconds in
  // a label and must mean the same to another process. A wall of 30 s gives a deadline 220 s from
  // now.
  p.deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(spec.Limits.Wall) +
               seconds(190);
  p.pid = ::getpid();
  if (Error e = fsutil::WriteFileAtomic(p.envFile, EnvFileContent(spec), 0600))
    return finish(res, e, ctl);
  if (Error e = fsutil::WriteFileAtomic(p.seccompPath, p.seccomp, 0600))
    return finish(res, e, ctl);
  auto name = NewContainerName();
  if (!name.ok()) return finish(res, name.error(), ctl);
  p.name = *name;
  cr.Name = p.name;
  const std::map<std::string, std::string> expected = ExpectedEnv(*image_env, spec);
  for (const auto& [k, _] : expected) cr.envNames.push_back(k);
  // Both control files must exist before this call, as the create command names them by path. They
  // are deleted only after it returns.
  auto [r, err] = cli.run(ctx, ContainerCreateArgs(p, spec), expected, p, spec);
  return finish(std::move(r), std::move(err), ctl);
}

}  // namespace zv::sandbox
