#include "platform/runtimeprobe/runner.h"

#include <mutex>

#include "base/pathx/pathx.h"
#include "platform/diagnostics/redact.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"
#include "platform/runtimeprobe/probe.h"

namespace zv::runtimeprobe {

namespace {

constexpr std::chrono::milliseconds kPipeWait{100};

// The program runs below a shell that the run makes a child subreaper, so
// what the program leaves behind when it exits normally (a daemon that
// called setsid, out of its process group) is handed to the shell rather
// than to init; the shell then kills every live child it holds, over a few
// rounds for what those leave behind, and exits with the program's status.
// A kill of the run (time limit, cap, cancellation) walks the shell's tree.
constexpr std::string_view kReaperScript =
    "\"$0\" \"$@\" </dev/null; s=$?; "
    "for round in 1 2 3 4; do "
    "live=; for p in $(cat /proc/$$/task/*/children 2>/dev/null); do "
    "case $(cut -d')' -f2 /proc/$p/stat 2>/dev/null) in ' Z'*|'') ;; *) live=\"$live $p\";; esac; done; "
    "[ -z \"$live\" ] && break; kill -KILL $live 2>/dev/null; sleep 0.01; done; exit $s";
constexpr size_t kMinRedactedValue = 8;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view NameOf(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The collected output of one run: both streams in arrival order, cut off
// (and the run stopped) by the write that would cross the cap.
struct BoundedOutput {
  std::mutex Mu;
  std::string Bytes;
  bool Truncated = false;
  void Write(std::string_view chunk) {
    std::lock_guard<std::mutex> l(Mu);
    if (Truncated) return;
    if (Bytes.size() + chunk.size() > kOutputCap) {
      Truncated = true;
      return;
    }
    Bytes.append(chunk);
  }
  bool Over() {
    std::lock_guard<std::mutex> l(Mu);
    return Truncated;
  }
};

}  // namespace

json::Value ObservationJSON(const Observation& o) {
  json::Object v{{"kind", o.Kind}, {"status", o.Status}};
  if (o.ExitCode) v.Append("exit_code", *o.ExitCode);
  v.Append("duration_ms", static_cast<long long>(o.DurationMs));
  v.Append("truncated", o.Truncated);
  if (!o.Output.empty()) v.Append("output", o.Output);
  return v;
}

bool SecretLookingName(std::string_view name) {
  const std::string up = Upper(name);
  for (std::string_view marker :
       {"TOKEN", "SECRET", "PASSWORD", "CREDENTIAL", "COOKIE", "API_KEY", "APIKEY", "AUTH", "PRIVATE_KEY"}) {
    if (up.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> ProbeEnv(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const std::string& e : environ)
    if (!SecretLookingName(NameOf(e))) out.push_back(e);
  return out;
}

std::string Sanitize(std::string_view text) {
  std::string s(text);
  for (const std::string& e : env::Environ()) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || !SecretLookingName(std::string_view(e).substr(0, eq))) continue;
    const std::string_view value = std::string_view(e).substr(eq + 1);
    if (value.size() >= kMinRedactedValue) ReplaceAll(s, value, "[redacted]");
  }
  const size_t begin = s.find("-----BEGIN ");
  if (begin != std::string::npos && s.find("PRIVATE KEY-----", begin) != std::string::npos) {
    s = s.substr(0, begin) + "[redacted-private-key]";
  }
  diagnostics::RedactionOptions o;
  o.RedactEmails = true;
  return diagnostics::RedactSecretsWithCounts(s, o).text;
}

ProbeRun RunProbe(const ctx::Context& ctx, std::string_view id, const std::string& program,
                  std::string_view kind, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  ProbeRun res;
  Observation& obs = res.Observation;
  obs.Kind = std::string(kind);
  auto run_ctx = ctx::WithTimeout(ctx, timeout);
  BoundedOutput out;

  procx::RunSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::string(kReaperScript), program, "--" + std::string(kind)};
  if (kind == "help") {
    if (const runtimeinfo::Descriptor* row = ProbeRow(id)) {
      for (std::string_view flag : row->probe_help_flags) spec.args.emplace_back(flag);
    }
  }
  spec.env = ProbeEnv(env::Environ());
  spec.cwd = pathx::Dir(program);
  spec.timeout = procx::kNoTimeout;  // the run's context carries the limit
  spec.on_output = [&](procx::OutputStream, std::string_view chunk) { out.Write(chunk); };
  spec.stop_when = [&] { return out.Over(); };
  spec.wait_grace = kPipeWait;
  spec.end_group = true;
  spec.kill_tree = true;
  auto ran = procx::Run(run_ctx.ctx, spec);
  run_ctx.cancel();
  obs.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ran.ok() && ran->signal == 0 && ran->exit_code >= 0 && !ran->stopped && !ran->timed_out) {
    obs.ExitCode = ran->exit_code;
  }
  std::lock_guard<std::mutex> l(out.Mu);
  if (out.Truncated) {
    obs.Status = "output-limit";
    obs.Truncated = true;
    return res;
  }
  if (ran.ok() && ran->timed_out) {
    obs.Status = ctx.Done() ? "cancelled" : "timeout";
    return res;
  }
  if (ran.ok() && ran->ok()) {
    obs.Status = "ok";
    res.FullOutput = Sanitize(out.Bytes);
    obs.Output = res.FullOutput.substr(0, kObservationOutputMax);
    obs.Truncated = res.FullOutput.size() > kObservationOutputMax;
    return res;
  }
  obs.Status = "failed";
  return res;
}

}  // namespace zv::runtimeprobe
