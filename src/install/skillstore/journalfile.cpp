// Journal files: writing, listing, reading, and the guard every writer of the
// store runs first.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"

namespace zv::skillstore {
namespace {

bool HasJsonSuffix(std::string_view name) { return name.ends_with(".json"); }
// The last five characters are cut without a check, so the name must already end in ".json":
// "ab12.json" gives "ab12", but "ab12.yaml" would too.
std::string Stem(std::string_view name) {
  return std::string(name.substr(0, name.size() - std::string_view(".json").size()));
}

// Moves the written temporary file over <txid>.json and flushes the folder.
zv::Error InstallJournal(const Root& dir, std::string_view temp, std::string_view final_name) {
  // A failed rename is returned without ErrJournalNotFlushed, which tells WriteJournal that the
  // temporary file is still there to remove.
  if (zv::Error err = dir.Rename(temp, final_name))
    return Errorf("install journal {}: {}", final_name, err);
  // From here on the journal stands under its final name, so both later failures carry
  // ErrJournalNotFlushed: the caller can tell a journal that is in place but perhaps not durable
  // from one that was not installed.
  if (zv::Error err = fault::Hit("skillstore.journal.before-dir-sync"))
    return Errorf("{}: {}", ErrJournalNotFlushed(), err);
  if (zv::Error err = SyncFile(dir.fd(), dir.Name()))
    return Errorf("{}: {}", ErrJournalNotFlushed(), err);
  return {};
}

}  // namespace

// Encoding comes first, so a journal that cannot be encoded leaves the folder untouched. The text
// is then written whole under a temporary name and renamed, so that a reader of <txid>.json does
// not meet a half-written journal.
zv::Error Store::WriteJournal(const Journal& j) const {
  ZV_ASSIGN_OR_RETURN(std::string data, EncodeJournal(j));
  ZV_ASSIGN_OR_RETURN(Root dir, OpenDir(home_, kJournalsDir, true));
  std::string temp = NewTempName();
  if (zv::Error err = WriteExclusive(dir, temp, data, 0600))
    return Errorf("write journal {}: {}", j.TxID, err);
  zv::Error err = InstallJournal(dir, temp, j.TxID + ".json");
  // After a failed rename the temporary file is removed, and the removal's own error is dropped so
  // that the rename's is returned. With ErrJournalNotFlushed the rename has already used up the
  // temporary name, so nothing is left to remove.
  if (err && !errors::Is(err, ErrJournalNotFlushed())) (void)RemoveFile(dir, temp);
  return err;
}

// A missing journals folder counts as success, since it holds no journal. Otherwise the folder is
// synced after the removal, so that the deletion itself survives a crash.
zv::Error Store::RemoveJournal(std::string_view txid) const {
  auto dir = OpenDir(home_, kJournalsDir, false);
  if (!dir.ok()) return fsutil::IsNotExist(dir.error()) ? zv::Error() : dir.error();
  ZV_TRY_STATUS(RemoveFile(*dir, std::string(txid) + ".json"));
  return SyncFile(dir->fd(), dir->Name());
}

// Sweeps leftover temporary files while it lists, so a call can change the disk. Without a
// journals folder the listing comes back with dir unset, which CheckBlocked tests before it reads
// a file.
Result<Store::Listing> Store::ListJournals() const {
  Listing out;
  auto dir = OpenDir(home_, kJournalsDir, false);
  if (!dir.ok()) {
    if (fsutil::IsNotExist(dir.error())) return out;
    return dir.error();
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(*dir));
  for (const std::string& name : names) {
    // This test comes first so that a temporary name ending in ".json" is not taken for a journal.
    // A name that fits none of the three branches is ignored.
    if (name.starts_with(".zv-tmp.")) {
      ZV_TRY_STATUS(RemoveFile(*dir, name));
    } else if (HasJsonSuffix(name)) {
      out.files.push_back(name);
    } else if (IsTxId(name)) {
      out.txdirs.push_back(name);
    }
  }
  out.dir = std::move(dir).value();
  return out;
}

// A failure to read the file, its absence included, is reported as ErrInvalidJournal. The stem
// goes to the decoder as the transaction id the file name claims.
Result<Journal> Store::ReadJournal(const Root& journals, std::string_view file) const {
  auto data = ReadContent(journals, file);
  if (!data.ok())
    return Errorf("{}: read {}: {}", ErrInvalidJournal(), file, data.error().Message());
  return DecodeJournal(*data, Stem(file));
}

// The reporting counterpart of ListJournals: it skips temporary files instead of removing them,
// and one bad journal does not stop the others from being reported.
Result<std::vector<JournalStatus>> Store::Journals() const {
  std::vector<JournalStatus> out;
  auto dir = OpenDir(home_, kJournalsDir, false);
  if (!dir.ok()) {
    if (fsutil::IsNotExist(dir.error())) return out;
    return dir.error();
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(*dir));
  for (const std::string& name : names) {
    if (!HasJsonSuffix(name) || name.starts_with(".zv-tmp.")) continue;
    JournalStatus st;
    st.TxID = Stem(name);
    auto j = ReadJournal(*dir, name);
    // A journal that cannot be read still gets a row, with just Err and the TxID taken from its
    // file name.
    if (!j.ok()) {
      st.Err = j.error();
      out.push_back(std::move(st));
      continue;
    }
    st.Operation = j->Operation;
    st.State = j->State;
    st.RecoveryRequired = j->RecoveryRequired;
    if (j->Operation == "gc") {
      st.Paths = j->StoreRemovals;
    } else {
      for (const Entry& e : j->Entries) {
        st.Paths.push_back(pathx::Join({e.Root, e.Path}));
        st.Targets.push_back({e.Root, e.RootIdentity, e.Path});
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

// Journals are taken in name order and the first that blocks decides the error. A gc journal
// blocks when it removes one of the given digests: with digests {A, B} and removals {B, C} the
// error names B, and with no digests a gc journal does not block.
zv::Error Store::CheckBlocked(const std::vector<std::string>& digests) const {
  ZV_ASSIGN_OR_RETURN(Listing listing, ListJournals());
  if (!listing.dir) return {};
  for (const std::string& file : listing.files) {
    auto j = ReadJournal(*listing.dir, file);
    // What an unreadable journal touched is unknown, so it blocks whatever the digests are.
    if (!j.ok())
      return RecoveryRequiredError(Stem(file), {},
                              "journal is unreadable, invalid or of an unknown version", j.error());
    if (j->Operation != "gc") {
      std::vector<std::string> paths;
      for (const Entry& e : j->Entries) paths.push_back(pathx::Join({e.Root, e.Path}));
      return RecoveryRequiredError(j->TxID, paths,
                              j->RecoveryRequired ? "journal is recovery-required"
                                                  : "journal must be recovered first")
          .WithRemediation(
              fmt::format("an interrupted skill store transaction ({}) is not resolved", j->TxID),
              {"run a kit or skills command again: taking the kit lifecycle lock runs the "
               "recovery pass, which rolls the transaction back or completes it",
               "if it stays recovery-required, put each listed path back to its earlier content "
               "or to what the transaction wrote (see docs/skill-store-recovery.md), then run "
               "the command again"});
    }
    std::vector<std::string> hit;
    for (const std::string& d : j->StoreRemovals)
      if (std::find(digests.begin(), digests.end(), d) != digests.end()) hit.push_back(d);
    if (!hit.empty())
      return RecoveryRequiredError(j->TxID, hit,
                              "gc journal still removes digests this transaction uses");
  }
  return {};
}

// The identity is read through the opened root and not by looking the path up again, so both
// halves of the pair describe the same folder even if the path is replaced meanwhile.
Result<std::pair<Root, std::string>> OpenTargetRoot(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(Root root, OpenDir(path, ".", false));
  ZV_ASSIGN_OR_RETURN(std::string id, ReadRootIdentity(root));
  return std::pair<Root, std::string>(std::move(root), std::move(id));
}

Result<std::string> IdentityOf(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(auto opened, OpenTargetRoot(path));
  return opened.second;
}

// Opens the roots whose present identity still equals the recorded one. A root that is gone, has
// no recorded identity or has become another folder is left out without an error, so a caller must
// check that its root is in the map.
RootMap OpenRoots(const Journal& j) {
  std::map<std::string, std::string> recorded;
  for (const CreatedDir& c : j.CreatedDirs) recorded[c.Root] = c.RootIdentity;
  // Entries are read second, so where both lists name a root the entry's identity replaces the
  // created folder's.
  for (const Entry& e : j.Entries) recorded[e.Root] = e.RootIdentity;
  RootMap out;
  for (const auto& [root, id] : recorded) {
    if (id.empty()) continue;
    auto opened = OpenTargetRoot(root);
    if (opened.ok() && opened->second == id) out.emplace(root, std::move(opened->first));
  }
  return out;
}

void CloseAll(RootMap& roots) {
  for (auto& [path, root] : roots) (void)root.Close();
  roots.clear();
}

// A failing barrier leaves the transaction's folder and journal in place. The folder goes before
// the journal: a crash in between leaves a journal that still names the transaction, while the
// other order could leave a folder no journal accounts for.
zv::Error Store::Finish(std::string_view txid, const std::function<zv::Error()>& barrier) const {
  if (barrier) ZV_TRY_STATUS(barrier());
  ZV_ASSIGN_OR_RETURN(Root dir, OpenDir(home_, kJournalsDir, false));
  ZV_TRY_STATUS(RemoveTree(dir, txid));
  ZV_TRY_STATUS(fault::Hit("skillstore.finish.before-journal-removal"));
  ZV_TRY_STATUS(RemoveFile(dir, std::string(txid) + ".json"));
  return SyncFile(dir.fd(), dir.Name());
}

zv::Error Store::RemoveEntry(std::string_view digest) const {
  ZV_ASSIGN_OR_RETURN(std::string hex, DigestHex(digest));
  auto entries = OpenDir(home_, "store/sha256", false);
  if (!entries.ok()) return fsutil::IsNotExist(entries.error()) ? zv::Error() : entries.error();
  // The ".tree.json" file is removed and flushed before the tree is touched, so a crash can leave
  // a tree without that file but not the file beside a half-removed tree.
  ZV_TRY_STATUS(RemoveFile(*entries, hex + ".tree.json"));
  ZV_TRY_STATUS(SyncFile(entries->fd(), entries->Name()));
  ZV_TRY_STATUS(RemoveTree(*entries, hex));
  return SyncFile(entries->fd(), entries->Name());
}

}  // namespace zv::skillstore
