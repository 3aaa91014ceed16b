/*
 * Takes skill folders that kit installs have already placed in native skills roots into the store.
 * DiscoverSkills turns install records into places to look; MigrateLegacySkills digests each
 * folder found there, compares it with the digest ReadOwners loaded for that place, and sorts it
 * into changed, unchanged or skipped. After that pass, and not in a dry run, the changed trees are
 * staged and activated together with a rewritten owners document. The hash of the owners document
 * read at the start is handed to the activation as its precondition. MigrateLegacySkills does not
 * call AcquireSkillStoreLock, so its caller takes that lock first.
 */
#include "install/skillstore/migrate.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/installtxn/lifecycle.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"
#include "install/skilltree/walk.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/lockhome/lockhome.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::skillstore {

namespace {

// One skill a kit install shipped into a runtime's skills root.
struct KitSkill {
  std::string runtime, kit, alias, root;
};

// An empty result means that the runtime has no skills root in this scope. It is no error:
// MigrateLegacySkills turns it into a skipped item with a reason.
std::string SkillsRoot(const std::string& runtime, const MigrateOptions& o) {
  if (o.Scope == "global") {
    const std::string home = env::RuntimeHome(runtime);
    return home.empty() ? "" : pathx::Join({home, "skills"});
  }
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  if (d == nullptr || d->project_folder.empty()) return "";
  return pathx::Join({o.ProjectDir, std::string(d->project_folder), "skills"});
}

std::string AdaptersDir(const MigrateOptions& o) {
  return o.Scope == "global" ? pathx::Join({o.Home, "adapters"})
                             : pathx::Join({o.ProjectDir, ".zolvane", "adapters"});
}

// The skills each store runtime's kit installs name, in runtime, kit and
// alias order. An unreadable install record names none.
std::vector<KitSkill> DiscoverSkills(const MigrateOptions& o) {
  std::vector<KitSkill> out;
  const std::string adapters = AdaptersDir(o);
  for (const std::string& runtime : StoreRuntimes()) {
    auto kits = fsutil::ListDirFolders(pathx::Join({adapters, runtime}));
    if (!kits.ok()) continue;
    std::vector<std::string> names = *kits;
    // Sorting here and the ordered set of aliases below make the result independent of the order
    // in which the file system lists folders.
    std::sort(names.begin(), names.end());
    std::string root = SkillsRoot(runtime, o);
    // A caller's resolver replaces the default root altogether. If it fails the root becomes empty
    // and does not fall back to the default, so the skills are reported as skipped and not looked
    // for in a place the runtime may not use.
    if (o.Root) {
      auto given = o.Root(runtime);
      root = given.ok() ? *given : "";
    }
    for (const std::string& folder : names) {
      auto data = fsutil::ReadFile(
          pathx::Join({adapters, runtime, folder, ".zolvane", "install-manifest.json"}));
      if (!data.ok()) continue;
      auto doc = json::Decode(*data);
      if (!doc.ok() || !doc->is_object()) continue;
      std::string kit = doc->GetString("kit");
      // A record that names no kit is attributed to the folder it was found in.
      if (kit.empty()) kit = folder;
      // A skill usually has several files in the record; the set reduces them to one alias.
      std::set<std::string> aliases;
      if (const json::Value* files = doc->Get("files"); files != nullptr && files->is_array()) {
        for (const json::Value& f : files->as_array()) {
          const std::string rel = f.GetString("rel_path");
          if (!strutil::HasPrefix(rel, "skills/")) continue;
          // Seven is the length of "skills/". "skills/review/SKILL.md" leaves "review/SKILL.md",
          // whose slash at 6 gives the alias "review"; "skills/readme.md" has no further slash and
          // "skills//x" has one at 0, so neither names a skill.
          const std::string rest = rel.substr(7);
          const size_t slash = rest.find('/');
          if (slash != std::string::npos && slash > 0) aliases.insert(rest.substr(0, slash));
        }
      }
      for (const std::string& alias : aliases) out.push_back({runtime, kit, alias, root});
    }
  }
  return out;
}

// Identifies the place of a skill, not its owner: the kit is left out, so ReadOwners can build an
// equal key without knowing it. The newlines keep neighbouring parts from running together.
std::string OwnerKey(const SkillMigrationItem& i) {
  return i.Runtime + "\n" + i.Root + "\n" + i.Alias;
}

struct Owners {
  // The raw values are kept so that records the migration does not replace are written back with
  // all their members, including ones this code does not read.
  json::Array records;
  std::map<std::string, std::string> digests;  // OwnerKey -> digest
  std::string sha256;                          // of the document; empty when absent
};

// An absent document gives empty Owners. A document that cannot be read or parsed is an error,
// because going on would write a new one without the records it held.
Result<Owners> ReadOwners(const std::string& home) {
  Owners o;
  auto data = fsutil::ReadFile(pathx::Join({home, std::string(kOwnersPath)}));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return o;
    return data.error();
  }
  // Hashed from the raw bytes before parsing, so it stands for the file as it is on disk and not
  // for a re-encoding.
  o.sha256 = digest::Sha256Hex(*data);
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("skill store owners: {}", doc.error());
  if (const json::Value* s = doc->Get("skills"); s != nullptr && s->is_array()) {
    o.records = s->as_array();
    for (const json::Value& r : o.records) {
      SkillMigrationItem i{r.GetString("runtime"), "", r.GetString("alias"), r.GetString("root"),
                           "", ""};
      // If two records share a key, the later digest is the one compared, though both stay in
      // records.
      o.digests[OwnerKey(i)] = r.GetString("digest");
    }
  }
  return o;
}

json::Value ItemJSON(const SkillMigrationItem& i) {
  json::Object o{{"runtime", i.Runtime}, {"kit", i.Kit}, {"alias", i.Alias}, {"root", i.Root}};
  if (!i.Digest.empty()) o.Set("digest", i.Digest);
  if (!i.Reason.empty()) o.Set("reason", i.Reason);
  return json::Value(std::move(o));
}

json::Value Items(const std::vector<SkillMigrationItem>& list) {
  json::Array a;
  for (const SkillMigrationItem& i : list) a.push_back(ItemJSON(i));
  return json::Value(std::move(a));
}

// Copies a planned tree's files into the staging folder, byte for byte.
zv::Error CopyTree(const std::string& from, const skilltree::Manifest& m, const std::string& to) {
  // Walks the manifest and not the folder, so the files staged are the ones skilltree::FromDir
  // recorded.
  for (const skilltree::Entry& e : m.Files) {
    ZV_ASSIGN_OR_RETURN(std::string bytes, fsutil::ReadFile(pathx::Join({from, e.Path})));
    const std::string dst = pathx::Join({to, e.Path});
    ZV_TRY_STATUS(fsutil::MkdirAll(pathx::Dir(dst), 0755));
    // Of the mode just the executable bit is carried over: "100755" gives 0755, anything else
    // 0644.
    ZV_TRY_STATUS(fsutil::WriteFileAtomic(dst, bytes, e.Mode == "100755" ? 0755 : 0644));
  }
  return {};
}

}  // namespace

// DiscoverSkills walks this list in order, so it also sets the order of the items in a migration
// report.
const std::vector<std::string>& StoreRuntimes() {
  static const std::vector<std::string> kRuntimes = {std::string(runtimeinfo::kClaudeCode),
                                                     std::string(runtimeinfo::kCodex)};
  return kRuntimes;
}

// project_dir and tx_id appear when they are set, while the three lists are written even when
// empty, so a reader can count on finding them.
json::Value SkillMigrationReport::ToJSON() const {
  json::Object o{{"scope", Scope}};
  if (!ProjectDir.empty()) o.Set("project_dir", ProjectDir);
  o.Set("dry_run", DryRun);
  o.Set("changes", Items(Changes));
  o.Set("unchanged", Items(Unchanged));
  o.Set("skipped", Items(Skipped));
  if (!TxID.empty()) o.Set("tx_id", TxID);
  return json::Value(std::move(o));
}

namespace {

// The roots a migration reads and writes under are taken as given, so a
// relative or unclean one is refused before anything is read.
zv::Error CheckMigrationPath(std::string_view what, const std::string& path) {
  // An unclean path is refused and not repaired: "/a/../b" fails instead of being used as "/b".
  if (!path.empty() && pathx::IsAbs(path) && pathx::Clean(path) == path) return {};
  return zv::Error::New(fmt::format("skills migrate: the {} must be an absolute clean path", what))
      .WithExitCode(2)
      .WithJSONCode("validation_failed");
}

}  // namespace

// A problem with a single skill ends up as a reason in the report and the loop goes on. A problem
// with the owners document, the staging or the activation fails the whole call, and no report is
// returned.
Result<SkillMigrationReport> MigrateLegacySkills(const ctx::Context& ctx,
                                                 const MigrateOptions& opts) {
  ZV_TRY_STATUS(CheckMigrationPath("home", opts.Home));
  if (opts.Scope == "project") ZV_TRY_STATUS(CheckMigrationPath("project directory", opts.ProjectDir));
  SkillMigrationReport rep;
  rep.Scope = opts.Scope;
  rep.ProjectDir = opts.Scope == "project" ? opts.ProjectDir : "";
  rep.DryRun = opts.DryRun;
  ZV_ASSIGN_OR_RETURN(Owners owners, ReadOwners(opts.Home));
  std::vector<std::pair<SkillMigrationItem, skilltree::Manifest>> adopt;
  for (const KitSkill& s : DiscoverSkills(opts)) {
    SkillMigrationItem item{s.runtime, s.kit, s.alias, s.root, "", ""};
    const std::string dir = s.root.empty() ? "" : pathx::Join({s.root, s.alias});
    if (dir.empty()) {
      item.Reason = "the runtime has no skills root in this scope";
      rep.Skipped.push_back(item);
      continue;
    }
    auto tree = skilltree::FromDir(ctx, dir);
    if (!tree.ok()) {
      item.Reason = fsutil::IsNotExist(tree.error())
                        ? "not found in the skills root"
                        : "cannot be read as a skill folder: " + tree.error().Message();
      rep.Skipped.push_back(item);
      continue;
    }
    item.Digest = tree->Digest;
    auto known = owners.digests.find(OwnerKey(item));
    // Unchanged needs the same place and the same digest. A known place with other content goes to
    // Changes, and its old record is replaced below.
    if (known != owners.digests.end() && known->second == item.Digest) {
      rep.Unchanged.push_back(item);
      continue;
    }
    rep.Changes.push_back(item);
    adopt.emplace_back(item, std::move(*tree));
  }
  // Up to here nothing has been written. Without changes no transaction is started, which is why
  // TxID stays empty.
  if (opts.DryRun || adopt.empty()) return rep;

  ZV_ASSIGN_OR_RETURN(Store store, Store::New(opts.Home));
  std::vector<StagedTree> staged;
  json::Array records;
  std::set<std::string> replaced;
  // The places about to get a new record are collected first, so that their old records are
  // dropped in the next loop and all others are carried over.
  for (const auto& [item, tree] : adopt) replaced.insert(OwnerKey(item));
  for (const json::Value& r : owners.records) {
    SkillMigrationItem i{r.GetString("runtime"), "", r.GetString("alias"), r.GetString("root"),
                         "", ""};
    if (replaced.count(OwnerKey(i)) == 0) records.push_back(r);
  }
  // One tree is staged once, however many roots hold it (the same skill
  // shipped to Claude Code and Codex), with every kit that ships it.
  std::map<std::string, std::set<std::string>> providers;
  // Filled completely before the first staging, because StageTree is given all providers of a tree
  // in one call. Kits a and b shipping the same tree give {"kit:a", "kit:b"}.
  for (const auto& [item, tree] : adopt) providers[item.Digest].insert("kit:" + item.Kit);
  for (const auto& [item, tree] : adopt) {
    if (opts.Progress) opts.Progress("adopting " + item.Runtime + "/" + item.Alias);
    // The digest's entry is erased once its tree is staged, so a later item with the same digest
    // finds none, skips the staging and just adds its record.
    if (auto p = providers.find(item.Digest); p != providers.end()) {
      const std::string from = pathx::Join({item.Root, item.Alias});
      const skilltree::Manifest& m = tree;
      auto st = store.StageTree(ctx, item.Digest, {p->second.begin(), p->second.end()},
                                [&](const std::string& dir) { return CopyTree(from, m, dir); });
      if (!st.ok()) {
        // The trees staged so far are not yet part of an activation, so they are discarded here.
        // Errors from that are dropped in favour of the one that stopped the staging.
        for (const StagedTree& t : staged) (void)store.Discard(t);
        return st.error();
      }
      staged.push_back(std::move(*st));
      providers.erase(p);
    }
    records.push_back(json::Value(json::Object{{"runtime", item.Runtime},
                                               {"root", item.Root},
                                               {"alias", item.Alias},
                                               {"owner", "kit:" + item.Kit},
                                               {"digest", item.Digest}}));
  }
  json::EncodeOptions enc;
  enc.indent = "  ";
  enc.trailing_newline = true;
  Change owners_doc;
  owners_doc.Root = opts.Home;
  owners_doc.Path = std::string(kOwnersPath);
  owners_doc.Content = json::Encode(
      json::Value(json::Object{{"schema", "zolvane.skill-store-owners/v1"},
                               {"skills", json::Value(std::move(records))}}),
      enc);
  owners_doc.Perm = 0600;
  // A document that was absent at the start must still be absent, and an existing one must still
  // have the hash read then. Otherwise records added in between would be overwritten by this list.
  owners_doc.ExpectAbsent = owners.sha256.empty();
  owners_doc.ExpectSha256 = owners.sha256;
  ZV_ASSIGN_OR_RETURN(ActivateResult res,
                      store.Activate(ctx, std::move(staged), {std::move(owners_doc)}, {}));
  rep.TxID = res.TxID;
  return rep;
}

Result<SkillStoreLock> AcquireSkillStoreLock(const ctx::Context& ctx, const std::string& home) {
  auto release = installtxn::AcquireKitLifecycleLock(ctx, home, nullptr);
  if (!release.ok()) {
    const zv::Error& e = release.error();
    if (errors::As<installtxn::KitLifecycleLockUnsupportedError>(e) != nullptr)
      return WrapError("lock.unsupported", home, e, "the file system cannot lock");
    return WrapError("lock_held", home, e, "another Zolvane operation holds the kit lock");
  }
  // Work under the lock should be given Ctx and not the caller's own context, since Ctx carries
  // the held mark. SkillStoreLock has no destructor that releases, so the holder must call
  // Release.
  return SkillStoreLock{lockhome::WithKitLifecycleLockHeld(ctx), *release};
}

}  // namespace zv::skillstore
