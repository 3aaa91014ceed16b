/*
 * Removes a kit's hook entries and status line from the text of a Claude settings.json and writes
 * the result back through the activation file helpers. The install's path list is first sorted
 * into hook scripts and status line entry points. The content strip then walks events, groups and
 * entries, and removes each entry, keeps it with a note, or keeps it silently. That walk works on
 * bytes in memory, which lets the file wrapper check, write and record around it. Removed entries
 * and notes come back in one result, from which the warnings are built. The set builder leaves
 * recordedForms empty; matching by form needs the caller to fill it.
 */
#include "adapters/claude_code/native_settings_strip.h"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/hookmerge.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_settings.h"
#include "adapters/claude_code/statuslinecmd.h"
#include "adapters/framework/observer.h"
#include "base/json/prefix.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/winnames.h"

namespace zv::claude_code {

namespace {

// Replaces backslashes on every platform, so paths written on Windows compare with slash paths.
// The length does not change, which HookScriptTail relies on when it cuts by size.
std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Surrounding blanks, then any quote characters at either end.
std::string_view Unquoted(std::string_view s) {
  // Blanks are trimmed once, before the quotes, and the quotes need not be paired. A command such
  // as node "/h/.claude/hooks/a.cjs" therefore loses just its last quote, which is what lets a
  // suffix test see the path.
  s = strutil::TrimSpace(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool IsHookScriptName(const std::string& path) {
  const std::string ext = strutil::ToLower(pathx::Ext(path));
  return ext == ".cjs" || ext == ".mjs" || ext == ".js" || ext == ".sh";
}

// The script's path from "/<claude folder name>/hooks/" on.
std::string HookScriptTail(const NativeSettingsStripSets& sets, const std::string& script) {
  // With claudeDir /h/.claude and script /h/.claude/hooks/a.cjs the result is
  // /.claude/hooks/a.cjs. A script outside the hooks folder gives an empty string, which callers
  // have to test for because any text ends with it.
  const std::string hooks = Slashes(sets.claudeDir) + "/hooks/";
  const std::string s = Slashes(script);
  if (s.compare(0, hooks.size(), hooks) != 0) return {};
  return "/" + pathx::Base(sets.claudeDir) + s.substr(Slashes(sets.claudeDir).size());
}

// Accepts the project variable followed by /.claude/ and the entry point's file name, for an entry
// point lying directly in a .claude folder. The rest is cleaned first, so
// /.claude/./x-statusline.cjs equals /.claude/x-statusline.cjs. Unlike NativeHookPathEqual, this
// comparison does not fold case.
bool ProjectDirStatuslineTokenMatches(std::string_view script, const std::string& entrypoint) {
  const std::string ep = pathx::Clean(entrypoint);
  if (pathx::Base(pathx::Dir(ep)) != ".claude") return false;
  if (script.substr(0, kProjectDirVar.size()) != kProjectDirVar) return false;
  return pathx::Clean(Slashes(script.substr(kProjectDirVar.size()))) ==
         "/.claude/" + pathx::Base(ep);
}

bool NativeStatuslineCommandMatches(const std::string& command,
                                    const NativeSettingsStripSets& sets) {
  // A command the splitter cannot take apart is treated as someone else's and stays. The project
  // variable form counts in project scope alone.
  std::optional<std::string> script = SplitNodeStatuslineCommand(command);
  if (!script) return false;
  for (const auto& ep : sets.statuslineEntrypoints)
    if (NativeHookPathEqual(*script, ep) ||
        (sets.projectScope && ProjectDirStatuslineTokenMatches(*script, ep)))
      return true;
  return false;
}

// A missing member and one that is not a string both read as "", so a group without a matcher gets
// the same form key as one whose matcher is empty.
std::string StringMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// The first of the kit's scripts one of the texts names, or "".
std::string NamedHookScript(const std::vector<std::string>& texts,
                            const NativeSettingsStripSets& sets) {
  // Scripts form the outer loop, so when the texts name several, the first in hookScripts order is
  // returned and not the one named first.
  for (const auto& script : sets.hookScripts) {
    const std::string tail = HookScriptTail(sets, script);
    for (const auto& t : texts) {
      if (NativeHookPathEqual(t, script)) return script;
      if (!tail.empty() && strutil::HasSuffix(Slashes(Unquoted(t)), tail)) return script;
    }
  }
  return {};
}

// Arguments are joined by blanks without quoting, which loses their borders. The text is for
// messages; matching works on the entry itself.
std::string DisplayCommand(const json::Object& e) {
  std::string command = StringMember(e, "command");
  if (const json::Value* a = e.Find("args"); a != nullptr && a->is_array())
    for (const auto& v : a->as_array())
      if (v.is_string()) command += " " + v.as_string();
  return std::string(strutil::TrimSpace(command));
}

}  // namespace

NativeSettingsStripSets NativeSettingsStripSetsFor(const std::string& claude_dir,
                                                   const std::vector<std::string>& native_paths,
                                                   bool project_scope) {
  NativeSettingsStripSets sets;
  sets.claudeDir = pathx::Clean(claude_dir);
  sets.projectScope = project_scope;
  // The closing slash matters: without it a file in /h/.claude/hooks-old/ would count as lying in
  // hooks.
  const std::string hooks = Slashes(sets.claudeDir) + "/hooks/";
  std::set<std::string> seen;
  for (const auto& raw : native_paths) {
    const std::string path = pathx::Clean(raw);
    // Compared after cleaning, so two spellings of one path give one list entry.
    if (!seen.insert(path).second) continue;
    const bool in_hooks = Slashes(path).compare(0, hooks.size(), hooks) == 0;
    if (in_hooks && IsHookScriptName(path))
      sets.hookScripts.push_back(path);
    else if (!in_hooks &&
             strutil::HasSuffix(strutil::ToLower(pathx::Base(path)), "-statusline.cjs"))
      sets.statuslineEntrypoints.push_back(path);
  }
  return sets;
}

bool NativeHookPathEqual(std::string_view candidate, std::string_view path) {
  // The whole candidate has to be the path. "node /h/a.cjs" does not equal /h/a.cjs, because
  // nothing is split off here.
  const std::string c = pathx::Clean(Slashes(Unquoted(candidate)));
  const std::string p = pathx::Clean(Slashes(path));
  return !c.empty() && fsutil::EqualFoldWindowsName(c, p);
}

bool NativeEntryMatchesHookScript(const json::Object& entry, const NativeSettingsStripSets& sets) {
  // Tests whole strings, not words. A command ending in the script's path matches; the same
  // command with " --flag" behind it does not, and unless its recorded form matches it is kept and
  // reported through NativeEntryNamedHookScript.
  std::vector<std::string> candidates;
  if (const json::Value* c = entry.Find("command"); c != nullptr && c->is_string())
    candidates.push_back(c->as_string());
  if (const json::Value* a = entry.Find("args"); a != nullptr && a->is_array())
    for (const auto& v : a->as_array())
      if (v.is_string()) candidates.push_back(v.as_string());
  return !NamedHookScript(candidates, sets).empty();
}

std::string NativeEntryNamedHookScript(const json::Object& entry,
                                       const NativeSettingsStripSets& sets) {
  std::vector<std::string> words = SplitHookCommand(StringMember(entry, "command"));
  if (const json::Value* a = entry.Find("args"); a != nullptr && a->is_array())
    for (const auto& v : a->as_array())
      if (v.is_string()) {
        // Arguments are split as well, since one may hold a whole command line: "node
        // /h/.claude/hooks/a.cjs --x" names the script only once it is in words.
        std::vector<std::string> more = SplitHookCommand(v.as_string());
        words.insert(words.end(), more.begin(), more.end());
      }
  return NamedHookScript(words, sets);
}

Result<NativeSettingsStrip> StripClaudeNativeSettingsContent(std::string_view bytes,
                                                             const NativeSettingsStripSets& sets) {
  NativeSettingsStrip out;
  // With nothing to look for the text is not even parsed, so a malformed file gives no error here.
  if (sets.empty()) return out;
  size_t end = 0;
  auto doc = json::DecodePrefix(bytes, &end);
  if (!doc.ok()) return Errorf("kit uninstall: parse claude settings: {}", doc.error());
  if (end < bytes.size()) {
    // A second value is named as such; anything else after the first is
    // the decoder's own complaint about it.
    size_t second_end = 0;
    auto second = json::DecodePrefix(bytes.substr(end), &second_end);
    if (second.ok())
      return Errorf("kit uninstall: parse claude settings trailing content: multiple JSON values");
    return Errorf("kit uninstall: parse claude settings trailing content: {}", second.error());
  }
  if (!doc->is_object())
    return Errorf("kit uninstall: parse claude settings: json: cannot unmarshal {} into an object",
                  json::TypeName(*doc));
  json::Object settings = doc->as_object();

  if (const json::Value* sl = settings.Find("statusLine");
      !sets.statuslineEntrypoints.empty() && sl != nullptr && sl->is_object()) {
    const json::Value* cmd = sl->as_object().Find("command");
    if (cmd != nullptr && cmd->is_string() && NativeStatuslineCommandMatches(cmd->as_string(), sets)) {
      settings.Erase("statusLine");
      out.statusLine = true;
      out.changed = true;
    }
  }

  // Looked up after the status line was erased, because changing settings could invalidate a
  // pointer found earlier. For the same reason the walk below builds next_hooks and leaves
  // settings alone until it is over.
  const json::Value* hooks = settings.Find("hooks");
  if (hooks != nullptr && hooks->is_object() &&
      (!sets.hookScripts.empty() || !sets.recordedForms.empty())) {
    json::Object next_hooks;
    bool hooks_changed = false;
    for (const auto& [event, groups] : hooks->as_object()) {
      if (!groups.is_array()) {
        next_hooks.Append(event, groups);
        continue;
      }
      json::Array left;
      bool event_changed = false;
      for (const auto& gv : groups.as_array()) {
        const json::Value* list = gv.is_object() ? gv.as_object().Find("hooks") : nullptr;
        if (list == nullptr || !list->is_array()) {
          left.push_back(gv);
          continue;
        }
        const json::Object& group = gv.as_object();
        json::Array kept;
        bool removed = false;
        for (const auto& ev : list->as_array()) {
          // Either test is enough: the path finds entries whose form was edited, and the form
          // finds entries whose script is not among hookScripts.
          if (ev.is_object() &&
              (NativeEntryMatchesHookScript(ev.as_object(), sets) ||
               sets.recordedForms.count(
                   NativeHookFormKey(event, StringMember(group, "matcher"), ev.as_object())))) {
            const json::Object& e = ev.as_object();
            // Pushed in step with hookEntries; ChangedNativeHookRemovalWarnings reads both lists
            // by the same index.
            out.hooks.push_back(
                RemovedSettingsHook{event, StringMember(group, "matcher"), DisplayCommand(e)});
            out.hookEntries.push_back(e);
            removed = true;
            continue;
          }
          // A note does not set changed, so keptHooks can be filled while the file stays as it is.
          if (ev.is_object())
            if (std::string script = NativeEntryNamedHookScript(ev.as_object(), sets);
                !script.empty())
              out.keptHooks.push_back(
                  KeptSettingsHook{{event, StringMember(group, "matcher"),
                                    DisplayCommand(ev.as_object())},
                                   script});
          kept.push_back(ev);
        }
        if (!removed) {
          left.push_back(gv);
          continue;
        }
        event_changed = true;
        bool only_hooks_and_matcher = true;
        for (const auto& [k, v] : group)
          if (k != "hooks" && k != "matcher") only_hooks_and_matcher = false;
        // A group that loses its last entry is dropped here, but with one further member it stays
        // with an empty "hooks" list. A group that was empty beforehand does not get this far,
        // since nothing was removed from it.
        if (kept.empty() && only_hooks_and_matcher) continue;
        json::Object copy = group;
        copy.Set("hooks", std::move(kept));
        left.emplace_back(std::move(copy));
      }
      // Also taken by an event whose list was empty from the start, which therefore stays.
      if (!event_changed) {
        next_hooks.Append(event, groups);
        continue;
      }
      hooks_changed = true;
      if (!left.empty()) next_hooks.Append(event, std::move(left));
    }
    if (hooks_changed) {
      out.changed = true;
      if (next_hooks.empty())
        settings.Erase("hooks");
      else
        settings.Set("hooks", std::move(next_hooks));
    }
  }
  // Encoding sorts and indents the whole document again, so bytes stays empty when no registration
  // was taken out.
  if (out.changed) out.bytes = EncodeClaudeSettings(settings);
  return out;
}

Result<NativeSettingsStrip> StripClaudeNativeSettings(const ctx::Context& ctx,
                                                      const std::string& settings_path,
                                                      const NativeSettingsStripSets& sets) {
  if (sets.empty()) return NativeSettingsStrip{};
  ActivationFileSnapshot snap;
  ZV_TRY_STATUS(CaptureActivationFileAt(settings_path, &snap));
  // Called for what it does to snap before the image is read through it; the returned handle is
  // just held until the function ends.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<fsutil::Root> anchor, AnchorExistingActivationParent(&snap));
  (void)anchor;
  snap.observer = framework::MutationObserverFrom(ctx);
  ZV_ASSIGN_OR_RETURN(ActivationFileImage input, CaptureActivationFileImage(&snap, true));
  if (!input.exists) return NativeSettingsStrip{};
  ZV_ASSIGN_OR_RETURN(NativeSettingsStrip strip, StripClaudeNativeSettingsContent(input.data, sets));
  // Returned as it is and not as an empty result, because keptHooks may hold entries to warn
  // about.
  if (!strip.changed) return strip;
  if (Error err = ValidateActivationMutationInput(&snap, input))
    return Errorf("kit uninstall: validate claude settings mutation: {}", err);
  // Keeps the permission bits alone, so 0100644 becomes 0644. A mode of 0 falls back to 0600.
  const uint32_t mode = input.mode != 0 ? (input.mode & 0777) : 0600;
  if (Error err = WriteActivationFileAtomic(settings_path, &snap, strip.bytes, mode))
    return Errorf("kit uninstall: write claude settings: {}", err);
  // The new text is on disk by now, so an error from here does not mean an unchanged file.
  if (Error err = RecordActivationWrittenPostimage(&snap, strip.bytes, mode))
    return Errorf("kit uninstall: record claude settings mutation: {}", err);
  return strip;
}

std::vector<std::string> ChangedNativeHookRemovalWarnings(const std::string& runtime_root,
                                                          bool project_native,
                                                          const HookEvents& expected,
                                                          const NativeSettingsStrip& strip) {
  const std::set<std::string> own = RecordedNativeHookForms(runtime_root, project_native, expected);
  std::vector<std::string> out;
  for (const auto& k : strip.keptHooks)
    out.push_back(fmt::format(
        "claude-code native hooks: kept settings.json registration {}: it names the kit's hook "
        "script {} but is not in a form the install wrote, so it was not removed; update or remove "
        "it by hand",
        k.hook.Describe(), k.script));
  for (size_t i = 0; i < strip.hookEntries.size() && i < strip.hooks.size(); ++i) {
    // The key is built from the stored entry and not from the displayed command, which no longer
    // shows where one argument ends. An entry removed by path whose key is missing from the
    // recorded forms gets a warning.
    if (own.count(NativeHookFormKey(strip.hooks[i].Event, strip.hooks[i].Matcher,
                                    strip.hookEntries[i])))
      continue;
    out.push_back(fmt::format(
        "claude-code native hooks: removed settings.json registration {}: it ran the kit's hook "
        "script but differs from the registration the install wrote; the plugin now runs the "
        "kit's own form of that hook",
        strip.hooks[i].Describe()));
  }
  return out;
}

}  // namespace zv::claude_code
