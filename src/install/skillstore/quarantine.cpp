// Quarantine: a damaged store entry is moved aside, never deleted.
//
// store/quarantine/<hex>.<n>/ holds `tree` and `tree.json`. The tree moves
// before the manifest, so an interruption leaves the manifest in the store
// and the copy without it; CompleteCopy repairs exactly that state, and every
// quarantine and recovery pass runs it first.
#include <fmt/format.h>

#include <algorithm>

#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"

namespace zv::skillstore {
namespace {

constexpr std::string_view kQuarantine = "store/quarantine";

struct QuarantinedCopy {
  std::string name;
  uint64_t n = 0;
};

// Keeps only the copies of this hash, sorted by number and not by name, so that copy 10 follows
// copy 9 and the last element holds the highest number.
Result<std::vector<QuarantinedCopy>> QuarantinedCopies(const Root& q, std::string_view hex) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNamesIn(q));
  std::vector<QuarantinedCopy> out;
  for (const std::string& name : names) {
    std::string h;
    uint64_t n = 0;
    if (QuarantineName(name, &h, &n) && h == hex) out.push_back({name, n});
  }
  std::sort(out.begin(), out.end(),
            [](const QuarantinedCopy& a, const QuarantinedCopy& b) { return a.n < b.n; });
  return out;
}

// Formerly `absent`.
bool IsAbsent(const Result<fsutil::FileInfo>& st) {
  return !st.ok() && fsutil::IsNotExist(st.error());
}

}  // namespace

// Takes "<64 hex>.12" as copy 12 and refuses ".0", ".012" or a second dot, so a copy has one valid
// name. The limit of 19 digits keeps the number below 2^64, so stoull cannot throw. The outputs
// are set only once the name has passed these checks.
bool QuarantineName(std::string_view name, std::string* hex, uint64_t* n) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view h = name.substr(0, dot), num = name.substr(dot + 1);
  if (!IsHex64(h) || num.empty() || num.size() > 19 || num[0] == '0') return false;
  if (num.find_first_not_of("0123456789") != std::string_view::npos) return false;
  *hex = std::string(h);
  *n = std::stoull(std::string(num));
  return *n > 0;
}

// Brings one copy to a settled state, judged only by what lies on disk, so it can run any number
// of times. A copy that has its manifest is finished.
static zv::Error CompleteCopy(const std::string& home, const Root& q, const Root& copy,
                              std::string_view name, std::string_view hex) {
  auto manifest = copy.Lstat("tree.json");
  if (manifest.ok()) return {};
  if (!IsAbsent(manifest)) return manifest.error();
  auto tree = copy.Lstat("tree");
  // Neither part arrived, as after a stop right behind the Mkdir in QuarantineEntry, so the empty
  // folder is dropped.
  if (IsAbsent(tree)) return RemoveTree(q, name);
  if (!tree.ok()) return tree.error();
  auto entries = OpenDir(home, "store/sha256", false);
  if (!entries.ok()) return fsutil::IsNotExist(entries.error()) ? zv::Error() : entries.error();
  auto again = entries->Lstat(hex);
  // The store holds a tree of this hash again, so the manifest there belongs to that entry. Moving
  // it would strip a present entry of its manifest.
  if (again.ok()) return {};
  if (!IsAbsent(again)) return again.error();
  std::string m = std::string(hex) + ".tree.json";
  ClearReadOnly(*entries, m);
  zv::Error moved = fsutil::RenameNoReplaceBetween(*entries, m, copy, "tree.json");
  // A manifest missing from the store as well is accepted, and the copy stays with its tree alone.
  if (moved && !fsutil::IsNotExist(moved))
    return Errorf("complete quarantine of {}: {}", hex, moved);
  return {};
}

// Names that do not parse as copies are left untouched, and a copy that fails does not keep the
// others from being completed.
zv::Error Store::CompleteQuarantine() const {
  auto q = OpenDir(home_, kQuarantine, false);
  if (!q.ok()) return fsutil::IsNotExist(q.error()) ? zv::Error() : q.error();
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNamesIn(*q));
  std::vector<zv::Error> errs;
  for (const std::string& name : names) {
    std::string hex;
    uint64_t n = 0;
    if (!QuarantineName(name, &hex, &n)) continue;
    auto copy = OpenSub(*q, name, false);
    if (!copy.ok()) {
      errs.push_back(copy.error());
      continue;
    }
    errs.push_back(CompleteCopy(home_, *q, *copy, name, hex));
  }
  return JoinErrors(std::move(errs));
}

// Older copies must be completed first: a manifest left behind by an interrupted run would
// otherwise be moved into the new copy, away from its own tree.
zv::Error Store::QuarantineEntry(std::string_view digest) const {
  ZV_ASSIGN_OR_RETURN(std::string hex, DigestHex(digest));
  ZV_TRY_STATUS(CompleteQuarantine());
  ZV_ASSIGN_OR_RETURN(Root entries, OpenDir(home_, "store/sha256", false));
  ZV_ASSIGN_OR_RETURN(Root q, OpenDir(home_, kQuarantine, true));
  ZV_ASSIGN_OR_RETURN(std::vector<QuarantinedCopy> earlier, QuarantinedCopies(q, hex));
  // One above the highest number in use, not the first gap: with copies 1 and 3 present the new
  // one is 4.
  uint64_t n = earlier.empty() ? 1 : earlier.back().n + 1;
  std::string name = fmt::format("{}.{}", hex, n);
  if (zv::Error err = q.Mkdir(name, 0755))
    return Errorf("quarantine store entry {}: {}", digest, err);
  ZV_ASSIGN_OR_RETURN(Root copy, OpenSub(q, name, false));
  zv::Error moved = fsutil::RenameNoReplaceBetween(entries, hex, copy, "tree");
  // A missing tree is no error, so an entry that has lost its tree still gets its manifest moved
  // aside.
  if (moved && !fsutil::IsNotExist(moved))
    return Errorf("quarantine store tree {}: {}", digest, moved);
  std::string m = hex + ".tree.json";
  ClearReadOnly(entries, m);
  moved = fsutil::RenameNoReplaceBetween(entries, m, copy, "tree.json");
  if (moved && !fsutil::IsNotExist(moved))
    return Errorf("quarantine store manifest {}: {}", digest, moved);
  std::vector<zv::Error> errs;
  // Earlier copies go last, so a failed move above returns while they are still there.
  for (const QuarantinedCopy& c : earlier) errs.push_back(RemoveTree(q, c.name));
  return JoinErrors(std::move(errs));
}

}  // namespace zv::skillstore
