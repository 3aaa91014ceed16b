/*
 * Gathers the state of the preview flags and the auto-update schedule, then prints it as an
 * aligned table or as a JSON envelope. The list command calls Collect, which resolves the config
 * path and fills one Feature per flag. ListVM then passes that List to FormatTable or
 * List::ToJSON, as the renderer requires. A bad preference does not stop the listing: its message
 * travels in PrefError and comes out as a stderr warning in text mode or as a pref_error field in
 * JSON.
 */
#include "commands/featurescmd/featurescmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "state/autoupdate/schedule.h"
#include "state/autoupdate/trigger.h"
#include "state/featureflags/featureflags.h"
#include "install/skillstore/mode.h"
#include "core/vendrasource/enabled.h"

namespace zv::featurescmd {
namespace {

using cmdtree::Command;

// Starts from an "off"/"default" row and upgrades it step by step, so every early return still
// gives a complete, disabled row. A home or schedule error lands in PrefError instead of failing
// Collect.
Feature AutoUpdateRow() {
  Feature f;
  f.Name = "auto_update";
  f.Source = "default";
  f.Env = "ZV_NO_AUTO_UPDATE";
  f.Pref = "auto_update.schedule";
  f.Summary =
      "Background CLI and kit updates (default: off; ZV_NO_AUTO_UPDATE=1 turns them off, and so "
      "does CI)";
  f.Value = "off";
  // Tested before the home is resolved, so the environment beats a stored schedule and a bad
  // config raises no warning here. A CI run is reported as source "env" too.
  if (autoupdate::Disabled() || autoupdate::InCI()) {
    f.Source = "env";
    return f;
  }
  auto home = featureflags::Home();
  if (!home.ok()) {
    f.PrefError = home.error().Message();
    return f;
  }
  autoupdate::Schedule sched = autoupdate::ConfiguredSchedule(home.value());
  if (sched.Err) {
    f.PrefError = sched.Err.Message();
    return f;
  }
  // Only the source depends on Set; the value is taken either way. A schedule explicitly set to
  // "off" thus shows as off with source "pref".
  if (sched.Set) f.Source = "pref";
  f.Value = sched.Value;
  // A value other than these two leaves the row disabled but is still kept in Value for display.
  f.Enabled = f.Value == "daily" || f.Value == "weekly";
  return f;
}

// The owners' defaults of the features that do not follow the store mode:
// the execution broker is off, overlays and per-skill runtimes are on.
bool DefaultOn(const std::string& name) {
  return name == "skill_overlays" || name == "skill_runtime";
}

// Flags whose source a rollback hold can replace. Collect asks their own modules for the state, so
// DefaultOn is not consulted for them.
bool StoreBacked(const std::string& name) { return name == "skill_store" || name == "vendra"; }

class ListVM : public render::ViewModel {
 public:
  explicit ListVM(const List& l) : list_(l) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("features.list", list_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(FormatTable(list_)); }
  // The theme is ignored: pretty and plain output are the same text.
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  // A reference, not a copy: the List must outlive the view. The command keeps its result in a
  // local until Render returns.
  const List& list_;
};

std::unique_ptr<Command> NewListCmd() {
  auto cmd = std::make_unique<Command>("list", "List preview feature flags with their source and state");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    auto list = Collect();
    if (!list.ok()) return list.error();
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    // JSON mode skips the warnings because each row already carries its pref_error. In text mode
    // they go to stderr, ahead of the table, and a failed write ends the command before the table
    // is printed.
    if (!uf.JSON) {
      for (const Feature& f : list.value().Features) {
        if (f.PrefError.empty()) continue;
        if (Error err = c.ErrOrStderr().Write(
                fmt::format("warning: {} is ignored: {}\n", f.Pref, f.PrefError))) {
          return err;
        }
      }
    }
    // The table is the whole answer, so --quiet keeps it.
    uf.Quiet = false;
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    return r->Render(ListVM(list.value()));
  };
  help::HelpSpec spec;
  spec.Details =
      "List every preview feature flag: its env var, its `zv config prefs` key, whether it is on, "
      "and whether that came from the env var, the user preference, or the default. Precedence is "
      "env, then pref, then default. Store-backed defaults follow the mode `zv update --ssot` "
      "committed for the working directory's scope; skill_store also shows the global scope when "
      "it differs (`off (global on)`), the scope `zv skills kit` and global updates act on. A "
      "v3-to-v2 rollback hold overrides a preference that turns the skill store or Vendra on "
      "(source hold) until `zv update --ssot` releases it.";
  spec.Examples = {"zv features list", "zv features list --json",
                   "zv config prefs set features.skill_exec_broker true"};
  spec.Effects =
      "Read-only. Reads the environment, the user config.yaml and the committed skill store mode.";
  help::AgentContract agent;
  agent.Mutates = false;
  agent.RiskTier = "read-only";
  agent.Idempotent = true;
  agent.Network = "never";
  agent.LongRunning = false;
  agent.InputFraming = "args";
  agent.OutputFraming = "json-envelope";
  spec.Agent = agent;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace

json::Value List::ToJSON() const {
  json::Array rows;
  for (const Feature& f : Features) {
    json::Object o;
    o.Set("name", f.Name);
    o.Set("enabled", f.Enabled);
    o.Set("source", f.Source);
    o.Set("env", f.Env);
    o.Set("pref", f.Pref);
    o.Set("summary", f.Summary);
    // The value, pref_error and scopes keys are left out when there is nothing to report, so a
    // reader must test for their presence. Scopes appear even when both agree, whereas the table
    // mentions them only when they differ.
    if (!f.Value.empty()) o.Set("value", f.Value);
    if (!f.PrefError.empty()) o.Set("pref_error", f.PrefError);
    if (f.Scope) {
      json::Object s;
      s.Set("global", f.Scope->Global);
      s.Set("project", f.Scope->Project);
      o.Set("scopes", json::Value(std::move(s)));
    }
    rows.push_back(json::Value(std::move(o)));
  }
  json::Object data;
  data.Set("config_path", ConfigPath);
  data.Set("features", json::Value(std::move(rows)));
  return json::Value(std::move(data));
}

// An unresolved config path is the only error returned.
Result<List> Collect() {
  auto path = featureflags::ConfigPath();
  if (!path.ok()) return Errorf("features: resolve Zolvane home: {}", path.error());
  List list;
  list.ConfigPath = path.value();
  for (const featureflags::Flag& flag : featureflags::Flags()) {
    Feature f;
    f.Name = flag.Name;
    f.Env = flag.Env;
    f.Pref = flag.PrefKey();
    f.Summary = flag.Summary;
    // Supplies the source and, for flags without a store, the state. The separate Pref call below
    // is used only for its error text.
    featureflags::ExplicitState st = flag.Explicit();
    f.Source = st.source;
    featureflags::PrefValue pv = flag.Pref();
    if (pv.err) f.PrefError = pv.err.Message();
    // A store rollback overrides a preference that turns the store on.
    if (StoreBacked(flag.Name) && skillstore::PrefHeld(flag)) f.Source = "hold";
    if (flag.Name == "skill_store") {
      f.Enabled = skillstore::Enabled();
      // The project side reuses the state just computed; only the global side needs another query.
      // With global on and project off, the table shows "off (global on)".
      f.Scope = Scopes{skillstore::EnabledFor(true, ""), f.Enabled};
    } else if (flag.Name == "vendra") {
      f.Enabled = vendrasource::Enabled();
    } else {
      // An explicit setting wins, even an explicit off. With none, skill_runtime is on and a name
      // DefaultOn does not list is off.
      f.Enabled = st.is_explicit ? st.on : DefaultOn(flag.Name);
    }
    list.Features.push_back(std::move(f));
  }
  list.Features.push_back(AutoUpdateRow());
  return list;
}

std::string FormatTable(const List& list) {
  std::vector<std::vector<std::string>> lines = {{"FEATURE", "STATE", "SOURCE", "ENV", "PREF"}};
  for (const Feature& f : list.Features) {
    std::string state = f.Enabled ? "on" : "off";
    // Adds the value only when it says more than the state: "weekly" gives "on (weekly)", while
    // "off" stays "off".
    if (!f.Value.empty() && f.Value != state) state += " (" + f.Value + ")";
    if (f.Scope && f.Scope->Global != f.Scope->Project) {
      state += f.Scope->Global ? " (global on)" : " (global off)";
    }
    lines.push_back({f.Name, state, f.Source, f.Env, f.Pref});
  }
  // Elastic columns: each cell but the last widened to the column's widest
  // cell plus two spaces.
  std::vector<size_t> width(5, 0);
  // Measures every row, header included, before any output. Widths count bytes, and the last
  // column is skipped because it gets no padding.
  for (const auto& l : lines) {
    for (size_t i = 0; i + 1 < l.size(); ++i) width[i] = std::max(width[i], l[i].size());
  }
  std::string out;
  for (const auto& l : lines) {
    for (size_t i = 0; i < l.size(); ++i) {
      out += l[i];
      // The width is at least the cell's size, so the unsigned subtraction cannot wrap. If the
      // widest state is "on (weekly)", 11 bytes, then "off" gets 11 + 2 - 3 = 10 spaces.
      if (i + 1 < l.size()) out += std::string(width[i] + 2 - l[i].size(), ' ');
    }
    out += "\n";
  }
  out += fmt::format(
      "\nPreferences live in {}.\nChange one with `zv config prefs set features.<name> "
      "true|false` (user scope); a set env var wins for that process.\nThe auto-update schedule "
      "is set with `zv update --schedule daily|weekly|off`.\n",
      list.ConfigPath);
  return out;
}

// The group sets no Run of its own; the listing is done by the list subcommand.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("features", "Inspect preview feature flags");
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(NewListCmd());
  help::HelpSpec spec;
  spec.Details =
      "Inspect Zolvane preview feature flags. Each flag has an environment variable and a mirrored "
      "user preference (`zv config prefs set features.<name> true|false`); a set env var wins for "
      "that process.";
  spec.Examples = {"zv features list", "zv features list --json"};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::featurescmd
