// Isolation backends for skill scripts: the run request and result
// every backend shares, the capability vocabulary, the probe that proves on
// this host which backend enforces which capability, and the container
// backend (docker or podman driven through its own command line).
//
// A backend is trusted for a capability only when its canary proved it on
// this host just now; detection alone proves nothing, and nothing is cached.
// Every operation here refuses while the skill_exec_broker preview feature
// is off (ErrBrokerDisabled).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::sandbox {

// ---------------------------------------------------------------------------
// Errors. Callers tell them apart with errors::Is anywhere in the chain.

const Error& ErrBrokerDisabled();         // "sandbox: the skill exec broker is disabled"
const Error& ErrInvalidSpec();            // "sandbox: invalid run spec"
const Error& ErrIsolationUnavailable();   // "sandbox: isolation is not enforceable on this host"
const Error& ErrInterpreterMismatch();    // the interpreter is not the hashed binary
const Error& ErrInterpreterUnreadable();  // the sandbox cannot read the interpreter
const Error& ErrImageUnusable();          // the bound container image is not usable
const Error& ErrTeardownIncomplete();     // "sandbox: a sandboxed process survived teardown"
// The container engine layer's names for the same two values.
inline const Error& ErrNotEnforceable() { return ErrIsolationUnavailable(); }
inline const Error& ErrSurvivedTeardown() { return ErrTeardownIncomplete(); }

// Whether the skill exec broker is switched on: ZOLVANE_SKILL_EXEC_BROKER
// when set (on only for "1"), else features.skill_exec_broker; off by
// default. Read again on every call.
bool FlagEnabled();

// ---------------------------------------------------------------------------
// Run request and result.

struct InterpreterRef {
  std::string Path;    // absolute; a host path, or a path inside Image
  std::string SHA256;  // native backends: the binary's digest
  std::string Image;   // container backends: an image pinned by digest
};

struct RunLimits {
  std::chrono::nanoseconds Wall{0};
  int64_t CPUSeconds = 0;
  int64_t MemoryMiB = 0;
  int64_t Processes = 0;
  int64_t OutputBytes = 0;  // stdout and stderr together
};

// One run. Host paths are written with "/".
struct Spec {
  std::string Package;
  std::string Inputs;
  std::string Output;
  std::string Tmp;
  std::string Secrets;  // empty: no secrets
  bool OutputWritable = false;
  InterpreterRef Interpreter;
  std::string Entrypoint;  // relative to Package, skill-tree path form
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  bool Subprocess = false;
  RunLimits Limits;
  std::string Egress;    // host path of the egress proxy socket
  std::string Deps;      // installed dependency tree
  std::string DepsKind;  // "python" or "node"
};

// The container part of a result.
struct ContainerRun {
  std::string Engine;
  std::string Endpoint;
  bool Rootless = false;
  std::string Name;
  int Reaped = 0;
  std::vector<std::string> envNames;  // names of the expected environment
};

struct RunOutcome {
  int64_t ExitCode = -1;  // a Windows status of 0x80000000 and above stays positive
  bool TimedOut = false;
  bool Canceled = false;
  std::string Stdout;
  std::string Stderr;
  bool OutputTruncated = false;
  bool ControlBytes = false;
  std::chrono::nanoseconds Duration{0};
  std::optional<ContainerRun> Container;
};

// exitCode, timedOut, canceled, outputTruncated, controlBytes, duration (ns)
// and container when present; the captured output is not serialised.
json::Value ResultJSON(const RunOutcome& r);

// Whether an environment variable name may be passed to a script.
Status CheckEnvName(std::string_view name);

// The SHA-256 of exactly the regular file at path (a final link is refused),
// as 64 lowercase hex digits; at most 1 GiB.
zv::Result<std::string> HashRegularFile(const std::string& path);

// True for a POSIX absolute clean path without NUL or line feed.
bool CleanAbs(std::string_view path);
// CleanAbs, not "/", no comma, double quote or carriage return, valid UTF-8.
bool ValidImageInterpreterPath(std::string_view path);

// ---------------------------------------------------------------------------
// Capabilities, candidates and the probe.

inline constexpr const char* kCapabilities[] = {
    "fs-read", "fs-write", "network-none", "network-allowlist",
    "subprocess-deny", "limits", "secrets", "dependencies"};
inline constexpr const char* kEnforced = "enforced";
inline constexpr const char* kUnsupported = "unsupported";

// The set of capabilities a canary proved.
using Proved = std::map<std::string, bool>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual zv::Result<Proved> Canary(const ctx::Context& ctx) = 0;
  // A backend returns the result it has beside an error (a run that failed
  // after the script started keeps its output), so both come back.
  virtual std::pair<RunOutcome, Error> Run(const ctx::Context& ctx, const Spec& spec) = 0;
};

// A backend whose canary also explains itself.
class EvidenceBackend {
 public:
  virtual ~EvidenceBackend() = default;
  struct Outcome {
    Proved proved;
    std::vector<std::string> evidence;
    Error err;
  };
  virtual Outcome CanaryEvidence(const ctx::Context& ctx) = 0;
};

struct Candidate {
  std::string Backend;  // empty: no candidate
  std::string Kind;     // "native" or "container"
  bool Detected = false;
  bool Implemented = false;
  std::vector<std::string> Evidence;
  std::map<std::string, std::string> Capabilities;
  std::vector<std::string> withhold;

  bool Usable() const;
  bool Enforces(std::string_view cap) const;
};

struct Report {
  std::string GOOS;
  std::vector<Candidate> Candidates;
  // The first candidate that is usable and enforces every one of required.
  std::optional<Candidate> Select(const std::vector<std::string>& required) const;
};

json::Value CandidateJSON(const Candidate& c);
json::Value ReportJSON(const Report& r);

struct EngineInfo {
  std::string Version;
  std::string OS;
  std::string Arch;  // "amd64", "arm64" or as reported
  bool Rootless = false;
  bool Remote = false;
  std::string Endpoint;
};

struct FileStat {
  bool regular = false;
  bool setuid = false;
};

// Every host interaction of the probe, so that it can run against another
// host description. An absent operation is a harmless stub.
struct Env {
  std::string GOOS;
  std::function<zv::Result<std::string>(const std::string&)> LookPath;
  std::function<zv::Result<std::string>(const std::string&)> ReadFile;
  std::function<zv::Result<FileStat>(const std::string&)> Stat;
  std::function<std::string(const std::string&)> Getenv;
  std::function<zv::Result<sandbox::EngineInfo>(const ctx::Context&, const std::string& engine,
                                       const std::string& path)>
      EngineInfo;
  std::function<zv::Result<std::string>(const ctx::Context&, const std::string&)> BwrapVersion;
  std::function<uint32_t()> WindowsBuild;
  std::map<std::string, std::shared_ptr<sandbox::Backend>> Backends;
};

// The real host: PATH, /proc through a 64-byte reader, stat following
// links, the process environment, the engines' own answers, and the docker
// and podman container backends.
Env DefaultEnv();

// Never fails: every reason a backend is unusable is a line of evidence.
Report Probe(const ctx::Context& ctx, const Env& env);

// Asks an engine about itself through its command line (connect, read,
// check, close).
zv::Result<EngineInfo> QueryEngineInfo(const ctx::Context& ctx, const std::string& engine,
                                       const std::string& path);

// ---------------------------------------------------------------------------
// The container backend.

struct Container : public Backend {
  std::string Engine;       // "docker" or "podman"
  std::string Path;         // empty: looked up on PATH
  std::string CanaryImage;  // empty: ZOLVANE_SKILL_EXEC_CANARY_IMAGE
  std::vector<std::string> prefix;
  std::string goos;  // empty: this host's

  zv::Result<Proved> Canary(const ctx::Context& ctx) override;
  std::pair<RunOutcome, Error> Run(const ctx::Context& ctx, const Spec& spec) override;
};

}  // namespace zv::sandbox
