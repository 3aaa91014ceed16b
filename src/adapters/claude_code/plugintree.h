// The writers that put a kit's files into a Claude Code tree, for both
// deliveries: the plugin tree zv-<kit> (installed as a plugin or only built)
// and a native install into the Claude home or a project's .claude folder.
//
// They copy the entries of the kit's export categories file by file
// (re-rooting skill folders under their skill names), copy the prepared hook
// plan's files, keep sidecar copies of content Claude Code does not read
// under .zolvane/<category>/, export scripts as runnable copies with
// forwarding stubs, and write the plugin manifest last. Before a native
// install writes anything, the hook runtime preflight refuses when a file of
// the shared hook runtime would have to stay the user's. Every file goes
// through the native write policy, which decides whether to write, keep or
// refuse and records what the kit owns.
//
// Kit paths and export names come from the kit: each is checked to be a
// safe relative path (or, for skill names, a single path element) before a
// destination is built from it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"

namespace zv::claude_code {

class NativeWritePolicy;

// One entry of a kit export category: the export name (may be empty) and a
// kit-relative "/" path; a path ending in "/" names a folder.
struct ExportEntry {
  std::string name;
  std::string path;
  bool operator==(const ExportEntry&) const = default;
};

// One file of a script export.
struct PlannedScriptFile {
  std::string entryPath;  // the kit-relative path as the kit source names it
  std::string relPath;    // entryPath without a leading "scripts/"
  std::string data;       // the bytes as read, not yet filtered
  bool operator==(const PlannedScriptFile&) const = default;
};

// What a writer did. Writers add to it, also when they fail: the files
// written before the failure stay counted and reported.
struct TreeWriteResult {
  int filesWritten = 0;                   // writes that put bytes on disk
  std::vector<std::string> notices;       // in order of occurrence
  std::vector<std::string> writtenPaths;  // destinations the kit now owns
};

struct ScriptExportResult {
  int filesWritten = 0;
  std::vector<std::string> notices;
  std::vector<std::string> runnableCopies;  // owned copies under the runtime root
  std::vector<std::string> sidecarFiles;    // owned sidecars under the lifecycle root
};

struct PluginJSONResult {
  int filesWritten = 0;  // 0 or 1
  std::string path;      // the manifest path when the kit owns it
  std::string notice;
};

struct SidecarWrite {
  std::string path;  // the sidecar when the kit owns it
  bool wrote = false;
  std::string notice;
};

// The agent model step run on every agent file before and after it is
// written. An empty member leaves that part out.
struct AgentModelStep {
  // The content with the configured model; warnings are appended.
  std::function<std::string(const std::string& agent, std::string_view content,
                            const framework::EmitRequest& req, std::vector<std::string>* warnings)>
      apply;
  // The bytes to write after reconciling the desired content with the live
  // file at dest; kit_content is the filtered kit file.
  std::function<Result<std::string>(NativeWritePolicy& policy, const std::string& agent,
                                    const std::string& dest, std::string_view kit_content,
                                    const framework::EmitRequest& req, std::string desired)>
      reconcile;
  // The warnings of finishing the file's record; accepted tells whether the
  // kit owns dest after the write.
  std::function<std::vector<std::string>(NativeWritePolicy& policy, const std::string& dest,
                                         bool accepted)>
      finish;
};

// Kit files the declaration read and scrubbed, kept for the writers of the
// same prepared emission so that they need not read and scrub them again: by kit
// and kit path, the scrubbed content and the warning the scrub gave. While
// keep is set, files read are added as long as the bytes kept stay within
// budget; once it is clear, each file found here is taken out and used.
struct ScrubbedReads {
  struct File {
    std::string content;
    std::string warning;
    std::string hash;  // SHA-256 of content, taken when it was kept
  };
  std::map<std::pair<std::string, std::string>, File> files;
  bool keep = false;
  size_t bytes = 0;
  size_t budget = size_t{16} << 20;
  // Files a helper thread read and scrubbed ahead of a declaration that
  // keeps them, by the same key; taken out by the declaration's own read.
  struct Ahead;
  std::shared_ptr<Ahead> ahead;
};

struct TreeWriteOptions {
  // Unset: the adapter's own agent model step.
  std::optional<AgentModelStep> agentModels;
  // Where the content filter reports removed characters; null: standard error.
  io::Writer* scrubWarnings = nullptr;
  // Content folders only: the kit files the declaration kept, or keeps.
  ScrubbedReads* reads = nullptr;
  // Native installs only: there is no plugin root for Claude Code to put in
  // for ${CLAUDE_PLUGIN_ROOT}, so the Markdown bodies of commands and skills,
  // which it expands, get the variable rewritten as hook commands get it.
  struct NativeRoot {
    std::string runtimeRoot;
    bool project = false;
  };
  std::optional<NativeRoot> nativeRoot;
  // Declarations only: every file's digest, not only a skill's.
  bool DigestEveryFile = false;
};

// The Markdown body of a native install's command or skill file with every
// ${CLAUDE_PLUGIN_ROOT}, braced or not, rewritten for the install; any other
// file comes back unchanged.
std::string RewriteNativeBodyPluginRoot(const TreeWriteOptions::NativeRoot& root,
                                        std::string_view category, std::string_view kit_path,
                                        std::string_view data);

// The adapter's agent model step (configured model, reconcile with the live
// file, records and warnings).
AgentModelStep DefaultAgentModelStep();

// --- Path rules. ---

// A kit-relative path that, with "\" turned into "/" and cleaned, begins
// with "hooks/" and ends in .js, .cjs, .mjs or .sh (any case).
bool IsHookScriptPath(std::string_view path);
// 0750 for hook scripts, else 0600 (0700 when executable).
// executable: the kit's own copy may be run by its owner (a skill's helper
// script), which its installed copy keeps: 0700.
uint32_t TreeFileMode(std::string_view kit_path, bool executable = false);
// The extension after the last separator, in lower case, is .js, .cjs or .mjs.
bool IsNodeScriptRel(std::string_view path);
// The entry's name, else derived from its path: one trailing "/" and a
// leading "skills/" dropped, then the first element when a "/" remains,
// else the rest without its extension.
std::string SkillNameFromExportEntry(std::string_view name, std::string_view path);
// The path of a walked file inside the tree: skill folders are re-rooted as
// skills/<skill name>/<path below the entry>; anything else keeps its path.
std::string PluginRelPathForEntry(std::string_view category, std::string_view entry_name,
                                  std::string_view entry_path, std::string_view file_path);
// The few files of the dashboard skill folder that are never copied.
bool ShouldSkipPluginDirFile(std::string_view file_path);
// <lifecycle root>/.zolvane/<category>/<kit path without its category folder>.
std::string SidecarPath(const std::string& lifecycle_root, std::string_view category,
                        std::string_view kit_path);
// The runnable copy's path relative to the stub's folder, "/"-separated and
// starting with "." or "/"; the copy's absolute path when no relative path
// leads there.
std::string SidecarStubRequirePath(const std::string& stub_path, const std::string& runnable_path);
// The Node stub that requires the given path.
std::string NodeScriptSidecarStub(std::string_view require_path);

// --- Helpers other steps share. ---

// The file from the named kit, else from the request kit's direct parent
// (when it names a valid kit id); the first read's error when both fail.
Result<std::string> ReadFromChain(const ctx::Context& ctx, const std::string& kit_id,
                                  const std::string& rel, const framework::EmitRequest& req);

// A missing folder is not occupied; one that cannot be listed gives that
// error; otherwise occupied when it has an entry.
Result<bool> DirIsOccupied(const std::string& dir);

// --- Declarations: what the writers below will write, known from the kit alone. ---

// One file a content category's entries put into the runtime root. A skill
// file carries the digest and size of the bytes the writer will write.
struct DeclaredTreeFile {
  std::string Path;  // absolute, below the runtime root
  std::string Category;
  std::string SHA256;  // skills only, unless every file's is asked for
  int64_t Size = 0;    // likewise
};

// The files WritePluginEntries writes for these entries into a runtime root
// that holds nothing yet: the same entries, walks, skips and destinations,
// without a write policy. A skill file is read and scrubbed once here, kept
// in opts.reads (when set) for the writer to take, and its bytes rewritten
// as the writer rewrites them (opts.nativeRoot).
Status DeclarePluginEntries(const ctx::Context& ctx, const std::string& runtime_root,
                            const std::string& category, const framework::EmitRequest& req,
                            const std::vector<ExportEntry>& entries,
                            std::vector<DeclaredTreeFile>* out, const TreeWriteOptions& opts = {});
// The sidecars WriteSidecarEntries writes for these entries below the
// lifecycle root, each with the digest and size of its bytes.
Status DeclareSidecarEntries(const ctx::Context& ctx, const std::string& lifecycle_root,
                             const std::string& category, const framework::EmitRequest& req,
                             const std::vector<ExportEntry>& entries,
                             std::vector<DeclaredTreeFile>* out, const TreeWriteOptions& opts = {});
// The runnable copies WriteScriptExport makes for the "scripts" entries,
// from the kit's file names alone.
Result<std::vector<std::string>> DeclaredScriptCopies(const ctx::Context& ctx,
                                                      const std::string& runtime_root,
                                                      const std::vector<ExportEntry>& entries,
                                                      const framework::EmitRequest& req);
// The hook plan's files CopyCoreInheritedHooks writes into the runtime root.
Result<std::vector<std::string>> DeclaredHookPlanFiles(const std::string& runtime_root,
                                                       const framework::EmitRequest& req);

// --- Writers. Each adds to *out (never null) and stops at the first error. ---

// One content category's entries into the runtime root.
Status WritePluginEntries(const ctx::Context& ctx, const std::string& runtime_root,
                          const std::string& category, NativeWritePolicy& policy,
                          const framework::EmitRequest& req,
                          const std::vector<ExportEntry>& entries, TreeWriteResult* out,
                          const TreeWriteOptions& opts = {});
// One folder entry of a content category.
Status WritePluginDir(const ctx::Context& ctx, const std::string& runtime_root,
                      const std::string& kit_name, const std::string& category,
                      const framework::EmitRequest& req, const std::string& entry_name,
                      const std::string& entry_path, NativeWritePolicy& policy,
                      TreeWriteResult* out, const TreeWriteOptions& opts = {});

// One category's entries as sidecars under the lifecycle root.
Status WriteSidecarEntries(const ctx::Context& ctx, const std::string& lifecycle_root,
                           const std::string& category, NativeWritePolicy& policy,
                           const framework::EmitRequest& req,
                           const std::vector<ExportEntry>& entries, TreeWriteResult* out,
                           const TreeWriteOptions& opts = {});
Result<SidecarWrite> WriteSidecarEntry(const ctx::Context& ctx, const std::string& lifecycle_root,
                                       const kitsource::Source& source, const std::string& kit_name,
                                       NativeWritePolicy& policy, const std::string& entry_path,
                                       const std::string& category, const std::string& parent_kit,
                                       const TreeWriteOptions& opts = {});
Status WriteSidecarDirectory(const ctx::Context& ctx, const std::string& lifecycle_root,
                             const kitsource::Source& source, const std::string& kit_name,
                             NativeWritePolicy& policy, const std::string& parent_kit,
                             const std::string& entry_path, const std::string& category,
                             TreeWriteResult* out, const TreeWriteOptions& opts = {});

// The files of the "scripts" entries, read from the kit (or its parent).
Result<std::vector<PlannedScriptFile>> CollectScriptFiles(const ctx::Context& ctx,
                                                          const std::vector<ExportEntry>& entries,
                                                          const framework::EmitRequest& req);
// Runnable copies under <runtime root>/scripts/ and sidecars (a stub for Node
// scripts, a copy otherwise) under <lifecycle root>/.zolvane/scripts/.
Status WriteScriptExport(const ctx::Context& ctx, const std::string& runtime_root,
                         const std::string& lifecycle_root, NativeWritePolicy& policy,
                         const std::vector<PlannedScriptFile>& files, ScriptExportResult* out,
                         const TreeWriteOptions& opts = {});

// The prepared hook plan's files into the runtime root, except the cleaned
// paths in already_written (the runtime marker and hook manifest just written).
Status CopyCoreInheritedHooks(const ctx::Context& ctx, const std::string& runtime_root,
                              NativeWritePolicy& policy,
                              const std::vector<std::string>& already_written,
                              const framework::EmitRequest& req, TreeWriteResult* out,
                              const TreeWriteOptions& opts = {});

// Before anything is written natively: refuses with the hook runtime
// collision error when a file under a hook support folder would have to be
// kept; otherwise enters each such destination in the policy's protected
// paths.
Status PreflightNativeHookRuntimeClosure(const std::string& runtime_root, NativeWritePolicy& policy,
                                         const framework::EmitRequest& req);

// <plugin root>/.claude-plugin/plugin.json, whose version carries a digest of
// everything the tree holds so far; run after every other file.
Result<PluginJSONResult> WritePluginJSON(const std::string& plugin_root, NativeWritePolicy& policy,
                                         const framework::EmitRequest& req);

}  // namespace zv::claude_code
