// The activation transaction: publishes staged trees and writes the changes
// of skill-state documents and projected skill files, all under one
// journal. The journal is durable before anything it names changes, so a
// crash at any step leaves either an open journal (recovery rolls it back)
// or a committed one (recovery completes it).
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <limits.h>

#include <algorithm>
#include <set>

#include "base/fault/fault.h"
#include "base/json/json.h"
#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/heldfolders.h"
#include "platform/fsutil/winnames.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"
#include "install/skilltree/errors.h"
#include "install/skilltree/path.h"

namespace zv::skillstore {
namespace {

using strutil::Quote;

// One root of the transaction's changes: existing (open, with identity) or
// to be created below its nearest existing ancestor.
struct PlannedRoot {
  std::string path;
  std::optional<Root> handle;
  std::string identity;
  int created = -1;  // index into Journal::CreatedRoots
};

// The folders one thread of a pass holds open, per root.
using HeldByRoot = std::map<std::string, std::unique_ptr<fsutil::HeldFolders>>;

// Threads that share the passes over the entries.
constexpr size_t kEntryThreads = 4;

std::string ModeOf(uint32_t perm) { return (perm & 0111) ? "100755" : "100644"; }

// The generation member of a lock's bytes; nullopt when unreadable.
// Formerly `lockGeneration`.
std::optional<uint64_t> ParseLockGeneration(std::string_view data) {
  auto v = json::Decode(data);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const json::Value* g = v->Get("generation");
  if (!g) return 0;
  const std::string& text = g->number_text();
  uint64_t n = 0;
  if (!g->is_number() || text.find_first_not_of("0123456789") != std::string::npos ||
      !g->GetUint64(&n))
    return std::nullopt;
  return n;
}

// The manifest text with providers added and the mode source raised to
// "recorded" when the new tree's is; nullopt when nothing changes.
std::optional<std::string> Grow(const StoredEntry& stored, const StagedTree& tree) {
  std::vector<std::string> providers = stored.entry.Providers;
  bool changed = false;
  for (const std::string& p : tree.providers)
    if (std::find(providers.begin(), providers.end(), p) == providers.end()) {
      providers.push_back(p);
      changed = true;
    }
  std::string modeSource = stored.entry.ModeSource;
  if (tree.manifest.ModeSource == skilltree::kModeSourceRecorded &&
      modeSource != skilltree::kModeSourceRecorded) {
    modeSource = std::string(skilltree::kModeSourceRecorded);
    changed = true;
  }
  if (!changed) return std::nullopt;
  json::Object members = stored.members;
  json::Array list;
  for (const std::string& p : providers) list.emplace_back(p);
  members.Set("providers", json::Value(std::move(list)));
  members.Set("modeSource", json::Value(modeSource));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(members)), opts);
}

class Transaction {
 public:
  Transaction(const Store& store, const ctx::Context& ctx) : s_(store), ctx_(ctx) {}

  Result<ActivateResult> Run(std::vector<StagedTree> trees, std::vector<Change> changes,
                             std::vector<std::string> register_roots) {
    trees_ = std::move(trees);
    auto res = RunTransaction(std::move(changes), std::move(register_roots));
    if (!res.ok()) {
      for (size_t i = 0; i < trees_.size(); i++)
        if (!published_.count(i)) (void)s_.Discard(trees_[i]);
    }
    return res;
  }

 private:
  const Store& s_;
  const ctx::Context& ctx_;
  std::vector<StagedTree> trees_;
  std::set<size_t> published_;
  Journal j_;
  ActivateResult res_;
  std::map<std::string, PlannedRoot> roots_;
  std::vector<std::optional<std::string>> contents_;  // per entry
  std::vector<uint32_t> perms_;                       // per entry
  std::vector<std::string> pendingRegisters_;
  std::vector<char> pending_;  // per entry: its temporary file is not yet in place

  // Formerly `home`.
  std::string StoreHome() const { return s_.Home(); }

  // Formerly `run`.
  Result<ActivateResult> RunTransaction(std::vector<Change> changes, std::vector<std::string> registers) {
    ZV_TRY_STATUS(CheckMutation(ctx_));
    std::vector<std::string> digests;
    for (const StagedTree& t : trees_) digests.push_back(t.Digest());
    ZV_TRY_STATUS(s_.CheckBlocked(digests));

    j_.TxID = NewTxId();
    j_.State = "open";
    j_.Operation = "activate";
    res_.TxID = j_.TxID;
    for (const std::string& r : registers) ZV_TRY_STATUS(PlanRegister(r));

    std::vector<size_t> toPublish;
    std::vector<std::string> corrupt;
    std::set<std::string> seen;
    for (size_t i = 0; i < trees_.size(); i++) {
      const StagedTree& t = trees_[i];
      if (!seen.insert(t.Digest()).second)
        return Errorf("skillstore: tree {} is staged twice", t.Digest());
      ZV_ASSIGN_OR_RETURN(bool complete, s_.EntryComplete(t.Digest()));
      if (!complete) {
        toPublish.push_back(i);
        continue;
      }
      auto stored = s_.VerifyStoredEntry(ctx_, t.Digest());
      if (!stored.ok()) {
        if (!HasCode(stored.error(), kCodeCorrupt)) return stored.error();
        corrupt.push_back(t.Digest());
        toPublish.push_back(i);
        continue;
      }
      res_.ReusedEntries.push_back(t.Digest());
      if (auto text = Grow(*stored, t)) {
        ZV_ASSIGN_OR_RETURN(std::string hex, DigestHex(t.Digest()));
        ZV_ASSIGN_OR_RETURN(Root entries, OpenDir(StoreHome(), "store/sha256", false));
        ZV_ASSIGN_OR_RETURN(std::string old, ReadContent(entries, hex + ".tree.json"));
        Change c;
        c.Root = StoreHome();
        c.Path = "store/sha256/" + hex + ".tree.json";
        c.Content = std::move(*text);
        c.Perm = 0444;
        c.ExpectSha256 = Sha256Hex(old);
        changes.push_back(std::move(c));
      }
      published_.insert(i);  // nothing of it is left to discard after the entry is reused
      ZV_TRY_STATUS(s_.Discard(t));
    }
    for (size_t i : toPublish) j_.StoreEntries.push_back(trees_[i].Digest());
    ZV_TRY_STATUS(PlanChanges(changes));

    for (const std::string& d : corrupt) {
      ZV_TRY_STATUS(s_.QuarantineEntry(d));
      res_.Quarantined.push_back(d);
    }

    ZV_TRY_STATUS(SaveCopies());
    ZV_TRY_STATUS(fault::Hit("skillstore.activate.before-journal"));
    if (zv::Error err = s_.WriteJournal(j_)) {
      // Nothing has changed yet: a journal that got in place without its
      // folder flush goes again, so it blocks no later writer.
      if (errors::Is(err, ErrJournalNotFlushed())) (void)s_.RemoveJournal(j_.TxID);
      RemoveCopies();
      return err;
    }
    zv::Error err = Execute(toPublish);
    if (!err) return res_;
    return Failed(err);
  }

  zv::Error PlanRegister(const std::string& root) {
    std::string clean = pathx::Clean(root);
    auto id = IdentityOf(clean);
    if (!id.ok()) {
      if (fsutil::IsNotExist(id.error())) {
        pendingRegisters_.push_back(clean);
        return {};
      }
      return id.error();
    }
    ZV_ASSIGN_OR_RETURN(std::string resolved, ResolvedPath(clean));
    j_.Registers.push_back({clean, resolved, *id, {}});
    return {};
  }

  static Result<std::string> ResolvedPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
      return fsutil::NewPathError("realpath", path, fsutil::Errno(errno));
    return std::string(buf);
  }

  // Opens the root, or plans its creation below the nearest existing
  // ancestor.
  Result<PlannedRoot*> PlanRoot(const std::string& path) {
    auto it = roots_.find(path);
    if (it != roots_.end()) return &it->second;
    PlannedRoot pr;
    pr.path = path;
    auto opened = OpenTargetRoot(path);
    if (opened.ok()) {
      pr.handle = std::move(opened->first);
      pr.identity = std::move(opened->second);
    } else if (fsutil::IsNotExist(opened.error())) {
      std::vector<std::string> missing{pathx::Base(path)};
      std::string anchor = pathx::Dir(path);
      while (true) {
        auto a = OpenTargetRoot(anchor);
        if (a.ok()) {
          CreatedRoot cr;
          cr.Anchor = anchor;
          cr.AnchorIdentity = a->second;
          std::string chain;
          for (auto m = missing.rbegin(); m != missing.rend(); ++m) {
            chain = chain.empty() ? *m : chain + "/" + *m;
            cr.Dirs.push_back(chain);
          }
          pr.created = static_cast<int>(j_.CreatedRoots.size());
          j_.CreatedRoots.push_back(std::move(cr));
          break;
        }
        if (!fsutil::IsNotExist(a.error()) || anchor == "/") return a.error();
        missing.push_back(pathx::Base(anchor));
        anchor = pathx::Dir(anchor);
      }
    } else {
      return opened.error();
    }
    return &roots_.emplace(path, std::move(pr)).first->second;
  }

  zv::Error PlanChanges(const std::vector<Change>& changes) {
    std::map<std::string, std::string> folded;
    std::set<std::pair<std::string, std::string>> createdDirs, foundDirs;
    for (const Change& c : changes) {
      std::string root = pathx::Clean(c.Root);
      if (!pathx::IsAbs(root))
        return Errorf("skillstore: change root {} is not absolute", Quote(c.Root));
      for (const std::string& seg : strutil::Split(c.Path, "/"))
        ZV_TRY_STATUS(skilltree::ValidateSegment(seg));
      std::string full = pathx::Join({root, c.Path});
      if (full.size() >= PATH_MAX)
        return NewError(kCodePathTooLong, full, "path is longer than this host can open");
      std::string key = fsutil::FoldWindowsNameKey(full);
      auto [pos, fresh] = folded.emplace(key, full);
      if (!fresh)
        return NewError(kCodeCaseCollision, full,
                        fmt::format("collides with {}", Quote(pos->second)));
      if (!c.ExpectAbsent && c.ExpectSha256.empty())
        return Errorf("skillstore: change {} names no expected state", full);
      ZV_ASSIGN_OR_RETURN(PlannedRoot * pr, PlanRoot(root));

      Entry e;
      e.Root = root;
      e.RootIdentity = pr->identity;
      e.Path = c.Path;
      Before b;
      b.Kind = "absent";
      std::optional<std::string> oldContent;
      auto [parentRel, name] = SplitRel(c.Path);
      if (pr->handle) {
        // Below a folder an earlier change found missing nothing is there.
        Observation obs;
        if (parentRel == "." || !createdDirs.count({root, parentRel})) {
          ZV_ASSIGN_OR_RETURN(obs, Observe(*pr->handle, c.Path));
        }
        switch (obs.kind) {
          case ObsKind::Link:
            return NewError(kCodeLinkRefused, full, "a link or special file is in the path");
          case ObsKind::FileInTheWay:
            return NewError(kCodeUnownedPath, full, "a file is where a directory is needed");
          case ObsKind::Directory:
            return NewError(kCodeUnownedPath, full, "a directory is where a file is expected");
          case ObsKind::File:
            if (c.ExpectAbsent || obs.sha256 != c.ExpectSha256)
              return NewError(kCodeModified, full, "the file changed after the plan");
            b.Kind = "file";
            b.Sha256 = obs.sha256;
            b.Mode = ModeOf(obs.perm);
            b.Perm = fmt::format("{:04o}", obs.perm);
            b.Copy = fmt::format("{:04d}", j_.Entries.size() + 1);
            oldContent = std::move(obs.content);
            break;
          case ObsKind::Absent:
            if (!c.ExpectAbsent)
              return NewError(kCodeModified, full, "the file is gone after the plan");
            break;
        }
        // Folders on the way that do not exist yet are created by the
        // transaction and removed again by a rollback.
        std::vector<std::string> parts = pathx::Elements(parentRel);
        std::string prefix;
        bool missing = false;
        for (const std::string& part : parts) {
          prefix = prefix.empty() ? part : prefix + "/" + part;
          if (!missing && createdDirs.count({root, prefix})) missing = true;
          if (!missing) {
            if (foundDirs.count({root, prefix})) continue;
            auto st = OpenSub(*pr->handle, prefix, false);
            if (st.ok()) {
              foundDirs.insert({root, prefix});
              continue;
            }
            if (!fsutil::IsNotExist(st.error())) return st.error();
            missing = true;
          }
          if (createdDirs.insert({root, prefix}).second)
            j_.CreatedDirs.push_back({root, pr->identity, prefix, {}});
        }
      } else {
        if (!c.ExpectAbsent)
          return NewError(kCodeModified, full, "the file is gone after the plan");
        std::string prefix;
        for (const std::string& part : pathx::Elements(parentRel)) {
          prefix = prefix.empty() ? part : prefix + "/" + part;
          if (createdDirs.insert({root, prefix}).second)
            j_.CreatedDirs.push_back({root, "", prefix, {}});
        }
      }
      if (c.LockGeneration) {
        std::optional<uint64_t> current = oldContent ? ParseLockGeneration(*oldContent) : 0;
        if (!current)
          return NewError(kCodeGenerationConflict, full,
                          "the lock on disk has no readable generation");
        if (*current != *c.LockGeneration)
          return NewError(kCodeGenerationConflict, full,
                          fmt::format("the lock is at generation {}, the plan started from {}",
                                      *current, *c.LockGeneration));
        j_.Locks.push_back({root, pr->identity, c.Path, *c.LockGeneration, {}});
      }
      if (!c.Content && b.Kind == "absent") continue;  // removing what is not there
      if (c.Content) {
        e.TempName = NewTempName();
        e.NewSha256 = c.ContentSha256.empty() ? Sha256Hex(*c.Content) : c.ContentSha256;
      }
      e.before = std::move(b);
      j_.Entries.push_back(std::move(e));
      contents_.push_back(c.Content);
      perms_.push_back(c.Perm & 07777);
      copies_.push_back(std::move(oldContent));
    }
    return {};
  }

  std::vector<std::optional<std::string>> copies_;  // per entry: the old bytes to save

  zv::Error SaveCopies() {
    bool any =
        std::any_of(copies_.begin(), copies_.end(), [](const auto& c) { return c.has_value(); });
    ZV_ASSIGN_OR_RETURN(Root journals, OpenDir(StoreHome(), kJournalsDir, true));
    ZV_TRY_STATUS(journals.Mkdir(j_.TxID, 0700));
    if (!any) return SyncFile(journals.fd(), journals.Name());
    ZV_ASSIGN_OR_RETURN(Root dir, OpenSub(journals, j_.TxID, false));
    for (size_t i = 0; i < copies_.size(); i++) {
      if (!copies_[i]) continue;
      if (zv::Error err = WriteExclusive(dir, j_.Entries[i].before->Copy, *copies_[i], 0600)) {
        RemoveCopies();
        return err;
      }
    }
    ZV_TRY_STATUS(SyncFile(dir.fd(), dir.Name()));
    return SyncFile(journals.fd(), journals.Name());
  }

  void RemoveCopies() {
    auto journals = OpenDir(StoreHome(), kJournalsDir, false);
    if (journals.ok()) (void)RemoveTree(*journals, j_.TxID);
  }

  void StampRoot(PlannedRoot& pr, const std::string& id) {
    pr.identity = id;
    j_.CreatedRoots[static_cast<size_t>(pr.created)].RootIdentity = id;
    for (Entry& e : j_.Entries)
      if (e.Root == pr.path) e.RootIdentity = id;
    for (CreatedDir& c : j_.CreatedDirs)
      if (c.Root == pr.path) c.RootIdentity = id;
    for (LockRef& l : j_.Locks)
      if (l.Root == pr.path) l.RootIdentity = id;
  }

  zv::Error CreateRoots() {
    bool any = false;
    // Two missing roots may share missing parents; the first one makes them.
    std::set<std::string> made;
    for (auto& [path, pr] : roots_) {
      if (pr.created < 0) continue;
      const CreatedRoot& cr = j_.CreatedRoots[static_cast<size_t>(pr.created)];
      ZV_ASSIGN_OR_RETURN(auto anchor, OpenTargetRoot(cr.Anchor));
      if (anchor.second != cr.AnchorIdentity)
        return NewError(kCodeModified, cr.Anchor, "anchor identity changed");
      for (const std::string& d : cr.Dirs) {
        std::string full = pathx::Join({cr.Anchor, d});
        if (made.count(full)) continue;
        auto [parentRel, name] = SplitRel(d);
        ZV_ASSIGN_OR_RETURN(Root parent, OpenSub(anchor.first, parentRel, false));
        if (zv::Error err = parent.Mkdir(name, 0755)) {
          if (fsutil::IsExist(err))
            return NewError(kCodeModified, pathx::Join({cr.Anchor, d}),
                            "a folder appeared after the plan");
          return err;
        }
        ZV_TRY_STATUS(SyncFile(parent.fd(), parent.Name()));
        made.insert(full);
      }
      ZV_ASSIGN_OR_RETURN(Root made, OpenSub(anchor.first, cr.Dirs.back(), false));
      ZV_ASSIGN_OR_RETURN(std::string id, ReadRootIdentity(made));
      pr.handle = std::move(made);
      StampRoot(pr, id);
      any = true;
    }
    for (const std::string& r : pendingRegisters_) {
      auto it = roots_.find(r);
      if (it == roots_.end() || !it->second.handle)
        return Errorf("skillstore: register root {} does not exist", Quote(r));
      ZV_ASSIGN_OR_RETURN(std::string resolved, ResolvedPath(r));
      j_.Registers.push_back({r, resolved, it->second.identity, {}});
      any = true;
    }
    if (any) ZV_TRY_STATUS(s_.WriteJournal(j_));
    return fault::Hit("skillstore.activate.after-roots");
  }

  // Batched, the published trees are flushed with the staged files (see
  // FlushFileSystems): the open journal removes them again if the
  // transaction never commits.
  zv::Error Publish(const std::vector<size_t>& toPublish, bool batched) {
    if (toPublish.empty()) return {};
    ZV_ASSIGN_OR_RETURN(Root staging, OpenDir(StoreHome(), "store/staging", false));
    ZV_ASSIGN_OR_RETURN(Root entries, OpenDir(StoreHome(), "store/sha256", true));
    // Each tree moves into an entry of its own, so a few threads share them.
    std::vector<zv::Error> errs(toPublish.size());
    std::vector<char> made(toPublish.size(), 0);
    parallel::ForEach(toPublish.size(), kEntryThreads, [&](size_t k) {
      auto done = s_.PublishTreeIn(ctx_, trees_[toPublish[k]], !batched, staging, entries);
      if (!done.ok()) {
        errs[k] = done.error();
        return;
      }
      made[k] = 1;
      errs[k] = fault::Hit("skillstore.activate.after-publish");
    });
    for (size_t k = 0; k < toPublish.size(); k++) {
      if (!made[k]) continue;
      published_.insert(toPublish[k]);
      res_.CreatedEntries.push_back(trees_[toPublish[k]].Digest());
    }
    for (size_t k = 0; k < toPublish.size(); k++) {
      if (!errs[k]) continue;
      const size_t i = toPublish[k];
      if (!made[k] && errors::Is(errs[k], ErrEntryAppeared())) {
        std::erase(j_.StoreEntries, trees_[i].Digest());
        published_.insert(i);
        return JoinErrors({errs[k], s_.WriteJournal(j_)});
      }
      return errs[k];
    }
    return {};
  }


  // The entry's state now, against what the plan found.
  zv::Error CheckBefore(const Entry& e, const Root& parent, const std::string& name) {
    ZV_ASSIGN_OR_RETURN(Observation now, ObserveLeaf(parent, name));
    const Before& b = *e.before;
    bool same = b.Kind == "file" ? now.kind == ObsKind::File && now.sha256 == b.Sha256
                                 : now.kind == ObsKind::Absent;
    if (!same)
      return NewError(kCodeModified, pathx::Join({e.Root, e.Path}), "the file changed after the plan");
    return {};
  }

  // The folder of the entry's file, held open for the entries after it.
  Result<const Root*> EntryParent(const Entry& e, bool create, HeldByRoot& held) {
    PlannedRoot& pr = roots_.at(e.Root);
    auto id = ReadRootIdentity(*pr.handle);
    if (!id.ok()) return id.error();
    if (*id != e.RootIdentity) return NewError(kCodeModified, e.Root, "root identity changed");
    std::unique_ptr<fsutil::HeldFolders>& folders = held[e.Root];
    if (!folders) folders = std::make_unique<fsutil::HeldFolders>(*pr.handle);
    const std::string parent = SplitRel(e.Path).first;
    auto dir = folders->Get(parent, create, 0755);
    if (!dir.ok()) return LinkRefused(parent, dir.error());
    return dir;
  }

  // The entries in runs that lie in one top folder of one root, in order.
  std::vector<std::pair<size_t, size_t>> EntryGroups() const {
    std::vector<std::pair<size_t, size_t>> groups;
    auto top = [](const Entry& e) { return e.Path.substr(0, e.Path.find('/')); };
    for (size_t i = 0; i < j_.Entries.size(); i++) {
      const Entry& e = j_.Entries[i];
      if (groups.empty() || e.Root != j_.Entries[i - 1].Root || top(e) != top(j_.Entries[i - 1]))
        groups.emplace_back(i, i);
      groups.back().second = i + 1;
    }
    return groups;
  }

  // Runs step over every entry: the entries of one group in order on one
  // thread, the groups on a few threads (no two groups share a file, and a
  // folder two of them make is made once). The first failure in entry
  // order is returned; a group stops at its own.
  zv::Error ForEachEntry(const std::function<zv::Error(size_t, HeldByRoot&)>& step) {
    const auto groups = EntryGroups();
    std::vector<zv::Error> errs(groups.size());
    parallel::ForEach(groups.size(), kEntryThreads, [&](size_t g) {
      HeldByRoot held;
      for (size_t i = groups[g].first; i < groups[g].second && !errs[g]; i++)
        errs[g] = step(i, held);
    });
    for (zv::Error& e : errs)
      if (e) return e;
    return {};
  }

  // First pass: every new content goes into its temporary file beside the
  // target. Where one flush of the whole file system makes them durable
  // (batched), the files are not flushed one by one.
  zv::Error StageEntry(size_t i, bool batched, HeldByRoot& held) {
    const Entry& e = j_.Entries[i];
    ZV_ASSIGN_OR_RETURN(const Root* dir, EntryParent(e, true, held));
    const Root& parent = *dir;
    const std::string name = SplitRel(e.Path).second;
    ZV_TRY_STATUS(CheckBefore(e, parent, name));
    if (!contents_[i]) return {};
    pending_[i] = 1;
    ZV_TRY_STATUS(WriteTemp(parent, e.TempName, *contents_[i], perms_[i], !batched));
    return fault::Hit("skillstore.activate.after-temp");
  }

  // Everything written so far durable at once: one flush per file system of
  // the home (the published trees) and of the roots written.
  zv::Error FlushFileSystems() {
    ZV_ASSIGN_OR_RETURN(Root home, OpenDir(s_.Home(), ".", false));
    std::vector<const Root*> dirs{&home};
    for (auto& [path, pr] : roots_)
      if (pr.handle) dirs.push_back(&*pr.handle);
    std::set<uint64_t> devices;
    for (const Root* d : dirs) {
      struct stat st;
      if (::fstat(d->fd(), &st) != 0)
        return fsutil::NewPathError("fstat", d->Name(), fsutil::Errno(errno));
      if (!devices.insert(st.st_dev).second) continue;
      ZV_TRY_STATUS(SyncFileSystem(d->fd(), d->Name()));
    }
    return {};
  }

  // Second pass: each temporary file replaces its target, or the target goes.
  zv::Error PlaceEntry(size_t i, HeldByRoot& held) {
    const Entry& e = j_.Entries[i];
    ZV_ASSIGN_OR_RETURN(const Root* dir, EntryParent(e, false, held));
    const Root& parent = *dir;
    auto [parentRel, name] = SplitRel(e.Path);
    const Before& b = *e.before;
    // A replaced file is looked at again: a writer outside the lock may
    // have changed it since the first pass.
    if (b.Kind == "file") ZV_TRY_STATUS(CheckBefore(e, parent, name));
    if (contents_[i]) {
      if (b.Kind == "absent")
        ZV_TRY_STATUS(fsutil::RenameRootNoReplace(parent, e.TempName, name));
      else
        ZV_TRY_STATUS(fsutil::RenameReplacingInRoot(parent, e.TempName, name));
      pending_[i] = 0;
    } else {
      ZV_TRY_STATUS(RemoveFile(parent, name));
    }
    return fault::Hit("skillstore.activate.after-entry");
  }

  // Without a whole file system flush, the folders of every placed entry
  // and the folders above them are flushed one by one (created folders
  // must survive a power cut too).
  zv::Error FlushPlacedFolders() {
    std::set<std::pair<std::string, std::string>> touched;
    for (const Entry& e : j_.Entries) {
      std::string dir = SplitRel(e.Path).first;
      touched.insert({e.Root, dir});
      while (dir != ".") {
        dir = SplitRel(dir).first;
        touched.insert({e.Root, dir});
      }
    }
    for (const auto& [root, dir] : touched) ZV_TRY_STATUS(SyncDirOf(*roots_.at(root).handle, dir));
    std::vector<std::string> barrier{StoreHome()};
    for (const CreatedRoot& c : j_.CreatedRoots) barrier.push_back(c.Anchor);
    return FullBarrier(barrier);
  }

  zv::Error Execute(const std::vector<size_t>& toPublish) {
    ZV_TRY_STATUS(fault::Hit("skillstore.activate.after-journal"));
    ZV_TRY_STATUS(CreateRoots());
    // Batched (one flush of each file system instead of one per file and
    // folder), the published trees and the temporary files become durable
    // together before any target is replaced, and the renames together
    // before the commit.
    const bool batched = FileSystemSyncAvailable();
    ZV_TRY_STATUS(Publish(toPublish, batched));
    pending_.assign(j_.Entries.size(), 0);
    ZV_TRY_STATUS(ForEachEntry(
        [&](size_t i, HeldByRoot& held) { return StageEntry(i, batched, held); }));
    if (batched) ZV_TRY_STATUS(FlushFileSystems());
    ZV_TRY_STATUS(ForEachEntry([&](size_t i, HeldByRoot& held) { return PlaceEntry(i, held); }));
    ZV_TRY_STATUS(batched ? FlushFileSystems() : FlushPlacedFolders());
    ZV_TRY_STATUS(fault::Hit("skillstore.activate.before-commit"));
    j_.State = "committed";
    if (zv::Error err = s_.WriteJournal(j_)) {
      if (!errors::Is(err, ErrJournalNotFlushed())) {
        j_.State = "open";
        return err;
      }
    }
    ZV_TRY_STATUS(fault::Hit("skillstore.activate.after-commit"));
    for (auto& [path, pr] : roots_)
      if (pr.handle) (void)pr.handle->Close();
    if (zv::Error err = s_.Finish(j_.TxID, nullptr))
      committedErr_ = Errorf(
          "skillstore: transaction {} committed, but its journal stays for "
          "recovery: {}",
          j_.TxID, err);
    return committedErr_;
  }

  zv::Error committedErr_;

  Result<ActivateResult> Failed(const zv::Error& cause) {
    if (j_.State == "committed") return cause;  // in place; recovery finishes the journal
    std::vector<zv::Error> errs{cause};
    for (size_t i = 0; i < pending_.size(); i++) {
      if (!pending_[i]) continue;
      const Entry& e = j_.Entries[i];
      auto it = roots_.find(e.Root);
      if (it != roots_.end() && it->second.handle)
        errs.push_back(RemoveTemp(*it->second.handle, e));
    }
    // Forget what was never created, so that the rollback neither looks for
    // it nor removes a folder somebody else made since.
    std::vector<CreatedRoot> roots;
    for (CreatedRoot& c : j_.CreatedRoots)
      if (!c.RootIdentity.empty()) roots.push_back(std::move(c));
    j_.CreatedRoots = std::move(roots);
    std::vector<CreatedDir> dirs;
    for (CreatedDir& c : j_.CreatedDirs) {
      if (c.RootIdentity.empty()) continue;
      auto it = roots_.find(c.Root);
      if (it == roots_.end() || !it->second.handle) continue;
      auto st = it->second.handle->Lstat(c.Path);
      if (st.ok()) dirs.push_back(std::move(c));
    }
    j_.CreatedDirs = std::move(dirs);
    for (auto& [path, pr] : roots_)
      if (pr.handle) (void)pr.handle->Close();
    RecoveryReport report;
    errs.push_back(s_.Rollback(j_, report));
    for (const JournalProblem& p : report.RecoveryRequired)
      errs.push_back(RecoveryRequiredError(p.TxID, p.Paths, p.Reason));
    return JoinErrors(std::move(errs));
  }
};

}  // namespace

Result<ActivateResult> Store::Activate(const ctx::Context& ctx, std::vector<StagedTree> trees,
                                       std::vector<Change> changes,
                                       std::vector<std::string> register_roots) const {
  Transaction tx(*this, ctx);
  return tx.Run(std::move(trees), std::move(changes), std::move(register_roots));
}

}  // namespace zv::skillstore
