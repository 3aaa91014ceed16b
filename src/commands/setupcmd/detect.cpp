// Whether each runtime's own program is installed and signed in, and whether
// a local account session exists. Detection only reads: it runs the
// runtimes' status commands and looks programs up; it never signs in.
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "adapters/adapter/registry.h"
#include "adapters/claude_code/context.h"
#include "adapters/cursor/binary.h"
#include "adapters/grok/runner.h"
#include "adapters/omp/runner.h"
#include "adapters/opencode/program.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "commands/setupcmd/internal.h"
#include "runtime/auth/store.h"
#include "runtime/fsutil/errors.h"
#include "runtime/procx/procx.h"

namespace zv::setupcmd {

namespace {

// Finds out, for each runtime, whether its program is present and, for Claude Code and Codex,
// whether it is signed in. detect gives every runtime id its own task; detectRuntime picks the
// method, and runtimeState looks up the program, runs its status command under a time limit and
// parses the output. The detector's function members replace the real lookups and runs when set.
// Doubt ends as "unknown", so "authenticated" needs positive evidence.
std::string TextState(std::string_view output) {
  std::string lower = strutil::ToLower(output);
  // The denials are tested first because they contain the positive words: "not logged in" includes
  // "logged in", and "unauthenticated" includes "authenticated". In the other order both would
  // read as signed in.
  for (const char* out : {"not logged in", "logged out", "not authenticated", "unauthenticated"})
    if (strutil::Contains(lower, out)) return "logged_out";
  if (strutil::Contains(lower, "authenticated") || strutil::Contains(lower, "logged in"))
    return "authenticated";
  return "unknown";
}

// Keeps the output even when the program exits with a failure, because a status command may report
// a missing sign-in that way. Output is empty only if the run itself failed or the program printed
// nothing.
ProbeRun RunProbe(const ctx::Context& ctx, const std::string& path,
                  const std::vector<std::string>& args) {
  procx::RunSpec spec;
  spec.program = path;
  spec.args = args;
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

// Reads a JSON object by its boolean keys and anything else as text. One true key is enough:
// loggedIn false with authenticated true gives "authenticated".
std::string parseClaudeAuthState(std::string_view output) {
  Result<json::Value> doc = json::Decode(strutil::TrimSpace(output));
  if (doc.ok() && doc->is_object()) {
    bool any = false, yes = false;
    for (const char* key : {"loggedIn", "logged_in", "authenticated"}) {
      const json::Value* v = doc->as_object().Find(key);
      // A value that is not a boolean is no evidence either way, so {"loggedIn": "yes"} alone ends
      // as "unknown".
      if (!v || v->is_null() || !v->is_bool()) continue;
      any = true;
      yes = yes || v->as_bool();
    }
    // An object without a usable key stops here; its raw text is not searched, where a stray word
    // could pass for a state.
    if (!any) return "unknown";
    return yes ? "authenticated" : "logged_out";
  }
  return TextState(output);
}

std::string parseCodexAuthState(std::string_view output) { return TextState(output); }

// Checks in order of cost: the program must be found, then for Codex a key in the environment
// settles it, and only then is the status command run. A missing program wins over a key that is
// set.
RuntimeAuthStatus RuntimeAuthDetector::runtimeState(const ctx::Context& ctx, const std::string& id,
                                                    const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::string (*parser)(std::string_view)) const {
  RuntimeAuthStatus st{id, "unknown", ""};
  const std::string hint = id == "codex" ? "run `codex login`" : "run `claude auth login`";
  std::string name = program;
  if (getenv) {
    const char* var = id == claude_code::kTarget ? "ZOLVANE_CLAUDE_BIN" : "ZOLVANE_CODEX_BIN";
    if (std::optional<std::string> v = getenv(var)) {
      std::string_view t = strutil::TrimSpace(*v);
      // A variable holding only spaces is ignored, and the default program name stays in use.
      if (!t.empty()) name = std::string(t);
    }
  }
  Result<std::string> path = lookPath ? lookPath(name) : procx::LookPath(name);
  if (!path.ok()) return {id, "missing", "install " + program};
  if (id == "codex" && getenv) {
    std::optional<std::string> key = getenv("OPENAI_API_KEY");
    // The key's presence is enough; it is not tried against the service.
    if (key && !strutil::TrimSpace(*key).empty()) return {id, "authenticated", ""};
  }
  ctx::Cancellable child = ctx::WithTimeout(ctx, kProbeTimeout);
  ProbeRun r = run ? run(child.ctx, *path, args) : RunProbe(child.ctx, *path, args);
  std::string parsed = parser(r.Output);
  // Must be read before cancel, which would itself mark the context as done and make every probe
  // look timed out.
  bool ended = child.ctx.Done();
  child.cancel();
  // A positive answer counts only from a run that succeeded in time. Exit code 1 with "Logged in"
  // gives "unknown", while exit code 1 with "Not logged in" still gives "logged_out", since a
  // denial is believed even from a failed run.
  if (r.Err || ended || parsed != "authenticated") {
    st.State = parsed == "logged_out" ? "logged_out" : "unknown";
    st.Action = hint;
    return st;
  }
  st.State = "authenticated";
  return st;
}

// Two runtimes have a status command to ask. For the others only the program is looked up, so
// their best result is "unknown", never "authenticated".
RuntimeAuthStatus RuntimeAuthDetector::detectRuntime(const ctx::Context& ctx,
                                                     const std::string& id) const {
  if (id == claude_code::kTarget)
    return runtimeState(ctx, id, "claude", {"auth", "status", "--json"}, parseClaudeAuthState);
  if (id == "codex") return runtimeState(ctx, id, "codex", {"login", "status"}, parseCodexAuthState);

  auto look = [this](const std::string& n) {
    return lookPath ? lookPath(n) : procx::LookPath(n);
  };
  auto env = [this](const std::string& n) -> std::optional<std::string> {
    return getenv ? getenv(n) : std::nullopt;
  };
  // Starts as a success only to have a value; each named branch replaces it, and the last branch
  // returns by itself.
  Result<std::string> found = std::string();
  std::string action;
  if (id == "cursor") {
    found = cursor::ResolveBinary(look, env);
    action = "install agent";
  } else if (id == "opencode") {
    found = opencode::ResolveBinary(look, env);
    action = "install opencode";
  } else if (id == "omp") {
    found = omp::ResolveBinary(look, env);
    action = "install omp";
  } else if (id == "grok") {
    found = grok::ResolveBinary(look, env);
    action = "install grok";
  } else {
    std::shared_ptr<adapter::AgentAdapter> a = adapter::DefaultRegistry().GetAdapter(id);
    // The cast gives null for an unregistered id as well as for an adapter without a program, and
    // both end as "unknown". The shared pointer above keeps the object alive while bin is used.
    const auto* bin = dynamic_cast<const adapter::BinaryBackedAdapter*>(a.get());
    std::string name = bin ? std::string(strutil::TrimSpace(bin->BinaryName())) : "";
    if (name.empty()) return {id, "unknown", ""};
    if (!look(name).ok()) return {id, "missing", "install " + name};
    return {id, "unknown", ""};
  }
  if (!found.ok()) return {id, "missing", action};
  return {id, "unknown", ""};
}

std::pair<std::string, std::vector<RuntimeAuthStatus>> RuntimeAuthDetector::detect(
    const ctx::Context& ctx) const {
  std::vector<std::string> ids = runtimeIDs.empty() ? RegisteredAdapterIDs() : runtimeIDs;
  // Sized before any task starts, so each task writes only its own element and the results keep
  // the order of ids, whichever finishes first.
  std::vector<RuntimeAuthStatus> slots(ids.size());
  std::vector<std::thread> tasks;
  tasks.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto task = [this, &ctx, &ids, &slots, i] { slots[i] = detectRuntime(ctx, ids[i]); };
    try {
      tasks.emplace_back(task);
    } catch (const std::system_error&) {
      task();  // no thread to be had: probe in line
    }
  }
  // The tasks hold references to locals of this function, so all must be joined before it returns.
  for (std::thread& t : tasks) t.join();

  // Stays "unknown" when no loader is set or loading fails for another reason. A missing session
  // or a blank token is a definite "not_authenticated".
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

RuntimeAuthDetector defaultRuntimeAuthDetector() {
  RuntimeAuthDetector d;
  d.lookPath = [](const std::string& n) { return procx::LookPath(n); };
  d.run = RunProbe;
  d.loadZV = []() -> Result<auth::Session> {
    Result<auth::Store> store = auth::DefaultStore();
    if (!store.ok()) return store.error();
    return store->LoadCLI();
  };
  d.getenv = [](const std::string& n) -> std::optional<std::string> {
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return d;
}

SetupAuthSummary detectSetupAuth(const ctx::Context& ctx) {
  auto [account, runtimes] = defaultRuntimeAuthDetector().detect(ctx);
  return {account, std::move(runtimes)};
}

RuntimeAuthStatus DetectNativeRuntimeAuth(const ctx::Context& ctx, const std::string& id) {
  return defaultRuntimeAuthDetector().detectRuntime(ctx, id);
}

// Anything but "missing" qualifies, signed in or not: codex "logged_out", cursor "missing" and
// grok "unknown" give "codex,grok".
std::string detectedAdapterSelection(const SetupAuthSummary& auth) {
  std::vector<std::string> ids;
  for (const RuntimeAuthStatus& s : auth.Runtimes)
    if (s.State != "missing") ids.push_back(s.Adapter);
  return ids.empty() ? "none" : strutil::Join(ids, ",");
}

}  // namespace zv::setupcmd
