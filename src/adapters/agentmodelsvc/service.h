// The agent model service: the one place through which the commands, the
// desktop window and the dashboard read and change the model of installed
// kit agents. It stands between the agent_models config, the agent model
// state store (what zv last wrote into each agent file) and the agent files
// themselves, and only rewrites a file it can prove it wrote.
//
// A Service is built per request and keeps no state between calls. The
// writing operations (Set, Inherit, Reset, Apply, Adopt) expect the caller
// to hold the kit lifecycle lock for the whole call; the store takes none.
// Operations return an error and fill the result they are given; Apply
// fills it on a refusal too, so that the caller can show what needs
// confirmation.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/agentmodel/desired.h"
#include "adapters/agentmodel/records.h"
#include "adapters/agentmodelstate/store.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "install/configprefs/agentmodels.h"
#include "install/configwriter/configwriter.h"

namespace zv::agentmodelsvc {

// The error kinds; every failure of the service that has a kind wraps one.
// They carry the exit code and JSON code the commands report.
const Error& ErrAgentFileNotOwned();   // "agent file is not owned by Zolvane"
const Error& ErrRuntimeUnmanaged();    // "runtime has no agent model management"
const Error& ErrAgentNotInstalled();   // "agent not installed"
const Error& ErrInvalidRequest();      // "invalid agent model request"
const Error& ErrFieldNotManaged();     // "field is not managed for this runtime"
const Error& ErrNeedsConfirmation();   // "replacing a runtime-side model edit needs confirmation"

struct Effective {
  std::string Value;
  std::string Certainty;  // "derived" or "unknown"
  std::string Reason;
};

// One installed agent file of one runtime in one install scope.
struct AgentStatus {
  std::string Runtime;
  std::string Agent;
  std::string Kit;
  std::string InstallScope;  // "global" or "project"
  std::string Path;
  std::string KitDefault;
  agentmodel::Fields AdapterDefault;
  std::optional<agentmodel::Fields> UserOverride;
  std::optional<agentmodel::Fields> ProjectOverride;
  agentmodel::Fields Desired;
  agentmodel::FieldSources DesiredSource;
  agentmodel::Fields Recorded;
  std::optional<agentmodel::Fields> Materialized;
  agentmodelsvc::Effective Effective;
  std::string Status;  // "not-materialized", "in-sync", "pending", "drift"
  // Not shown: the whole state record, and the project folder of its scope
  // ("" for global records), which an update of the record goes back to.
  agentmodelstate::Record Record;
  std::string ScopeProjectDir;

  // Claude Code runs a plugin-delivered agent from its plugin cache.
  bool PluginDelivered() const;
  // The file names an OMP role (@smol).
  bool RoleResolved() const;
};
json::Value ToJSON(const AgentStatus& s);
json::Value ToJSON(const agentmodel::Fields& f);

struct Listing {
  std::vector<AgentStatus> Agents;
  std::vector<std::string> Warnings;
};

struct MutationResult {
  std::string Action;
  std::string Runtime;
  std::string Agent;
  std::string Scope;
  std::string ConfigPath;
  bool ConfigChanged = false;
  std::vector<std::string> BackupPaths;
  std::vector<std::string> Applied;
  std::vector<AgentStatus> Agents;
  std::vector<std::string> Warnings;
};
json::Value ToJSON(const MutationResult& r);

struct ApplyResult {
  std::vector<std::string> Applied;
  std::vector<std::string> BackupPaths;
  std::vector<AgentStatus> NeedConfirm;
  std::vector<AgentStatus> Agents;
  std::vector<std::string> Warnings;
};
json::Value ToJSON(const ApplyResult& r);

struct ExplainLayer {
  std::string Layer;
  std::string Key;
  agentmodel::Fields Value;
  bool Set = false;
  bool Used = false;
};
struct Explanation {
  AgentStatus Status;
  std::vector<ExplainLayer> Layers;
  std::vector<std::string> Notes;
};
json::Value ToJSON(const Explanation& e);

// What a successful ownership check read of a file; a claimed write reuses
// it and never reads the file a second time.
struct Proof {
  std::string Path;
  std::string Content;
  uint32_t Mode = 0;
  std::string OwnerHash;
};

struct Service {
  std::string Home;        // the product home, absolute
  std::string ProjectDir;  // "" for a request about the global home only
  // Given the config.yaml about to be written, a check of its candidate
  // bytes (may be empty).
  std::function<configwriter::Validation(const std::string& path)> SchemaGate;
  // The Codex login mode; unset: read from the Codex home's auth.json.
  std::function<std::string()> CodexAuthMode;

  Error ValidateRuntime(const std::string& runtime) const;
  // Every managed runtime when runtimes is empty.
  Error List(const std::vector<std::string>& runtimes, Listing* out) const;
  // The agent's statuses, one per installed file and scope.
  Error Get(const std::string& runtime, const std::string& agent, Listing* out) const;
  Error CodexLoginWarnings(std::vector<std::string>* out) const;

  Error Set(const std::string& runtime, const std::string& agent, const std::string& scope,
            const std::optional<std::string>& model, const std::optional<std::string>& effort,
            MutationResult* out) const;
  Error Inherit(const std::string& runtime, const std::string& agent, const std::string& scope,
                MutationResult* out) const;
  Error Reset(const std::string& runtime, const std::string& agent, const std::string& scope,
              MutationResult* out) const;

  // runtime and agent filter ("" for all); yes accepts replacing drifted
  // files; confirmed, when given, must name exactly the drifted files.
  Error Apply(const std::string& runtime, const std::string& agent, bool yes,
              const std::optional<std::vector<std::string>>& confirmed, ApplyResult* out) const;
  Error Adopt(const std::string& runtime, const std::string& agent, const std::string& scope,
              MutationResult* out) const;

  Error Explain(const std::string& runtime, const std::string& agent,
                std::vector<Explanation>* out, std::vector<std::string>* warnings) const;

  // The ownership proof and the claimed write of one file.
  Result<Proof> ProveOwnership(const AgentStatus& s) const;
  // Proves the file, writes the fields through the proof and records them
  // as emitted; returns a warning (possibly empty).
  Result<std::string> Claim(const AgentStatus& s, const agentmodel::Fields& fields) const;
  // The write of a claim: the new content from the proof's bytes, then the
  // index entry moved from the proof's hash to the new one; a refused index
  // update puts the proof's bytes back.
  Result<std::string> WriteOwned(const Proof& p, const AgentStatus& s,
                                 const agentmodel::Fields& fields) const;

 private:
  struct LeafEdit {
    std::string Field;
    std::optional<std::string> Value;  // none: delete the leaf
  };
  // The agent key of a name as typed, refused when malformed. Formerly
  // `agentKey`.
  Error ComputeAgentKey(const std::string& agent, std::string* key) const;
  // Formerly agentStatuses.
  Error AgentStatuses(const std::string& runtime, const std::string& key, Listing* out) const;
  // Formerly statusFor.
  AgentStatus StatusFor(const std::string& runtime, const agentmodelstate::Record& rec,
                        const std::string& scope_dir, const agentmodel::Policy& user,
                        const agentmodel::Policy* project) const;
  // Formerly codexLoginWarning.
  std::string CodexLoginWarning(const AgentStatus& s) const;
  Error Mutate(const std::string& action, const std::string& runtime, const std::string& agent,
               const std::string& scope, const std::vector<LeafEdit>& edits,
               MutationResult* out) const;
  // Formerly writeConfig.
  Error WriteConfig(MutationResult* out, const std::string& scope,
                    const std::vector<LeafEdit>& edits) const;
  Error Finish(const std::map<std::string, Error>& proof_failures,
               const std::function<bool(const AgentStatus&)>& eligible,
               const std::set<std::string>& skipped, MutationResult* out) const;
  // Formerly proveAll.
  Error ProveAll(const std::vector<AgentStatus>& statuses) const;
  // Formerly recordChoice.
  Error RecordChoice(const AgentStatus& s, const agentmodel::Fields& fields, bool emitted) const;
  // Formerly `store`.
  agentmodelstate::Store OpenStore() const { return agentmodelstate::Store{Home}; }
};

// Refuses a scope other than "user" or "project", and "project" without a
// project directory.
Error CheckScope(const std::string& scope, const std::string& project_dir);

// The warning for a file a config change could not update.
std::string NotUpdatedWarning(const std::string& path, const Error& e, const std::string& runtime);

// The warning after writing plugin-delivered Claude Code agents; "" when
// none of the statuses is one.
std::string PluginReactivationWarning(const std::vector<AgentStatus>& statuses);

// Rewrites an ownership index's entry of key from old_hash to new_hash,
// refusing any other state of the entry; returns a warning (possibly
// empty). Members the service does not know are kept.
Result<std::string> UpdateOwnerHash(const agentmodel::Owner& owner, const std::string& old_hash,
                                    const std::string& new_hash);

}  // namespace zv::agentmodelsvc
