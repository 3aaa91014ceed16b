// The Codex emitter: one loaded kit turned into Codex's own files. Prepare
// checks the request and plans the kit's hooks with the handlers Codex
// keeps, writing nothing; Apply writes, in a fixed order (hooks, then each
// export kind in name order, the native skill index and the plugin package),
// and puts the hook files back when it fails after its first change.
//
// Three scopes (emitscope.h): the user's Codex home (global), a project's
// .codex and .agents (project), or a package build into an output folder.
// Hook scripts go through the ownership ladder (scriptladder.h) and their
// registrations through the hooks.json merge (hookwriter.h) in the first
// two; a build copies them into its package. Every write goes through the
// tracked writers (outputs.h), so the install transaction registers it, and
// config.toml is changed only between fence lines through configtoml.h: a
// key or table the user wrote stays the user's.
//
// Design: docs/design/emitters.md
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/codex/emitscope.h"
#include "adapters/codex/outputs.h"
#include "adapters/codex/skills.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/skills.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::codex {

inline constexpr std::string_view kTarget = "codex";

class PreparedCodexEmission : public framework::PreparedEmission,
                              public framework::PreparedOutputRoots,
                              public framework::PreparedSkillProjections,
                              public framework::PreparedPlannedWrites {
 public:
  explicit PreparedCodexEmission(framework::EmitRequest request);
  Result<framework::EmitReport> Apply(const ctx::Context& ctx,
                                      const framework::ApplyOptions& opts) override;
  // Every destination of this emission outside its own folder, from the
  // request alone: the native skill folders, and in an install the role
  // files, config.toml when they or the kit's hooks change it, the hook
  // scripts, runtime marker and hooks.json, AGENTS.md for rules, and in a
  // project the plugin catalog's folder. No writer runs for it.
  Result<std::vector<std::string>> OutputRoots() const override;
  Result<std::vector<framework::SkillProjection>> SkillProjections(
      const ctx::Context& ctx) const override;
  // The same skills and files without their digests, for a caller that
  // needs only where they go: an install announcing its writes up front.
  Result<std::vector<framework::SkillProjection>> PlannedSkillFiles(
      const ctx::Context& ctx) const override;
  // In a project the plugin package keeps a copy of each skill file in the
  // lifecycle folder's skills.
  std::string PlannedSkillCopy(const std::string& project_dir, const std::string& lifecycle_dir,
                               const std::string& rel) const override;
  // The script files the hook step may write (hook and runnable scripts),
  // and the records it keeps beside them, for an install that announces
  // its writes up front. Empty for a build. The records it writes after
  // the scripts are named only while nothing is at their place; the apply
  // then refuses to write one that appeared since.
  std::vector<std::string> PlannedHookPaths() const override;
  // The records the emission writes after its files (the native skill
  // index and, in a project, the plugin manifest and the marketplace
  // catalog), for an install that announces its writes up front: then
  // they need no announcement of their own in the middle of the run.
  // Empty for a build.
  std::vector<std::string> PlannedRecordPaths() const override;
  const framework::EmitRequest& Request() const { return request_; }

 private:
  Result<std::vector<framework::SkillProjection>> Projections(const ctx::Context& ctx,
                                                              bool digests) const;
  // The single files of an install's OutputRoots.
  std::vector<std::string> DeclaredCodexFiles(const EmitRoots& roots) const;

  framework::EmitRequest request_;
  // What SkillProjections read and projected, written by Apply without
  // reading the kit again.
  mutable ProjectedSkillFiles projected_;
  // The records PlannedHookPaths named because they were missing.
  mutable std::shared_ptr<AnnouncedMissingFiles> announced_missing_;
};

class Emitter : public framework::Emitter, public framework::ProjectMutationPathsEmitter {
 public:
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override;
  std::string Target() const override { return std::string(kTarget); }
  Result<std::vector<std::string>> ProjectMutationPaths(const std::string& project) const override;
  Result<std::vector<std::string>> ProjectMutationAnchors(
      const std::string& project) const override;

  Result<std::unique_ptr<PreparedCodexEmission>> PrepareCodex(
      const ctx::Context& ctx, const framework::EmitRequest& req) const;
};

// The refusal of a request no scope can take: an unknown destination, a
// build without an output folder, a project whose .codex is the user's
// Codex home.
Status CheckCodexScope(const framework::EmitRequest& req);

}  // namespace zv::codex
