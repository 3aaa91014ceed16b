/*
 * Rewrites a Claude-style hook manifest into the JSON text of Grok Build's hook file.
 * TranslateHookManifest decodes the text, walks events, groups and handlers, and edits the decoded
 * document in place before encoding it again. A kept handler goes through a fixed sequence: its
 * strings are rewritten, a command with arguments is wrapped with the shim, the arguments are
 * flattened into the command, and the result is checked for leftover plugin-root references. A
 * structural error or a failed check ends the whole translation, while unsupported events and
 * handlers are dropped and the rest goes on.
 */
#include "adapters/grok/hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "adapters/hookrefs/manifest.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::grok {
namespace {

using strutil::Quote;

constexpr std::string_view kWorkspaceVar = "${GROK_WORKSPACE_ROOT}";
// Text holding one of these cannot stand bare in a command line, so ShellQuoteHookArg puts it in
// double quotes. The dollar sign is among them, so a path starting with the workspace variable is
// quoted too.
constexpr std::string_view kShellSpecial = " \t\n\"'\\$&|;<>()*?[]#~`!";

std::string ForwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool IsBlank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// Object members in ascending order at every depth, so the file reads the
// same whatever order the kit wrote.
void SortMembers(json::Value* v) {
  if (v->is_object()) {
    v->as_object().SortKeys();
    for (auto& [k, m] : v->as_object()) SortMembers(&m);
  } else if (v->is_array()) {
    for (json::Value& e : v->as_array()) SortMembers(&e);
  }
}

}  // namespace

const std::vector<std::string>& HookEvents() {
  static const std::vector<std::string> events = {
      "SessionStart",   "SessionEnd",   "UserPromptSubmit", "PreToolUse", "PostToolUse",
      "PostToolUseFailure", "PermissionDenied", "Stop",      "StopFailure", "Notification",
      "SubagentStart",  "SubagentStop", "PreCompact",       "PostCompact"};
  return events;
}

bool IsHookEvent(std::string_view event) {
  const auto& events = HookEvents();
  return std::find(events.begin(), events.end(), event) != events.end();
}

// Has to accept the same events and types as the loop in TranslateHookManifest, or the plan and
// the written hook file would disagree on which handlers exist. The type is compared exactly, so
// "Command" is refused.
bool RetainsHookHandler(const std::string& event, const hookrefs::Group&,
                        const hookrefs::Handler& handler) {
  return IsHookEvent(event) && (handler.Type == "command" || handler.Type == "http");
}

std::string HooksRoot(bool workspace_relative, const std::string& native_root,
                      const std::string& kit) {
  if (workspace_relative) return fmt::format("{}/.grok/hooks/{}", kWorkspaceVar, kit);
  // A backslash would force quoting and escaping in ShellQuoteHookArg; C:\kits\.grok becomes
  // C:/kits/.grok, which passes bare.
  return ForwardSlashes(pathx::Join({native_root, "hooks", kit}));
}

std::string RewriteHookToken(std::string_view text, std::string_view hooks_root) {
  std::string out(text);
  out = strutil::ReplaceAll(out, "${CLAUDE_PLUGIN_ROOT}/hooks", hooks_root);
  out = strutil::ReplaceAll(out, "$CLAUDE_PLUGIN_ROOT/hooks", hooks_root);
  out = strutil::ReplaceAll(out, "${CLAUDE_PROJECT_DIR}", kWorkspaceVar);
  out = strutil::ReplaceAll(out, "$CLAUDE_PROJECT_DIR", kWorkspaceVar);
  // The bare spelling becomes the braced one because ShellQuoteHookArg recognises only the latter
  // and would escape the dollar sign of the former. Text already braced does not match here, as a
  // brace follows its dollar sign.
  out = strutil::ReplaceAll(out, "$GROK_WORKSPACE_ROOT", kWorkspaceVar);
  return out;
}

void RewriteHookStrings(json::Value* v, std::string_view hooks_root) {
  if (v->is_string()) {
    *v = json::Value(RewriteHookToken(v->as_string(), hooks_root));
  } else if (v->is_object()) {
    for (auto& [k, m] : v->as_object()) RewriteHookStrings(&m, hooks_root);
  } else if (v->is_array()) {
    for (json::Value& e : v->as_array()) RewriteHookStrings(&e, hooks_root);
  }
}

std::optional<std::string> RewriteToolMatcher(json::Object* group) {
  json::Value* m = group->Find("matcher");
  if (m == nullptr || !m->is_string() || !strutil::Contains(m->as_string(), "mcp__"))
    return std::nullopt;
  std::vector<std::string> parts = strutil::Split(m->as_string(), "|");
  bool changed = false;
  // An alternative is tested at its start only: "Bash|mcp__db__query" becomes "Bash|db__query",
  // while a matcher whose alternatives all have the prefix further in stays unchanged and yields
  // no value.
  for (std::string& p : parts) {
    if (strutil::HasPrefix(p, "mcp__")) {
      p.erase(0, 5);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  std::string joined = strutil::Join(parts, "|");
  group->Set("matcher", json::Value(joined));
  return joined;
}

std::string ShellQuoteHookArg(std::string_view text) {
  if (!text.empty() && text.find_first_of(kShellSpecial) == std::string_view::npos)
    return std::string(text);
  // Splitting at the variable keeps it out of the escaping: ${GROK_WORKSPACE_ROOT}/a b$c gives an
  // empty piece and "/a b$c", and the result is "${GROK_WORKSPACE_ROOT}/a b\$c". Empty text gets
  // here as well and becomes a pair of quotes, so the argument is not lost.
  std::vector<std::string> pieces = strutil::Split(text, kWorkspaceVar);
  for (std::string& piece : pieces) {
    std::string escaped;
    for (char c : piece) {
      if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
      escaped += c;
    }
    piece = std::move(escaped);
  }
  return "\"" + strutil::Join(pieces, kWorkspaceVar) + "\"";
}

Status FlattenHandlerArgs(json::Object* handler, std::string_view type) {
  const json::Value* found = handler->Find("args");
  if (found == nullptr) return {};
  // Copied first, because found points into the handler and Erase removes what it points to.
  json::Value args = *found;
  handler->Erase("args");
  if (!args.is_array()) return Error::New("handler args must be an array");
  if (type != "command" || args.as_array().empty()) return {};
  const json::Value* command = handler->Find("command");
  if (command == nullptr || !command->is_string() || IsBlank(command->as_string()))
    return Error::New("handler args require a command");
  std::string line = ShellQuoteHookArg(command->as_string());
  for (const json::Value& a : args.as_array()) {
    if (!a.is_string()) return Error::New("handler args must be an array of strings");
    line += " ";
    line += ShellQuoteHookArg(a.as_string());
  }
  handler->Set("command", json::Value(std::move(line)));
  return {};
}

// Must run before FlattenHandlerArgs, which erases the args needed here. Command "node" with args
// ["a.js"] becomes command "node" with args [shim, "node", "a.js"]. Args that are no array, or a
// blank command beside args, only give false here; FlattenHandlerArgs turns them into errors.
bool WrapCommandHandlerWithShim(json::Object* handler, std::string_view shim_path) {
  const json::Value* type = handler->Find("type");
  const json::Value* args = handler->Find("args");
  const json::Value* command = handler->Find("command");
  if (type == nullptr || !type->is_string() || type->as_string() != "command") return false;
  if (args == nullptr || !args->is_array() || args->as_array().empty()) return false;
  if (command == nullptr || !command->is_string() || IsBlank(command->as_string())) return false;
  // The new list is complete before either Set, since args and command point into the handler
  // being changed.
  json::Array wrapped;
  wrapped.emplace_back(std::string(shim_path));
  wrapped.push_back(*command);
  for (const json::Value& a : args->as_array()) wrapped.push_back(a);
  handler->Set("args", json::Value(std::move(wrapped)));
  handler->Set("command", json::Value("node"));
  return true;
}

// Meant for the flattened handler, where command already contains the arguments. RewriteHookToken
// replaces the variable only before /hooks, so ${CLAUDE_PLUGIN_ROOT}/bin/x is still there and is
// refused; an escaped dollar sign does not hide the name.
Status AssertNoUnresolvedPluginRoot(const json::Object& handler, std::string_view event) {
  for (const char* member : {"command", "url"}) {
    const json::Value* v = handler.Find(member);
    if (v != nullptr && v->is_string() && strutil::Contains(v->as_string(), "CLAUDE_PLUGIN_ROOT"))
      return Error::New(fmt::format(
          "event {} handler {} {} still references CLAUDE_PLUGIN_ROOT, which Grok only sets for "
          "plugin-provided hooks",
          Quote(event), member, Quote(v->as_string())));
  }
  return {};
}

Result<TranslatedHooks> TranslateHookManifest(std::string_view manifest,
                                              std::string_view hooks_root) {
  auto decoded = json::Decode(manifest);
  if (!decoded.ok()) return decoded.error();
  json::Value doc = std::move(decoded).value();
  if (!doc.is_object())
    return Error::New(fmt::format("json: cannot decode {} as the hook manifest object",
                                  json::TypeName(doc)));
  json::Value* hooks = doc.as_object().Find("hooks");
  if (hooks == nullptr || !hooks->is_object()) return Error::New("hooks must be an object");

  const std::string shim_path = fmt::format("{}/{}", hooks_root, kShimFileName);
  TranslatedHooks out;
  json::Object& events = hooks->as_object();
  // Sorted before the loop so that the summaries come out in event-name order too.
  events.SortKeys();
  std::vector<std::string> unsupported;
  for (auto& [event, groups] : events) {
    if (!groups.is_array())
      return Error::New(fmt::format("event {} groups must be an array", Quote(event)));
    if (!IsHookEvent(event)) {
      int n = static_cast<int>(groups.as_array().size());
      out.Summaries.push_back(
          fmt::format("grok: dropped {} unsupported {} hook group(s)", n, event));
      out.GroupsDropped += n;
      // Only noted here: erasing from events while the loop walks it could invalidate the
      // iteration.
      unsupported.push_back(event);
      continue;
    }
    json::Array kept_groups;
    for (json::Value& group : groups.as_array()) {
      if (!group.is_object())
        return Error::New(fmt::format("event {} hook group must be an object", Quote(event)));
      json::Object& g = group.as_object();
      json::Value* handlers = g.Find("hooks");
      if (handlers == nullptr || !handlers->is_array())
        return Error::New(fmt::format("event {} handlers must be an array", Quote(event)));
      json::Array kept;
      // Skipping a handler adds no summary of its own; the group is reported once, if nothing in
      // it was kept.
      for (json::Value& handler : handlers->as_array()) {
        if (!handler.is_object()) continue;
        const json::Value* tv = handler.as_object().Find("type");
        std::string type = tv != nullptr && tv->is_string() ? tv->as_string() : "";
        if (type != "command" && type != "http") continue;
        // Goes first, since quoting escapes a dollar sign outside ${GROK_WORKSPACE_ROOT}: an
        // argument "$CLAUDE_PROJECT_DIR/x" flattened before the rewrite would reach the shell as
        // literal text.
        RewriteHookStrings(&handler, hooks_root);
        json::Object& h = handler.as_object();
        if (WrapCommandHandlerWithShim(&h, shim_path)) {
          ++out.HandlersWrapped;
        } else if (type == "command") {
          out.Summaries.push_back(fmt::format(
              "grok: {} command handler runs without envelope transcoding (no exec-form args); a "
              "Claude-shaped script reading snake_case fields will fail open",
              event));
        } else {
          out.Summaries.push_back(fmt::format(
              "grok: {} http handler receives Grok's raw camelCase envelope; it is not transcoded",
              event));
        }
        if (Status st = FlattenHandlerArgs(&h, type); st)
          return Errorf("event {}: {}", Quote(event), st);
        ZV_TRY_STATUS(AssertNoUnresolvedPluginRoot(h, event));
        kept.push_back(std::move(handler));
      }
      if (kept.empty()) {
        out.Summaries.push_back(
            fmt::format("grok: dropped unsupported handler-only group from {}", event));
        ++out.GroupsDropped;
        continue;
      }
      g.Set("hooks", json::Value(std::move(kept)));
      if (std::optional<std::string> m = RewriteToolMatcher(&g))
        out.Summaries.push_back(fmt::format(
            "grok: rewrote hook matcher to Grok's bare MCP tool form {}; a rule keeping Claude's "
            "mcp__ prefix never matches on Grok",
            Quote(*m)));
      kept_groups.push_back(std::move(group));
    }
    // May be an empty array: a supported event whose groups were all dropped keeps its key, unlike
    // an unsupported one.
    groups = json::Value(std::move(kept_groups));
  }
  for (const std::string& e : unsupported) events.Erase(e);

  SortMembers(&doc);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = true;
  out.Bytes = json::Encode(doc, opts);
  return out;
}

}  // namespace zv::grok
