// The Claude Code emitter. Installing is two-phase: Prepare checks the
// request, settles the kit's hook manifest and plan and its status line,
// freezes a copy of the request, declares what the install will write
// (declaration.h) and refuses links on the way into the Claude home,
// writing nothing into the target; Apply opens rollback journals over the
// lifecycle tree, the hook files with settings.json and the status line,
// runs the emission driver, which refuses a native write the declaration
// does not name, and puts everything back when it fails after its first
// change. The writers run once, in Apply.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/claude_code/declaration.h"
#include "adapters/claude_code/statusline.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/skills.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::claude_code {

class Emitter;

class PreparedClaudeEmission : public framework::PreparedEmission,
                               public framework::PreparedOutputRoots,
                               public framework::PreparedPluginTree,
                               public framework::PreparedSkillProjections {
 public:
  PreparedClaudeEmission(const Emitter* emitter, framework::EmitRequest request,
                         std::shared_ptr<const hookrefs::Plan> plan,
                         std::optional<PreparedStatusline> statusline,
                         NativeDeclaration declared, std::shared_ptr<ScrubbedReads> reads);

  Result<framework::EmitReport> Apply(const ctx::Context& ctx,
                                      const framework::ApplyOptions& opts) override;
  // Sorted absolute paths for native global, native project and build;
  // none for the plugin classes.
  Result<std::vector<std::string>> OutputRoots() const override;
  std::vector<std::string> SharedOutputFiles() const override;
  // A build's tree (DeclarePluginTree); an error for every other class.
  Result<std::map<std::string, std::string>> PluginTreeFiles(
      const ctx::Context& ctx) const override;
  // One projection per skill folder, by folder name, for the native classes.
  Result<std::vector<framework::SkillProjection>> SkillProjections(
      const ctx::Context& ctx) const override;

  // What the install will write, declared by Prepare.
  const NativeDeclaration& Declared() const { return declared_; }
  // The two link checks, in order; the first finding or failure.
  Status RefuseLinkedPaths(const ctx::Context& ctx) const;

  // Formerly `request`.
  const framework::EmitRequest& CurrentRequest() const { return request_; }
  const std::optional<PreparedStatusline>& Statusline() const { return statusline_; }

 private:
  const Emitter* emitter_;
  framework::EmitRequest request_;
  std::shared_ptr<const hookrefs::Plan> plan_;
  std::optional<PreparedStatusline> statusline_;
  NativeDeclaration declared_;
  // The kit files the declaration read, for the writers to take.
  std::shared_ptr<ScrubbedReads> reads_;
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
