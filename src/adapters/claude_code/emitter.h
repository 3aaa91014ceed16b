// The Claude Code emitter. Installing is two-phase: Prepare checks the
// request, settles the kit's hook manifest and plan and its status line,
// freezes a copy of the request and refuses links on the way into the Claude
// home, writing nothing into the target; Apply opens rollback journals over
// the lifecycle tree, the hook files with settings.json and the status line,
// runs the emission driver and puts everything back when it fails after its
// first change. Before anything is written, a prepared emission can say which
// native paths and skill folders it will produce: its writers declare them
// once, in a plan run for a fresh project that writes nothing anywhere, so
// the real run is the only one to touch a file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/claude_code/statusline.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/skills.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// One skill file of the plan run: the skill folder name below "skills" and
// the file inside it.
struct StagedSkillFile {
  std::string alias;
  framework::SkillProjectionFile file;
};

// What the plan run declared: the native paths relative to its .claude
// folder, in the order of its report, and the skill files.
struct StagedNativeOutput {
  std::vector<std::string> nativeRels;
  std::vector<StagedSkillFile> skillFiles;
};

class Emitter;
struct RecordedFiles;
struct ScrubbedReads;

class PreparedClaudeEmission : public framework::PreparedEmission,
                               public framework::PreparedOutputRoots,
                               public framework::PreparedSkillProjections {
 public:
  PreparedClaudeEmission(const Emitter* emitter, framework::EmitRequest request,
                         std::shared_ptr<const hookrefs::Plan> plan,
                         std::optional<PreparedStatusline> statusline);

  Result<framework::EmitReport> Apply(const ctx::Context& ctx,
                                      const framework::ApplyOptions& opts) override;
  // Sorted absolute paths for native global, native project and build;
  // none for the plugin classes.
  Result<std::vector<std::string>> OutputRoots() const override;
  // One projection per skill folder, by folder name, for the native classes.
  Result<std::vector<framework::SkillProjection>> SkillProjections(
      const ctx::Context& ctx) const override;

  // The plan run's output, computed once; a failure is kept and returned
  // from then on.
  Result<StagedNativeOutput> StagedNativeProjection() const;
  // The two link checks, in order; the first finding or failure.
  Status RefuseLinkedPaths(const ctx::Context& ctx) const;

  // Formerly `request`.
  const framework::EmitRequest& CurrentRequest() const { return request_; }
  const std::optional<PreparedStatusline>& Statusline() const { return statusline_; }

 private:
  Result<StagedNativeOutput> StageNativeProjection() const;

  const Emitter* emitter_;
  framework::EmitRequest request_;
  std::shared_ptr<const hookrefs::Plan> plan_;
  std::optional<PreparedStatusline> statusline_;
  mutable std::optional<StagedNativeOutput> staged_;
  mutable Error stagedErr_;
  // The kit files the last plan run read, for the real run to take.
  mutable std::shared_ptr<ScrubbedReads> reads_;
};

class Emitter : public framework::Emitter {
 public:
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override;
  std::string Target() const override;

  // Prepare with the concrete type.
  Result<std::unique_ptr<PreparedClaudeEmission>> PrepareClaude(
      const ctx::Context& ctx, const framework::EmitRequest& req) const;
};

// The checks Apply makes before it opens its journals.
Status ValidateClaudeApplyPreconditions(const framework::EmitRequest& req);
// The folder that holds the kit's records for the request's class.
Result<std::string> ClaudeLifecycleRoot(const framework::EmitRequest& req);
// A journal over the hook plan's files, hooks/hooks.json and, for the
// native classes, settings.json, with their pre-images read now.
Result<std::unique_ptr<hookrefs::FileJournal>> NewClaudeHookJournal(
    const framework::EmitRequest& req);

// Every skill export entry names a skill folder that is one plain path
// component, and every export entry path is a relative path that stays
// inside the kit.
Status ValidateExportPaths(const framework::EmitRequest& req);

}  // namespace zv::claude_code
