// The steps of the setup wizard, as far as the settings layer uses them: the
// eleven answers that map onto config.yaml fields.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "runtime/config/config.h"

namespace zv::config {

using StepID = std::string;

enum class StepKind {
  StepKindSecret = 0,
  StepKindChoice = 1,
  StepKindConfirm = 2,
  StepKindInput = 3
};
using enum StepKind;

struct StepChoice {
  std::string Value;
  std::string Label;
};

struct Step {
  StepID ID;
  StepKind Kind = StepKindInput;
  std::vector<StepChoice> Choices;
  bool Multiple = false;
  std::string EmptyValue;
  std::string DefaultValue;
  // A message for an answer that is not acceptable, "" when it is.
  std::function<std::string(const std::string&)> Validator;
};

// The eleven steps in order, for these registered adapter ids.
std::vector<Step> AllSteps(const std::vector<std::string>& adapter_ids);
// The adapter ids the runtime adapter registry has registered. Until an
// adapter registry installs its source, none.
std::vector<std::string> RegisteredAdapterIDs();
void SetRegisteredAdapterIDsSource(std::function<std::vector<std::string>()> source);

// The kit ids the default-kit step offers, in its order, without "none" and
// empty values; torvik and velcana when it offers none.
std::vector<std::string> ProductKitIDs();

// A multiple step's items: its choices without the empty value and without
// any whose value holds a comma (the all-of-them shortcut); otherwise all.
std::vector<StepChoice> ItemChoices(const Step& step);

// Stores a step's answer in its field, unchanged (telemetry: true exactly for
// "true" or "yes"). Unknown ids: "setup: unknown step ID %q".
Error ApplyStepValue(Config& cfg, std::string_view id, const std::string& value);
// The field of the step, or its default when the field is empty.
std::string GetStepValue(const Config& cfg, const Step& step);

}  // namespace zv::config
