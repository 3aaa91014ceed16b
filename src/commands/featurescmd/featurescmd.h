// `zv features`: preview feature flags with their state and source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"

namespace zv::featurescmd {

struct Scopes {
  bool Global = false;
  bool Project = false;
};

struct Feature {
  std::string Name;
  bool Enabled = false;
  std::string Source;  // "env", "pref", "default" or "hold"
  std::string Env;
  std::string Pref;
  std::string Summary;
  std::string Value;
  std::string PrefError;
  std::optional<Scopes> Scope;
};

struct List {
  std::string ConfigPath;
  std::vector<Feature> Features;
  json::Value ToJSON() const;
};

// Every flag's row in order, then the auto-update schedule row.
Result<List> Collect();

// The plain table and its closing notes.
std::string FormatTable(const List& list);

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::featurescmd
