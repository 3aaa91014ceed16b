#include "secrets/secretsync/runtools.h"

#include <fmt/format.h>

#include <memory>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "platform/procx/procx.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/exectarget.h"
#include "secrets/secrets/redactor.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/relaywrite.h"
#include "secrets/zvv1/cjson.h"

namespace zv::secretsync {

// ---- capture ----

Error CappedBuffer::Write(std::string_view s) {
  std::lock_guard<std::mutex> l(mu_);
  const size_t room = limit_ - std::min(limit_, buf_.size());
  if (s.size() > room) {
    cut_ = true;
    s = s.substr(0, room);
  }
  buf_.append(s);
  return {};
}

std::string CappedBuffer::Bytes() const {
  std::lock_guard<std::mutex> l(mu_);
  return buf_;
}

bool CappedBuffer::Cut() const {
  std::lock_guard<std::mutex> l(mu_);
  return cut_;
}

namespace {

// Cuts s to at most n bytes, never inside a character.
void CutAt(std::string& s, size_t n) {
  if (n >= s.size()) return;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

}  // namespace

zvv1::Object FitRunResult(int64_t exit_code, std::string out, std::string err, bool truncated,
                          int64_t limit) {
  out = strutil::ToValidUTF8(out);
  err = strutil::ToValidUTF8(err);
  auto build = [&] {
    return zvv1::Object{{"exit_code", exit_code}, {"stdout", out}, {"stderr", err},
                        {"truncated", truncated}};
  };
  while (true) {
    zvv1::Object doc = build();
    auto enc = zvv1::CJSON(zvv1::Value(doc));
    int64_t over = 1;
    if (enc.ok()) {
      if (static_cast<int64_t>(enc->size()) <= limit) return doc;
      over = static_cast<int64_t>(enc->size()) - limit;
    }
    std::string& longer = out.size() >= err.size() ? out : err;
    const int64_t keep = static_cast<int64_t>(longer.size()) - over;
    if (keep < 1) {
      longer.clear();
    } else {
      CutAt(longer, static_cast<size_t>(keep));
    }
    truncated = true;
    if (out.empty() && err.empty()) break;
  }
  return zvv1::Object{{"exit_code", exit_code}, {"stdout", ""}, {"stderr", ""},
                      {"truncated", true}};
}

// ---- the child ----

Error ErrNotStarted(const Error& reason) {
  return Error::Typed(reason.Message(), NotStarted{}, {reason});
}

bool IsNotStarted(const Error& err) { return errors::As<NotStarted>(err) != nullptr; }

namespace {

std::map<std::string, std::string> RedactionNames(const std::map<std::string, std::string>& values) {
  // The redactor names each value by its variable: "[redacted:secret:VAR]".
  return values;
}

}  // namespace

Result<ChildResult> StartChild(const ctx::Context& ctx, const ChildSpec& spec) {
  CappedBuffer out, err;
  secrets::StreamRedactor outR(&out, RedactionNames(spec.values));
  secrets::StreamRedactor errR(&err, RedactionNames(spec.values));
  if (ctx.Done()) return ErrNotStarted(ctx.Err());
  if (spec.verify) {
    if (Error v = spec.verify()) return ErrNotStarted(v);
  }
  procx::RunSpec run;
  run.program = spec.path;
  run.args.assign(spec.argv.begin() + (spec.argv.empty() ? 0 : 1), spec.argv.end());
  run.env = spec.env;
  run.cwd = spec.dir;
  run.timeout = spec.limit;
  run.exit_drain = std::chrono::seconds(2);
  run.kill_tree = true;
  run.end_group = true;
  run.on_output = [&](procx::OutputStream s, std::string_view chunk) {
    (void)(s == procx::OutputStream::Stdout ? outR : errR).Write(chunk);
  };
  auto ran = procx::Run(ctx, run);
  if (!ran.ok()) {
    return ErrNotStarted(Errorf("start {}: {}", spec.argv.empty() ? spec.path : spec.argv[0],
                                ran.error()));
  }
  Error flushOut = outR.Flush();
  Error flushErr = errR.Flush();
  if (flushOut || flushErr) {
    return flushOut && flushErr ? Errorf("{}\n{}", flushOut, flushErr)
                                : (flushOut ? flushOut : flushErr);
  }
  ChildResult r;
  r.exitCode = (ran->timed_out || ran->signal != 0 || ran->exit_code < 0) ? 137 : ran->exit_code;
  r.out = out.Bytes();
  r.err = err.Bytes();
  r.truncated = out.Cut() || err.Cut();
  return r;
}

// ---- reply codes ----

Error NewToolError(std::string code) {
  std::string text = "relay: " + code;
  return Error::Typed(std::move(text), ToolError{std::move(code)});
}

std::string CodeFor(const Error& err) {
  if (const ToolError* t = errors::As<ToolError>(err)) return t->Code;
  if (const RelayWriteRefusal* r = AsRelayWriteRefusal(err)) {
    return r->Reason == "local_edit_pending" ? "conflict" : "denied";
  }
  if (errors::Is(err, secrets::ErrRefNotFound())) return "not_found";
  if (errors::Is(err, secrets::ErrAwaitingApproval())) return "pending_approval";
  for (const Error* denied :
       {&secrets::ErrBlocked(), &secrets::ErrTooManyRequests(), &secrets::ErrPolicyRefused(),
        &secrets::ErrNoGrantCovers(), &secrets::ErrHostNotAllowed(),
        &secrets::ErrProgramCannotReceive()}) {
    if (errors::Is(err, *denied)) return "denied";
  }
  for (const Error* invalid : {&secrets::ErrInvalidRef(), &secrets::ErrInvalidGrant(),
                               &secrets::ErrValueTooLarge(), &secrets::ErrProjectEmpty()}) {
    if (errors::Is(err, *invalid)) return "invalid_args";
  }
  return "internal";
}

std::string AgentFingerprint(std::string_view client_id) {
  const std::string digest = zvv1::SHA256("mcp:" + std::string(client_id));
  std::string out = "sha256:";
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// ---- the run tool ----

namespace {

struct RunBinding {
  std::string envVar;
  std::string ref;
};

std::string TextArg(const zvv1::Object& args, const std::string& key) {
  auto it = args.find(key);
  return it != args.end() && it->second.is_string() ? it->second.as_string() : "";
}

std::string Trimmed(std::string s) {
  const size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

// Overwrites the released values on every way out.
struct WipeValues {
  std::map<std::string, std::string>& values;
  ~WipeValues() {
    for (auto& [k, v] : values) wipe(v);
  }
};

}  // namespace

Result<zvv1::Object> RunTool(const ctx::Context& ctx, const RunDeps& deps, const zvv1::Object& args,
                             std::string_view client_id) {
  std::vector<std::string> argv;
  if (auto it = args.find("argv"); it != args.end() && it->second.is_array()) {
    for (const zvv1::Value& a : it->second.as_array()) argv.push_back(a.is_string() ? a.as_string() : "");
  }
  std::vector<RunBinding> bindings;
  if (auto it = args.find("env"); it != args.end() && it->second.is_array()) {
    for (const zvv1::Value& b : it->second.as_array()) {
      if (!b.is_object()) continue;
      bindings.push_back({TextArg(b.as_object(), "var"), TextArg(b.as_object(), "name")});
    }
  }
  if (argv.empty() || bindings.empty()) return NewToolError("invalid_args");
  std::string grantProject = "default";
  std::string folder;
  const std::string project = Trimmed(TextArg(args, "cwd_project"));
  if (!project.empty() && project != "default") {
    if (!deps.project) return NewToolError("invalid_args");
    ZV_ASSIGN_OR_RETURN(auto found, deps.project(ctx, project));
    grantProject = found.first;
    folder = found.second;
  }
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  if (auto it = args.find("timeout_s"); it != args.end() && it->second.is_int()) {
    limit = std::chrono::seconds(it->second.as_int());
  }
  auto resolved = secrets::ResolveExecTarget(argv[0], deps.execPath, bindings[0].envVar);
  if (!resolved.ok()) {
    if (errors::Is(resolved.error(), secrets::ErrInvalidRef()) ||
        errors::Is(resolved.error(), secrets::ErrProgramCannotReceive())) {
      return resolved.error();
    }
    return NewToolError("denied");
  }
  if (Error e = secrets::RefuseUnreachableModules(*resolved)) return e;
  std::vector<secrets::ResolveRequest> reqs;
  for (const RunBinding& b : bindings) {
    secrets::ResolveRequest r;
    r.Ref = b.ref;
    r.Project = grantProject;
    r.Fingerprint = AgentFingerprint(client_id);
    r.AgentLabel = "mcp:" + std::string(client_id);
    r.Context = "remote MCP call over the vault relay";
    r.Exec = {b.envVar, resolved->Target.Path, resolved->Target.Hash};
    reqs.push_back(std::move(r));
  }
  // Every missing approval is asked for in this one call.
  Error waiting;
  for (const secrets::ResolveRequest& r : reqs) {
    Error err = deps.approvals->Request(ctx, r);
    if (!err) continue;
    if (!errors::Is(err, secrets::ErrAwaitingApproval())) return err;
    waiting = err;
  }
  if (waiting) return waiting;
  if (secrets::VerifyExecTarget(*resolved)) return NewToolError("denied");
  std::map<std::string, std::string> values;
  WipeValues wiper{values};
  const ctx::Context keep = ctx::WithoutCancel(ctx);
  auto notStarted = [&](size_t released) {
    for (size_t k = 0; k < released; ++k) (void)deps.approvals->RecordExecNotStarted(keep, reqs[k]);
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto v = deps.approvals->Resolve(ctx, reqs[i]);
    if (!v.ok()) {
      notStarted(i);
      return v.error();
    }
    values[bindings[i].envVar] = std::move(v).value();
  }
  ChildSpec spec;
  spec.path = resolved->Target.Path;
  spec.argv = argv;
  spec.env = secrets::ExecChildEnv(deps.execEnv, resolved->SearchDir, values);
  spec.dir = folder.empty() ? deps.execDir : folder;
  spec.limit = limit;
  spec.values = values;
  WipeValues wipeSpec{spec.values};
  const secrets::ResolvedExec pinned = *resolved;
  spec.verify = [&pinned] { return secrets::VerifyExecTarget(pinned); };
  auto child = StartChild(ctx, spec);
  for (std::string& e : spec.env) wipe(e);
  if (!child.ok()) {
    if (IsNotStarted(child.error())) {
      notStarted(reqs.size());
      return NewToolError("internal");
    }
    return child.error();
  }
  const int64_t frame = deps.maxFrameBytes > 0 ? deps.maxFrameBytes : 131072;
  return FitRunResult(child->exitCode, std::move(child->out), std::move(child->err),
                      child->truncated, frame - 512);
}

}  // namespace zv::secretsync
