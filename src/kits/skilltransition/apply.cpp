/*
 * Turns the plans of one run into file changes that each state the file state they expect, and
 * hands them to the store as one activation. changes() builds the list in order: skill files,
 * extra changes, receipts, the lock, then the project's registry entry. activate() compares the
 * lock file with the one planned from, passes on the list and the staged trees, and prunes emptied
 * directories. Binding() condenses the same plans into a digest for confirmation. LoadContent()
 * must run first for a release that writes files, as changes() fails without content; it takes
 * matching bytes from the store or has StageRelease() fetch them.
 */
#include "kits/skilltransition/apply.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "core/skillsource/errors.h"
#include "install/skillstate/document.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/primitives.h"
#include "install/skilltree/tree.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/root.h"

namespace zv::skilltransition {
namespace {

// Relative to the state root. changes() creates it with the pattern * when it is absent, so git
// ignores the directory's contents; an existing file is left as it is.
inline constexpr std::string_view kGitignoreRel = ".zolvane/skill-state/.gitignore";

// The floor to whole seconds drops the fraction that %S would otherwise print, so 12:30:05.9 UTC
// gives 12:30:05Z.
std::string NowRFC3339() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// A change of root/rel that expects old (its SHA-256) or absence.
skillstore::Change change(const std::string& root, std::string rel,
                          std::optional<std::string> content,
                          const std::optional<std::string>& old) {
  skillstore::Change c;
  c.Root = root;
  c.Path = std::move(rel);
  c.Content = std::move(content);
  c.Perm = 0644;
  // One of the two expectations is set in either case, so the store can tell when the file
  // appeared, vanished or changed after it was read. A null content makes the change a removal.
  if (old)
    c.ExpectSha256 = skillstate::SHA256Hex(*old);
  else
    c.ExpectAbsent = true;
  return c;
}

// An empty raw document stands for a file that did not exist at load, so change() then expects
// absence rather than the hash of zero bytes.
std::optional<std::string> RawOf(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  return raw;
}

Error StoreCorrupt(std::string detail) {
  return NewLifecycleError("store.corrupt", std::move(detail));
}

}  // namespace

Result<std::vector<skillstore::Change>> VendraApply::changes() {
  std::vector<skillstore::Change> out;
  for (const planPtr& p : plans) {
    const VendraTarget& t = *p->target;
    // p->present maps a path inside the skill, without the alias, to the digest seen at planning.
    // A path in it must still have that digest, and a path not in it must still be absent; writes
    // and removals share the rule.
    auto expect = [&](skillstore::Change& c, const std::string& path) {
      auto it = p->present.find(path);
      c.ExpectAbsent = it == p->present.end();
      c.ExpectSha256 = c.ExpectAbsent ? "" : it->second;
    };
    // The verified content's digests, computed from the same bytes.
    std::map<std::string_view, std::string_view> digests;
    if (p->release)
      for (const skillsource::File& f : p->release->files) digests.emplace(f.Path, f.SHA256);
    for (const std::string& path : p->writes) {
      const std::string* data = nullptr;
      if (p->release && p->release->content)
        if (auto it = p->release->content->find(path); it != p->release->content->end())
          data = &it->second;
      // Reached when the plan has no release, when its content was not loaded, or when the content
      // lacks this path. The run then ends before the store is called.
      if (data == nullptr) return Errorf("skills: no verified content for {}", path);
      skillstore::Change c;
      c.Root = t.root;
      // With the alias pdf, the path docs/a.md becomes pdf/docs/a.md under the target root.
      c.Path = p->alias + "/" + path;
      c.Content = *data;
      if (auto d = digests.find(path); d != digests.end()) c.ContentSha256 = std::string(d->second);
      c.Perm = 0644;
      expect(c, path);
      out.push_back(std::move(c));
    }
    // Content stays unset here, which makes the change a removal.
    for (const std::string& path : p->removes) {
      skillstore::Change c;
      c.Root = t.root;
      c.Path = p->alias + "/" + path;
      expect(c, path);
      out.push_back(std::move(c));
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());

  // A working copy of the recorded document digests. The receipt and lock steps update it, so they
  // must come before WithEntry() writes it into the roots registry.
  std::map<std::string, std::string> recorded = sc->recorded;
  bool state_changed = false;
  for (const TargetPtr& tp : sc->targets) {
    const VendraTarget& t = *tp;
    if (t.edits.empty() || t.identity.empty()) continue;
    std::vector<skillstate::Object> list;
    // Edits replace or drop receipt entries by alias key. With entries a and b and the edits a =
    // null and c = new, the list becomes b, c; edited entries follow the untouched ones.
    if (t.receipt)
      for (const skillstate::Object& p : t.receipt->Projections())
        if (!t.edits.contains(skillstate::AliasKey(p.Str("alias")))) list.push_back(p);
    for (const auto& [alias, edit] : t.edits)
      if (edit) list.push_back(*edit);
    const std::string key = skillstate::StateKey(t.receiptRel);
    if (!list.empty()) {
      std::string bytes =
          skillstate::EncodeReceipt(t.receipt ? &*t.receipt : nullptr, list, t.runtime, sc->scope,
                                    kDeliveryNative, t.root, t.resolved, t.identity);
      // Identical bytes add no change, so repeating a run neither rewrites the receipt nor touches
      // the registry because of it.
      if (!t.receipt || bytes != t.receipt->Raw()) {
        recorded[key] = skillstate::SHA256Hex(bytes);
        out.push_back(change(sc->stateRoot, t.receiptRel, bytes,
                             t.receipt ? RawOf(t.receipt->Raw()) : std::nullopt));
        state_changed = true;
      }
    } else if (t.receipt) {
      // No projection is left, so the receipt is deleted. Its digest must go too, or the registry
      // would list a document that no longer exists.
      recorded.erase(key);
      out.push_back(change(sc->stateRoot, t.receiptRel, std::nullopt, RawOf(t.receipt->Raw())));
      state_changed = true;
    }
  }
  if (lockDirty) {
    // The document carries the next generation while LockGeneration names the one planned from:
    // starting at 7, the new bytes say 8 and c.LockGeneration is 7.
    std::string bytes = sc->lock.Document(sc->lock.Generation() + 1);
    skillstore::Change c = change(sc->stateRoot, sc->lockRel, bytes, RawOf(sc->lock.Raw()));
    c.LockGeneration = sc->lock.Generation();
    out.push_back(std::move(c));
    recorded[skillstate::StateKey(sc->lockRel)] = skillstate::SHA256Hex(bytes);
    state_changed = true;
  }
  // The registry holds digests of receipts and the lock, so it is rewritten only when one of them
  // changed, and only for a project scope.
  if (sc->scope == kScopeProject && state_changed) {
    ZV_ASSIGN_OR_RETURN(skillstate::Kind kind, skillstate::KindAt(sc->stateRoot, kGitignoreRel));
    if (kind == skillstate::Kind::Absent)
      out.push_back(change(sc->stateRoot, std::string(kGitignoreRel), "*\n", std::nullopt));
    std::string roots = sc->roots.WithEntry(sc->env.projectDir, sc->projectResolved,
                                            sc->projectIdentity, NowRFC3339(), recorded);
    out.push_back(
        change(sc->env.home, std::string(skillstate::kRootsPath), roots, RawOf(sc->roots.Raw())));
    registers = {sc->env.projectDir};
  }
  return out;
}

// sc->lock is the document loaded for planning, so the message names the generation the plan rests
// on, not the one now on disk.
Error VendraApply::GenerationConflict() const {
  return NewLifecycleError(
      "lock.generation_conflict",
      fmt::format("{} changed while this run planned from generation {}; nothing was written. "
                  "Re-run the command",
                  sc->LockPath(), sc->lock.Generation()));
}

Error VendraApply::activate(const ctx::Context& ctx, const skillstore::Store& store) {
  // Building the list comes first, so missing content ends the run before the store is called. The
  // trees are copied for the store while each release keeps its handle, which lets Discard()
  // release them after a failure.
  ZV_ASSIGN_OR_RETURN(std::vector<skillstore::Change> list, changes());
  std::vector<skillstore::StagedTree> trees;
  for (const ReleasePtr& r : releases)
    if (r->tree) trees.push_back(*r->tree);
  ZV_ASSIGN_OR_RETURN(
      std::optional<std::string> now,
      skillstate::ReadFile(sc->stateRoot, sc->lockRel, skillstate::kMaxDocumentBytes));
  // A missing file reads as an empty string and so equals the empty Raw() of a lock that was
  // absent at load. Comparing all bytes also catches an edit that kept the generation number.
  if (now.value_or("") != sc->lock.Raw()) return GenerationConflict();
  auto done = store.Activate(ctx, std::move(trees), std::move(list), registers);
  if (!done.ok()) {
    const skillstore::Error* se = errors::As<skillstore::Error>(done.error());
    // The lock can still change between the read above and the store's own checks. Such a failure
    // on the lock path is reported as a generation conflict, with the store's error joined; on
    // another path the store's error stands alone.
    if (se &&
        (se->Code == skillstore::kCodeGenerationConflict || se->Code == skillstore::kCodeModified ||
         se->Code == skillstore::kCodeUnownedPath) &&
        pathx::Clean(se->Path) == pathx::Clean(sc->LockPath()))
      return skillstore::JoinErrors({GenerationConflict(), done.error()});
    return done.error();
  }
  for (const std::string& q : done->Quarantined)
    warnings.push_back(fmt::format(
        "{}: the store entry {} failed verification; it was moved to the store quarantine and "
        "written again from the verified release",
        skillstore::kCodeCorrupt, q));
  // The activation has used the trees, so the handles are dropped and a later Discard() has
  // nothing to do.
  for (const ReleasePtr& r : releases) r->tree.reset();
  PruneEmptyDirs();
  return {};
}

void VendraApply::PruneEmptyDirs() {
  // Runs after activation, when the removals have emptied the directories. An empty entry means
  // the alias directory itself: for pdf, the entry docs gives pdf/docs and the empty one gives
  // pdf, so children have to be listed before parents. A failure is recorded and does not fail the
  // run.
  for (const planPtr& p : plans)
    for (const std::string& d : p->dirs) {
      const std::string rel = d.empty() ? p->alias : p->alias + "/" + d;
      if (RemoveEmptyDir(p->target->root, rel))
        pruneFailed.push_back(AliasPath(p->target->root, rel));
    }
}

void VendraApply::Discard(const skillstore::Store* store) {
  if (store == nullptr) return;
  for (const ReleasePtr& r : releases) {
    if (!r->tree) continue;
    (void)store->Discard(*r->tree);
    // Resetting the handle makes a second call skip this release.
    r->tree.reset();
  }
}

// Collects what a confirmation covers. A value that differs between a dry run and the real run of
// the same plan has to stay out or be evened out here, or the two digests would not match.
skillstate::PlanBinding VendraApply::Binding(std::string_view operation) const {
  skillstate::PlanBinding b;
  b.Operation = std::string(operation);
  b.Scope = sc->scope;
  b.LockGeneration = sc->lock.Generation();
  // A changed lock counts with the document that would be written, an unchanged one with its
  // current bytes. With no lock at all the field keeps its default.
  if (lockDirty)
    b.LockSha256 = skillstate::SHA256Hex(sc->lock.Document(sc->lock.Generation() + 1));
  else if (!sc->lock.Raw().empty())
    b.LockSha256 = skillstate::SHA256Hex(sc->lock.Raw());
  for (const ReleasePtr& r : releases) b.Packages.push_back({r->identity, r->digest});
  if (removing) b.Packages.push_back(*removing);
  for (const planPtr& p : plans) {
    const VendraTarget& t = *p->target;
    skillstate::PlanTarget pt;
    pt.Runtime = t.runtime;
    pt.Root = t.root;
    // A dry run sees no root where the real run has just created it.
    pt.RootAbsent = t.identity.empty() || !t.createdDirs.empty();
    // A root created by this run has an identity the dry run could not know, so it is left blank.
    pt.RootIdentity = pt.RootAbsent ? "" : t.identity;
    pt.Alias = p->alias;
    pt.Action = p->action;
    pt.ProjectionDigest = p->projectionDigest;
    b.Targets.push_back(std::move(pt));
  }
  return b;
}

std::string VendraApply::PlanDigest(std::string_view operation) const {
  return skillstate::PlanDigest(Binding(operation));
}

Error RemoveEmptyDir(const std::string& root, const std::string& rel) {
  auto kind = skillstate::KindAt(root, rel);
  if (!kind.ok() || *kind == skillstate::Kind::File)
    return Errorf("skills: {} is not a plain directory", pathx::Join({root, rel}));
  if (*kind == skillstate::Kind::Absent) return {};
  ZV_ASSIGN_OR_RETURN(fsutil::Root anchor, fsutil::Root::Open(root));
  auto [parent, last] = skillstore::SplitRel(rel);
  Error err;
  // A single name is removed directly under the anchor. For a/b/c the parent a/b is opened first
  // without following links, and c is then removed relative to that handle, so the removal does
  // not pass through a symlinked directory.
  if (parent == ".") {
    err = fsutil::RemoveRootDir(anchor, last);
  } else {
    auto sub = fsutil::OpenDescendantRootNoFollow(anchor, parent, false, 0);
    if (!sub.ok()) {
      err = sub.error();
    } else {
      err = fsutil::RemoveRootDir(*sub, last);
      (void)sub->Close();
    }
  }
  (void)anchor.Close();
  return err;
}

// ---- content -----------------------------------------------------------------

bool SameFiles(const std::vector<skillsource::File>& a, const std::vector<skillsource::File>& b) {
  auto pairs = [](const std::vector<skillsource::File>& list) {
    std::vector<std::string> out;
    // The NUL keeps path and digest apart: without it, path a1 with digest 2 and path a with
    // digest 12 would both give a12. Sorting makes the order irrelevant, while duplicates still
    // count.
    for (const skillsource::File& f : list) out.push_back(f.Path + '\0' + f.SHA256);
    std::sort(out.begin(), out.end());
    return out;
  };
  return a.size() == b.size() && pairs(a) == pairs(b);
}

Result<std::optional<StoredTree>> ReleaseFromStore(const std::string& home,
                                                   std::string_view digest) {
  using none = std::optional<StoredTree>;  // NOLINT(readability-identifier-naming)
  // The prefix has 7 characters and the hash 64, so a usable digest is 71 long. Another form
  // counts as not stored rather than as an error.
  if (!digest.starts_with("sha256:") || digest.size() != 7 + 64) return none();
  const std::string hex(digest.substr(7));
  const std::string base = "store/sha256/" + hex;
  ZV_ASSIGN_OR_RETURN(
      std::optional<std::string> data,
      skillstate::ReadFile(home, base + ".tree.json", skillstate::kMaxDocumentBytes));
  // No manifest means no entry. A mismatch found after this point is store.corrupt instead, so a
  // caller can tell a missing entry from a damaged one.
  if (!data) return none();
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object() || doc->GetString("digest") != digest)
    return StoreCorrupt(fmt::format("store manifest of {} is invalid", digest));
  std::vector<skilltree::Entry> entries;
  if (const json::Value* files = doc->Get("files"); files && files->is_array())
    for (const json::Value& f : files->as_array()) {
      if (!f.is_object())
        return StoreCorrupt(fmt::format("store manifest of {} is invalid", digest));
      skilltree::Entry e;
      e.Path = f.GetString("path");
      e.Mode = f.GetString("mode");
      e.SHA256 = f.GetString("sha256");
      if (const json::Value* size = f.Get("size")) (void)size->GetInt64(&e.Size);
      entries.push_back(std::move(e));
    }
  // The digest is computed again from the listed entries, so a manifest that merely states the
  // right digest is refused. Files are read only after this check, by the paths of the rebuilt
  // tree.
  auto built = skilltree::Build(entries);
  if (!built.ok() || built->Digest != digest)
    return StoreCorrupt(fmt::format("store manifest of {} does not rebuild to its digest", digest));
  StoredTree out;
  for (const skilltree::Entry& e : built->Files) {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        skillstate::ReadFile(home, base + "/" + e.Path, kMaxSkillFileBytes));
    // Bytes are hashed before they are kept; a missing file counts as a mismatch, and one bad file
    // rejects the whole entry.
    if (!bytes || skillstate::SHA256Hex(*bytes) != e.SHA256)
      return StoreCorrupt(fmt::format("stored file {} of {} does not match", e.Path, digest));
    out.files.push_back({e.Path, e.Mode, e.Size, e.SHA256});
    out.content.emplace(e.Path, std::move(*bytes));
  }
  return std::optional<StoredTree>(std::move(out));
}

Error StageRelease(const ctx::Context& ctx, const skillstore::Store& store,
                   skillsource::Provider& source, VendraRelease& rel) {
  std::map<std::string, std::string> modes;
  for (const skillsource::File& f : rel.files) modes[f.Path] = f.Mode;
  // The callback owns a copy of the map and answers from the release's file list, not from the
  // fetched files; false marks a path the release does not list.
  skilltree::ModeFunc mode = [modes](std::string_view path, const skilltree::FileInfo&) {
    auto it = modes.find(std::string(path));
    if (it == modes.end()) return std::pair<std::string, bool>{"", false};
    return std::pair<std::string, bool>{it->second, true};
  };
  std::map<std::string, std::string> content;
  // Fetches into the directory the store supplies, then reads each listed file back and hashes it,
  // so content holds the bytes found on disk. An error here makes the staging fail.
  auto fill = [&](const std::string& dir) -> Error {
    ZV_ASSIGN_OR_RETURN(skillsource::FetchResult fetched, source.Fetch(ctx, rel.res, dir));
    std::vector<std::string> w = rel.warnings;
    w.insert(w.end(), fetched.Warnings.begin(), fetched.Warnings.end());
    rel.warnings = SortedUnique(std::move(w));
    for (const skillsource::File& f : rel.files) {
      ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                          skillstate::ReadFile(dir, f.Path, kMaxSkillFileBytes));
      if (!bytes || skillstate::SHA256Hex(*bytes) != f.SHA256)
        return skillsource::Errorf(skillsource::kCodeDigestMismatch,
                                   "{} does not match the signed manifest", f.Path);
      content.emplace(f.Path, std::move(*bytes));
    }
    return {};
  };
  ZV_ASSIGN_OR_RETURN(skillstore::StagedTree tree,
                      store.StageTreeWithModes(ctx, rel.digest, {"vendra"}, mode, fill));
  // Set only once staging has succeeded, so after a failure rel has no content that LoadContent()
  // would take as loaded.
  rel.tree = std::move(tree);
  rel.content = std::move(content);
  return {};
}

Error LoadContent(const ctx::Context& ctx, const skillstore::Store& store,
                  skillsource::Provider* source, VendraRelease& rel) {
  // Stands before the shortcuts below, so a mirror is refused even if its content is already
  // loaded or stored.
  if (rel.res.KitBase)
    return skillsource::Errorf(
        skillsource::kCodeUntrusted,
        "{} is a kit base mirror and cannot be installed; nothing was fetched", rel.identity);
  if (rel.content) return {};
  auto stored = ReleaseFromStore(store.Home(), rel.digest);
  // An error from the store read is not returned: a damaged entry, like a missing or differing
  // one, leads to a new fetch, or to the offline error when there is no source.
  if (stored.ok() && *stored && SameFiles((*stored)->files, rel.files)) {
    rel.content = std::move((*stored)->content);
    rel.fromStore = true;
    return {};
  }
  if (source == nullptr)
    return skillsource::Errorf(skillsource::kCodeOffline,
                               "{}@{} is not in the local store and Vendra is unreachable",
                               rel.identity, rel.version);
  return StageRelease(ctx, store, *source, rel);
}

}  // namespace zv::skilltransition
