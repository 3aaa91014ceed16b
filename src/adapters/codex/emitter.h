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
// two; a build copies them into its package.
//
// The Codex package (adapters/codex) writes one kit into the user's Codex home
// (--global), a project's .codex and .agents, or a package build's output
// folder (emitscope.h). Every write goes through its tracked writers
// (outputs.h), which tell a mutation observer in the context; the install
// run's apply step sets one that registers each write with the emit
// transaction, as Claude Code's observer does, so a failed install in either
// runtime rolls both back; removals are told too, file by file. Hooks go the
// same road: the kit's scripts through the ownership ladder (scriptladder.h:
// write, adopt or keep per file, claims in the kit's codex-ownership.json, the
// leftovers of earlier releases replaced only globally after one recovery
// snapshot), the registrations through the hooks.json merge (hookwriter.h,
// with the moved-project relocation and the legacy-duplicate removal of
// hookrelocate.h; each indexes the document's registrations once instead of
// scanning them for every registration the kit ships). Skills (skills.h) read
// each kit file once per install: the apply writes the bytes the prepared
// emission's skill projections read and projected, and a project's plugin
// package copy (plugin.h) takes the native walk's bytes; each folder is
// checked against its root once per batch, a new folder below a checked one
// made by a single mkdir. What an uninstall must make of the shared files
// (hooks.json, the plugin catalog, AGENTS.md) is planned by strips.h, which
// writes nothing. Codex's own config.toml is changed in three places, all
// through the line-preserving editor and the validated atomic write of
// configtoml.h: the setup answers' managed delta
// (CodexInstallable::BuildConfig: model, provider and key variable on Codex's
// own keys, kit hooks projected by hookmanifest.h), the agent runtime's MCP
// entry (mcpregister.h, under <config>.lock), and the hooks switch of an
// install. trust.h reads the project trust Codex recorded there; zv never
// writes it. A key or table the user wrote there stays the user's: the hooks
// switch and the runtime entry this system adds stand between fence lines
// (inside the user's own [features] table when there is one), a user's
// features.hooks or own [mcp_servers.zv-agent-runtime] is kept and reported,
// and the uninstall strips only fenced lines (the switch with the last kit
// that registers hooks, the runtime with the last kit), which gives the user's
// bytes back. A config.toml that is not TOML is named with its line before
// anything is written. hooks.json is read refusing duplicate keys and keeping
// invalid UTF-8, and written in document order without HTML escapes; a merge
// or strip that changes nothing leaves the file alone. A project's hook
// commands name no folder: they find the project from the folder Codex runs
// them in (PortableProjectHookCommand), so a moved or cloned project keeps its
// hooks, and the relocation reads an earlier absolute spelling as a copy to
// replace. Role files carry the kit's description and the agent's body; its
// tool limits ride as comment lines the agent runtime reads. A runtime marker
// with exactly the shipped bytes that no record names is adopted after a
// snapshot when the kit has an install record.
#pragma once

#include <memory>
#include <string>
#include <vector>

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
  // The native skill destinations this emission writes.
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
  const framework::EmitRequest& request() const { return request_; }

 private:
  Result<std::vector<framework::SkillProjection>> projections(const ctx::Context& ctx,
                                                              bool digests) const;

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
