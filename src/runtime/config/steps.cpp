/*
 * Defines the ordered setup questions and maps each answer to its place in Config and back.
 * AllSteps builds the questions from the adapter ids it is given; ProductKitIDs feeds it those of
 * the source installed at run time. Field links step ids to string settings for both
 * ApplyStepValue and GetStepValue, which handle the boolean telemetry step themselves. A validator
 * returns an empty string to accept an answer and a message to refuse it.
 */
#include "runtime/config/steps.h"

#include <fmt/format.h>

#include <mutex>

#include "base/strutil/strutil.h"

namespace zv::config {

namespace {

std::string KeyValidator(const std::string& answer, bool allow_empty) {
  std::string_view t = strutil::TrimSpace(answer);
  if (t.empty() && allow_empty) return {};
  // The length is taken after trimming, so " abc " is reported as 3 chars; 19 is refused and 20
  // accepted.
  size_t n = strutil::RuneCount(t);
  if (n >= 1 && n <= 19)
    return fmt::format("API key looks too short ({} chars); typical keys are 40+ chars", n);
  return {};
}

std::string EnvVarValidator(const std::string& answer) {
  if (answer.empty()) return {};
  // Only digits need this extra test, as the loop below refuses other bad characters in any
  // position: "2KEY" fails here, "MY-KEY" fails there on "-".
  if (answer[0] >= '0' && answer[0] <= '9')
    return fmt::format("env var name {} must start with a letter or underscore",
                       strutil::Quote(answer));
  for (char c : answer) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok)
      return fmt::format("env var name {} contains invalid character {}", strutil::Quote(answer),
                         strutil::Quote(std::string(1, c)));
  }
  return {};
}

std::mutex& SourceMutex() {
  // Function-local statics are built on first use, so a source can be set even while other files'
  // globals are still being initialised.
  static std::mutex m;
  return m;
}
std::function<std::vector<std::string>()>& Source() {
  static std::function<std::vector<std::string>()> s;
  return s;
}

// The field of each step.
std::string* Field(Config& cfg, std::string_view id) {
  // The pointer leads into cfg and lives no longer than it does. Null means an unknown id or
  // telemetry, which is not a string; a new string step needs a line here, or ApplyStepValue
  // refuses it.
  if (id == "enabled_adapters") return &cfg.Adapters.Enabled;
  if (id == "anthropic_api_key") return &cfg.Keys.Anthropic;
  if (id == "openai_api_key") return &cfg.Keys.OpenAI;
  if (id == "default_provider") return &cfg.Provider.Default;
  if (id == "default_model") return &cfg.Provider.Model;
  if (id == "image_provider") return &cfg.Provider.Image;
  if (id == "default_kit") return &cfg.Kit.Default;
  if (id == "codex_api_key_env_var") return &cfg.Codex.APIKeyEnvVar;
  if (id == "codex_default_model") return &cfg.Codex.DefaultModel;
  if (id == "codex_provider") return &cfg.Codex.Provider;
  return nullptr;
}

std::vector<StepChoice> Choices(std::initializer_list<const char*> values) {
  std::vector<StepChoice> out;
  for (const char* v : values) out.push_back({v, v});
  return out;
}

}  // namespace

std::vector<std::string> RegisteredAdapterIDs() {
  std::lock_guard<std::mutex> g(SourceMutex());
  if (!Source()) return {};
  // The source runs with the mutex held, so it must not call this function or the setter:
  // std::mutex is not recursive.
  return Source()();
}

void SetRegisteredAdapterIDsSource(std::function<std::vector<std::string>()> source) {
  std::lock_guard<std::mutex> g(SourceMutex());
  Source() = std::move(source);
}

std::vector<Step> AllSteps(const std::vector<std::string>& adapter_ids) {
  std::vector<Step> steps;
  Step adapters{"enabled_adapters", StepKindChoice};
  adapters.Multiple = true;
  adapters.EmptyValue = "none";
  // With ids a and b the choices are "a,b", a, b and none, and "a,b" is the default. A single id
  // gets no joined entry, since that would repeat it, and without ids only none is left.
  std::string all = strutil::Join(adapter_ids, ",");
  if (adapter_ids.size() > 1) adapters.Choices.push_back({all, "all"});
  for (const std::string& id : adapter_ids) adapters.Choices.push_back({id, id});
  adapters.Choices.push_back({"none", "none"});
  adapters.DefaultValue = adapter_ids.empty() ? "none" : all;
  steps.push_back(std::move(adapters));

  Step anthropic{"anthropic_api_key", StepKindSecret};
  anthropic.Validator = [](const std::string& a) { return KeyValidator(a, false); };
  steps.push_back(std::move(anthropic));
  Step openai{"openai_api_key", StepKindSecret};
  openai.Validator = [](const std::string& a) { return KeyValidator(a, true); };
  steps.push_back(std::move(openai));

  Step provider{"default_provider", StepKindChoice, Choices({"anthropic", "openai"})};
  provider.DefaultValue = "anthropic";
  steps.push_back(std::move(provider));
  steps.push_back(Step{"default_model", StepKindInput});
  Step image{"image_provider", StepKindChoice, Choices({"none", "gemini", "openai"})};
  image.DefaultValue = "none";
  steps.push_back(std::move(image));
  Step kit{"default_kit", StepKindChoice, Choices({"torvik", "velcana", "none"})};
  kit.DefaultValue = "torvik";
  steps.push_back(std::move(kit));
  Step telemetry{"telemetry", StepKindConfirm};
  telemetry.DefaultValue = "false";
  steps.push_back(std::move(telemetry));
  Step env{"codex_api_key_env_var", StepKindInput};
  env.DefaultValue = "OPENAI_API_KEY";
  env.Validator = EnvVarValidator;
  steps.push_back(std::move(env));
  steps.push_back(Step{"codex_default_model", StepKindInput});
  Step codex{"codex_provider", StepKindChoice, Choices({"openai", "azure", "bedrock"})};
  codex.DefaultValue = "openai";
  steps.push_back(std::move(codex));
  return steps;
}

std::vector<std::string> ProductKitIDs() {
  std::vector<std::string> out;
  // Kits are read from the default_kit step, so a kit added to its choices shows up here too. The
  // adapter ids have no bearing on that step.
  for (const Step& step : AllSteps(RegisteredAdapterIDs())) {
    if (step.ID != "default_kit") continue;
    for (const StepChoice& c : step.Choices)
      if (!c.Value.empty() && c.Value != "none") out.push_back(c.Value);
  }
  if (out.empty()) out = {"torvik", "velcana"};
  return out;
}

std::vector<StepChoice> ItemChoices(const Step& step) {
  if (!step.Multiple) return step.Choices;
  std::vector<StepChoice> out;
  for (const StepChoice& c : step.Choices) {
    // Keeps single items only: from "a,b", a, b and none it returns a and b. The joined entry is
    // known by its comma, so an adapter id holding a comma would be dropped as well.
    if (c.Value == step.EmptyValue || c.Value.find(',') != std::string::npos) continue;
    out.push_back(c);
  }
  return out;
}

Error ApplyStepValue(Config& cfg, std::string_view id, const std::string& value) {
  if (id == "telemetry") {
    // Anything else, such as "True" or "1", turns telemetry off without an error.
    cfg.Telemetry.Enabled = value == "true" || value == "yes";
    return {};
  }
  std::string* f = Field(cfg, id);
  // Only the id is checked here; the step's validator is not run, so a caller that wants it
  // applied must do so before storing the value.
  if (!f) return Errorf("setup: unknown step ID {}", strutil::Quote(id));
  *f = value;
  return {};
}

std::string GetStepValue(const Config& cfg, const Step& step) {
  if (step.ID == "telemetry") return cfg.Telemetry.Enabled ? "true" : "false";
  // The cast lets Field serve reading as well; nothing is written through the pointer here.
  std::string* f = Field(const_cast<Config&>(cfg), step.ID);
  // An empty field counts as unset, so clearing a setting brings back the step's default.
  if (!f || f->empty()) return step.DefaultValue;
  return *f;
}

}  // namespace zv::config
