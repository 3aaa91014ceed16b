// The run commands, the hidden entry points and the run view.
#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "commands/orchestratecmd/internal.h"
#include "core/orchestrate/jobgraph.h"
#include "core/orchestrate/runstore.h"
#include "core/orchestrate/supervisor.h"
#include "platform/fsutil/file.h"

namespace zv::orchestratecmd {

namespace orch = orchestrate;
using cmdtree::Command;

namespace {

// A member of obj by name, matched exactly first and then without regard to
// ASCII case, as the graph file is read leniently.
const json::Value* Member(const json::Value& obj, std::string_view name) {
  if (const json::Value* v = obj.Get(name)) return v;
  for (const auto& [k, v] : obj.as_object().members()) {
    if (strutil::ToLower(k) == name) return &v;
  }
  return nullptr;
}

Error TypeFault(std::string_view member, std::string_view want, const json::Value& v) {
  return Errorf("json: cannot unmarshal {} into Go struct field of type {} ({})",
                json::TypeName(v), want, member);
}

Error ReadString(const json::Value& o, std::string_view k, std::string* out) {
  const json::Value* v = Member(o, k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeFault(k, "string", *v);
  *out = v->as_string();
  return {};
}

Error ReadInt(const json::Value& o, std::string_view k, int64_t* out) {
  const json::Value* v = Member(o, k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number() || !v->GetInt64(out)) return TypeFault(k, "int64", *v);
  return {};
}

Error ReadStrings(const json::Value& o, std::string_view k, std::vector<std::string>* out) {
  const json::Value* v = Member(o, k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return TypeFault(k, "[]string", *v);
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return TypeFault(k, "string", e);
    out->push_back(e.as_string());
  }
  return {};
}

Result<orch::JobGraph> DecodeGraph(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return TypeFault("graph", "JobGraph", *doc);
  orch::JobGraph g;
  if (const json::Value* jobs = Member(*doc, "jobs"); jobs != nullptr && !jobs->is_null()) {
    if (!jobs->is_array()) return TypeFault("jobs", "[]JobSpec", *jobs);
    for (const auto& jv : jobs->as_array()) {
      if (!jv.is_object()) return TypeFault("jobs", "JobSpec", jv);
      orch::JobSpec j;
      for (auto [k, out] : std::initializer_list<std::pair<const char*, std::string*>>{
               {"id", &j.Id}, {"command", &j.Command}, {"work_dir", &j.WorkDir},
               {"attempt_id", &j.AttemptId}, {"runtime", &j.Runtime}, {"provider", &j.Provider},
               {"model", &j.Model}, {"model_family", &j.ModelFamily}}) {
        if (Error e = ReadString(jv, k, out)) return e;
      }
      if (Error e = ReadStrings(jv, "args", &j.Args)) return e;
      if (Error e = ReadStrings(jv, "env", &j.Env)) return e;
      if (Error e = ReadStrings(jv, "depends_on", &j.DependsOn)) return e;
      if (Error e = ReadInt(jv, "timeout_ms", &j.TimeoutMs)) return e;
      if (Error e = ReadInt(jv, "max_output_bytes", &j.MaxOutputBytes)) return e;
      g.Jobs.push_back(std::move(j));
    }
  }
  if (Error e = ReadInt(*doc, "concurrency", &g.Concurrency)) return e;
  return g;
}

Result<orch::JobGraph> LoadGraphFile(const std::string& path) {
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) {
    return Errorf("orchestrate: read job graph {}: {}", strutil::Quote(path), bytes.error());
  }
  auto g = DecodeGraph(*bytes);
  if (!g.ok()) {
    return Errorf("orchestrate: parse job graph {}: {}", strutil::Quote(path), g.error());
  }
  if (Error e = orch::Validate(*g)) return e;
  return g;
}

std::string MarkerKind(std::string_view status) {
  if (status == orch::status::kCompleted) return "ok";
  if (status == orch::status::kFailed || status == orch::status::kTimedOut ||
      status == orch::status::kOrphaned || status == orch::status::kUnknown) {
    return "warn";
  }
  return "info";
}


struct RunRow {
  const char* Name;
  const char* Use;
  int Args;
  const char* Short;
  const char* Details;
  const char* Effects;
  const char* Failure;  // exit 1 meaning
  std::vector<std::string> Examples;
};

// The run commands refuse where the build cannot supervise processes, after
// the checks every platform makes; the refusal is a conflict (exit 6).
Error RunCommand(Command& c, const std::string& name, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  auto fail = [&](int code, const Error& e) {
    return render::EmitError(r.get(), uf.JSON, CommandError(code, e));
  };
  auto home = ResolveZVHome();
  if (!home.ok()) return fail(1, home.error());
  if (name != "start") {
    if (Error e = orch::ValidateRunID(args[0])) return fail(1, e);
  }
  if (name == "start" || name == "resume") {
    auto g = LoadGraphFile(name == "start" ? args[0] : args[1]);
    if (!g.ok()) return fail(1, g.error());
  }
  // Launching and driving a worker needs the platform's process identity
  // (peer verification, process fingerprints), which this build lacks.
  return fail(6, orch::ErrUnsupportedPlatform());
}

}  // namespace

std::string PlainMarker(std::string_view kind) {
  if (kind == "ok") return "[OK]";
  if (kind == "warn") return "[!]";
  return "[i]";
}

json::Value RunView(const orch::RunRecord& rec) {
  json::Object counts;
  json::Array jobs;
  std::map<std::string, long long> tally;
  for (const auto& [id, job] : rec.Jobs) {
    if (!job) continue;
    tally[job->Status]++;
    json::Object j;
    auto opt = [&](const char* k, const std::string& v) {
      if (!v.empty()) j.Append(k, v);
    };
    auto time = [&](const char* k, const orch::OptTime& t) {
      if (t) j.Append(k, orch::FormatTime(t));
    };
    opt("attempt_id", job->AttemptID);
    opt("runtime", job->Runtime);
    opt("provider", job->Provider);
    opt("model", job->Model);
    opt("model_family", job->ModelFamily);
    j.Append("route_source", "declared-in-graph");
    time("deadline_at", job->DeadlineAt);
    time("finished_at", job->FinishedAt);
    time("last_event_at", job->LastEventAt);
    opt("last_event_type", job->LastEventType);
    opt("tool_name", job->ToolName);
    opt("parent_id", job->ParentID);
    j.Append("output_bytes", static_cast<long long>(job->OutputBytes));
    j.Append("output_truncated", job->OutputTruncated);
    opt("error_class", job->ErrorClass);
    opt("enforcement_error", job->EnforcementError);
    opt("observed_error_class", job->ObservedErrorClass);
    j.Append("job_id", job->JobID);
    j.Append("status", job->Status);
    if (job->Identity.PID > 0) {
      j.Append("pid", static_cast<long long>(job->Identity.PID));
      if (job->Identity.PGID != 0) j.Append("pgid", static_cast<long long>(job->Identity.PGID));
    }
    opt("command_label", job->CommandLabel);
    if (job->ExitCode) j.Append("exit_code", static_cast<long long>(*job->ExitCode));
    opt("terminated_by", job->TerminatedBy);
    time("started_at", job->StartedAt);
    time("heartbeat", job->Heartbeat);
    time("last_output_at", job->LastOutputAt);
    jobs.emplace_back(std::move(j));
  }
  for (const auto& [s, n] : tally) counts.Append(s, n);
  json::Object o;
  o.Append("all_settled", rec.AllSettled());
  o.Append("revision", static_cast<unsigned long long>(rec.EventSequence));
  o.Append("events_truncated", rec.EventsTruncated);
  o.Append("status_counts", json::Value(std::move(counts)));
  o.Append("run_id", rec.RunID);
  o.Append("status", rec.RunStatus());
  o.Append("jobs", json::Value(std::move(jobs)));
  return json::Value(std::move(o));
}

std::string RunTable(const json::Value& view,
                     const std::function<std::string(std::string_view)>& marker) {
  std::string status = view.GetString("status");
  const json::Value* settled = view.Get("all_settled");
  std::string out = fmt::format("{} orchestrate run {}: {} (all settled: {})\n",
                                marker(MarkerKind(status)), view.GetString("run_id"), status,
                                settled && settled->as_bool() ? "true" : "false");
  if (const json::Value* jobs = view.Get("jobs"); jobs && jobs->is_array()) {
    for (const auto& j : jobs->as_array()) {
      out += fmt::format("  - {}: {}", j.GetString("job_id"), j.GetString("status"));
      if (const json::Value* pid = j.Get("pid")) out += " (pid " + pid->number_text() + ")";
      if (!j.GetString("command_label").empty()) out += " [" + j.GetString("command_label") + "]";
      if (const json::Value* e = j.Get("exit_code")) out += " exit=" + e->number_text();
      out += "\n";
    }
  }
  return out;
}

void AddRunCommands(Command& group) {
  const std::vector<RunRow> rows = {
      {"start", "start <job-graph.json>", 1, "Launch a new orchestrated run from a job graph file",
       "Validate a job graph file, generate a fresh run ID, and spawn a detached worker. Always "
       "creates a new run.",
       "Writes private state, bounded redacted logs, events, and a launch graph under "
       "ZOLVANE_HOME/orchestrate/runs/<run-id>/. The graph retains argv/env for recovery; keep "
       "credentials out of job specs and exclude invocation files from diagnostic exports.",
       "job graph invalid, or the worker failed to reach readiness",
       {"zv orchestrate start jobs.json", "zv orchestrate start jobs.json --json"}},
      {"resume", "resume <run-id> <job-graph.json>", 2,
       "Reconnect to an existing run after a client or coordinator crash",
       "Reconnect to run-id using the same job graph file. Never relaunches jobs; if the worker "
       "crashed, reclassifies persisted state only.",
       "Read-only against a live worker; persists a reclassification of orphaned jobs when the "
       "worker crashed.",
       "graph digest mismatch, run not found, or state is corrupt",
       {"zv orchestrate resume 3f9a... jobs.json", "zv orchestrate resume 3f9a... jobs.json --json"}},
      {"status", "status <run-id>", 1, "Report a run's current lifecycle state",
       "Query the live worker through its verified control socket, or reconcile persisted state. "
       "A stale record is never reported as still running.",
       "Read-only, except a fresh reclassification is persisted when the worker has crashed.",
       "run ID not found, or run state is corrupt/unsupported",
       {"zv orchestrate status 3f9a...", "zv orchestrate status 3f9a... --json"}},
      {"stop", "stop <run-id>", 1, "Terminate a run's live jobs (TERM, grace period, then KILL)",
       "Send SIGTERM through the worker control socket, wait a grace period, then SIGKILL "
       "remaining verified jobs. Does not signal from persisted state alone.",
       "Persists the stop request and its outcome to the run's state file.",
       "no live verified worker, or the stop failed",
       {"zv orchestrate stop 3f9a...", "zv orchestrate stop 3f9a... --json"}},
  };
  for (const RunRow& row : rows) {
    auto cmd = std::make_unique<Command>(row.Use, row.Short);
    cmd->Args = cmdtree::ExactArgs(row.Args);
    std::string name = row.Name;
    cmd->Run = [name](Command& c, const std::vector<std::string>& args) -> Error {
      return RunCommand(c, name, args);
    };
    help::HelpSpec spec;
    spec.Details = row.Details;
    spec.Effects = row.Effects;
    spec.Examples = row.Examples;
    spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                                 {1, row.Failure},
                                                 {2, "invalid flags or arguments"},
                                                 {6, "unsupported platform (v1 requires darwin)"}};
    ConfigureCommand(*cmd, std::move(spec));
    group.AddCommand(std::move(cmd));
  }
}

void AddHiddenCommands(Command& group) {
  auto worker = std::make_unique<Command>(
      "__worker <run-id>", "Internal detached worker entrypoint (do not invoke directly)");
  worker->Hidden = true;
  worker->Args = cmdtree::ExactArgs(1);
  worker->Run = [](Command&, const std::vector<std::string>& args) -> Error {
    auto home = ResolveZVHome();
    if (!home.ok()) return CommandError(1, home.error());
    return CommandError(
        1, Errorf("orchestrate: worker for run {}: {}", args[0], orch::ErrUnsupportedPlatform()));
  };
  help::HelpSpec ws;
  ws.Details = "Internal detached worker entrypoint for background orchestration runs.";
  ws.Examples = {"zv orchestrate __worker run-123"};
  ws.Effects = "Executes the persisted orchestration launch graph to completion.";
  ConfigureCommand(*worker, std::move(ws), false);
  group.AddCommand(std::move(worker));

  auto wrapper = std::make_unique<Command>(
      "__wrapper -- <command> [args...]",
      "Internal supervised process entrypoint (do not invoke directly)");
  wrapper->Hidden = true;
  wrapper->DisableFlagParsing = true;
  wrapper->Args = cmdtree::ArbitraryArgs();
  wrapper->Run = [](Command&, const std::vector<std::string>& args) -> Error {
    std::vector<std::string> rest = args;
    if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
    return orch::RunWrapper(rest);
  };
  help::HelpSpec wr;
  wr.Details = "Internal process identity handshake before executing a supervised command.";
  wr.Examples = {"zv orchestrate __wrapper -- <command>"};
  wr.Effects = "Waits for supervisor clearance, then replaces this process with the child command.";
  ConfigureCommand(*wrapper, std::move(wr), false);
  group.AddCommand(std::move(wrapper));
}

}  // namespace zv::orchestratecmd
