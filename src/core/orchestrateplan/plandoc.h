// The plan document jobs.yaml: its records, strict decoding and validation.
//
// A plan declares a bounded set of agent jobs: where each works (a folder
// inside an authorized workspace root), what it may change (owned paths),
// what it reads and must produce (inputs and outputs with optional digests),
// what it waits for (dependencies and handoffs), how risky it is, its time
// and output bounds, its retry policy and who performs it (a supervised
// command or the calling harness, runtime "internal").
//
// Decode reads exactly one YAML document through platform/yamlx and refuses
// a key that names no field at every level; Validate checks and normalizes
// in place (every default filled, roots and folders made link-free), so the
// stored plan is complete. EncodeYAML writes the normalized plan in one
// fixed layout: the bytes written are the bytes digested. Dependency
// questions are answered from a transitive closure computed once after the
// cycle check, so the cost follows jobs and edges, never dependency paths.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/orchestrate/jobgraph.h"

namespace zv::orchestrateplan {

inline constexpr int64_t kDefaultMaxOutputBytes = 4194304;
inline constexpr int64_t kMaxOutputBytes = 67108864;
inline constexpr size_t kMaxVerification = 128;
inline constexpr std::string_view kInternalRuntime = "internal";

struct Artifact {
  std::string Path;
  std::string SHA256;
  std::string FromJob;
  std::string FromPath;
  bool operator==(const Artifact&) const = default;
};

struct Invocation {
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};

struct Retry {
  int64_t MaxAttempts = 0;
  std::string Backoff;
  std::vector<std::string> Classes;
};

struct Defaults {
  std::string Timeout;
  std::string Effect;
  std::string Approval;
  std::optional<bool> Capture;
};

struct Job {
  std::string ID;
  std::string Runtime;
  std::string Provider;
  std::string Model;
  std::string ModelFamily;
  std::string Agent;
  std::string Task;
  std::string Cwd;
  std::string Prompt;
  std::string Skill;
  std::string Timeout;
  std::string ExpectedOutput;
  std::vector<std::string> DependsOn;
  std::vector<std::string> OwnedPaths;
  std::vector<Artifact> Inputs;
  std::vector<Artifact> Outputs;
  std::optional<Invocation> Invoke;  // YAML key "invocation"
  std::vector<Invocation> Verification;
  std::vector<std::string> Checks;
  std::string Effect;
  std::string Approval;
  std::string Authority;
  std::string Isolation;
  bool Destructive = false;
  Retry RetryPolicy;  // YAML key "retry"
  int64_t MaxOutputBytes = 0;
  std::string Importance;
  std::vector<std::string> FallbackRuntime;
  std::vector<std::string> AllowedTools;
  std::vector<std::string> DisallowedTools;
};

struct Spec {
  int64_t Version = 0;
  int64_t Concurrency = 0;
  std::vector<std::string> WorkspaceRoots;
  std::optional<Defaults> Default;  // YAML key "defaults"
  std::vector<Job> Jobs;
};

// Which jobs each job depends on, directly or through others: one bit row
// per job, built once from an acyclic plan.
class Closure {
 public:
  static Closure Of(const Spec& spec);
  // True when job a depends on job b directly or transitively.
  bool Depends(std::string_view a, std::string_view b) const;
  bool DependsIndex(size_t a, size_t b) const { return rows_[a].test(b); }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::bitset<orchestrate::kMaxJobs>> rows_;
};

// Decodes one plan and validates it; the result is the normalized plan.
Result<Spec> Decode(std::string_view bytes);

// Checks and normalizes a decoded plan in place; the first fault.
Error Validate(Spec& spec);

// The artifact, ownership and verification rules of one job.
Error ValidateJobArtifacts(const Job& job);

// The transitive dependency test on a validated (acyclic) plan.
bool Depends(std::string_view a, std::string_view b, const Spec& spec);

// The normalized plan as YAML text, empty optional members left out.
std::string EncodeYAML(const Spec& spec);

// The job as the dispatch document of an internal job carries it: the YAML
// keys, invocation and verification never written, the members the
// harness always needs always written, every other one left out when empty.
json::Value JobJSON(const Job& job);

// The job of the plan with this id, or null.
const Job* FindJob(const Spec& spec, std::string_view id);

}  // namespace zv::orchestrateplan
