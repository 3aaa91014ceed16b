// The Claude Code emitter. Installing is two-phase: Prepare checks the
// request, settles the kit's hook manifest and plan and its status line,
// freezes a copy of the request and refuses links on the way into the Claude
// home, writing nothing into the target; Apply opens rollback journals over
// the lifecycle tree, the hook files with settings.json and the status line,
// runs the emission driver and puts everything back when it fails after its
// first change. Before anything is written, a prepared emission can say which
// native paths and skill folders it will produce: it finds out by applying
// itself once into a throw-away project tree, where the new files of its
// skills, commands and rules are kept in memory rather than written.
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

// One skill file of the dry run: the skill folder name below "skills" and
// the file inside it.
struct StagedSkillFile {
  std::string alias;
  framework::SkillProjectionFile file;
};

// What the dry run produced: the native paths relative to its .claude
// folder, in the order of its report, and, when asked for, the skill files.
struct StagedNativeOutput {
  std::vector<std::string> nativeRels;
  std::vector<StagedSkillFile> skillFiles;
  bool withSkills = false;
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

  // The dry run's output, computed at most once without and once with
  // skills; a failure is kept and returned from then on.
  Result<StagedNativeOutput> StagedNativeProjection(bool with_skills) const;
  // The two link checks, in order; the first finding or failure.
  Status RefuseLinkedPaths(const ctx::Context& ctx) const;

  const framework::EmitRequest& request() const { return request_; }
  const std::optional<PreparedStatusline>& Statusline() const { return statusline_; }

 private:
  Result<StagedNativeOutput> StageNativeProjection(bool with_skills) const;

  const Emitter* emitter_;
  framework::EmitRequest request_;
  std::shared_ptr<const hookrefs::Plan> plan_;
  std::optional<PreparedStatusline> statusline_;
  mutable std::optional<StagedNativeOutput> staged_;
  mutable Error stagedErr_;
  // Set on the dry run's own emission only: where its unwritten files go
  // and where the kit files it reads are kept.
  RecordedFiles* recordInto_ = nullptr;
  ScrubbedReads* keepReads_ = nullptr;
  // The kit files the last dry run read, for the real run to take.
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
