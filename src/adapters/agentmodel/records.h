// The agent-model records that travel in an emission request and report:
// the user's overrides, the baselines of the three-way reconcile of an
// agent's model, and the per-agent outcome an emitter reports. Agent model
// management fills and reads them; the adapter framework only copies them.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace zv::agentmodel {

// A model and a reasoning effort, as one agent file holds them.
struct Fields {
  std::string Model;
  std::string ReasoningEffort;
  bool operator==(const Fields&) const = default;
};

// A user's override of an agent's model and reasoning effort.
struct Override {
  std::string Model;
  std::string ReasoningEffort;
  bool operator==(const Override&) const = default;
};

// What was last reconciled for one agent file (Fields) and what was emitted.
struct Baseline {
  agentmodel::Fields Fields;
  agentmodel::Fields Emitted;
  bool operator==(const Baseline&) const = default;
};

// The baselines of a reconcile, keyed by the agent file's path key.
struct Reconcile {
  std::map<std::string, Baseline> Base;
  // The baseline filed under the path's key, if any.
  std::optional<agentmodel::Baseline> BaselineFor(const std::string& path) const;
};

// Where an agent file's ownership is recorded.
struct Owner {
  std::string Root;
  std::string Index;
  std::string Key;
  bool operator==(const Owner&) const = default;
  bool Valid() const { return !Root.empty() && !Index.empty() && !Key.empty(); }
};

// The agent-model outcome of one emitted agent.
struct AgentRecord {
  std::string Kit;
  std::string Agent;
  std::string Path;
  std::string KitTier;
  agentmodel::Fields AdapterDefault;
  agentmodel::Fields Desired;
  agentmodel::Fields Final;
  agentmodel::Fields Fields;
  agentmodel::Fields Local;
  bool HasLocal = false;
  bool Drift = false;
  bool Overwrote = false;
  bool Materialized = false;
  std::optional<agentmodel::Owner> Owner;
  bool operator==(const AgentRecord&) const = default;
};

}  // namespace zv::agentmodel
