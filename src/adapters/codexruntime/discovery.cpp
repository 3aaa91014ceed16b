/*
 * Finds the Codex agent definitions that apply to a working folder and reports them as a text
 * list. Discover settles the Codex home, the plugin root and the project's agents folder, and
 * DiscoverAll merges the agents found there by slug. Project agents win over the user's, and the
 * user's over those of kits. A project folder takes part only when it is reached without links and
 * Codex's trust records accept it; otherwise a reason travels in place of the folder. Field values
 * are scanned straight from the text, and the TOML reader is called only for strings with escapes.
 */
#include "adapters/codexruntime/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "adapters/codex/trust.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_toml.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/listing.h"
#include "platform/projectroot/repository.h"

namespace zv::codexruntime {
namespace {

namespace fs = std::filesystem;

// The closing quote of a basic string whose body starts at from, escapes
// skipped; npos when it is not closed.
size_t BasicStringEnd(std::string_view s, size_t from, std::string_view quote) {
  for (size_t i = from; i < s.size(); ++i) {
    // The character after a backslash is jumped over, so an escaped quote does not close the
    // string: in "a\"b" with from 1, the quote at 3 is skipped and 5 is returned.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s.substr(i, quote.size()) == quote) return i;
  }
  return std::string_view::npos;
}

// A basic string literal decoded by the TOML reader; empty when it does not
// decode.
std::string DecodeBasic(std::string_view literal) {
  // The literal comes with its own quotes and is wrapped as a one-key document, so the reader
  // applies its usual string rules.
  auto doc = harnessconfig::DecodeCodexTOML("v = " + std::string(literal) + "\n");
  if (!doc.ok()) return "";
  auto it = doc->find("v");
  return it != doc->end() && it->second.IsString() ? *it->second.AsString() : std::string();
}

// Formerly `isLink`.
bool IsAnyLink(const std::string& path, const fsutil::FileInfo& info) {
  return info.IsSymlink() || fsutil::IsLink(path, info.mode) ||
         (!info.IsDir() && !info.IsRegular() && fsutil::IsLink(path, info.mode));
}

// c, then c/agents, looked at without following links: "" when both are
// real folders, "absent" when one is missing or not a folder, else the skip
// reason.
std::string InspectAgentsDir(const std::string& c, const std::string& a) {
  // The order matters: looking at c/agents passes through c, so c must be proven a real folder
  // first.
  for (const std::string& p : {c, a}) {
    auto info = fsutil::Lstat(p);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) return "absent";
      return fmt::format("cannot inspect {}: {}", a, info.error());
    }
    if (IsAnyLink(p, *info)) {
      return fmt::format("{} is a link; project agents are read only from a real directory", a);
    }
    if (!info->IsDir()) return "absent";
  }
  return "";
}

bool HasGitEntry(const std::string& dir) {
  return !projectroot::FindRepository(dir, {.max_folders = 1}).root.empty();
}

// Asks for the trust of r first, then of its repository root; the first recorded answer decides.
// With r /w/app unrecorded and its repository /w trusted, Dir becomes r's agents folder; an
// untrusted r is refused even when /w is trusted.
ProjectAgents TrustStep(const std::string& codex_home, const std::string& r, const std::string& a,
                        const std::string& home) {
  ProjectAgents out{r, "", ""};
  std::vector<std::string> candidates{r};
  // The nearest folder at or above r holding .git, bounded by the home.
  std::string repo = projectroot::RepositoryRoot(r, home);
  if (!repo.empty() && repo != r) candidates.push_back(repo);
  for (const std::string& c : candidates) {
    auto state = codex::LookupProjectTrustInHome(codex_home, c);
    // Trust that cannot be read counts as a refusal: Dir stays empty and the repository is not
    // tried.
    if (!state.ok()) {
      out.Reason = fmt::format("cannot read Codex project trust: {}", state.error());
      return out;
    }
    if (*state == codex::kTrustTrusted) {
      out.Dir = a;
      return out;
    }
    if (*state == codex::kTrustUntrusted) {
      out.Reason = codex::ProjectTrustGuidance(codex::kTrustUntrusted, c);
      return out;
    }
  }
  out.Reason = codex::ProjectTrustGuidance(codex::kTrustNotRecorded, r);
  return out;
}

// One object is built on first use and handed out by reference on every call.
const Error& ListOnlyComplete() {
  static const Error kErr = Error::Sentinel("codex-agent-runtime: list-only report complete");
  return kErr;
}

}  // namespace

const Error& ErrListOnlyComplete() { return ListOnlyComplete(); }

// Accepts 1 to 64 characters, a lowercase ASCII letter first: "a1_b-c" passes, "1a" and "Ab" do
// not. The empty check must precede the read of slug[0].
bool ValidSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  if (slug[0] < 'a' || slug[0] > 'z') return false;
  for (char c : slug.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The caller's override wins over the environment, which wins over ~/.codex. The user's home is
// looked up last, so failing to find it matters only when neither of the others is set.
Result<std::string> ResolveCodexHome(const std::string& override_home) {
  if (!override_home.empty()) return override_home;
  if (std::string over = env::CodexHomeOverride(); !over.empty()) return over;
  ZV_ASSIGN_OR_RETURN(std::string home, framework::UserHome());
  return pathx::Join({home, ".codex"});
}

Result<std::string> ResolvePluginRoot(const std::string& override_root) {
  if (!override_root.empty()) return override_root;
  std::string env = zv::env::Get("ZOLVANE_PLUGIN_DIR");
  if (!env.empty()) return env;
  ZV_ASSIGN_OR_RETURN(std::string home, framework::UserHome());
  return pathx::Join({home, ".claude", "plugins"});
}

// Climbs from start_dir to the nearest agents folder. A result with both Dir and Reason empty
// means there is no project folder to speak of; a Reason alone means one was found but not used.
ProjectAgents ResolveProjectAgents(const std::string& codex_home, const std::string& start_dir) {
  if (start_dir.empty()) return {};
  auto abs = framework::AbsPath(start_dir);
  if (!abs.ok()) return {};
  std::string home;
  if (auto h = framework::UserHome(); h.ok()) home = *h;
  ProjectAgents out;
  projectroot::WalkUp(pathx::Clean(*abs), [&](const std::string& p) {
    using projectroot::Step;
    // The walk ends at the user's home, whose .codex is not a project's. When the home is unknown
    // this bound is left out.
    if (!home.empty() && fsutil::SamePath(p, home)) return Step::kStop;
    const std::string c = pathx::Join({p, ".codex"});
    // The Codex home may lie elsewhere, and its agents are already read as the user's.
    if (fsutil::SamePath(c, codex_home)) return Step::kStop;
    const std::string a = pathx::Join({c, "agents"});
    std::string look = InspectAgentsDir(c, a);
    // A refused folder still ends the walk, so agents from a folder further up do not silently
    // take its place.
    if (!look.empty() && look != "absent") {
      out = {p, "", look};
      return Step::kFound;
    }
    if (look.empty()) {
      auto readable = fsutil::ListDir(a, {.keep_partial = true});
      out = !readable.ok() ? ProjectAgents{p, "",
                                           fmt::format("cannot read {}: {}", a,
                                                       fsutil::ErrnoText(readable.error()))}
                           : TrustStep(codex_home, p, a, home);
      return Step::kFound;
    }
    // Tested after the agents lookup so that a repository root's own agents still count. Starting
    // in /w/app/src with .git in /w/app, the walk looks at src and app and never reaches /w.
    return HasGitEntry(p) ? Step::kStop : Step::kUp;
  });
  return out;
}

Result<std::vector<AgentEntry>> DiscoverAgents(const std::string& dir, bool project) {
  std::vector<AgentEntry> out;
  auto listed = fsutil::ListDir(dir);
  if (!listed.ok()) {
    // A missing folder simply has no agents; any other listing failure is an error.
    if (fsutil::ErrnoOf(listed.error()) == ENOENT) return out;
    return Errorf("read {}: {}", dir, fsutil::ErrnoText(listed.error()));
  }
  for (const fsutil::ListedEntry& listed_entry : *listed) {
    const std::string& name = listed_entry.name;
    const std::string path = pathx::Join({dir, name});
    auto info = fsutil::Lstat(path);
    if (!info.ok()) continue;
    if (info->IsDir()) continue;
    if (info->IsSymlink()) {
      // Links are ignored in a project, while the user's and kits' folders may link to an agent
      // file kept elsewhere.
      if (project) continue;
      auto target = fsutil::Stat(path);
      if (!target.ok() || target->IsDir()) continue;
    }
    if (!strutil::HasSuffix(name, ".toml")) continue;
    // Drops the five characters of ".toml". A file named just ".toml" leaves an empty slug, which
    // ValidSlug refuses.
    const std::string slug = name.substr(0, name.size() - 5);
    if (!ValidSlug(slug)) continue;
    AgentEntry e;
    e.Slug = slug;
    e.Path = path;
    e.Project = project;
    // An agent whose text cannot be read is still listed, with its policy and model fields left at
    // their defaults.
    if (auto text = fsutil::ReadFile(path); text.ok()) {
      e.Policy = ParseToolPolicy(ExtractDeveloperInstructions(*text));
      // Policy comments are consulted only when the instructions yield no policy.
      if (e.Policy.Empty()) e.Policy = ParseToolPolicyComments(*text);
      e.Model = ExtractTomlStringField(*text, "model");
      e.ModelReasoningEffort = ExtractTomlStringField(*text, "model_reasoning_effort");
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const AgentEntry& a, const AgentEntry& b) { return a.Slug < b.Slug; });
  return out;
}

Result<std::vector<AgentEntry>> DiscoverAll(const std::string& codex_home,
                                            const std::string& plugin_root,
                                            const std::string& project_agents_dir) {
  std::map<std::string, AgentEntry> by_slug;
  if (!project_agents_dir.empty()) {
    // A project folder that fails to list is passed over, whereas a failure in the user's folder
    // below ends the whole discovery.
    if (auto project = DiscoverAgents(project_agents_dir, true); project.ok()) {
      for (AgentEntry& e : *project) {
        e.Project = true;
        by_slug[e.Slug] = std::move(e);
      }
    }
  }
  ZV_ASSIGN_OR_RETURN(std::vector<AgentEntry> user,
                      DiscoverAgents(pathx::Join({codex_home, "agents"}), false));
  // try_emplace leaves an existing entry alone, which is what gives the project's agent
  // precedence.
  for (AgentEntry& e : user) by_slug.try_emplace(e.Slug, std::move(e));

  auto listed = fsutil::ListDir(plugin_root);
  if (!listed.ok() && fsutil::ErrnoOf(listed.error()) != ENOENT)
    return Errorf("read {}: {}", plugin_root, fsutil::ErrnoText(listed.error()));
  std::vector<std::string> kits;
  if (listed.ok()) {
    for (const fsutil::ListedEntry& e : *listed) {
      // Lstat does not follow links, so a linked kit folder is left out.
      auto info = fsutil::Lstat(pathx::Join({plugin_root, e.name}));
      if (info.ok() && info->IsDir()) kits.push_back(e.name);
    }
  }
  // Sorting fixes who wins a shared slug: if kits "alpha" and "beta" both ship "review", alpha's
  // is kept.
  std::sort(kits.begin(), kits.end());
  for (const std::string& kit : kits) {
    ZV_ASSIGN_OR_RETURN(std::vector<AgentEntry> entries,
                        DiscoverAgents(pathx::Join({plugin_root, kit, ".codex", "agents"}), false));
    for (AgentEntry& e : entries) {
      e.Kit = kit;
      by_slug.try_emplace(e.Slug, std::move(e));
    }
  }
  std::vector<AgentEntry> out;
  out.reserve(by_slug.size());
  // The map iterates by slug, so the result is already sorted.
  for (auto& [slug, e] : by_slug) out.push_back(std::move(e));
  return out;
}

std::string ExtractDeveloperInstructions(std::string_view text) {
  size_t at = text.find("developer_instructions");
  if (at == std::string_view::npos) return "";
  size_t eq = text.find('=', at);
  if (eq == std::string_view::npos) return "";
  std::string_view v = strutil::TrimSpace(text.substr(eq + 1));
  if (strutil::HasPrefix(v, "\"\"\"")) {
    size_t end = BasicStringEnd(v, 3, "\"\"\"");
    if (end == std::string_view::npos) return "";
    // A closing run of more than three quotes keeps the extra ones in the
    // value, as TOML reads it.
    while (end + 3 < v.size() && v[end + 3] == '"') ++end;
    // For """hi"""" the first closing match is at 5 and the extra quote moves end to 6, so the
    // body is hi with one quote after it.
    std::string_view body = v.substr(3, end - 3);
    // Without a backslash there is nothing to decode; the TOML reader is
    // only asked for escapes (it is the bulk of a server's start-up).
    if (body.find('\\') == std::string_view::npos) return std::string(strutil::TrimSpace(body));
    return std::string(strutil::TrimSpace(DecodeBasic(v.substr(0, end + 3))));
  }
  if (strutil::HasPrefix(v, "'''")) {
    // Literal strings have no escapes, so a plain search finds the close.
    size_t end = v.find("'''", 3);
    if (end == std::string_view::npos) return "";
    return std::string(strutil::TrimSpace(v.substr(3, end - 3)));
  }
  if (strutil::HasPrefix(v, "\"")) {
    size_t end = BasicStringEnd(v, 1, "\"");
    if (end == std::string_view::npos) return "";
    std::string_view literal = v.substr(0, end + 1);
    // A single-line string cannot span lines, so a quote found on a later line is not its close.
    if (literal.find('\n') != std::string_view::npos) return "";
    if (literal.find('\\') == std::string_view::npos)
      return std::string(literal.substr(1, literal.size() - 2));
    return DecodeBasic(literal);
  }
  return "";
}

// Reads one key line by line without parsing the document; a missing key and an empty value both
// give "".
std::string ExtractTomlStringField(std::string_view text, std::string_view key) {
  for (const std::string& raw : strutil::Split(text, "\n")) {
    std::string_view line = strutil::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    // The scan stops here because lines of the instructions text could look like fields. A key is
    // therefore found only above the instructions.
    if (strutil::HasPrefix(line, "developer_instructions")) return "";
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (strutil::TrimSpace(line.substr(0, eq)) != key) continue;
    std::string_view v = strutil::TrimSpace(line.substr(eq + 1));
    if (v.empty()) return "";
    if (v[0] == '"' || v[0] == '\'') {
      size_t close = v.find(v[0], 1);
      // Text after the closing quote is dropped: "m1" # fast gives m1.
      if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
      v.remove_prefix(1);
    }
    // An unquoted or unclosed value runs to the first blank, or to the end of the line when there
    // is none.
    size_t sp = v.find_first_of(" \t");
    return std::string(v.substr(0, sp));
  }
  return "";
}

Result<Discovery> Discover(const ServeOptions& opts) {
  Discovery d;
  auto home = ResolveCodexHome(opts.CodexHome);
  if (!home.ok()) return Errorf("resolve codex home: {}", home.error());
  d.CodexHome = *home;
  auto root = ResolvePluginRoot(opts.PluginRoot);
  if (!root.ok()) return Errorf("resolve plugin root: {}", root.error());
  d.PluginRoot = *root;
  std::string start = opts.ProjectDir;
  // Without a project folder the process's current one is used; if that cannot be read either,
  // project agents are left out without an error.
  if (start.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) start = cwd.string();
  }
  if (!start.empty()) d.Project = ResolveProjectAgents(d.CodexHome, start);
  auto agents = DiscoverAll(d.CodexHome, d.PluginRoot, d.Project.Dir);
  if (!agents.ok()) return Errorf("discover agents: {}", agents.error());
  d.Agents = std::move(agents).value();
  return d;
}

// A completed report still returns a non-OK status, the sentinel, so callers must compare against
// ErrListOnlyComplete to tell it from a real failure.
Status Serve(const ctx::Context&, const ServeOptions& opts) {
  ZV_ASSIGN_OR_RETURN(Discovery d, Discover(opts));
  io::Writer& out = opts.Stdout ? *opts.Stdout : io::Stdout();
  std::string text = "zv-codex-agent-runtime: list-only report (not serving MCP)\n";
  text += "codex home: " + d.CodexHome + "\n";
  text += "plugin root: " + d.PluginRoot + "\n";
  if (!d.Project.Dir.empty()) {
    text += "project agents: " + d.Project.Dir + "\n";
  } else if (!d.Project.Reason.empty()) {
    text += "project agents: skipped (" + d.Project.Reason + ")\n";
  }
  text += fmt::format("agents discovered: {}\n", d.Agents.size());
  for (const AgentEntry& e : d.Agents) {
    text += "  - " + e.Slug;
    if (e.Project) {
      text += " (project)";
    } else if (!e.Kit.empty()) {
      text += " (" + e.Kit + ")";
    }
    text += "\n";
  }
  // A failed write is returned instead of the sentinel, so the sentinel means the report was
  // written.
  if (Error e = out.Write(text)) return e;
  return ErrListOnlyComplete();
}

}  // namespace zv::codexruntime
