/*
 * Merges a kit's MCP servers into OpenCode's configuration file and plans their removal, leaving
 * entries it does not own alone. Exports are read and converted into desired servers; Project
 * compares these with the live document, the ownership record in the kit's lifecycle folder and
 * the records of sibling kits, then edits the text in memory and commits it. The record keeps a
 * digest per server, which separates a value the kit wrote from one edited since. It is saved with
 * a pending part before the configuration is written and without it afterwards, so an interrupted
 * run can be settled from the file's hash.
 */
#include "adapters/opencode/mcp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "adapters/framework/fsx.h"
#include "adapters/opencode/agentsmd.h"
#include "adapters/opencode/jsonc.h"
#include "adapters/opencode/writepolicy.h"
#include "adapters/writefamily/exports.h"
#include "adapters/writefamily/lifecycle.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::opencode {
namespace {

using strutil::Quote;

const writefamily::Member& Oc() {
  const writefamily::Member& m = OpenCodeMember();
  return m;
}

constexpr const char* kRecordFile = "opencode-mcp-ownership.json";

// Digests are compared as plain text, so exactly one spelling is accepted: 64 characters, with
// lower-case letters.
bool LowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

json::Value StringMapJson(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Append(k, v);
  return json::Value(std::move(o));
}

// A null pointer or a value that is not an object gives an empty map, and members that are not
// strings are left out without notice.
std::map<std::string, std::string> TextMembers(const json::Value* v) {
  std::map<std::string, std::string> out;
  if (v == nullptr || !v->is_object()) return out;
  for (const auto& [k, mv] : v->as_object())
    if (mv.is_string()) out[k] = mv.as_string();
  return out;
}

bool HttpUrl(const std::string& u) {
  size_t sep = u.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = strutil::ToLower(u.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string rest = u.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string::npos) host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(),
                      [](char c) { return c == ' ' || static_cast<unsigned char>(c) < 0x20; });
}

// Adds one (name, definition) pair to the desired servers.
void AddServer(const framework::EmitRequest& req, const std::string& name, const json::Value* def,
               DesiredMCPResult* out) {
  const std::string kit = req.Kit ? req.Kit->Name : std::string();
  // Disabled keys have the form kit/mcp/name. This test comes first, so a disabled server is
  // dropped without a warning even when its name or definition is invalid.
  if (req.DisabledKeys && !req.DisabledKeys->empty() && !kit.empty() && !name.empty() &&
      req.DisabledKeys->count(kit + "/mcp/" + name) != 0)
    return;
  if (!ValidMCPServerName(name)) {
    out->warnings.push_back("opencode: MCP server name " + Quote(name) +
                            " is not valid in opencode.json; skipped");
    return;
  }
  // Only accepted definitions are in the map, so a first definition that was rejected does not
  // block a later one of the same name.
  if (out->servers.count(name) != 0) {
    out->warnings.push_back("opencode: MCP server " + Quote(name) +
                            " is exported twice; the first definition is used");
    return;
  }
  std::vector<std::string> dropped;
  auto entry = ToOpenCodeMCPServer(def, &dropped);
  if (!entry.ok()) {
    out->warnings.push_back("opencode: MCP server " + Quote(name) +
                            " skipped: " + entry.error().Message());
    return;
  }
  // Lists only the names of the removed variables, not their values.
  if (!dropped.empty())
    out->warnings.push_back("opencode: stripped dynamic-loader env vars from MCP server " +
                            Quote(name) + ": " + strutil::Join(dropped, ", "));
  out->servers.emplace(name, std::move(entry).value());
}

const json::Value* ObjectMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

bool SameFilePath(const std::string& a, const std::string& b) {
  return pathx::Base(a) == pathx::Base(b) && SameDirectory(pathx::Dir(a), pathx::Dir(b));
}

// The order is the preference: the root before its .opencode folder, and opencode.json before
// opencode.jsonc in each.
std::vector<std::string> ConfigCandidates(const std::string& root) {
  return {pathx::Join({root, "opencode.json"}), pathx::Join({root, "opencode.jsonc"}),
          pathx::Join({root, ".opencode", "opencode.json"}),
          pathx::Join({root, ".opencode", "opencode.jsonc"})};
}

std::string ResolveConfig(const std::string& root) {
  for (const std::string& c : ConfigCandidates(root)) {
    // A link counts as found, so Project can refuse it instead of creating a second configuration
    // that competes with it. Folders are passed over, and when nothing fits, the first candidate
    // is the file to create.
    auto look = fsutil::Lstat(c);
    if (look.ok() && (look->IsRegular() || look->IsSymlink())) return c;
  }
  return pathx::Join({root, "opencode.json"});
}

// Servers sit either directly under mcp or one level down under mcp.servers. The same layout must
// be used for lookup, edit and record, or a server would be sought in the wrong object.
std::vector<std::string> MembersPath(const std::string& layout) {
  if (layout == "servers") return {"mcp", "servers"};
  return {"mcp"};
}

// The canonical digest of the server's value, or none when it is absent.
Result<std::optional<std::string>> LiveHash(std::string_view doc, const std::string& layout,
                                            const std::string& name) {
  auto root = ParseJSONC(doc);
  if (!root.ok()) return root.error();
  auto obj = LookupJSONCObject(*root, MembersPath(layout));
  if (!obj.ok()) return obj.error();
  if (*obj == nullptr) return std::optional<std::string>();
  auto m = FindJSONCMember(**obj, name);
  if (!m.ok()) return m.error();
  if (*m == nullptr) return std::optional<std::string>();
  // Hashes the value's slice of the document, so reformatting it or adding comments inside does
  // not count as an edit. The result is comparable with CanonicalValueHash of a desired server.
  auto h = CanonicalJSONCHash(doc.substr((*m)->value.start, (*m)->value.end - (*m)->value.start));
  if (!h.ok()) return h.error();
  return std::optional<std::string>(*h);
}

// Whitespace inside the braces makes this false. RemoveJSONCMember collapses an emptied object to
// "{}", which is what makes the test work after a removal.
bool IsEmptyObjectText(std::string_view b) { return strutil::TrimSpace(b) == "{}"; }

// Works from the inside out: in the servers layout an empty servers object that is mcp's only
// member goes first, then mcp itself if nothing is left in it. Other settings under mcp keep it in
// place. Both callers ask for this only when the record says the kit created mcp.
Result<std::string> RemoveEmptyMcpObject(const std::string& docIn, const std::string& layout) {
  std::string doc = docIn;
  auto root = ParseJSONC(doc);
  if (!root.ok()) return root.error();
  auto mcp = FindJSONCMember(*root, "mcp");
  if (!mcp.ok()) return mcp.error();
  if (*mcp == nullptr) return doc;
  if (layout == "servers" && (*mcp)->value.members.size() == 1 &&
      (*mcp)->value.members[0].key == "servers" && (*mcp)->value.members[0].value.object &&
      (*mcp)->value.members[0].value.members.empty()) {
    auto removed = RemoveJSONCMember(doc, {"mcp"}, "servers");
    if (!removed.ok()) return removed.error();
    doc = removed->first;
    // The removal changed the text, so offsets and the pointer into the old tree are stale; both
    // the tree and the mcp member are obtained again.
    root = ParseJSONC(doc);
    if (!root.ok()) return root.error();
    mcp = FindJSONCMember(*root, "mcp");
    if (!mcp.ok()) return mcp.error();
    if (*mcp == nullptr) return doc;
  }
  const JsoncNode& v = (*mcp)->value;
  if (v.object && v.members.empty() &&
      IsEmptyObjectText(StripJSONC(std::string_view(doc).substr(v.start, v.end - v.start)))) {
    auto removed = RemoveJSONCMember(doc, {}, "mcp");
    if (!removed.ok()) return removed.error();
    return removed->first;
  }
  return doc;
}

// For each server name: sibling kit folder to the digest it claims in P.
using MCPSiblingClaims = std::map<std::string, std::map<std::string, std::string>>;

// A sibling counts only while its recorded digest equals the given one. If the live value has
// changed since that kit wrote it, its claim has no effect here.
bool SiblingHas(const MCPSiblingClaims& s, const std::string& name, const std::string& digest) {
  auto it = s.find(name);
  if (it == s.end()) return false;
  for (const auto& [kit, d] : it->second)
    if (d == digest) return true;
  return false;
}

// Reads the record of each folder beside this kit's lifecycle folder, taking the folder's name as
// the kit's name. A missing parent folder simply means there are no siblings.
Result<MCPSiblingClaims> LoadSiblings(const std::string& lifecycle, const std::string& config) {
  MCPSiblingClaims out;
  const std::string l = pathx::Clean(lifecycle);
  auto entries = framework::ReadDirSorted(pathx::Dir(l));
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return out;
    return entries.error();
  }
  for (const framework::DirEntry& e : *entries) {
    if (!e.is_dir || e.name == pathx::Base(l)) continue;
    auto rec = LoadMCPOwnership(pathx::Join({pathx::Dir(l), e.name}), e.name);
    // A sibling record that is absent or does not load is skipped, so another kit's damaged record
    // does not stop this one. Its claims then go unseen.
    if (!rec.ok() || !*rec) continue;
    // Claims on a different configuration file say nothing about this one.
    if (!SameFilePath((*rec)->config, config)) continue;
    for (const auto& [name, digest] : (*rec)->servers) out[name][e.name] = digest;
  }
  return out;
}

// A record with neither servers nor a pending part is not stored: its file is deleted instead, and
// a file that is already gone counts as success.
Error SaveRecord(const ctx::Context& ctx, const std::string& lifecycle, const MCPOwnership& r) {
  const std::string path = pathx::Join({lifecycle, kRecordFile});
  if (!r.servers.empty() || r.pending) {
    return writefamily::WriteLifecycleFile(ctx, Oc(), lifecycle, path, EncodeMCPOwnership(r),
                                           writefamily::kFileMode);
  }
  auto look = fsutil::Lstat(path);
  if (!look.ok() && fsutil::IsNotExist(look.error())) return {};
  if (Error e = writefamily::ValidateLifecyclePath(Oc(), lifecycle, path, false)) return e;
  if (Error e = writefamily::BeforeMutation(ctx, Oc(), path)) return e;
  // ENOENT is accepted because the file may vanish between the look above and this call.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Errorf("opencode: remove MCP ownership record: {}",
                  fsutil::NewPathError("remove", path, fsutil::Errno(errno)));
  return writefamily::AfterRemoval(ctx, Oc(), path);
}

// Writes the new bytes only if the file is still what Project read. OpenCode or the user may have
// changed it since, and a plain write would discard that change.
Error CommitConfig(const ctx::Context& ctx, const std::string& base, const std::string& path,
                   const std::string& bytes, uint32_t mode, bool existed,
                   const fsutil::FileInfo& seen, const std::string& seenBytes) {
  const std::string dir = pathx::Dir(path);
  // The folder is checked for links before anything is created, since MkdirAll could otherwise
  // make folders behind one.
  if (Error e = fsutil::ValidateNoLinkPath(base, dir, false)) return e;
  if (Error e = fsutil::MkdirAll(dir, writefamily::kDirMode))
    return Errorf("opencode: create directory for {}: {}", Quote(path), e);
  if (Error e = writefamily::BeforeMutation(ctx, Oc(), path)) return e;
  if (Error e = fsutil::ValidateNoLinkPath(base, path, false)) return e;
  auto now = fsutil::Lstat(path);
  if (existed) {
    // The identity check notices a file that was swapped for another, and the byte comparison
    // below notices one edited in place.
    bool same = now.ok() && now->IsRegular() && fsutil::SameFile(*now, seen);
    if (same) {
      auto again = fsutil::ReadFile(path);
      same = again.ok() && *again == seenBytes;
    }
    if (!same)
      return Error::New("opencode: " + Quote(path) +
                        " changed during the MCP merge; rerun `zv kit init`");
  } else if (now.ok() || !fsutil::IsNotExist(now.error())) {
    // A lookup that failed for a reason other than absence ends here too, because it does not show
    // that the path is free.
    return Error::New("opencode: " + Quote(path) +
                      " appeared during the MCP merge; rerun `zv kit init`");
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, bytes, mode))
    return Errorf("opencode: write {}: {}", Quote(path), e);
  return writefamily::AfterMutation(ctx, Oc(), path, bytes, mode);
}

struct Projection {
  std::string path;
  // Set when the configuration was rewritten or deleted, but not when only the record changed.
  bool written = false;
  // Set when the configuration could not be edited and was left as it was; such a run still
  // returns success.
  bool unsafe = false;
  // The preserved list holds the configuration's path, not server names, so it can contain the
  // same path several times.
  std::vector<std::string> warnings, notices, preserved;
};

// Runs in a fixed order: choose the file, refuse it if it cannot be edited, settle the layout,
// decide on each desired server, drop claims no longer exported, then save. All edits happen on a
// copy in memory, so an error before the commit leaves the configuration untouched.
Result<Projection> Project(const ctx::Context& ctx, const writefamily::Roots& roots,
                           const DesiredMCPServers& desired, const framework::EmitRequest& req) {
  Projection out;
  const std::string kit = req.Kit ? req.Kit->Name : std::string();
  auto loaded = LoadMCPOwnership(roots.lifecycle, kit);
  if (!loaded.ok()) return loaded.error();
  const std::optional<MCPOwnership>& prior = *loaded;
  // An empty wish list ends here only without a record. With one, the run must continue so that
  // servers installed earlier are taken out.
  if (!prior && desired.empty()) return out;

  const bool global = req.Global && !req.SkipActivation;
  const std::string configRoot = global ? roots.nativeRoot : roots.base;
  std::string p = ResolveConfig(configRoot);
  // While the recorded file exists and is still a candidate, it wins over the usual preference. If
  // the record names opencode.jsonc and an opencode.json appears later, the servers stay in the
  // .jsonc file instead of being split over two.
  if (prior && fsutil::Lstat(prior->config).ok()) {
    for (const std::string& c : ConfigCandidates(configRoot))
      if (SameFilePath(c, prior->config)) {
        p = c;
        break;
      }
  }
  out.path = p;
  // Gives up on the configuration without failing the run and saves the earlier record again, so
  // the kit's claims outlast a file that is unusable for the moment.
  auto refuse = [&](std::string warning) -> Result<Projection> {
    out.unsafe = true;
    out.preserved.push_back(p);
    out.warnings.push_back(std::move(warning));
    if (prior) {
      MCPOwnership kept = *prior;
      if (Error e = SaveRecord(ctx, roots.lifecycle, kept)) return e;
    }
    return out;
  };

  if (Error e = fsutil::ValidateNoLinkPath(roots.base, pathx::Dir(p), false))
    return Errorf("opencode: unsafe MCP config directory: {}", e);
  auto look = fsutil::Lstat(p);
  const bool existed = look.ok();
  if (!existed && !fsutil::IsNotExist(look.error()))
    return Errorf("opencode: inspect MCP config {}: {}", Quote(p), look.error());
  if (existed && (look->IsSymlink() || !look->IsRegular()))
    return refuse("opencode: " + p +
                  " is a link or not a regular file, so its MCP servers were not changed; add "
                  "them with `opencode mcp add` or replace the link with a regular file and rerun "
                  "`zv kit init`");
  std::string read;
  uint32_t mode = writefamily::kFileMode;
  if (existed) {
    auto bytes = fsutil::ReadFile(p);
    if (!bytes.ok()) return Errorf("opencode: read MCP config {}: {}", Quote(p), bytes.error());
    read = std::move(bytes).value();
    // An existing file keeps its permission bits; kFileMode applies only to a new one.
    mode = look->Perm();
  }
  // A missing file is treated as an empty object, so creating and editing share the code below.
  // Nothing reaches the disk unless a server is added.
  std::string work = existed ? read : std::string("{}\n");
  auto root = ParseJSONC(work);
  if (!root.ok())
    return refuse("opencode: " + p + " could not be parsed (" + root.error().Message() +
                  "), so its MCP servers were not changed; fix the file and rerun `zv kit init`");
  const bool sameAsPrior = prior && SameFilePath(prior->config, p);
  // An existing mcp.servers object decides for the nested layout. Without one, the earlier record
  // for the same file can still call for it; otherwise servers go directly under mcp. A lookup
  // error is passed over here because the check of mcp below refuses such a file.
  std::string layout = "flat";
  {
    auto servers = LookupJSONCObject(*root, {"mcp", "servers"});
    if (servers.ok() && *servers != nullptr) {
      layout = "servers";
    } else if (sameAsPrior && prior->layout == "servers") {
      layout = "servers";
    }
  }
  auto mcpObj = LookupJSONCObject(*root, {"mcp"});
  if (!mcpObj.ok())
    return refuse("opencode: " + p +
                  " has an \"mcp\" key that is not an object, so its MCP servers were not "
                  "changed; fix the file and rerun `zv kit init`");
  const bool mcpExisted = *mcpObj != nullptr;

  MCPOwnership next;
  next.kit = kit;
  next.config = p;
  next.layout = layout;
  std::map<std::string, std::string> claimed;
  // The created flags must be carried over, since on a second run the file and mcp already exist
  // and would look like the user's. The digests carry over only if the layout is unchanged,
  // because they describe servers in that particular object.
  if (sameAsPrior) {
    next.createdFile = prior->createdFile;
    next.createdMCP = prior->createdMCP;
    if (prior->layout == layout) claimed = prior->servers;
  }
  auto siblings = LoadSiblings(roots.lifecycle, p);
  if (!siblings.ok()) return siblings.error();
  // Replacing an edited server takes both flags; Force alone is not enough.
  const bool authorized = req.Force && req.DestructiveForceAuthorized;
  const std::vector<std::string> mpath = MembersPath(layout);

  // Each server is decided from three digests: the live value, the wanted value and the one this
  // kit recorded. Recorded A, live A and wanted B is an untouched older version and gets replaced;
  // recorded A, live C and wanted B is an edit and stays unless force is authorised.
  for (const auto& [name, entry] : desired) {
    const json::Value value = entry.ToJSON();
    auto h = CanonicalValueHash(value);
    if (!h.ok()) return h.error();
    auto live = LiveHash(work, layout, name);
    if (!live.ok())
      return refuse("opencode: " + p + " has an MCP server " + Quote(name) +
                    " that could not be read (" + live.error().Message() +
                    "); fix it and rerun `zv kit init`");
    auto c = claimed.find(name);
    const bool inC = c != claimed.end();
    bool write = false;
    if (!*live) {
      // An absent server is written even if the kit had claimed it before, so one deleted by hand
      // comes back on the next run.
      write = true;
    } else {
      const std::string& l = **live;
      if (l == *h && (inC || SiblingHas(*siblings, name, l))) {
        // Already as wanted, and installed by this kit or a sibling: it is claimed without a
        // write. Several kits can thus hold the same server, and it stays until the last matching
        // claim is gone.
        next.servers[name] = *h;
      } else if (l == *h) {
        // The value is identical, but no kit claims it. It is left out of the record so that an
        // uninstall does not remove an entry the user added.
        out.warnings.push_back("opencode: preserving MCP server " + Quote(name) + " in " + p +
                               "; it was not added by this kit");
        out.preserved.push_back(p);
      } else if (SiblingHas(*siblings, name, l) && !(inC && c->second == l)) {
        // The live value is a sibling's and differs from the wanted one, so this kit records no
        // claim. If its own claim matches the live value too, the branch is not taken and the
        // update is written.
        out.notices.push_back("opencode: deferring to the kit that owns MCP server " +
                              Quote(name) + " in " + p + "; it updates when that kit refreshes");
      } else if (!inC) {
        out.warnings.push_back("opencode: preserving MCP server " + Quote(name) + " in " + p +
                               "; it was not added by this kit (rename it, or remove it and "
                               "rerun `zv kit init`)");
        out.preserved.push_back(p);
      } else if (l != c->second && !authorized) {
        out.warnings.push_back("opencode: preserving edited MCP server " + Quote(name) + " in " +
                               p + "; rerun with snapshot-authorized --force to replace it");
        out.preserved.push_back(p);
        // Keeps the old digest rather than that of the edit. If the user restores the earlier
        // value, the kit recognises it and can update it again.
        next.servers[name] = c->second;
      } else {
        // Either the live value is exactly what the kit last wrote, or an authorised force allows
        // an edited one to be replaced.
        write = true;
      }
    }
    if (write) {
      auto set = SetJSONCMember(work, mpath, name, value);
      if (!set.ok())
        return Errorf("opencode: set MCP server {} in {}: {}", Quote(name), p, set.error());
      // Later turns hash and edit this updated text, so the changes build on one another.
      work = std::move(set).value();
      next.servers[name] = *h;
    }
  }
  // Handles servers the kit installed but no longer exports. Unedited ones are removed unless a
  // sibling claims the same value; edited ones stay with a warning. Neither kind enters the new
  // record, so the claim ends here.
  for (const auto& [name, digest] : claimed) {
    if (desired.count(name) != 0) continue;
    auto live = LiveHash(work, layout, name);
    if (!live.ok() || !*live) continue;
    if (SiblingHas(*siblings, name, **live)) continue;
    if (**live == digest) {
      auto removed = RemoveJSONCMember(work, mpath, name);
      if (!removed.ok())
        return Errorf("opencode: remove MCP server {} from {}: {}", Quote(name), p,
                      removed.error());
      work = removed->first;
    } else {
      out.warnings.push_back("opencode: preserving edited MCP server " + Quote(name) + " in " +
                             p + " that this kit no longer exports");
      out.preserved.push_back(p);
    }
  }
  // The flags are only ever switched on here, and only when the kit has servers to record;
  // otherwise the values carried over stand.
  if (!existed && !next.servers.empty()) next.createdFile = true;
  if (!mcpExisted && !next.servers.empty()) next.createdMCP = true;
  if (next.servers.empty() && next.createdMCP) {
    auto cleaned = RemoveEmptyMcpObject(work, layout);
    if (!cleaned.ok()) return cleaned.error();
    work = std::move(cleaned).value();
  }
  // For a missing file the text always differs from what was read, so the servers decide instead;
  // otherwise an empty configuration would be created.
  const bool due = existed ? work != read : !next.servers.empty();
  if (!due) {
    if (Error e = SaveRecord(ctx, roots.lifecycle, next)) return e;
    return out;
  }
  // A file the kit created is deleted once only "{}" is left in it. As no servers remain, saving
  // the record afterwards deletes that as well.
  if (existed && next.createdFile && next.servers.empty() && IsEmptyObjectText(work)) {
    if (Error e = writefamily::BeforeMutation(ctx, Oc(), p)) return e;
    if (::unlink(p.c_str()) != 0)
      return Errorf("opencode: remove emptied MCP config {}: {}", Quote(p),
                    fsutil::NewPathError("remove", p, fsutil::Errno(errno)));
    if (Error e = writefamily::AfterRemoval(ctx, Oc(), p)) return e;
    out.written = true;
    if (Error e = SaveRecord(ctx, roots.lifecycle, next)) return e;
    return out;
  }
  // The main part keeps the old claims, while the pending part holds the new ones with the hash of
  // the bytes about to be written. If the run stops before the write, the hash does not match and
  // the old claims apply; if it stops after, the hash matches and LoadMCPOwnership takes the new
  // ones.
  MCPOwnership staged = next;
  staged.servers = claimed;
  staged.pending = MCPOwnershipPending{writefamily::HashBytes(work), layout, next.servers,
                                       next.createdFile, next.createdMCP};
  if (Error e = SaveRecord(ctx, roots.lifecycle, staged)) return e;
  if (Error e = CommitConfig(ctx, roots.base, p, work, mode, existed,
                             existed ? *look : fsutil::FileInfo(), read))
    return e;
  out.written = true;
  // Replaces the staged record with the settled one. This must follow the commit, or a failed
  // write would leave claims on servers that were never added.
  if (Error e = SaveRecord(ctx, roots.lifecycle, next)) return e;
  return out;
}

std::map<std::string, std::string> DecodeDigests(const json::Value* v) {
  std::map<std::string, std::string> out;
  if (v == nullptr || !v->is_object()) return out;
  // A digest that is not text becomes empty instead of being skipped, so the check on the record's
  // main list rejects it rather than silently losing a claim.
  for (const auto& [k, mv] : v->as_object()) out[k] = mv.is_string() ? mv.as_string() : "";
  return out;
}

}  // namespace

// Empty parts are left out. The same value is both written to the document and hashed, so a change
// to what is emitted makes the next run rewrite servers that are already installed.
json::Value OpenCodeMCPServer::ToJSON() const {
  json::Object o;
  o.Append("type", type);
  if (!command.empty()) {
    json::Array a;
    for (const std::string& c : command) a.emplace_back(c);
    o.Append("command", json::Value(std::move(a)));
  }
  if (!environment.empty()) o.Append("environment", StringMapJson(environment));
  if (!url.empty()) o.Append("url", url);
  if (!headers.empty()) o.Append("headers", StringMapJson(headers));
  return json::Value(std::move(o));
}

// Names have 1 to 64 bytes and start with a letter or digit, so "a.b" passes and ".a" does not.
// The name "servers" is refused because, directly under mcp, such an entry would be taken for the
// nested layout.
bool ValidMCPServerName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "servers" || name == "timeout") return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// A url that is not empty decides for a remote server, and any command is then ignored. Otherwise
// command and args are joined into one list: the command "npx" with args ["-y","x"] becomes
// ["npx","-y","x"]. A command given as an array is used alone, without args. Items that are not
// strings are skipped.
Result<OpenCodeMCPServer> ToOpenCodeMCPServer(const json::Value* def,
                                              std::vector<std::string>* dropped) {
  if (def == nullptr || !def->is_object()) return Error::New("definition is not an object");
  OpenCodeMCPServer s;
  const json::Value* url = def->Get("url");
  if (url != nullptr && url->is_string() && !url->as_string().empty()) {
    if (!HttpUrl(url->as_string()))
      return Error::New("url " + Quote(url->as_string()) + " is not an http(s) URL");
    s.type = "remote";
    s.url = url->as_string();
    s.headers = TextMembers(def->Get("headers"));
    return s;
  }
  const json::Value* command = def->Get("command");
  if (command != nullptr && command->is_array()) {
    for (const json::Value& e : command->as_array())
      if (e.is_string()) s.command.push_back(e.as_string());
  } else if (command != nullptr && command->is_string()) {
    s.command.push_back(command->as_string());
    const json::Value* args = def->Get("args");
    if (args != nullptr && args->is_array())
      for (const json::Value& e : args->as_array())
        if (e.is_string()) s.command.push_back(e.as_string());
  }
  if (s.command.empty() || strutil::TrimSpace(s.command[0]).empty())
    return Error::New("has neither a command nor a url");
  std::map<std::string, std::string> env = TextMembers(def->Get("env"));
  // The two spellings are not merged: environment is read only when env yields no text members.
  if (env.empty()) env = TextMembers(def->Get("environment"));
  for (auto it = env.begin(); it != env.end();) {
    // These prefixes control the dynamic linker and could make the server load other libraries.
    // The names are handed back so that AddServer can warn about them.
    if (strutil::HasPrefix(it->first, "LD_") || strutil::HasPrefix(it->first, "DYLD_")) {
      dropped->push_back(it->first);
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  s.type = "local";
  s.environment = std::move(env);
  return s;
}

// An entry is a path, a map with a path, or a map that is itself the definition. An entry of the
// wrong kind or an unreadable file fails the whole read, whereas a single unusable server only
// adds a warning through AddServer.
Result<DesiredMCPResult> ReadDesiredMCPServers(const ctx::Context& ctx,
                                               const kitloader::Value& exportValue,
                                               const framework::EmitRequest& req) {
  DesiredMCPResult out;
  if (exportValue.is_null()) return out;
  if (!exportValue.is_list())
    return Error::New("opencode emitter: export \"mcp\" must be a list");
  for (const kitloader::Value& entry : exportValue.as_list()) {
    if (!entry.is_map() && !entry.is_string())
      return Error::New("opencode emitter: MCP export entries must be maps or paths");
    std::string path;
    if (entry.is_string()) {
      path = entry.as_string();
    } else if (const kitloader::Value* pv = entry.Get("path"); pv != nullptr && pv->is_string()) {
      path = pv->as_string();
    }
    // The map counts as a definition only without a usable path; with one, its other members are
    // not looked at.
    if (entry.is_map() && path.empty()) {
      const kitloader::Value* nv = entry.Get("name");
      json::Value def;
      if (!kitloader::ToJSON(entry, &def)) def = json::Value();
      AddServer(req, nv != nullptr && nv->is_string() ? nv->as_string() : "", &def, &out);
      continue;
    }
    auto bytes = writefamily::ReadFromChain(ctx, path, req);
    if (!bytes.ok())
      return Errorf("opencode emitter: read MCP export {}: {}", Quote(path), bytes.error());
    auto doc = json::Decode(StripJSONC(*bytes));
    if (doc.ok() && !doc->is_object() && !doc->is_null())
      doc = Error::New("json: the document is not an object");
    if (!doc.ok())
      return Errorf("opencode emitter: MCP export {} is not JSON: {}", Quote(path), doc.error());
    if (doc->is_null()) continue;
    // Three shapes are tried in order: mcpServers, mcp.servers, then mcp itself as the map of
    // servers. A file with none of them adds nothing and is not an error.
    const json::Value* servers = ObjectMember(*doc, "mcpServers");
    if (servers == nullptr) {
      if (const json::Value* mcp = ObjectMember(*doc, "mcp")) {
        servers = ObjectMember(*mcp, "servers");
        if (servers == nullptr) servers = mcp;
      }
    }
    if (servers == nullptr) continue;
    // Sorting by name makes the order of warnings independent of the order in the file.
    std::map<std::string, const json::Value*> sorted;
    for (const auto& [name, v] : servers->as_object()) sorted[name] = &v;
    // A member that is not an object is passed on as null, so it is reported as an invalid
    // definition instead of vanishing.
    for (const auto& [name, v] : sorted) AddServer(req, name, v->is_object() ? v : nullptr, &out);
  }
  return out;
}

// A missing record gives an empty optional, but a malformed one is an error: treating it as absent
// would make the kit's own servers look like someone else's.
Result<std::optional<MCPOwnership>> LoadMCPOwnership(const std::string& lifecycle,
                                                     const std::string& kit) {
  const std::string path = pathx::Join({lifecycle, kRecordFile});
  if (Error e = writefamily::ValidateLifecyclePath(Oc(), lifecycle, path, false)) return e;
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) {
    if (fsutil::IsNotExist(bytes.error())) return std::optional<MCPOwnership>();
    return bytes.error();
  }
  auto doc = json::Decode(*bytes);
  if (!doc.ok()) return Errorf("opencode: parse MCP ownership record: {}", doc.error());
  const Error invalid = Error::New("opencode: invalid MCP ownership record for kit " + Quote(kit));
  if (!doc->is_object()) return invalid;
  MCPOwnership r;
  int64_t version = 0;
  const json::Value* v = doc->Get("version");
  if (v == nullptr || !v->GetInt64(&version) || version != 1) return invalid;
  r.kit = doc->GetString("kit");
  r.config = doc->GetString("config");
  r.layout = doc->GetString("layout");
  // The kit named inside must match the one asked for, so a record copied into another kit's
  // folder does not pass.
  if (r.kit != kit || !pathx::IsAbs(r.config) || (r.layout != "flat" && r.layout != "servers"))
    return invalid;
  const std::string leaf = pathx::Base(r.config);
  if (leaf != "opencode.json" && leaf != "opencode.jsonc")
    return Error::New("opencode: MCP ownership record names " + Quote(r.config) +
                      ", not an OpenCode config file");
  r.servers = DecodeDigests(doc->Get("servers"));
  for (const auto& [name, digest] : r.servers)
    if (!LowerHex64(digest) || !ValidMCPServerName(name))
      return Error::New("opencode: invalid MCP ownership entry " + Quote(name));
  // Anything but a literal true, including a missing member, counts as false, which suits an
  // encoder that leaves false flags out.
  auto flag = [](const json::Value& o, std::string_view k) {
    const json::Value* f = o.Get(k);
    return f != nullptr && f->is_bool() && f->as_bool();
  };
  r.createdFile = flag(*doc, "created_file");
  r.createdMCP = flag(*doc, "created_mcp");
  // Settles a run that stopped between staging and the final save. A matching hash shows that the
  // configuration was written, so the pending values replace the old ones; otherwise the old ones
  // stand. The pending part is not passed on, so saving the result clears it.
  if (const json::Value* pending = doc->Get("pending"); pending != nullptr && pending->is_object()) {
    auto config = fsutil::ReadFile(r.config);
    if (config.ok() && writefamily::HashBytes(*config) == pending->GetString("sha256")) {
      r.layout = pending->GetString("layout");
      r.servers = DecodeDigests(pending->Get("servers"));
      r.createdFile = flag(*pending, "created_file");
      r.createdMCP = flag(*pending, "created_mcp");
    }
  }
  return std::optional<MCPOwnership>(std::move(r));
}

std::string EncodeMCPOwnership(const MCPOwnership& r) {
  json::Object o;
  o.Append("version", r.version);
  o.Append("kit", r.kit);
  o.Append("config", r.config);
  o.Append("layout", r.layout);
  o.Append("servers", StringMapJson(r.servers));
  if (r.createdFile) o.Append("created_file", true);
  if (r.createdMCP) o.Append("created_mcp", true);
  if (r.pending) {
    json::Object p;
    p.Append("sha256", r.pending->sha256);
    p.Append("layout", r.pending->layout);
    p.Append("servers", StringMapJson(r.pending->servers));
    if (r.pending->createdFile) p.Append("created_file", true);
    if (r.pending->createdMCP) p.Append("created_mcp", true);
    o.Append("pending", json::Value(std::move(p)));
  }
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(o)), opts);
}

// Runs the projection and copies its outcome into the emission. On an error em is left unchanged,
// since nothing is copied before the result is checked.
Error ApplyMCPProjection(writefamily::Emission& em, const DesiredMCPServers& desired,
                         bool kitExportsServers) {
  auto result = Project(*em.ctx, em.roots, desired, em.req);
  if (!result.ok()) return result.error();
  for (std::string& w : result->warnings) em.warnings.push_back(std::move(w));
  for (std::string& n : result->notices) em.notices.push_back(std::move(n));
  for (std::string& p : result->preserved) em.policy.preserved.push_back(std::move(p));
  if (result->written) {
    ++em.extraFilesWritten;
    em.extraWrittenPaths.push_back(result->path);
  }
  // The record is this emission's output whether or not the configuration
  // changed: a forced install's reconcile removes lifecycle files the
  // emission did not name, and uninstall would then leave the servers.
  const std::string record = pathx::Join({em.roots.lifecycle, kRecordFile});
  // Named only if it exists, because SaveRecord deletes a record that claims nothing.
  if (auto look = fsutil::Lstat(record); look.ok() && look->IsRegular())
    em.extraWrittenPaths.push_back(record);
  // A refused configuration counts as an exclusion only when the kit exports servers; otherwise
  // there was nothing to activate.
  if (result->unsafe && kitExportsServers) {
    ++em.report.CapabilityExclusions;
    em.report.CapabilityExclusionSummaries.push_back(
        "OpenCode MCP servers were not activated because " + result->path +
        " could not be edited safely; the export is kept as a sidecar");
  }
  return {};
}

namespace {

// The document without the kit's unedited servers, and the edited ones kept.
Result<std::pair<std::string, std::vector<std::string>>> StripOwnedServers(
    const std::string& docIn, const MCPOwnership& record, const MCPSiblingClaims& siblings) {
  std::string doc = docIn;
  std::vector<std::string> kept;
  const std::vector<std::string> mpath = MembersPath(record.layout);
  for (const auto& [name, digest] : record.servers) {
    auto live = LiveHash(doc, record.layout, name);
    if (!live.ok()) return live.error();
    // Passes over a server that is already gone or whose live value a sibling also claims, since
    // that kit still needs it.
    if (!*live || SiblingHas(siblings, name, **live)) continue;
    if (**live == digest) {
      auto removed = RemoveJSONCMember(doc, mpath, name);
      if (!removed.ok()) return removed.error();
      doc = removed->first;
    } else {
      // The value was edited after the kit wrote it, so it stays and its name is reported.
      kept.push_back(name);
    }
  }
  if (record.createdMCP) {
    auto cleaned = RemoveEmptyMcpObject(doc, record.layout);
    if (!cleaned.ok()) return cleaned.error();
    doc = std::move(cleaned).value();
  }
  return std::make_pair(std::move(doc), std::move(kept));
}

}  // namespace

// Works out what an uninstall would change but writes nothing itself. Without a record the result
// is empty, and with a missing configuration it names only the record. A link or a document that
// cannot be processed is reported in its own field, so the caller can tell these cases from an
// error.
Result<MCPConfigStripResult> PlanMCPConfigStrip(const std::string& lifecycle,
                                                const std::string& kit) {
  MCPConfigStripResult out;
  auto loaded = LoadMCPOwnership(lifecycle, kit);
  if (!loaded.ok()) return loaded.error();
  if (!*loaded) return out;
  const MCPOwnership& record = **loaded;
  out.recordPath = pathx::Join({lifecycle, kRecordFile});
  auto owner = AgentsMDOwnerRoot(lifecycle);
  if (!owner.ok()) return Errorf("opencode: resolve MCP config owner root: {}", owner.error());
  // The path comes from the owner root's own candidates, with the record used only for matching. A
  // record that points anywhere else therefore ends in an error and not in an edit outside that
  // root.
  std::string path;
  for (const std::string& c : ConfigCandidates(*owner))
    if (SameFilePath(c, record.config)) path = c;
  if (path.empty())
    return Error::New("opencode: MCP ownership record names " + Quote(record.config) +
                      " outside the owning root " + Quote(*owner));
  auto look = fsutil::Lstat(path);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return out;
    return Errorf("opencode: stat MCP config {}: {}", Quote(path), look.error());
  }
  if (look->IsSymlink()) {
    // Reported only when the record claims servers; with none, nothing of the kit's is left behind
    // the link.
    if (!record.servers.empty()) out.linked = path;
    return out;
  }
  if (!look->IsRegular())
    return Error::New("opencode: MCP config " + Quote(path) + " is not a regular file");
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) return Errorf("opencode: read MCP config {}: {}", Quote(path), bytes.error());
  auto siblings = LoadSiblings(lifecycle, path);
  if (!siblings.ok()) return siblings.error();
  auto stripped = StripOwnedServers(*bytes, record, *siblings);
  if (!stripped.ok()) {
    if (!record.servers.empty()) out.unreadable = path;
    return out;
  }
  out.kept = stripped->second;
  // No plan is made when the text would stay the same, for example when all the kit's servers were
  // edited or already removed.
  if (stripped->first != *bytes) {
    MCPConfigStripPlan plan;
    plan.Path = path;
    plan.Root = *owner;
    plan.Current = *bytes;
    // Follows the same rule as Project: the file goes only if the kit created it and nothing but
    // "{}" is left. Anything else in it, even a comment, means the stripped text is written
    // instead.
    if (record.createdFile && IsEmptyObjectText(stripped->first)) {
      plan.Remove = true;
    } else {
      plan.NextBytes = stripped->first;
    }
    out.plan = std::move(plan);
  }
  return out;
}

}  // namespace zv::opencode
