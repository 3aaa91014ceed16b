// Preview feature flags: a set environment variable wins for the process,
// then the user preference features.<name> in <home>/config.yaml, then the
// feature's default. A project file never switches a feature.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::featureflags {

using Parser = std::function<bool(std::string_view)>;

// "1" is on; anything else, the empty text included, is off.
bool ExactlyOne(std::string_view v);
// Anything but "0" is on, the empty text included.
bool NotZero(std::string_view v);

struct PrefValue {
  bool value = false;
  bool set = false;
  Error err;
};

struct ExplicitState {
  bool on = false;
  std::string source;  // "env", "pref" or "default"
  bool is_explicit = false;
};

struct Flag {
  std::string Name;
  std::string Env;
  std::string Summary;
  Parser Parse;  // ExactlyOne when empty

  std::string PrefKey() const { return "features." + Name; }
  PrefValue Pref() const;
  ExplicitState Explicit() const;
  // How to switch an explicitly disabled feature back on; empty otherwise.
  std::string OptOutHint() const;
};

// The product home: ZOLVANE_HOME when non-empty, else <user home>/.zolvane;
// absolute and clean.
Result<std::string> Home();
// <home>/config.yaml.
Result<std::string> ConfigPath();

// The preview flags, in the order the features list shows them.
const std::vector<Flag>& Flags();
// The flag named name, or nullptr.
const Flag* Find(std::string_view name);

}  // namespace zv::featureflags
