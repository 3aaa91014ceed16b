#include "adapters/framework/uninstallrecords.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "install/installtxn/exact.h"
#include "install/installtxn/paths.h"

namespace zv::framework {

namespace {

void Merge(std::vector<std::string>& into, const std::string& s) {
  if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
}

// Strictly inside (or equal to) base, by the relative path.
bool Inside(const std::string& base, const std::string& path) {
  auto rel = pathx::Rel(base, path);
  return rel.ok() && !pathx::IsAbs(*rel) && *rel != ".." && !strutil::HasPrefix(*rel, "../");
}

void Drop(std::vector<std::string>& list, const std::set<std::string>& gone) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::string& p) { return gone.count(pathx::Clean(p)) != 0; }),
             list.end());
}

}  // namespace

void ReleaseListedRecords(UninstallPlan& plan, const std::string& root,
                          const std::vector<std::string>& names) {
  std::set<std::string> gone;
  for (const std::string& n : names) gone.insert(pathx::Join({pathx::Clean(root), n}));
  Drop(plan.removable, gone);
  Drop(plan.preserved, gone);
  for (const std::string& g : gone) plan.proofs.erase(g);
}

ConfigStripOp SectionRewriteOp(const std::string& path, const std::string& root,
                               const std::string& read, std::string next, bool preserve_mode) {
  ConfigStripOp op;
  op.path = pathx::Clean(path);
  op.next = std::move(next);
  op.expectedHash = installtxn::Sha256Hex(read);
  op.validationRoot = pathx::Clean(root);
  op.rejectLinks = true;
  op.preserveMode = preserve_mode;
  return op;
}

void AddConfigOp(UninstallPlan& plan, ConfigStripOp op) {
  Merge(plan.configPaths, op.path);
  plan.configOps.push_back(std::move(op));
}

void AddSectionStrip(UninstallPlan& plan, const std::string& path, const std::string& root,
                     const std::string& read, bool remove,
                     std::function<bool(std::string_view)> owned,
                     std::function<std::string(std::string_view)> strip) {
  if (remove) {
    AddConfigOp(plan, SectionRewriteOp(path, root, read, std::string(), true));
    return;
  }
  ConfigStripOp op;
  op.path = pathx::Clean(path);
  op.validationRoot = pathx::Clean(root);
  op.rejectLinks = true;
  op.preserveMode = true;
  op.transform = [path = op.path, owned = std::move(owned),
                  strip = std::move(strip)](std::string_view current) -> Result<StripOutput> {
    if (!owned(current))
      return Error::New(fmt::format(
          "kit uninstall: the kit's section in {} changed after planning; refusing mutation",
          path));
    std::string next = strip(current);
    const bool changed = next != current;
    return StripOutput{std::move(next), changed};
  };
  AddConfigOp(plan, std::move(op));
}

Error ScheduleRecordRemoval(UninstallPlan& plan, const std::string& root, const std::string& name,
                            const char* read_message) {
  const std::string path = pathx::Join({pathx::Clean(root), name});
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return {};
    return Error::Wrapping(
        fmt::format(fmt::runtime(read_message), strutil::Quote(path), data.error().Message()),
        {data.error()});
  }
  AddConfigOp(plan, SectionRewriteOp(path, root, *data, std::string(), false));
  return {};
}

void KeepLifecycleRecords(UninstallPlan& plan, const std::string& root) {
  std::set<std::string> kept;
  for (const char* rel : {".zolvane/install-manifest.json", ".zolvane/native-skill-paths.json",
                          ".zolvane/native-skill-hashes.json", ".zolvane/line-ending-hashes.json"})
    kept.insert(pathx::Join({pathx::Clean(root), rel}));
  for (const std::string& p : plan.removable)
    if (kept.count(pathx::Clean(p)) != 0) plan.preserved.push_back(p);
  Drop(plan.removable, kept);
}

void ExcludeClaimedAgentsMD(UninstallPlan& plan, const std::vector<std::string>& claims) {
  std::set<std::string> claimed;
  for (const std::string& c : claims) {
    claimed.insert(pathx::Clean(c));
    auto canonical = installtxn::CanonicalEmitComparisonPath(c);
    if (canonical.ok()) claimed.insert(pathx::Clean(*canonical));
  }
  if (claimed.empty()) return;
  Drop(plan.removable, claimed);
  Drop(plan.preserved, claimed);
  for (const std::string& c : claimed) {
    plan.externalHashes.erase(c);
    plan.proofs.erase(c);
  }
}

Result<std::string> ValidateExternalNativePath(const std::vector<std::string>& roots,
                                               const std::vector<std::string>& anchors,
                                               const std::string& path) {
  const std::string clean = pathx::Clean(path);
  if (!pathx::IsAbs(clean))
    return Error::New(fmt::format("kit uninstall: external native path is not absolute: {}",
                                  strutil::Quote(path)));
  const std::string canonical = fsutil::CanonicalPathForCompare(clean);
  const std::string q = strutil::Quote(clean);
  bool covered = false;
  for (const std::string& r : roots) {
    const std::string cr = pathx::Clean(r);
    if (Inside(cr, clean) || Inside(fsutil::CanonicalPathForCompare(cr), canonical)) {
      covered = true;
      break;
    }
  }
  if (!covered)
    return Error::New(fmt::format(
        "kit uninstall: external native path {} is outside declared mutation roots", q));
  for (const std::string& a : anchors) {
    const std::string ca = pathx::Clean(a);
    std::string base, target;
    if (Inside(ca, clean)) {
      base = ca;
      target = clean;
    } else if (Inside(fsutil::CanonicalPathForCompare(ca), canonical)) {
      base = fsutil::CanonicalPathForCompare(ca);
      target = canonical;
    } else {
      continue;
    }
    if (Error e = fsutil::ValidateNoLinkPath(base, target, false))
      return Errorf("kit uninstall: unsafe external native path {}: {}", q, e);
    auto st = fsutil::Lstat(target);
    if (!st.ok()) {
      if (fsutil::IsNotExist(st.error())) return canonical;
      return Errorf("kit uninstall: inspect external native path {}: {}", q, st.error());
    }
    if (!st->IsRegular())
      return Error::New(
          fmt::format("kit uninstall: refusing non-regular external native path {}", q));
    return canonical;
  }
  return Error::New(fmt::format(
      "kit uninstall: external native path {} is outside declared validation anchors", q));
}

}  // namespace zv::framework
