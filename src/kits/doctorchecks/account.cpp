/*
 * Turns sign-in and first-run state into doctor results, warning with a next step where something
 * is missing. The runtime check asks an injected detector, or by default setup's detector with its
 * status command redirected, and maps the answer. The codex check takes that same path unless a
 * key or a run function was set on it; then it probes by itself. The onboarding check goes through
 * config, session, project and kit receipt, and stops at the first gap. Findings travel in the
 * result, which every Run resets first, while the returned Error stays empty.
 */
#include "kits/doctorchecks/account.h"

#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include "adapters/framework/runtimes.h"
#include "base/strutil/strutil.h"
#include "kits/doctorchecks/probehome.h"
#include "install/onboardstate/onboardstate.h"
#include "platform/diagnostics/redact.h"
#include "platform/procx/procx.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "secrets/auth/store.h"
#include "state/backups/store.h"
#include "state/config/config.h"

namespace zv::doctorchecks {

// Only the word "authenticated" gives OK. A state not listed here falls through to the unknown
// text, so a new detector state shows up as a warning and not as a pass.
doctor::CheckResult MapRuntimeAuth(const setup::RuntimeAuthStatus& st) {
  doctor::CheckResult out;
  if (st.State == "authenticated") {
    out.Status = doctor::kOK;
    out.Evidence = st.Adapter + " native runtime reports authenticated";
    return out;
  }
  out.Status = doctor::kWarn;
  if (st.State == "logged_out")
    out.Evidence = st.Adapter + " runtime is logged out; " + st.Action;
  else if (st.State == "missing")
    out.Evidence = st.Adapter + " runtime is not installed; " + st.Action;
  else
    out.Evidence = st.Adapter + " native auth state is unknown; " + st.Action;
  return out;
}

setup::RuntimeAuthStatus DetectAuthInThrowawayHome(const ctx::Context& ctx,
                                                      const std::string& runtime) {
  setup::RuntimeAuthDetector d = setup::DefaultRuntimeAuthDetector();
  const framework::Runtime* rt = framework::FindRuntime(runtime);
  // A runtime without a row or without a sign-in command keeps the detector's own run function.
  if (rt != nullptr && rt->setup_probe.sign_in != nullptr) {
    const framework::SignInCommand* check = rt->setup_probe.sign_in;
    const runtimeinfo::Descriptor* row = &rt->info;
    // The lambda captures pointers into the runtime's row, not copies, so the row must outlive the
    // DetectRuntime call below.
    d.run = [row, check](const ctx::Context& c, const std::string& program,
                         const std::vector<std::string>& args) {
      return RunInThrowawayHome(c, *row, *check, program, args);
    };
  }
  return d.DetectRuntime(ctx, runtime);
}

Error RuntimeAuthCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  if (!enabled_) {
    out.Status = doctor::kSkip;
    out.Evidence = runtime_ + " adapter not enabled in setup";
    return {};
  }
  setup::RuntimeAuthStatus st =
      detector_ ? detector_(ctx, runtime_) : DetectAuthInThrowawayHome(ctx, runtime_);
  // MapRuntimeAuth starts its evidence with the adapter name, so a detector that left it empty
  // gets the runtime's name.
  if (st.Adapter.empty()) st.Adapter = runtime_;
  out = MapRuntimeAuth(st);
  return {};
}

Error CodexAuthStatusCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  // LookPathFn does not count here: set alone, it leaves the check on the detector path, which
  // does not read it.
  if (!RunFn && EnvAPIKey.empty()) {
    RuntimeAuthCheck detector(Name(), Runtime, CodexEnabled, Detector);
    return detector.Run(ctx, out);
  }
  if (!CodexEnabled) {
    out.Status = doctor::kSkip;
    out.Evidence = Runtime + " adapter not enabled in setup";
    return {};
  }
  // A set EnvAPIKey wins over the environment and is taken as it is; the environment's value is
  // trimmed, so a variable holding only blanks counts as unset. The evidence names the variable
  // and leaves the value out.
  const std::string key =
      !EnvAPIKey.empty() ? EnvAPIKey : std::string(strutil::TrimSpace(env::Get("OPENAI_API_KEY")));
  if (!key.empty()) {
    out.Status = doctor::kOK;
    out.Evidence = "OPENAI_API_KEY env var is set (ZV does not manage codex auth)";
    return {};
  }
  // The program the runtime's row is found by.
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(Runtime);
  const std::string name = row != nullptr ? std::string(row->doctor.Program) : Runtime;
  auto program = LookPathFn ? LookPathFn(name) : procx::LookPath(name);
  if (!program.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence =
        "codex binary not found on PATH; cannot verify auth state. Set OPENAI_API_KEY or install "
        "codex to enable auth probing.";
    return {};
  }
  // The deadline also covers an injected RunFn, which has no procx timeout of its own.
  ctx::Cancellable probe_ctx = ctx::WithTimeout(ctx, std::chrono::seconds(5));
  std::pair<std::string, Error> probe;
  if (RunFn) {
    probe = RunFn(probe_ctx.ctx, *program, {"login", "status"});
  } else {
    procx::RunSpec spec;
    spec.program = *program;
    spec.args = {"login", "status"};
    // With both streams merged, the status phrase is found whichever one the program wrote it to.
    spec.combine_output = true;
    spec.timeout = std::chrono::milliseconds(5000);
    auto res = procx::Run(probe_ctx.ctx, spec);
    // A run that could not be carried out has no output; a non-zero exit keeps its output beside
    // an error such as "exit status 1", which alone rules out signed_in.
    if (!res.ok()) probe = {"", res.error()};
    else probe = {res->out, res->ok() ? Error{} : Error::New(fmt::format("exit status {}", res->exit_code))};
  }
  probe_ctx.cancel();
  const std::string output =
      diagnostics::RedactSecretsWithCounts(strutil::TrimSpace(probe.first)).text;
  const std::string lower = strutil::ToLower(output);
  // The negative phrases must be ruled out because they contain the positive ones: "not logged in"
  // holds "logged in", and "unauthenticated" holds "authenticated". A positive phrase is needed as
  // well, so exit 0 with empty output is not a sign-in.
  bool signed_in = !probe.second;
  for (const char* no : {"not logged in", "logged out", "not authenticated", "unauthenticated"})
    signed_in = signed_in && lower.find(no) == std::string::npos;
  signed_in = signed_in && (lower.find("authenticated") != std::string::npos ||
                            lower.find("logged in") != std::string::npos);
  if (signed_in) {
    out.Status = doctor::kOK;
    out.Evidence = "codex reports authenticated (ZV does not manage codex auth): " + output;
    return {};
  }
  out.Status = doctor::kWarn;
  // The run's error comes before its output: a probe that failed and also printed text shows only
  // the error.
  std::string head;
  if (probe.second) head = "codex auth probe failed: " + probe.second.Message();
  else if (!output.empty()) head = "codex auth probe output: " + output;
  else head = "codex auth state unknown";
  out.Evidence = head +
                 " — ZV does not manage codex auth. Set OPENAI_API_KEY or run `codex login` "
                 "manually.";
  return {};
}

Error OnboardIncompleteCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  // Fills the warning and returns an empty Error, so each gap below is a single return and later
  // steps do not run.
  auto warn = [&](std::string evidence, std::string fix) {
    out.Status = doctor::kWarn;
    out.Evidence = std::move(evidence);
    out.FixCmd = std::move(fix);
    return Error{};
  };
  std::string path = ConfigPath;
  if (path.empty()) {
    auto p = config::DefaultConfigPath();
    if (!p.ok()) return warn(p.error().Message(), "zv onboard");
    path = *p;
  }
  // Loaded before the other steps because the kit and the adapters looked up at the end come from
  // it.
  auto cfg = config::LoadConfig(path);
  if (!cfg.ok()) return warn(cfg.error().Message(), "zv onboard");
  if (!onboardstate::SetupComplete(*cfg)) return warn("basic setup is incomplete", "zv onboard");
  auth::Store store;
  if (!SessionPath.empty()) {
    store.Path = SessionPath;
  } else {
    auto def = auth::DefaultStore();
    // An unresolvable default store is reported just like an unusable session, since the same
    // command is the next step for both.
    if (!def.ok()) return warn("CLI session missing or not renewable", "zv login");
    store = *def;
  }
  if (!onboardstate::SessionUsable(store)) return warn("CLI session missing or not renewable", "zv login");
  std::string cwd = WorkDir;
  if (cwd.empty()) {
    char buf[PATH_MAX];
    // Config and session have already passed here, so an unreadable working folder ends in OK
    // without the project steps.
    if (::getcwd(buf, sizeof buf) == nullptr) {
      out.Status = doctor::kOK;
      out.Evidence = "setup and session present";
      return {};
    }
    cwd = buf;
  }
  const std::string home = UserHome.empty() ? env::UserHome() : UserHome;
  // Outside a project no receipt is expected, so the check ends before looking for one.
  if (!onboardstate::IsProject(cwd, home)) {
    out.Status = doctor::kOK;
    out.Evidence = "setup complete; CWD is not a project";
    return {};
  }
  std::string kit = cfg->Kit.Default;
  // An unset kit and "none" are both looked up as torvik, so a project without that receipt is
  // warned about even when the config says "none".
  if (kit.empty() || kit == "none") kit = "torvik";
  std::string target = setup::InstallTargetFromEnabled(cfg->Adapters.Enabled);
  // With no install target from the enabled adapters, the default target is the one whose receipt
  // is looked for.
  if (target.empty()) target = std::string(runtimeinfo::DefaultTarget());
  auto product_home = backups::ZolvaneHome();
  const std::string system_home = product_home.ok() ? *product_home : env::ProductHome();
  if (!onboardstate::KitPresent(cwd, system_home, kit, target, false))
    return warn("project has no install receipt for " + kit + "/" + target, "zv onboard");
  out.Status = doctor::kOK;
  out.Evidence = "project kit receipt present";
  return {};
}

}  // namespace zv::doctorchecks
