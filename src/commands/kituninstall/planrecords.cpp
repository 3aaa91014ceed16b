/*
 * Moves an uninstall plan's files between its lists and queues edits to files the kit shares or
 * keeps its records in. Paths are compared in cleaned form, so a file leaves a list however it was
 * spelled there. An edit is a ConfigStripOp, bound either to the hash of the bytes read while
 * planning or to a transform that checks the current content first. Both kinds join the plan
 * through AddConfigOp; the edits are described here, not carried out.
 */
#include "commands/kituninstall/planrecords.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/exact.h"
#include "install/installtxn/paths.h"

namespace zv::kituninstall {

namespace {

void Merge(std::vector<std::string>& into, const std::string& s) {
  if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
}

// The entries of gone must already be cleaned: "/r/./a" in the list matches "/r/a" in gone, but
// not the other way round.
void Drop(std::vector<std::string>& list, const std::set<std::string>& gone) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::string& p) { return gone.count(pathx::Clean(p)) != 0; }),
             list.end());
}

}  // namespace

void ReleaseListedRecords(Plan& plan, const std::string& root, const std::vector<std::string>& names) {
  std::set<std::string> gone;
  for (const std::string& n : names) gone.insert(pathx::Join({pathx::Clean(root), n}));
  Drop(plan.removable, gone);
  Drop(plan.preserved, gone);
  // Proofs are keyed by cleaned path, so the joined names find them; a leftover proof would
  // outlive its file's place in the plan.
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

// A path is listed once in configPaths however many operations target it, while every operation is
// kept in the order added.
void AddConfigOp(Plan& plan, ConfigStripOp op) {
  Merge(plan.configPaths, op.path);
  plan.configOps.push_back(std::move(op));
}

// With remove set, the operation is pinned to the hash of read and leaves empty content. Otherwise
// read goes unused and no hash is set, so edits elsewhere in the file are tolerated as long as
// owned accepts the current content.
void AddSectionStrip(Plan& plan, const std::string& path, const std::string& root,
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
  // The path is captured by copy because op, which holds this lambda, is moved into the plan
  // afterwards.
  op.transform = [path = op.path, owned = std::move(owned),
                  strip = std::move(strip)](std::string_view current) -> Result<StripOutput> {
    if (!owned(current))
      return Error::New(fmt::format(
          "kit uninstall: the kit's section in {} changed after planning; refusing mutation", path));
    std::string next = strip(current);
    // Must be computed before next is moved into the result.
    const bool changed = next != current;
    return StripOutput{std::move(next), changed};
  };
  AddConfigOp(plan, std::move(op));
}

// A missing record is success with nothing queued; any other read failure is returned.
// read_message is a runtime format string that receives the quoted path, then the error text.
Error ScheduleRecordRemoval(Plan& plan, const std::string& root, const std::string& name,
                            const char* read_message) {
  const std::string path = pathx::Join({pathx::Clean(root), name});
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return {};
    return Error::Wrapping(fmt::format(fmt::runtime(read_message), strutil::Quote(path),
                                       data.error().Message()),
                           {data.error()});
  }
  AddConfigOp(plan, SectionRewriteOp(path, root, *data, std::string(), false));
  return {};
}

void KeepLifecycleRecords(Plan& plan, const std::string& root) {
  std::set<std::string> kept;
  for (const char* rel : {".zolvane/install-manifest.json", ".zolvane/native-skill-paths.json",
                          ".zolvane/native-skill-hashes.json", ".zolvane/line-ending-hashes.json"})
    kept.insert(pathx::Join({pathx::Clean(root), rel}));
  // Copy to preserved before the drop, or the paths would be lost; records that were not removable
  // are not added.
  for (const std::string& p : plan.removable)
    if (kept.count(pathx::Clean(p)) != 0) plan.preserved.push_back(p);
  Drop(plan.removable, kept);
}

void ExcludeClaimedAgentsMD(Plan& plan, const std::vector<std::string>& claims) {
  std::set<std::string> claimed;
  for (const std::string& c : claims) {
    claimed.insert(pathx::Clean(c));
    // A claim is matched under its canonical spelling too; if that cannot be resolved, the cleaned
    // one still counts.
    auto canonical = installtxn::canonicalEmitComparisonPath(c);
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

}  // namespace zv::kituninstall
