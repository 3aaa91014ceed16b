// The agent and command listers: the kits' exports, the home's folders, and
// the runtimes' user folders and installed plugins as their rows name them.
#include <algorithm>
#include <ctime>
#include <dirent.h>

#include <fmt/format.h>
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/browsers/browsers.h"
#include "core/kitloader/kitloader.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::browsers {
namespace {

// One line in the standard logger's form: "2006/01/02 15:04:05 message".
void LogLine(const ListOptions& opts, std::string_view msg) {
  io::Writer& w = opts.Log != nullptr ? *opts.Log : io::Stderr();
  std::tm tm = timefmt::CalendarLocal(std::time(nullptr));
  (void)w.Write(fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msg));
}

struct ExportEntry {
  std::string Name, Path;
};

// The export's map elements with a non-empty string name, in order; a
// value that is no list gives none.
std::vector<ExportEntry> Exports(const kitloader::Kit& kit, const std::string& kind) {
  std::vector<ExportEntry> out;
  auto it = kit.Exports.find(kind);
  if (it == kit.Exports.end() || !it->second.is_list()) return out;
  for (const kitloader::Value& v : it->second.as_list()) {
    if (!v.is_map()) continue;
    const kitloader::Value* name = v.Get("name");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
    const kitloader::Value* path = v.Get("path");
    out.push_back({name->as_string(),
                   path != nullptr && path->is_string() ? path->as_string() : std::string()});
  }
  return out;
}

// Calls fn(kit id, entry, content) for every entry of every kit's export,
// with the kit loaded along its extends chain and no user overrides.
template <typename Fn>
void EachKitEntry(const ctx::Context& ctx, const std::string& kits_dir, const std::string& kind,
                  std::string_view list_msg, std::string_view load_suffix,
                  const ListOptions& opts, Fn fn) {
  Result<std::shared_ptr<const kitsource::Source>> src = kitsource::NewLocalFS(kits_dir);
  if (!src.ok()) {
    LogLine(opts, fmt::format("[browsers] {}: {}", list_msg, src.error().Message()));
    return;
  }
  Result<std::vector<kitsource::KitID>> ids = (*src)->List(ctx);
  if (!ids.ok()) {
    LogLine(opts, fmt::format("[browsers] {}: {}", list_msg, ids.error().Message()));
    return;
  }
  for (const kitsource::KitID& id : *ids) {
    Result<kitloader::Kit> kit =
        kitloader::Load(ctx, **src, id, {kitloader::WithUserOverridesDir("")});
    if (!kit.ok()) {
      LogLine(opts, fmt::format("[browsers] load kit \"{}\"{}: {}", id.str(), load_suffix,
                                kit.error().Message()));
      continue;
    }
    for (const ExportEntry& e : Exports(*kit, kind)) {
      fn(id.str(), e, ReadKitContent(ctx, **src, id, e.Path));
    }
  }
}

// The files of dir whose names end in ext, by name; a link counts as a file.
// A folder that cannot be listed gives none.
std::vector<std::string> FilesEndingIn(const std::string& dir, std::string_view ext) {
  std::vector<std::string> out;
  Result<std::vector<fsutil::ListedEntry>> entries =
      fsutil::ListDir(dir, {.by_name = true, .typed = true});
  if (!entries.ok()) return out;
  for (const fsutil::ListedEntry& e : *entries) {
    if (e.type == DT_DIR) continue;
    if (e.name.size() > ext.size() && e.name.ends_with(ext)) out.push_back(e.name);
  }
  return out;
}

// The sub-folders of the plugins folder, links not followed.
std::vector<std::string> PluginFolders(const std::string& root) {
  Result<std::vector<std::string>> names = fsutil::ListDirFolders(root, {.by_name = true});
  return names.ok() ? *names : std::vector<std::string>{};
}

std::string KitOfPlugin(const std::string& folder) {
  return strutil::HasPrefix(folder, "zv-") ? folder.substr(3) : folder;
}

std::string BaseOf(const std::string& file, std::string_view ext) {
  return file.substr(0, file.size() - ext.size());
}

// The agent file kind of a browsed runtime row: its ending, and whether its
// description is a TOML value rather than front matter.
struct AgentKind {
  std::string_view Ext;
  bool Toml = false;
};
bool AgentKindOf(const runtimeinfo::Descriptor& row, AgentKind* out) {
  if (row.browser_folders.UserAgents.empty()) return false;
  switch (row.agent_file) {
    case runtimeinfo::AgentFile::kMarkdownFrontmatter: *out = {".md", false}; return true;
    case runtimeinfo::AgentFile::kCodexToml: *out = {".toml", true}; return true;
    default: return false;
  }
}

std::string AgentDescription(const AgentKind& kind, const std::string& content) {
  return kind.Toml ? TomlStringValue(content, "description")
                   : FrontmatterValue(content, "description");
}

void CommandMetadata(const std::string& base, const std::string& content,
                     const std::string& path, CommandSummary& row) {
  row.Category = CategoryFromCommandID(base);
  if (!content.empty()) {
    row.Description = FrontmatterValue(content, "description");
    return;
  }
  Result<fsutil::FileInfo> info = fsutil::Stat(path);
  if (!info.ok() || info->size <= 0) return;
  // Bytes are there, yet none could be read.
  row.Description = "Unable to read command file";
  row.Category = "flagged";
}

template <typename Row>
void SortByID(std::vector<Row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ID < b.ID; });
}

}  // namespace

Result<std::vector<AgentSummary>> ListAgents(const ctx::Context& ctx, const std::string& kits_dir,
                                             const std::string& home, ListOptions opts) {
  std::vector<AgentSummary> rows;
  if (!kits_dir.empty()) {
    EachKitEntry(ctx, kits_dir, "agents", "list kit agents", "", opts,
                 [&](const std::string& kit, const ExportEntry& e, std::string content) {
                   rows.push_back({.ID = kit + "/" + e.Name, .Name = DisplayName(e.Name),
                                   .Path = e.Path, .Content = std::move(content), .Kit = kit,
                                   .Source = "kit", .Origin = "catalog"});
                 });
  }
  if (home.empty()) {
    SortByID(rows);
    return rows;
  }
  const std::string home_agents = pathx::Join({home, "agents"});
  for (const std::string& f : FilesEndingIn(home_agents, ".md")) {
    std::string base = BaseOf(f, ".md");
    rows.push_back({.ID = "user/" + base, .Name = DisplayName(base), .Path = "agents/" + f,
                    .Content = ReadUserContent(pathx::Join({home_agents, f})),
                    .Source = "user", .Origin = "user"});
  }
  const std::string user = env::UserHome();
  if (ShouldIncludeGlobalSurfaces(home)) {
    for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
      AgentKind kind;
      if (!AgentKindOf(row, &kind)) continue;
      const runtimeinfo::BrowserFolders& bf = row.browser_folders;
      const std::string dir = pathx::Join({user, bf.UserAgents});
      for (const std::string& f : FilesEndingIn(dir, kind.Ext)) {
        std::string base = BaseOf(f, kind.Ext);
        std::string content = ReadUserContent(pathx::Join({dir, f}));
        rows.push_back({.ID = std::string(bf.UserAgentID) + base, .Name = DisplayName(base),
                        .Description = AgentDescription(kind, content),
                        .Path = std::string(bf.UserAgentPath) + f, .Content = std::move(content),
                        .Source = "user", .Runtime = std::string(row.id),
                        .Origin = std::string(bf.UserAgentOrigin)});
      }
    }
    // Installed plugins live in the harness's plugins folder under the
    // user's home; agents follow no override of it.
    const std::string plugins = pathx::Join({user, ".claude", "plugins"});
    for (const std::string& folder : PluginFolders(plugins)) {
      const std::string kit = KitOfPlugin(folder);
      for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
        AgentKind kind;
        if (!AgentKindOf(row, &kind) || row.browser_folders.PluginAgents.empty()) continue;
        const std::string rel = std::string(row.browser_folders.PluginAgents);
        const std::string dir = pathx::Join({plugins, folder, rel});
        for (const std::string& f : FilesEndingIn(dir, kind.Ext)) {
          std::string base = BaseOf(f, kind.Ext);
          std::string content = ReadUserContent(pathx::Join({dir, f}));
          rows.push_back({.ID = std::string(row.id) + "/" + kit + "/" + base,
                          .Name = DisplayName(base),
                          .Description = AgentDescription(kind, content),
                          .Path = folder + "/" + rel + "/" + f, .Content = std::move(content),
                          .Kit = kit, .Source = "kit", .Runtime = std::string(row.id),
                          .Origin = "installed"});
        }
      }
    }
  }
  SortByID(rows);
  return rows;
}

Result<std::vector<CommandSummary>> ListCommands(const ctx::Context& ctx,
                                                 const std::string& kits_dir,
                                                 const std::string& home, ListOptions opts) {
  std::vector<CommandSummary> rows;
  if (!kits_dir.empty()) {
    EachKitEntry(ctx, kits_dir, "commands", "list kit commands", " for commands", opts,
                 [&](const std::string& kit, const ExportEntry& e, std::string content) {
                   rows.push_back({.ID = kit + "/" + e.Name, .Name = DisplayName(e.Name),
                                   .Path = e.Path, .Content = std::move(content), .Kit = kit,
                                   .Source = "kit", .Origin = "catalog"});
                 });
  }
  if (home.empty()) {
    SortByID(rows);
    return rows;
  }
  auto add_files = [&](const std::string& dir, const std::string& path_lead,
                       const std::string& id_lead, const std::string& kit,
                       const std::string& source, const std::string& runtime,
                       const std::string& origin) {
    for (const std::string& f : FilesEndingIn(dir, ".md")) {
      std::string base = BaseOf(f, ".md");
      std::string full = pathx::Join({dir, f});
      CommandSummary row{.ID = id_lead + base, .Name = DisplayName(base), .Path = path_lead + f,
                         .Content = ReadUserContent(full), .Kit = kit, .Source = source,
                         .Runtime = runtime, .Origin = origin};
      CommandMetadata(base, row.Content, full, row);
      rows.push_back(std::move(row));
    }
  };
  add_files(pathx::Join({home, "commands"}), "commands/", "user/", "", "user", "", "user");
  if (ShouldIncludeGlobalSurfaces(home)) {
    Result<std::string> harness = ResolveClaudeHarnessHome();
    if (!harness.ok()) {
      LogLine(opts, "[browsers] resolve claude harness home: " + harness.error().Message());
    } else {
      for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
        if (row.browser_folders.UserCommandsPath.empty()) continue;
        add_files(pathx::Join({*harness, "commands"}),
                  std::string(row.browser_folders.UserCommandsPath), "user/", "", "user",
                  std::string(row.id), "user");
      }
    }
    Result<std::string> plugins = ResolvePluginsRoot();
    if (!plugins.ok()) {
      LogLine(opts, "[browsers] resolve plugins root: " + plugins.error().Message());
    } else {
      for (const std::string& folder : PluginFolders(*plugins)) {
        const std::string kit = KitOfPlugin(folder);
        for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
          const std::string rel = std::string(row.browser_folders.PluginCommands);
          if (rel.empty()) continue;
          add_files(pathx::Join({*plugins, folder, rel}), folder + "/" + rel + "/",
                    std::string(row.id) + "/" + kit + "/", kit, "kit", std::string(row.id),
                    "installed");
        }
      }
    }
  }
  SortByID(rows);
  return rows;
}

}  // namespace zv::browsers
