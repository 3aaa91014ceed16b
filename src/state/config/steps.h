// The steps of the setup wizard: the eleven answers that map onto config.yaml
// fields, in the fixed order the wizard asks them. Setup, the configuration
// writer and the settings editors all read this one table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "state/config/config.h"

namespace zv::config {

using StepID = std::string;

enum class StepKind {
  StepKindSecret = 0,  // masked text
  StepKindChoice = 1,  // one of Choices (several for a Multiple step)
  StepKindBool = 2,    // yes or no
  StepKindString = 3   // free text
};
using enum StepKind;

struct StepChoice {
  std::string Value;
  std::string Label;
};

// "secret", "choice", "bool" or "string".
std::string_view StepKindName(StepKind kind);

struct Step {
  StepID ID;
  std::string Title;      // the question, as a form field's title
  std::string Rationale;  // why it is asked, as the field's description
  StepKind Kind = StepKindString;
  std::vector<StepChoice> Choices;
  // The answer is a comma-separated list of choice values.
  bool Multiple = false;
  // A Multiple step's "nothing selected" value.
  std::string EmptyValue;
  // The dotted key of the field the answer sets, as settings editors name it.
  std::string ConfigKey;
  // A blank answer is refused by a scripted run.
  bool Required = false;
  std::string DefaultValue;
  // A message for an answer that is not acceptable, "" when it is.
  std::function<std::string(const std::string&)> Validator;
};

// The eleven steps in order, for these registered adapter ids; built afresh
// on every call.
std::vector<Step> AllSteps(const std::vector<std::string>& adapter_ids);
// The same for the adapters registered at this moment.
std::vector<Step> AllSteps();
// enabled_adapters and default_kit, the two steps a basic run asks.
std::vector<Step> BasicSteps();
// The step with exactly this id.
std::optional<Step> StepByID(std::string_view id);
// Every step id in table order, joined by ", ".
std::string AllStepIDs();

// The adapter ids setup can configure, sorted and without repeats, read
// from the source at every call (never cached). Until the adapter layer
// installs its source, none.
std::vector<std::string> RegisteredAdapterIDs();
void SetRegisteredAdapterIDsSource(std::function<std::vector<std::string>()> source);
// The enabled_adapters default: the registered ids joined by ",", or "none".
std::string SetupAdapterSelection();

// The kit ids the default-kit step offers, in its order, without "none" and
// empty values; torvik and velcana when it offers none.
std::vector<std::string> ProductKitIDs();

// A multiple step's items: its choices without the empty value and without
// any whose value holds a comma (the all-of-them shortcut); otherwise all.
std::vector<StepChoice> ItemChoices(const Step& step);

// Stores a step's answer in its field, unchanged (telemetry: true exactly for
// "true" or "yes"). Unknown ids: "setup: unknown step ID %q".
Error ApplyStepValue(Config& cfg, std::string_view id, const std::string& value);
// The field of the step, or its default when the field is empty; "true" or
// "false" for telemetry.
std::string GetStepValue(const Config& cfg, const Step& step);
// The text field behind a step id; null for telemetry and unknown ids.
std::string* StepField(Config& cfg, std::string_view id);
// What the user stored for a step: its field as written (empty when unset,
// not the default), or GetStepValue for a step with no text field.
std::string StoredStepValue(const Config& cfg, const Step& step);

// The step validators: a message, empty when the answer is acceptable.
// An API key: blank, or at least 20 bytes once trimmed.
std::string ValidateAPIKey(const std::string& answer);
std::string ValidateAPIKeyOrEmpty(const std::string& answer);
// An environment variable name: blank, or ASCII letters, "_" and digits
// (not first).
std::string ValidateAPIKeyEnvVar(const std::string& answer);

}  // namespace zv::config
