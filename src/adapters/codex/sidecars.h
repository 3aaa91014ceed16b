// The smaller Codex writers: the kit's rules as one managed block of
// AGENTS.md in the Codex root; side-car copies, under the kit's output
// folder in .zolvane/<export>/, of exports Codex has no place for
// (commands, output styles, schemas, scripts); and, for a kit whose hooks
// run its scripts, the runnable copy of those scripts in the scripts folder
// beside the Codex hooks folder.
#pragma once

#include <string>
#include <vector>

#include "adapters/codex/emitscope.h"
#include "adapters/codex/skills.h"
#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::codex {

struct WriterResult {
  int FilesWritten = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> WrittenPaths;
  std::vector<std::string> PreservedPaths;
  std::string RulesBlockHash;  // the rules writer: the SHA-256 of the block it wrote
};

// <codex_root>/AGENTS.md with the kit's block at its end; nothing written
// (zero files) when no rule file could be read.
Result<WriterResult> WriteRulesEntries(const ctx::Context& ctx, const std::string& codex_root,
                                       const std::vector<EntryItem>& entries,
                                       const framework::EmitRequest& req);

// Records the rules block's hash in the kit's ownership index in
// lifecycle_dir (the write is told to the context's mutation observer).
Status RecordRulesBlockHash(const ctx::Context& ctx, const std::string& lifecycle_dir,
                            const std::string& hash);

// The rules block markers of a kit.
std::string RulesStartMarker(const std::string& kit);
std::string RulesEndMarker(const std::string& kit);

// Copies byte for byte below <output_dir>/.zolvane/<export_name>/.
Result<WriterResult> WriteSidecarEntries(const ctx::Context& ctx, const std::string& output_dir,
                                         const std::string& export_name,
                                         const std::vector<EntryItem>& entries,
                                         const framework::EmitRequest& req);

// <hooks folder>/../scripts.
std::string CodexRunnableScriptsRoot(const std::string& hooks_root);
// The notice that the runnable copy is skipped because the scripts folder
// is not a plain tree of folders and files; empty when the copy goes ahead.
// "codex emitter: inspect runnable scripts tree %s: %w" when the walk fails.
Result<std::string> RunnableScriptsTreeSkip(const std::string& scripts_root);
// Not tests (a "__tests__" segment, ".test." or ".spec." in the name).
bool CodexRunnableScriptFile(const std::string& path);
// 0750 for content starting "#!", else 0640.
uint32_t CodexRunnableScriptMode(std::string_view content);

// Every runnable script of the entries into the scripts folder beside the
// hooks folder: a build copies them, an install places them through the
// ownership ladder (marker_verified: the hooks folder's runtime marker is
// the product's, which --force may take as proof for identical files).
Result<WriterResult> WriteRunnableScriptEntries(const ctx::Context& ctx, const EmitRoots& roots,
                                                const std::string& hooks_root,
                                                const std::vector<EntryItem>& entries,
                                                bool marker_verified,
                                                const framework::EmitRequest& req);

}  // namespace zv::codex
