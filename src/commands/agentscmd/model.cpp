#include "commands/agentscmd/model.h"

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "adapters/agentmodel/models.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/homes.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/capabilities.h"
#include "commands/agentscmd/agentscmd.h"
#include "install/agentmodel/vocabulary.h"
#include "install/configwriter/projectrefusal.h"
#include "install/configwriter/schemagate.h"
#include "install/installtxn/lifecycle.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"

namespace zv::agentscmd {

namespace svc = agentmodelsvc;

ProjectScopeFunc& ProjectScopeSlot() {
  static ProjectScopeFunc f = [](const std::string& home, const std::string& user,
                                 const std::string& cwd) {
    return projectroot::ProjectScopeFor(home, user, cwd);
  };
  return f;
}

std::function<bool()>& ModelTerminalTest() {
  static std::function<bool()> f = [] { return term::DetectTTY(0) && term::DetectTTY(1); };
  return f;
}

std::function<std::istream&()>& ModelAnswerInput() {
  static std::function<std::istream&()> f = []() -> std::istream& { return io::Stdin(); };
  return f;
}

namespace {

// The failure of a model command: the cause's text with an exit code and,
// when given, a JSON code of its own.
Error ModelError(int code, std::string json_code, const Error& cause) {
  Error e = Error::Wrapping(cause.Message(), {cause}).WithExitCode(code);
  return json_code.empty() ? e : e.WithJSONCode(std::move(json_code));
}

std::string RuntimeList() {
  return "[" + strutil::Join(agentmodel::OverrideRuntimes(), " ") + "]";
}

std::string FieldsText(const agentmodel::Fields& f) { return agentmodel::String(f); }

// One command's result: its envelope, its warnings and its text.
class ModelVM : public render::ViewModel {
 public:
  std::string kind;
  json::Value data;
  std::vector<std::string> warnings;
  std::function<std::string()> text;

  Result<json::Value> ToJSON() const override {
    return render::WrapJSON(kind, data).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(text()); }
};

using Body = std::function<Error(cmdtree::Command&, const std::vector<std::string>&,
                                 const flags::UniversalFlags&, std::unique_ptr<ModelVM>*)>;

Error ModelRun(cmdtree::Command& c, const std::vector<std::string>& args, const Body& body) {
  const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto rdr = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  std::unique_ptr<ModelVM> vm;
  Error err = body(c, args, uf, &vm);
  if (err) {
    c.SilenceUsage = true;
    if (uf.JSON && vm) {
      if (Error r = rdr->Render(*vm)) return r;
    }
    return render::EmitError(rdr.get(), uf.JSON, ClassifyModelError(err));
  }
  if (!uf.JSON && !uf.Quiet)
    for (const std::string& w : vm->warnings)
      (void)c.ErrOrStderr().Write(fmt::format("warning: {}\n", w));
  return rdr->Render(*vm);
}

struct Resolved {
  svc::Service service;
  projectroot::ProjectScope scope;
};

Result<Resolved> ServiceAndScope(const std::string& project_flag) {
  Resolved out;
  auto home = framework::ResolveZolvaneHome("");
  if (!home.ok()) return Errorf("resolve the Zolvane home: {}", home.error());
  std::string abs_home = *home;
  if (auto a = framework::AbsPath(*home); a.ok()) abs_home = *a;
  out.service.Home = abs_home;
  out.service.SchemaGate = configwriter::SchemaGate;
  std::string project = project_flag;
  if (project.empty()) {
    auto cwd = framework::AbsPath(".");
    if (!cwd.ok()) return Errorf("resolve the working directory: {}", cwd.error());
    out.scope = ProjectScopeSlot()(abs_home, env::UserHome(), *cwd);
    if (out.scope.Root.empty()) return out;
    if (!out.scope.UntrustedConfig.empty())
      return configwriter::UntrustedProjectConfigRefusal("agents model", out.scope);
    project = out.scope.Root;
  }
  auto abs = framework::AbsPath(project);
  if (!abs.ok())
    return Errorf("resolve project directory {}: {}", strutil::Quote(project), abs.error());
  auto info = fsutil::Stat(*abs);
  if (!info.ok() || !info->IsDir())
    return ModelError(2, "",
                      Error::New(fmt::format("project directory {} does not exist or is not a "
                                             "directory",
                                             strutil::Quote(*abs))));
  // The folder whose .zolvane is the product home is the user's home, not a
  // project.
  if (fsutil::SamePath(pathx::Join({*abs, ".zolvane"}), abs_home)) return out;
  out.service.ProjectDir = *abs;
  return out;
}

std::string Flag(cmdtree::Command& c, std::string_view name) {
  return c.Flags().GetString(name).value_or("");
}

void ConfigureModelHelp(cmdtree::Command& cmd, std::string details,
                        std::vector<std::string> examples, std::string effects,
                        std::vector<help::ExitCode> exits, help::AgentContract contract) {
  help::HelpSpec spec;
  spec.Details = std::move(details);
  spec.Examples = std::move(examples);
  spec.Effects = std::move(effects);
  spec.ExitCodes = std::move(exits);
  spec.Agent = std::move(contract);
  help::ConfigureHelp(&cmd, std::move(spec));
}

void AddProjectFlag(cmdtree::Command& cmd) {
  cmd.Flags().String("project", "", "",
                     "project directory whose installs and .zolvane/config.yaml apply (default: "
                     "the current directory)");
}

void AddRuntimeFlag(cmdtree::Command& cmd, bool required) {
  if (required) {
    cmd.Flags().String("runtime", "", "",
                       fmt::format("runtime the agent is installed in ({})", RuntimeList()));
    (void)cmd.MarkFlagRequired("runtime");
  } else {
    cmd.Flags().String("runtime", "", "",
                       fmt::format("runtime whose agents to read ({}); empty reads all",
                                   RuntimeList()));
  }
}

json::Value StatusData(const std::vector<svc::AgentStatus>& agents,
                       const std::vector<std::string>& warnings) {
  json::Array list;
  for (const svc::AgentStatus& s : agents) list.push_back(svc::ToJSON(s));
  json::Object o;
  o.Set("agents", json::Value(std::move(list)));
  if (!warnings.empty()) {
    json::Array w;
    for (const std::string& s : warnings) w.push_back(json::Value(s));
    o.Set("warnings", json::Value(std::move(w)));
  }
  return json::Value(std::move(o));
}

json::Value ExplainData(const std::vector<svc::Explanation>& agents,
                        const std::vector<std::string>& warnings) {
  json::Array list;
  for (const svc::Explanation& e : agents) list.push_back(svc::ToJSON(e));
  json::Object o;
  o.Set("agents", json::Value(std::move(list)));
  if (!warnings.empty()) {
    json::Array w;
    for (const std::string& s : warnings) w.push_back(json::Value(s));
    o.Set("warnings", json::Value(std::move(w)));
  }
  return json::Value(std::move(o));
}

help::AgentContract ReadContract(std::string kind) {
  help::AgentContract a;
  a.Mutates = false;
  a.RiskTier = "read-only";
  a.Idempotent = true;
  a.Network = "never";
  a.LongRunning = false;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  a.OutputKinds = {std::move(kind)};
  return a;
}

std::unique_ptr<cmdtree::Command> ReadCmd(const std::string& word, std::string use,
                                          std::string short_text, std::string details,
                                          std::vector<std::string> examples, std::string effects,
                                          bool takes_agent) {
  auto cmd = std::make_unique<cmdtree::Command>(std::move(use), std::move(short_text));
  const std::string kind = "agents.model." + word;
  cmd->Args = takes_agent ? cmdtree::ExactArgs(1) : cmdtree::NoArgs();
  std::vector<help::ExitCode> exits = {
      {0, "success"},
      {1, "command failure"},
      {2, "invalid flags or arguments, an unsupported runtime, or a field the runtime does not "
          "manage"}};
  if (takes_agent) exits.push_back({5, "the agent is not installed in the runtime"});
  ConfigureModelHelp(*cmd, std::move(details), std::move(examples), std::move(effects),
                     std::move(exits), ReadContract(kind));
  flags::RegisterUniversal(*cmd);
  AddRuntimeFlag(*cmd, takes_agent);
  AddProjectFlag(*cmd);
  cmd->Run = [word, kind](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    return ModelRun(c, args,
                    [&](cmdtree::Command& c, const std::vector<std::string>& args,
                        const flags::UniversalFlags&, std::unique_ptr<ModelVM>* vm) -> Error {
                      ZV_ASSIGN_OR_RETURN(Resolved r, ServiceAndScope(Flag(c, "project")));
                      const std::string runtime = Flag(c, "runtime");
                      auto out = std::make_unique<ModelVM>();
                      out->kind = kind;
                      if (word == "explain") {
                        auto ex = std::make_shared<std::vector<svc::Explanation>>();
                        std::vector<std::string> warnings;
                        ZV_TRY_STATUS(r.service.Explain(runtime, args[0], ex.get(), &warnings));
                        out->data = ExplainData(*ex, warnings);
                        out->warnings = warnings;
                        out->text = [ex] { return ExplanationsText(*ex); };
                      } else {
                        auto l = std::make_shared<svc::Listing>();
                        if (word == "list") {
                          std::vector<std::string> sel;
                          if (!runtime.empty()) sel.push_back(runtime);
                          ZV_TRY_STATUS(r.service.List(sel, l.get()));
                        } else {
                          ZV_TRY_STATUS(r.service.Get(runtime, args[0], l.get()));
                        }
                        out->data = StatusData(l->Agents, l->Warnings);
                        out->warnings = l->Warnings;
                        out->text = [l] { return StatusTable(l->Agents); };
                      }
                      *vm = std::move(out);
                      return Error();
                    });
  };
  return cmd;
}

// ---- writes ---------------------------------------------------------------

const char* kExit2 =
    "invalid flags or arguments, an unsupported runtime, or a field the runtime does not manage";
const char* kExit4 = "another Zolvane operation holds the kit lifecycle lock; retry when it finishes";

std::vector<help::ExitCode> MutationExitCodes(std::vector<help::ExitCode> extra) {
  std::vector<help::ExitCode> rows = {{0, "success"}, {1, "command failure"}, {2, kExit2}};
  for (help::ExitCode& e : extra) rows.push_back(std::move(e));
  for (help::ExitCode& e : rows)
    if (e.Code == 1)
      e.Meaning =
          "command failure, including an installed agent file Zolvane cannot prove it still owns "
          "(nothing is written)";
  rows.push_back({4, kExit4});
  std::stable_sort(rows.begin(), rows.end(),
                   [](const help::ExitCode& a, const help::ExitCode& b) { return a.Code < b.Code; });
  return rows;
}

help::AgentContract WriteContract(std::string kind, bool apply) {
  help::AgentContract a;
  a.Mutates = true;
  a.RiskTier = apply ? "destructive" : "reversible";
  a.Idempotent = true;
  a.Preview = "none";
  a.Confirmation = apply ? "yes" : "none";
  a.Snapshot = "conditional";
  a.Network = "never";
  a.LongRunning = false;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  a.OutputKinds = {std::move(kind)};
  return a;
}

Error ValidateModelScope(const std::string& scope) {
  if (scope == "user" || scope == "project") return Error();
  return ModelError(2, "",
                    Error::New(fmt::format("unknown --scope {}; expected {} or {}",
                                           strutil::Quote(scope), "user", "project")));
}

Result<Resolved> ServiceForWrite(const std::string& project, const std::string& scope) {
  ZV_ASSIGN_OR_RETURN(Resolved r, ServiceAndScope(project));
  if (scope == "project") ZV_TRY_STATUS(configwriter::ProjectWriteRefusal("agents model", r.scope));
  return r;
}

// Runs one service call under the kit lifecycle lock; the lock's notes come
// back in warnings.
template <typename R>
Error UnderLifecycleLock(cmdtree::Command& c, const svc::Service& service,
                         const std::function<Error(R*)>& call, R* out,
                         std::vector<std::string>* warnings) {
  auto release = installtxn::AcquireKitLifecycleLock(
      c.Context(), service.Home, [warnings](const std::string& line) { warnings->push_back(line); });
  if (!release.ok()) return release.error();
  Error err = call(out);
  (*release)();
  return err;
}

std::vector<std::string> Joined(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string MutationText(const svc::MutationResult& r) {
  std::string out;
  if (r.ConfigChanged) {
    out += fmt::format("{} {} agent {} in {}\n", r.Action, r.Runtime, r.Agent, r.ConfigPath);
  } else {
    out += fmt::format("{} {} agent {}: {} had nothing to change\n", r.Action, r.Runtime, r.Agent,
                       r.ConfigPath);
  }
  for (const std::string& p : r.Applied) out += fmt::format("updated {}\n", p);
  if (!r.Agents.empty()) out += StatusTable(r.Agents);
  return out;
}

std::string ApplyText(const svc::ApplyResult& r) {
  std::string out;
  if (r.Applied.empty()) out += "Every installed agent file already carries its configured model.\n";
  for (const std::string& p : r.Applied) out += fmt::format("updated {}\n", p);
  for (const std::string& p : r.BackupPaths) out += fmt::format("backup {}\n", p);
  return out;
}

json::Value WithAgentsList(json::Value v) {
  if (v.is_object()) {
    json::Value* agents = v.as_object().Find("agents");
    if (agents == nullptr || agents->is_null()) v.as_object().Set("agents", json::Value::MakeArray());
  }
  return v;
}

std::unique_ptr<ModelVM> MutationVM(svc::MutationResult r) {
  auto vm = std::make_unique<ModelVM>();
  vm->kind = "agents.model." + r.Action;
  vm->data = WithAgentsList(svc::ToJSON(r));
  vm->warnings = r.Warnings;
  auto shared = std::make_shared<svc::MutationResult>(std::move(r));
  vm->text = [shared] { return MutationText(*shared); };
  return vm;
}

std::unique_ptr<ModelVM> ApplyVM(svc::ApplyResult r) {
  auto vm = std::make_unique<ModelVM>();
  vm->kind = "agents.model.apply";
  vm->data = WithAgentsList(svc::ToJSON(r));
  vm->warnings = r.Warnings;
  auto shared = std::make_shared<svc::ApplyResult>(std::move(r));
  vm->text = [shared] { return ApplyText(*shared); };
  return vm;
}

using MutationCall = std::function<Error(const svc::Service&, cmdtree::Command&,
                                         const std::string& runtime, const std::string& agent,
                                         const std::string& scope, svc::MutationResult*)>;

struct MutationSpec {
  std::string action, use, short_text, details;
  std::vector<std::string> examples;
  std::vector<help::ExitCode> extra_exits;
  std::function<void(cmdtree::Command&)> extra_flags;
  MutationCall call;
};

std::unique_ptr<cmdtree::Command> ConfigMutationCmd(MutationSpec spec) {
  auto cmd = std::make_unique<cmdtree::Command>(spec.use, spec.short_text);
  const std::string kind = "agents.model." + spec.action;
  cmd->Args = cmdtree::ExactArgs(1);
  ConfigureModelHelp(
      *cmd, spec.details, spec.examples,
      "Backs up then rewrites the selected scope's config.yaml when it exists, then rewrites the "
      "model fields of every installed file of the agent whose model Zolvane still owns. A file "
      "whose model was edited in the runtime is left alone and reported.",
      MutationExitCodes(spec.extra_exits), WriteContract(kind, false));
  flags::RegisterUniversal(*cmd);
  AddRuntimeFlag(*cmd, true);
  AddProjectFlag(*cmd);
  cmd->Flags().String("scope", "", "user",
                      "which config to write: user (the Zolvane home) or project "
                      "(.zolvane/config.yaml in the project)");
  if (spec.extra_flags) spec.extra_flags(*cmd);
  MutationCall call = spec.call;
  cmd->Run = [call](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    return ModelRun(c, args,
                    [&](cmdtree::Command& c, const std::vector<std::string>& args,
                        const flags::UniversalFlags&, std::unique_ptr<ModelVM>* vm) -> Error {
                      const std::string scope = Flag(c, "scope");
                      ZV_TRY_STATUS(ValidateModelScope(scope));
                      ZV_ASSIGN_OR_RETURN(Resolved r, ServiceForWrite(Flag(c, "project"), scope));
                      const std::string runtime = Flag(c, "runtime");
                      svc::MutationResult res;
                      std::vector<std::string> lock_warnings;
                      std::function<Error(svc::MutationResult*)> one =
                          [&](svc::MutationResult* out) {
                            return call(r.service, c, runtime, args[0], scope, out);
                          };
                      ZV_TRY_STATUS(UnderLifecycleLock<svc::MutationResult>(
                          c, r.service, one, &res, &lock_warnings));
                      res.Warnings = Joined(lock_warnings, res.Warnings);
                      *vm = MutationVM(std::move(res));
                      return Error();
                    });
  };
  return cmd;
}

// A failure after files were written: the result so far and what was written.
Error PartialApply(const Error& err, svc::ApplyResult& res, std::unique_ptr<ModelVM>* vm) {
  if (res.Applied.empty() && res.BackupPaths.empty()) return err;
  std::vector<std::string> parts;
  if (!res.Applied.empty()) parts.push_back("already updated " + strutil::Join(res.Applied, ", "));
  if (!res.BackupPaths.empty())
    parts.push_back("backups taken: " + strutil::Join(res.BackupPaths, ", "));
  *vm = ApplyVM(res);
  return Errorf("{} ({})", err, strutil::Join(parts, "; "));
}

Error ApplyBody(cmdtree::Command& c, const std::vector<std::string>& args,
                const flags::UniversalFlags& uf, std::unique_ptr<ModelVM>* vm) {
  ZV_ASSIGN_OR_RETURN(Resolved r, ServiceAndScope(Flag(c, "project")));
  const std::string runtime = Flag(c, "runtime");
  const std::string agent = args.empty() ? "" : args[0];
  bool yes = uf.Yes;
  std::optional<std::vector<std::string>> confirmed;
  auto attempt = [&](svc::ApplyResult* res) -> Error {
    std::vector<std::string> lock_warnings;
    std::function<Error(svc::ApplyResult*)> one = [&](svc::ApplyResult* out) {
      return r.service.Apply(runtime, agent, yes, confirmed, out);
    };
    Error err = UnderLifecycleLock<svc::ApplyResult>(c, r.service, one, res, &lock_warnings);
    res->Warnings = Joined(lock_warnings, res->Warnings);
    return err;
  };
  svc::ApplyResult res;
  Error err = attempt(&res);
  if (err && errors::Is(err, svc::ErrNeedsConfirmation())) {
    if (uf.Yes || uf.NoInteractive || !ModelTerminalTest()()) {
      *vm = ApplyVM(res);
      return ModelError(
          3, "conflict",
          Errorf("{}; nothing was written. Pass --yes to replace them (each file is backed up "
                 "first), or run `zv agents model adopt` to keep them",
                 err));
    }
    // The lock is not held while the user decides.
    auto agreed = ConfirmReplace(ModelAnswerInput()(), c.ErrOrStderr(), res.NeedConfirm);
    if (!agreed.ok()) return Errorf("read confirmation: {}", agreed.error());
    if (!*agreed)
      return ModelError(3, "conflict", Error::New("cancelled; nothing was written"));
    yes = true;
    confirmed.emplace();
    for (const svc::AgentStatus& s : res.NeedConfirm) confirmed->push_back(s.Path);
    res = svc::ApplyResult{};
    err = attempt(&res);
    if (err && errors::Is(err, svc::ErrNeedsConfirmation())) {
      *vm = ApplyVM(res);
      return ModelError(3, "conflict",
                        Errorf("{}; nothing was written. Run the command again to review the "
                               "current files",
                               err));
    }
  }
  if (err) return PartialApply(err, res, vm);
  *vm = ApplyVM(std::move(res));
  return Error();
}

std::unique_ptr<cmdtree::Command> ApplyCmd() {
  auto cmd = std::make_unique<cmdtree::Command>(
      "apply [agent]", "Write the configured model into installed agent files");
  cmd->Args = cmdtree::MaximumNArgs(1);
  ConfigureModelHelp(
      *cmd,
      "Write the model config resolves to into every pending agent file. A file whose model was "
      "edited in the runtime (drift) is replaced only with confirmation: --yes, or an answer on a "
      "terminal. Without confirmation nothing is written.",
      {"zv agents model apply", "zv agents model apply strategist --runtime codex --yes"},
      "Rewrites the model fields of pending agent files; with confirmation, backs up and rewrites "
      "drifted ones.",
      {{0, "success"},
       {1, "command failure"},
       {2, kExit2},
       {3, "drifted files need confirmation and none was given; with --json the result names "
           "them under need_confirmation"},
       {4, kExit4}},
      WriteContract("agents.model.apply", true));
  flags::RegisterUniversal(*cmd);
  AddRuntimeFlag(*cmd, false);
  AddProjectFlag(*cmd);
  cmd->Run = [](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    return ModelRun(c, args, ApplyBody);
  };
  return cmd;
}

}  // namespace

Error ClassifyModelError(const Error& err) {
  if (!err) return err;
  if (err.Own().exit_code) return err;
  if (errors::Is(err, svc::ErrRuntimeUnmanaged()) || errors::Is(err, svc::ErrFieldNotManaged()) ||
      errors::Is(err, svc::ErrInvalidRequest()))
    return ModelError(2, "", err);
  if (errors::Is(err, svc::ErrAgentNotInstalled())) return ModelError(5, "", err);
  if (errors::Is(err, svc::ErrNeedsConfirmation())) return ModelError(3, "conflict", err);
  if (errors::Is(err, svc::ErrAgentFileNotOwned())) return ModelError(1, "conflict", err);
  return err;
}

std::string StatusTable(const std::vector<svc::AgentStatus>& statuses) {
  if (statuses.empty())
    return "No agent models recorded yet. Install or refresh a kit to record them.\n";
  std::vector<std::vector<std::string>> rows = {
      {"RUNTIME", "AGENT", "SCOPE", "STATUS", "FILE MODEL", "DESIRED (FROM)"}};
  for (const svc::AgentStatus& s : statuses)
    rows.push_back({s.Runtime, s.Agent, s.InstallScope, s.Status,
                    s.Materialized ? FieldsText(*s.Materialized) : "-",
                    fmt::format("{} ({})", FieldsText(s.Desired), s.DesiredSource.Model)});
  // Columns as wide as their widest cell plus a gap of two; the last cell of
  // a line is not padded.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i + 1 < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

std::string ExplanationsText(const std::vector<svc::Explanation>& explanations) {
  std::string out;
  for (size_t i = 0; i < explanations.size(); ++i) {
    const svc::Explanation& e = explanations[i];
    const svc::AgentStatus& s = e.Status;
    if (i > 0) out += "\n";
    out += fmt::format("{} agent {} ({} install, kit {})\n  file: {}\n", s.Runtime, s.Agent,
                       s.InstallScope, s.Kit, s.Path);
    out += fmt::format("  status: {}; file carries {}, config resolves to {}\n", s.Status,
                       s.Materialized ? FieldsText(*s.Materialized) : "-", FieldsText(s.Desired));
    for (const svc::ExplainLayer& l : e.Layers)
      out += fmt::format("  {} {:<14} {}{}\n", l.Used ? "*" : " ", l.Layer,
                         l.Set ? FieldsText(l.Value) : "(unset)",
                         l.Key.empty() ? "" : "  [" + l.Key + "]");
    for (const std::string& n : e.Notes) out += fmt::format("  note: {}\n", n);
  }
  return out;
}

Result<bool> ConfirmReplace(std::istream& in, io::Writer& err,
                            const std::vector<svc::AgentStatus>& drifted) {
  std::string q = "These agent files carry a model edited in the runtime:\n";
  for (const svc::AgentStatus& s : drifted)
    q += fmt::format("  {}: {} -> {}\n", s.Path,
                     s.Materialized ? FieldsText(*s.Materialized) : "-", FieldsText(s.Desired));
  q += "Replace them (each is backed up first)? [y/N]: ";
  ZV_TRY_STATUS(err.Write(q));
  std::string line;
  std::getline(in, line);
  if (in.bad()) return Error::New("reading the answer failed");
  const std::string answer = strutil::ToLower(strutil::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

std::unique_ptr<cmdtree::Command> NewModelCmd() {
  auto cmd = std::make_unique<cmdtree::Command>(
      "model", "Show and change the model each installed agent runs on");
  help::HelpSpec hs;
  hs.Details =
      "Report each installed agent's model layer by layer (kit default, adapter default, user and "
      "project config, the runtime file) and change it through config. A model edited directly "
      "in a runtime agent file is kept across refreshes and reported as drift until it is adopted "
      "or replaced.";
  hs.Examples = {"zv agents model list",
                 "zv agents model set strategist --runtime codex --model gpt-5.5 --effort high",
                 "zv agents model explain strategist --runtime claude-code",
                 "zv agents model apply --runtime cursor --yes"};
  help::ConfigureHelp(cmd.get(), std::move(hs));
  flags::RegisterUniversal(*cmd);

  cmd->AddCommand(ReadCmd(
      "list", "list", "List installed agents with their model and status",
      "List every agent Zolvane installed globally or in the project, with the model its file "
      "carries, the model config resolves to, and their status: in-sync, pending (config "
      "changed; the next refresh or apply updates the file), drift (the runtime file was edited; "
      "refreshes keep it), or not-materialized.",
      {"zv agents model list", "zv agents model list --runtime codex --json"},
      "Read-only. Reads Zolvane's agent model records, config, and the installed agent files.",
      false));
  cmd->AddCommand(ReadCmd(
      "get", "get <agent>", "Show one agent's model layer by layer",
      "Show the kit default, adapter default, user and project overrides, Zolvane's recorded "
      "choice, and the model the runtime file carries for each installed file of one agent.",
      {"zv agents model get strategist --runtime codex",
       "zv agents model get reviewer --runtime cursor --json"},
      "Read-only.", true));
  cmd->AddCommand(ReadCmd(
      "explain", "explain <agent>", "Explain which config layer decides an agent's model",
      "Walk the precedence chain (project agent, user agent, project tier, user tier, adapter "
      "default) for each installed file of one agent, mark the layer that decides it, and say "
      "what to do about a pending or drifted file. A global install never reads project config.",
      {"zv agents model explain strategist --runtime claude-code",
       "zv agents model explain reviewer --runtime cursor --json"},
      "Read-only.", true));

  MutationSpec set;
  set.action = "set";
  set.use = "set <agent>";
  set.short_text = "Pin an agent's model or reasoning effort in config";
  set.details =
      "Write agent_models.<runtime>.agents.<agent>.model (and, for Codex and OMP, "
      "reasoning_effort) to the selected config scope, then apply it to the agent's installed "
      "files. A project value outranks a user value for project installs; global installs read "
      "user config only. OMP also takes an @role alias; a capability-gated runtime is rejected "
      "with the missing capability named.";
  set.examples = {"zv agents model set strategist --runtime claude-code --model opus",
                  "zv agents model set strategist --runtime codex --model gpt-5.5 --effort high "
                  "--scope project",
                  "zv agents model set planner --runtime omp --model @plan",
                  "zv agents model set debugger --runtime pi --model anthropic/claude-sonnet-4-5"};
  set.extra_flags = [](cmdtree::Command& c) {
    c.Flags().String("model", "", "",
                     "runtime model ID (an @role alias on omp), or inherit to use the parent "
                     "session's model");
    c.Flags().String("effort", "", "",
                     "reasoning effort (codex and omp), one lowercase word such as low, medium, "
                     "or high");
  };
  set.call = [](const svc::Service& s, cmdtree::Command& c, const std::string& runtime,
                const std::string& agent, const std::string& scope, svc::MutationResult* out) {
    std::optional<std::string> model, effort;
    if (c.Flags().Changed("model")) model = Flag(c, "model");
    if (c.Flags().Changed("effort")) effort = Flag(c, "effort");
    return s.Set(runtime, agent, scope, model, effort, out);
  };
  cmd->AddCommand(ConfigMutationCmd(std::move(set)));

  MutationSpec inherit;
  inherit.action = "inherit";
  inherit.use = "inherit <agent>";
  inherit.short_text = "Make an agent run on the parent session's model";
  inherit.details =
      "Set the agent's model to inherit in the selected config scope and remove its pinned "
      "reasoning effort. Codex, OMP, and Pi omit the model line; the other runtimes write model: "
      "inherit.";
  inherit.examples = {"zv agents model inherit reviewer --runtime cursor",
                      "zv agents model inherit strategist --runtime codex --scope project"};
  inherit.call = [](const svc::Service& s, cmdtree::Command&, const std::string& runtime,
                    const std::string& agent, const std::string& scope, svc::MutationResult* out) {
    return s.Inherit(runtime, agent, scope, out);
  };
  cmd->AddCommand(ConfigMutationCmd(std::move(inherit)));

  MutationSpec reset;
  reset.action = "reset";
  reset.use = "reset <agent>";
  reset.short_text = "Remove an agent's override from one config scope";
  reset.details =
      "Delete the agent's model and reasoning effort from the selected config scope so the next "
      "layer (the other scope, a tier mapping, or the adapter default) decides.";
  reset.examples = {"zv agents model reset strategist --runtime codex --scope project",
                    "zv agents model reset reviewer --runtime cursor --json"};
  reset.call = [](const svc::Service& s, cmdtree::Command&, const std::string& runtime,
                  const std::string& agent, const std::string& scope, svc::MutationResult* out) {
    return s.Reset(runtime, agent, scope, out);
  };
  cmd->AddCommand(ConfigMutationCmd(std::move(reset)));

  MutationSpec adopt;
  adopt.action = "adopt";
  adopt.use = "adopt <agent>";
  adopt.short_text = "Keep a model edited in the runtime by recording it in config";
  adopt.details =
      "Write the model the agent's runtime file carries now into the selected config scope and "
      "record it as Zolvane's choice, so refreshes stop reporting that file as drift.";
  adopt.examples = {"zv agents model adopt strategist --runtime codex",
                    "zv agents model adopt reviewer --runtime claude-code --scope project"};
  adopt.extra_exits = {{5, "adopt only: no readable installed file of the agent"}};
  adopt.call = [](const svc::Service& s, cmdtree::Command&, const std::string& runtime,
                  const std::string& agent, const std::string& scope, svc::MutationResult* out) {
    return s.Adopt(runtime, agent, scope, out);
  };
  cmd->AddCommand(ConfigMutationCmd(std::move(adopt)));

  cmd->AddCommand(ApplyCmd());
  return cmd;
}

}  // namespace zv::agentscmd
