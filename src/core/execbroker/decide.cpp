// Whether one request may run, and in which isolation backend: every fault
// is collected so that one attempt shows everything to mend.
#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "base/strutil/strutil.h"
#include "core/execbroker/execbroker.h"

namespace zv::execbroker {
namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

// Compares by content, since the elements are std::string, and keeps the order in which
// capabilities were first added.
void AddOnce(std::vector<std::string>* caps, const char* cap) {
  if (std::find(caps->begin(), caps->end(), cap) == caps->end()) caps->push_back(cap);
}

void Refuse(Decision* d, std::string_view code, std::string detail) {
  d->Refusals.push_back(Refusal{std::string(code), std::move(detail)});
}

// Allowed and Code are derived from Refusals, so this must run again after any later Refuse. The
// first refusal gives the code, which makes the order of the checks in Evaluate matter.
void Settle(Decision* d) {
  d->Allowed = d->Refusals.empty();
  d->Code = d->Allowed ? std::string() : d->Refusals.front().Code;
}

}  // namespace

// Order is kept in the refusals and messages built from this list. An entrypoint with no writes,
// hosts or secrets, subprocesses allowed and python dependencies yields fs-read, limits,
// network-none, network-allowlist, subprocess-deny, dependencies.
std::vector<std::string> Required(const Entrypoint& ep) {
  const Capabilities& c = ep.Capabilities;
  const bool deps = ep.Dependencies.Kind != "none";
  std::vector<std::string> out{"fs-read", "limits"};
  if (!c.Write.empty()) out.push_back("fs-write");
  out.push_back(c.Hosts.empty() ? "network-none" : "network-allowlist");
  if (!c.Subprocess) out.push_back("subprocess-deny");
  if (!c.Secrets.empty()) out.push_back("secrets");
  // The install needs its registry even when the entrypoint itself has no network, so network-none
  // and network-allowlist can both be present.
  if (deps) {
    AddOnce(&out, "network-allowlist");
    AddOnce(&out, "subprocess-deny");
    out.push_back("dependencies");
  }
  return out;
}

Decision Evaluate(const std::vector<std::string>& inputs, const std::vector<std::string>& args, bool throughMCP,
                  const EnforcesFn& enforces, const Entrypoint& ep) {
  Decision d;
  std::set<std::string> bound;
  for (const std::string& name : inputs) {
    const bool declared = std::any_of(ep.Inputs.begin(), ep.Inputs.end(), [&](const Input& in) { return in.Name == name; });
    if (!declared) Refuse(&d, kCodeRequestDenied, fmt::format("input {} is not declared", Q(name)));
    // insert reports false for a name seen before. An undeclared name given twice therefore yields
    // three refusals: undeclared, undeclared again, and bound twice.
    if (!bound.insert(name).second) Refuse(&d, kCodeRequestDenied, fmt::format("input {} is bound twice", Q(name)));
  }
  for (const Input& in : ep.Inputs)
    if (in.Required && !bound.count(in.Name))
      Refuse(&d, kCodeRequestDenied, fmt::format("required input {} is not bound", Q(in.Name)));
  int64_t bytes = 0;
  for (const std::string& a : args) {
    // A NUL would end the argument early once it is passed on as a C string.
    if (a.find('\0') != std::string::npos) Refuse(&d, kCodeRequestDenied, "an argument holds a NUL byte");
    bytes += static_cast<int64_t>(a.size());
  }
  const int64_t count = static_cast<int64_t>(args.size());
  // Both limits are inclusive: with MaxCount 2, two arguments pass and three are refused. The byte
  // total leaves out terminators.
  if (count > ep.Args.MaxCount || bytes > ep.Args.MaxBytes)
    Refuse(&d, kCodeRequestDenied, fmt::format("{} arguments of {} bytes exceed the limit of {} / {}", count, bytes,
                                               ep.Args.MaxCount, ep.Args.MaxBytes));
  if (throughMCP && !ep.Capabilities.MCPExec)
    Refuse(&d, kCodeRequestDenied, fmt::format("entrypoint {} does not opt in to MCP execution", Q(ep.Name)));
  // An empty enforces function counts as enforcing nothing, so each required capability is
  // refused.
  for (const std::string& cap : Required(ep))
    if (!enforces || !enforces(cap))
      Refuse(&d, kCodeSandboxUnsupported, fmt::format("no isolation backend enforces {}", cap));
  Settle(&d);
  return d;
}

Decision Decide(const std::vector<std::string>& inputs, const std::vector<std::string>& args, bool throughMCP,
                const Entrypoint& ep, const sandbox::Report& report) {
  const std::vector<std::string> required = Required(ep);
  // One candidate has to cover the whole list; capabilities are not pooled across backends.
  if (std::optional<sandbox::Candidate> c = report.Select(required)) {
    Decision d = Evaluate(inputs, args, throughMCP, [&](std::string_view cap) { return c->Enforces(cap); }, ep);
    if (d.Allowed) d.Backend = c->Backend;
    return d;
  }
  // With no backend to ask, the check answers yes so that faults in the request are still
  // collected, and the missing backend is reported once instead of once per capability. Request
  // faults come first and so decide the code.
  Decision d = Evaluate(inputs, args, throughMCP, [](std::string_view) { return true; }, ep);
  Refuse(&d, kCodeSandboxUnsupported,
         "no single isolation backend enforces all of " + strutil::Join(required, ", "));
  // Evaluate settled before the last refusal was added; without this second call a faultless
  // request would stay allowed.
  Settle(&d);
  return d;
}

std::vector<std::string> CandidateLines(const sandbox::Report& report,
                                        const std::vector<std::string>& required) {
  std::vector<std::string> lines;
  for (const sandbox::Candidate& c : report.Candidates) {
    std::string state;
    // The order matters: a usable candidate is described by what it lacks, and the later branches
    // tell how far an unusable one got.
    if (c.Usable()) {
      std::vector<std::string> lacks;
      for (const std::string& cap : required)
        if (!c.Enforces(cap)) lacks.push_back(cap);
      state = lacks.empty() ? "usable" : "usable, does not enforce " + strutil::Join(lacks, ", ");
    } else if (c.Detected && c.Implemented) {
      state = "detected, canary proved nothing";
    } else if (c.Detected) {
      state = "detected, not implemented";
    } else {
      state = "not detected";
    }
    std::string line = fmt::format("{} ({}): {}", c.Backend, c.Kind, state);
    if (!c.Evidence.empty()) line += " [" + strutil::Join(c.Evidence, "; ") + "]";
    lines.push_back(std::move(line));
  }
  if (lines.empty()) lines.push_back(fmt::format("no isolation backend exists for {}", report.GOOS));
  return lines;
}

// The error carries the first refusal's code but the details of all of them, joined by semicolons.
zv::Error Decision::Err() const {
  if (Allowed) return {};
  std::vector<std::string> details;
  for (const Refusal& r : Refusals) details.push_back(r.Detail);
  return MakeError(Code, strutil::Join(details, "; "));
}

}  // namespace zv::execbroker
