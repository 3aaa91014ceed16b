// Quarantine: a damaged store entry is moved aside, never deleted.
//
// store/quarantine/<hex>.<n>/ holds `tree` and `tree.json`. The tree moves
// before the manifest, so an interruption leaves the manifest in the store
// and the copy without it; completeCopy repairs exactly that state, and every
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

struct quarantinedCopy {
  std::string name;
  uint64_t n = 0;
};

Result<std::vector<quarantinedCopy>> quarantinedCopies(const Root& q, std::string_view hex) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, listNames(q));
  std::vector<quarantinedCopy> out;
  for (const std::string& name : names) {
    std::string h;
    uint64_t n = 0;
    if (quarantineName(name, &h, &n) && h == hex) out.push_back({name, n});
  }
  std::sort(out.begin(), out.end(),
            [](const quarantinedCopy& a, const quarantinedCopy& b) { return a.n < b.n; });
  return out;
}

bool absent(const Result<fsutil::FileInfo>& st) {
  return !st.ok() && fsutil::IsNotExist(st.error());
}

}  // namespace

bool quarantineName(std::string_view name, std::string* hex, uint64_t* n) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view h = name.substr(0, dot), num = name.substr(dot + 1);
  if (!isHex64(h) || num.empty() || num.size() > 19 || num[0] == '0') return false;
  if (num.find_first_not_of("0123456789") != std::string_view::npos) return false;
  *hex = std::string(h);
  *n = std::stoull(std::string(num));
  return *n > 0;
}

static zv::Error completeCopy(const std::string& home, const Root& q, const Root& copy,
                              std::string_view name, std::string_view hex) {
  auto manifest = copy.Lstat("tree.json");
  if (manifest.ok()) return {};
  if (!absent(manifest)) return manifest.error();
  auto tree = copy.Lstat("tree");
  if (absent(tree)) return removeTree(q, name);
  if (!tree.ok()) return tree.error();
  auto entries = openDir(home, "store/sha256", false);
  if (!entries.ok()) return fsutil::IsNotExist(entries.error()) ? zv::Error() : entries.error();
  auto again = entries->Lstat(hex);
  if (again.ok()) return {};
  if (!absent(again)) return again.error();
  std::string m = std::string(hex) + ".tree.json";
  clearReadOnly(*entries, m);
  zv::Error moved = fsutil::RenameNoReplaceBetween(*entries, m, copy, "tree.json");
  if (moved && !fsutil::IsNotExist(moved))
    return Errorf("complete quarantine of {}: {}", hex, moved);
  return {};
}

zv::Error Store::completeQuarantine() const {
  auto q = openDir(home_, kQuarantine, false);
  if (!q.ok()) return fsutil::IsNotExist(q.error()) ? zv::Error() : q.error();
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, listNames(*q));
  std::vector<zv::Error> errs;
  for (const std::string& name : names) {
    std::string hex;
    uint64_t n = 0;
    if (!quarantineName(name, &hex, &n)) continue;
    auto copy = openSub(*q, name, false);
    if (!copy.ok()) {
      errs.push_back(copy.error());
      continue;
    }
    errs.push_back(completeCopy(home_, *q, *copy, name, hex));
  }
  return joinErrors(std::move(errs));
}

zv::Error Store::quarantineEntry(std::string_view digest) const {
  ZV_ASSIGN_OR_RETURN(std::string hex, digestHex(digest));
  ZV_TRY_STATUS(completeQuarantine());
  ZV_ASSIGN_OR_RETURN(Root entries, openDir(home_, "store/sha256", false));
  ZV_ASSIGN_OR_RETURN(Root q, openDir(home_, kQuarantine, true));
  ZV_ASSIGN_OR_RETURN(std::vector<quarantinedCopy> earlier, quarantinedCopies(q, hex));
  uint64_t n = earlier.empty() ? 1 : earlier.back().n + 1;
  std::string name = fmt::format("{}.{}", hex, n);
  if (zv::Error err = q.Mkdir(name, 0755))
    return Errorf("quarantine store entry {}: {}", digest, err);
  ZV_ASSIGN_OR_RETURN(Root copy, openSub(q, name, false));
  zv::Error moved = fsutil::RenameNoReplaceBetween(entries, hex, copy, "tree");
  if (moved && !fsutil::IsNotExist(moved))
    return Errorf("quarantine store tree {}: {}", digest, moved);
  std::string m = hex + ".tree.json";
  clearReadOnly(entries, m);
  moved = fsutil::RenameNoReplaceBetween(entries, m, copy, "tree.json");
  if (moved && !fsutil::IsNotExist(moved))
    return Errorf("quarantine store manifest {}: {}", digest, moved);
  std::vector<zv::Error> errs;
  for (const quarantinedCopy& c : earlier) errs.push_back(removeTree(q, c.name));
  return joinErrors(std::move(errs));
}

}  // namespace zv::skillstore
