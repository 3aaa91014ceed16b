// The Cursor emitter: projects one kit into the user's Cursor home or a
// project's .cursor folder (rules, skills, agents, runnable scripts,
// hooks.json and mcp.json entries)
// and records what it owns in the kit's cursor-ownership.json, so that a
// later emission never overwrites what the user changed or another kit owns.
// Content Cursor has no place for (commands, schemas, output styles, script
// copies) is kept beside the index in the kit's lifecycle folder.
//
// A request with a destination of its own (a build folder) is refused
// before anything is written.
//
// The Cursor package (adapters/cursor) writes one kit into the Cursor home
// (--global: $ZOLVANE_CURSOR_HOME/.cursor, else ~/.cursor, its records in
// $ZOLVANE_HOME/adapters/cursor/<kit>) or a project's .cursor (records in
// .zolvane/adapters/cursor/<kit>). Every file goes through one owned-write
// guard that writes, claims, preserves or defers to a sibling kit by the
// digests in the kit's cursor-ownership.json; hooks.json and mcp.json are
// merged entry by entry. Its mutation and missing-stale observers travel in
// the context; the install run binds them to the emit transaction, so a failed
// Cursor install rolls back with the rest. Its global route's runtime folder
// is the Cursor home itself (GlobalLayout::kRegisteredHome).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/skills.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::cursor {

class Emitter;

class PreparedCursorEmission : public framework::PreparedEmission,
                               public framework::PreparedSkillProjections,
                               public framework::PreparedOutputRoots {
 public:
  explicit PreparedCursorEmission(framework::EmitRequest snapshot);
  Result<framework::EmitReport> Apply(const ctx::Context& ctx,
                                      const framework::ApplyOptions& opts) override;
  // Every native file Apply may write (a folder for a script folder entry),
  // so that a forced install's recovery snapshot holds what a
  // snapshot-authorized force replaces. Walks the kit's skill folders
  // without reading their files.
  Result<std::vector<std::string>> OutputRoots() const override;
  // The skill folders Apply would write below <cursor root>/skills.
  Result<std::vector<framework::SkillProjection>> SkillProjections(
      const ctx::Context& ctx) const override;

 private:
  framework::EmitRequest snapshot_;
};

class Emitter : public framework::Emitter, public framework::GlobalMutationPathsEmitter {
 public:
  // Checks the request and freezes a copy of it; writes nothing.
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override;
  std::string Target() const override;
  // What a global install may change: the Cursor home; and where its link
  // checks start: the folder above the Cursor home's base.
  Result<std::vector<std::string>> GlobalMutationPaths() const override;
  Result<std::vector<std::string>> GlobalMutationAnchors() const override;
};

// Observers of every write and removal an emission makes, carried in the
// context: before is told a path right before it changes, after the bytes
// and mode written there, after_removal a removed stale file, and the
// missing-stale observer a stale file that was already gone. A callback's
// error fails the emission before (or right after) the change it hears of.
using BeforeMutationFunc = framework::BeforeWriteFn;
using AfterMutationFunc = framework::AfterWriteFn;
using AfterRemovalFunc = framework::AfterRemovalFn;
ctx::Context WithMutationObserver(const ctx::Context& parent, BeforeMutationFunc before,
                                  AfterMutationFunc after, AfterRemovalFunc after_removal = nullptr);
ctx::Context WithMissingStaleObserver(const ctx::Context& parent,
                                      std::function<void(const std::string& path)> missing);

// The Cursor root and the anchor folder of a request: for a global one the
// Cursor home and the folder above its base; otherwise <OutDir>/.cursor and
// OutDir ("OutDir is required for project cursor emit" without OutDir).
struct CursorRoots {
  std::string Root;
  std::string Anchor;
};
Result<CursorRoots> ResolveCursorRoot(const framework::EmitRequest& req);
// The request's LifecycleDir when it names one, else
// <parent of the Cursor root>/.zolvane/adapters/cursor/<kit>.
std::string ResolveLifecycleDir(const std::string& cursor_root, const framework::EmitRequest& req);

}  // namespace zv::cursor
