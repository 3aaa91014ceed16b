/*
 * Makes a change of install mode undoable, also after the process dies in the middle of it.
 * BeginInstallModeTransaction collects the roots the operations may touch, lists what is in them,
 * takes a snapshot and writes an open journal, all before the caller changes anything. The caller
 * then makes its changes, calls RecordPostImages, and ends with MarkCommitted or Rollback. A
 * rollback goes ahead only while the roots still match the post-images; it restores the snapshot
 * and then deletes what was added. RecoverInterrupted does the same from the journals on disk,
 * using each journal's owner lock to tell a dead process from a running one.
 */
#include "install/installtxn/modetxn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/store.h"
#include "state/backups/util.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "install/installtxn/anchor.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {
namespace {

constexpr const char* kJournalName = "journal.json";
constexpr const char* kOwnerLockName = "owner.lock";

// A plain install of one target stays outside the transaction. It takes a switch to plugin
// delivery, a pending transition or at least two targets to need one, and a build-only run never
// does.
bool TakesPart(const InstallModeTransactionOperation& op) {
  if (op.params.buildOnly) return false;
  return op.params.switchToPlugin || !op.pending.Kind.empty() || op.params.targets.size() > 1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length test comes first because the loop reads up to index 63. Each pair of digits makes one
// byte: "a3" gives 10 * 16 + 3 = 163. After a failure *out may be partly filled.
bool FromHex(std::string_view hex, std::array<uint8_t, 32>* out) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string ToHex(const std::array<uint8_t, 32>& d) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Leaves out the "." of the top level, so an entry is named "plugins" and not "./plugins". The
// same names go into the before lists, the image hashes and the removals, and have to agree
// between runs.
std::string JoinRel(const std::string& rel, const std::string& name) {
  return rel == "." ? name : rel + "/" + name;
}

bool Skipped(const std::string& abs, const std::vector<std::string>& skip) {
  return backups::ExcludedPath(abs, skip);
}

// Walks the tree below dir (an anchored root) depth first, names in byte
// order, without following links; visit gets each entry's relative name and
// information and says whether to enter a directory.
Error WalkTree(const fsutil::Root& root, const std::string& root_path, const std::string& rel,
               const std::vector<std::string>& skip,
               const std::function<Result<bool>(const std::string&, const fsutil::FileInfo&)>& visit) {
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> ents, root.ReadDir(rel));
  // The order of a directory read is not fixed, and the image digest depends on the order of
  // visits, so an unsorted walk could report a change where there is none.
  std::sort(ents.begin(), ents.end(),
            [](const fsutil::DirEntry& a, const fsutil::DirEntry& b) { return a.name < b.name; });
  for (const fsutil::DirEntry& ent : ents) {
    std::string child = JoinRel(rel, ent.name);
    // A skipped entry is neither visited nor entered, so it is missing from listings and digests
    // alike. Both sides of a comparison must therefore use the same skip list.
    if (Skipped(pathx::Join({root_path, child}), skip)) continue;
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, root.Lstat(child));
    ZV_ASSIGN_OR_RETURN(bool enter, visit(child, fi));
    if (enter && fi.IsDir() && !fi.IsSymlink())
      ZV_TRY_STATUS(WalkTree(root, root_path, child, skip, visit));
  }
  return {};
}

// The entries below an existing directory root, by relative name. Folders
// the snapshot never enters are listed but not walked.
Result<std::set<std::string>> ListTree(const std::string& path,
                                       const std::vector<std::string>& skip) {
  std::set<std::string> out;
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(path));
  Error err = WalkTree(root, path, ".", skip,
                       [&](const std::string& rel, const fsutil::FileInfo& fi) -> Result<bool> {
                         out.insert(rel);
                         // RemoveAdded applies the same test when it walks. If the two differed,
                         // old files in a folder not walked here would look added and be deleted.
                         return !backups::IsSnapshotSkipDirName(pathx::Base(rel)) && fi.IsDir();
                       });
  (void)root.Close();
  if (err) return err;
  return out;
}

// An empty result means that the home could not be determined; OpenJournal turns that into an
// error.
std::string JournalsDirFor(const InstallModeServices& svc) {
  if (!svc.home.empty()) return InstallModeJournalsDir(svc.home);
  auto home = backups::ZolvaneHome();
  return home.ok() ? InstallModeJournalsDir(*home) : std::string();
}

// The subtrees of a Claude home that a mode switch never writes and that a
// running Claude Code keeps changing: transcripts, to-dos, telemetry and the
// caches of other plugin marketplaces. The local marketplace's cache stays
// in, since a switch to plugin delivery fills it.
std::vector<std::string> ClaudeHomeSkips(const std::string& home) {
  // The cache is taken out of the general excludes as a whole, and its folders are then excluded
  // one by one, all but the local marketplace. The names are read once, when the transaction
  // begins, so a marketplace folder created later is walked like anything else. If the cache
  // cannot be listed, no such folder is excluded.
  const std::string cache = pathx::Join({home, "plugins", "cache"});
  std::vector<std::string> out = backups::DropExcludeRoots(backups::HomeSnapshotExcludes(home),
                                                           {cache});
  auto names = backups::SortedDirNames(cache);
  if (names.ok())
    for (const std::string& n : *names)
      if (n != kLocalMarketplace) out.push_back(pathx::Join({cache, n}));
  return out;
}

}  // namespace

// ---- Images ----------------------------------------------------------------------

Error HashInstallModePath(backups::Sha256& hash, const std::string& path, const std::string& rel,
                          uint32_t st_mode) {
  static const char kZero = '\0';
  hash.Update(rel);
  hash.Update(&kZero, 1);
  hash.Update(fsutil::ModeText(st_mode));
  hash.Update(&kZero, 1);
  if (S_ISLNK(st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return fsutil::NewPathError("readlink", path, fsutil::Errno(errno));
    hash.Update(buf, static_cast<size_t>(n));
  } else if (S_ISREG(st_mode)) {
    ZV_ASSIGN_OR_RETURN(backups::FileHash fh, backups::HashFile(path));
    std::array<uint8_t, 32> raw{};
    if (!FromHex(fh.hex, &raw)) return Errorf("hash {}: malformed digest", path);
    hash.Update(raw.data(), raw.size());
  }
  hash.Update(&kZero, 1);
  return {};
}

Result<InstallModePathImage> CaptureInstallModePathImage(const std::string& path) {
  return CaptureInstallModePathImage(path, {});
}

// Condenses a path, and for a directory the whole tree below it, into one digest. Unlike ListTree,
// the walk also enters the folders the snapshot never enters, so a change in there alters the
// image too.
Result<InstallModePathImage> CaptureInstallModePathImage(const std::string& path,
                                                         const std::vector<std::string>& skip) {
  InstallModePathImage img;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent is not a directory, so nothing can exist at this path. Both
    // cases give an image with existed unset, which is a valid state to compare and not an error.
    if (errno == ENOENT || errno == ENOTDIR) return img;
    return fsutil::NewPathError("lstat", path, fsutil::Errno(errno));
  }
  backups::Sha256 hash;
  ZV_TRY_STATUS(HashInstallModePath(hash, path, ".", st.st_mode));
  if (S_ISDIR(st.st_mode)) {
    ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(path));
    Error err = WalkTree(root, path, ".", skip,
                         [&](const std::string& rel, const fsutil::FileInfo& fi) -> Result<bool> {
                           ZV_TRY_STATUS(HashInstallModePath(hash, pathx::Join({path, rel}), rel,
                                                             fi.mode));
                           return true;
                         });
    (void)root.Close();
    if (err) return err;
  }
  // Set only after the whole tree was hashed; an early return never hands out a half-built image.
  img.existed = true;
  if (!FromHex(hash.HexDigest(), &img.digest)) return Errorf("image {}: malformed digest", path);
  return img;
}

// ---- Paths -----------------------------------------------------------------------

Error AddInstallModeRecoveryPath(std::set<std::string>& set, const std::string& path) {
  // An empty path is ignored, so optional locations can be passed unchecked. Making the rest
  // absolute and clean lets the set merge different spellings of one path.
  if (path.empty()) return {};
  auto abs = AbsClean(path);
  if (!abs.ok()) return Errorf("init: resolve rollback path {}: {}", path, abs.error());
  set.insert(*abs);
  return {};
}

// Registers what a switch to plugin delivery may touch in one project: two folders and the
// runtime's ownership folder as roots, and single settings and plugin files as exact files. It is
// used for the current project and again for every project-scoped target of a pending transition.
// The first failure stops it, though paths added before that stay in the sets.
Error AddProjectInstallModeRecoveryPaths(
    const std::string& project_dir, const std::string& row, const std::string& kit,
    const std::function<Error(const std::string&)>& add_root,
    const std::function<Error(const std::string&)>& add_exact_file,
    const InstallModeServices& svc) {
  const std::string claude = pathx::Join({project_dir, ".claude"});
  const std::string plugin = pathx::Join({project_dir, ".claude-plugin"});
  ZV_TRY_STATUS(add_root(claude));
  ZV_TRY_STATUS(add_root(plugin));
  ZV_ASSIGN_OR_RETURN(std::string ownership,
                      svc.project_runtime_ownership_dir(
                          project_dir, runtimeinfo::PluginFolderName(row, kit)));
  ZV_TRY_STATUS(add_root(ownership));
  for (const std::string& f :
       {pathx::Join({claude, "settings.json"}), pathx::Join({claude, ".claude.json"}),
        pathx::Join({claude, ".claude.json.lock"}),
        pathx::Join({claude, "plugins", "installed_plugins.json"}),
        pathx::Join({claude, "plugins", "known_marketplaces.json"}),
        pathx::Join({plugin, "marketplace.json"})})
    ZV_TRY_STATUS(add_exact_file(f));
  return {};
}

// Lists the folders the operations will write their output to. A global install to several targets
// asks global_install_path for each one; otherwise the folder lies below parent_dir and is named
// after the plugin or, for a target without plugin delivery, after the kit. Two such targets
// without plugin delivery share one folder, which is listed once.
std::vector<std::string> TransactionOutputDirs(const std::string& parent_dir,
                                               const InstallModeParams& params,
                                               const InstallModeServices& svc) {
  std::vector<std::string> out;
  if (params.buildOnly || (!params.switchToPlugin && !params.global)) return out;
  for (const std::string& target : params.targets) {
    std::string path;
    if (params.global && params.targets.size() > 1) {
      if (!svc.global_install_path) continue;
      auto p = svc.global_install_path(params.kitName, target, params.baseDir);
      if (!p.ok()) continue;
      path = *p;
    } else {
      std::string name = (target.empty() || runtimeinfo::OffersPluginDelivery(target))
                             ? runtimeinfo::PluginFolderName(target, params.kitName)
                             : params.kitName;
      path = pathx::Join({parent_dir, name});
    }
    path = pathx::Clean(path);
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

Error CollectInstallModeRecoveryPaths(const std::string& parent_dir, std::set<std::string>& roots,
                                      std::set<std::string>& exact_files,
                                      const InstallModeTransactionOperation& op,
                                      const InstallModeServices& svc) {
  auto add_root = [&](const std::string& p) { return AddInstallModeRecoveryPath(roots, p); };
  auto add_file = [&](const std::string& p) { return AddInstallModeRecoveryPath(exact_files, p); };
  std::string project = op.pending.ProjectDir;
  // The project is resolved even when the operation does not switch to plugin delivery, so a
  // failure here stops the collection in either case.
  if (project.empty()) {
    ZV_ASSIGN_OR_RETURN(project, svc.transition_project_dir
                                     ? svc.transition_project_dir(op.params)
                                     : TransitionProjectDir(op.params));
  }
  const std::string& kit = op.params.kitName;
  const std::string row = PluginRowOf(op.params.targets);
  if (op.params.switchToPlugin)
    ZV_TRY_STATUS(AddProjectInstallModeRecoveryPaths(project, row, kit, add_root, add_file, svc));
  for (const std::string& dir : TransactionOutputDirs(parent_dir, op.params, svc))
    ZV_TRY_STATUS(add_root(dir));
  // What follows belongs to a pending transition only: the runtime home, the native metadata, the
  // other projects whose plugin has to move, and the extra roots.
  if (op.pending.Kind.empty()) return {};
  ZV_ASSIGN_OR_RETURN(std::string runtime_home, svc.runtime_homes.Of(row));
  ZV_TRY_STATUS(add_root(runtime_home));
  ZV_ASSIGN_OR_RETURN(std::string metadata, svc.native_metadata_dir(kit));
  ZV_TRY_STATUS(add_root(metadata));
  for (const PluginTransitionTarget& t : op.pending.PluginTargets) {
    // Targets of another scope add no roots of their own here; only a project-scoped one names a
    // further project folder.
    if (t.Scope != "project") continue;
    ZV_TRY_STATUS(
        AddProjectInstallModeRecoveryPaths(t.ProjectDir, row, kit, add_root, add_file, svc));
    ZV_TRY_STATUS(add_root(t.PluginDir));
  }
  for (const std::string& extra : op.extraRoots) ZV_TRY_STATUS(add_root(extra));
  return {};
}

// A base directory of nothing but white space counts as empty and falls back to the current
// folder. The result is absolute, so it stays valid if the process changes folder later.
Result<std::string> TransitionProjectDir(const InstallModeParams& params) {
  std::string dir(strutil::TrimSpace(params.baseDir));
  if (dir.empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("init: resolve current project for install-mode transition: {}",
                    fsutil::Errno(errno));
    dir = buf;
  }
  auto abs = AbsClean(dir);
  if (!abs.ok())
    return Errorf("init: resolve project directory for install-mode transition: {}", abs.error());
  return *abs;
}

// Compares each name with the last one kept, so duplicates are dropped only when they stand next
// to each other: a, a, b gives "a,b", but a, b, a stays "a,b,a". The input must be sorted. An
// empty list gives "repair".
std::string StringsJoinUnique(const std::vector<std::string>& sorted) {
  if (sorted.empty()) return "repair";
  std::vector<std::string> kept;
  for (const std::string& s : sorted)
    if (kept.empty() || kept.back() != s) kept.push_back(s);
  return strutil::Join(kept, ",");
}

// Begin and recovery must agree on this folder, since recovery finds interrupted transactions only
// by listing it.
std::string InstallModeJournalsDir(const std::string& home) {
  return pathx::Join({home, "state", "install-mode-journals"});
}

// ---- The journal -------------------------------------------------------------------
//
// journal.json: {"state": "open" | "committed", "snapshot_id", "roots",
// "skip", "before": {root: [names]}, "postimages": {root: {"existed",
// "digest"}}}. It is rewritten atomically at every step, so a reader sees one
// whole step.

namespace {

json::Value ImageJSON(const InstallModePathImage& img) {
  return json::Object{{"existed", img.existed}, {"digest", ToHex(img.digest)}};
}

json::Array StringsJSON(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.push_back(s);
  return a;
}

// A missing field gives an empty list, and elements that are not strings are passed over.
std::vector<std::string> StringsFrom(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const json::Value& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// The contents of one journal.json. In before, a root without an entry did not exist, while an
// entry with no names was a file, a link or an empty folder; RemoveAdded treats the two very
// differently. Empty postimages mean that the changes were never recorded as finished.
struct JournalState {
  std::string state;
  std::string snapshot_id;
  std::vector<std::string> roots;
  std::vector<std::string> skip;
  std::map<std::string, std::set<std::string>> before;
  std::map<std::string, InstallModePathImage> postimages;
};

std::string EncodeJournal(const JournalState& j) {
  json::Object before;
  for (const auto& [root, names] : j.before)
    before.Set(root, StringsJSON(std::vector<std::string>(names.begin(), names.end())));
  json::Object post;
  for (const auto& [root, img] : j.postimages) post.Set(root, ImageJSON(img));
  json::Object doc{{"state", j.state},          {"snapshot_id", j.snapshot_id},
                   {"roots", StringsJSON(j.roots)}, {"skip", StringsJSON(j.skip)},
                   {"before", before},          {"postimages", post}};
  return json::Indented(doc);
}

// Only broken JSON, a document that is not an object or a malformed digest is an error here. The
// caller has to test for an empty snapshot_id itself.
Result<JournalState> DecodeJournal(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(text));
  if (!doc.is_object()) return Errorf("journal is not an object");
  JournalState j;
  j.state = doc.GetString("state");
  j.snapshot_id = doc.GetString("snapshot_id");
  j.roots = StringsFrom(doc.Get("roots"));
  j.skip = StringsFrom(doc.Get("skip"));
  if (const json::Value* b = doc.Get("before"))
    for (const auto& [root, names] : b->as_object()) {
      std::vector<std::string> v = StringsFrom(&names);
      j.before[root] = std::set<std::string>(v.begin(), v.end());
    }
  if (const json::Value* p = doc.Get("postimages"))
    for (const auto& [root, img] : p->as_object()) {
      InstallModePathImage got;
      const json::Value* e = img.Get("existed");
      got.existed = e != nullptr && e->is_bool() && e->as_bool();
      // A root that did not exist passes as well, because ToHex writes 64 digits for its image
      // too.
      if (!FromHex(img.GetString("digest"), &got.digest))
        return Errorf("journal post-image of {} is malformed", root);
      j.postimages[root] = got;
    }
  return j;
}

// The roots must still be as the changes left them.
Error CheckPostImages(const std::vector<std::string>& roots, const std::vector<std::string>& skip,
                      const std::map<std::string, InstallModePathImage>& postimages) {
  // Every root needs an image. With three roots and no images recorded, 0 != 3 refuses the
  // rollback, as nothing proves that the caller had finished its changes.
  if (postimages.size() != roots.size())
    return Errorf("rollback conflict: install-mode mutation completion is unproven");
  for (const std::string& root : roots) {
    auto img = CaptureInstallModePathImage(root, skip);
    if (!img.ok()) return Errorf("rollback inspect {}: {}", root, img.error());
    auto it = postimages.find(root);
    // Both existence and digest are compared, so a root that was deleted or created since is a
    // conflict as much as an edited one.
    if (it == postimages.end() || !(it->second == *img))
      return Errorf("rollback conflict: {} changed after Zolvane mutation", root);
  }
  return {};
}

// Removes what the changes added below the roots: the snapshot puts the old
// files back but does not know what was not there.
Error RemoveAdded(const std::vector<std::string>& roots, const std::vector<std::string>& skip,
                  const std::map<std::string, std::set<std::string>>& before) {
  for (const std::string& root : roots) {
    auto it = before.find(root);
    // No entry means that the root did not exist when the transaction began, so all of it was
    // added and goes as a whole. A root that existed as a file has an empty entry instead and must
    // not end up here.
    if (it == before.end()) {
      if (Error e = backups::RemoveAll(root))
        return Errorf("rollback remove {}: {}", root, e);
      continue;
    }
    // Only a real folder is pruned: a root that is a link or a file was put
    // back as it was, and a link is never followed.
    auto fi = fsutil::Lstat(root);
    if (!fi.ok()) {
      // A root that has vanished holds nothing to remove.
      if (fsutil::IsNotExist(fi.error())) continue;
      return Errorf("rollback inspect {}: {}", root, fi.error());
    }
    if (!fi->IsDir() || fi->IsSymlink()) continue;
    auto opened = fsutil::Root::Open(root);
    if (!opened.ok()) {
      if (fsutil::IsNotExist(opened.error())) continue;
      return Errorf("rollback open {}: {}", root, opened.error());
    }
    // The folder opened must be the one looked at: a root swapped for a
    // link in between is not walked.
    auto held = opened->Lstat(".");
    if (!held.ok() || !fsutil::SameFile(*held, *fi)) {
      (void)opened->Close();
      return Errorf("rollback conflict: {} changed while it was restored", root);
    }
    std::vector<std::string> added;
    Error err = WalkTree(*opened, root, ".", skip,
                         [&](const std::string& rel, const fsutil::FileInfo& fi) -> Result<bool> {
                           // An added folder is noted once and not entered, since removing it
                           // takes everything below it. If before holds "a" and "a/x", and the
                           // tree now has "a", "a/x", "a/y" and "b/z", the list becomes "a/y" and
                           // "b".
                           if (!it->second.count(rel)) {
                             added.push_back(rel);
                             return false;
                           }
                           return fi.IsDir() && !backups::IsSnapshotSkipDirName(pathx::Base(rel));
                         });
    // Removal waits until the walk is over, so no folder changes while it is being read. If the
    // walk failed, the list may be incomplete and nothing is removed.
    for (const std::string& rel : added) {
      if (err) break;
      if (Error e = backups::RemoveAllInRoot(*opened, rel))
        err = Errorf("rollback remove {}: {}", pathx::Join({root, rel}), e);
    }
    (void)opened->Close();
    if (err) return err;
  }
  return {};
}

// The bundle goes first because RemoveAdded relies on every root having its old type again: a root
// that was a link must be a link once more, so that it is passed over and not pruned. A failure in
// between leaves the added files in place.
Error RestoreJournal(const ctx::Context& ctx, const JournalState& j) {
  if (Error e = backups::RestoreBundle(ctx, j.snapshot_id, j.roots))
    return Errorf("rollback restore bundle {}: {}", j.snapshot_id, e);
  if (Error e = fault::Hit("installtxn.modetxn.restored")) return e;
  if (Error e = RemoveAdded(j.roots, j.skip, j.before))
    return Errorf("rollback restore bundle {}: {}", j.snapshot_id, e);
  return {};
}

}  // namespace

// ---- The transaction -------------------------------------------------------------

InstallModeTransaction::~InstallModeTransaction() {
  // Dropped while open, the journal stays: the next taker of the lifecycle
  // lock rolls the changes back.
  if (owner_fd_ >= 0) ::close(owner_fd_);
}

namespace {

JournalState StateOf(const std::string& state, const std::string& id,
                     const std::vector<std::string>& roots, const std::vector<std::string>& skip,
                     const std::map<std::string, std::set<std::string>>& before,
                     const std::map<std::string, InstallModePathImage>& post) {
  return JournalState{state, id, roots, skip, before, post};
}

}  // namespace

// Creates a folder for this transaction alone and takes its owner lock, which tells
// RecoverInterrupted that the process still runs. The members are set only on success, so a failed
// call leaves CloseJournal nothing to do.
Error InstallModeTransaction::OpenJournal(const std::string& dir_root) {
  if (dir_root.empty()) return Errorf("install-mode journal: cannot determine the product home");
  ZV_TRY_STATUS(fsutil::MkdirAll(dir_root, 0700));
  auto id = backups::NewBackupID(std::chrono::system_clock::now());
  if (!id.ok()) return id.error();
  std::string dir = pathx::Join({dir_root, *id});
  // Plain mkdir fails when the folder exists, so two transactions can never share one journal.
  if (::mkdir(dir.c_str(), 0700) != 0) return fsutil::NewPathError("mkdir", dir, fsutil::Errno(errno));
  std::string lock = pathx::Join({dir, kOwnerLockName});
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || !backups::TryLockFd(fd)) {
    // Saved at once, because close and RemoveAll may overwrite errno before the error is built.
    int err = errno;
    if (fd >= 0) ::close(fd);
    (void)backups::RemoveAll(dir);
    return fsutil::NewPathError("flock", lock, fsutil::Errno(err));
  }
  owner_fd_ = fd;
  journal_dir_ = dir;
  return {};
}

// The folder is removed while the lock is still held, so a recovery pass cannot take up a journal
// that is half deleted. Clearing journal_dir_ makes a second call harmless.
void InstallModeTransaction::CloseJournal() {
  if (journal_dir_.empty()) return;
  (void)backups::RemoveAll(journal_dir_);
  journal_dir_.clear();
  if (owner_fd_ >= 0) ::close(owner_fd_);
  owner_fd_ = -1;
}

namespace {

Error WriteJournal(const std::string& dir, const JournalState& j) {
  // A transaction without a journal folder, such as one with nothing to protect, succeeds here
  // without writing.
  if (dir.empty()) return {};
  return fsutil::WriteFileAtomicDurable(pathx::Join({dir, kJournalName}), EncodeJournal(j), 0600);
}

}  // namespace

// All checks and listings come before the first write, so an early error leaves nothing on disk.
// Once it returns a transaction with roots, the snapshot and the open journal exist and the caller
// may start its changes.
Result<std::unique_ptr<InstallModeTransaction>> BeginInstallModeTransaction(
    const ctx::Context& ctx, const std::vector<InstallModeTransactionOperation>& ops,
    const InstallModeServices& svc) {
  std::set<std::string> roots, exact_files;
  std::vector<std::string> kits;
  for (const InstallModeTransactionOperation& op : ops) {
    if (!TakesPart(op)) continue;
    // A pending transition rewrites state that only the snapshot can bring back, so running
    // without a backup is refused before anything is collected for this operation.
    if (!op.pending.Kind.empty() && op.params.noBackup)
      return Errorf(
          "init: mixed Claude Code install modes require a recovery snapshot; re-run without "
          "--no-backup");
    kits.push_back(op.params.kitName);
    ZV_TRY_STATUS(CollectInstallModeRecoveryPaths(op.parentDir, roots, exact_files, op, svc));
  }
  std::unique_ptr<InstallModeTransaction> txn(new InstallModeTransaction());
  txn->roots_.assign(roots.begin(), roots.end());
  txn->exact_files_.assign(exact_files.begin(), exact_files.end());
  // With nothing to protect, the transaction comes back without snapshot or journal.
  // RecordPostImages and MarkCommitted then have no effect on disk.
  if (txn->roots_.empty() && txn->exact_files_.empty()) return txn;

  // The skip list has to be ready before the roots are listed: the before lists, the snapshot and
  // the later images all use it. A path listed under one skip list and pruned under another could
  // be deleted as added.
  for (const InstallModeTransactionOperation& op : ops) {
    if (!TakesPart(op) || op.pending.Kind.empty()) continue;
    ZV_ASSIGN_OR_RETURN(std::string home, svc.runtime_homes.Of(PluginRowOf(op.params.targets)));
    auto abs = AbsClean(home);
    if (!abs.ok()) return Errorf("init: resolve rollback path {}: {}", home, abs.error());
    for (std::string& s : ClaudeHomeSkips(*abs))
      if (std::find(txn->skip_.begin(), txn->skip_.end(), s) == txn->skip_.end())
        txn->skip_.push_back(std::move(s));
    break;
  }
  for (const std::string& root : txn->roots_) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      // A missing root gets no entry in before_, which later tells RemoveAdded to delete it whole.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Errorf("init: inspect rollback path {}: {}", root,
                    fsutil::NewPathError("lstat", root, fsutil::Errno(errno)));
    }
    // A file or link has no names to list, but still needs its empty entry to show that it
    // existed.
    if (!S_ISDIR(st.st_mode)) {
      txn->before_[root] = {};
      continue;
    }
    auto listed = ListTree(root, txn->skip_);
    if (!listed.ok()) return Errorf("init: inspect rollback path {}: {}", root, listed.error());
    txn->before_[root] = std::move(listed).value();
  }

  // The journal folder comes before the snapshot. If the process dies between the two, recovery
  // finds a folder without journal.json and just deletes it, since no change had begun.
  ZV_TRY_STATUS(txn->OpenJournal(JournalsDirFor(svc)));
  // StringsJoinUnique needs sorted names: kits b, a, b become "a,b" in the label.
  std::sort(kits.begin(), kits.end());
  backups::SnapshotBundleOptions opts;
  opts.Roots = txn->roots_;
  opts.ExactFiles = txn->exact_files_;
  opts.Label = "pre-kit-repair-install-mode " + StringsJoinUnique(kits);
  // On a first install none of the roots may exist yet, and the transaction still needs a snapshot
  // ID, because Rollback refuses to work without one.
  opts.AllowEmpty = true;
  opts.Excludes = txn->skip_;
  auto id = backups::SnapshotBundle(ctx, opts);
  if (!id.ok()) {
    txn->CloseJournal();
    return Errorf("init: snapshot install-mode recovery bundle: {}", id.error());
  }
  txn->snapshot_id_ = *id;
  // From here on a crash leads to a rollback. If the write fails, the journal folder is removed
  // but the snapshot stays, and the error names it.
  if (Error e = WriteJournal(txn->journal_dir_, StateOf("open", txn->snapshot_id_, txn->roots_,
                                                        txn->skip_, txn->before_, {}))) {
    txn->CloseJournal();
    return Errorf("init: record install-mode journal (snapshot {} kept): {}", txn->snapshot_id_,
                  e);
  }
  return txn;
}

// Call it after the last change and before Rollback, which refuses without the images. A root that
// changes between this call and Rollback is taken for someone else's work. The images gather in a
// local map, so a failed capture leaves the earlier ones untouched.
Error InstallModeTransaction::RecordPostImages() {
  std::map<std::string, InstallModePathImage> images;
  for (const std::string& root : roots_) {
    ZV_ASSIGN_OR_RETURN(InstallModePathImage img, CaptureInstallModePathImage(root, skip_));
    images[root] = img;
  }
  postimages_ = std::move(images);
  return WriteJournal(journal_dir_,
                      StateOf("open", snapshot_id_, roots_, skip_, before_, postimages_));
}

// Deleting the journal is what makes the changes final: until then, a crash would have the next
// recovery pass roll them back. A later Rollback does nothing and reports success.
void InstallModeTransaction::MarkCommitted() {
  committed_ = true;
  CloseJournal();
}

// Restores without looking at the post-images and leaves the journal open; Rollback is the checked
// way in.
Error InstallModeTransaction::Restore(const ctx::Context& ctx) {
  return RestoreJournal(ctx, StateOf("open", snapshot_id_, roots_, skip_, before_, postimages_));
}

Error InstallModeTransaction::Rollback(const ctx::Context& ctx) {
  if (committed_) return {};
  // Without a snapshot ID there is nothing to restore from, and deleting the added files alone
  // would leave the roots half undone.
  if (snapshot_id_.empty()) return Errorf("rollback conflict: install-mode recovery bundle is missing");
  Error err = CheckPostImages(roots_, skip_, postimages_);
  if (!err) err = Restore(ctx);
  // One rollback ends the transaction whatever it found: a refused or
  // failed one leaves the snapshot for a manual restore.
  CloseJournal();
  return err;
}

// Lets a caller roll back without testing whether a transaction was ever begun; a null one is no
// error.
Error RollbackInstallModeTransaction(InstallModeTransaction* txn, const ctx::Context& ctx) {
  if (txn == nullptr) return {};
  return txn->Rollback(ctx);
}

// ---- Recovery after a crash ---------------------------------------------------------

void InstallModeTransaction::RecoverInterrupted(const ctx::Context& ctx, const std::string& home,
                                                std::vector<std::string>* warnings) {
  const std::string dir = InstallModeJournalsDir(home);
  auto names = backups::SortedDirNames(dir);
  if (!names.ok()) {
    // A missing folder only means that no transaction has left a journal, so it gives no warning.
    if (!fsutil::IsNotExist(names.error()))
      warnings->push_back(fmt::format("install-mode transactions: cannot list {}: {}", dir,
                                      names.error().Message()));
    return;
  }
  for (const std::string& name : *names) {
    // Stops between two journals when the context has ended; those not yet reached stay for the
    // next pass.
    if (ctx.Err()) return;
    const std::string path = pathx::Join({dir, name});
    auto fi = fsutil::Lstat(path);
    if (!fi.ok() || !fi->IsDir()) continue;
    const std::string lock = pathx::Join({path, kOwnerLockName});
    // Opened without O_CREAT, so looking at a journal adds nothing to it. A failed open does not
    // end the work on this entry: a process that died right after mkdir left no lock file behind.
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && !backups::TryLockFd(fd)) {
      ::close(fd);  // its process still runs
      continue;
    }
    // Keeps the owner lock until this journal is dealt with, and frees it on each of the continue
    // paths below.
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    auto text = fsutil::ReadFile(pathx::Join({path, kJournalName}));
    if (!text.ok()) {
      // The journal is written once the snapshot exists, before any change:
      // without it nothing was changed.
      if (fsutil::IsNotExist(text.error())) (void)backups::RemoveAll(path);
      else
        warnings->push_back(fmt::format("install-mode transaction {}: cannot read its journal "
                                        "({}); left in place at {}",
                                        name, text.error().Message(), path));
      continue;
    }
    auto j = DecodeJournal(*text);
    // Without a snapshot ID no restore is possible, so such a journal is kept for a person to look
    // at and not deleted.
    if (!j.ok() || j->snapshot_id.empty()) {
      warnings->push_back(fmt::format(
          "install-mode transaction {}: its journal is unreadable; left in place at {}", name,
          path));
      continue;
    }
    // A committed transaction has nothing to undo; only its folder remains to be removed.
    if (j->state == "committed") {
      (void)backups::RemoveAll(path);
      continue;
    }
    // A process that died in the middle of a change recorded no post-images:
    // it held the lifecycle lock until it died, so what the roots hold now is
    // its own unfinished work, which is undone. Once post-images exist, a
    // root that changed since is kept.
    Error err;
    if (!j->postimages.empty()) err = CheckPostImages(j->roots, j->skip, j->postimages);
    // After a conflict the journal is still removed below, so the warning appears once and carries
    // the snapshot ID needed for restoring by hand. A failed restore, by contrast, keeps its
    // journal.
    if (err) {
      warnings->push_back(fmt::format(
          "install-mode transaction {}: {}; snapshot {} is kept for a manual restore", name,
          err.Message(), j->snapshot_id));
    } else if (Error e = RestoreJournal(ctx, *j)) {
      // Left in place: the next taker of the lock tries again.
      warnings->push_back(fmt::format(
          "install-mode transaction {}: {}; left in place at {}", name, e.Message(), path));
      continue;
    } else {
      warnings->push_back(fmt::format(
          "install-mode transaction: rolled back interrupted transaction {} from snapshot {}",
          name, j->snapshot_id));
    }
    if (fault::Hit("installtxn.modetxn.recovery.before-remove")) continue;
    (void)backups::RemoveAll(path);
  }
  (void)::rmdir(dir.c_str());
}

}  // namespace zv::installtxn
