/*
 * Builds the `data` command and its three subcommands, and does their work against the operational
 * store. NewCmd assembles the tree, and the lambda on each subcommand leads to a Run function that
 * resolves the home folder, opens or inspects the store, fills a JSON object and hands it with a
 * line of text to ResultVM for rendering. Status only inspects, a retention preview opens for
 * reading, and OpenWriter serves ingest and `--apply`. An opened service has to be closed on each
 * way out, so the early returns after an open are written by hand where a close is due.
 */
#include "commands/datacmd/datacmd.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/error_envelope.h"
#include "cli/render/renderer.h"
#include "commands/readframe/readframe.h"
#include "insight/operationalingest/ingest.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "state/operationalstore/ingestion.h"
#include "state/operationalstore/store.h"
#include "state/retention/retention.h"

namespace zv::datacmd {
namespace {

using cmdtree::Command;
using Clock = std::chrono::system_clock;

// ZOLVANE_HOME as it is set, else ~/.zolvane.
Result<std::string> ResolveHome() { return readframe::Home(env::ProductHome()); }

// CODEX_SESSIONS_DIR, when set and not empty, is taken as the sessions folder itself. Otherwise
// "sessions" is joined to the Codex home, so a home of /x/.codex gives /x/.codex/sessions.
Result<operationalingest::Roots> ResolveRoots() {
  operationalingest::Roots r;
  ZV_ASSIGN_OR_RETURN(r.ClaudeHome, readframe::Home(env::TranscriptHome(runtimeinfo::kClaudeCode)));
  if (std::string v = env::Get("CODEX_SESSIONS_DIR"); !v.empty()) {
    r.CodexSessionsDir = v;
  } else {
    ZV_ASSIGN_OR_RETURN(std::string codex, readframe::Home(env::CodexHome()));
    r.CodexSessionsDir = pathx::Join({codex, "sessions"});
  }
  return r;
}

// One object with its keys in lexical order, and the plain line.
class ResultVM : public render::ViewModel {
 public:
  ResultVM(std::string kind, json::Object data, std::string plain)
      : kind_(std::move(kind)), data_(std::move(data)), plain_(std::move(plain)) {
    // Sorting here frees callers from setting keys in order: RunRetention sets "apply" last, yet
    // it is output ahead of "forecast".
    data_.SortKeys();
  }
  Result<json::Value> ToJSON() const override {
    // The method is const, so the object is copied into the envelope and the view model can be
    // rendered again.
    return render::WrapJSON(kind_, json::Value(data_)).ToValue();
  }
  // The stored text carries no final newline, even when it spans several lines as in status; it is
  // added here.
  Error ToPlain(io::Writer& out) const override { return out.Write(plain_ + "\n"); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  std::string kind_;
  json::Object data_;
  std::string plain_;
};

// Formerly `render`.
Error RenderResult(Command& c, const ResultVM& vm) {
  // Flags are read from the command at render time, so Prepare must have registered them on it
  // first.
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  return r->Render(vm);
}

// Gives the health state as an error, either alone or as the prefix to the underlying cause.
Error HealthError(operationalstore::Health h) {
  return Error::New(fmt::format("datacmd: operational store health {}", operationalstore::HealthText(h)));
}

// The store opened for writing, or the reason it is not usable.
Result<std::unique_ptr<operationalstore::Service>> OpenWriter(const ctx::Context& ctx,
                                                              const std::string& home) {
  operationalstore::OpenResult o = operationalstore::Open(ctx, home, std::chrono::nanoseconds(0));
  if (o.err) {
    // A failed open may still hand back a service. The caller receives only the error, so this is
    // the last place that can close it.
    if (o.service) (void)o.service->Close(ctx);
    // With health kReady the state explains nothing about the failure, so the cause goes out
    // alone; in other states the health text is put in front of it.
    return o.health == operationalstore::Health::kReady ? o.err : Errorf("{}: {}", HealthError(o.health), o.err);
  }
  // An open without an error is still refused unless the store is ready, so callers never write to
  // one in another state.
  if (o.health != operationalstore::Health::kReady) {
    if (o.service) (void)o.service->Close(ctx);
    return HealthError(o.health);
  }
  // Ownership moves to the caller, who must call Close before dropping the service.
  return std::move(o.service);
}

// The service as the retention functions' store.
class PruneStore : public retention::Store {
 public:
  // Keeps a reference and does not own the service, which must stay open for as long as this
  // adapter is used.
  explicit PruneStore(operationalstore::Service& s) : s_(s) {}
  Result<int64_t> CountEligible(const ctx::Context& ctx, std::string_view table,
                                int64_t cutoff_ms) override {
    return s_.CountEligible(ctx, table, cutoff_ms);
  }
  Result<int64_t> PruneEligible(const ctx::Context& ctx, std::string_view table,
                                int64_t cutoff_ms, int budget_rows) override {
    return s_.PruneEligible(ctx, table, cutoff_ms, budget_rows);
  }

 private:
  operationalstore::Service& s_;
};

// ---- data status ----

Error RunStatus(Command& c) {
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveHome());
  auto [ins, err] = operationalstore::Inspect(c.Context(), home, std::chrono::nanoseconds(0));
  // A failed inspection does not fail the command: the health and remedy still go into the report,
  // and the cause is shown on stderr only with the verbose flag.
  if (err && flags::FromCmd(c).Normalize().Verbose)
    (void)c.ErrOrStderr().Write(fmt::format("operational store: {}\n", err.Message()));
  const std::string remedy = ins.Remedy();
  json::Object store;
  store.Set("binarySchema", ins.BinarySchema);
  store.Set("health", std::string(operationalstore::HealthText(ins.health)));
  store.Set("path", ins.Path);
  store.Set("remedy", remedy);
  store.Set("storeSchema", ins.StoreSchema);
  json::Array classes;
  for (std::string_view cls : retention::DataClasses()) {
    // Status shows the default policy of each class; nothing set by `data retention` flags is seen
    // here.
    retention::Policy p = retention::DefaultPolicy(cls);
    json::Object entry;
    entry.Set("dataClass", std::string(cls));
    entry.Set("forecast", retention::Calculate(0, "", 0, p).ToJSON());
    entry.Set("forever", p.Mode == "forever");
    entry.Set("mode", p.Mode);
    classes.push_back(json::Value(std::move(entry)));
  }
  std::string text = fmt::format("operational store: {}", operationalstore::HealthText(ins.health));
  // The version pair is added only when a store schema above zero was found, so a store without
  // one shows just its health. The JSON carries both numbers either way.
  if (ins.StoreSchema > 0)
    text += fmt::format(" (schema v{}, this build reads v{})", ins.StoreSchema, ins.BinarySchema);
  if (!ins.Path.empty()) text += "\n  path: " + ins.Path;
  if (!remedy.empty()) text += "\n  remedy: " + remedy;
  // The words default=forever are fixed text, while the JSON entries take their mode from
  // DefaultPolicy. A change to the defaults has to be made here too.
  text += fmt::format("\nclasses={} default=forever", retention::DataClasses().size());
  json::Object data;
  data.Set("classes", json::Value(std::move(classes)));
  data.Set("operationalStore", json::Value(std::move(store)));
  return RenderResult(c, ResultVM("data.status", std::move(data), std::move(text)));
}

// ---- data retention ----

Error RunRetention(Command& c) {
  ZV_ASSIGN_OR_RETURN(std::string cls, c.Flags().GetString("class"));
  ZV_ASSIGN_OR_RETURN(int days, c.Flags().GetInt("days"));
  ZV_ASSIGN_OR_RETURN(bool apply, c.Flags().GetBool("apply"));
  std::vector<retention::Policy> candidates;
  // Only a positive day count becomes a candidate. With 0, the flag's default, the list stays
  // empty and Resolve has just the class to go by; `--days 30` adds one fixed policy of 30 days.
  if (days > 0) candidates.push_back({"data_class", "", cls, "fixed", days});
  auto policy = retention::Resolve(cls, candidates);
  if (!policy.ok()) return readframe::Fail(policy.error());
  // One instant serves the cutoff, the preview and the apply step, so they cannot disagree about
  // which rows are old enough.
  const Clock::time_point now = Clock::now();
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveHome());
  const ctx::Context& ctx = c.Context();

  // Stays null in a preview. Under `--apply` it is opened either for the count below or just
  // before the prune.
  std::unique_ptr<operationalstore::Service> writer;
  // Harmless while no writer is open, so error paths shared by preview and apply can call it
  // without checking.
  auto closeAll = [&]() {
    if (writer) (void)writer->Close(ctx);
  };
  int64_t count = 0;
  auto table = retention::TableForClass(cls);
  // Rows are counted only under a fixed policy for a class that has a table. In other cases the
  // count stays 0 and a preview opens no store at all.
  if (policy->Mode == "fixed" && table.ok()) {
    // This macro may return early, which is fine here because no store is open yet.
    ZV_ASSIGN_OR_RETURN(retention::Time cutoff, retention::Cutoff(*policy, now));
    // The store compares whole milliseconds since the epoch. The cast drops the fraction: 1.2345
    // seconds becomes 1234.
    const int64_t cutoff_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count();
    // Applying counts through the same writer that later prunes, so the store is opened once.
    if (apply) {
      auto opened = OpenWriter(ctx, home);
      if (!opened.ok()) return readframe::Fail(opened.error());
      writer = std::move(opened).value();
      auto n = writer->CountEligible(ctx, *table, cutoff_ms);
      if (!n.ok()) {
        closeAll();
        return readframe::Fail(n.error());
      }
      count = *n;
    } else {
      // A preview reads: a missing store has no rows, and nothing is
      // created or upgraded to say so.
      operationalstore::OpenResult r = operationalstore::OpenRead(ctx, home, std::chrono::nanoseconds(0));
      // The service is closed before the count is checked, so a failed count leaves nothing open.
      if (r.health == operationalstore::Health::kReady) {
        auto n = r.service->CountEligible(ctx, *table, cutoff_ms);
        (void)r.service->Close(ctx);
        if (!n.ok()) return readframe::Fail(n.error());
        count = *n;
      } else if (r.health != operationalstore::Health::kMissing) {
        // Any state besides ready and missing is an error, since a count of 0 would wrongly
        // suggest that there is nothing to prune.
        return readframe::Fail(r.err ? Errorf("{}: {}", HealthError(r.health), r.err)
                                     : HealthError(r.health));
      }
    }
  }
  // The preview is built in both modes, because Apply takes it as input.
  auto preview = retention::BuildPreview(cls, count, 0, 1, now, *policy);
  if (!preview.ok()) {
    closeAll();
    return readframe::Fail(preview.error());
  }
  retention::Projection forecast = retention::Calculate(14, "", 1048576, *policy);
  json::Object data;
  data.Set("forecast", forecast.ToJSON());
  data.Set("policy", policy->ToJSON());
  data.Set("preview", preview->ToJSON());
  // A preview ends here. No writer can be open at this point, as only the `--apply` branch opens
  // one.
  if (!apply) {
    return RenderResult(c, ResultVM("data.retention_plan", std::move(data),
                              fmt::format("mode={} forever={}", policy->Mode,
                                          preview->Forever ? "true" : "false")));
  }
  // Still null under `--apply` when no rows were counted, that is, when the policy is not fixed or
  // the class has no table. Apply needs a store in that case as well.
  if (!writer) {
    auto opened = OpenWriter(ctx, home);
    if (!opened.ok()) return readframe::Fail(opened.error());
    writer = std::move(opened).value();
  }
  PruneStore store(*writer);
  // Preview, policy and instant are the ones used above, and the 1 matches the one given to
  // BuildPreview; keep the two calls in step.
  auto [result, err] = retention::Apply(ctx, store, {*preview, *policy, 1, now});
  // Closing comes before the error check so that success and failure both release the store.
  closeAll();
  if (err) return readframe::Fail(err);
  data.Set("apply", result.ToJSON());
  return RenderResult(c, ResultVM("data.retention", std::move(data),
                            fmt::format("applied table={} deleted={}", result.Table, result.Deleted)));
}

// ---- data ingest ----

Error RunIngest(Command& c) {
  const ctx::Context& ctx = c.Context();
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveHome());
  // The writer is opened first because the tenant is read from the store itself.
  auto opened = OpenWriter(ctx, home);
  if (!opened.ok()) return readframe::Fail(opened.error());
  std::unique_ptr<operationalstore::Service> svc = std::move(opened).value();
  auto tenants = svc->Readers().Tenants(ctx);
  // Ingest needs a tenant to file its data under. A failed read and an empty list both stop the
  // run, with different messages.
  if (!tenants.ok() || tenants->empty()) {
    (void)svc->Close(ctx);
    if (!tenants.ok())
      return readframe::Fail(Errorf("datacmd: resolve tenant: {}", tenants.error()));
    return readframe::Fail(Error::New("datacmd: resolve tenant: the store lists no tenant"));
  }
  // The result is checked by hand instead of with ZV_ASSIGN_OR_RETURN, which would return without
  // closing the service.
  auto roots = ResolveRoots();
  if (!roots.ok()) {
    (void)svc->Close(ctx);
    return readframe::Fail(roots.error());
  }
  operationalstore::IngestionRepository repo(*svc);
  operationalingest::ClaudeAdapter claude;
  operationalingest::CodexAdapter codex;
  operationalingest::Engine engine;
  // The engine gets plain pointers to the repository and adapters. They are declared before it in
  // this function and so outlive it.
  engine.Repo = &repo;
  engine.Adapters = {&claude, &codex};
  engine.Roots = *roots;
  // The first tenant listed is used; the others are not ingested for in this run.
  engine.TenantID = tenants->front().ID;
  engine.MaxBatchesPerSource = 64;
  const Clock::time_point started = Clock::now();
  // The wall clock gives the reported start, while the steady clock measures the duration, so a
  // clock adjustment during the sweep cannot distort it.
  const auto steady = std::chrono::steady_clock::now();
  Error ran = engine.Run(ctx);
  Error closed = svc->Close(ctx);
  // A failed close turns a good run into a failed one. If both fail, the error from the run is
  // kept, being the earlier cause.
  if (!ran) ran = closed;
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - steady);
  json::Object data;
  data.Set("duration", timefmt::FormatDuration(took));
  if (ran) data.Set("error", ran.Message());
  data.Set("ok", !ran);
  data.Set("startedAt", timefmt::FormatRFC3339Nano(started));
  data.Set("tenantId", engine.TenantID);
  // Success leaves through the usual renderer; what follows handles failure only.
  if (!ran) return RenderResult(c, ResultVM("data.ingest", std::move(data), "ingest ok"));
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  if (uf.JSON) {
    // The failure is the run's one document: the error envelope, with the
    // report beside the error.
    data.SortKeys();
    json::Value doc = render::NewErrorEnvelope(readframe::Fail(ran)).ToValue();
    doc.as_object().Set("details", json::Value(std::move(data)));
    (void)render::WriteErrorEnvelope(c.ErrOrStderr(), doc);
    // The envelope has already been written, so the returned error is marked to keep it from being
    // shown a second time.
    return readframe::Fail(ran).WithSuppressBox();
  }
  // Without JSON, stdout gets just this short line, and the returned error carries the cause.
  if (!uf.Quiet) (void)c.OutOrStdout().Write("ingest failed\n");
  return readframe::Fail(ran);
}

// Applied to the group and to each subcommand, since the Run functions and RenderResult read the
// universal flags from the command they are given.
void Prepare(Command& cmd) {
  cmd.SilenceUsage = true;
  cmd.SilenceErrors = true;
  flags::RegisterUniversal(cmd);
}

// Needs no flags of its own beyond the universal ones.
std::unique_ptr<Command> NewStatusCmd() {
  auto cmd = std::make_unique<Command>("status", "Show operational store health and default retention posture");
  cmd->Args = cmdtree::NoArgs();
  Prepare(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunStatus(c); };
  help::HelpSpec spec;
  spec.Details =
      "Reports the operational store's health, its on-disk schema next to the schema this build "
      "reads, and the safe remedy when it is not ready, then lists known derived data classes and "
      "their default forever retention posture.";
  spec.Examples = {"zv data status", "zv data status --json"};
  spec.Effects =
      "Read-only. Inspects the operational store without creating, migrating, or repairing it, "
      "and reads derived data class metadata.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

// With no flags given, this previews session_metrics under its resolved policy. Deletion takes an
// explicit `--apply`, and the names and types declared here must match the Get calls in
// RunRetention.
std::unique_ptr<Command> NewRetentionCmd() {
  auto cmd = std::make_unique<Command>("retention", "Resolve, preview, or apply retention for one data class");
  cmd->Args = cmdtree::NoArgs();
  Prepare(*cmd);
  cmd->Flags().String("class", "", "session_metrics", "derived data class");
  cmd->Flags().Int("days", "", 0, "optional fixed retain days to evaluate");
  cmd->Flags().Bool("apply", "", false, "apply bounded prune after preview revalidation");
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunRetention(c); };
  help::HelpSpec spec;
  spec.Details =
      "Resolve, preview, or apply retention for one derived data class. Use --apply to delete "
      "eligible rows.";
  spec.Examples = {"zv data retention --class session_metrics",
                   "zv data retention --class ingestion_runs --days 30",
                   "zv data retention --class ingestion_runs --days 30 --apply"};
  spec.Effects =
      "Preview is read-only; --apply deletes eligible derived rows from operational.db.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

// Takes no options that limit the sweep; the bound is set in RunIngest.
std::unique_ptr<Command> NewIngestCmd() {
  auto cmd = std::make_unique<Command>("ingest", "Run one bounded Claude/Codex operational ingest sweep");
  cmd->Args = cmdtree::NoArgs();
  Prepare(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunIngest(c); };
  help::HelpSpec spec;
  spec.Details = "Opens operational.db and runs one ingest sweep across Claude and Codex session files.";
  spec.Examples = {"zv data ingest", "zv data ingest --json"};
  spec.Effects = "Updates operational.db with derived session metadata.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace

// The group has no Run of its own. AddCommand takes over each subcommand, so the returned pointer
// owns the whole tree.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("data", "Inspect derived-data retention and run bounded ingest");
  Prepare(*cmd);
  cmd->AddCommand(NewStatusCmd());
  cmd->AddCommand(NewRetentionCmd());
  cmd->AddCommand(NewIngestCmd());
  help::HelpSpec spec;
  spec.Details =
      "Inspect derived-data retention posture, preview policies, and run bounded ingest.";
  spec.Examples = {"zv data status", "zv data retention --class session_metrics", "zv data ingest"};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::datacmd
