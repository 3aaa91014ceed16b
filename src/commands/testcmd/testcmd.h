// `zv test`: test-impact planning from the command line. `optimize` reads
// the repository's own manifest, collects the change from git, evaluates
// the project policy, merges native and optional external evidence into a
// plan and, with --run, executes the selected groups under a receipt.
// `benchmark` measures the selection on a corpus of synthetic fixtures in
// fresh temporary workspaces against an independent failure oracle;
// `classify-e2e` lists the end-to-end scenarios a change touched and, with
// consent, records advice on their classes without changing scheduling.
//
// Planning is read-only: git and the policy are read, and nothing is
// written unless --output names a new result file (created exclusively,
// owner-only, never replacing anything). --run executes the repository's
// commands with the user's full environment; it is trusted, not sandboxed.
// A blocked plan or a failed run still prints its result, then exits 1.
//
// Exit codes: 0 an executable plan or every selected group passed, 1
// invalid inputs, a blocked plan or a failed or stale run, 2 invalid
// arguments.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "core/evaluation/evaluation.h"
#include "core/testimpact/benchmark.h"
#include "core/testimpact/corpus.h"
#include "core/testimpact/replay.h"
#include "core/testimpact/semanticbench.h"
#include "core/testimpact/semanticclient.h"

namespace zv::testcmd {

// What optimize reaches outside of its flags; tests replace them.
struct Deps {
  // Runs one trusted group (evaluation::RunProcess in production).
  evaluation::ProcessRunner Runner;
  // Called between planning and execution; tests edit the repository here.
  std::function<void()> BeforeRun;
  // The decider for a repository root and consumer, or the reason there is
  // none (testimpact::SemanticClientWithFactory in production).
  std::function<testimpact::SemanticClient(const std::string& root, std::string_view consumer)> Semantic;
  // The corpus comparison of `benchmark` (testimpact::Compare in
  // production).
  std::function<testimpact::Compared(const ctx::Context& ctx, const testimpact::Corpus& corpus)> Comparer;
  // The offline comparison of `benchmark --semantic-replay`
  // (testimpact::CompareSemantic in production).
  std::function<testimpact::SemanticCompared(const ctx::Context& ctx, const testimpact::Corpus& corpus,
                                             const testimpact::SemanticReplay& replay,
                                             const std::vector<testimpact::E2ELabels>& labels)>
      SemanticComparer;
};
Deps DefaultDeps();

std::unique_ptr<cmdtree::Command> NewCmd();
std::unique_ptr<cmdtree::Command> NewCmdWith(Deps deps);

// Every result of the group: the envelope kind and the result value.
struct ResultVM : render::ViewModel {
  std::string Kind;
  json::Value Data;

  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// The result value as a new file: two-space JSON and a newline, mode 0600;
// an existing entry at path is never opened or replaced.
Error WriteResult(const std::string& path, const json::Value& value);

// At most limit bytes of path; a longer file is "external evidence too
// large".
Result<std::string> ReadEvidence(const std::string& path, size_t limit);

}  // namespace zv::testcmd
