/*
 * Runs the device relay beside the watch loop and turns its events into text or JSON lines.
 * StartRelay takes the relay's identity from the engine, gathers the token source, resolver and
 * tools in one RelayRun, fills a RelayConfig whose callbacks lead to the caller's hooks, and
 * starts the thread. The relay tools reach sync through SyncCycler, whose mutex also covers the
 * watch loop's CycleOnce, so their cycles take turns. The engine and the cycler must stay alive
 * until the returned stop function has run, since the task uses both.
 */
#include "commands/secretscmd/sync_relay.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "platform/env/env.h"
#include "secrets/secretsync/relayclient.h"
#include "secrets/secretsync/relaysupport.h"
#include "secrets/secretsync/secrettools.h"

extern char** environ;

namespace zv::secretscmd {

namespace {

constexpr const char* kWarnPrefix = "warning: secrets sync: ";

// The vault token source as the relay asks for tokens.
class RelayTokenSource : public secretsync::RelayTokens {
 public:
  explicit RelayTokenSource(std::shared_ptr<zvvhttp::WebTokenSource> s) : s_(std::move(s)) {}
  std::string Audience() override { return s_->Audience(); }
  void Invalidate(std::string_view scope, std::string_view token) override {
    s_->Invalidate(scope, token);
  }
  Result<std::string> Token(const ctx::Context& ctx, std::string_view scope) override {
    return s_->Token(ctx, scope);
  }

 private:
  std::shared_ptr<zvvhttp::WebTokenSource> s_;
};

// The release resolver of relay requests, audited as "adapter".
class RelayResolver : public secretsync::RelayApprovals {
 public:
  explicit RelayResolver(std::unique_ptr<ReleaseWiring> w) : w_(std::move(w)) {}
  Error Request(const ctx::Context& ctx, const secrets::ResolveRequest& req) override {
    return w_->resolver->Request(ctx, req);
  }
  Result<std::string> Resolve(const ctx::Context& ctx, const secrets::ResolveRequest& req) override {
    return w_->resolver->Resolve(ctx, req);
  }
  Error RecordExecNotStarted(const ctx::Context& ctx, const secrets::ResolveRequest& req) override {
    return w_->resolver->RecordExecNotStarted(ctx, req);
  }

 private:
  std::unique_ptr<ReleaseWiring> w_;
};

// Everything the relay task uses, kept alive until the task has ended.
struct RelayRun {
  // Members are destroyed in reverse order, so tools goes before the resolver it points to. The
  // thread must be joined by then: destroying a joinable std::thread ends the process.
  std::unique_ptr<RelayTokenSource> tokens;
  std::unique_ptr<RelayResolver> resolver;
  std::unique_ptr<secretsync::RelaySecretTools> tools;  // NOLINT(readability-identifier-naming)
  std::thread task;
  std::function<void()> cancel;
};

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Text output prints only text, so a reason meant for it must already be part of it; state, reason
// and unchecked reach JSON only. An empty reason or a zero unchecked leaves its key out.
Error WriteRelayLine(io::Writer& w, bool json, const std::string& text, const std::string& state,
                     const std::string& reason, int64_t unchecked) {
  if (!json) return w.Write("relay: " + text + "\n");
  json::Object data;
  data.Set("relay", text);
  data.Set("state", state);
  if (!reason.empty()) data.Set("reason", reason);
  if (unchecked != 0) data.Set("unchecked", unchecked);
  render::JSONEnvelope env = render::WrapJSON("secrets.sync.relay", std::move(data));
  // The compact form ends its own line.
  return w.Write(render::EncodeCompact(env.ToValue()));
}

}  // namespace

// Takes the same mutex as the other methods. It is not recursive, so nothing reached from a locked
// call may call back into this cycler.
Error SyncCycler::CycleOnce(const ctx::Context& ctx, secretsync::Report& report) {
  std::lock_guard<std::mutex> l(mu_);
  return e_.SyncOnce(ctx, opts_, report);
}

Error SyncCycler::CheckWrite(const ctx::Context& ctx, const std::string& name, bool is_delete,
                             int64_t deletes) {
  std::lock_guard<std::mutex> l(mu_);
  return inner_.CheckWrite(ctx, name, is_delete, deletes);
}

Result<secretsync::Report> SyncCycler::Cycle(
    const ctx::Context& ctx, const std::vector<std::string>& raise,
    const std::optional<secretsync::InputRequestPush>& input) {
  std::lock_guard<std::mutex> l(mu_);
  // raise and input go into a copy of the options, so they hold for this one cycle and the next
  // CycleOnce runs with opts_ unchanged.
  secretsync::SyncOptions o = opts_;
  o.RaiseSensitivity = raise;
  o.InputRequest = input;
  secretsync::Report r;
  if (Error e = e_.SyncOnce(ctx, o, r)) return e;
  return r;
}

Error SyncCycler::DropInput(const ctx::Context& ctx, const std::string& request_id) {
  std::lock_guard<std::mutex> l(mu_);
  return inner_.DropInput(ctx, request_id);
}

Error SyncCycler::HoldInput(const ctx::Context& ctx, const secretsync::InputRequestPush& push) {
  std::lock_guard<std::mutex> l(mu_);
  return inner_.HoldInput(ctx, push);
}

Result<std::pair<bool, std::string>> SyncCycler::InputHeld(const ctx::Context& ctx,
                                                           const std::string& request_id) {
  std::lock_guard<std::mutex> l(mu_);
  return inner_.InputHeld(ctx, request_id);
}

Result<secretsync::SyncedItem> SyncCycler::Synced(const ctx::Context& ctx, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  return inner_.Synced(ctx, name);
}

Error WriteRelayStatus(io::Writer& w, bool json, const std::string& state,
                       const std::string& reason) {
  // Only stopped shows its reason in the text: with setup_failed the line is "relay:
  // stopped(setup_failed)". For other states the reason appears in JSON only.
  std::string text = state == "stopped" ? fmt::format("{}({})", state, reason) : state;
  return WriteRelayLine(w, json, text, state, reason, 0);
}

Error WriteRelayRefusal(io::Writer& w, bool json, const std::string& reason, bool active,
                        int64_t unchecked) {
  if (!active) return WriteRelayLine(w, json, "accepting calls", "accepting_calls", reason, 0);
  return WriteRelayLine(w, json, "refusing calls (" + reason + ")", "refusing_calls", reason,
                        unchecked);
}

// Backfills the fingerprints, reports what failed, then asks the store's guard how many secrets it
// still cannot recognise. Failures become warnings instead of a returned error, so StartRelay
// carries on after them.
void GuardStoredValues(const ctx::Context& ctx, secrets::Store& store, io::Writer& warnings) {
  secrets::GuardBackfill report;
  bool warned = false;
  if (Error e = store.BackfillValueGuards(ctx, &report)) {
    (void)warnings.Write(fmt::format(
        "{}the relay could not fingerprint stored secrets for its result guard: {}\n", kWarnPrefix,
        e.Message()));
    warned = true;
  }
  if (report.ReadErr) {
    (void)warnings.Write(fmt::format("{}the relay could not read {} stored secret(s) to "
                                     "fingerprint them: {}\n",
                                     kWarnPrefix, report.Unread.size(), report.ReadErr.Message()));
    warned = true;
  }
  auto guard = store.ValueGuard(ctx);
  if (!guard.ok()) {
    (void)warnings.Write(fmt::format("{}the relay could not read its result guard: {}\n",
                                     kWarnPrefix, guard.error().Message()));
    return;
  }
  size_t count = guard->Incomplete();
  if (count == 0) return;
  std::string line = fmt::format(
      "{}the relay's result guard cannot recognise {} stored secret(s), so it refuses run, "
      "describe, list and search until it can.",
      kWarnPrefix, count);
  // Stuck secrets need the user to act, while a restart may cure the others, so each group has its
  // own sentence. With count 5 and 2 stuck, both appear; with all 5 stuck, the restart sentence is
  // left out. warned picks the wording that points back to a warning already printed.
  if (!report.Stuck.empty())
    line += fmt::format(" {} of them have a write left pending or no value in this backend ({}): "
                        "set each again with zv secrets set, or delete it with zv secrets delete.",
                        report.Stuck.size(), strutil::Join(report.Stuck, ", "));
  if (report.Stuck.size() < count)
    line += warned ? " Fix the problem above, then restart the relay to fingerprint the rest."
                   : " Restart the relay to fingerprint the rest.";
  (void)warnings.Write(line + "\n");
}

std::function<void()> StartRelay(const ctx::Context& ctx, cmdtree::Command& cmd,
                                 secretsync::Engine& e, SyncCycler& cycler, RelayHooks hooks) {
  secretsync::RelayIdentity id = secretsync::RelayIdentityOf(e);
  // Shared exit for setup errors before the thread exists. The caller gets a stop function that
  // does nothing, so it can call stop without knowing whether a relay is running.
  auto failed = [&](const Error& err) -> std::function<void()> {
    Wipe(id.SignSeed);
    if (hooks.warnings)
      (void)hooks.warnings->Write(fmt::format(
          "{}the device relay could not start: {}; syncing goes on without it\n", kWarnPrefix,
          err.Message()));
    if (hooks.onStatus) hooks.onStatus("stopped", "setup_failed");
    return [] {};
  };
  auto run = std::make_shared<RelayRun>();
  auto source = Ops().newVaultTokenSource(id.RegistryURL, id.VaultOrigin, id.SignSeed);
  if (!source.ok()) return failed(source.error());
  run->tokens = std::make_unique<RelayTokenSource>(*source);
  auto wiring = NewResolverWithStore(cmd, e.store, "");
  if (!wiring.ok()) return failed(wiring.error());
  run->resolver = std::make_unique<RelayResolver>(std::move(wiring).value());
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return failed(Error::New(ec.message()));
  if (hooks.warnings) GuardStoredValues(ctx, *e.store, *hooks.warnings);

  run->tools = std::make_unique<secretsync::RelaySecretTools>();
  auto& t = *run->tools;
  // The tools hold plain pointers: the resolver belongs to run, the store and cycler come from the
  // caller. Passing the cycler instead of the engine is what puts cycles started by tools under
  // the shared mutex.
  t.store = e.store;
  t.sync = &cycler;
  t.approvals = run->resolver.get();
  t.creator = "cli";
  t.execPath = env::Get("PATH");
  t.execEnv = ProcessEnvironment();
  t.execDir = cwd;
  t.account = id.Account;
  t.deviceID = id.DeviceID;

  secretsync::RelayConfig rc;
  rc.Origin = id.VaultOrigin;
  rc.DeviceID = id.DeviceID;
  rc.VaultID = id.VaultID;
  rc.SignSeed = id.SignSeed;
  // rc has its own copy by now, so this one is cleared; the thread wipes the other after RunRelay
  // returns.
  Wipe(id.SignSeed);
  rc.Tokens = run->tokens.get();
  rc.Handler = run->tools.get();
  secrets::Store* store = e.store;
  // The guard is read from the store on each call, not once at start. A failed read goes back as
  // an error, so it cannot be taken for an empty optional.
  rc.Values = [store](const ctx::Context& c) -> Result<std::optional<secrets::ValueGuard>> {
    ZV_ASSIGN_OR_RETURN(secrets::ValueGuard g, store->ValueGuard(c));
    return std::optional<secrets::ValueGuard>(std::move(g));
  };
  // The hook functions are copied into the callbacks because hooks is gone once StartRelay returns
  // while the relay goes on calling them. They can therefore run at the same time as the watch
  // loop.
  auto activity = hooks.onActivity;
  rc.Audit = [&e, activity](const ctx::Context& c, std::string_view call_id, std::string_view tool,
                            std::string_view client_id) -> Result<secretsync::RelayAuditFinisher> {
    // Activity is signalled before the audit record is attempted, so a call whose audit fails
    // still counts.
    if (activity) activity();
    ZV_ASSIGN_OR_RETURN(secretsync::RelayCall call,
                        secretsync::RelayAuditStart(c, e, call_id, tool, client_id));
    // The outcome is recorded even when the call was cut short.
    ctx::Context keep = ctx::WithoutCancel(c);
    return secretsync::RelayAuditFinisher([&e, call, keep](std::string_view outcome) {
      return secretsync::RelayAuditFinish(keep, e, call, outcome);
    });
  };
  auto onStatus = hooks.onStatus;
  rc.OnStatus = [onStatus](const secretsync::RelayStatus& s) {
    if (onStatus) onStatus(s.State, s.Reason);
  };
  auto onRefusal = hooks.onRefusal;
  rc.OnRefusal = [onRefusal](const secretsync::RelayRefusal& r) {
    if (onRefusal) onRefusal(r.Reason, r.Active, r.Unchecked);
  };

  ctx::Cancellable child = ctx::WithCancel(ctx);
  run->cancel = child.cancel;
  run->task = std::thread([c = child.ctx, cfg = std::move(rc)]() mutable {
    (void)secretsync::RunRelay(c, cfg);
    Wipe(cfg.SignSeed);
  });
  // The thread does not hold run; this function does, which keeps the tokens, resolver and tools
  // alive. Cancel comes before join, or join would wait for a relay that was not told to end. Call
  // it before its last copy is dropped, as that destroys run and its thread. A second call finds
  // nothing joinable and skips the join.
  return [run] {
    run->cancel();
    if (run->task.joinable()) run->task.join();
  };
}

}  // namespace zv::secretscmd
