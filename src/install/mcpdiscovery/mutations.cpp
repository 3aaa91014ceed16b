/*
 * Turns one requested change to an MCP server into an edit of the config file that holds it, and
 * keeps the definitions of disabled servers on disk. A caller gets the target entry from FindEntry
 * or EntryForUpsert, puts it in the request and passes that to PreviewMutation or ApplyMutation.
 * Both build the same edit through BuildEdit and leave reading, comparing and writing the config
 * to harnessconfig. For the "claude" harness ApplyMutation saves a recipe before the edit that
 * removes the server, and deletes it only after a successful enable. SaveRecipe and LoadRecipe
 * meet through DisabledRecipePath, so source and name must be spelled alike in both calls.
 */
#include "install/mcpdiscovery/mutations.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/harnessconfig/redact.h"

namespace zv::mcpdiscovery {
namespace {

namespace hc = harnessconfig;

// An exact, case-sensitive match. TargetSource and BuildEdit treat any other harness as a Claude
// JSON file.
bool IsCodex(const ServerEntry& e) { return e.Harness == "codex"; }

// ReadFingerprint, PreviewMutation and ApplyMutation all describe the file through this one
// function, so a fingerprint is taken and checked with the same path and format.
hc::Source TargetSource(const ServerEntry& e, const std::string& home) {
  hc::Source s;
  s.Path = e.Source;
  s.Format = IsCodex(e) ? hc::FormatCodexTOML : hc::FormatClaudeJSON;
  s.Home = home;
  s.BackupKind = IsCodex(e) ? "codex-config" : "mcp-json";
  return s;
}

// Only errors from harnessconfig's preview and apply steps are classified here. Failures of
// BuildEdit or SaveRecipe return earlier and leave ErrorKind empty.
std::string ErrorKind(const Error& err) {
  if (errors::Is(err, hc::ErrConfigChanged())) return "Conflict";
  if (errors::Is(err, hc::ErrMaskedSecret())) return "SecretMask";
  if (errors::Is(err, hc::ErrInvalidEdit())) return "Validation";
  return "Unknown";
}

// The stored definition of a disabled server, as it stood in its file.
struct Recipe {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Transport;
  std::string URL;
  std::map<std::string, std::string> Headers;
};

json::Value StringMap(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return json::Value(std::move(o));
}

// An absent key and a JSON null both give an empty map. One value that is not a string fails the
// whole map: {"PORT": 8080} is an error and is not turned into "8080". The argument what only
// names the field in the message.
Result<std::map<std::string, std::string>> ReadStringMap(const json::Value* v, const char* what) {
  std::map<std::string, std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_object()) return Error::New(fmt::format("json: cannot unmarshal {} into {}", json::TypeName(*v), what));
  for (const auto& [k, val] : v->as_object()) {
    if (!val.is_string())
      return Error::New(fmt::format("json: cannot unmarshal {} into {} value of type string", json::TypeName(val), what));
    out[k] = val.as_string();
  }
  return out;
}

// Reads both layouts of a server object. With file_form true the transport is under "type", as in
// the config file; with false it is under "transport", as SaveRecipe writes it. The other keys are
// the same in both.
Result<Recipe> DecodeRecipeServer(const json::Value& s, bool file_form) {
  if (!s.is_object()) return Error::New(fmt::format("json: cannot unmarshal {} into a server object", json::TypeName(s)));
  Recipe r;
  // Absent or null leaves *out at its empty default and counts as success, so a caller can't tell
  // a missing field from an empty one.
  auto str = [&](const char* key, std::string* out) -> Error {
    const json::Value* v = s.Get(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Error::New(fmt::format("json: cannot unmarshal {} into {} of type string", json::TypeName(*v), key));
    *out = v->as_string();
    return {};
  };
  ZV_TRY_STATUS(str("command", &r.Command));
  ZV_TRY_STATUS(str(file_form ? "type" : "transport", &r.Transport));
  ZV_TRY_STATUS(str("url", &r.URL));
  if (const json::Value* a = s.Get("args"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return Error::New("json: cannot unmarshal args into []string");
    for (const json::Value& v : a->as_array()) {
      // One bad element refuses the whole list. Skipping it would shift the arguments after it.
      if (!v.is_string()) return Error::New("json: cannot unmarshal args into []string");
      r.Args.push_back(v.as_string());
    }
  }
  ZV_ASSIGN_OR_RETURN(r.Env, ReadStringMap(s.Get("env"), "env"));
  ZV_ASSIGN_OR_RETURN(r.Headers, ReadStringMap(s.Get("headers"), "headers"));
  return r;
}

// Copies the server's definition from the config file into its recipe. It reads the file again
// instead of using the entry, so the recipe gets the env and header values as they stand on disk.
// It must run while the server is still in the file.
Error SaveRecipe(const ServerEntry& entry, const std::string& home) {
  auto bytes = fsutil::ReadFile(entry.Source);
  if (!bytes.ok()) return Errorf("mcp mutation: read disable recipe source: {}", bytes.error());
  auto doc = json::Decode(bytes.value());
  if (!doc.ok()) return Errorf("mcp mutation: parse disable recipe source: {}", doc.error());
  const json::Value* servers = doc->is_object() ? ServersAt(doc.value(), entry.Scope) : nullptr;
  // A null or absent server map passes this check and ends as "missing on disk" below; only a
  // value of the wrong type is a parse error.
  if (doc->is_object() && servers != nullptr && !servers->is_null() && !servers->is_object()) {
    return Errorf("mcp mutation: parse disable recipe source: {}",
                  Error::New("json: cannot unmarshal mcpServers into an object"));
  }
  if (!doc->is_object()) {
    return Errorf("mcp mutation: parse disable recipe source: {}",
                  Error::New(fmt::format("json: cannot unmarshal {} into a config object", json::TypeName(doc.value()))));
  }
  // The entry was found by an earlier read, so the server may have left the file since. Then there
  // is nothing to save and the disable stops before any edit.
  const json::Value* server = servers && servers->is_object() ? servers->Get(entry.Name) : nullptr;
  if (server == nullptr)
    return Error::New(fmt::format("mcp mutation: server {} missing on disk", strutil::Quote(entry.Name)));
  auto recipe = DecodeRecipeServer(*server, true);
  if (!recipe.ok()) return Errorf("mcp mutation: parse disable recipe server: {}", recipe.error());
  ZV_ASSIGN_OR_RETURN(std::string path, DisabledRecipePath(home, entry.Source, entry.Name));
  json::Object s;
  s.Set("name", entry.Name);
  // Command and args are written even when empty, so a url server is stored with "command": "" and
  // "args": []. The optional fields below are left out when empty; DecodeRecipeServer reads both
  // forms back as empty.
  s.Set("command", recipe->Command);
  json::Array args;
  for (const std::string& a : recipe->Args) args.emplace_back(a);
  s.Set("args", json::Value(std::move(args)));
  if (!recipe->Env.empty()) s.Set("env", StringMap(recipe->Env));
  if (!recipe->Transport.empty()) s.Set("transport", recipe->Transport);
  if (!recipe->URL.empty()) s.Set("url", recipe->URL);
  if (!recipe->Headers.empty()) s.Set("headers", StringMap(recipe->Headers));
  json::Object top;
  // LoadRecipe refuses version 2 and above. Raise this number only together with that check, or
  // recipes saved from then on can't be enabled again.
  top.Set("version", 1);
  top.Set("source", entry.Source);
  top.Set("name", entry.Name);
  top.Set("server", json::Value(std::move(s)));
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0750)) return Errorf("mcp mutation: save disabled recipe: {}", e);
  // Env and header values are stored unmasked, so only the owner may read the file.
  if (Error e = fsutil::WriteFileAtomic(path, json::Indented(json::Value(std::move(top))), 0600))
    return Errorf("mcp mutation: save disabled recipe: {}", e);
  return {};
}

// Finds the recipe by the entry's Source and Name alone. Another spelling of the same source path
// gives another folder and ends as "no disabled recipe".
Result<Recipe> LoadRecipe(const ServerEntry& entry, const std::string& home) {
  ZV_ASSIGN_OR_RETURN(std::string path, DisabledRecipePath(home, entry.Source, entry.Name));
  const std::string q = strutil::Quote(entry.Name);
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) return Errorf("mcp mutation: no disabled recipe for {}: {}", q, bytes.error());
  auto doc = json::Decode(bytes.value());
  if (!doc.ok()) return Errorf("mcp mutation: parse disabled recipe for {}: {}", q, doc.error());
  if (!doc->is_object())
    return Errorf("mcp mutation: parse disabled recipe for {}: {}", q, Error::New("not an object"));
  // A missing or null version stays 0 and is accepted like version 1. Only a value that is present
  // and not an integer is an error.
  int64_t version = 0;
  if (const json::Value* v = doc->Get("version"); v != nullptr && !v->is_null() && !v->GetInt64(&version))
    return Errorf("mcp mutation: parse disabled recipe for {}: {}", q, Error::New("version is not an integer"));
  if (version >= 2) {
    return Error::New(fmt::format(
        "mcp mutation: disabled recipe for {} was written by a newer Zolvane; upgrade to re-enable this server", q));
  }
  const json::Value* server = doc->Get("server");
  auto recipe = server ? DecodeRecipeServer(*server, false) : Result<Recipe>(Recipe{});
  if (!recipe.ok()) return Errorf("mcp mutation: parse disabled recipe for {}: {}", q, recipe.error());
  return recipe;
}

// Checks the request and fills exactly one of edit.Write, edit.Remove and edit.Enable. It changes
// nothing on disk, so a preview can call it freely; its one disk access is reading the recipe when
// a server outside Codex is enabled.
Result<hc::MCPEdit> BuildEdit(const MutationRequest& req) {
  const ServerEntry& e = req.Entry;
  // Tested before the action is looked at, so it holds for upsert, delete, enable and disable
  // alike.
  if (e.ReadOnly) {
    return Error::New(fmt::format(
        "mcp mutation: {} is Claude Code's own state file and is only read here; change server {} with claude mcp",
        e.Source, strutil::Quote(e.Name)));
  }
  hc::MCPEdit edit;
  if (req.Action == "upsert") {
    // The resolved name goes into the edit: a request with an empty transport is written as
    // "stdio".
    std::string transport = req.Transport.empty() ? "stdio" : req.Transport;
    if (transport == "stdio") {
      // Trimming serves the test only. A command of blanks is refused, but " npx" passes and is
      // handed on with its space.
      if (strutil::TrimSpace(req.Command).empty()) return Error::New("mcp mutation: command is required");
    } else if (transport == "http" || transport == "sse") {
      if (strutil::TrimSpace(req.URL).empty()) return Error::New("mcp mutation: url is required");
    } else {
      return Error::New(fmt::format("mcp mutation: unsupported transport {}", strutil::Quote(transport)));
    }
    hc::MCPServerWrite w;
    w.Name = e.Name;
    // Command and URL are both passed on whatever the transport is; only the one that transport
    // needs was checked above.
    w.Command = req.Command;
    w.Args = req.Args;
    w.Env = req.Env;
    w.Transport = transport;
    w.URL = req.URL;
    w.Headers = req.Headers;
    edit.Write = std::move(w);
  } else if (req.Action == "delete") {
    edit.Remove = e.Name;
  } else if (req.Action == "enable" || req.Action == "disable") {
    const bool on = req.Action == "enable";
    if (IsCodex(e)) {
      // The definition stays in the file, so Codex needs no recipe for either direction.
      edit.Enable = hc::MCPEnabledEdit{e.Name, on};
    } else if (!on) {
      // The same edit as a delete. What makes it reversible is the recipe that ApplyMutation saves
      // first; a preview of a disable saves none.
      edit.Remove = e.Name;
    } else {
      ZV_ASSIGN_OR_RETURN(Recipe r, LoadRecipe(e, req.Home));
      hc::MCPServerWrite w;
      w.Name = e.Name;
      w.Command = r.Command;
      w.Args = r.Args;
      if (!r.Env.empty()) w.Env = r.Env;
      // Passed on as stored, even when empty. Unlike upsert, enable puts no "stdio" in its place.
      w.Transport = r.Transport;
      w.URL = r.URL;
      if (!r.Headers.empty()) w.Headers = r.Headers;
      edit.Write = std::move(w);
    }
  } else {
    return Error::New(fmt::format("mcp mutation: unsupported action {}", strutil::Quote(req.Action)));
  }
  return edit;
}

// A removal must name one plain path element: the recipe stays in its
// source's folder.
bool PlainElement(std::string_view s) {
  // The NUL test matters because C calls such as unlink stop at the first NUL: a name "a\0b" would
  // pass as one element here but reach the system as a path cut off after "a".
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

}  // namespace

// For example "/home/u/.mcp.json" becomes "_home_u_.mcp.json". The key can't be turned back into
// the path, but the recipe keeps the path in its "source" field.
std::string DisabledSourceKey(std::string_view source) {
  std::string key(source);
  for (char& c : key) {
    if (c == '\\' || c == ':' || c == '/') c = '_';
  }
  return key;
}

// With home "/h", source "/a/.mcp.json" and name "db" the result is
// "/h/mcp-disabled/_a_.mcp.json/db.json". The name is checked before joining because "../x" would
// otherwise leave the source's folder. The path is only computed; nothing is created here.
Result<std::string> DisabledRecipePath(const std::string& home, const std::string& source, const std::string& name) {
  if (strutil::TrimSpace(home).empty()) return Error::New("mcp mutation: zolvane home is required");
  if (!PlainElement(name)) {
    return Error::New(fmt::format(
        "mcp mutation: server name {} cannot name a disabled recipe: it must be one path element", strutil::Quote(name)));
  }
  std::string key = DisabledSourceKey(source);
  // Separators are already replaced, so this refuses just an empty key, ".", ".." or one with a
  // NUL.
  if (!PlainElement(key)) {
    return Error::New(fmt::format(
        "mcp mutation: source {} cannot name a disabled recipe folder", strutil::Quote(source)));
  }
  return pathx::Join({home, "mcp-disabled", key, name + ".json"});
}

// Returns a copy of the first source whose description equals the trimmed argument; with equal
// descriptions, list order decides.
Result<Source> ResolveSourceByDescription(const std::vector<Source>& sources, std::string_view description) {
  std::string_view d = strutil::TrimSpace(description);
  if (d.empty()) return Error::New("mcp mutation: sourceDescription is required");
  for (const Source& s : sources) {
    if (s.Description == d) return s;
  }
  return Error::New(fmt::format("mcp mutation: unknown sourceDescription {}", strutil::Quote(d)));
}

// A blank description matches every source. If "db" stands in two files, a lookup by name alone
// gives two hits and is refused as ambiguous; adding the description narrows it to one.
Result<ServerEntry> FindEntry(const std::vector<ServerEntry>& entries, std::string_view name,
                              std::string_view source_description) {
  std::string_view n = strutil::TrimSpace(name);
  std::string_view d = strutil::TrimSpace(source_description);
  if (n.empty()) return Error::New("mcp mutation: server name is required");
  std::vector<const ServerEntry*> hits;
  for (const ServerEntry& e : entries) {
    if (e.Name == n && (d.empty() || e.SourceDescription == d)) hits.push_back(&e);
  }
  if (hits.size() > 1) {
    return Error::New(fmt::format("mcp mutation: server {} is ambiguous; specify sourceDescription", strutil::Quote(n)));
  }
  if (hits.empty()) return Error::New(fmt::format("mcp mutation: server {} not found", strutil::Quote(n)));
  return *hits.front();
}

Result<ServerEntry> EntryForUpsert(const std::vector<Source>& sources, const std::vector<ServerEntry>& entries,
                                   std::string_view name, std::string_view source_description,
                                   const MutationRequest* request) {
  std::string_view n = strutil::TrimSpace(name);
  if (n.empty()) return Error::New("mcp mutation: server name is required");
  auto found = FindEntry(entries, n, source_description);
  // Each failure of FindEntry falls through, not just "not found". An ambiguous name without a
  // description then fails below with "sourceDescription is required", so no file is picked by
  // guess.
  if (found.ok()) return found;
  ZV_ASSIGN_OR_RETURN(Source src, ResolveSourceByDescription(sources, source_description));
  ServerEntry e;
  e.Name = std::string(n);
  e.Source = src.Path;
  e.SourceDescription = src.Description;
  e.Harness = src.Harness;
  e.Enabled = true;
  // Carried over so that BuildEdit can refuse a new server in a file that is only read.
  e.ReadOnly = src.ReadOnly;
  e.Transport = request != nullptr && !request->Transport.empty() ? request->Transport : "stdio";
  return e;
}

// Gives the value a caller puts in MutationRequest::Fingerprint to tie a later change to the
// content it saw.
Result<hc::Fingerprint> ReadFingerprint(const std::string& home, const ServerEntry& entry) {
  ZV_ASSIGN_OR_RETURN(hc::ReadResult read, hc::Read(TargetSource(entry, home)));
  return read.Fingerprint;
}

Error PreviewMutation(const MutationRequest& req, MutationPreview* out) {
  *out = MutationPreview{};
  // On a failure here or in the read below, *out stays empty apart from its defaults: neither Path
  // nor ErrorKind is set.
  auto edit = BuildEdit(req);
  if (!edit.ok()) return edit.error();
  const hc::Source src = TargetSource(req.Entry, req.Home);
  auto read = hc::Read(src);
  if (!read.ok()) return read.error();
  // An empty fingerprint skips the comparison. Otherwise it is checked against the same read that
  // the preview is built on.
  if (!req.Fingerprint.empty() && req.Fingerprint != read->Fingerprint) {
    out->Path = req.Entry.Source;
    out->ErrorKind = "Conflict";
    return hc::NewConflictError(req.Entry.Source, req.Fingerprint, read->Fingerprint);
  }
  auto preview = hc::Preview(edit.value(), read.value());
  if (!preview.ok()) {
    out->Path = req.Entry.Source;
    out->ErrorKind = ErrorKind(preview.error());
    return preview.error();
  }
  out->Path = preview->Path;
  out->Changed = preview->Changed;
  // The redactor needs the file's format to read the text. Both sides must pass through it, since
  // the raw text can hold env and header values.
  out->Before = hc::RedactPreviewPayload(preview->Before, src.Format);
  out->After = hc::RedactPreviewPayload(preview->After, src.Format);
  out->Warnings = preview->Warnings;
  return {};
}

Error ApplyMutation(const MutationRequest& req, MutationResult* out) {
  *out = MutationResult{};
  auto edit = BuildEdit(req);
  if (!edit.ok()) return edit.error();
  const ServerEntry& e = req.Entry;
  const bool claude = e.Harness == "claude";
  // Saved before the edit removes the server. If saving fails, the config file is untouched; if
  // the edit fails afterwards, the definition is still in the file.
  if (req.Action == "disable" && claude) {
    if (Error err = SaveRecipe(e, req.Home)) return err;
  }
  auto applied = hc::Apply(TargetSource(e, req.Home), req.Fingerprint, edit.value());
  if (!applied.ok()) {
    out->Path = e.Source;
    out->ErrorKind = ErrorKind(applied.error());
    return applied.error();
  }
  // Deleted only once the server is back in the file, so a failed enable can be tried again. The
  // result of unlink is ignored because the enable has already taken effect, and a leftover recipe
  // is overwritten by the next disable.
  if (req.Action == "enable" && claude) {
    if (auto path = DisabledRecipePath(req.Home, e.Source, e.Name); path.ok()) ::unlink(path->c_str());
  }
  out->Path = applied->Path;
  out->Changed = applied->Changed;
  out->BackupPath = applied->BackupPath;
  out->Warnings = applied->Warnings;
  ServerEntry& s = out->Server;
  s.Source = e.Source;
  s.SourceDescription = e.SourceDescription;
  s.Harness = e.Harness;
  // The server is gone, so the result is described from the request's entry, and the function
  // returns before the applied summary is used.
  if (req.Action == "delete") {
    s.Name = e.Name;
    s.Transport = e.Transport;
    s.URL = e.URL;
    s.HeaderKeys = e.HeaderKeys;
    s.Enabled = false;
    return {};
  }
  const hc::ServerSummary& sum = applied->Server;
  // Codex files give no summary: the entry stands in for it.
  const bool summarized = !sum.Name.empty();
  s.Name = summarized ? sum.Name : e.Name;
  s.Command = summarized ? sum.Command : e.Command;
  s.Args = summarized ? sum.Args : e.Args;
  s.EnvKeys = summarized ? sum.EnvKeys : e.EnvKeys;
  // Transport, URL and header keys fall back to the entry one by one, while the four fields above
  // come together from the summary or the entry.
  s.Transport = !sum.Transport.empty() ? sum.Transport : e.Transport;
  s.URL = !sum.URL.empty() ? sum.URL : e.URL;
  s.HeaderKeys = !sum.HeaderKeys.empty() ? sum.HeaderKeys : e.HeaderKeys;
  // Follows the action, not the file. Deletes have already returned, so only a disable gives false
  // here.
  s.Enabled = req.Action != "disable";
  return {};
}

}  // namespace zv::mcpdiscovery
