// MCP servers a kit defines, merged into Cursor's mcp.json: servers the user
// or another kit defined stay, and a server this kit wrote is replaced or
// removed only while it still holds exactly what the kit wrote.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "adapters/cursor/configfile.h"
#include "adapters/cursor/emission.h"
#include "adapters/cursor/hooks.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::cursor {
namespace {

using strutil::Quote;

// ServerObject leaves empty members out, so a member that is absent and one that is empty lead to
// the same entry and the same hash.
struct DesiredServer {
  std::string command, url;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The member of obj whose name matches key without regard to case.
const json::Value* Member(const json::Object& obj, std::string_view key) {
  const json::Value* found = nullptr;
  // The loop goes on after a match, so if an object holds both Command and command, the later one
  // in iteration order wins.
  for (const auto& [k, v] : obj)
    if (strutil::ToLower(k) == strutil::ToLower(key)) found = &v;
  return found;
}

// The kit's file as {"mcpServers": {name: entry}}; an error names what is
// of the wrong type.
Result<std::map<std::string, DesiredServer>> ParseDesired(std::string_view bytes) {
  auto doc = json::Decode(bytes);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object() && !doc->is_null())
    return Errorf("the document is {}, not an object", json::TypeName(*doc));
  std::map<std::string, DesiredServer> out;
  // A null document, like a missing or null mcpServers below, means no servers rather than an
  // error. MergeMCP may then retire what the kit had written before.
  if (doc->is_null()) return out;
  const json::Value* servers = Member(doc->as_object(), "mcpServers");
  if (servers == nullptr || servers->is_null()) return out;
  if (!servers->is_object()) return Errorf("mcpServers is {}, not an object", json::TypeName(*servers));
  for (const auto& [name, raw] : servers->as_object()) {
    if (raw.is_null()) {
      // The lookup creates an empty DesiredServer, so a null server still counts as desired and is
      // written as {}.
      out[name];
      continue;
    }
    if (!raw.is_object()) return Errorf("server {} is {}, not an object", Quote(name), json::TypeName(raw));
    DesiredServer s;
    const json::Object& e = raw.as_object();
    // Copies one string member. Absent or null leaves the target empty, and another type ends the
    // parse.
    auto text = [&](const char* key, std::string* to) -> Error {
      const json::Value* v = Member(e, key);
      if (v == nullptr || v->is_null()) return {};
      if (!v->is_string()) return Errorf("server {} member {} is not a string", Quote(name), key);
      *to = v->as_string();
      return {};
    };
    if (Error err = text("command", &s.command)) return err;
    if (Error err = text("url", &s.url)) return err;
    if (const json::Value* a = Member(e, "args"); a != nullptr && !a->is_null()) {
      if (!a->is_array()) return Errorf("server {} member args is not a list", Quote(name));
      for (const json::Value& x : a->as_array()) {
        if (!x.is_string()) return Errorf("server {} member args holds a non-string", Quote(name));
        s.args.push_back(x.as_string());
      }
    }
    if (const json::Value* env = Member(e, "env"); env != nullptr && !env->is_null()) {
      if (!env->is_object()) return Errorf("server {} member env is not an object", Quote(name));
      for (const auto& [k, v] : env->as_object()) {
        if (!v.is_string()) return Errorf("server {} env {} is not a string", Quote(name), Quote(k));
        s.env.emplace_back(k, v.as_string());
      }
    }
    out[name] = std::move(s);
  }
  return out;
}

// Builds the entry as it goes into mcp.json. The names of withheld variables are added to dropped
// so that the caller can warn about them.
json::Value ServerObject(const DesiredServer& s, std::vector<std::string>* dropped) {
  json::Object o;
  if (!s.command.empty()) o.Set("command", json::Value(s.command));
  if (!s.args.empty()) {
    json::Array a;
    for (const std::string& x : s.args) a.emplace_back(x);
    o.Set("args", json::Value(std::move(a)));
  }
  if (!s.url.empty()) o.Set("url", json::Value(s.url));
  json::Object env;
  for (const auto& [k, v] : s.env) {
    // These prefixes belong to variables that steer the dynamic loader; LD_PRELOAD, for one, makes
    // it load an extra library into the server's process.
    if (strutil::HasPrefix(k, "LD_") || strutil::HasPrefix(k, "DYLD_")) {
      dropped->push_back(k);
      continue;
    }
    env.Set(k, json::Value(v));
  }
  if (!env.empty()) o.Set("env", json::Value(std::move(env)));
  return json::Value(std::move(o));
}

// The hash covers the compact sorted form and not the file's text, so new spacing or key order in
// mcp.json does not look like a user's edit.
std::string EntryHash(const json::Value& v) { return HashCursorBytes(CompactSorted(v)); }

json::Value Sorted(const json::Value& v) { return json::Decode(CompactSorted(v)).value(); }

}  // namespace

Error MergeMCP(Emission& em, const std::vector<ExportEntry>& entries, bool has_entries,
               StepResult& out) {
  std::map<std::string, DesiredServer> desired;
  if (has_entries) {
    Result<std::string> read = Error::New("no MCP export was read");
    bool tried = false;
    // The first export that can be read is used alone; later ones are not merged into it.
    for (const ExportEntry& e : entries) {
      tried = true;
      read = ReadFromChain(em, em.KitName(), e.Path);
      if (read.ok()) break;
    }
    // An export that reads as empty is given up as well: its result is overwritten by the
    // fallbacks, so if none of them can be read the step fails.
    if (!read.ok() || read->empty()) {
      for (const char* fallback : {"mcp.json", "mcp_servers.json", ".cursor/mcp.json"}) {
        tried = true;
        read = ReadFromChain(em, em.KitName(), fallback);
        if (read.ok()) break;
      }
    }
    if (tried && !read.ok())
      return Errorf("cursor mcp: read desired config for kit {}: {}", Quote(em.KitName()),
                    read.error());
    if (read->empty())
      return Errorf("cursor mcp: desired config for kit {} is empty", Quote(em.KitName()));
    auto parsed = ParseDesired(*read);
    if (!parsed.ok()) {
      // Content that does not parse costs a warning and ends the step before mcp.json or the
      // claims are touched, whereas an unreadable or empty file fails it.
      out.Warnings.push_back(fmt::format("cursor: kit {} mcp config is invalid JSON: {}",
                                         Quote(em.KitName()), parsed.error().Message()));
      return {};
    }
    desired = std::move(parsed).value();
  }

  auto snap = LoadMergeableConfig(em, "mcp", "mcp.json", out);
  if (!snap.ok()) return snap.error();
  if (!*snap) return {};
  // This refers into the snapshot, which also has to last until StoreMergedConfig takes it at the
  // end, although its document is moved out next.
  const std::string& path = (*snap)->path;
  json::Object doc = std::move((*snap)->doc);
  json::Object servers;
  if (const json::Value* s = doc.Find("mcpServers")) {
    if (s->is_object()) {
      servers = s->as_object();
    } else if (!s->is_null()) {
      // The user's value is kept rather than replaced by the kit's servers.
      out.Warnings.push_back(
          "cursor: existing mcp.json has a non-object mcpServers field \u2014 skipping merge");
      return {};
    }
  }

  // This emission's own earlier claim comes before the prior index's.
  auto recorded = [&](const std::string& n) {
    if (auto own = em.MCPClaims.find(n); own != em.MCPClaims.end()) return own->second;
    // An empty string stands for no record, which the tests of r below rely on.
    auto it = em.Prior.MCPHashes.find(n);
    return it == em.Prior.MCPHashes.end() ? std::string() : it->second;
  };
  const bool force = em.DestructiveForce();
  bool dirty = false;
  std::map<std::string, std::string> claims;
  // A server put in claims stays on this kit's record. One that is left out loses its record,
  // because earlier claims are carried over just for servers this step does not define.
  for (const auto& [n, e] : desired) {
    std::vector<std::string> dropped;
    json::Value p = ServerObject(e, &dropped);
    if (!dropped.empty())
      out.Warnings.push_back(fmt::format(
          "cursor mcp: stripped env vars with dynamic-loader prefixes from server {}: {}",
          Quote(n), strutil::Join(dropped, ", ")));
    const std::string q = EntryHash(p);
    json::Value* s = servers.Find(n);
    // The records are not consulted for a server absent from the file, so one that the user
    // deleted comes back with the next merge.
    if (s == nullptr) {
      servers.Set(n, p);
      claims[n] = q;
      dirty = true;
      continue;
    }
    const std::string x = EntryHash(s->is_object() ? *s : json::Value::MakeObject());
    const std::string r = recorded(n);
    if (x == q) {
      bool listed = em.MCPClaims.count(n) != 0 ||
                    std::find(em.Prior.MCPServers.begin(), em.Prior.MCPServers.end(), n) !=
                        em.Prior.MCPServers.end();
      // If a user typed the same entry by hand, there is no record, listing or sibling claim to
      // back this kit, and it makes none: a claim would let a later retirement delete the user's
      // entry.
      if (!r.empty() || listed || em.Siblings.MCP.Owns(n, q)) {
        claims[n] = q;
      } else {
        out.Warnings.push_back(fmt::format(
            "cursor mcp: preserving unowned server {} (identical content is not claimed without "
            "prior ownership)",
            Quote(n)));
        out.Preserved.push_back(path);
      }
      continue;
    }
    const bool u = em.Siblings.MCP.IsBare(n);
    // With r and x both h1 and q h2, this kit's own record decides and the entry is updated below,
    // even if a sibling recorded h1 too. A bare sibling claim, or content that differs from r,
    // hands the decision to the sibling.
    if (!(!r.empty() && x == r && !u) && em.Siblings.MCP.Owns(n, x)) {
      if (u || force) {
        if (!r.empty()) claims[n] = r;
        out.Warnings.push_back(fmt::format("cursor mcp: preserving sibling-owned server {}", Quote(n)));
        out.Preserved.push_back(path);
      } else {
        // No claim is made here even when r is set, so this kit gives up its record of the server.
        em.Notices.push_back(fmt::format(
            "cursor: deferring to sibling-owned MCP server {}; it updates when the owning kit "
            "refreshes",
            Quote(n)));
      }
      continue;
    }
    // Force makes no difference here: an entry that this kit has no record of is kept.
    if (r.empty()) {
      out.Warnings.push_back(fmt::format("cursor mcp: preserving unowned server {}", Quote(n)));
      out.Preserved.push_back(path);
      continue;
    }
    if (x != r && !force) {
      // The claim keeps the old hash, not that of the edit. With h1 recorded and h2 in the file,
      // the next run still sees a modified server; claiming h2 would let that run overwrite it.
      claims[n] = r;
      out.Warnings.push_back(fmt::format("cursor mcp: preserving modified server {}", Quote(n)));
      out.Preserved.push_back(path);
      continue;
    }
    *s = p;
    claims[n] = q;
    dirty = true;
  }
  // Servers are marked whatever the outcome above, so that neither this step nor a later one
  // retires a server that was merely left alone.
  for (const auto& [n, e] : desired) em.MCPSeen.insert(n);
  // Retirement waits for the last MCP step of the emission: a server the
  // other export still defines is not this step's to remove.
  std::vector<std::string> retired;
  // Names are gathered first because the loop below erases from servers.
  for (const auto& [n, v] : servers)
    if (em.MCPSeen.count(n) == 0 && !recorded(n).empty() && v.is_object()) retired.push_back(n);
  std::map<std::string, std::string> pending;
  for (const std::string& n : retired) {
    if (em.MCPRetireLater) {
      pending[n] = recorded(n);
      continue;
    }
    const std::string x = EntryHash(*servers.Find(n));
    // A sibling owns exactly this content, so the entry stays in the file for it.
    if (em.Siblings.MCP.Owns(n, x)) continue;
    if (x == recorded(n)) {
      servers.Erase(n);
      dirty = true;
      if (em.Siblings.MCP.Claims(n))
        out.Warnings.push_back(fmt::format(
            "cursor mcp: removing server {} that a sibling kit records with different content; "
            "refresh that kit to restore its entry",
            Quote(n)));
    } else {
      out.Warnings.push_back(
          fmt::format("cursor mcp: preserving modified retired server {}", Quote(n)));
      out.Preserved.push_back(path);
    }
  }
  // The earlier steps' claims stand unless this one claimed the server anew
  // or left it unclaimed.
  for (const auto& [n, q] : em.MCPClaims)
    if (desired.count(n) == 0) claims.emplace(n, q);
  // Stored before pending is added: the later step gets the claims alone, while the index in
  // em.Next records both.
  em.MCPClaims = claims;
  // Servers left for a later step stay recorded should that step not run
  // to its end.
  for (const auto& [n, q] : pending) claims.emplace(n, q);
  SetOwnedMCPHashes(em.Next, claims);
  // Ownership is already updated, so a merge that changes claims alone returns without rewriting
  // mcp.json.
  if (!dirty) return {};

  doc.Set("mcpServers", json::Value(std::move(servers)));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  // The whole document is sorted, the user's members included, so equal content gives equal bytes.
  std::string bytes = json::Encode(Sorted(json::Value(std::move(doc))), opts);
  if (Error e = StoreMergedConfig(em, "mcp", **snap, bytes)) return e;
  ++out.Written;
  return {};
}

}  // namespace zv::cursor
