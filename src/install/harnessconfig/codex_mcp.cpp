// MCP server edits of Codex config.toml: add or replace a server, remove
// one, switch one on or off. Each planner decides the target document and
// the line edits that reach it, and hands both to the line-preserving
// editor. Codex keeps each server as its own [mcp_servers.<name>] table; the
// planners know which keys belong to which transport, refuse the shapes
// Codex does not accept, and leave every other key of an entry alone.

#include <fmt/format.h>
#include <algorithm>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/codex_toml_internal.h"
#include "install/harnessconfig/internal.h"
#include "install/harnessconfig/redact.h"

namespace zv::harnessconfig {
namespace {

using StringMap = std::map<std::string, std::string>;

// The decoded text: the caller's decoding when it has one, else a fresh one
// kept in storage.
Result<const TOMLTable*> DecodeCodexContent(std::string_view text, const TOMLTable* decoded,
                                            TOMLTable& storage) {
  // The caller's table must be the decoding of this same text, as the planners compare and edit
  // the two together. The returned pointer borrows from that table or from storage, so both must
  // outlive its use.
  if (decoded) return decoded;
  Result<TOMLTable> doc = DecodeCodexTOML(text);
  if (!doc.ok()) {
    return Errorf("{}: decode codex config: {}", ErrReadOrWrite(),
                  CodexTOMLSyntaxError(doc.error()).Message());
  }
  storage = std::move(doc).value();
  return &storage;
}

// Returns null for a missing server and also when the name holds something other than a table, so
// callers treat both as not found. The pointer belongs to doc.
const TOMLTable* ServerEntry(const TOMLTable& doc, const std::string& name) {
  auto servers = doc.find("mcp_servers");
  if (servers == doc.end() || !servers->second.IsTable()) return nullptr;
  auto entry = servers->second.AsTable()->find(name);
  if (entry == servers->second.AsTable()->end()) return nullptr;
  return entry->second.AsTable();
}

// The entry's table inside a target document, created (or put in place of
// a value of another kind) when needed.
TOMLTable& TargetEntry(TOMLTable& doc, const std::string& name) {
  // Replacing a value of another kind discards it. PlanCodexMCPEdit refuses a non-table
  // mcp_servers beforehand, so on that route no entries are lost here.
  TOMLValue& servers = doc["mcp_servers"];
  if (!servers.IsTable()) servers = TOMLValue(TOMLTable{});
  TOMLValue& entry = (*servers.AsTable())[name];
  if (!entry.IsTable()) entry = TOMLValue(TOMLTable{});
  return *entry.AsTable();
}

// A null entry, a missing key and a value that is not text all read as the empty string, so
// callers cannot tell these cases apart.
std::string TextOf(const TOMLTable* entry, const std::string& key) {
  if (!entry) return {};
  auto it = entry->find(key);
  if (it == entry->end() || !it->second.IsString()) return {};
  return *it->second.AsString();
}

// The table header as it would stand in the file, for error messages. It goes through the key
// renderer because a server name may need quotes.
std::string TableLabel(std::string_view name) {
  return "[" + RenderCodexTOMLKey({"mcp_servers", std::string(name)}) + "]";
}

// Returns an empty map when there is no entry, no env, or an env that is not a table;
// CodexStaleTransportKeys deals with the last case for http. A value that is not text is an error,
// because the string map could not carry it through the edit.
Result<StringMap> CodexServerEnv(const TOMLTable* entry, std::string_view name) {
  StringMap out;
  if (!entry) return out;
  auto env = entry->find("env");
  if (env == entry->end() || !env->second.IsTable()) return out;
  for (const auto& [k, v] : *env->second.AsTable()) {
    const std::string* s = v.AsString();
    if (!s) {
      return NewValidationError(fmt::format(
          "server {} env key {} is not a string; fix it in config.toml before editing env",
          strutil::Quote(name), strutil::Quote(k)));
    }
    out.emplace(k, *s);
  }
  return out;
}

// The entry must not be null. A missing args key equals an empty list, and order counts: the same
// arguments in another order are a change.
bool ArgsEqual(const TOMLTable* entry, const std::vector<std::string>& args) {
  auto it = entry->find("args");
  if (it == entry->end()) return args.empty();
  const TOMLArray* a = it->second.AsArray();
  if (!a || a->size() != args.size()) return false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string* s = (*a)[i].AsString();
    if (!s || *s != args[i]) return false;
  }
  return true;
}

// The target is the complete document expected after the edit, and the edits are the steps leading
// there. Both must describe the same result, so a planner that changes one has to change the
// other.
Result<CodexPlan> EditCodexMCPText(std::string_view text, const TOMLTable& target,
                                   const std::vector<CodexTextEdit>& edits) {
  Result<CodexEditResult> res = EditCodexConfigText(text, target, edits);
  if (!res.ok()) return Errorf("{}: {}", ErrReadOrWrite(), res.error());
  CodexPlan plan;
  plan.changed = res->text != text;
  // Set when the text changed but the editor could not keep the other lines as they were, so a
  // caller can tell a full rewrite from a local edit.
  plan.rewritten = plan.changed && !res->preserved;
  // Moved out last, because the comparison above still reads the edited text.
  plan.text = std::move(res->text);
  return plan;
}

CodexPlan Unchanged(std::string_view text) { return CodexPlan{std::string(text), false, false}; }

CodexTextEdit SetField(const std::string& name, const std::string& key, TOMLValue value) {
  CodexTextEdit e;
  e.Path = {"mcp_servers", name, key};
  e.Value = std::move(value);
  return e;
}

CodexTextEdit RemoveField(const std::string& name, const std::string& key) {
  CodexTextEdit e;
  e.Path = {"mcp_servers", name, key};
  e.Remove = true;
  return e;
}

}  // namespace

Result<CodexPlan> PlanCodexMCPEdit(std::string_view text, const MCPEdit& edit,
                                   const TOMLTable* decoded) {
  TOMLTable storage;
  if (!decoded) {
    // Decoded once for every step; a text that does not decode is reported
    // by the planner that is picked.
    Result<TOMLTable> doc = DecodeCodexTOML(text);
    if (doc.ok()) {
      // The storage lives until this function returns, so the chosen planner can borrow the
      // decoded table for its whole run.
      storage = std::move(doc).value();
      decoded = &storage;
    }
  }
  if (decoded) {
    auto servers = decoded->find("mcp_servers");
    if (servers != decoded->end() && !servers->second.IsTable()) {
      return NewValidationError(
          "mcp_servers is not a table of servers, so editing it would drop its entries; Codex "
          "expects each server as its own [mcp_servers.<name>] table. Rewrite it in that form, "
          "then run the edit again");
    }
  }
  // One action is carried out for each call. If several are set, switching on or off comes before
  // removal, and removal before a write.
  if (edit.Enable) {
    return PlanCodexSetEnabled(text, edit.Enable->Name, edit.Enable->Enabled, decoded);
  }
  if (!edit.Remove.empty()) return PlanCodexRemove(text, edit.Remove, decoded);
  if (!edit.Write) return NewValidationError("edit must upsert, remove, or set enabled");
  return PlanCodexUpsert(text, *edit.Write, decoded);
}

Result<CodexPlan> PlanCodexSetEnabled(std::string_view text, std::string_view name_view,
                                      bool enabled, const TOMLTable* decoded) {
  // Trimming serves only the emptiness check. The name is then used exactly as given, blanks
  // included, since it has to match the key in the file.
  if (strutil::TrimSpace(name_view).empty()) return NewValidationError("server name is required");
  std::string name(name_view);
  TOMLTable storage;
  ZV_ASSIGN_OR_RETURN(const TOMLTable* decoded_doc, DecodeCodexContent(text, decoded, storage));
  const TOMLTable& doc = *decoded_doc;
  const TOMLTable* entry = ServerEntry(doc, name);
  if (!entry) return NewValidationError(fmt::format("server {} not found", strutil::Quote(name)));
  // A missing or non-boolean "enabled" counts as on. Enabling a server without that key is
  // therefore no change and adds no line, while disabling it writes enabled = false.
  bool current = true;
  if (auto it = entry->find("enabled"); it != entry->end() && it->second.AsBool()) {
    current = *it->second.AsBool();
  }
  if (current == enabled) return Unchanged(text);
  // The edit goes into a copy, since the decoded document may belong to the caller.
  TOMLTable target = CloneAnyMap(doc);
  TargetEntry(target, name)["enabled"] = TOMLValue(enabled);
  return EditCodexMCPText(text, target, {SetField(name, "enabled", TOMLValue(enabled))});
}

Result<CodexPlan> PlanCodexRemove(std::string_view text, std::string_view name_view,
                                  const TOMLTable* decoded) {
  if (strutil::TrimSpace(name_view).empty()) return NewValidationError("server name is required");
  std::string name(name_view);
  TOMLTable storage;
  ZV_ASSIGN_OR_RETURN(const TOMLTable* decoded_doc, DecodeCodexContent(text, decoded, storage));
  const TOMLTable& doc = *decoded_doc;
  // Removing a server that is not there succeeds without a change, unlike switching one on or off,
  // which reports an error.
  if (!ServerEntry(doc, name)) return Unchanged(text);
  TOMLTable target = CloneAnyMap(doc);
  // The table is certain to exist because ServerEntry has just found the name in it. Removing the
  // last server leaves an empty mcp_servers table in the target.
  target["mcp_servers"].AsTable()->erase(name);
  CodexTextEdit e;
  // The path stops at the server name, so the edit addresses the whole entry and not a single
  // field.
  e.Path = {"mcp_servers", name};
  e.Remove = true;
  return EditCodexMCPText(text, target, {e});
}

// Returns the stored keys that belong to the other transport and can be dropped by the edit. Keys
// the user has to resolve by hand are refused with an error instead. A new server has nothing
// stale.
Result<std::vector<std::string>> CodexStaleTransportKeys(const TOMLTable* entry,
                                                         std::string_view name,
                                                         const MCPServerWrite& write) {
  std::vector<std::string> stale;
  if (!entry) return stale;
  std::string label = TableLabel(name);
  // Presence is enough whatever the value, and it is refused for both transports.
  if (entry->count("bearer_token")) {
    return NewValidationError(fmt::format(
        "codex mcp servers do not take bearer_token, and server {} has bearer_token in "
        "config.toml; move the token to an environment variable, set bearer_token_env_var to its "
        "name and remove bearer_token from {}",
        strutil::Quote(name), label));
  }
  bool stdio = write.Transport.empty() || write.Transport == "stdio";
  // Only an env that is not a table is caught here. CodexServerEnv reads such an env as empty, so
  // the check in PlanCodexUpsert for stored variables does not see it.
  if (auto env = entry->find("env"); env != entry->end() && !stdio && !env->second.IsTable()) {
    return NewValidationError(fmt::format(
        "codex http mcp servers do not take env, and server {} has an env that is not a table in "
        "config.toml; remove env from {} before switching it to http",
        strutil::Quote(name), label));
  }
  const std::vector<std::string>* candidates = &CodexStdioOnlyKeys();
  if (stdio) {
    // These http keys are not removed silently when the entry is saved as stdio. The first one
    // found is named in the error, so several of them are reported one at a time.
    for (const std::string& key : CodexHTTPManualKeys()) {
      if (!entry->count(key)) continue;
      return NewValidationError(fmt::format(
          "codex stdio mcp servers do not take {}, and server {} has {} in config.toml; remove {} "
          "from {} before saving it as a stdio server",
          key, strutil::Quote(name), key, key, label));
    }
    candidates = &CodexHTTPOnlyKeys();
  }
  for (const std::string& key : *candidates)
    if (entry->count(key)) stale.push_back(key);
  // Sorted so that the order of the removals does not depend on the order of the key lists.
  std::sort(stale.begin(), stale.end());
  return stale;
}

// Chooses the form of the env edit by how the file is written. It needs the raw text, because a
// decoded document no longer shows whether env was a table of its own or an inline value.
std::vector<CodexTextEdit> CodexEnvEdits(std::string_view text, std::string_view name_view,
                                         const StringMap& stored, const StringMap& merged) {
  std::string name(name_view);
  std::vector<std::string> lines = SplitCodexTextLines(text);
  std::vector<CodexTOMLLine> classes = ClassifyCodexTOMLLines(lines);
  const TOMLKeyPath sub = {"mcp_servers", name, "env"};
  // The header must match the whole path. A header for a deeper table or for another server does
  // not count.
  bool has_sub_table = std::any_of(classes.begin(), classes.end(),
                                   [&](const CodexTOMLLine& c) { return c.Table && c.Key == sub; });
  std::vector<CodexTextEdit> edits;
  if (has_sub_table) {
    for (const auto& [k, v] : merged) {
      auto old = stored.find(k);
      // A variable that already has this value gets no edit, so its line is not touched. With A=1,
      // B=2 stored and B=3 wanted, only B is written.
      if (old != stored.end() && old->second == v) continue;
      CodexTextEdit e;
      e.Path = {"mcp_servers", name, "env", k};
      e.Value = TOMLValue(v);
      edits.push_back(std::move(e));
    }
    return edits;
  }
  // Without a sub-table the whole env is set as one value, written inline so that it stays among
  // the server's own fields.
  CodexTextEdit e = SetField(name, "env", TOMLValue::FromStringMap(merged));
  e.Inline = true;
  edits.push_back(std::move(e));
  return edits;
}

Result<CodexPlan> PlanCodexUpsert(std::string_view text, const MCPServerWrite& write,
                                  const TOMLTable* decoded) {
  const std::string transport = write.Transport.empty() ? "stdio" : write.Transport;
  const std::string& name = write.Name;
  TOMLTable storage;
  ZV_ASSIGN_OR_RETURN(const TOMLTable* decoded_doc, DecodeCodexContent(text, decoded, storage));
  const TOMLTable& doc = *decoded_doc;
  const TOMLTable* entry = ServerEntry(doc, name);
  // Read before validation because the check takes the stored URL as well as the new one. It is
  // empty for a new server.
  std::string stored_url = TextOf(entry, "url");
  ZV_TRY_STATUS(ValidateMCPServerWrite(write, stored_url));
  // The checks for what Codex does not accept run before anything is compared or built, so a
  // refused write leaves no partial plan.
  if (write.Headers && !write.Headers->empty()) {
    return NewValidationError("codex mcp servers do not support headers; use bearer_token_env_var");
  }
  if (transport == "sse") {
    return NewValidationError(
        "codex mcp servers do not support transport \"sse\"; use \"http\" (streamable HTTP) or "
        "\"stdio\"");
  }
  if (transport == "http" && write.Env && !write.Env->empty()) {
    return NewValidationError(
        "codex http mcp servers do not take env; set bearer_token_env_var or env_http_headers in "
        "config.toml");
  }
  ZV_ASSIGN_OR_RETURN(StringMap stored, CodexServerEnv(entry, name));
  ZV_ASSIGN_OR_RETURN(StringMap merged, MergeMasked(stored, write.Env, "env key is required"));
  // The stored variables are tested, not the requested ones, so a switch to http is refused even
  // when the write says nothing about env.
  if (transport == "http" && !stored.empty()) {
    return NewValidationError(fmt::format(
        "codex http mcp servers do not take env, and server {} has env in config.toml; remove its "
        "env before switching it to http",
        strutil::Quote(name)));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> stale, CodexStaleTransportKeys(entry, name, write));

  // Equal sizes plus each stored pair found in the merged map make the two maps equal. The size
  // test is needed to notice additions: stored {A=1} and merged {A=1, B=2} agree on every stored
  // pair.
  bool env_unchanged = merged.size() == stored.size();
  for (const auto& [k, v] : stored) {
    auto it = merged.find(k);
    if (it == merged.end() || it->second != v) env_unchanged = false;
  }
  // A null entry makes this false, so a new server is written even if its fields are empty.
  bool entry_unchanged = entry && TextOf(entry, "command") == write.Command &&
                         TextOf(entry, "url") == write.URL && ArgsEqual(entry, write.Args);
  // Stale keys count as a change on their own: an entry whose fields already match is still edited
  // to drop keys of the other transport.
  if (entry_unchanged && env_unchanged && stale.empty()) return Unchanged(text);

  TOMLTable target = CloneAnyMap(doc);
  // This is a reference into the target, so the changes below reach the document that is handed to
  // the editor.
  TOMLTable& out = TargetEntry(target, name);
  std::vector<CodexTextEdit> edits;
  // Keeps the target and the edit list in step for one field. An empty field means the key should
  // be gone, and a removal edit is added only if the key was there. The value is copied into the
  // target first, because the edit then takes it by move.
  auto field = [&](const std::string& key, bool present, TOMLValue value) {
    if (present) {
      out[key] = value;
      edits.push_back(SetField(name, key, std::move(value)));
    } else if (out.erase(key)) {
      edits.push_back(RemoveField(name, key));
    }
  };
  field("command", !write.Command.empty(), TOMLValue(write.Command));
  field("args", !write.Args.empty(), TOMLValue::FromStrings(write.Args));
  field("url", !write.URL.empty(), TOMLValue(write.URL));
  // Left out when nothing changed, so that the way env is written in the file is not touched by an
  // edit to other fields.
  if (!env_unchanged) {
    out["env"] = TOMLValue::FromStringMap(merged);
    for (CodexTextEdit& e : CodexEnvEdits(text, name, stored, merged))
      edits.push_back(std::move(e));
  }
  for (const std::string& key : stale) {
    out.erase(key);
    edits.push_back(RemoveField(name, key));
  }
  return EditCodexMCPText(text, target, edits);
}

}  // namespace zv::harnessconfig
