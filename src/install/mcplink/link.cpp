/*
 * Copies stdio MCP servers found in other configs into Codex's TOML config, in two steps.
 * PlanCodex reads the target, sorts the entries into adds, updates and skips with a warning, and
 * renders the new text without writing anything. ApplyCodex takes that Plan, refuses if the target
 * no longer equals the text the plan was built from, then writes the backup and after it the
 * target. The Plan carries all state between the two, including old text, new text and backup
 * path. Both steps check that the target lies inside the home. Servers found only in the target
 * are reported as kept and stay in place.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "install/harnessconfig/codex_edit.h"
#include "install/harnessconfig/codex_toml.h"
#include "install/mcpcatalog/mcpcatalog.h"
#include "install/mcplink/mcplink.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::mcplink {
namespace {

using harnessconfig::TOMLTable;
using harnessconfig::TOMLValue;
using mcpdiscovery::ServerEntry;

// What the target already says about one server, used to choose between add, update and skip.
struct CodexServer {
  std::string Command;
  std::vector<std::string> Args;
  // Tells a missing args key from an empty list, which Args alone can't show. It ends up as
  // NullArgs on kept entries.
  bool HasArgs = false;
  bool HasURL = false;
};

// Gives "[mcp_servers.db]" for the name "db", for use in warnings. The key goes through the TOML
// renderer because a name such as "a.b" must be quoted to count as one key.
std::string ServerHeader(const std::string& name) {
  return "[" + harnessconfig::RenderCodexTOMLKey({"mcp_servers", name}) + "]";
}

// "[a b]", the list form of the warnings.
std::string ListText(const std::vector<std::string>& v) { return "[" + strutil::Join(v, " ") + "]"; }

// Works on the text of the path: links are not resolved and the path need not exist. A relative
// path is taken from the current directory.
Result<std::string> AbsPath(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fsutil::Errno(errno);
  return pathx::Join({buf, p});
}

// realpath needs every part of the path to exist, so a missing file gives nullopt. So does any
// other failure, such as a folder that may not be searched; callers can't tell these apart.
std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The path as a write would reach it: absolute, links resolved; a missing
// tail appended unchanged to its nearest existing folder.
Result<std::string> ResolveForWrite(const std::string& path) {
  auto abs = AbsPath(path);
  if (!abs.ok()) return Errorf("mcp link: resolve target: {}", abs.error());
  if (auto real = RealPath(abs.value())) return *real;
  std::string dir = abs.value();
  std::string tail;
  // Climbs one folder at a time and collects the missing part in tail. For
  // "/h/u/.codex/config.toml" where only "/h/u" exists, the first pass has tail "config.toml" and
  // fails on "/h/u/.codex"; the second has ".codex/config.toml" and resolves "/h/u", and the two
  // are joined.
  while (true) {
    std::string parent = pathx::Dir(dir);
    tail = tail.empty() ? pathx::Base(dir) : pathx::Join({pathx::Base(dir), tail});
    if (auto real = RealPath(parent)) return pathx::Join({*real, tail});
    // The root is the last folder to try. Without this stop the loop would go on asking for the
    // parent of "/".
    if (parent == dir || parent == "/") {
      return Errorf("mcp link: resolve target parent: {}",
                    fsutil::NewPathError("realpath", parent, fsutil::Errno(ENOENT)));
    }
    dir = parent;
  }
}

// The target, or the file its link points to, must lie inside the home.
Error CheckInsideHome(const std::string& target, const std::string& home) {
  std::string under_test = target;
  auto info = fsutil::Lstat(target);
  // The link is read by hand because it may point to a file that does not exist yet. realpath
  // fails on such a link, and ResolveForWrite would then resolve only the folder the link is in
  // and miss where it leads.
  if (info.ok() && info->IsSymlink()) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
    if (n < 0) return Errorf("mcp link: read target symlink: {}", fsutil::NewPathError("readlink", target, fsutil::Errno(errno)));
    // readlink adds no terminating NUL, so the length has to come from n.
    std::string dest(buf, static_cast<size_t>(n));
    // A relative link counts from the folder that holds it, not from the current directory.
    under_test = pathx::IsAbs(dest) ? dest : pathx::Join({pathx::Dir(target), dest});
  } else if (!info.ok() && !fsutil::IsNotExist(info.error())) {
    // A target that does not exist is no error, since a first link creates it. Other failures stop
    // here because the kind of file is then unknown.
    return Errorf("mcp link: inspect target: {}", info.error());
  }
  ZV_ASSIGN_OR_RETURN(std::string resolved, ResolveForWrite(under_test));
  std::string home_resolved;
  // The home is resolved as well. If it is reached through a link, comparing its plain text with a
  // resolved target would put files inside it outside.
  if (auto real = RealPath(home)) {
    home_resolved = *real;
  } else {
    auto abs = AbsPath(home);
    if (!abs.ok()) return Errorf("mcp link: resolve home: {}", abs.error());
    home_resolved = abs.value();
  }
  auto rel = pathx::Rel(home_resolved, resolved);
  // Tests for ".." as a whole element. A plain prefix test on ".." would also refuse a folder
  // inside the home named "..x".
  if (!rel.ok() || rel.value() == ".." || strutil::HasPrefix(rel.value(), "../")) {
    return Error::New(fmt::format("mcp link: target {} resolves outside home {}", strutil::Quote(target),
                                  strutil::Quote(home)));
  }
  return {};
}

// A missing file reads as empty text. PlanCodex can so start a new config, and ApplyCodex finds a
// target that is still missing equal to an empty Base.
Result<std::string> ReadTarget(const std::string& target) {
  auto data = fsutil::ReadFile(target);
  if (data.ok()) return std::move(data).value();
  if (fsutil::IsNotExist(data.error())) return std::string();
  return Errorf("mcp link: read {}: {}", strutil::Quote(target), data.error());
}

// UTC time for the backup's name. tm_year counts from 1900 and tm_mon from 0, hence the additions;
// the fixed widths make names sort by time.
std::string Stamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* kNotATable =
    "mcp_servers is not a table of servers, so editing it would drop its entries; Codex expects "
    "each server as its own [mcp_servers.<name>] table. Rewrite it in that form, then run the "
    "edit again";

}  // namespace

// Leaves out Base and Next, so the text of the config file does not get into the output.
// "backupPath" appears only when the plan has a change to write.
json::Value Plan::ToJSON() const {
  auto list = [](const std::vector<ServerEntry>& v) { return mcpdiscovery::EntriesJSON(v); };
  json::Array warnings;
  for (const std::string& w : Warnings) warnings.emplace_back(w);
  json::Object o;
  o.Set("source", Source);
  o.Set("target", Target);
  o.Set("adds", list(Adds));
  o.Set("updates", list(Updates));
  o.Set("kept", list(Kept));
  o.Set("removes", list(Removes));
  o.Set("warnings", json::Value(std::move(warnings)));
  if (!BackupPath.empty()) o.Set("backupPath", BackupPath);
  o.Set("changed", Changed);
  return json::Value(std::move(o));
}

// An unknown runtime gives false. ApplyCodex uses this to refuse a plan whose adapter can't be
// linked into.
bool IsLinkTarget(std::string_view runtime) {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  return row != nullptr && row->mcp_link_target;
}

namespace {

// The row the link writes into: the first that answers mcp_link_target.
std::string_view LinkTarget() {
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table())
    if (row.mcp_link_target) return row.id;
  return {};
}

}  // namespace

// Builds the plan without writing. An empty home_arg means the user's home, an empty backup_dir a
// folder below that home, and an unset clock the system time.
Result<Plan> PlanCodex(const std::string& source_label, const std::string& target,
                       const std::string& home_arg, const std::string& backup_dir, const Clock& clock,
                       const std::vector<ServerEntry>& entries) {
  if (strutil::TrimSpace(target).empty()) return Error::New("mcp link: target path is required");
  std::string home = home_arg;
  if (home.empty()) {
    home = env::UserHome();
    if (home.empty())
      return Errorf("mcp link: resolve home: {}", Error::New("$HOME is not defined"));
  }
  std::string backups = backup_dir.empty() ? pathx::Join({home, ".zolvane", "backups", "mcp-link"}) : backup_dir;
  ZV_TRY_STATUS(CheckInsideHome(target, home));
  ZV_ASSIGN_OR_RETURN(std::string base, ReadTarget(target));

  auto decoded = harnessconfig::DecodeCodexTOML(base);
  if (!decoded.ok()) {
    return Errorf("mcp link: target {} is not valid TOML: {}; fix the TOML in that file first, then link again",
                  strutil::Quote(target), harnessconfig::CodexTOMLSyntaxError(decoded.error()));
  }
  TOMLTable doc = std::move(decoded).value();
  // Must come before the lookups below, which dereference AsTable() on this value without a test.
  if (auto it = doc.find("mcp_servers"); it != doc.end() && !it->second.IsTable())
    return Error::New(fmt::format("mcp link: target {}: {}", strutil::Quote(target), kNotATable));
  auto target_servers = mcpdiscovery::ParseCodexMCPConfig(base);
  if (!target_servers.ok()) {
    return Errorf("mcp link: target {}: {}; fix the TOML in that file first, then link again",
                  strutil::Quote(target), target_servers.error());
  }
  std::map<std::string, CodexServer> existing;
  // The names as the parser listed them. The map sorts its keys, so this list is what gives Kept
  // its order.
  std::vector<std::string> order;
  const TOMLTable& servers_table = *doc["mcp_servers"].AsTable();
  for (const ServerEntry& s : target_servers.value()) {
    CodexServer cs;
    cs.Command = s.Command;
    cs.Args = s.Args;
    // The lookup relies on both parsers having read the same text: each name from the server list
    // must be a table in doc.
    const TOMLTable& t = *servers_table.at(s.Name).AsTable();
    cs.HasArgs = t.count("args") > 0;
    cs.HasURL = t.count("url") > 0;
    existing[s.Name] = cs;
    order.push_back(s.Name);
  }
  // When this erases the key, servers_table no longer refers to anything, so it must not be used
  // further down.
  if (servers_table.empty()) doc.erase("mcp_servers");  // the lookup above made it

  Plan plan;
  plan.Source = source_label;
  plan.Target = target;
  plan.Adapter = LinkTarget();
  plan.Home = home;
  plan.Base = base;

  std::vector<ServerEntry> sorted = entries;
  // Makes the plan's order independent of the order of the sources; entries with equal names stay
  // in the caller's order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ServerEntry& a, const ServerEntry& b) { return a.Name < b.Name; });
  // Names that a source mentions, including those skipped with a warning. A server in the target
  // with such a name is not reported as kept.
  std::set<std::string> considered;
  std::vector<ServerEntry> linkable;
  for (const ServerEntry& e : sorted) {
    // Entries read from the target itself would be linked onto themselves. They are dropped before
    // being added to considered, so they still show up as kept.
    if (!e.Source.empty() && fsutil::SamePath(e.Source, target)) continue;
    considered.insert(e.Name);
    const std::string header = ServerHeader(e.Name);
    if (e.Transport == "sse") {
      plan.Warnings.push_back(fmt::format(
          "server {} was skipped: it uses SSE, which Codex does not support; if it also serves "
          "streamable HTTP, add it to {} by hand as {} with url",
          strutil::Quote(e.Name), target, header));
    } else if (e.Transport == "stdio" || e.Transport.empty()) {
      // An entry without a transport counts as stdio. It is skipped if it has no command, or if
      // the target has a url under that name, since adding a command there would mix two
      // transports in one table.
      auto found = existing.find(e.Name);
      if (strutil::TrimSpace(e.Command).empty()) {
        plan.Warnings.push_back(fmt::format(
            "server {} was skipped: its source config sets no command; set command in {}, then link again",
            strutil::Quote(e.Name), e.Source.empty() ? std::string("its source config") : e.Source));
      } else if (found != existing.end() && found->second.HasURL) {
        plan.Warnings.push_back(fmt::format(
            "server {} was skipped: {} already defines it as a remote (url) server and link does not "
            "change a server's transport; edit or remove {} there, then link again",
            strutil::Quote(e.Name), target, header));
      } else {
        linkable.push_back(e);
      }
    } else {
      plan.Warnings.push_back(fmt::format(
          "server {} was skipped: link copies stdio servers only and this one is {}; add it to {} by "
          "hand as {} with url (and bearer_token_env_var for a token), or from the Codex MCP editor "
          "in the desktop app or dashboard",
          strutil::Quote(e.Name), e.Transport, target, header));
    }
  }
  for (const ServerEntry& e : linkable) {
    if (!e.EnvKeys.empty()) {
      plan.Warnings.push_back(fmt::format(
          "server {} has env keys {}; Codex MCP env values are not copied by this linker",
          strutil::Quote(e.Name), ListText(e.EnvKeys)));
    }
    // Independent of the warning above: a catalogued server whose source also sets env keys gets
    // both.
    mcpcatalog::Entry known;
    if (mcpcatalog::Lookup(e.Name, &known) && !known.RequiredEnv.empty()) {
      plan.Warnings.push_back(fmt::format(
          "known server {} requires env keys {}; configure Codex env or env_vars after linking",
          strutil::Quote(e.Name), ListText(known.RequiredEnv)));
    }
    // A server whose command and args already match goes into neither list. Missing and empty args
    // count as equal here, since Args is empty for both.
    auto found = existing.find(e.Name);
    if (found == existing.end()) {
      plan.Adds.push_back(e);
    } else if (found->second.Command != e.Command || found->second.Args != e.Args) {
      plan.Updates.push_back(e);
    }
  }
  for (const std::string& name : order) {
    if (considered.count(name)) continue;
    ServerEntry kept;
    kept.Name = name;
    kept.Command = existing[name].Command;
    kept.Args = existing[name].Args;
    kept.NullArgs = !existing[name].HasArgs;
    kept.NullEnvKeys = true;
    kept.Source = target;
    plan.Kept.push_back(std::move(kept));
  }
  // Warnings alone are no change. Next then stays equal to Base, no backup path is set, and
  // ApplyCodex returns without touching the disk.
  plan.Changed = !plan.Adds.empty() || !plan.Updates.empty();
  plan.Next = base;
  if (plan.Changed) {
    std::vector<harnessconfig::CodexTextEdit> edits;
    // Records each change twice: in doc, the full table as it should end up, and in edits, the
    // single keys to change in the text. EditCodexConfigText gets both, so the two must stay in
    // step.
    auto set = [&](const ServerEntry& e) {
      TOMLValue& servers = doc["mcp_servers"];
      if (!servers.IsTable()) servers = TOMLValue(TOMLTable{});
      TOMLValue& server = (*servers.AsTable())[e.Name];
      if (!server.IsTable()) server = TOMLValue(TOMLTable{});
      TOMLTable& t = *server.AsTable();
      t["command"] = TOMLValue(e.Command);
      edits.push_back({{"mcp_servers", e.Name, "command"}, TOMLValue(e.Command)});
      auto args = t.find("args");
      // Args are left alone only when neither side has them. If the target has ["x"] and the entry
      // has none, an empty list is written over the old one; if both are absent, no key is added.
      if (args != t.end() || !e.Args.empty()) {
        TOMLValue want = TOMLValue::FromStrings(e.Args);
        if (args == t.end() || args->second != want) {
          t["args"] = want;
          edits.push_back({{"mcp_servers", e.Name, "args"}, want});
        }
      }
    };
    for (const ServerEntry& e : plan.Adds) set(e);
    for (const ServerEntry& e : plan.Updates) set(e);
    auto rendered = harnessconfig::EditCodexConfigText(base, doc, edits);
    if (!rendered.ok()) return Errorf("mcp link: render target {}: {}", strutil::Quote(target), rendered.error());
    plan.Next = rendered->text;
    // Warns only when the fallback really changes the text.
    if (!rendered->preserved && rendered->text != base) {
      plan.Warnings.push_back(fmt::format(
          "{} is rewritten in canonical TOML form because the line editor cannot change its layout "
          "exactly (for example servers written as inline tables or dotted keys), so its comments "
          "and Zolvane fences are not kept in it; the backup taken before the write keeps the "
          "original. To keep them in place on later edits, write each server as its own "
          "[mcp_servers.<name>] table.",
          target));
    }
    // The path is fixed while planning, so the one shown in the plan is the one ApplyCodex writes.
    // The target's full name comes first, as in "config.toml-<stamp>.toml".
    auto now = clock ? clock() : std::chrono::system_clock::now();
    plan.BackupPath = pathx::Join({backups, pathx::Base(target) + "-" + Stamp(now) + ".toml"});
  }
  return plan;
}

Result<Applied> ApplyCodex(const Plan& plan) {
  if (!IsLinkTarget(plan.Adapter)) return Error::New("mcp link: unsupported plan adapter");
  if (!plan.Changed) return Applied{false, plan.Target, ""};
  // Checked again because a link or folder may have changed between planning and applying.
  ZV_TRY_STATUS(CheckInsideHome(plan.Target, plan.Home));
  ZV_ASSIGN_OR_RETURN(std::string current, ReadTarget(plan.Target));
  // Compares the whole text, since Next was rendered from Base and writing it would undo any edit
  // made in between.
  if (current != plan.Base) {
    return Error::New(fmt::format(
        "mcp link: {} changed after the link plan was built and was left as it is; run the link "
        "again to plan from its current content",
        plan.Target));
  }
  if (plan.BackupPath.empty()) return Error::New("mcp link: backup path is required");
  if (Error e = fsutil::MkdirAll(pathx::Dir(plan.BackupPath), 0750))
    return Errorf("mcp link: mkdir backup: {}", e);
  // Written before the target, so a failed backup leaves the config untouched. For a target that
  // did not exist the backup is an empty file.
  if (Error e = fsutil::WriteFileAtomic(plan.BackupPath, current, 0600))
    return Errorf("mcp link: write backup: {}", e);
  if (Error e = fsutil::MkdirAll(pathx::Dir(plan.Target), 0750))
    return Errorf("mcp link: mkdir target: {}", e);
  // An existing target keeps its permission bits; a new one is readable and writable by its owner
  // only.
  uint32_t mode = 0600;
  if (auto st = fsutil::Stat(plan.Target); st.ok()) mode = st->Perm();
  if (Error e = fsutil::WriteFileAtomic(plan.Target, plan.Next, mode))
    return Errorf("mcp link: write target: {}", e);
  return Applied{true, plan.Target, plan.BackupPath};
}

}  // namespace zv::mcplink
