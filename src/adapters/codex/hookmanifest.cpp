/*
 * Reads a kit's JSON hooks into typed groups, translates them to the events and matchers Codex
 * knows, and shapes the result as TOML values. DecodeKitHookTable's table feeds WriteHookManifest,
 * and ConfigHookGroupsValue renders one event's translated groups. Decoding passes over malformed
 * parts silently, whereas translation reports what it drops or narrows. The writer given to
 * WriteHookManifest receives these messages only; the translated table is the return value.
 */
#include "adapters/codex/hookmanifest.h"

#include <fmt/format.h>

#include "adapters/codex/hookcommand.h"
#include "adapters/codex/hookmatch.h"
#include "base/strutil/strutil.h"

namespace zv::codex {
namespace {

using harnessconfig::TOMLArray;
using harnessconfig::TOMLTable;
using harnessconfig::TOMLValue;

// A missing member and one of another type both read as "", so callers cannot tell them from an
// empty string.
std::string TextMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

KitHookEntry DecodeEntry(const json::Value& v) {
  KitHookEntry e;
  e.Type = TextMember(v, "type");
  e.Command = TextMember(v, "command");
  if (const json::Value* args = v.Get("args"); args && args->is_array()) {
    // Arguments that are not strings are left out and the rest close up: ["a", 3, "b"] becomes a,
    // b.
    for (const json::Value& a : args->as_array())
      if (a.is_string()) e.Args.push_back(a.as_string());
  }
  if (const json::Value* t = v.Get("timeout"); t && t->is_number()) {
    int64_t n = 0;
    // A number GetInt64 refuses leaves Timeout at its default.
    if (t->GetInt64(&n)) e.Timeout = n;
  }
  e.PermissionDecision = TextMember(v, "permissionDecision");
  e.Decision = TextMember(v, "decision");
  e.AdditionalContext = TextMember(v, "additionalContext");
  return e;
}

}  // namespace

KitHookTable DecodeKitHookTable(const json::Value& value) {
  KitHookTable out;
  if (!value.is_object()) return out;
  for (const auto& [event, groups] : value.as_object()) {
    if (!groups.is_array()) continue;
    // The event gets its entry before its groups are read, so an event with an empty list still
    // makes the table non-empty for WriteHookManifest.
    std::vector<KitHookGroup>& list = out[event];
    for (const json::Value& g : groups.as_array()) {
      if (!g.is_object()) continue;
      KitHookGroup group;
      group.Matcher = TextMember(g, "matcher");
      if (const json::Value* hooks = g.Get("hooks"); hooks && hooks->is_array()) {
        for (const json::Value& h : hooks->as_array())
          if (h.is_object()) group.Hooks.push_back(DecodeEntry(h));
      }
      // A group without usable hooks is kept here; WriteHookManifest leaves it out once no handler
      // remains.
      list.push_back(std::move(group));
    }
  }
  return out;
}

std::vector<std::string> KitHookGroupHandlerNames(const std::vector<KitHookEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const KitHookEntry& e : entries) names.push_back(HookHandlerName(e.Command, e.Args));
  return names;
}

std::optional<ConfigHookTable> WriteHookManifest(const std::string& codex_root,
                                                 const KitHookTable& hooks, io::Writer& out) {
  // No hooks at all returns silently, unlike the end of the function, where hooks existed but none
  // survived and a message says so.
  if (hooks.empty()) return std::nullopt;
  // A failed write is ignored: losing a message does not stop the translation.
  auto say = [&out](const std::string& line) { (void)out.Write(line + "\n"); };
  ConfigHookTable table;
  for (const auto& [event, groups] : hooks) {
    const HookEventMapping* row = LookupHookEventMapping(event);
    if (!row || !row->Supported) {
      say(fmt::format("[!] Codex install: skipping hook event {} (reason: no Codex equivalent)",
                      strutil::Quote(event)));
      continue;
    }
    for (const KitHookGroup& group : groups) {
      NormalizedMatcher m = NormalizeMatcherForCodexDetailed(event, group.Matcher);
      if (!m.Keep) {
        DroppedHookGroup d{event, group.Matcher, KitHookGroupHandlerNames(group.Hooks)};
        say("[!] Codex install: " + d.String());
        continue;
      }
      // A narrowed group goes on with the reduced matcher, where a dropped one ended above.
      if (!m.DroppedAtoms.empty()) {
        NarrowedHookGroup n{event, group.Matcher, m.Matcher, m.DroppedAtoms,
                            KitHookGroupHandlerNames(group.Hooks)};
        say("[!] Codex install: " + n.String());
      }
      ConfigHookGroup projected;
      projected.Matcher = m.Matcher;
      for (const KitHookEntry& e : group.Hooks) {
        HookCommandEntry cmd = ResolveCodexHookCommandEntry(codex_root, e.Command, e.Args);
        // Warnings go out before Skip is tested, since the reason for skipping is itself one of
        // them.
        for (const std::string& w : cmd.Warnings) say("[!] " + w);
        if (cmd.Skip) continue;
        // Only the static output is dropped here; the handler itself is still registered.
        if (!e.AdditionalContext.empty()) {
          say("[!] Codex install: dropped additionalContext (event=" + event +
              "): runtime hook output cannot be configured statically");
        }
        // PermissionDecision wins when both are set, and the message names permissionDecision in
        // either case.
        const std::string& decision =
            !e.PermissionDecision.empty() ? e.PermissionDecision : e.Decision;
        if (!decision.empty()) {
          say("[!] Codex install: dropped permissionDecision " + decision + " (event=" + event +
              "): runtime hook output cannot be configured statically");
        }
        ConfigHookEntry entry{e.Type, cmd.Command, cmd.CommandWindows, std::nullopt};
        // Zero means no timeout was given: the optional stays empty and ConfigHookGroupsValue
        // writes no key.
        if (e.Timeout != 0) entry.Timeout = e.Timeout;
        projected.Hooks.push_back(std::move(entry));
      }
      // The event's key is created only with a group that has handlers, which is what lets
      // table.empty() below mean that nothing survived. Kit events with the same CodexEvent append
      // to one list.
      if (!projected.Hooks.empty()) table[row->CodexEvent].push_back(std::move(projected));
    }
  }
  if (table.empty()) {
    say("[!] Codex install: no Codex-compatible hooks after translation; [hooks] section not "
        "written");
    return std::nullopt;
  }
  return table;
}

TOMLValue ConfigHookGroupsValue(const std::vector<ConfigHookGroup>& groups) {
  TOMLArray list;
  for (const ConfigHookGroup& g : groups) {
    TOMLTable group;
    // An empty matcher is left out instead of written as "", as is an empty Windows command below.
    if (!g.Matcher.empty()) group["matcher"] = TOMLValue(g.Matcher);
    TOMLArray entries;
    for (const ConfigHookEntry& e : g.Hooks) {
      TOMLTable entry;
      entry["type"] = TOMLValue(e.Type);
      entry["command"] = TOMLValue(e.Command);
      if (!e.CommandWindows.empty()) entry["command_windows"] = TOMLValue(e.CommandWindows);
      if (e.Timeout) entry["timeout"] = TOMLValue(*e.Timeout);
      entries.emplace_back(std::move(entry));
    }
    group["hooks"] = TOMLValue(std::move(entries));
    list.emplace_back(std::move(group));
  }
  return TOMLValue(std::move(list));
}

}  // namespace zv::codex
