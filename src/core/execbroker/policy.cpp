// An entrypoint's policy as canonical bytes and digest, as growth beyond a
// grant, and as the lines a person reads before granting it.
#include <fmt/core.h>

#include <algorithm>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/deps.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/internal.h"
#include "core/vendrasource/canonical.h"
#include "platform/digest/sha256.h"

namespace zv::execbroker {
namespace {

using json::Object;
using json::Value;

// Lays out what the capability digest covers. Adding, renaming or dropping a field here changes
// the digest for the same entrypoint, so keys built earlier no longer match. The entrypoint's name
// and path are absent; PlanGrant puts them in the key separately.
Value PolicyView(const Entrypoint& ep) {
  Object interp{{"name", ep.Interpreter.Name}};
  // An unset version is left out instead of written as an empty string, and the same goes for a
  // secret's env below. Writing the empty value would give different bytes and so a different
  // digest.
  if (!ep.Interpreter.Version.empty()) interp.Set("version", ep.Interpreter.Version);
  json::Array inputs;
  // Inputs and secrets are written in the order the entrypoint holds them; nothing here sorts
  // them.
  for (const Input& in : ep.Inputs)
    inputs.emplace_back(Object{{"name", in.Name}, {"required", in.Required}, {"maxBytes", in.MaxBytes}});
  const Capabilities& c = ep.Capabilities;
  json::Array secrets;
  for (const Secret& s : c.Secrets) {
    Object o{{"grant", s.Grant}, {"delivery", s.Delivery}};
    if (!s.Env.empty()) o.Set("env", s.Env);
    secrets.emplace_back(std::move(o));
  }
  const Limits& l = c.Limits;
  Object caps{
      {"filesystem", Object{{"read", StringList(c.Read)}, {"write", StringList(c.Write)}}},
      {"network", Object{{"hosts", StringList(c.Hosts)}}},
      {"subprocess", c.Subprocess},
      {"env", StringList(c.Env)},
      {"secrets", Value(std::move(secrets))},
      {"mcp", Object{{"exec", c.MCPExec}}},
      {"limits", Object{{"wallSeconds", l.WallSeconds},
                        {"cpuSeconds", l.CPUSeconds},
                        {"memoryMiB", l.MemoryMiB},
                        {"processes", l.Processes},
                        {"outputBytes", l.OutputBytes}}},
  };
  const Dependencies& d = ep.Dependencies;
  return Object{
      {"interpreter", std::move(interp)},
      {"args", Object{{"maxCount", ep.Args.MaxCount}, {"maxBytes", ep.Args.MaxBytes}}},
      {"inputs", Value(std::move(inputs))},
      {"capabilities", std::move(caps)},
      {"dependencies", Object{{"kind", d.Kind},
                              {"lockfile", d.Lockfile},
                              {"requireHashes", d.RequireHashes},
                              {"lifecycleScripts", d.LifecycleScripts}}},
  };
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Appends prefix + each member of requested that granted lacks.
void Added(std::vector<std::string>* out, std::string_view prefix, const std::vector<std::string>& granted,
           const std::vector<std::string>& requested) {
  // Compares whole strings, with no notion of one path or host covering another. With "src"
  // granted and "src/a" requested, the result is the line "read src/a". Entries that were granted
  // but are no longer requested add nothing.
  for (const std::string& s : requested)
    if (!Contains(granted, s)) out->push_back(fmt::format("{} {}", prefix, s));
}

// Hosts a.example and b.example give "network a.example, b.example"; an empty list gives the none
// text alone, without the head.
std::string JoinedOr(std::string_view head, const std::vector<std::string>& list, std::string_view none) {
  if (list.empty()) return std::string(none);
  return fmt::format("{} {}", head, strutil::Join(list, ", "));
}

// One raised limit is enough, and lowering another does not offset it. Equal limits are not
// growth.
bool HigherLimits(const Limits& g, const Limits& r) {
  return r.WallSeconds > g.WallSeconds || r.CPUSeconds > g.CPUSeconds || r.MemoryMiB > g.MemoryMiB ||
         r.Processes > g.Processes || r.OutputBytes > g.OutputBytes;
}

}  // namespace

zv::Result<std::string> PolicyJSON(const Entrypoint& ep) {
  // Written, read back strictly and written canonically, so that the bytes
  // are those any reader of a stored policy recomputes.
  const std::string written = json::Compact(PolicyView(ep));
  // A policy the reader rejects ends here with an error, so no digest is made from text that could
  // not be read back.
  ZV_ASSIGN_OR_RETURN(Value back, vendrasource::ParseJSON(written));
  return vendrasource::CanonicalJSON(back);
}

// Hashes the canonical bytes, not the first written form. The result is "sha256:" and 64 hex
// digits; an encoding failure is wrapped so that its cause stays attached.
zv::Result<std::string> CapabilityDigest(const Entrypoint& ep) {
  auto bytes = PolicyJSON(ep);
  if (!bytes.ok())
    return zv::Error::Wrapping(fmt::format("execbroker: encode policy: {}", bytes.error().Message()), {bytes.error()});
  return "sha256:" + digest::Sha256Hex(*bytes);
}

// Shared by Growth and Summary so that a secret reads the same in both. Grant "db", delivery
// "file" and env "DB_PATH" give "secret db by file and in environment DB_PATH".
std::string SecretLine(std::string_view grant, std::string_view delivery, std::string_view env) {
  std::string line = fmt::format("secret {} by {}", grant, delivery);
  if (!env.empty()) line += fmt::format(" and in environment {}", env);
  return line;
}

// Lists what requested asks for beyond granted, one line for each difference. Most checks run one
// way, so asking for less adds no line; interpreter and dependencies are compared for equality
// instead, and a change in either direction shows. The argument order matters: swapping the two
// would report reductions as growth.
std::vector<std::string> Growth(const Entrypoint& granted, const Entrypoint& requested) {
  std::vector<std::string> out;
  const Interpreter& ri = requested.Interpreter;
  if (!(granted.Interpreter == ri)) out.push_back(fmt::format("interpreter {} {}", ri.Name, ri.Version));
  // Both numbers are printed even if one grew. Granted 4 and 1024 against requested 4 and 2048
  // gives "arguments up to 4 / 2048 bytes".
  if (requested.Args.MaxCount > granted.Args.MaxCount || requested.Args.MaxBytes > granted.Args.MaxBytes)
    out.push_back(fmt::format("arguments up to {} / {} bytes", requested.Args.MaxCount, requested.Args.MaxBytes));
  for (const Input& in : requested.Inputs) {
    // Matched by name, so reordering inputs is not growth. A new name or a larger byte limit is.
    auto g = std::find_if(granted.Inputs.begin(), granted.Inputs.end(),
                          [&](const Input& x) { return x.Name == in.Name; });
    if (g == granted.Inputs.end() || g->MaxBytes < in.MaxBytes)
      out.push_back(fmt::format("input {} up to {} bytes", in.Name, in.MaxBytes));
  }
  const Capabilities& gc = granted.Capabilities;
  const Capabilities& rc = requested.Capabilities;
  Added(&out, "read", gc.Read, rc.Read);
  Added(&out, "write", gc.Write, rc.Write);
  Added(&out, "network", gc.Hosts, rc.Hosts);
  if (rc.Subprocess && !gc.Subprocess) out.push_back("start subprocesses");
  Added(&out, "environment", gc.Env, rc.Env);
  for (const Secret& s : rc.Secrets) {
    auto g = std::find_if(gc.Secrets.begin(), gc.Secrets.end(), [&](const Secret& x) { return x.Grant == s.Grant; });
    // A known secret counts again when its delivery or variable changes, since it would then reach
    // the script by another route than the one granted.
    if (g == gc.Secrets.end() || g->Delivery != s.Delivery || g->Env != s.Env)
      out.push_back(SecretLine(s.Grant, s.Delivery, s.Env));
  }
  if (rc.MCPExec && !gc.MCPExec) out.push_back("execution through MCP");
  // One general line stands for all five limits; the actual figures appear in Summary.
  if (HigherLimits(gc.Limits, rc.Limits)) out.push_back("higher limits");
  // Kinds and lockfiles have no larger or smaller, so any difference counts, including a change to
  // a simpler setup.
  if (!(granted.Dependencies == requested.Dependencies))
    out.push_back(fmt::format("dependencies {} {}", requested.Dependencies.Kind, requested.Dependencies.Lockfile));
  return out;
}

// Describes the whole entrypoint, where Growth describes a difference. Denied or empty
// capabilities such as writing, network and subprocesses get their own line, so the reader sees
// them stated and need not infer them from silence.
std::vector<std::string> Summary(const Entrypoint& ep) {
  std::vector<std::string> out;
  out.push_back(fmt::format("entrypoint {} ({})", ep.Name, ep.Path));
  out.push_back(fmt::format("interpreter {} {}", ep.Interpreter.Name, ep.Interpreter.Version));
  out.push_back(fmt::format("arguments at most {}, {} bytes", ep.Args.MaxCount, ep.Args.MaxBytes));
  for (const Input& in : ep.Inputs)
    out.push_back(fmt::format("input {} ({}, at most {} bytes)", in.Name, in.Required ? "required" : "optional",
                              in.MaxBytes));
  const Capabilities& c = ep.Capabilities;
  out.push_back("read " + strutil::Join(c.Read, ", "));
  out.push_back(JoinedOr("write", c.Write, "write nothing"));
  out.push_back(JoinedOr("network", c.Hosts, "network none"));
  out.push_back(c.Subprocess ? "subprocesses allowed" : "subprocesses denied");
  out.push_back(JoinedOr("environment", c.Env, "environment none"));
  for (const Secret& s : c.Secrets) out.push_back(SecretLine(s.Grant, s.Delivery, s.Env));
  out.push_back(c.MCPExec ? "MCP execution allowed" : "MCP execution denied");
  const Limits& l = c.Limits;
  out.push_back(fmt::format("limits wall {}s, cpu {}s, memory {} MiB, processes {}, output {} bytes", l.WallSeconds,
                            l.CPUSeconds, l.MemoryMiB, l.Processes, l.OutputBytes));
  // Kind "none" adds no line. Inputs and secrets also add one line per item, so the number and
  // position of lines vary between entrypoints.
  if (ep.Dependencies.Kind != "none") out.push_back(DependencyLine(ep.Dependencies.Kind, ep.Dependencies.Lockfile));
  return out;
}

}  // namespace zv::execbroker
