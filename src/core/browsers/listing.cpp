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
#include "core/browsers/internal.h"
#include "base/json/json.h"
#include "core/kitloader/kitloader.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::browsers {

// The result of the write is dropped on purpose of the signature: it returns nothing, so a log
// that cannot be written never changes what a lister returns.
void LogLine(const ListOptions& opts, std::string_view msg) {
  io::Writer& w = opts.Log != nullptr ? *opts.Log : io::Stderr();
  // The calendar fields count years from 1900 and months from 0, which is why the line below adds
  // both back: tm_year 125 with tm_mon 0 prints as 2025/01.
  std::tm tm = timefmt::CalendarLocal(std::time(nullptr));
  (void)w.Write(fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msg));
}

// A kind the kit does not export and an export that is no list both end in an empty result, so
// callers loop over it without a check of their own.
std::vector<ExportEntry> Exports(const kitloader::Kit& kit, const std::string& kind) {
  std::vector<ExportEntry> out;
  auto it = kit.Exports.find(kind);
  if (it == kit.Exports.end() || !it->second.is_list()) return out;
  for (const kitloader::Value& v : it->second.as_list()) {
    if (!v.is_map()) continue;
    const kitloader::Value* name = v.Get("name");
    // A row's ID is built from this name, so an element that has none is passed over while the
    // elements after it are still read.
    if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
    const kitloader::Value* path = v.Get("path");
    // A missing or non-string path does not drop the entry: it goes out with an empty path, and
    // the row still shows under its name.
    out.push_back({name->as_string(),
                   path != nullptr && path->is_string() ? path->as_string() : std::string()});
  }
  return out;
}

namespace {

// Calls fn(source, kit id, kit) for every kit of the kits directory that
// loads along its extends chain with no user overrides.
template <typename Fn>
void EachKit(const ctx::Context& ctx, const std::string& kits_dir, std::string_view list_msg,
             std::string_view load_suffix, const ListOptions& opts, Fn fn) {
  // A source that cannot be opened or listed costs one log line and yields no kits. Nothing is
  // reported to the caller, which goes on to the user's own files.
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
    // One kit that fails to load is named in the log and skipped, so the kits after it still reach
    // fn.
    if (!kit.ok()) {
      LogLine(opts, fmt::format("[browsers] load kit \"{}\"{}: {}", id.str(), load_suffix,
                                kit.error().Message()));
      continue;
    }
    // The kit lives for this one pass of the loop. A callback must copy or move out what it keeps
    // and may not hold references into the kit once it returns.
    fn(**src, id, *kit);
  }
}

// Calls fn(kit id, entry, content) for every entry of every kit's export.
template <typename Fn>
void EachKitEntry(const ctx::Context& ctx, const std::string& kits_dir, const std::string& kind,
                  std::string_view list_msg, std::string_view load_suffix,
                  const ListOptions& opts, Fn fn) {
  // Adapts EachKit from whole kits to single entries: the inner callback walks the kit's export
  // and reads each entry's content before calling fn. The content is handed over as a temporary,
  // so fn can take it by value and move it into its row.
  EachKit(ctx, kits_dir, list_msg, load_suffix, opts,
          [&](const kitsource::Source& source, const kitsource::KitID& id,
              const kitloader::Kit& kit) {
            for (const ExportEntry& e : Exports(kit, kind)) {
              fn(id.str(), e, ReadKitContent(ctx, source, id, e.Path));
            }
          });
}

// The files of dir whose names end in ext, by name; a link counts as a file.
// A folder that cannot be listed gives none.
std::vector<std::string> FilesEndingIn(const std::string& dir, std::string_view ext) {
  std::vector<std::string> out;
  Result<std::vector<fsutil::ListedEntry>> entries =
      fsutil::ListDir(dir, {.by_name = true, .typed = true});
  if (!entries.ok()) return out;
  for (const fsutil::ListedEntry& e : *entries) {
    // The type comes from the listing itself, where a link has its own type; a link to a folder
    // therefore passes this test as a file would.
    if (e.type == DT_DIR) continue;
    // The name must be longer than the ending, so a file called just ".md" is left out; its base
    // name would be empty. The comparison is case-sensitive: "NOTES.MD" does not match ".md".
    if (e.name.size() > ext.size() && e.name.ends_with(ext)) out.push_back(e.name);
  }
  return out;
}

// The sub-folders of the plugins folder, links not followed.
std::vector<std::string> PluginFolders(const std::string& root) {
  Result<std::vector<std::string>> names = fsutil::ListDirFolders(root, {.by_name = true});
  // A plugins folder that is missing or unreadable looks the same as an empty one, and no log line
  // is written for it.
  return names.ok() ? *names : std::vector<std::string>{};
}

// Installed folders may carry a "zv-" lead that is not part of the kit's name: "zv-core" gives
// "core", while "tools" stays "tools". Callers keep the folder name as well, because paths on disk
// need the lead.
std::string KitOfPlugin(const std::string& folder) {
  return strutil::HasPrefix(folder, "zv-") ? folder.substr(3) : folder;
}

// The file must end in ext, as the names from FilesEndingIn do; a shorter name would wrap the
// unsigned subtraction. For "review.toml" and ".toml" the length is 11 - 5 = 6, which leaves
// "review".
std::string BaseOf(const std::string& file, std::string_view ext) {
  return file.substr(0, file.size() - ext.size());
}

// The agent file kind of a browsed runtime row: its ending, and whether its
// description is a TOML value rather than front matter.
struct AgentKind {
  // Points at a string literal set by AgentKindOf, so the view stays valid however long the struct
  // is kept.
  std::string_view Ext;
  bool Toml = false;
};
// Tells whether a runtime's agents are browsed at all and, if so, how to read them. On false, out
// is left as it was, so callers must test the result before using it.
bool AgentKindOf(const runtimeinfo::Descriptor& row, AgentKind* out) {
  // A runtime without a user agents folder is refused here, and since ListAgents asks this for
  // plugins too, its plugin agents are not listed either.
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

// Fills in what the file name and the front matter tell about a command. The content passed in may
// be the row's own Content, so this must not change that field while it is still being read.
void CommandMetadata(const std::string& base, const std::string& content,
                     const std::string& path, CommandSummary& row) {
  row.Category = CategoryFromCommandID(base);
  if (!content.empty()) {
    row.Description = FrontmatterValue(content, "description");
    return;
  }
  // Empty content has two causes that look alike here: an empty file, or a read that gave nothing.
  // The size on disk separates them: 0 bytes leaves a plain row without a description, 120 bytes
  // with no content gets flagged. A file that cannot be examined is left unflagged.
  Result<fsutil::FileInfo> info = fsutil::Stat(path);
  if (!info.ok() || info->size <= 0) return;
  // Bytes are there, yet none could be read.
  row.Description = "Unable to read command file";
  // Replaces the category derived from the name above, so an unreadable command is grouped by its
  // problem rather than by its prefix.
  row.Category = "flagged";
}

template <typename Row>
void SortByID(std::vector<Row>& rows) {
  // Plain byte order, in which "Z" comes before "a". Rows with equal IDs are all kept, and
  // std::sort promises no order among them.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ID < b.ID; });
}

// Server entries of a kit's mcp_servers export: map elements with a
// non-empty string name; only string arguments and string env values kept.
std::vector<McpServerSummary> ParseMcpServersFromExports(const kitloader::Value& v) {
  // Lenient by element, unlike DecodeMcpConfig: a wrong kind drops that one value and keeps the
  // rest. ID, Status, Origin and Kit stay unset here; ListMcpServers fills them in and masks the
  // environment.
  std::vector<McpServerSummary> out;
  if (!v.is_list()) return out;
  for (const kitloader::Value& e : v.as_list()) {
    if (!e.is_map()) continue;
    const kitloader::Value* name = e.Get("name");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
    McpServerSummary s{.Name = name->as_string()};
    if (const kitloader::Value* c = e.Get("command"); c != nullptr && c->is_string()) {
      s.Command = c->as_string();
    }
    if (const kitloader::Value* a = e.Get("args"); a != nullptr && a->is_list()) {
      for (const kitloader::Value& x : a->as_list()) {
        // Dropped arguments leave no gap: a list of "-p", the number 8080 and "x" becomes "-p",
        // "x".
        if (x.is_string()) s.Args.push_back(x.as_string());
      }
    }
    if (const kitloader::Value* en = e.Get("env"); en != nullptr && en->is_map()) {
      for (const auto& [k, x] : en->as_map()) {
        if (x.is_string()) s.Env[k] = x.as_string();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The servers of <home>/.mcp.json; a value of the wrong kind fails the file.
Result<std::vector<McpServerSummary>> DecodeMcpConfig(std::string_view text) {
  // All or nothing: the first value of a wrong kind returns an error, and the servers gathered
  // before it are discarded with it. Null is treated as absent throughout, for the server map, a
  // server, and a server's command, args and env, but not for single arguments or env values.
  Result<json::Value> doc = json::Decode(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Error::New("the file is not a JSON object");
  std::vector<McpServerSummary> out;
  const json::Value* servers = doc->as_object().Find("mcpServers");
  // A file that declares no servers is valid and gives an empty list, so the caller logs nothing.
  if (servers == nullptr || servers->is_null()) return out;
  if (!servers->is_object()) return Error::New("mcpServers is not an object");
  for (const auto& [name, entry] : servers->as_object()) {
    if (entry.is_null()) {
      // A null entry still counts as a declared server and gets a row with nothing but its name.
      out.push_back({.Name = name});
      continue;
    }
    if (!entry.is_object()) return Errorf("mcpServers.{}: not an object", name);
    McpServerSummary s{.Name = name};
    if (const json::Value* c = entry.as_object().Find("command"); c != nullptr && !c->is_null()) {
      if (!c->is_string()) return Errorf("mcpServers.{}.command: not a string", name);
      s.Command = c->as_string();
    }
    if (const json::Value* a = entry.as_object().Find("args"); a != nullptr && !a->is_null()) {
      if (!a->is_array()) return Errorf("mcpServers.{}.args: not an array", name);
      for (const json::Value& x : a->as_array()) {
        if (!x.is_string()) return Errorf("mcpServers.{}.args: not a list of strings", name);
        s.Args.push_back(x.as_string());
      }
    }
    if (const json::Value* en = entry.as_object().Find("env"); en != nullptr && !en->is_null()) {
      if (!en->is_object()) return Errorf("mcpServers.{}.env: not an object", name);
      for (const auto& [k, x] : en->as_object()) {
        // The message names the server and the variable but not the value, since the caller writes
        // it to the log.
        if (!x.is_string()) return Errorf("mcpServers.{}.env.{}: not a string", name, k);
        s.Env[k] = x.as_string();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Gathers rows from the kits, the home, the runtimes' user folders and the installed plugins, in
// that order. Each return sorts first, so the order of gathering does not show. The function
// returns no error itself: a source that fails contributes no rows.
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
  // Without a home there is nothing to look up beyond the catalog; the check also keeps the joins
  // below from being made against an empty path.
  if (home.empty()) {
    SortByID(rows);
    return rows;
  }
  const std::string home_agents = pathx::Join({home, "agents"});
  for (const std::string& f : FilesEndingIn(home_agents, ".md")) {
    std::string base = BaseOf(f, ".md");
    // Path is relative to the home, for display, while the content is read through the full path.
    // For "lint.md" the row has the ID "user/lint" and the path "agents/lint.md".
    rows.push_back({.ID = "user/" + base, .Name = DisplayName(base), .Path = "agents/" + f,
                    .Content = ReadUserContent(pathx::Join({home_agents, f})),
                    .Source = "user", .Origin = "user"});
  }
  const std::string user = env::UserHome();
  // The runtimes' folders and the plugins belong to the user's account and not to this home, so
  // they are listed only when the check accepts the home.
  if (ShouldIncludeGlobalSurfaces(home)) {
    for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
      AgentKind kind;
      if (!AgentKindOf(row, &kind)) continue;
      const runtimeinfo::BrowserFolders& bf = row.browser_folders;
      const std::string dir = pathx::Join({user, bf.UserAgents});
      for (const std::string& f : FilesEndingIn(dir, kind.Ext)) {
        std::string base = BaseOf(f, kind.Ext);
        std::string content = ReadUserContent(pathx::Join({dir, f}));
        // Initializers in braces run in the order written, so the description is taken from
        // content before Content moves it away. Moving the string into a variable or a row any
        // earlier would leave the description to be read from an emptied string.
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
        // The runtime must be browsed and also name a plugin subfolder. With an empty subfolder
        // the join below would list the plugin's top folder and take its documents for agents.
        if (!AgentKindOf(row, &kind) || row.browser_folders.PluginAgents.empty()) continue;
        const std::string rel = std::string(row.browser_folders.PluginAgents);
        const std::string dir = pathx::Join({plugins, folder, rel});
        for (const std::string& f : FilesEndingIn(dir, kind.Ext)) {
          std::string base = BaseOf(f, kind.Ext);
          std::string content = ReadUserContent(pathx::Join({dir, f}));
          // The ID uses the kit name and the path uses the folder: for "zv-core" and "lint.md" the
          // ID is the runtime's id followed by "/core/lint", while the path begins with
          // "zv-core/". The runtime in front keeps equal names from two runtimes apart.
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

// Follows the same course as ListAgents, but both global folders come from resolvers that can
// fail, and rows read from disk also get a category and a description. Catalog rows carry neither.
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
  // Shared by the three kinds of folder on disk, which differ in the leads of ID and path and in
  // the labels. The leads are put directly before the name, so they must bring their own closing
  // slash.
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
      // row.Content is passed both by reference and as part of row. That works because the
      // function writes Description and Category alone; the row may be moved only after this call.
      CommandMetadata(base, row.Content, full, row);
      rows.push_back(std::move(row));
    }
  };
  add_files(pathx::Join({home, "commands"}), "commands/", "user/", "", "user", "", "user");
  if (ShouldIncludeGlobalSurfaces(home)) {
    Result<std::string> harness = ResolveClaudeHarnessHome();
    if (!harness.ok()) {
      // Logged and passed over rather than returned: the plugins root is resolved separately
      // below, so its commands can still be listed.
      LogLine(opts, "[browsers] resolve claude harness home: " + harness.error().Message());
    } else {
      for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
        if (row.browser_folders.UserCommandsPath.empty()) continue;
        // Each runtime that passes the test reads the same folder under the resolved home; the
        // path shown and the runtime label are what tell their rows apart.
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
          // An empty subfolder means the runtime takes no commands from plugins. Going on would
          // list the Markdown files at the plugin's top folder as commands.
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

// Works on a copy and keeps each name, so a reader still sees which variables are set.
std::map<std::string, std::string> MaskSecretEnv(const std::map<std::string, std::string>& env) {
  // The leading underscore makes the ending a whole word: "MONKEY" does not match "_KEY".
  // "_APIKEY" needs an entry of its own because it does not end in "_KEY".
  static constexpr std::string_view kSecretEndings[] = {
      "_TOKEN", "_KEY", "_SECRET", "_PASSWORD", "_PASS", "_APIKEY", "_API_KEY"};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env) {
    std::string upper = k;
    // The cast through unsigned char is needed because toupper is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    bool secret = std::any_of(std::begin(kSecretEndings), std::end(kSecretEndings),
                              [&](std::string_view e) { return upper.ends_with(e); });
    // The mask has a fixed width, so it does not give away the length. "github_token" is compared
    // as "GITHUB_TOKEN" and masked, but goes out under its original spelling.
    out[k] = secret ? "***" : v;
  }
  return out;
}

Result<std::vector<WorkflowSummary>> ListWorkflows(const ctx::Context& ctx,
                                                   const std::string& kits_dir,
                                                   const std::string& home, ListOptions opts) {
  std::vector<WorkflowSummary> rows;
  // The kit model admits no workflows export, so the kits only load (and a
  // kit that does not is named); none gives a row.
  if (!kits_dir.empty()) {
    // The callback is empty because the loading is the point: EachKit logs the kits that fail,
    // with the suffix given here.
    EachKit(ctx, kits_dir, "list kit workflows", " for workflows", opts,
            [](const kitsource::Source&, const kitsource::KitID&, const kitloader::Kit&) {});
  }
  if (!home.empty()) {
    const std::string dir = pathx::Join({home, "workflows"});
    Result<std::vector<fsutil::ListedEntry>> entries =
        fsutil::ListDir(dir, {.by_name = true, .typed = true});
    if (entries.ok()) {
      for (const fsutil::ListedEntry& e : *entries) {
        if (e.type == DT_DIR) continue;
        const std::string& f = e.name;
        if (!f.ends_with(".md") && !f.ends_with(".yaml") && !f.ends_with(".yml")) continue;
        std::string base = f;
        // The loop does not stop at the first match: "deploy.yaml" becomes "deploy", and
        // "release.yml.md" loses ".md" and then ".yml" to become "release".
        for (std::string_view ext : {".md", ".yaml", ".yml"}) {
          if (base.ends_with(ext)) base.resize(base.size() - ext.size());
        }
        rows.push_back({.ID = "user/" + base, .Name = DisplayName(base),
                        .Path = "workflows/" + f,
                        .Content = ReadUserContent(pathx::Join({dir, f})), .Source = "user"});
      }
    }
  }
  SortByID(rows);
  return rows;
}

// Joins two readers of different strictness into one row form. Status and Origin record where a
// server came from: "declared" by a kit or "configured" in the home's file.
Result<std::vector<McpServerSummary>> ListMcpServers(const ctx::Context& ctx,
                                                     const std::string& kits_dir,
                                                     const std::string& home, ListOptions opts) {
  std::vector<McpServerSummary> rows;
  if (!kits_dir.empty()) {
    EachKit(ctx, kits_dir, "list kit mcp servers", " for mcp_servers", opts,
            [&](const kitsource::Source&, const kitsource::KitID& id, const kitloader::Kit& kit) {
              auto it = kit.Exports.find("mcp_servers");
              // Leaves the callback for this kit alone; EachKit goes on with the next one.
              if (it == kit.Exports.end()) return;
              for (McpServerSummary& s : ParseMcpServersFromExports(it->second)) {
                s.ID = id.str() + "/" + s.Name;
                // Masking happens before the row is stored, here and in the user branch below,
                // because the parsers return the values as written. A new source of servers has to
                // do the same.
                s.Env = MaskSecretEnv(s.Env);
                s.Status = "declared";
                s.Origin = "kit";
                s.Kit = id.str();
                rows.push_back(std::move(s));
              }
            });
  }
  if (!home.empty()) {
    const std::string path = pathx::Join({home, ".mcp.json"});
    Result<std::string> text = fsutil::ReadFile(path);
    // A file that cannot be read, a missing one included, is passed over without a log line; one
    // that is read but does not decode is logged, and the kit rows are still returned.
    if (text.ok()) {
      Result<std::vector<McpServerSummary>> servers = DecodeMcpConfig(*text);
      if (!servers.ok()) {
        LogLine(opts, fmt::format("[browsers] parse {}: {}", path, servers.error().Message()));
      } else {
        for (McpServerSummary& s : *servers) {
          s.ID = "user/" + s.Name;
          s.Env = MaskSecretEnv(s.Env);
          s.Status = "configured";
          s.Origin = "user";
          rows.push_back(std::move(s));
        }
      }
    }
  }
  SortByID(rows);
  return rows;
}

}  // namespace zv::browsers
