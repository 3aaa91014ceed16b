// The agent model state: per runtime and install scope, what zv last wrote
// into each agent file's model fields, so that the next install can tell its
// own earlier values from edits the user made in the runtime's files.
//
// One JSON document per runtime and scope under
// <home>/state/agent-models/<runtime>/<scope key>.json. The store holds no
// lock; callers serialise writers of the same document.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "base/errors/result.h"

namespace zv::agentmodelstate {

struct Record {
  std::string Agent;
  std::string Kit;
  std::string Path;
  std::string KitTier;
  agentmodel::Fields AdapterDefault;
  agentmodel::Fields Fields;
  agentmodel::Fields EmittedFields;
  bool Drift = false;
  std::optional<agentmodel::Owner> Owner;
  std::string UpdatedAt;
  bool operator==(const Record&) const = default;

  agentmodel::Baseline Baseline() const { return {Fields, EmittedFields}; }
};

struct State {
  int Version = 1;
  std::string Runtime;
  std::string Scope;
  std::string ProjectDir;
  std::map<std::string, Record> Records;  // path key -> record

  // The baselines of every record, under the record's key.
  agentmodel::Reconcile Reconcile() const;
  // Records by agent name, then path.
  std::vector<Record> Sorted() const;
};

// "" for the global scope; else the absolute project folder with links
// resolved (the absolute path alone when they cannot be).
std::string CleanProjectDir(const std::string& project_dir);
// "global", or "project-" and 16 hex digits of the clean folder's SHA-256.
std::string ScopeKey(const std::string& project_dir);

// Encoding and decoding of a document, members in their fixed order.
std::string EncodeState(const State& s);

struct Loaded {
  State state;
  std::string warning;  // set when an unreadable document was treated as empty
};

struct Store {
  std::string Home;

  std::string Path(const std::string& runtime, const std::string& project_dir) const;
  Result<Loaded> Load(const std::string& runtime, const std::string& project_dir) const;
  Error Save(const State& s) const;
  // Replaces the kit's records with the emitted ones; an agent reported but
  // not written this time keeps its previous record. The result is Load's
  // warning.
  Result<std::string> CommitKit(const std::string& runtime, const std::string& project_dir,
                                const std::string& kit,
                                const std::vector<agentmodel::AgentRecord>& records) const;
  // Files the record under its path's key, replacing what was there, with
  // the update time stamped now.
  Error UpdateRecord(const std::string& runtime, const std::string& project_dir,
                     Record record) const;
  // Deletes the kit's records the test accepts; writes only when one went.
  Error RemoveKit(const std::string& runtime, const std::string& project_dir,
                  const std::string& kit, const std::function<bool(const Record&)>& test) const;
};

// The clock of the records' time stamps, replaceable in tests; returns the
// previous one.
std::function<std::string()> SwapClock(std::function<std::string()> now);

}  // namespace zv::agentmodelstate
