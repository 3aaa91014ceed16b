// Whether each runtime's own program is installed and signed in, and whether
// a local account session exists. Detection only reads: it runs the
// runtimes' status commands and looks programs up; it never signs in.
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "adapters/framework/registry.h"
#include "adapters/framework/runtimes.h"
#include "adapters/framework/signin.h"
#include "base/strutil/strutil.h"
#include "kits/setup/setup.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/procx/procx.h"
#include "secrets/auth/store.h"

namespace zv::setup {

namespace {

// A program that could not be run gives an error and no output. One that ran but ended badly gives
// both, so RuntimeState can still read a signed-out message from it.
ProbeRun RunProbe(const ctx::Context& ctx, const std::string& path,
                  const std::vector<std::string>& args) {
  procx::RunSpec spec;
  spec.program = path;
  spec.args = args;
  // The status text is parsed as one string, whichever output stream the program used.
  spec.combine_output = true;
  // The context carries the time limit; the group goes with the program.
  spec.timeout = procx::kNoTimeout;
  spec.end_group = true;
  Result<procx::RunOutput> r = procx::Run(ctx, spec);
  if (!r.ok()) return {"", r.error()};
  ProbeRun out{r->out, {}};
  if (!r->ok()) out.Err = Error::New(procx::DescribeExit(*r, kProbeTimeout));
  return out;
}

}  // namespace

std::string ParseCodexAuthState(std::string_view output) {
  return framework::SignInTextState(output);
}

// The order matters: a missing program is reported even when a key is set, and a key that is set
// settles the answer without running the program.
RuntimeAuthStatus RuntimeAuthDetector::RuntimeState(const ctx::Context& ctx, const std::string& id,
                                                    const framework::SignInCommand& check) const {
  RuntimeAuthStatus st{id, "unknown", ""};
  const std::string program(check.program);
  std::string name = program;
  // The variable may name another program to look up; a blank value is ignored. The install hint
  // further down still uses the standard name.
  if (getenv && !check.program_env.empty()) {
    if (std::optional<std::string> v = this->getenv(std::string(check.program_env))) {
      std::string_view t = strutil::TrimSpace(*v);
      if (!t.empty()) name = std::string(t);
    }
  }
  Result<std::string> path = lookPath ? lookPath(name) : procx::LookPath(name);
  if (!path.ok()) return {id, "missing", "install " + program};
  if (!check.key_env.empty() && getenv) {
    std::optional<std::string> key = this->getenv(std::string(check.key_env));
    if (key && !strutil::TrimSpace(*key).empty()) return {id, "authenticated", ""};
  }
  const std::vector<std::string> args(check.args.begin(), check.args.end());
  ctx::Cancellable child = ctx::WithTimeout(ctx, kProbeTimeout);
  ProbeRun r = run ? run(child.ctx, *path, args) : RunProbe(child.ctx, *path, args);
  std::string parsed = check.parse(r.Output);
  // Must be read before cancel, which would itself mark the context as done.
  bool ended = child.ctx.Done();
  child.cancel();
  // Output that reads as signed in is not enough: after an error or an expired limit the state
  // becomes "unknown". "logged_out" is kept even then, as a status command may exit with a failure
  // to say so.
  if (r.Err || ended || parsed != "authenticated") {
    st.State = parsed == "logged_out" ? "logged_out" : "unknown";
    st.Action = std::string(check.login_hint);
    return st;
  }
  st.State = "authenticated";
  return st;
}

// Uses the most telling probe the runtime has: a sign-in command, then a custom program finder,
// then the adapter's binary name. The last two only show that a program is present, so they end in
// "missing" or "unknown", never "authenticated".
RuntimeAuthStatus RuntimeAuthDetector::DetectRuntime(const ctx::Context& ctx,
                                                     const std::string& id) const {
  const framework::Runtime* row = framework::FindRuntime(id);
  const framework::SetupProbe probe = row != nullptr ? row->setup_probe : framework::SetupProbe{};
  if (probe.sign_in != nullptr) return RuntimeState(ctx, id, *probe.sign_in);

  auto look = [this](const std::string& n) { return lookPath ? lookPath(n) : procx::LookPath(n); };
  auto env = [this](const std::string& n) -> std::optional<std::string> {
    return getenv ? this->getenv(n) : std::nullopt;
  };
  if (probe.find_program != nullptr) {
    if (!probe.find_program(look, env).ok())
      return {id, "missing", std::string(probe.missing_action)};
    return {id, "unknown", ""};
  }
  std::shared_ptr<framework::AgentAdapter> a = framework::DefaultRegistry().GetAdapter(id);
  // Points into the object held by a, which must outlive it. The cast gives null when there is no
  // adapter or it is not backed by a binary.
  const auto* bin = dynamic_cast<const framework::BinaryBackedAdapter*>(a.get());
  std::string name = bin ? std::string(strutil::TrimSpace(bin->BinaryName())) : "";
  // With no program name there is nothing to look up, so the answer is "unknown" rather than
  // "missing".
  if (name.empty()) return {id, "unknown", ""};
  if (!look(name).ok()) return {id, "missing", "install " + name};
  return {id, "unknown", ""};
}

std::pair<std::string, std::vector<RuntimeAuthStatus>> RuntimeAuthDetector::Detect(
    const ctx::Context& ctx) const {
  std::vector<std::string> ids = runtimeIDs.empty() ? RegisteredAdapterIDs() : runtimeIDs;
  // Sized before the threads start and not resized while they run. Each task writes only its own
  // slot, so no lock is needed and the results keep the order of ids.
  std::vector<RuntimeAuthStatus> slots(ids.size());
  std::vector<std::thread> tasks;
  // With the room set aside first, adding a thread cannot fail on growth while others are already
  // running.
  tasks.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto task = [this, &ctx, &ids, &slots, i] { slots[i] = DetectRuntime(ctx, ids[i]); };
    try {
      tasks.emplace_back(task);
    } catch (const std::system_error&) {
      task();  // no thread to be had: probe in line
    }
  }
  // The tasks hold references to ids and slots, so all must finish before this function returns.
  for (std::thread& t : tasks) t.join();

  // Stays "unknown" when there is no loader or the load fails for another reason. An absent
  // session file, a blank token or the exact empty-token message below means "not_authenticated".
  std::string account = "unknown";
  if (loadZV) {
    Result<auth::Session> s = loadZV();
    if (s.ok()) {
      account = strutil::TrimSpace(s->Token).empty() ? "not_authenticated" : "session_present";
    } else if (fsutil::IsNotExist(s.error()) ||
               s.error().Message() == "auth: session token is empty") {
      account = "not_authenticated";
    }
  }
  return {account, std::move(slots)};
}

RuntimeAuthDetector DefaultRuntimeAuthDetector() {
  RuntimeAuthDetector d;
  d.lookPath = [](const std::string& n) { return procx::LookPath(n); };
  d.run = RunProbe;
  // The store is opened when Detect calls this, not when the detector is built, so a store failure
  // shows up as a load error.
  d.loadZV = []() -> Result<auth::Session> {
    Result<auth::Store> store = auth::DefaultStore();
    if (!store.ok()) return store.error();
    return store->LoadCLI();
  };
  d.getenv = [](const std::string& n) -> std::optional<std::string> {
    return env::Lookup(n);
  };
  return d;
}

SetupAuthSummary DetectSetupAuth(const ctx::Context& ctx) {
  auto [account, runtimes] = DefaultRuntimeAuthDetector().Detect(ctx);
  return {account, std::move(runtimes)};
}

// Probes one runtime on the calling thread and does not load the account session.
RuntimeAuthStatus DetectNativeRuntimeAuth(const ctx::Context& ctx, const std::string& id) {
  return DefaultRuntimeAuthDetector().DetectRuntime(ctx, id);
}

// Anything not "missing" counts, including "unknown" and "logged_out": a as "logged_out" and b as
// "missing" give "a". When nothing is found the result is "none", which ValidateSetupAdapterID
// accepts.
std::string DetectedAdapterSelection(const SetupAuthSummary& auth) {
  std::vector<std::string> ids;
  for (const RuntimeAuthStatus& s : auth.Runtimes)
    if (s.State != "missing") ids.push_back(s.Adapter);
  return ids.empty() ? "none" : strutil::Join(ids, ",");
}

}  // namespace zv::setup
