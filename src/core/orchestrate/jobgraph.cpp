/*
 * Checks a job graph before it runs and gives it a text form whose hash names the launch. Validate
 * works in three passes, stopping at the first fault: each job by itself, then dependency names
 * turned into positions in Jobs, then a search for cycles over those positions. CanonicalText and
 * Digest check nothing themselves, so even a graph with duplicate ids gets a digest. No state
 * outlives a call and the graph is not modified.
 */
#include "core/orchestrate/jobgraph.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"

namespace zv::orchestrate {

namespace {

bool IsIDStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The search set has an explicit length of 3 because it ends in a NUL, which a plain C string
// would cut off. An empty label passes.
bool ValidLabel(const std::string& s) {
  if (s.size() > kMaxLabelBytes) return false;
  return s.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

json::Value StringArray(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

}  // namespace

// The empty test must come before id[0] is read. As examples, "a-1" passes, while "-a" and "a.b"
// fail.
bool IsSafeID(std::string_view id) {
  if (id.empty() || id.size() > 64 || !IsIDStart(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!IsIDStart(c) && c != '_' && c != '-') return false;
  }
  return true;
}

Error Validate(const JobGraph& graph) {
  if (graph.Jobs.empty()) return Error::New("orchestrate: job graph has no jobs");
  if (graph.Jobs.size() > kMaxJobs || graph.Concurrency < 0 ||
      graph.Concurrency > kMaxConcurrency) {
    return Error::New("orchestrate: graph exceeds job/concurrency limits");
  }
  // The keys are views into the Id strings of graph, so index is usable only while graph lives
  // unchanged.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(graph.Jobs.size());
  for (size_t i = 0; i < graph.Jobs.size(); ++i) {
    const JobSpec& job = graph.Jobs[i];
    if (!IsSafeID(job.Id)) return Error::New("orchestrate: job has unsafe or empty id");
    if (!index.emplace(job.Id, i).second) {
      return Errorf("orchestrate: duplicate job id {}", strutil::Quote(job.Id));
    }
    if (!job.AttemptId.empty() && !IsSafeID(job.AttemptId)) {
      return Error::New("orchestrate: unsafe attempt id");
    }
    if (job.TimeoutMs < 0 || job.TimeoutMs > kMaxTimeoutMs || job.MaxOutputBytes < 0 ||
        job.MaxOutputBytes > kMaxOutputBytes) {
      return Error::New("orchestrate: invalid job controls");
    }
    for (const std::string* label : {&job.Runtime, &job.Provider, &job.Model, &job.ModelFamily}) {
      if (!ValidLabel(*label)) return Error::New("orchestrate: invalid observation label");
    }
    if (job.Command.empty()) {
      return Errorf("orchestrate: job {} has empty command", strutil::Quote(job.Id));
    }
  }
  std::vector<std::vector<size_t>> edges(graph.Jobs.size());
  for (size_t i = 0; i < graph.Jobs.size(); ++i) {
    for (const auto& dep : graph.Jobs[i].DependsOn) {
      // The lookup waits until index holds every job, so a job may name one listed after it. A
      // name listed twice gives two edges, and the walk skips the second as kDone.
      auto it = index.find(dep);
      if (it == index.end()) {
        return Errorf("orchestrate: job {} depends on unknown job {}",
                      strutil::Quote(graph.Jobs[i].Id), strutil::Quote(dep));
      }
      edges[i].push_back(it->second);
    }
  }
  // Iterative depth-first walk: a deep chain of 1024 jobs must not depend on
  // the size of the thread's stack.
  enum : char { kNew, kOnPath, kDone };
  std::vector<char> mark(graph.Jobs.size(), kNew);
  std::vector<std::pair<size_t, size_t>> stack;
  for (size_t start = 0; start < graph.Jobs.size(); ++start) {
    if (mark[start] != kNew) continue;
    mark[start] = kOnPath;
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == edges[node].size()) {
        mark[node] = kDone;
        stack.pop_back();
        continue;
      }
      // next refers into the top stack entry, so it must advance before emplace_back below, which
      // may move the entries. A dep still marked kOnPath closes a cycle: if a needs b and b needs
      // a, the walk goes a, b, then meets a again.
      size_t dep = edges[node][next++];
      if (mark[dep] == kOnPath) {
        return Errorf("orchestrate: dependency cycle at {}", graph.Jobs[dep].Id);
      }
      if (mark[dep] == kDone) continue;
      mark[dep] = kOnPath;
      stack.emplace_back(dep, 0);
    }
  }
  return {};
}

std::string CanonicalText(const JobGraph& graph) {
  std::vector<const JobSpec*> jobs;
  jobs.reserve(graph.Jobs.size());
  for (const auto& j : graph.Jobs) jobs.push_back(&j);
  // Pointers are sorted, so graph keeps its order; stability matters only when ids repeat.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const JobSpec* a, const JobSpec* b) { return a->Id < b->Id; });
  json::Array list;
  for (const JobSpec* j : jobs) {
    // Empty and zero optional fields are left out, so an unset timeout and an explicit 0 give the
    // same text. Changing a key here changes the digest of graphs that use it, and digests already
    // recorded no longer match.
    json::Object o;
    o.Append("id", j->Id);
    o.Append("command", j->Command);
    if (!j->Args.empty()) o.Append("args", StringArray(j->Args));
    if (!j->WorkDir.empty()) o.Append("work_dir", j->WorkDir);
    if (!j->Env.empty()) {
      auto env = j->Env;
      std::sort(env.begin(), env.end());
      o.Append("env", StringArray(env));
    }
    if (!j->DependsOn.empty()) {
      auto deps = j->DependsOn;
      std::sort(deps.begin(), deps.end());
      o.Append("depends_on", StringArray(deps));
    }
    if (j->TimeoutMs != 0) o.Append("timeout_ms", static_cast<long long>(j->TimeoutMs));
    if (j->MaxOutputBytes != 0) {
      o.Append("max_output_bytes", static_cast<long long>(j->MaxOutputBytes));
    }
    if (!j->AttemptId.empty()) o.Append("attempt_id", j->AttemptId);
    if (!j->Runtime.empty()) o.Append("runtime", j->Runtime);
    if (!j->Provider.empty()) o.Append("provider", j->Provider);
    if (!j->Model.empty()) o.Append("model", j->Model);
    if (!j->ModelFamily.empty()) o.Append("model_family", j->ModelFamily);
    list.emplace_back(std::move(o));
  }
  json::Object root;
  root.Append("jobs", json::Value(std::move(list)));
  if (graph.Concurrency != 0) root.Append("concurrency", static_cast<long long>(graph.Concurrency));
  return json::Encode(json::Value(std::move(root)));
}

LaunchDigest Digest(const JobGraph& graph) { return digest::Sha256Hex(CanonicalText(graph)); }

}  // namespace zv::orchestrate
