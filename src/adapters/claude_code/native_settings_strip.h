// Taking a native install's registrations back out of a Claude settings.json
// when the install is removed: every hook entry that runs one of the kit's
// own hook scripts, and a status line that runs the kit's status line
// script. Everything else in the file stays as it was read: the user's
// hooks, other kits' hooks, members this system does not know, and numbers
// as they were written.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/hookidentity.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

// The scripts and status line entry points a removal takes registrations
// of, built from the kit's own native files. claude_dir is the Claude folder
// the files were written into (the Claude home or a project's .claude).
struct NativeSettingsStripSets {
  std::string claudeDir;  // cleaned
  // Files below <claudeDir>/hooks/ ending in .cjs, .mjs, .js or .sh (any case).
  std::vector<std::string> hookScripts;
  // Files outside <claudeDir>/hooks/ whose name ends in "-statusline.cjs".
  std::vector<std::string> statuslineEntrypoints;
  bool projectScope = false;
  // RecordedNativeHookForms of the install's native hook expectations: the
  // registrations it wrote, recognised by form whatever their command's
  // arguments, and also once their scripts are gone.
  std::set<std::string> recordedForms;
  bool empty() const {
    return hookScripts.empty() && statuslineEntrypoints.empty() && recordedForms.empty();
  }
};
NativeSettingsStripSets NativeSettingsStripSetsFor(const std::string& claude_dir,
                                                   const std::vector<std::string>& native_paths,
                                                   bool project_scope);

// Trimmed and unquoted at its ends, then equal to path under Windows name
// folding once both use one separator and are cleaned.
bool NativeHookPathEqual(std::string_view candidate, std::string_view path);
// The entry's command or one of its string arguments names one of the
// scripts: the same path, or a text ending with the script's path from its
// "<claude folder>/hooks/" on (a runner followed by a quoted path, or the
// path written from another root).
bool NativeEntryMatchesHookScript(const json::Object& entry, const NativeSettingsStripSets& sets);

// The script named by one of an entry's command words or arguments (a
// path, or a text ending with the script's "<claude folder>/hooks/..." path),
// or "": an entry the strip keeps may still run the kit's script.
std::string NativeEntryNamedHookScript(const json::Object& entry,
                                       const NativeSettingsStripSets& sets);

struct KeptSettingsHook {
  RemovedSettingsHook hook;  // where it is and its command
  std::string script;        // the kit's script it names
};

struct NativeSettingsStrip {
  bool changed = false;
  std::string bytes;  // the new file, when changed
  std::vector<RemovedSettingsHook> hooks;  // in the order found
  std::vector<json::Object> hookEntries;   // the removed entries, same order
  // Entries that name one of the kit's scripts inside a longer command and
  // so stay: changed by hand after the install, most likely.
  std::vector<KeptSettingsHook> keptHooks;
  bool statusLine = false;
};

// The file's text without the kit's registrations. A group of which every
// entry went disappears when it holds nothing but "hooks" and "matcher";
// otherwise it stays with what is left, an empty list too. An event without
// groups, and a "hooks" object without events, go. The new text has its
// members sorted and two-space indentation.
Result<NativeSettingsStrip> StripClaudeNativeSettingsContent(std::string_view bytes,
                                                             const NativeSettingsStripSets& sets);

// Strips settings_path in place, only while it still holds what was read
// (a change made meanwhile is refused, never overwritten). A missing file,
// or one without the kit's registrations, is left alone.
Result<NativeSettingsStrip> StripClaudeNativeSettings(const ctx::Context& ctx,
                                                      const std::string& settings_path,
                                                      const NativeSettingsStripSets& sets);

// One line for each kept entry that names the kit's script, then one for
// each removed entry whose command or arguments are not a form the kit's
// install wrote (expected: the hook manifest the install recorded): entries
// the user changed are never dropped or left behind without a word.
std::vector<std::string> ChangedNativeHookRemovalWarnings(const std::string& runtime_root,
                                                          bool project_native,
                                                          const HookEvents& expected,
                                                          const NativeSettingsStrip& strip);

}  // namespace zv::claude_code
