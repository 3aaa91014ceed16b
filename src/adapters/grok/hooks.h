// Turning a kit's hook manifest (Claude Code's hooks/hooks.json shape) into
// the hook file Grok Build reads from its hooks folder: only the events and
// handler types Grok Build runs are kept, plugin-root paths point at the
// folder the kit's hook files are copied to, exec-form arguments become one
// shell command line, and handlers with arguments run behind an envelope
// shim that hands the script the payload it was written for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::hookrefs {
struct Group;
class Handler;
}  // namespace zv::hookrefs

namespace zv::grok {

// The events a translated manifest keeps, in Grok Build's order.
const std::vector<std::string>& HookEvents();
bool IsHookEvent(std::string_view event);

// The hook plan's filter: the event is one Grok Build runs and the handler
// type is "command" or "http".
bool RetainsHookHandler(const std::string& event, const hookrefs::Group& group,
                        const hookrefs::Handler& handler);

inline constexpr std::string_view kShimFileName = "zolvane-grok-envelope-shim.cjs";

// The Node.js script that sits between Grok Build and a wrapped handler.
std::string_view ShimScript();

// Where the kit's hook files live as the translated commands name them. A
// project install that Grok Build runs in place uses its workspace variable;
// otherwise (a user-wide install, or a build whose output is moved later)
// the absolute folder <native root>/hooks/<kit> with forward slashes.
std::string HooksRoot(bool workspace_relative, const std::string& native_root,
                      const std::string& kit);

// Replaces Claude's plugin-root hook folder and project variable with their
// Grok Build forms, every occurrence.
std::string RewriteHookToken(std::string_view text, std::string_view hooks_root);
// RewriteHookToken on every text inside v at any depth; member names stay.
void RewriteHookStrings(json::Value* v, std::string_view hooks_root);
// Drops the mcp__ prefix from each alternative of a text matcher; the new
// matcher when it changed.
std::optional<std::string> RewriteToolMatcher(json::Object* group);
// Turns exec-form args into one command line (command handlers) or drops
// them (http handlers, empty lists).
Status FlattenHandlerArgs(json::Object* handler, std::string_view type);
// The text as one shell word that still expands ${GROK_WORKSPACE_ROOT} and
// nothing else.
std::string ShellQuoteHookArg(std::string_view text);
// Runs a command handler with args through node and the shim; false when the
// handler is not in that form.
bool WrapCommandHandlerWithShim(json::Object* handler, std::string_view shim_path);
// Refuses a handler whose command or url still names CLAUDE_PLUGIN_ROOT.
Status AssertNoUnresolvedPluginRoot(const json::Object& handler, std::string_view event);

struct TranslatedHooks {
  std::string Bytes;
  int GroupsDropped = 0;
  int HandlersWrapped = 0;
  std::vector<std::string> Summaries;
};

Result<TranslatedHooks> TranslateHookManifest(std::string_view manifest,
                                              std::string_view hooks_root);

}  // namespace zv::grok
