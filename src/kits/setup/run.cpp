// The scripted setup run: answers in, one saved config.yaml out, then the
// adapters' own configuration files.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "kits/setup/setup.h"
#include "platform/fsutil/file.h"
#include "platform/yamlx/yamlx.h"

namespace zv::setup {

namespace {

// A scalar's text as the answer means it: YAML booleans in their canonical
// spelling (True, yes-less core schema) and nulls as empty text.
std::string AnswerText(const yamlx::Node& n) {
  // Null becomes empty text, which RunSetup treats as no answer. Booleans are normalised so that
  // True in the file arrives as "true".
  if (n.IsNull()) return {};
  if (n.IsBool()) return n.AsBool().value_or(false) ? "true" : "false";
  return n.text();
}

}  // namespace

// Both failures are usage errors with code 2, found before any file is read.
Error ValidateSetupParams(const SetupParams& p) {
  if (p.ConfigPath.empty()) return ExitErr(2, Error::New("setup: config path is required"));
  if (!p.Step.empty() && !config::StepByID(p.Step))
    return ExitErr(2, Errorf("setup: unknown step ID {}; valid IDs: {}", strutil::Quote(p.Step),
                             config::AllStepIDs()));
  return {};
}

Result<Answers> LoadConfigFileAnswers(const std::string& path) {
  Result<std::string> text = fsutil::ReadFile(path);
  if (!text.ok()) return Errorf("setup: read --config file {}: {}", path, text.error());
  // What is wrong inside the answers file the user can put right alone, so
  // a file that does not read as answers is not one to report to us.
  Result<yamlx::Document> doc = yamlx::Parse(*text, {.max_bytes = config::kMaxConfigBytes});
  if (!doc.ok())
    return Errorf("setup: parse --config file {}: {}", path, doc.error()).WithUserFixable();
  Answers out;
  // An empty document is valid and simply gives no answers, so the run goes on with the current
  // values and defaults.
  if (!doc->root || doc->root->IsNull()) return out;
  if (!doc->root->IsMapping())
    return Errorf("setup: parse --config file {}: {}", path,
                  Error::New("the document is not a mapping of step IDs to values"))
        .WithUserFixable();
  for (const yamlx::Pair& pair : doc->root->pairs()) {
    // Checked before the ID is looked up, so a list or mapping rejects the whole file even under a
    // key that is not a step. A key that is not a scalar is shown as "?".
    if (!pair.key.IsScalar() || !pair.value.IsScalar())
      return Errorf("setup: parse --config file {}: {}", path,
                    Errorf("the value of {} is not a scalar",
                           strutil::Quote(pair.key.IsScalar() ? pair.key.text() : "?")))
          .WithUserFixable();
    // Keys that name no step are skipped without an error.
    if (!config::StepByID(pair.key.text())) continue;
    out[pair.key.text()] = AnswerText(pair.value);
  }
  return out;
}

Error CrossValidate(const Answers& answers, const config::Config& cfg) {
  // An empty default provider counts as anthropic.
  bool anthropic = cfg.Provider.Default.empty() || cfg.Provider.Default == "anthropic";
  // Expects cfg with the answers already applied. The empty key is an error only if the answers
  // contain an anthropic_api_key entry, even an empty one; a basic run that never asked for the
  // key passes.
  if (anthropic && strutil::TrimSpace(cfg.Keys.Anthropic).empty() &&
      answers.count("anthropic_api_key"))
    return Error::New(
        "setup: default_provider is \"anthropic\" but anthropic_api_key is empty; provide "
        "ZV_ANTHROPIC_KEY or set anthropic_api_key in --config file");
  return {};
}

Result<SetupResult> RunSetup(const SetupParams& p) {
  if (Error e = ValidateSetupParams(p)) return e;
  Result<config::Config> loaded = config::LoadConfig(p.ConfigPath);
  if (!loaded.ok()) return ExitErr(1, Errorf("setup: load config: {}", loaded.error()));
  config::Config cfg = std::move(*loaded);

  // Answers given directly override those from the file: with default_kit a in the file and b in
  // Given, b is used.
  Answers answers = p.Given;
  if (!p.AnswersFile.empty()) {
    Result<Answers> file = LoadConfigFileAnswers(p.AnswersFile);
    if (!file.ok()) return ExitErr(1, file.error());
    answers = std::move(*file);
    for (const auto& [k, v] : p.Given) answers[k] = v;
  }
  // Taken before the loop overwrites the list, since the comparison for disabled adapters below
  // needs the old value.
  const std::string previous = cfg.Adapters.Enabled;

  SetupResult result;
  for (const config::Step& step : StepsToProcess(p.Step, p.Basic)) {
    std::string value;
    // The first non-empty source wins: the answer, then the loaded configuration, then the step's
    // default. An empty answer therefore does not clear a configured value.
    if (auto it = answers.find(step.ID); it != answers.end() && !it->second.empty())
      value = it->second;
    else
      value = config::GetStepValue(cfg, step);
    if (value.empty()) value = step.DefaultValue;
    // Runs on the final value, so a configured value or a default is checked as strictly as an
    // answer, and before the test for required fields.
    if (step.Validator) {
      std::string msg = step.Validator(value);
      if (!msg.empty()) return ExitErr(2, Errorf("setup: step {}: {}", step.ID, msg));
    }
    if (step.Required && strutil::TrimSpace(value).empty())
      return ExitErr(2, Errorf("setup: required field {} is empty; provide it via --config file "
                               "or environment variable",
                               strutil::Quote(step.ID)));
    // Changes only the configuration in memory. A step that fails later returns before the save,
    // so the file never holds half of the answers.
    if (Error e = config::ApplyStepValue(cfg, step.ID, value)) return ExitErr(1, e);
    result.StepsApplied.push_back(step.ID);
  }
  // Has to wait for the end of the loop, because the provider and its key come from different
  // steps.
  if (Error e = CrossValidate(answers, cfg)) return ExitErr(2, e);
  // Under the file's lock, as every other writer of it: the lock is what
  // tells a killed writer's temporary file from a live one's.
  if (Error e = config::WithConfigLock(p.ConfigPath,
                                       [&] { return config::SaveConfig(p.ConfigPath, cfg); }))
    return ExitErr(1, e);

  std::vector<std::string> disabled = DisabledAdapters(previous, cfg.Adapters.Enabled);
  // The result of the write is dropped on purpose: the configuration is already saved, and a
  // failing warning stream must not turn that into an error.
  if (!disabled.empty() && p.Warnings)
    (void)p.Warnings->Write(DisabledAdaptersWarning(previous, disabled));

  // A basic run leaves the adapters' own files alone unless the named step is one of the advanced
  // ones, such as codex_provider. An error here comes after the save, so config.yaml keeps its new
  // content.
  if (!p.Basic || IsAdvancedAdapterStep(p.Step)) {
    io::Writer& warnings = p.Warnings ? *p.Warnings : io::Discard();
    Result<std::vector<std::string>> written =
        ApplySetupAdapterWrites(p.Step, warnings, p.Flags, cfg);
    if (!written.ok()) return ExitErr(1, written.error());
  }

  result.ConfigPath = p.ConfigPath;
  result.Partial = !p.Step.empty();
  result.Auth = p.Auth;
  // Filled only when an adapter was dropped, so ToJSON leaves these keys out of an ordinary
  // result.
  if (!disabled.empty()) {
    result.PreviousAdapters = previous;
    result.DisabledAdapters = disabled;
    result.RestoreCommand = RestoreAdaptersCommand(RestorableAdapters(previous));
  }
  return result;
}

Error RunBasicSetup(const ctx::Context&, const std::string& config_path, const Answers& answers,
                    io::Writer* warnings, const flags::UniversalFlags& flags) {
  // Step and AnswersFile stay empty, which makes this a full basic run on the given answers alone.
  // The details of the result are discarded and only the error is passed on.
  SetupParams p;
  p.ConfigPath = config_path;
  p.Given = answers;
  p.Basic = true;
  p.Warnings = warnings;
  p.Flags = flags;
  Result<SetupResult> r = RunSetup(p);
  return r.ok() ? Error() : r.error();
}

}  // namespace zv::setup
