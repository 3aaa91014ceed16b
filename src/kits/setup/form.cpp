// The interactive setup form: one page per step, bound to a copy of the
// configuration; its answers go through the scripted run, so validation,
// saving, warnings and adapter writes are those of a scripted run.
#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "cli/term/theme.h"
#include "cli/tui/models/wizard.h"
#include "cli/tui/tui.h"
#include "kits/setup/setup.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::setup {

namespace {

using tui::models::Field;

// The text behind a step for the form; steps without a field bind to a
// scratch text of their own.
std::string* FieldFor(config::Config& cfg, const config::Step& step,
                      std::vector<std::unique_ptr<std::string>>& scratch) {
  // A field found in cfg is edited in place. A step without one gets its own heap string, and
  // growing scratch moves only the owning pointers, so addresses captured by earlier pages stay
  // valid as long as scratch lives.
  if (std::string* f = config::StepField(cfg, step.ID)) return f;
  scratch.push_back(std::make_unique<std::string>());
  return scratch.back().get();
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

Field BuildAdapterMultiField(config::Config& cfg, const config::Step& step) {
  // The default is stored before the accessor is built, so the default adapters count as part of
  // its original list and keep their order when the selection is written back.
  if (cfg.Adapters.Enabled.empty() && !step.DefaultValue.empty())
    cfg.Adapters.Enabled = step.DefaultValue;
  AdapterListAccessor acc = NewAdapterListAccessor(cfg.Adapters);
  std::vector<tui::models::Option> options;
  std::vector<std::string> registered = RegisteredAdapterIDs();
  for (const std::string& id : registered) options.push_back({id, id});
  // Enabled ids the registry does not know are still offered, with the bare id as the value, so an
  // entry such as "foo" can be kept through the form instead of vanishing from the list.
  for (const std::string& e : acc.original)
    if (!Contains(registered, e)) options.push_back({e + " (not registered by this CLI)", e});
  // Both lambdas hold a copy of the accessor: the original order is fixed here, while its pointer
  // still leads to the one enabled string in cfg.
  return tui::models::MultiSelectField(
      step.Title, step.Rationale + " Select none to configure runtimes later.", std::move(options),
      [acc] { return acc.Get(); }, [acc](const std::vector<std::string>& v) { acc.Set(v); });
}

Field BuildField(config::Config& cfg, const config::Step& step,
                 std::vector<std::unique_ptr<std::string>>& scratch) {
  if (step.Kind == config::StepKindBool) {
    // Telemetry is the one boolean bound to the configuration here; for another id the getter
    // answers false and the setter changes nothing.
    const bool telemetry = step.ID == "telemetry";
    // The lambdas hold cfg by reference, so the configuration passed in must outlive the field.
    return tui::models::ConfirmField(
        step.Title, step.Rationale, "Yes, opt in", "No, continue",
        [&cfg, telemetry] { return telemetry && cfg.Telemetry.Enabled; },
        [&cfg, telemetry](bool v) {
          if (telemetry) cfg.Telemetry.Enabled = v;
        });
  }
  // Has to come before the general choice branch below, which would bind the comma-separated list
  // as one single value.
  if (step.Kind == config::StepKindChoice && step.ID == "enabled_adapters")
    return BuildAdapterMultiField(cfg, step);
  std::string* field = FieldFor(cfg, step, scratch);
  // A value already configured wins over the default. The default goes into the bound string
  // itself, so a page the user leaves untouched still yields it as the answer.
  if (field->empty() && !step.DefaultValue.empty()) *field = step.DefaultValue;
  if (step.Kind == config::StepKindChoice) {
    std::vector<tui::models::Option> options;
    for (const config::StepChoice& c : step.Choices) options.push_back({c.Label, c.Value});
    return tui::models::SelectField(
        step.Title, step.Rationale, std::move(options), [field] { return *field; },
        [field](const std::string& v) { *field = v; });
  }
  std::function<std::string(const std::string&)> validate;
  if (step.Validator) validate = step.Validator;
  return tui::models::TextField(
      step.Title, step.Rationale, [field] { return *field; },
      [field](const std::string& v) { *field = v; }, step.Kind == config::StepKindSecret,
      std::move(validate));
}

// The form theme: the plain one without colour, else the stock one in the
// output theme's background.
tui::models::WizardTheme NewSetupFormTheme(const term::Theme& theme) {
  return tui::models::StockWizardTheme(theme.Caps);
}

}  // namespace

// Parses the bound string anew on each call, so it reflects the last Set. "none" is the stored
// form of an empty selection and is not handed out as an adapter.
std::vector<std::string> AdapterListAccessor::Get() const {
  std::vector<std::string> out;
  for (const std::string& e : AdapterListFromCSV(*enabled))
    if (e != "none" && !Contains(out, e)) out.push_back(e);
  return out;
}

// Keeps the configured order first and appends new picks in selection order: original b,a with
// selected a,c,b is stored as "b,a,c". An empty selection is stored as "none", because an empty
// string would count as unset and bring the default back in BuildAdapterMultiField and RunSetup.
void AdapterListAccessor::Set(const std::vector<std::string>& selected) const {
  std::vector<std::string> kept;
  for (const std::string& e : original)
    if (Contains(selected, e) && !Contains(kept, e)) kept.push_back(e);
  for (const std::string& e : selected)
    if (!Contains(kept, e)) kept.push_back(e);
  *enabled = kept.empty() ? "none" : strutil::Join(kept, ",");
}

// The result points into adapters, which must outlive it and its copies. The original list is a
// snapshot that later calls of Set do not update.
AdapterListAccessor NewAdapterListAccessor(config::AdaptersConfig& adapters) {
  AdapterListAccessor acc;
  acc.enabled = &adapters.Enabled;
  for (const std::string& e : AdapterListFromCSV(adapters.Enabled))
    if (e != "none" && !Contains(acc.original, e)) acc.original.push_back(e);
  return acc;
}

namespace {

// The targets setup's guidance names, in the table's order.
std::vector<std::string> SuggestedSetupTargets() {
  std::vector<std::string> out;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table())
    if (d.setup_suggested) out.emplace_back(d.id);
  return out;
}

// "<claude-code|codex|cursor>": the placeholder for any of them.
std::string SuggestedSetupTargetPlaceholder() {
  return "<" + strutil::Join(SuggestedSetupTargets(), "|") + ">";
}

}  // namespace

// The order of the enabled list decides: the first entry that is also a suggested target wins,
// compared exactly after trimming. An empty list, "none" or a list without a suggested target
// gives the placeholder, which the user has to replace by hand.
std::string PreferredSetupTarget(const std::string& enabled) {
  const std::vector<std::string> suggested = SuggestedSetupTargets();
  for (const std::string& part : strutil::Split(enabled, ",")) {
    std::string e(strutil::TrimSpace(part));
    if (Contains(suggested, e)) return e;
  }
  return SuggestedSetupTargetPlaceholder();
}

Error WriteSetupCompletionGuidance(io::Writer& w, const config::Config& cfg) {
  if (Error e = w.Write("[i] Setup did not install or change kit content.\n")) return e;
  std::string kit(strutil::TrimSpace(cfg.Kit.Default));
  // These two kit names get a command that is complete once the target is known. Another name, or
  // an empty one, falls through to the general hint, which does not look at the enabled adapters.
  if (kit == "torvik" || kit == "velcana")
    return w.Write(fmt::format(
        "[i] To install {}: `zv kit init {} --target {}` (add `--global` for a user-wide "
        "install).\n",
        kit, kit, PreferredSetupTarget(cfg.Adapters.Enabled)));
  return w.Write(fmt::format(
      "[i] To install a kit later: `zv kit init <kit> --target {}` (add `--global` for a "
      "user-wide install).\n",
      SuggestedSetupTargetPlaceholder()));
}

Result<config::Config> RunSetupForm(const ctx::Context& ctx, const std::string& step, bool basic,
                                    const config::Config& cfg) {
  std::vector<config::Step> steps = StepsToProcess(step, basic);
  // An unknown step ID also ends up here and returns cfg unchanged without opening the form;
  // RunTUI then gets the error from the validation in RunSetup.
  if (steps.empty()) return cfg;
  // The fields bind to this copy, which lives on the heap so the bindings
  // stay valid while the form model is copied around.
  auto copy = std::make_shared<config::Config>(cfg);
  // Declared before the fields and the form, so it is destroyed after them and their string
  // pointers do not dangle.
  std::vector<std::unique_ptr<std::string>> scratch;
  std::vector<Field> fields;
  // Building a page may already write defaults into the copy; the caller's cfg stays as it was.
  for (const config::Step& s : steps) fields.push_back(BuildField(*copy, s, scratch));
  tui::models::WizardModel form(std::move(fields), NewSetupFormTheme(term::DefaultTheme()), ctx);
  tui::Final<tui::models::WizardModel> r = tui::Run(form, {tui::WithAltScreen()});
  // The run's own error goes first, so RunTUI can still recognise a cancel in it. A form that
  // ended without being completed is an error too, which keeps half-filled answers from being
  // returned.
  if (r.Err) return r.Err;
  if (!r.Model.Done()) return Error::New("form ended without an answer");
  return *copy;
}

Error RunTUI(const ctx::Context& ctx, const std::string& config_path, const std::string& step,
             bool basic, io::Writer& out, const config::Config& cfg, const SetupAuthSummary& auth,
             io::Writer* warnings, const flags::UniversalFlags& flags) {
  // Checked before anything is written to out, so a run without a console fails with code 2 and no
  // partial output.
  if (!IsTUIAvailable())
    return ExitErr(2, Error::New("setup: not a TTY; use --no-interactive --config <file>"));
  if (Error e = WriteSetupAuthSummary(out, auth, "[i]"))
    return ExitErr(1, Errorf("setup: write auth summary: {}", e));
  Result<config::Config> filled = RunSetupForm(ctx, step, basic, cfg);
  if (!filled.ok()) {
    // A cancel becomes code 3 with the one cancel error, whatever form it arrived in. RunSetup has
    // not been called yet, so the configuration file is untouched.
    if (IsUserCancel(filled.error())) return ExitErr(3, tui::ErrCancelled());
    return ExitErr(1, Errorf("setup: tui: {}", filled.error()));
  }
  Answers answers;
  // Uses the same step list as the form and reads each answer back as text, so RunSetup validates
  // what the pages left in the copy.
  for (const config::Step& s : StepsToProcess(step, basic))
    answers[s.ID] = config::GetStepValue(*filled, s);

  SetupParams p;
  p.ConfigPath = config_path;
  p.Given = std::move(answers);
  p.Step = step;
  p.Basic = basic;
  p.Auth = auth;
  p.Warnings = warnings;
  p.Flags = flags;
  Result<SetupResult> result = RunSetup(p);
  if (!result.ok()) {
    if (IsUserCancel(result.error())) return ExitErr(3, tui::ErrCancelled());
    // An error that already carries a code is passed on as it is; wrapping it would turn the 2 of
    // a failed validation into a 1.
    if (CommandErrorCode(result.error())) return result.error();
    return ExitErr(1, result.error());
  }
  // The file is already saved at this point, so an error from here on concerns the output and does
  // not undo the configuration.
  if (Error e = out.Write(fmt::format("[OK] Configuration saved to {}\n", result->ConfigPath)))
    return ExitErr(1, Errorf("setup: write result: {}", e));
  // Changing one named step is not a first-run setup, so the kit hint is left out.
  if (step.empty()) {
    if (Error e = WriteSetupCompletionGuidance(out, *filled))
      return ExitErr(1, Errorf("setup: write completion guidance: {}", e));
  }
  return {};
}

Error RunBasicTUI(const ctx::Context& ctx, const std::string& config_path, io::Writer& out,
                  io::Writer* warnings, const config::Config& cfg,
                  const flags::UniversalFlags& flags) {
  SetupAuthSummary auth = DetectSetupAuth(ctx);
  return RunTUI(ctx, config_path, "", true, out, cfg, auth, warnings, flags);
}

}  // namespace zv::setup
