/*
 * Builds the table of setup questions and moves their answers into and out of a Config. The table
 * is made afresh on each call of AllSteps from a list of adapter IDs; the basic subset, the lookup
 * by ID and the list of kits are all picked from it. Without an explicit list, the IDs come from a
 * source function kept behind a mutex, which has to be set before any adapter can be offered. The
 * step ID is the link to the record: StepField maps it to a string field, and only telemetry, a
 * bool, is handled apart.
 */
#include "state/config/steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/strutil/strutil.h"

namespace zv::config {

namespace {

// Guards Source(). Both are function-local statics, so they are constructed on first use, even
// when that happens during the start-up of another source file.
std::mutex& SourceMutex() {
  static std::mutex m;
  return m;
}
std::function<std::vector<std::string>()>& Source() {
  static std::function<std::vector<std::string>()> s;
  return s;
}

// The first row selects everything and appears only for two or more IDs. For a and b the values
// are "a,b", "a", "b", "none"; for a alone they are "a", "none".
std::vector<StepChoice> AdapterChoices(const std::vector<std::string>& ids) {
  std::vector<StepChoice> out;
  if (ids.size() > 1) {
    std::string all = strutil::Join(ids, ",");
    out.push_back({all, all + " (all available - recommended)"});
  }
  for (const std::string& id : ids) out.push_back({id, id});
  out.push_back({"none", "none (configure runtimes later)"});
  return out;
}

// Fills the fields that every step has. Choices, validator and the Multiple and Required flags
// stay at their defaults until the caller sets them.
Step Row(const char* id, const char* title, StepKind kind, const char* key, const char* def,
         const char* rationale) {
  Step s;
  s.ID = id;
  s.Title = title;
  s.Kind = kind;
  s.ConfigKey = key;
  s.DefaultValue = def;
  s.Rationale = rationale;
  return s;
}

}  // namespace

std::string_view StepKindName(StepKind kind) {
  switch (kind) {
    case StepKindSecret:
      return "secret";
    case StepKindChoice:
      return "choice";
    case StepKindBool:
      return "bool";
    case StepKindString:
      return "string";
  }
  // Reached only by a value outside the listed kinds, which is then named like a string.
  return "string";
}

// Returns the complaint, or an empty string when the answer is accepted. Surrounding space is not
// counted, and a blank answer passes, so the question can be skipped. 19 characters are refused
// and 20 are accepted.
std::string ValidateAPIKey(const std::string& answer) {
  std::string_view t = strutil::TrimSpace(answer);
  if (t.empty() || t.size() >= 20) return {};
  return fmt::format("API key looks too short ({} chars); typical keys are 40+ chars", t.size());
}

std::string ValidateAPIKeyOrEmpty(const std::string& answer) {
  if (strutil::TrimSpace(answer).empty()) return {};
  return ValidateAPIKey(answer);
}

// Accepts ASCII letters, digits and underscores, with no digit in front. "2KEY" fails on its first
// character and "MY-KEY" on the "-"; a blank name passes. The ranges are spelled out, so the
// locale has no influence.
std::string ValidateAPIKeyEnvVar(const std::string& answer) {
  std::string_view name = strutil::TrimSpace(answer);
  // The loop header does not advance i; each accepting branch does so itself.
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      ++i;
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (i == 0)
        return fmt::format("env var name {} must start with a letter or underscore",
                           strutil::Quote(name));
      ++i;
      continue;
    }
    // The offending character whole, also when it is not ASCII.
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(name.substr(i), &cp);
    // At least one byte is taken, so the message always shows something even if nothing could be
    // decoded.
    if (n == 0) n = 1;
    return fmt::format("env var name {} contains invalid character {}", strutil::Quote(name),
                       strutil::Quote(name.substr(i, n)));
  }
  return {};
}

// Returns the IDs trimmed, sorted and without duplicates or blanks, whatever the source delivers:
// " b", "a", "b" becomes "a", "b".
std::vector<std::string> RegisteredAdapterIDs() {
  std::function<std::vector<std::string>()> source;
  {
    std::lock_guard<std::mutex> g(SourceMutex());
    // Copies the function under the lock and calls it after the release. The mutex is not
    // recursive, so a source that itself reached for it would otherwise deadlock.
    source = Source();
  }
  // Calling an empty std::function would throw, so an unset source means no adapters.
  if (!source) return {};
  std::vector<std::string> out;
  for (const std::string& raw : source()) {
    std::string id(strutil::TrimSpace(raw));
    if (!id.empty()) out.push_back(std::move(id));
  }
  // unique removes only equal neighbours, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An empty function unsets the source. A call already under way keeps running on its own copy of
// the old one.
void SetRegisteredAdapterIDsSource(std::function<std::vector<std::string>()> source) {
  std::lock_guard<std::mutex> g(SourceMutex());
  Source() = std::move(source);
}

std::string SetupAdapterSelection() {
  std::vector<std::string> ids = RegisteredAdapterIDs();
  return ids.empty() ? "none" : strutil::Join(ids, ",");
}

// The order here is the order of the questions. A new step with a string answer also needs its ID
// in StepField; otherwise ApplyStepValue refuses it and GetStepValue returns only the default.
std::vector<Step> AllSteps(const std::vector<std::string>& adapter_ids) {
  std::vector<Step> steps;
  Step adapters = Row(
      "enabled_adapters", "Enabled adapters", StepKindChoice, "adapters.enabled", "",
      "Select which AI agent backends Zolvane configures on this machine. The available choices "
      "come from registered kit adapters and emitters. Only locally resolved adapters (PATH or "
      "runtime override) will be configured.");
  adapters.Multiple = true;
  adapters.EmptyValue = "none";
  // Replaces the empty default given to Row. It equals the first entry of Choices in each case:
  // the joined list for several IDs, the ID itself for one, "none" for an empty list.
  adapters.DefaultValue = adapter_ids.empty() ? "none" : strutil::Join(adapter_ids, ",");
  adapters.Choices = AdapterChoices(adapter_ids);
  steps.push_back(std::move(adapters));

  Step anthropic = Row(
      "anthropic_api_key", "Anthropic API key", StepKindSecret, "keys.anthropic", "",
      "Zolvane uses the Anthropic API (Claude models) as its default agent backend. The key is "
      "kept in your local Zolvane config on this machine and is sent nowhere else. It is "
      "required when default_provider is \"anthropic\"; leave it blank if you only use OpenAI.");
  anthropic.Validator = ValidateAPIKey;
  steps.push_back(std::move(anthropic));

  Step openai = Row(
      "openai_api_key", "OpenAI API key (optional)", StepKindSecret, "keys.openai", "",
      "Provide an OpenAI API key for OpenAI-backed adapter checks or kit tooling that reads "
      "Zolvane config. Leave blank to skip; you can add it later by re-running `zv setup`. Only "
      "needed by Zolvane when default_provider is set to \"openai\".");
  openai.Validator = ValidateAPIKeyOrEmpty;
  steps.push_back(std::move(openai));

  Step provider = Row(
      "default_provider", "Preferred AI provider", StepKindChoice, "provider.default", "anthropic",
      "Stores the primary provider preference used by Zolvane setup and doctor checks. Runtime "
      "model/provider selection remains controlled by the active adapter and kit.");
  // The only step marked as required.
  provider.Required = true;
  provider.Choices = {{"anthropic", "anthropic  (Claude API key checks - recommended)"},
                      {"openai", "openai     (OpenAI API key checks)"}};
  steps.push_back(std::move(provider));

  steps.push_back(Row(
      "default_model", "Model preference (optional)", StepKindString, "provider.model", "",
      "Stores an opaque model identifier at provider.model only for custom kit tooling. Zolvane "
      "does not select or validate runtime models; leave blank to inherit the active runtime "
      "configuration."));

  Step image = Row(
      "image_provider", "Image provider preference (optional)", StepKindChoice, "provider.image",
      "none",
      "Stores an image provider preference at provider.image for kits or future integrations "
      "that read Zolvane config. Zolvane does not currently enable or disable image generation "
      "or analysis from this value. Leave it as \"none\" unless your own kit tooling reads "
      "provider.image.");
  image.Choices = {{"none", "none    (recommended)"},
                   {"gemini", "gemini  (stored preference)"},
                   {"openai", "openai  (stored preference)"}};
  steps.push_back(std::move(image));

  Step kit = Row(
      "default_kit", "Default content kit", StepKindChoice, "kit.default", "torvik",
      "Stores a preferred content kit for Zolvane configuration and onboarding guidance. This "
      "setup step does not install or change kit content. \"torvik\" is optimised for software "
      "engineering workflows; \"velcana\" for content and campaign work. After setup, install a "
      "kit explicitly with `zv kit init`; choose \"none\" to store no preference.");
  kit.Choices = {{"torvik", "torvik   (software engineering workflows - recommended)"},
                 {"velcana", "velcana  (content and campaign workflows)"},
                 {"none", "none       (no default kit; install manually)"}};
  steps.push_back(std::move(kit));

  // Its answer is a bool in Config, so StepField has no entry for it, and ApplyStepValue and
  // GetStepValue convert it to and from text.
  steps.push_back(Row(
      "telemetry", "Telemetry opt-in", StepKindBool, "telemetry.enabled", "false",
      "Zolvane can store consent for future aggregate telemetry. Allowed metrics are limited to "
      "command name, success/failure, duration bucket, ZV version, OS family, and aggregate "
      "count. Zolvane will not collect command arguments, file paths, project names, user "
      "identifiers, API keys, model names, error text, or stack traces. Telemetry defaults "
      "disabled on every release channel; basic setup preserves your existing choice. You can "
      "opt in or out with `zv setup --step telemetry`, `zv setup --advanced`, or "
      "~/.zolvane/config.yaml."));

  Step env = Row(
      "codex_api_key_env_var", "Codex API key env var", StepKindString, "codex.api_key_env_var",
      "OPENAI_API_KEY",
      "Codex reads your OpenAI API key from an environment variable you name here. Zolvane "
      "writes api_key_env_var = <name> in ~/.codex/config.toml; the key itself never leaves "
      "your environment. Leave blank to skip; Codex will fall back to OPENAI_API_KEY by "
      "default.");
  env.Validator = ValidateAPIKeyEnvVar;
  steps.push_back(std::move(env));

  steps.push_back(Row("codex_default_model", "Codex model override (optional)", StepKindString,
                      "codex.default_model", "",
                      "Stores an opaque model identifier in Codex configuration when explicitly "
                      "provided. Leave blank to preserve Codex's own default and current model "
                      "catalog."));

  Step codex = Row(
      "codex_provider", "Codex provider", StepKindChoice, "codex.provider", "openai",
      "Selects the backend provider for Codex. 'openai' is the default and requires an OpenAI "
      "API key. 'azure' and 'bedrock' require additional environment configuration.");
  codex.Choices = {{"openai", "openai   (OpenAI API — default)"},
                   {"azure", "azure    (Azure OpenAI Service)"},
                   {"bedrock", "bedrock  (AWS Bedrock)"}};
  steps.push_back(std::move(codex));
  return steps;
}

std::vector<Step> AllSteps() { return AllSteps(RegisteredAdapterIDs()); }

std::vector<Step> BasicSteps() {
  std::vector<Step> out;
  // The loop keeps the returned vector alive until it ends, so its elements can be moved out
  // instead of copied.
  for (Step& s : AllSteps())
    if (s.ID == "enabled_adapters" || s.ID == "default_kit") out.push_back(std::move(s));
  return out;
}

std::optional<Step> StepByID(std::string_view id) {
  for (Step& s : AllSteps())
    if (s.ID == id) return std::move(s);
  return std::nullopt;
}

std::string AllStepIDs() {
  std::vector<std::string> ids;
  // The step IDs do not depend on the adapters, so an empty list is enough and the source is not
  // called.
  for (const Step& s : AllSteps(std::vector<std::string>{})) ids.push_back(s.ID);
  return strutil::Join(ids, ", ");
}

// Takes the kits from the choices of the default_kit step, so a kit added there shows up here too.
// "none" is a choice but not a kit.
std::vector<std::string> ProductKitIDs() {
  std::vector<std::string> out;
  if (std::optional<Step> kit = StepByID("default_kit")) {
    for (const StepChoice& c : kit->Choices)
      if (!c.Value.empty() && c.Value != "none") out.push_back(c.Value);
  }
  if (out.empty()) out = {"torvik", "velcana"};
  return out;
}

// Leaves the single items of a multiple choice: "a,b", "a", "b", "none" becomes "a", "b". The
// joined row is recognised by its comma, so an adapter ID must not contain one.
std::vector<StepChoice> ItemChoices(const Step& step) {
  if (!step.Multiple) return step.Choices;
  std::vector<StepChoice> out;
  for (const StepChoice& c : step.Choices) {
    if (c.Value == step.EmptyValue || c.Value.find(',') != std::string::npos) continue;
    out.push_back(c);
  }
  return out;
}

// The pointer leads into cfg and is valid only as long as cfg is. Null means an unknown ID or
// telemetry, which has no string field.
std::string* StepField(Config& cfg, std::string_view id) {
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

std::string StoredStepValue(const Config& cfg, const Step& step) {
  Config copy = cfg;  // StepField hands out a writable field
  // Returns the field as stored, also when it is empty, where GetStepValue would put in the step's
  // default. Telemetry has no field and falls through to GetStepValue.
  if (const std::string* field = StepField(copy, step.ID)) return *field;
  return GetStepValue(cfg, step);
}

// Stores the value as given; the step's validator is not run here, so callers check the answer
// first.
Error ApplyStepValue(Config& cfg, std::string_view id, const std::string& value) {
  if (id == "telemetry") {
    // Only the exact lower-case words "true" and "yes" turn telemetry on; any other text, "True"
    // included, turns it off.
    cfg.Telemetry.Enabled = value == "true" || value == "yes";
    return {};
  }
  std::string* f = StepField(cfg, id);
  if (!f) return Errorf("setup: unknown step ID {}", strutil::Quote(id));
  *f = value;
  return {};
}

std::string GetStepValue(const Config& cfg, const Step& step) {
  if (step.ID == "telemetry") return cfg.Telemetry.Enabled ? "true" : "false";
  // The cast only serves to share StepField; the field is read and never written through this
  // pointer.
  std::string* f = StepField(const_cast<Config&>(cfg), step.ID);
  // An empty field counts as unanswered: an unset default_provider yields "anthropic". An ID
  // without a field also gives the step's default, not an error.
  if (!f || f->empty()) return step.DefaultValue;
  return *f;
}

}  // namespace zv::config
