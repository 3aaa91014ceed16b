/*
 * Brings a home's store back to a settled state after transactions that stopped part-way, and
 * turns away commands whose writes would touch what is still unsettled. Recover clears staging and
 * quarantine, sorts the journals into invalid and valid ones, and hands each valid one to a gc,
 * rollback or completion step by its operation and state. RecoverForCommand builds the trusted
 * roots, runs that pass and turns its report into warning lines; InstallLifecycleHooks hands it to
 * installtxn. RefuseBlockedWrites works from the journals on disk, so it has to run after the pass
 * to see only what the pass left behind.
 */
#include "install/skillstore/recover.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/lifecycle.h"
#include "platform/lockhome/lockhome.h"
#include "install/skillstate/state.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"

namespace zv::skillstore {
namespace {

constexpr std::string_view kReasonInvalid = "journal is unreadable or invalid";
constexpr std::string_view kReasonDrift = "committed paths no longer match their postimage";
constexpr std::string_view kReasonGC = "gc could not remove every digest";

std::string Stem(std::string_view file) {
  return std::string(file.substr(0, file.size() - std::string_view(".json").size()));
}

// A missing staging folder counts as done. Each name is tried even after another one failed, and
// the failures come back joined.
zv::Error CleanStaging(const Store& s) {
  auto staging = OpenDir(s.Home(), "store/staging", false);
  if (!staging.ok()) return fsutil::IsNotExist(staging.error()) ? zv::Error() : staging.error();
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNamesIn(*staging));
  std::vector<zv::Error> errs;
  for (const std::string& n : names) errs.push_back(RemoveTree(*staging, n));
  return JoinErrors(std::move(errs));
}

// Compares the roots a journal names, exactly as written, with a trusted set whose option paths
// are cleaned first: a journal root spelled "/p/./a" does not match a trusted "/p/a". Mismatches
// are collected, so one error lists them together.
zv::Error CheckRoots(const Store& s, const Journal& j, const RecoverOptions& opts) {
  std::set<std::string> trusted{s.Home()};
  for (const std::string& r : opts.TrustedRoots) trusted.insert(pathx::Clean(r));
  for (const Register& r : j.Registers) {
    auto id = IdentityOf(r.Root);
    // A register vouches for its root only while the folder there has the recorded identity. A
    // replaced folder adds neither itself nor its project targets.
    if (!id.ok() || *id != r.RootIdentity) continue;
    trusted.insert(r.Root);
    if (opts.ProjectTargets)
      for (const std::string& p : opts.ProjectTargets(r.Root)) trusted.insert(pathx::Clean(p));
  }
  std::vector<std::string> named;
  for (const LockRef& l : j.Locks) named.push_back(l.Root);
  // Dirs runs from the outermost created folder to the innermost, so the last one is the root
  // itself: anchor "/p" with ".x" and ".x/skills" names "/p/.x/skills".
  for (const CreatedRoot& c : j.CreatedRoots)
    if (!c.Dirs.empty()) named.push_back(pathx::Join({c.Anchor, c.Dirs.back()}));
  for (const CreatedDir& c : j.CreatedDirs) named.push_back(c.Root);
  for (const Entry& e : j.Entries) named.push_back(e.Root);
  std::vector<zv::Error> errs;
  for (const std::string& p : named)
    if (!trusted.count(p))
      errs.push_back(
          Errorf("{}: root {} is not a trusted root", ErrInvalidJournal(), strutil::Quote(p)));
  return JoinErrors(std::move(errs));
}

// Finishes the journal when each entry's path holds what the transaction meant to leave there, or
// when opts.Resolve is set. Otherwise the journal stays, marked, and the drifted paths go into the
// report; drift alone is not returned as an error.
zv::Error CompleteCommitted(const Store& s, Journal& j, const RecoverOptions& opts,
                            RecoveryReport& report) {
  RootMap roots = OpenRoots(j);
  std::vector<std::string> drift;
  for (const Entry& e : j.Entries) {
    std::string full = pathx::Join({e.Root, e.Path});
    auto root = roots.find(e.Root);
    if (root == roots.end()) {
      drift.push_back(full);
      continue;
    }
    if (zv::Error err = RemoveTemp(root->second, e)) {
      CloseAll(roots);
      return err;
    }
    auto obs = Observe(root->second, e.Path);
    // An empty NewSha256 stands for a removal, so the path must be absent; otherwise a file with
    // that hash must be there. A failed observation counts as drift.
    bool inPlace = obs.ok() &&
                   (e.NewSha256.empty() ? obs->kind == ObsKind::Absent
                                        : obs->kind == ObsKind::File && obs->sha256 == e.NewSha256);
    if (!inPlace) drift.push_back(full);
  }
  std::vector<std::string> barrier{s.Home()};
  for (const auto& [path, r] : roots) barrier.push_back(path);
  CloseAll(roots);
  report.Modified.insert(report.Modified.end(), drift.begin(), drift.end());
  if (drift.empty() || opts.Resolve) {
    ZV_TRY_STATUS(s.Finish(j.TxID, [&] { return FullBarrier(barrier); }));
    report.Completed.push_back(j.TxID);
    return {};
  }
  report.RecoveryRequired.push_back({j.TxID, drift, std::string(kReasonDrift), {}});
  // A journal that already carries the mark needs no rewrite, so repeated passes over the same
  // drift leave it as it is.
  if (j.RecoveryRequired) return {};
  j.RecoveryRequired = true;
  return s.WriteJournal(j);
}

zv::Error RollForwardGc(const Store& s, const ctx::Context& ctx, Journal& j,
                        const std::vector<Journal>& valid, RecoveryReport& report,
                        const RecoverOptions& opts) {
  // Without a way to ask what is still referenced, a removal could hit an entry in use, so the
  // journal waits. RecoverForCommand sets no References, so its passes leave a valid gc journal
  // pending.
  if (!opts.References) {
    report.PendingGC.push_back(j.TxID);
    return {};
  }
  ZV_ASSIGN_OR_RETURN(std::set<std::string> refs, opts.References(ctx));
  std::vector<std::string> remaining;
  std::vector<zv::Error> errs;
  for (const std::string& d : j.StoreRemovals) {
    bool referenced = refs.count(d) > 0;
    for (const Journal& other : valid)
      if (other.TxID != j.TxID && std::find(other.StoreEntries.begin(), other.StoreEntries.end(),
                                            d) != other.StoreEntries.end())
        referenced = true;
    zv::Error err;
    // A referenced entry that is complete stays in the store and simply drops out of the list; an
    // incomplete one is removed in spite of the reference.
    if (referenced) {
      auto complete = s.EntryComplete(d);
      if (!complete.ok())
        err = complete.error();
      else if (!*complete)
        err = s.RemoveEntry(d);
    } else {
      err = s.RemoveEntry(d);
    }
    if (err) {
      errs.push_back(err);
      remaining.push_back(d);
    }
  }
  // Only the digests that failed are written back: with removals a, b and c where b fails, the
  // journal keeps just b for a later pass.
  if (!remaining.empty()) {
    j.StoreRemovals = remaining;
    j.RecoveryRequired = true;
    report.RecoveryRequired.push_back({j.TxID, remaining, std::string(kReasonGC), {}});
    errs.push_back(s.WriteJournal(j));
    return JoinErrors(std::move(errs));
  }
  // The barrier precedes the removal of the journal. The other way round, an interruption between
  // the two could leave removals undone with no journal to repeat them.
  ZV_TRY_STATUS(FullBarrier({s.Home()}));
  ZV_TRY_STATUS(s.RemoveJournal(j.TxID));
  report.Completed.push_back(j.TxID);
  return {};
}

// Removes leftover temporary files and trees without a manifest that no
// journal names.
zv::Error RemoveIncompleteTrees(const Store& s) {
  // The journals are listed afresh because the pass may have finished or shrunk some. If the
  // listing or a single journal cannot be read, nothing is swept, since the unread journal might
  // name one of the trees.
  auto listing = s.ListJournals();
  if (!listing.ok()) return {};
  std::set<std::string> spared;
  if (listing->dir) {
    for (const std::string& f : listing->files) {
      auto j = s.ReadJournal(*listing->dir, f);
      if (!j.ok()) return {};
      spared.insert(j->StoreEntries.begin(), j->StoreEntries.end());
      spared.insert(j->StoreRemovals.begin(), j->StoreRemovals.end());
    }
  }
  auto entries = OpenDir(s.Home(), "store/sha256", false);
  if (!entries.ok()) return fsutil::IsNotExist(entries.error()) ? zv::Error() : entries.error();
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNamesIn(*entries));
  std::set<std::string> present(names.begin(), names.end());
  std::vector<zv::Error> errs;
  for (const std::string& n : names) {
    // A manifest sits beside its tree as the hash plus ".tree.json", so a hash name without that
    // sibling is an incomplete tree. Journals spell the digest with a "sha256:" prefix that the
    // folder name lacks, hence the prefix in the lookup. Names of other shapes are left alone.
    if (n.starts_with(".zv-tmp.")) {
      errs.push_back(RemoveFile(*entries, n));
    } else if (IsHex64(n) && !present.count(n + ".tree.json") && !spared.count("sha256:" + n)) {
      errs.push_back(RemoveTree(*entries, n));
    }
  }
  return JoinErrors(std::move(errs));
}

}  // namespace

// An error from staging, quarantine or the listing ends the pass at once, while errors from single
// journals are gathered so that each valid journal gets its turn. A gathered error skips the final
// sweep.
zv::Error Recover(const Store& s, const ctx::Context& ctx, const RecoverOptions& opts,
                  RecoveryReport* report) {
  // Tested before the report is reset, so a caller without the lock finds its report unchanged.
  if (!lockhome::KitLifecycleLockHeld(ctx)) return ErrLockNotHeld();
  *report = RecoveryReport{};
  ZV_TRY_STATUS(CleanStaging(s));
  ZV_TRY_STATUS(s.CompleteQuarantine());
  ZV_ASSIGN_OR_RETURN(Store::Listing listing, s.ListJournals());
  if (!listing.dir) return RemoveIncompleteTrees(s);
  std::vector<Journal> valid;
  for (const std::string& file : listing.files) {
    auto j = s.ReadJournal(*listing.dir, file);
    zv::Error err = j.ok() ? CheckRoots(s, *j, opts) : j.error();
    if (err) {
      // An invalid journal is only reported: it stays on disk and does not by itself make the pass
      // fail.
      report->Invalid.push_back({Stem(file), {}, std::string(kReasonInvalid), err});
      continue;
    }
    valid.push_back(std::move(j).value());
  }
  std::vector<zv::Error> errs;
  std::set<std::string> files(listing.files.begin(), listing.files.end());
  // A transaction folder goes when its journal file is not listed, as with "t1" and no "t1.json".
  // The list includes invalid journals, whose folders therefore stay.
  for (const std::string& d : listing.txdirs)
    if (!files.count(d + ".json")) errs.push_back(RemoveTree(*listing.dir, d));
  for (Journal& j : valid) {
    // The gc test comes first, so the state of a gc journal plays no part here. A state other than
    // "open" is treated as committed.
    if (j.Operation == "gc")
      errs.push_back(RollForwardGc(s, ctx, j, valid, *report, opts));
    else if (j.State == "open")
      errs.push_back(s.Rollback(j, *report));
    else
      errs.push_back(CompleteCommitted(s, j, opts, *report));
  }
  (void)listing.dir->Close();
  if (zv::Error err = JoinErrors(std::move(errs))) return err;
  return RemoveIncompleteTrees(s);
}

zv::Error RecoverForCommand(const ctx::Context& ctx, const std::string& home,
                            const std::string& work_dir, const SkillsRootsFunc& skills_roots,
                            std::vector<std::string>* out) {
  std::vector<std::string>& warnings = *out;
  if (!HasStoreState(home)) return {};
  // Decides what a failure costs the command: with the store off it becomes a warning and the
  // result is success, with the store on it goes back to the caller.
  auto fail = [&](zv::Error err) -> zv::Error {
    if (!EnabledContext(ctx)) {
      warnings.push_back(err.Message() + "; continuing because the skill store is off");
      return {};
    }
    return err;
  };
  auto store = Store::New(home);
  if (!store.ok()) return fail(Errorf("skill store recovery: {}", store.error()));
  auto roots = skillstate::LoadRoots(home);
  if (!roots.ok()) return fail(Errorf("skill store recovery: {}", roots.error()));

  RecoverOptions opts;
  std::set<std::string> trusted;
  auto add = [&](const std::vector<std::string>& list) {
    for (const std::string& p : list) trusted.insert(pathx::Clean(p));
  };
  if (skills_roots) add(skills_roots(""));
  for (const skillstate::RootEntry& e : roots->Entries()) {
    auto id = IdentityOf(e.Root);
    if (!id.ok() || *id != e.RootIdentity) continue;
    trusted.insert(pathx::Clean(e.Root));
    if (skills_roots) add(skills_roots(e.Root));
  }
  opts.TrustedRoots.assign(trusted.begin(), trusted.end());
  if (skills_roots)
    opts.ProjectTargets = [skills_roots, work_dir](const std::string&) {
      return skills_roots(work_dir);
    };

  // A failed pass can have settled some journals already, so err is looked at only after the
  // report has been written out.
  RecoveryReport report;
  zv::Error err = Recover(*store, ctx, opts, &report);
  for (const std::string& id : report.RolledBack)
    warnings.push_back(fmt::format("skill store: rolled back interrupted transaction {}", id));
  for (const std::string& id : report.Completed)
    warnings.push_back(fmt::format("skill store: finished committed transaction {}", id));
  for (const JournalProblem& p : report.RecoveryRequired)
    warnings.push_back(fmt::format("skill store: journal {} is recovery-required ({}): {}; see {}",
                                   p.TxID, p.Reason, strutil::Join(p.Paths, ", "),
                                   kRecoveryRunbook));
  for (const JournalProblem& p : report.Invalid)
    warnings.push_back(fmt::format("skill store: journal {} is unreadable or invalid ({}); see {}",
                                   p.TxID, p.Err.Message(), kRecoveryRunbook));
  for (const std::string& id : report.PendingGC)
    warnings.push_back(fmt::format("skill store: garbage collection {} is still pending", id));
  if (err) return fail(Errorf("skill store recovery: {}; see {}", err, kRecoveryRunbook));
  return {};
}

void InstallLifecycleHooks(SkillsRootsFunc skills_roots) {
  installtxn::SkillStoreHooks hooks;
  hooks.enabled = [](const ctx::Context& ctx) { return EnabledContext(ctx); };
  // The lambda holds its own copy of skills_roots, because the hook can be called after this
  // function has returned.
  hooks.recover_for_command = [skills_roots](const ctx::Context& ctx, const std::string& home,
                                             const std::string& work_dir,
                                             std::vector<std::string>* warnings) {
    return RecoverForCommand(ctx, home, work_dir, skills_roots, warnings);
  };
  hooks.skipped_warning = [](const std::string& home) { return SkippedWarning(home); };
  installtxn::SetSkillStoreHooks(std::move(hooks));
}

Result<std::vector<JournalStatus>> OpenJournals(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(Store store, Store::New(home));
  return store.Journals();
}

// A failed listing still gives a warning text, so the empty string is kept for the one case of no
// open journals.
std::string SkippedWarning(const std::string& home) {
  auto list = OpenJournals(home);
  if (!list.ok())
    return fmt::format(
        "skill store recovery skipped because the lifecycle lock is unsupported; journals could "
        "not be listed: {}",
        list.error().Message());
  if (list->empty()) return "";
  std::vector<std::string> ids;
  for (const JournalStatus& st : *list) ids.push_back(st.TxID);
  return fmt::format(
      "skill store recovery skipped because the lifecycle lock is unsupported; open journals: {}",
      strutil::Join(ids, ", "));
}

bool HasStoreState(const std::string& home) {
  auto isDir = [](const std::string& p) {
    // Lstat does not follow links, so a link named "store" does not count as store state.
    auto st = fsutil::Lstat(p);
    return st.ok() && st->IsDir();
  };
  return isDir(pathx::Join({home, "store"})) || isDir(pathx::Join({home, kJournalsDir}));
}

namespace {

// Whether a candidate path and a journal target name one place: lexically,
// or through the identity of the target's root, which still matches when
// the root is reached through a link or spelled in another case.
class BlockedPathMatcher {
 public:
  explicit BlockedPathMatcher(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      std::string abs = p;
      if (!pathx::IsAbs(abs)) {
        std::error_code ec;
        abs = std::filesystem::current_path(ec).string() + "/" + p;
      }
      paths_.push_back(pathx::Clean(abs));
    }
  }

  // Overlap counts in both directions: writing "/p/a" can change a target "/p/a/b" below it, and
  // the other way round. Identities are compared only when the names do not overlap and the target
  // has one recorded.
  bool Touches(const JournalTarget& t) {
    const std::string target = pathx::Join({t.Root, t.Path});
    const std::string rel = pathx::Clean(t.Path);
    for (const std::string& p : paths_) {
      if (pathx::IsWithin(p, target) || pathx::IsWithin(target, p)) return true;
      if (t.RootIdentity.empty()) continue;
      // The nearest folder of the candidate (itself included) that is the
      // target's root decides the rest of the comparison.
      for (std::string dir = p;; dir = pathx::Dir(dir)) {
        // With target root "/real", target path "a" and candidate "/link/a/b", where "/link" leads
        // to "/real", the walk climbs to "/link", finds the same identity and compares the rest,
        // "a/b", with "a". A rest of "." is the root itself, which covers its targets.
        const std::string& id = Identity(dir);
        if (!id.empty() && strutil::ToLower(id) == strutil::ToLower(t.RootIdentity)) {
          auto below = pathx::Rel(dir, p);
          if (below.ok() && (*below == "." || pathx::IsWithin(*below, rel) ||
                             pathx::IsWithin(rel, *below)))
            return true;
          break;
        }
        if (dir == "/" || pathx::Dir(dir) == dir) break;
      }
    }
    return false;
  }

 private:
  // Remembers each answer, failures included, as an empty string that Touches does not match, so
  // shared parent folders are looked up once. The reference stays valid because std::map does not
  // move its elements on insertion.
  const std::string& Identity(const std::string& dir) {
    auto it = ids_.find(dir);
    if (it != ids_.end()) return it->second;
    auto id = IdentityOf(dir);
    return ids_[dir] = id.ok() ? *id : std::string();
  }

  std::vector<std::string> paths_;
  std::map<std::string, std::string> ids_;
};

}  // namespace

// A failed listing is returned as an error, so it cannot be mistaken for "nothing blocks".
zv::Error RefuseBlockedWrites(const std::string& home, const std::vector<std::string>& paths) {
  ZV_ASSIGN_OR_RETURN(std::vector<JournalStatus> list, OpenJournals(home));
  return RefuseBlockedWritesIn(list, home, paths);
}

zv::Error RefuseBlockedWritesIn(const std::vector<JournalStatus>& journals,
                                const std::string& home, const std::vector<std::string>& paths) {
  BlockedPathMatcher matcher(paths);
  for (const JournalStatus& st : journals) {
    if (!st.BlocksLegacyWrites()) continue;
    // The touched targets of this journal are all gathered before refusing, so that the message
    // names each path that has to be put right.
    std::vector<std::string> hit;
    for (const JournalTarget& t : st.Targets)
      if (matcher.Touches(t)) hit.push_back(pathx::Join({t.Root, t.Path}));
    if (hit.empty()) continue;
    return NewError(kCodeRecoveryRequired, st.TxID,
                    fmt::format("journal is recovery-required; this command would change {}, so "
                                "it stopped before changing any of it; see {}",
                                strutil::Join(hit, ", "), kRecoveryRequiredRunbook))
        .WithRemediation(
            fmt::format("skill store journal {} could not be recovered automatically", st.TxID),
            {fmt::format("put each listed path back to the content the transaction wrote, or "
                         "remove it where the transaction removed it (see {})",
                         kRecoveryRequiredRunbook),
             "run the command again: the recovery pass then completes or rolls back the journal",
             fmt::format("as a last resort, move {} out of the home by hand",
                         pathx::Join({home, kJournalsDir, st.TxID + ".json"}))});
  }
  return {};
}

}  // namespace zv::skillstore
