// The backend probe: which isolation backends this host has, proved by each
// backend's own canary, and the choice of one for a run. The probe never
// fails; every reason a backend is unusable becomes a line of evidence.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strutil/strutil.h"
#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"

namespace zv::sandbox {

namespace {

const char* HostGoos() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

constexpr bwrapVersion kBwrapMin{0, 2, 0};
constexpr bwrapVersion kBwrapSize{0, 7, 0};
constexpr uint32_t kAppContainerBuild = 14393;

zv::Result<std::string> QueryBwrapVersion(const ctx::Context& ctx, const std::string& path) {
  // Checked before any process is started. In BubblewrapCandidate this error only becomes a "bwrap
  // version unknown" line; it does not rule the backend out.
  if (!FlagEnabled()) return ErrBrokerDisabled();
  procx::RunSpec rs;
  rs.program = path;
  rs.args = {"--version"};
  rs.env = std::vector<std::string>{};
  rs.timeout = std::chrono::seconds(5);
  rs.discard_stderr = true;
  rs.shared_output_cap = 256;
  rs.end_group = true;
  auto out = procx::Run(ctx, rs);
  if (!out.ok()) return Errorf("bwrap --version: {}", out.error());
  // A timeout arrives as a flag on a successful result, not as an error, so it needs its own check
  // before the output is used.
  if (out->timed_out)
    return Error::New(fmt::format("bwrap --version: {}", procx::DescribeExit(*out, rs.timeout)));
  return FirstLine(out->out);
}

Candidate AppContainerCandidate(const Env& env) {
  Candidate c{"appcontainer", "native"};
  const uint32_t build = env.WindowsBuild();
  // The bound is inclusive: build 14393 itself passes. A build of 0, the WithDefaults fallback,
  // takes the other branch and is reported as unknown or older.
  if (build >= kAppContainerBuild) {
    c.Detected = true;
    c.Evidence.push_back(fmt::format("Windows build {} supports AppContainer with a job object", build));
  } else {
    c.Evidence.push_back(
        fmt::format("Windows build {} is unknown or older than {}", build, kAppContainerBuild));
  }
  return c;
}

// Detection rests on the program being present as a regular file; nothing is run here. Whether the
// candidate can be used depends on an entry for "seatbelt" in env.Backends, which RunCanary looks
// up.
Candidate SeatbeltCandidate(const Env& env) {
  Candidate c{"seatbelt", "native"};
  auto st = env.Stat("/usr/bin/sandbox-exec");
  if (st.ok() && st->regular) {
    c.Detected = true;
    c.Evidence.push_back("/usr/bin/sandbox-exec present");
  } else {
    c.Evidence.push_back("/usr/bin/sandbox-exec not found");
  }
  return c;
}

// Completes a candidate in place. Every capability is first set to unsupported, so each early
// return leaves a full map that enforces nothing; only a canary that ends without an error can
// raise an entry.
void RunCanary(const ctx::Context& ctx, const Env& env, Candidate& c) {
  c.Capabilities.clear();
  for (const char* cap : kCapabilities) c.Capabilities[cap] = kUnsupported;
  auto it = env.Backends.find(c.Backend);
  // Set before the Detected check, so the report also says whether an undetected backend has an
  // implementation. A null pointer in the map counts as not implemented.
  c.Implemented = it != env.Backends.end() && it->second != nullptr;
  if (!c.Detected) return;
  if (!c.Implemented) {
    c.Evidence.push_back("detected, not implemented");
    return;
  }
  Proved proved;
  Error err;
  if (auto* ev = dynamic_cast<EvidenceBackend*>(it->second.get())) {
    EvidenceBackend::Outcome o = ev->CanaryEvidence(ctx);
    // Copied before the error is looked at, so what the canary observed stays in the report even
    // when it failed.
    c.Evidence.insert(c.Evidence.end(), o.evidence.begin(), o.evidence.end());
    proved = std::move(o.proved);
    err = o.err;
  } else {
    auto r = it->second->Canary(ctx);
    if (r.ok()) {
      proved = *r;
    } else {
      err = r.error();
    }
  }
  if (err) {
    c.Evidence.push_back("canary failed: " + err.Message());
    return;
  }
  // Walks the known names, not the proved ones, so a name outside kCapabilities is ignored. A
  // missing or false proof stays unsupported, and an entry in withhold wins over a true proof:
  // "limits" proved on an old kernel is still not granted.
  for (const char* cap : kCapabilities) {
    auto p = proved.find(cap);
    const bool withheld = std::find(c.withhold.begin(), c.withhold.end(), cap) != c.withhold.end();
    if (p != proved.end() && p->second && !withheld) c.Capabilities[cap] = kEnforced;
  }
  auto& caps = c.Capabilities;
  // This must come before the dependencies check, which reads its result. If network-allowlist,
  // subprocess-deny and dependencies are proved but network-none is not, network-allowlist falls
  // here and dependencies then falls with it.
  if (caps["network-allowlist"] == kEnforced && caps["network-none"] != kEnforced) {
    caps["network-allowlist"] = kUnsupported;
    c.Evidence.push_back(
        "network-allowlist withheld: network-none, which denies direct sockets, is unproved");
  }
  if (caps["dependencies"] == kEnforced &&
      (caps["network-allowlist"] != kEnforced || caps["subprocess-deny"] != kEnforced)) {
    caps["dependencies"] = kUnsupported;
    c.Evidence.push_back(
        "dependencies withheld: the sandboxed install needs network-allowlist and subprocess-deny");
  }
}

}  // namespace

std::string bwrapVersion::Text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// Meant for one-value files such as the kernel settings read through ReadKnob, hence the small
// limit of 64 passed to ReadAll.
zv::Result<std::string> ReadSmallFile(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(fsutil::File f, fsutil::OpenRead(path));
  return f.ReadAll(64);
}

// An unreadable file gives nullopt and an empty one gives an empty string, so callers can tell an
// absent setting from a set one. Trimming removes the final line feed, which lets a caller compare
// with "0" directly.
std::optional<std::string> ReadKnob(const Env& env, const std::string& path) {
  auto r = env.ReadFile(path);
  if (!r.ok()) return std::nullopt;
  return std::string(strutil::TrimSpace(*r));
}

// Needs the program name and three numbers at the start and ignores what follows: "bubblewrap
// 0.8.0-rc1" gives 0.8.0, while "bubblewrap 0.8" is an error. Each number is parsed as 64 bits and
// held to INT32_MAX, so the casts to int below cannot lose digits.
zv::Result<bwrapVersion> ParseBwrapVersion(std::string_view text) {
  static const RE2 kRe(R"(^bubblewrap (\d+)\.(\d+)\.(\d+))");
  const std::string t(strutil::TrimSpace(text));
  std::string a, b, c;
  int64_t x = 0, y = 0, z = 0;
  if (!RE2::PartialMatch(t, kRe, &a, &b, &c) || !ParseDec(a, x) || !ParseDec(b, y) ||
      !ParseDec(c, z) || x > INT32_MAX || y > INT32_MAX || z > INT32_MAX)
    return Error::New(
        fmt::format("unrecognized bwrap version {}", strutil::Quote(FirstLine(text))));
  return bwrapVersion{static_cast<int>(x), static_cast<int>(y), static_cast<int>(z)};
}

// Compares major and minor as numbers, not as text: "5.4.0" is false because 4 < 14, while
// "5.14.0-70" and "6.1.0" are true. A release that cannot be parsed is false, which makes the
// caller withhold "limits".
bool KernelCountsNamespaceProcesses(std::string_view release) {
  static const RE2 kRe(R"(^(\d+)\.(\d+))");
  const std::string t(strutil::TrimSpace(release));
  std::string a, b;
  int64_t major = 0, minor = 0;
  if (!RE2::PartialMatch(t, kRe, &a, &b) || !ParseDec(a, major) || !ParseDec(b, minor))
    return false;
  return major > 5 || (major == 5 && minor >= 14);
}

// Drops the sentinel's own text from the front of a message, so that evidence holds just the
// reason. Both tests are needed: an error may wrap the sentinel with other words in front, and
// then the whole message is kept.
std::string TrimUnsupported(const Error& err) {
  const std::string& m = err.Message();
  const std::string prefix = ErrIsolationUnavailable().Message() + ": ";
  if (errors::Is(err, ErrIsolationUnavailable()) && m.starts_with(prefix))
    return m.substr(prefix.size());
  return m;
}

// Fills each unset hook so that the probe can call them all without a null check. The fallbacks
// report failure, an empty string or build 0, so a missing hook reads as "not found" and is not an
// exception. Backends is left as given.
Env WithDefaults(Env env) {
  if (env.GOOS.empty()) env.GOOS = HostGoos();
  if (!env.LookPath)
    env.LookPath = [](const std::string& n) -> zv::Result<std::string> {
      return Error::New(fmt::format("exec: {}: executable file not found", strutil::Quote(n)));
    };
  if (!env.ReadFile)
    env.ReadFile = [](const std::string& p) -> zv::Result<std::string> {
      return Error::New(fmt::format("open {}: file does not exist", p));
    };
  if (!env.Stat)
    env.Stat = [](const std::string& p) -> zv::Result<FileStat> {
      return Error::New(fmt::format("stat {}: file does not exist", p));
    };
  if (!env.Getenv) env.Getenv = [](const std::string&) { return std::string(); };
  if (!env.EngineInfo)
    env.EngineInfo = [](const ctx::Context&, const std::string&,
                        const std::string&) -> zv::Result<EngineInfo> {
      return Error::New("engine not queried");
    };
  if (!env.BwrapVersion)
    env.BwrapVersion = [](const ctx::Context&, const std::string&) -> zv::Result<std::string> {
      return Error::New("version not queried");
    };
  if (!env.WindowsBuild) env.WindowsBuild = [] { return uint32_t{0}; };
  return env;
}

// The hooks for the real host. The Backends map filled here decides what RunCanary can prove: a
// detected candidate with no entry ends as "detected, not implemented".
Env DefaultEnv() {
  Env env;
  env.GOOS = HostGoos();
  env.LookPath = [](const std::string& n) { return procx::LookPath(n); };
  env.ReadFile = ReadSmallFile;
  env.Stat = [](const std::string& p) -> zv::Result<FileStat> {
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Stat(p));
    constexpr uint32_t kSetUserID = 04000;  // S_ISUID, which Windows headers lack
    return FileStat{info.IsRegular(), (info.mode & kSetUserID) != 0};
  };
  env.Getenv = [](const std::string& n) { return env::Get(n); };
  env.EngineInfo = QueryEngineInfo;
  env.BwrapVersion = QueryBwrapVersion;
  env.WindowsBuild = appc::HostWindowsBuild;
#ifdef _WIN32
  // The AppContainer backend exists only where it can run.
  env.Backends["appcontainer"] = std::make_shared<appc::AppContainer>();
#endif
  for (const char* engine : {"docker", "podman"}) {
    auto c = std::make_shared<Container>();
    c->Engine = engine;
    env.Backends[engine] = c;
  }
  return env;
}

// Detected is set only at the very end, so each early return leaves the candidate undetected, with
// its last evidence line giving the reason.
Candidate BubblewrapCandidate(const ctx::Context& ctx, const Env& env) {
  Candidate c{"bubblewrap", "native"};
  auto& ev = c.Evidence;
  if (!env.Getenv("WSL_DISTRO_NAME").empty()) ev.push_back("running under WSL");
  auto path = env.LookPath("bwrap");
  if (!path.ok()) {
    ev.push_back("bwrap not found on PATH");
    return c;
  }
  ev.push_back("bwrap at " + *path);
  auto st = env.Stat(*path);
  if (!st.ok() || !st->regular) {
    ev.push_back("bwrap is not a regular file");
    return c;
  }
  // A setuid program runs with its owner's rights, so it is refused before it is started to ask
  // for its version.
  if (st->setuid) {
    ev.push_back("bwrap is setuid; refused");
    return c;
  }
  // A failed query or an unreadable version line does not rule bwrap out; only a version that was
  // parsed and is too old does. In the other cases the canary decides.
  auto line = env.BwrapVersion(ctx, *path);
  if (!line.ok()) {
    ev.push_back("bwrap version unknown: " + line.error().Message());
  } else {
    ev.push_back("bwrap version: " + *line);
    if (auto v = ParseBwrapVersion(*line); v.ok()) {
      if (*v < kBwrapMin) {
        ev.push_back(fmt::format("bwrap {} is older than the minimum {}", v->Text(), kBwrapMin.Text()));
        return c;
      }
      if (*v < kBwrapSize)
        ev.push_back(fmt::format(
            "bwrap {} lacks --size ({}): /dev/shm gets no size-capped tmpfs and stays a "
            "read-only directory of /dev",
            v->Text(), kBwrapSize.Text()));
    }
  }
  auto release = ReadKnob(env, "/proc/sys/kernel/osrelease");
  if (release) ev.push_back("kernel " + *release);
  // An unknown release is treated like an old one. The candidate goes on, but RunCanary will leave
  // "limits" unsupported whatever the canary proves.
  if (!release || !KernelCountsNamespaceProcesses(*release)) {
    ev.push_back(
        fmt::format("kernel older than {}.{} or unknown: the process limit would count every "
                    "task of the host user; limits stay unsupported",
                    5, 14));
    c.withhold.push_back("limits");
  }
  // Both settings are read before deciding, so the evidence shows each one that exists. A missing
  // file does not count as disabled; only the exact value "0" does.
  bool disabled = false;
  for (const char* knob :
       {"/proc/sys/kernel/unprivileged_userns_clone", "/proc/sys/user/max_user_namespaces"}) {
    if (auto v = ReadKnob(env, knob)) {
      ev.push_back(std::string(knob) + "=" + *v);
      if (*v == "0") disabled = true;
    }
  }
  // Recorded as evidence only: its value does not change Detected.
  if (auto v = ReadKnob(env, "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"))
    ev.push_back("/proc/sys/kernel/apparmor_restrict_unprivileged_userns=" + *v);
  if (disabled) {
    ev.push_back("unprivileged user namespaces are disabled");
    return c;
  }
  c.Detected = true;
  return c;
}

// Checks run from local ones to the engine query, and the first failure ends them with Detected
// false. The EngineInfo stays at its defaults until the engine has answered; ContainerCandidates
// needs it for the ordering.
std::pair<Candidate, EngineInfo> EngineCandidate(const ctx::Context& ctx, const std::string& engine,
                                                 const Env& env) {
  Candidate c{engine, "container"};
  EngineInfo info;
  auto& ev = c.Evidence;
  if (engine == "podman" && env.GOOS != "linux") {
    ev.push_back(TrimUnsupported(Errorf(
        "{}: podman is supported on Linux only; a podman machine on {} is not proved",
        ErrIsolationUnavailable(), env.GOOS)));
    return {c, info};
  }
  // Comes before the PATH lookup, so a refused endpoint setting is reported even where the engine
  // is not installed, and the engine is not contacted.
  if (auto host = LocalEngineHost(engine, env.Getenv); !host.ok()) {
    ev.push_back(TrimUnsupported(host.error()));
    return {c, info};
  }
  auto path = env.LookPath(engine);
  if (!path.ok()) {
    ev.push_back(engine + " not found on PATH");
    return {c, info};
  }
  ev.push_back(engine + " at " + *path);
  auto st = env.Stat(*path);
  if (!st.ok() || !st->regular) {
    ev.push_back(engine + " is not a regular file");
    return {c, info};
  }
  auto got = env.EngineInfo(ctx, engine, *path);
  if (!got.ok()) {
    ev.push_back("engine not usable: " + TrimUnsupported(got.error()));
    return {c, info};
  }
  info = *got;
  ev.push_back(fmt::format("{} server {}, {}/{}, {}", engine, info.Version, info.OS, info.Arch,
                           info.Rootless ? "rootless" : "rootful"));
  if (!info.Endpoint.empty()) ev.push_back("endpoint " + info.Endpoint);
  // A Status converts to true when it holds an error, so this branch is the refusal.
  if (Status s = CheckEngineInfo(engine, info)) {
    ev.push_back(TrimUnsupported(s));
    return {c, info};
  }
  c.Detected = true;
  return {c, info};
}

// The order of the result is a preference, since Report::Select takes the first match. Podman
// comes first only when it is both detected and rootless; otherwise docker leads, even if docker
// itself was not detected.
std::vector<Candidate> ContainerCandidates(const ctx::Context& ctx, const Env& env) {
  auto [docker, dinfo] = EngineCandidate(ctx, "docker", env);
  auto [podman, pinfo] = EngineCandidate(ctx, "podman", env);
  (void)dinfo;
  if (podman.Detected && pinfo.Rootless) {
    podman.Evidence.push_back("rootless podman is preferred");
    return {podman, docker};
  }
  return {docker, podman};
}

Report Probe(const ctx::Context& ctx, const Env& given) {
  const Env env = WithDefaults(given);
  // On any other system this keeps its empty Backend, and the loop below skips it.
  Candidate native;
  if (env.GOOS == "linux") native = BubblewrapCandidate(ctx, env);
  if (env.GOOS == "darwin") native = SeatbeltCandidate(env);
  if (env.GOOS == "windows") native = AppContainerCandidate(env);
  std::vector<Candidate> all;
  // The native candidate goes in first, so Select prefers it to a container that enforces the same
  // capabilities.
  all.push_back(native);
  for (Candidate& c : ContainerCandidates(ctx, env)) all.push_back(std::move(c));
  Report r{env.GOOS, {}};
  for (Candidate& c : all) {
    if (c.Backend.empty()) continue;
    RunCanary(ctx, env, c);  // one after another, never in parallel
    r.Candidates.push_back(std::move(c));
  }
  return r;
}

zv::Result<EngineInfo> QueryEngineInfo(const ctx::Context& ctx, const std::string& engine,
                                       const std::string& path) {
  if (!FlagEnabled()) return ErrBrokerDisabled();
  Container c;
  c.Engine = engine;
  c.Path = path;
  auto conn = ConnectEngine(
      ctx, [](const std::string& n) { return env::Get(n); }, c);
  if (!conn.ok()) return conn.error();
  // The connection served only to read the engine's details, so it is closed here; a failed
  // ConnectEngine returns above with no client to close.
  conn->cli.Close();
  return conn->info;
}

// One enforced capability is enough. An empty map, as before RunCanary has run, gives false.
bool Candidate::Usable() const {
  if (!Detected || !Implemented) return false;
  return std::any_of(Capabilities.begin(), Capabilities.end(),
                     [](const auto& kv) { return kv.second == kEnforced; });
}

// Asks Usable first, so an enforced entry counts for nothing on a candidate that is undetected or
// not implemented. An unknown name gives false.
bool Candidate::Enforces(std::string_view cap) const {
  if (!Usable()) return false;
  auto it = Capabilities.find(std::string(cap));
  return it != Capabilities.end() && it->second == kEnforced;
}

// Returns a copy of the first usable candidate that enforces every required name. An empty list is
// met by the first usable one; a name that no candidate enforces gives nullopt.
std::optional<Candidate> Report::Select(const std::vector<std::string>& required) const {
  for (const Candidate& c : Candidates) {
    if (!c.Usable()) continue;
    if (std::all_of(required.begin(), required.end(),
                    [&](const std::string& cap) { return c.Enforces(cap); }))
      return c;
  }
  return std::nullopt;
}

json::Value CandidateJSON(const Candidate& c) {
  json::Object o;
  o.Set("backend", c.Backend);
  o.Set("kind", c.Kind);
  o.Set("detected", c.Detected);
  o.Set("implemented", c.Implemented);
  // No evidence is written as null, not as an empty array, so readers of the JSON must accept both
  // forms.
  if (c.Evidence.empty()) {
    o.Set("evidence", json::Value());
  } else {
    json::Array ev;
    for (const std::string& e : c.Evidence) ev.push_back(json::Value(e));
    o.Set("evidence", json::Value(std::move(ev)));
  }
  json::Object caps;  // std::map: ascending key order
  for (const auto& [k, v] : c.Capabilities) caps.Set(k, v);
  o.Set("capabilities", json::Value(std::move(caps)));
  return json::Value(std::move(o));
}

json::Value ReportJSON(const Report& r) {
  json::Array cands;
  // Keeps the order of the report, so the JSON shows the same preference that Select follows.
  for (const Candidate& c : r.Candidates) cands.push_back(CandidateJSON(c));
  json::Object o;
  o.Set("goos", r.GOOS);
  o.Set("candidates", json::Value(std::move(cands)));
  return json::Value(std::move(o));
}

}  // namespace zv::sandbox
