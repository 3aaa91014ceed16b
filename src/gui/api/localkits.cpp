/*
 * Finds the kits folder, reads the kits and skills in it, merges in what is already installed, and
 * hands the result out as records and JSON. A loader reads its kit catalog once and keeps it under
 * a mutex; installed state is laid over that catalog and rebuilt only after an invalidation, while
 * the channel is worked out on each listing. Skill lists, skill graphs and activations go back to
 * the source on each call and do not touch the cached list. Separately, a cheap look at file
 * identities yields a key by which a caller can tell whether the inputs of a kit list have
 * changed.
 */
#include "gui/api/localkits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/inventory.h"
#include "core/kitloader/kitloader.h"
#include "kits/kitchannel/kitchannel.h"
#include "kits/kitengine/errors.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "adapters/framework/manifest.h"
#include "platform/yamlx/tojson.h"
#include "state/binaryupdate/target.h"
#include "state/config/config.h"

namespace zv::api {
namespace {

// In bytes. It bounds the content sent for one skill; the front matter is still parsed from the
// whole text.
constexpr size_t kPreviewLimit = 32768;
constexpr size_t kMaxSkillReaders = 8;

// Path is the skill's folder as the manifest spells it, so it may end in a slash; ListSkills trims
// that and adds the file name.
struct ExportEntry {
  std::string Name, Path;
};

// The `skills` export's entries that name both a skill and its folder.
std::vector<ExportEntry> SkillExports(const kitloader::Kit& kit) {
  // Malformed entries are dropped one by one instead of failing the kit. The skill count in the
  // kit list and the rows of ListSkills both come from here, so the two agree.
  std::vector<ExportEntry> out;
  auto it = kit.Exports.find("skills");
  if (it == kit.Exports.end() || !it->second.is_list()) return out;
  for (const kitloader::Value& v : it->second.as_list()) {
    if (!v.is_map()) continue;
    const kitloader::Value* name = v.Get("name");
    const kitloader::Value* path = v.Get("path");
    if (name == nullptr || path == nullptr || !name->is_string() || !path->is_string()) continue;
    if (name->as_string().empty() || path->as_string().empty()) continue;
    out.push_back({name->as_string(), path->as_string()});
  }
  return out;
}

// Shared by the catalog load and ListSkills, so that both read a kit with the same loader options.
std::vector<kitloader::Option> NoUserOverrides() {
  return {kitloader::WithUserOverridesDir("")};
}

// Removes one trailing slash at most: "skills/plan/" becomes "skills/plan", and an empty path
// stays empty.
std::string TrimSlash(std::string p) {
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Turns an export name such as "code-review" into "code review". It is the fallback title, kept
// unless the front matter gives a name.
std::string DisplayName(const std::string& name) {
  std::string s = name;
  std::replace(s.begin(), s.end(), '-', ' ');
  return std::string(strutil::TrimSpace(s));
}

// The YAML between an opening "---" line and the next "\n---"; nullopt
// when the text does not open with one.
std::optional<std::string> FrontMatter(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  // The search starts at 3, the newline that ends the opening line, so an empty block ("---\n---")
  // is found too. There end is 3, and the guard below keeps end - 4 from wrapping around. For
  // "---\nname: x\n---" end is 11 and the result is the 7 characters "name: x".
  size_t end = text.find("\n---", 3);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(4, end > 4 ? end - 4 : 0));
}

// Applies the front matter's name, description and tags to s; any
// decoding problem leaves s as it was.
void ApplyFrontMatter(std::string_view text, SkillDTO& s) {
  std::optional<std::string> fm = FrontMatter(text);
  if (!fm) return;
  Result<yamlx::Node> node = yamlx::ParseNode(*fm);
  if (!node.ok()) return;
  Result<json::Value> v = yamlx::ToJSON(*node);
  if (!v.ok() || !(v->is_object() || v->is_null())) return;
  // Returns false only for a value of the wrong type. A missing or null key counts as fine and
  // leaves the output empty.
  auto str = [&](const char* key, std::string* out) {
    const json::Value* m = v->Get(key);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_string()) return false;
    *out = m->as_string();
    return true;
  };
  // Everything is decoded into locals first and s is written only at the end, so a bad keyword in
  // the last position cannot leave a half-applied result.
  std::string name, description, category;
  if (!str("name", &name) || !str("description", &description) || !str("category", &category)) {
    return;
  }
  std::vector<std::string> tags;
  // The category, when there is one, comes first, ahead of the keywords: category "ops" with
  // keywords "ci" and "logs" gives the tags ops, ci, logs.
  if (!category.empty()) tags.push_back(category);
  if (const json::Value* kw = v->Get("keywords"); kw != nullptr && !kw->is_null()) {
    if (!kw->is_array()) return;
    for (const json::Value& k : kw->as_array()) {
      if (!k.is_string()) return;
      tags.push_back(k.as_string());
    }
  }
  // An empty name must not wipe the title derived from the export name. Summary and tags have no
  // such fallback and are replaced even when empty.
  if (!name.empty()) s.Name = name;
  s.Summary = description;
  s.Tags = std::move(tags);
}

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Empty when the directory cannot be determined, which FindKitsDirFrom answers with "no folder
// found", so the resolution simply moves on.
std::string WorkingDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

json::Value KitToJSON(const KitDTO& k) {
  json::Object o{{"id", k.ID},
                 {"name", k.Name},
                 {"version", k.Version},
                 {"description", k.Description},
                 {"tier", k.Tier},
                 {"skillCount", k.SkillCount},
                 {"installed", k.Installed},
                 {"installedVersion", k.InstalledVersion},
                 {"updateAvailable", k.UpdateAvailable}};
  // The key is left out, not sent empty, when no channel has been resolved.
  if (!k.Channel.empty()) o.Set("channel", k.Channel);
  return json::Value(std::move(o));
}

json::Value SkillToJSON(const SkillDTO& s) {
  return json::Object{{"id", s.ID},     {"name", s.Name},       {"kit", s.Kit},
                      {"summary", s.Summary}, {"path", s.Path}, {"content", s.Content},
                      {"tags", Strings(s.Tags)}};
}

// Walks up from start until a directory holds kits/core/kit.yaml. From /a/b it tries /a/b/kits,
// /a/kits and /kits, then stops, since the parent of the root is the root itself. Asking for the
// core manifest keeps an unrelated folder that happens to be called kits from matching. Returns an
// empty string when nothing matches.
std::string FindKitsDirFrom(const std::string& start) {
  if (start.empty()) return "";
  Result<std::string> abs = pathx::Abs(start);
  if (!abs.ok()) return "";
  std::string dir = pathx::Clean(*abs);
  for (;;) {
    std::string candidate = pathx::Join({dir, "kits"});
    if (fsutil::Stat(pathx::Join({candidate, "core", "kit.yaml"})).ok()) return candidate;
    std::string parent = pathx::Dir(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

// The first answer wins: the caller's folder, the environment variable, then searches upward from
// the working directory and from the running executable. The first two are returned unchecked, so
// a wrong setting surfaces as an error when the folder is opened and is not silently replaced by
// another one. The closing relative path is likewise a last resort that may not exist.
std::string ResolveLocalKitsDir(const std::string& explicit_dir) {
  if (!explicit_dir.empty()) return explicit_dir;
  if (std::string env_dir = env::Get("ZOLVANE_KITS_DIR"); !env_dir.empty()) return env_dir;
  if (std::string d = FindKitsDirFrom(WorkingDir()); !d.empty()) return d;
#ifdef ZV_SOURCE_DIR
  // A development build finds the checkout it was built from.
  if (std::string d = FindKitsDirFrom(ZV_SOURCE_DIR); !d.empty()) return d;
#endif
  if (Result<std::string> exe = binaryupdate::RunningExecutable(); exe.ok()) {
    if (std::string d = FindKitsDirFrom(pathx::Dir(*exe)); !d.empty()) return d;
  }
  return "./kits";
}

namespace {

// The identities of the files a look covers, appended to one key. Stats
// go straight to the system: a look runs on every kit list request, and a
// missing file is a common answer here, not an error worth a message.
class LookWriter {
 public:
  explicit LookWriter(std::chrono::system_clock::time_point now) : now_(now) {}

  // Appends the identity of rel below the open folder dir (AT_FDCWD for a
  // path); follow says whether a final link is followed. Returns whether
  // it names a folder.
  bool Add(int dir, const std::string& rel, bool follow) {
    key_ += rel;
    struct stat st;
    if (::fstatat(dir, rel.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      // Any failure is a mark of its own: a file that comes back changes it.
      key_ += errno == ENOENT || errno == ENOTDIR ? "|-\n" : "|?\n";
      return false;
    }
    const fsutil::FileInfo info = fsutil::detail::InfoFromStat(&st, "");
    const auto ns = [](std::chrono::system_clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    // Device and inode reveal a file replaced by another of equal size and time. The change time
    // catches an edit whose modification time was set back afterwards.
    fmt::format_to(std::back_inserter(key_), "|{}:{}:{}:{}:{}:{}\n", info.dev, info.ino,
                   info.mode, info.size, ns(info.mtime), ns(info.ctime));
    // Tracks the newest time seen on any file in the look; Done measures the age of the inputs
    // from it. Missing files contribute nothing.
    latest_ = std::max({latest_, info.mtime, info.ctime});
    return info.IsDir();
  }
  // The names in a folder, sorted so that the key does not depend on the
  // listing's order; none when it cannot be listed (its own mark is set).
  std::vector<std::string> Names(int dir) {
    std::vector<fsutil::ListedEntry> entries;
    if (fsutil::ListDirFd(dir, &entries) != 0) {
      key_ += "!\n";
      return {};
    }
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (fsutil::ListedEntry& e : entries) names.push_back(std::move(e.name));
    std::sort(names.begin(), names.end());
    return names;
  }

  // Call it last, because it moves the key out. Settled means that nothing looked at changed in
  // the 2 seconds before now: with the newest change at 10:00:00, a look at 10:00:01 is unsettled
  // and one at 10:00:02 is settled. A time in the future also counts as unsettled.
  KitListLook Done() {
    KitListLook look;
    look.Settled = now_ - latest_ >= std::chrono::seconds(2);
    look.Key = std::move(key_);
    return look;
  }

 private:
  const std::chrono::system_clock::time_point now_;
  std::chrono::system_clock::time_point latest_{};
  std::string key_;
};

// A folder held open for one look, so that the files in it are looked at
// by their short names.
class OpenFolder {
 public:
  // A failed open leaves the descriptor at -1 and is not reported here; listing it then fails, and
  // Names puts its own mark in the key.
  explicit OpenFolder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, possibly one that has since been reused for
  // another file.
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Gathers the identities of the kits folder and its manifests, the install roots with their
// receipts, and the config file. An input added to ListKits must be added here as well, or a
// change to it leaves the key the same. Returns nullopt when the kits path is not a folder, as
// there is then nothing to pin a key to.
std::optional<KitListLook> LookAtKitListInputs(const std::string& kits_dir,
                                               std::chrono::system_clock::time_point now) {
  LookWriter look(now);
  const std::string dir = ResolveLocalKitsDir(kits_dir);
  if (!look.Add(AT_FDCWD, dir, true)) return std::nullopt;
  // The folder's own identity above pins the one listed here: a folder
  // put in its place changes it.
  {
    OpenFolder kits(dir);
    for (const std::string& name : look.Names(kits.Fd())) {
      // Stray files in the kits folder need no filter: a path below a plain file fails with
      // ENOTDIR and is marked as missing.
      look.Add(kits.Fd(), name + "/kit.yaml", true);
    }
  }
  const std::string receipt_rel(framework::kInstallManifestRelPath);
  const std::string receipt_dir_rel = pathx::Dir(receipt_rel);
  for (const installtxn::GlobalInventoryRoot& root :
       installtxn::GlobalInventoryRoots(kitengine::InstallInventoryServices(), nullptr)) {
    // A root that does not exist has still left its mark in the key, so its later creation changes
    // the key.
    if (!look.Add(AT_FDCWD, root.Dir, true)) continue;
    OpenFolder folder(root.Dir);
    for (const std::string& name : look.Names(folder.Fd())) {
      if (!root.Prefix.empty() && !strutil::HasPrefix(name, root.Prefix)) continue;
      // Links are not followed here, so a linked entry adds its own identity but is not descended
      // into.
      if (!look.Add(folder.Fd(), name, false)) continue;
      look.Add(folder.Fd(), name + "/" + receipt_dir_rel, false);
      look.Add(folder.Fd(), name + "/" + receipt_rel, false);
      if (!root.PluginManifest.empty()) {
        look.Add(folder.Fd(), name + "/" + root.PluginManifest, false);
      }
    }
  }
  if (Result<std::string> config_path = config::DefaultConfigPath(); config_path.ok()) {
    look.Add(AT_FDCWD, *config_path, true);
  }
  return look.Done();
}

// Does no file access; the folder is resolved and opened when a method first needs it.
LocalKitLoader::LocalKitLoader(std::string kits_dir,
                               std::shared_ptr<const kitsource::Source> override, LoaderDeps deps)
    : kitsDir_(std::move(kits_dir)), override_(std::move(override)), deps_(std::move(deps)) {}

// Returns the folder along with the source because the install functions take a path. It never
// consults the override, so activations install from the local folder even when the listings read
// from an override.
Result<std::pair<std::shared_ptr<const kitsource::Source>, std::string>>
LocalKitLoader::LegacySource() const {
  std::string dir = ResolveLocalKitsDir(kitsDir_);
  Result<std::shared_ptr<const kitsource::Source>> src = kitsource::NewLocalFS(dir);
  if (!src.ok()) return Errorf("gui kits: open kits dir {}: {}", strutil::Quote(dir), src.error());
  return std::make_pair(*src, dir);
}

Result<std::shared_ptr<const kitsource::Source>> LocalKitLoader::ResolveSource() const {
  if (override_ != nullptr) return override_;
  Result<std::pair<std::shared_ptr<const kitsource::Source>, std::string>> l = LegacySource();
  if (!l.ok()) return l.error();
  return l->first;
}

// Fails only when the source cannot be opened or listed. A kit that cannot be loaded goes to
// unreadable, which must not be null, and the rest are still returned.
Result<std::vector<KitDTO>> LocalKitLoader::LoadAllKits(
    const ctx::Context& ctx, std::vector<UnreadableKit>* unreadable) const {
  Result<std::shared_ptr<const kitsource::Source>> src = ResolveSource();
  if (!src.ok()) return src.error();
  Result<std::vector<kitsource::KitID>> ids = (*src)->List(ctx);
  if (!ids.ok()) return Errorf("gui kits: list kits: {}", ids.error());
  // Gives the catalog a stable order by ID, whatever order the source lists in; ListKits restores
  // the same order after adding kits.
  std::vector<kitsource::KitID> sorted = *ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<KitDTO> out;
  for (const kitsource::KitID& id : sorted) {
    if (id.str() == "core") continue;
    Result<kitloader::Kit> kit = kitloader::Load(ctx, **src, id, NoUserOverrides());
    if (!kit.ok()) {  // one broken kit must not hide the others
      // A folder with no manifest is not a kit; one whose manifest fails is.
      if (!fsutil::IsNotExist(kit.error())) unreadable->push_back({id.str(), kit.error().Message()});
      continue;
    }
    KitDTO d;
    d.ID = id.str();
    d.Name = kit->Name;
    d.Version = kit->Version;
    d.Description = kit->Description;
    d.SkillCount = static_cast<int64_t>(SkillExports(*kit).size());
    out.push_back(std::move(d));
  }
  return out;
}

// Works in three layers: the catalog, read once; installed state, rebuilt when marked dirty; and
// the channel, resolved on every call. The lock is held throughout, so concurrent callers wait for
// one load instead of repeating it. The functions in deps_ run under that lock and must not call
// back into a method that takes it.
Result<std::vector<KitDTO>> LocalKitLoader::ListKits(const ctx::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!done_) {
    Result<std::vector<KitDTO>> all = LoadAllKits(ctx, &unreadable_);
    // Set on failure too: the error is kept and later calls return it without reading the source
    // again.
    done_ = true;
    if (all.ok()) {
      catalog_ = std::move(*all);
      installStateDirty_ = true;
    } else {
      err_ = all.error();
    }
  }
  if (!err_.ok()) return err_;
  if (installStateDirty_) {
    std::vector<installtxn::GlobalKitInstall> found =
        deps_.Installs ? deps_.Installs()
                       : installtxn::DiscoverGlobalKitInstalls(kitengine::InstallInventoryServices());
    installs_.clear();
    for (const installtxn::GlobalKitInstall& g : found) {
      // One kit may be installed in several places. All locations are collected, but the first
      // non-empty version is the one shown: installs found as 1.2.0 and then 1.1.0 show 1.2.0.
      DetectedInstall& d = installs_[g.KitID];
      d.Installed = true;
      if (d.Version.empty()) d.Version = g.Version;
      d.Locations.push_back(g.Location);
    }
    // Starts again from the untouched catalog, so kits that were uninstalled since the last
    // rebuild lose their flags and added rows.
    cache_ = catalog_;
    for (KitDTO& k : cache_) {
      auto it = installs_.find(k.ID);
      k.Installed = it != installs_.end() && it->second.Installed;
      k.InstalledVersion = k.Installed ? it->second.Version : "";
      // Versions are compared as text for difference only, not for order. An unknown version on
      // either side means no update is offered.
      k.UpdateAvailable = k.Installed && !k.InstalledVersion.empty() && !k.Version.empty() &&
                          k.InstalledVersion != k.Version;
    }
    bool added = false;
    // Adds installed kits that the catalog does not have, so they stay visible. Only ID and
    // installed version are known for them, so the ID serves as the name.
    for (const auto& [id, d] : installs_) {
      if (!d.Installed || id == "core" || !kitloader::ValidateInstallableKitID(id).ok()) continue;
      bool known = std::any_of(cache_.begin(), cache_.end(),
                               [&](const KitDTO& k) { return k.ID == id; });
      if (known) continue;
      KitDTO k;
      k.ID = id;
      k.Name = id;
      k.Installed = true;
      k.InstalledVersion = d.Version;
      cache_.push_back(std::move(k));
      added = true;
    }
    if (added) {
      std::stable_sort(cache_.begin(), cache_.end(),
                       [](const KitDTO& a, const KitDTO& b) { return a.ID < b.ID; });
    }
    installStateDirty_ = false;
  }
  // Read on each call, outside the dirty check, so a changed preference shows at once without an
  // invalidation.
  std::string preference =
      deps_.PreferredChannel ? deps_.PreferredChannel() : config::PersistedKitChannel();
  // Channels are set on a copy; the cached rows never carry one.
  std::vector<KitDTO> out = cache_;
  for (KitDTO& k : out) {
    std::vector<std::string> dirs;
    if (auto it = installs_.find(k.ID); it != installs_.end()) dirs = it->second.Locations;
    kitchannel::KitChannelReceipt receipt = kitchannel::KitChannelReceiptFromDirs(k.ID, dirs);
    k.Channel = kitchannel::ResolveKitChannelWithReceipt("", false, preference, receipt).channel;
  }
  return out;
}

// Takes no lock and caches nothing. The ID is validated before it reaches the source, since it
// selects what is read.
Result<std::vector<SkillDTO>> LocalKitLoader::ListSkills(const ctx::Context& ctx,
                                                         const std::string& kit) {
  if (Error err = kitloader::ValidateInstallableKitID(kit); !err.ok()) {
    return Errorf("gui kits: list skills for {}: {}", strutil::Quote(kit), err);
  }
  Result<std::shared_ptr<const kitsource::Source>> src = ResolveSource();
  if (!src.ok()) return src.error();
  Result<kitloader::Kit> loaded = kitloader::Load(ctx, **src, kit, NoUserOverrides());
  if (!loaded.ok()) return Errorf("gui kits: load kit {}: {}", strutil::Quote(kit), loaded.error());
  std::vector<ExportEntry> entries = SkillExports(*loaded);
  std::vector<SkillDTO> out;
  out.reserve(entries.size());
  for (const ExportEntry& e : entries) {
    SkillDTO s;
    s.ID = e.Name;
    s.Name = DisplayName(e.Name);
    s.Kit = kit;
    s.Path = TrimSlash(e.Path) + "/SKILL.md";
    out.push_back(std::move(s));
  }
  if (out.empty()) return out;
  ctx::Cancellable child = ctx::WithCancel(ctx);
  const kitsource::Source& source = **src;
  // Each task writes only its own element and the vector no longer grows, so no lock is needed.
  // With 3 skills the limit is 3 readers, with 20 it is 8.
  parallel::ForEach(out.size(), std::min(out.size(), kMaxSkillReaders), [&](size_t i) {
    if (!child.ctx.Err().ok()) return;
    Result<std::string> text = source.Read(child.ctx, kit, out[i].Path);
    // An unreadable skill stays in the list with its export name and path but no content.
    if (!text.ok()) return;
    std::string preview = text->substr(0, kPreviewLimit);
    preview.erase(std::remove(preview.begin(), preview.end(), '\0'), preview.end());
    out[i].Content = std::move(preview);
    ApplyFrontMatter(*text, out[i]);
  });
  child.cancel();
  return out;
}

Result<skillgraph::Graph> LocalKitLoader::ListSkillGraph(const ctx::Context& ctx,
                                                         const skillgraph::Options& opts) {
  // An empty kit is allowed and passed on as it is; only a named one is validated.
  if (!opts.Kit.empty()) {
    if (Error err = kitloader::ValidateInstallableKitID(opts.Kit); !err.ok()) {
      return Errorf("gui kits: build skill graph for {}: {}", strutil::Quote(opts.Kit), err);
    }
  }
  Result<std::shared_ptr<const kitsource::Source>> src = ResolveSource();
  if (!src.ok()) return src.error();
  return skillgraph::Build(ctx, **src, opts);
}

// Does not mark the installed state dirty, and neither does ActivateKitForTarget. ListKits goes on
// showing the earlier state until InvalidateListKitsInstallState is called.
Error LocalKitLoader::ActivateKit(const ctx::Context& ctx, const std::string& kit) {
  if (Error err = kitloader::ValidateInstallableKitID(kit); !err.ok()) {
    return Errorf("gui kits: activate kit {}: {}", strutil::Quote(kit), err);
  }
  auto src = LegacySource();
  if (!src.ok()) return src.error();
  Result<kitengine::InstallOutcome> r =
      kitengine::InstallKitWithSelection(ctx, kit, src->second, false, {}, deps_.Service);
  if (!r.ok()) return Errorf("gui kits: activate kit {}: {}", strutil::Quote(kit), r.error());
  return {};
}

// Same checks and source as ActivateKit, but the caller chooses target, scope and mode and
// receives the install outcome. Errors name both kit and target.
Result<kitengine::InstallOutcome> LocalKitLoader::ActivateKitForTarget(
    const ctx::Context& ctx, const std::string& kit, const std::string& target,
    const std::string& project_dir, bool global, bool force, bool plugin_mode,
    bool transition_approved, const kitengine::SkillSelectionOptions& selection) {
  if (Error err = kitloader::ValidateInstallableKitID(kit); !err.ok()) {
    return Errorf("gui kits: activate kit {}: {}", strutil::Quote(kit), err);
  }
  auto src = LegacySource();
  if (!src.ok()) return src.error();
  kitengine::InstallModeOptions mode;
  mode.PluginMode = plugin_mode;
  mode.TransitionApproved = transition_approved;
  Result<kitengine::InstallOutcome> r = kitengine::InstallKitForTargetWithOptions(
      ctx, kit, src->second, target, global, project_dir, force, selection, mode, deps_.Service);
  if (!r.ok()) {
    return Errorf("gui kits: activate kit {} for {}: {}", strutil::Quote(kit),
                  strutil::Quote(target), r.error());
  }
  return r;
}

// Filled by the catalog load inside ListKits, so it is empty until that has run. Returns a copy,
// which stays valid after the lock is released.
std::vector<UnreadableKit> LocalKitLoader::UnreadableKits() {
  std::lock_guard<std::mutex> lock(mu_);
  return unreadable_;
}

void LocalKitLoader::InvalidateListKitsInstallState() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the hook runs, so a hook that lists the kits again already gets the rebuilt
    // state.
    installStateDirty_ = true;
    hook = onInvalidated_;
  }
  // Outside the lock: the resolver takes its own.
  if (hook) hook();
}

// Replaces the earlier hook; an empty function removes it. An invalidation that has already copied
// the old hook may still run it after this returns, so whatever that hook captured must outlive
// the call.
void LocalKitLoader::SetInstallStateInvalidatedHook(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onInvalidated_ = std::move(fn);
}

}  // namespace zv::api
