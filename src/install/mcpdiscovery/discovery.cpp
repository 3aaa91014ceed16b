/*
 * Turns the agents' configuration files into one sorted list of MCP servers. DefaultSources builds
 * an ordered list of files, each with its parser; Discover reads them, stamps each entry with its
 * origin, merges the entries per group and sorts the result. The order of the sources carries
 * meaning, because in Merge a later list replaces an earlier one's entry of the same name. The
 * Claude parser rejects members of the wrong type, whereas the Codex parser passes over them.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/harnessconfig/codex_toml.h"
#include "install/harnessconfig/redact.h"
#include "install/mcpdiscovery/mcpdiscovery.h"

namespace zv::mcpdiscovery {
namespace {

// The flag matters only for an empty list, which then becomes null instead of [];
// ServerEntry::ToJSON passes NullArgs and NullEnvKeys here.
json::Value Strings(const std::vector<std::string>& items, bool null_when_empty = false) {
  if (null_when_empty && items.empty()) return json::Value();
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

Result<std::string> UserHome() {
  std::string home = env::UserHome();
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

// The names of a JSON object's members, ascending.
std::vector<std::string> SortedKeys(const json::Object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // unique drops only neighbouring duplicates, so it relies on the sort above; a name that came up
  // twice would otherwise yield two servers.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

Error TypeMismatch(const json::Value& got, std::string_view field, std::string_view want) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                json::TypeName(got), field, want));
}

// A string member: absent and null read as empty; anything else fails.
Result<std::string> StringMember(const json::Value& server, std::string_view key) {
  const json::Value* v = server.Get(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return TypeMismatch(*v, key, "string");
  return v->as_string();
}

// An object member's names: absent and null read as none.
Result<std::vector<std::string>> KeysMember(const json::Value& server, std::string_view key) {
  const json::Value* v = server.Get(key);
  if (v == nullptr || v->is_null()) return std::vector<std::string>{};
  if (!v->is_object()) return TypeMismatch(*v, key, "object");
  // Takes the names alone; the values of env and headers, which may be secrets, are not copied
  // into the entry.
  return SortedKeys(v->as_object());
}

// Reads one member of "mcpServers". A member of the wrong type fails the server, and the error is
// wrapped with the server's name so the user can find it in the file.
Result<ServerEntry> ParseClaudeServer(const std::string& name, const json::Value& server) {
  if (!server.is_object()) {
    return Errorf("parse server {}: {}", strutil::Quote(name),
                  Error::New(fmt::format("json: cannot unmarshal {} into a server object",
                                         json::TypeName(server))));
  }
  auto fail = [&](const Error& e) {
    return Errorf("parse server {}: {}", strutil::Quote(name), e);
  };
  ServerEntry e;
  e.Name = name;
  auto command = StringMember(server, "command");
  if (!command.ok()) return fail(command.error());
  e.Command = command.value();
  // Absent or null args leave the list empty, but a single non-string item, as in ["-y", 3], fails
  // the server.
  if (const json::Value* args = server.Get("args"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) return fail(TypeMismatch(*args, "args", "[]string"));
    for (const json::Value& a : args->as_array()) {
      if (!a.is_string()) return fail(TypeMismatch(a, "args", "string"));
      e.Args.push_back(a.as_string());
    }
  }
  auto env = KeysMember(server, "env");
  if (!env.ok()) return fail(env.error());
  e.EnvKeys = env.value();
  auto headers = KeysMember(server, "headers");
  if (!headers.ok()) return fail(headers.error());
  e.HeaderKeys = headers.value();
  auto type = StringMember(server, "type");
  if (!type.ok()) return fail(type.error());
  auto url = StringMember(server, "url");
  if (!url.ok()) return fail(url.error());
  // Set here, so the Harness of the source does not apply to these entries in Discover.
  e.Harness = "claude";
  e.Enabled = true;
  // An explicit type wins and is kept as written: "sse" with a url stays "sse". Without a type, a
  // url means "http", and neither means "stdio".
  if (!type->empty())
    e.Transport = type.value();
  else if (!url->empty())
    e.Transport = "http";
  else
    e.Transport = "stdio";
  if (!url->empty()) e.URL = harnessconfig::SanitizeDisplayURL(url.value());
  return e;
}

// Shared by the top-level and the project-local servers. Null or absent servers give an empty
// list, while one bad server fails the whole list.
Result<std::vector<ServerEntry>> ParseServersValue(const json::Value* servers,
                                                   const std::vector<std::string>& scope) {
  std::vector<ServerEntry> out;
  if (servers == nullptr || servers->is_null()) return out;
  if (!servers->is_object()) {
    return Errorf("parse MCP config JSON: {}",
                  TypeMismatch(*servers, "mcpServers", "map[string]server"));
  }
  const json::Object& obj = servers->as_object();
  for (const std::string& name : SortedKeys(obj)) {
    // Find is dereferenced unchecked because the name was just taken from this same object.
    auto e = ParseClaudeServer(name, *obj.Find(name));
    if (!e.ok()) return e.error();
    // The scope is kept on each entry so that the server's object can be found again in the
    // document.
    e->Scope = scope;
    out.push_back(std::move(e).value());
  }
  return out;
}

Result<json::Value> DecodeClaudeDoc(std::string_view bytes) {
  auto doc = json::Decode(bytes);
  if (!doc.ok()) return Errorf("parse MCP config JSON: {}", doc.error());
  // Without this check a file holding, say, a bare array would pass for one with no servers, since
  // ServersAt returns nullptr for a non-object.
  if (!doc->is_object()) {
    return Errorf("parse MCP config JSON: {}",
                  Error::New(fmt::format("json: cannot unmarshal {} into a config object",
                                         json::TypeName(doc.value()))));
  }
  return doc;
}

// The absolute, link-free form of a folder when it exists, else its
// absolute form: Claude Code files project-local servers under the physical
// path of the folder it was started in.
std::string PhysicalDir(const std::string& dir) {
  char buf[PATH_MAX];
  // realpath fails for a folder that does not exist, and the lines below then work on the text of
  // the path alone.
  if (::realpath(dir.c_str(), buf) != nullptr) return buf;
  // getcwd runs only for a relative dir and refills buf. If it fails too, the cleaned relative
  // path is returned. With /home/u as current directory, a missing "proj" becomes /home/u/proj.
  if (pathx::IsAbs(dir) || ::getcwd(buf, sizeof buf) == nullptr) return pathx::Clean(dir);
  return pathx::Join({buf, dir});
}

}  // namespace

json::Value ServerEntry::ToJSON() const {
  json::Object o;
  o.Set("name", Name);
  o.Set("command", Command);
  o.Set("args", Strings(Args, NullArgs));
  o.Set("envKeys", Strings(EnvKeys, NullEnvKeys));
  o.Set("source", Source);
  o.Set("sourceDescription", SourceDescription);
  o.Set("harness", Harness);
  o.Set("enabled", Enabled);
  o.Set("transport", Transport);
  // url and headerKeys are left out when empty, unlike args and envKeys, which are written in
  // every case.
  if (!URL.empty()) o.Set("url", URL);
  if (!HeaderKeys.empty()) o.Set("headerKeys", Strings(HeaderKeys));
  return json::Value(std::move(o));
}

json::Value EntriesJSON(const std::vector<ServerEntry>& entries) {
  json::Array a;
  for (const ServerEntry& e : entries) a.push_back(e.ToJSON());
  return json::Value(std::move(a));
}

// Walks one object level per scope part: {"projects", "/w"} leads to
// doc.projects["/w"].mcpServers. The pointer refers into doc, so doc must outlive it, and the
// value found may be of a type other than object, which ParseServersValue checks.
const json::Value* ServersAt(const json::Value& doc, const std::vector<std::string>& scope) {
  const json::Value* at = &doc;
  for (const std::string& part : scope) {
    if (!at->is_object()) return nullptr;
    at = at->Get(part);
    if (at == nullptr) return nullptr;
  }
  if (!at->is_object()) return nullptr;
  return at->Get("mcpServers");
}

Result<std::vector<ServerEntry>> ParseMCPConfig(std::string_view bytes) {
  return ParseMCPConfigAt(bytes, {});
}

Result<std::vector<ServerEntry>> ParseMCPConfigAt(std::string_view bytes,
                                                  const std::vector<std::string>& scope) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeClaudeDoc(bytes));
  return ParseServersValue(ServersAt(doc, scope), scope);
}

Result<std::vector<ServerEntry>> ParseCodexMCPConfig(std::string_view bytes) {
  auto decoded = harnessconfig::DecodeCodexTOMLWithKeys(bytes);
  if (!decoded.ok()) {
    return Errorf("parse Codex config TOML: {}", harnessconfig::CodexTOMLSyntaxError(decoded.error()));
  }
  std::vector<ServerEntry> out;
  const harnessconfig::TOMLTable& root = decoded->root;
  auto it = root.find("mcp_servers");
  // A missing mcp_servers, or one that is not a table, counts as no servers rather than as an
  // error.
  if (it == root.end() || !it->second.IsTable()) return out;
  const harnessconfig::TOMLTable& servers = *it->second.AsTable();
  // File order first, then any name the key list did not show, by name.
  std::vector<std::string> names;
  std::set<std::string> seen;
  // A key path has one part per level, so a server shows up once for each of its keys, and seen
  // keeps the first. Paths mcp_servers.b.command, mcp_servers.b.args, mcp_servers.a.command give
  // the names b, a.
  for (const harnessconfig::TOMLKeyPath& key : decoded->keys) {
    if (key.size() >= 2 && key[0] == "mcp_servers" && seen.insert(key[1]).second)
      names.push_back(key[1]);
  }
  for (const auto& [name, v] : servers) {
    if (seen.insert(name).second) names.push_back(name);
  }
  for (const std::string& name : names) {
    auto s = servers.find(name);
    // A name whose value is not a table, such as a plain key directly under mcp_servers, is
    // skipped.
    if (s == servers.end() || !s->second.IsTable()) continue;
    const harnessconfig::TOMLTable& t = *s->second.AsTable();
    // A missing key and a value that is not a string both read as empty, so a mistyped member does
    // not fail the file.
    auto str = [&](const char* key) {
      auto f = t.find(key);
      if (f == t.end() || !f->second.AsString()) return std::string();
      return *f->second.AsString();
    };
    // Harness stays empty here; Discover fills it in from the source.
    ServerEntry e;
    e.Name = name;
    e.Command = str("command");
    if (auto a = t.find("args"); a != t.end() && a->second.AsArray()) {
      std::vector<std::string> args;
      bool all_strings = true;
      for (const harnessconfig::TOMLValue& v : *a->second.AsArray()) {
        if (!v.AsString()) {
          all_strings = false;
          break;
        }
        args.push_back(*v.AsString());
      }
      // Args are taken whole or not at all: one non-string item leaves the list empty instead of
      // showing a shortened command line.
      if (all_strings) e.Args = std::move(args);
    }
    if (std::string bearer = str("bearer_token_env_var"); !bearer.empty())
      e.EnvKeys = {bearer};
    // A server counts as enabled unless its table holds the boolean enabled = false.
    e.Enabled = true;
    if (auto en = t.find("enabled"); en != t.end() && en->second.AsBool())
      e.Enabled = *en->second.AsBool();
    std::string url = str("url");
    // A command outweighs a url: with both present the transport is "stdio", though the display
    // URL is still filled in below.
    e.Transport = !url.empty() && e.Command.empty() ? "http" : "stdio";
    if (!url.empty()) e.URL = harnessconfig::SanitizeDisplayURL(url);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Source>> DefaultSources(std::string_view claude_home, std::string_view cwd) {
  std::string claude(claude_home);
  // An explicit claude_home comes first, then the environment override, then .claude in the user's
  // home; a missing home is an error only when the last step is reached.
  if (claude.empty()) claude = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode);
  if (claude.empty()) {
    auto home = UserHome();
    if (!home.ok()) return Errorf("mcp discovery: resolve user home: {}", home.error());
    claude = pathx::Join({home.value(), ".claude"});
  }
  std::string dir(cwd);
  if (dir.empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("mcp discovery: resolve cwd: {}", fsutil::Errno(errno));
    dir = buf;
  }
  const std::string codex = env::CodexHome();
  if (codex.empty()) return Errorf("mcp discovery: resolve user home: $HOME is not defined");
  // Claude Code's own state file, where `claude mcp add` files user and
  // project-local servers; read so the list shows what Claude Code loads.
  std::string claude_json;
  // Resolved apart from claude_home, so passing another Claude home does not move this file. If no
  // folder is found, claude_json stays empty and both of its sources are left out without an
  // error.
  if (std::string cfg = env::RuntimeHomeOverride(runtimeinfo::kClaudeCode); !cfg.empty()) {
    claude_json = pathx::Join({cfg, ".claude.json"});
  } else if (auto home = UserHome(); home.ok()) {
    claude_json = pathx::Join({home.value(), ".claude.json"});
  }

  // The order of the pushes below is the precedence among the Claude sources, lowest first; moving
  // one changes which definition of a name wins.
  std::vector<Source> out;
  out.push_back({pathx::Join({claude, "settings.json"}), std::string(kUserSettings), "claude",
                 "claude", ParseMCPConfig});
  out.push_back({pathx::Join({claude, ".mcp.json"}), std::string(kUserMCPJSON), "claude",
                 "claude", ParseMCPConfig});
  if (!claude_json.empty()) {
    Source user{claude_json, std::string(kUserClaudeJSON), "claude", "claude", ParseMCPConfig};
    user.ReadOnly = true;
    out.push_back(std::move(user));
  }
  out.push_back({pathx::Join({dir, ".mcp.json"}), std::string(kProjectMCPJSON), "claude", "claude",
                 ParseMCPConfig});
  if (!claude_json.empty()) {
    // The project key must match the physical path as text, hence PhysicalDir; reached through a
    // link, the folder would otherwise show no local servers.
    std::vector<std::string> scope = {"projects", PhysicalDir(dir)};
    // The lambda captures scope by value because it runs after this function has returned.
    Source local{claude_json, std::string(kLocalClaudeJSON), "claude", "claude",
                 [scope](std::string_view b) { return ParseMCPConfigAt(b, scope); }};
    local.ReadOnly = true;
    out.push_back(std::move(local));
  }
  // Codex has its own merge group, so a server of the same name in a Claude file does not replace
  // it.
  out.push_back({pathx::Join({codex, "config.toml"}), std::string(kCodexConfig), "codex", "codex",
                 ParseCodexMCPConfig});
  return out;
}

std::vector<ServerEntry> Merge(const std::vector<std::vector<ServerEntry>>& lists) {
  std::map<std::string, ServerEntry> by_name;
  for (const auto& list : lists) {
    for (const ServerEntry& e : list) {
      // Replaces the whole entry, not single fields: a later "x" that has only a url keeps nothing
      // of an earlier "x" with a command. The map also gives the ascending order by name.
      if (!e.Name.empty()) by_name[e.Name] = e;
    }
  }
  std::vector<ServerEntry> out;
  for (auto& [name, e] : by_name) out.push_back(std::move(e));
  return out;
}

Result<std::vector<ServerEntry>> Discover(const std::vector<Source>& sources) {
  std::vector<std::string> group_order;
  std::map<std::string, std::vector<std::vector<ServerEntry>>> groups;
  // .claude.json is large and read for two sources: once is enough.
  std::map<std::string, std::optional<std::string>> read_cache;
  for (const Source& src : sources) {
    // Empty means that the file does not exist, which differs from a file of zero bytes: that one
    // still goes to the parser.
    std::optional<std::string> bytes;
    if (auto hit = read_cache.find(src.Path); hit != read_cache.end()) {
      bytes = hit->second;
    } else {
      auto data = fsutil::ReadFile(src.Path);
      if (!data.ok()) {
        // Only a missing file is passed over; other read errors, such as denied permission, stop
        // the discovery so that the list is not silently incomplete.
        if (!fsutil::IsNotExist(data.error()))
          return Errorf("mcp discovery: read {}: {}", strutil::Quote(src.Path), data.error());
      } else {
        bytes = std::move(data).value();
      }
      // A missing file is cached as well, so both sources that share a path see the same state of
      // it.
      read_cache[src.Path] = bytes;
    }
    if (!bytes) continue;
    const ParseFunc& parse = src.Parse ? src.Parse : ParseFunc(ParseMCPConfig);
    auto entries = parse(*bytes);
    if (!entries.ok()) {
      return Errorf("mcp discovery: {} {}: {}; fix the syntax in that file, then run the command again",
                    src.Description, strutil::Quote(src.Path), entries.error());
    }
    for (ServerEntry& e : entries.value()) {
      // Stamped before the merge, so the entry that wins a name still tells which file it came
      // from and whether that file may be written.
      e.Source = src.Path;
      e.SourceDescription = src.Description;
      e.ReadOnly = src.ReadOnly;
      if (e.Harness.empty()) e.Harness = src.Harness.empty() ? "claude" : src.Harness;
    }
    // The group falls back to the harness and then to "default", so sources that name neither are
    // merged with each other.
    std::string key = !src.MergeGroup.empty() ? src.MergeGroup
                      : !src.Harness.empty()  ? src.Harness
                                              : "default";
    if (!groups.count(key)) group_order.push_back(key);
    // Lists are appended in source order, which Merge relies on to let the later source win.
    groups[key].push_back(std::move(entries).value());
  }
  std::vector<ServerEntry> out;
  for (const std::string& key : group_order) {
    for (ServerEntry& e : Merge(groups[key])) out.push_back(std::move(e));
  }
  // Names are unique within a group, but two groups may share a harness, so the source path breaks
  // that tie. Entries equal in all three keep the order in which their groups first appeared.
  std::stable_sort(out.begin(), out.end(), [](const ServerEntry& a, const ServerEntry& b) {
    if (a.Harness != b.Harness) return a.Harness < b.Harness;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Source < b.Source;
  });
  return out;
}

}  // namespace zv::mcpdiscovery
