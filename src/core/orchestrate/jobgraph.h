// The job graph: the launch description of a supervised run.
//
// A graph lists command-line jobs, the dependencies between them, per-job
// controls and observation labels, and a concurrency. The graph file of the
// run commands, the plan engine's own plan check and a resume all pass the
// graph through Validate, so one set of rules decides what may run. Digest
// is the launch digest a run record keeps: it is taken over a canonical form
// (jobs sorted by id, env and depends_on sorted, args kept in order), so two
// graphs that differ only in listing order name the same launch.
//
// Validate runs every per-job check before it resolves any dependency, and
// finds cycles with one depth-first walk that never enters a finished job
// again, so its cost follows the number of jobs and edges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::orchestrate {

inline constexpr size_t kMaxJobs = 1024;
inline constexpr int64_t kMaxConcurrency = 1024;
inline constexpr int64_t kMaxTimeoutMs = 604800000;
inline constexpr int64_t kMaxOutputBytes = 67108864;
inline constexpr size_t kMaxLabelBytes = 128;

struct JobSpec {
  std::string Id;
  std::string Command;
  std::vector<std::string> Args;
  std::string WorkDir;
  std::vector<std::string> Env;
  std::vector<std::string> DependsOn;
  int64_t TimeoutMs = 0;
  int64_t MaxOutputBytes = 0;
  std::string AttemptId;
  std::string Runtime;
  std::string Provider;
  std::string Model;
  std::string ModelFamily;
};

struct JobGraph {
  std::vector<JobSpec> Jobs;
  int64_t Concurrency = 0;
};

// Kept by a run record: 64 lower-case hexadecimal digits.
using LaunchDigest = std::string;

// Whether id is a safe job or attempt id: 1..64 characters, the first an
// ASCII letter or digit, the rest letters, digits, '_' or '-'.
bool IsSafeID(std::string_view id);

// The first fault of the graph, or no error.
Error Validate(const JobGraph& graph);

// The launch digest of the graph's canonical form. Does not change graph.
LaunchDigest Digest(const JobGraph& graph);

// The canonical compact JSON text Digest hashes (exposed for tests and for
// the run store, which records what it launched).
std::string CanonicalText(const JobGraph& graph);

}  // namespace zv::orchestrate
