// The skill exec broker: what a skill release may run and under which
// guarantees.
//
// A release declares its scripts in zolvane-exec.json at the root of its
// tree. ParseManifest turns those bytes into a normalized Manifest (defaults
// filled in, lists sorted, hosts with their port), refusing anything it does
// not define: a script is run only as one of these entrypoints, and a grant
// is bound to the digest of one entrypoint's normalized policy, so that two
// manifests that differ only in spelling order or defaults bind alike while
// any real change asks for a new grant.
//
// Every failure is an execbroker::Error record (a dotted code and a detail)
// carried by a zv::Error; ErrorOf finds it anywhere in a chain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/sandbox/sandbox.h"
#include "install/skilltree/tree.h"

namespace zv::execbroker {

inline constexpr std::string_view kManifestFile = "zolvane-exec.json";
inline constexpr std::string_view kManifestSchema = "zolvane.skill-exec/v1";
inline constexpr size_t kManifestMaxBytes = 65536;

inline constexpr std::string_view kCodeManifestInvalid = "exec.manifest_invalid";
inline constexpr std::string_view kCodeSchemaUnsupported = "schema.unsupported_version";
inline constexpr std::string_view kCodeEntrypointUndeclared = "exec.entrypoint_undeclared";
inline constexpr std::string_view kCodeRequestDenied = "exec.request_denied";
inline constexpr std::string_view kCodeSandboxUnsupported = "exec.sandbox_unsupported";
inline constexpr std::string_view kCodeInterpreterUnavailable = "exec.interpreter_unavailable";
inline constexpr std::string_view kCodeNotGranted = "exec.not_granted";

// The record behind every broker failure.
struct Error {
  std::string Code;
  std::string Detail;
  // "code: detail".
  std::string Message() const { return Code + ": " + Detail; }
};

inline constexpr std::string_view kCodeDisabled = "exec.disabled";

// No error while the skill exec broker preview is switched on; else
// "exec.disabled" naming the two ways to switch it on.
Status RequireEnabled();

// A failure with this record; cause (when given) is kept for errors::Is but
// is not part of the text.
zv::Error MakeError(std::string_view code, std::string detail, zv::Error cause = {});
// The first execbroker::Error in the chain of err, or nullptr.
const Error* ErrorOf(const zv::Error& err);
// Its code, or "".
std::string CodeOf(const zv::Error& err);

// ---------------------------------------------------------------------------
// The manifest.

struct Interpreter {
  std::string Name;     // "python3", "node" or "sh"
  std::string Version;  // empty, or a comparator list
  bool operator==(const Interpreter&) const = default;
};

struct ArgLimits {
  int64_t MaxCount = 0;
  int64_t MaxBytes = 0;
  bool operator==(const ArgLimits&) const = default;
};

struct Input {
  std::string Name;
  bool Required = false;
  int64_t MaxBytes = 0;
  bool operator==(const Input&) const = default;
};

struct Secret {
  std::string Grant;
  std::string Delivery;  // "file" or "fd"
  std::string Env;       // empty: not put in the environment
  bool operator==(const Secret&) const = default;
};

struct Limits {
  int64_t WallSeconds = 0;
  int64_t CPUSeconds = 0;
  int64_t MemoryMiB = 0;
  int64_t Processes = 0;
  int64_t OutputBytes = 0;
  bool operator==(const Limits&) const = default;
};

struct Capabilities {
  std::vector<std::string> Read;
  std::vector<std::string> Write;
  std::vector<std::string> Hosts;  // "name:port"
  bool Subprocess = false;
  std::vector<std::string> Env;
  std::vector<Secret> Secrets;
  bool MCPExec = false;
  execbroker::Limits Limits;
  bool operator==(const Capabilities&) const = default;
};

struct Dependencies {
  std::string Kind;  // "none", "python" or "node"
  std::string Lockfile;
  bool RequireHashes = false;
  bool LifecycleScripts = false;
  bool operator==(const Dependencies&) const = default;
};

struct Entrypoint {
  std::string Name;
  std::string Path;
  execbroker::Interpreter Interpreter;
  ArgLimits Args;
  std::vector<Input> Inputs;
  execbroker::Capabilities Capabilities;
  execbroker::Dependencies Dependencies;
  bool operator==(const Entrypoint&) const = default;
};

struct Manifest {
  std::string Schema;
  std::vector<Entrypoint> Entrypoints;  // sorted by name

  // The entrypoint named exactly name.
  std::optional<Entrypoint> Find(std::string_view name) const;
};

// Parses and normalizes a manifest. files is the tree's file list (only the
// paths count); declared, when given, is the release's declared scripts,
// every entrypoint's path must be among them (an empty list declares none).
zv::Result<Manifest> ParseManifest(std::string_view data, const std::vector<skilltree::Entry>& files,
                                   const std::optional<std::vector<std::string>>& declared);

// The shape of a JSON record for the strict member check: a record lists
// its members, a list its element, raw JSON and scalars nothing.
struct Shape {
  enum Kind { Scalar, Record, List, Raw } kind = Scalar;
  std::vector<std::pair<std::string, const Shape*>> members;  // Record
  const Shape* element = nullptr;                             // List
};
// The manifest's shape.
const Shape& ManifestShape();

// The strict member check over one JSON value: depth at most 16, no member
// repeated without regard to case and, with a shape, no member the shape
// does not define. Also guards the grant file and stored policies.
Status CheckMembers(std::string_view data, const Shape* shape);

// ---------------------------------------------------------------------------
// Capability digest, growth and summary.

// The canonical JSON of the entrypoint's policy (the entrypoint without its
// name and path).
zv::Result<std::string> PolicyJSON(const Entrypoint& ep);
// "sha256:" and the hex SHA-256 of PolicyJSON.
zv::Result<std::string> CapabilityDigest(const Entrypoint& ep);
// What requested needs beyond granted, one phrase each; empty when within.
std::vector<std::string> Growth(const Entrypoint& granted, const Entrypoint& requested);
// The human summary lines of a policy.
std::vector<std::string> Summary(const Entrypoint& ep);
std::string SecretLine(std::string_view grant, std::string_view delivery, std::string_view env);

// ---------------------------------------------------------------------------
// Interpreter bindings: the one executable a grant covers.

struct InterpreterBinding {
  std::string Name;    // "python3", "node" or "sh"
  std::string Kind;    // "native" or "container"
  std::string Path;    // native: resolved host path; container: path in the image
  std::string SHA256;  // native: the executable's digest (hex, no prefix)
  std::string Image;   // container: image pinned by digest
  bool operator==(const InterpreterBinding&) const = default;
};

// A program name to the path of the executable it names (PATH search).
using LookupFn = std::function<zv::Result<std::string>(const std::string&)>;

// Resolves name on this host (lookup none: PATH) and hashes what it finds.
zv::Result<InterpreterBinding> ResolveInterpreter(std::string_view name, const LookupFn& lookup);
// No error while granted still names what a resolution finds now.
Status VerifyInterpreter(const LookupFn& lookup, const InterpreterBinding& granted);
// The form rules every binding passes; plain messages, the callers wrap them.
Status ValidateBinding(const InterpreterBinding& b);
// The sandbox's reference to the bound interpreter.
sandbox::InterpreterRef SandboxRef(const InterpreterBinding& b);

// ---------------------------------------------------------------------------
// The policy decision.

struct Refusal {
  std::string Code;
  std::string Detail;
  bool operator==(const Refusal&) const = default;
};

struct Decision {
  bool Allowed = false;
  std::string Code;
  std::string Backend;
  std::vector<Refusal> Refusals;

  // No error when allowed; else the first code and every detail joined.
  zv::Error Err() const;
};

using EnforcesFn = std::function<bool(std::string_view)>;

// The capabilities a backend must enforce for the entrypoint, in order.
std::vector<std::string> Required(const Entrypoint& ep);
// The request's own faults, and those of the enforces test (none: nothing
// is enforced).
Decision Evaluate(const std::vector<std::string>& inputs, const std::vector<std::string>& args,
                  bool throughMCP, const EnforcesFn& enforces, const Entrypoint& ep);
// Evaluate against the first candidate of report that enforces everything.
Decision Decide(const std::vector<std::string>& inputs, const std::vector<std::string>& args,
                bool throughMCP, const Entrypoint& ep, const sandbox::Report& report);
// What the probe found of each backend it tried, one line each in probe
// order: "<backend> (<kind>): <state>", what it lacks of required, and the
// probe's own evidence. A refusal for want of a backend carries these, so
// the user sees why each one could not run the script.
std::vector<std::string> CandidateLines(const sandbox::Report& report,
                                        const std::vector<std::string>& required);

}  // namespace zv::execbroker
