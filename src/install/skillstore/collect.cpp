/*
 * Deletes store entries that nothing refers to any more, along with quarantined items past their
 * grace period. Collect gathers references from the caller and from the journals, ages out the
 * quarantine, then sorts the listed entries into referenced, young, local-only or doomed. Doomed
 * digests are journaled before the first removal, and that journal is dropped only once every
 * removal and a second barrier have succeeded. Failing to obtain either set of references ends the
 * run before anything is deleted.
 */
#include "install/skillstore/collect.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json/json.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "install/skillstore/errors.h"

namespace zv::skillstore {
namespace {

struct ListedEntry {
  std::string digest;
  // Stays empty when the manifest has no providers array, which Collect then treats as local-only.
  std::vector<std::string> providers;
  std::chrono::system_clock::time_point modTime;
};

// The complete entries whose manifest names its own digest, in name order.
Result<std::vector<ListedEntry>> ListEntries(const Store& s) {
  std::vector<ListedEntry> out;
  auto entries = OpenDir(s.Home(), "store/sha256", false);
  if (!entries.ok()) {
    // A store directory that does not exist yet counts as an empty store; other open errors are
    // passed on.
    if (fsutil::IsNotExist(entries.error())) return out;
    return entries.error();
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(*entries));
  constexpr std::string_view kSuffix = ".tree.json";
  for (const std::string& name : names) {
    // The suffix has 10 characters, so only names of exactly 74 can match. Names or manifests that
    // fail a check here are skipped without an error, so they never become candidates for removal.
    if (name.size() != 64 + kSuffix.size() || !name.ends_with(kSuffix)) continue;
    std::string hex = name.substr(0, 64);
    if (!IsHex64(hex)) continue;
    auto st = entries->Lstat(name);
    if (!st.ok() || !st->IsRegular()) continue;
    auto data = ReadContent(*entries, name);
    if (!data.ok()) continue;
    auto v = json::Decode(*data);
    if (!v.ok() || !v->is_object()) continue;
    if (v->GetString("digest") != "sha256:" + hex) continue;
    ListedEntry e{"sha256:" + hex, {}, st->mtime};
    if (const json::Value* p = v->Get("providers"); p && p->is_array())
      for (const json::Value& item : p->as_array())
        if (item.is_string()) e.providers.push_back(item.as_string());
    out.push_back(std::move(e));
  }
  return out;
}

// Digests that existing journals still mention, whether as entries, as removals or through paths
// under this store's home.
Result<std::set<std::string>> JournalReferences(const Store& s) {
  std::set<std::string> refs;
  ZV_ASSIGN_OR_RETURN(Store::Listing listing, s.ListJournals());
  if (!listing.dir) return refs;
  for (const std::string& file : listing.files) {
    auto j = s.ReadJournal(*listing.dir, file);
    // One unreadable journal fails the whole collection, because the digests it protects cannot be
    // known.
    if (!j.ok())
      return RecoveryRequiredError(file.substr(0, file.size() - 5), {},
                              "journal is unreadable, invalid or of an unknown version");
    refs.insert(j->StoreEntries.begin(), j->StoreEntries.end());
    refs.insert(j->StoreRemovals.begin(), j->StoreRemovals.end());
    for (const Entry& e : j->Entries) {
      if (e.Root != s.Home() || !e.Path.starts_with("store/sha256/")) continue;
      // The tree and its manifest map to one digest: both store/sha256/ab12 and
      // store/sha256/ab12.tree.json yield sha256:ab12.
      std::string rest = e.Path.substr(std::string_view("store/sha256/").size());
      if (rest.ends_with(".tree.json"))
        rest.resize(rest.size() - std::string_view(".tree.json").size());
      refs.insert("sha256:" + rest);
    }
  }
  return refs;
}

// Removes quarantined items last modified before the cutoff. A failure on one name does not stop
// the others; the errors are joined and returned at the end.
Result<std::vector<std::string>> AgeOutQuarantine(const Store& s,
                                                  std::chrono::system_clock::time_point cutoff) {
  std::vector<std::string> removed;
  auto q = OpenDir(s.Home(), "store/quarantine", false);
  if (!q.ok()) {
    if (fsutil::IsNotExist(q.error())) return removed;
    return q.error();
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNamesIn(*q));
  std::vector<zv::Error> errs;
  for (const std::string& name : names) {
    std::string hex;
    uint64_t n = 0;
    // Names that do not parse as quarantine names are left alone.
    if (!QuarantineName(name, &hex, &n)) continue;
    auto st = q->Lstat(name);
    if (!st.ok()) {
      errs.push_back(st.error());
      continue;
    }
    if (st->mtime >= cutoff) continue;
    if (zv::Error err = RemoveTree(*q, name))
      errs.push_back(err);
    else
      removed.push_back(name);
  }
  if (zv::Error err = JoinErrors(std::move(errs))) return err;
  return removed;
}

}  // namespace

zv::Error Collect(const Store& s, const ctx::Context& ctx, const CollectOptions& opts,
                  CollectReport* report) {
  ZV_TRY_STATUS(CheckMutation(ctx));
  // Without this callback every entry could look unreferenced, so its absence is an error rather
  // than an empty set.
  if (!opts.References)
    return zv::Error::New("skillstore: garbage collection needs the lock and receipt references");
  ZV_TRY_STATUS(s.CheckBlocked({}));
  ZV_ASSIGN_OR_RETURN(std::set<std::string> refs, opts.References(ctx));
  ZV_ASSIGN_OR_RETURN(std::set<std::string> journalRefs, JournalReferences(s));
  auto now = opts.Now ? opts.Now() : std::chrono::system_clock::now();
  // A zero or negative grace period falls back to 24 hours. With now at Tuesday noon the cutoff is
  // Monday noon, and an entry stamped exactly then is still young.
  auto grace = opts.GracePeriod > std::chrono::nanoseconds::zero()
                   ? opts.GracePeriod
                   : std::chrono::nanoseconds(std::chrono::hours(24));
  auto cutoff = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(grace);
  *report = CollectReport{};
  ZV_ASSIGN_OR_RETURN(report->QuarantineRemoved, AgeOutQuarantine(s, cutoff));
  ZV_ASSIGN_OR_RETURN(std::vector<ListedEntry> entries, ListEntries(s));
  std::vector<std::string> doomed;
  for (const ListedEntry& e : entries) {
    // all_of is true for an empty list, so an entry with no recorded provider is also kept unless
    // Prune names its digest.
    bool localOnly = std::all_of(e.providers.begin(), e.providers.end(),
                                 [](const std::string& p) { return p == "local"; });
    // The order matters: Prune lifts only the local-only protection, so a pruned digest that is
    // referenced or young still stays.
    if (refs.count(e.digest) || journalRefs.count(e.digest))
      report->Referenced.push_back(e.digest);
    else if (e.modTime >= cutoff)
      report->Young.push_back(e.digest);
    else if (localOnly &&
             std::find(opts.Prune.begin(), opts.Prune.end(), e.digest) == opts.Prune.end())
      report->LocalOnly.push_back(e.digest);
    else
      doomed.push_back(e.digest);
  }
  if (doomed.empty()) return {};
  Journal j;
  j.TxID = NewTxId();
  j.State = "open";
  j.Operation = "gc";
  j.StoreRemovals = doomed;
  ZV_TRY_STATUS(s.WriteJournal(j));
  report->TxID = j.TxID;
  // The barrier comes between writing the journal and the first removal, so the record of intent
  // is flushed ahead of the deletions it describes.
  ZV_TRY_STATUS(FullBarrier({s.Home()}));
  std::vector<zv::Error> errs;
  for (const std::string& d : doomed) {
    if (zv::Error err = s.RemoveEntry(d))
      errs.push_back(err);
    else
      report->Removed.push_back(d);
  }
  // Returning here leaves the journal in place, still listing all doomed digests, including those
  // already removed.
  if (zv::Error err = JoinErrors(std::move(errs))) return err;
  ZV_TRY_STATUS(FullBarrier({s.Home()}));
  return s.RemoveJournal(j.TxID);
}

}  // namespace zv::skillstore
