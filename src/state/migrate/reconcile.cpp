/*
 * Compares a legacy source folder with a target folder and decides, file by file, what a migration
 * would do, without changing either. ReconcilePlan resolves both folders and loads the target's
 * ignore patterns and recorded hashes. It then walks the source, where each file is skipped with a
 * reason or handed to ClassifyOp. Manifest entries whose source is gone follow as orphans. The
 * operations are sorted last, and the plan id is hashed from that sorted list.
 */
#include "state/migrate/reconcile.h"

#include <algorithm>
#include <cctype>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "platform/fsutil/walk.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

constexpr size_t kIgnoreLineCap = 64 * 1024;

// The target is resolved but source is only cleaned, so source must already be link-free;
// ReconcilePlan walks the folder that ValidatePath resolved.
bool IsSymlinkTo(const std::string& target, const std::string& source) {
  auto resolved = fsutil::Realpath(target);
  return resolved.ok() && pathx::Clean(*resolved) == pathx::Clean(source);
}

// Chooses the kind of one source file; recorded is the hash the target's manifest holds for it, or
// empty when it has none.
Operation ClassifyOp(const std::string& rel, const std::string& source, const std::string& target,
                     const std::string& recorded) {
  Operation op;
  op.RelPath = rel;
  op.SourcePath = source;
  op.TargetPath = target;
  op.SourceSHA256 = Sha256File(source);
  if (auto info = fsutil::Stat(source); info.ok()) op.SizeBytes = info->size;
  // Tested before the hashes, since a link to the source would also match by content and be
  // reported as merely identical.
  if (IsSymlinkTo(target, source)) {
    op.Op = std::string(kOpSymlinkNoop);
    op.Reason = std::string(kReasonSymlinkNoop);
    return op;
  }
  if (!fsutil::Stat(target).ok()) {
    op.Op = std::string(kOpInstall);
    return op;
  }
  op.TargetSHA256 = Sha256File(target);
  // An empty hash never counts as a match, so two empty hashes cannot pass for identical files.
  // With source B and recorded A, a target still at A was not edited and becomes an update, while
  // a target at C is a conflict as user-modified. With nothing recorded, any difference is a
  // conflict.
  if (!op.SourceSHA256.empty() && op.SourceSHA256 == op.TargetSHA256) {
    op.Op = std::string(kOpSkip);
    op.Reason = std::string(kReasonIdentical);
  } else if (!recorded.empty() && recorded == op.TargetSHA256) {
    op.Op = std::string(kOpUpdate);
    op.Reason = std::string(kReasonUpdate);
  } else {
    op.Op = std::string(kOpConflict);
    op.Reason = std::string(recorded.empty() ? kReasonNoRecord : kReasonUserModified);
  }
  return op;
}

// An orphan the user has edited since the manifest recorded it is theirs
// now: a conflict to resolve, never a silent delete.
Operation OrphanOp(const std::string& rel, const std::string& target, const std::string& recorded) {
  Operation op;
  op.RelPath = rel;
  op.TargetPath = target;
  op.TargetSHA256 = Sha256File(target);
  // Informative only: the plan's TotalBytes adds up installs and updates, not deletes or
  // conflicts.
  if (auto info = fsutil::Stat(target); info.ok()) op.SizeBytes = info->size;
  if (!recorded.empty() && op.TargetSHA256 != recorded) {
    op.Op = std::string(kOpConflict);
    op.Reason = std::string(kReasonModifiedOrphan);
  } else {
    op.Op = std::string(kOpDelete);
    op.Reason = std::string(kReasonOrphan);
  }
  return op;
}

// Leaves the hashes, size and target path unset, so a skipped file is planned without being read.
Operation SkipOp(const std::string& rel, const std::string& source, std::string_view reason) {
  Operation op;
  op.Op = std::string(kOpSkip);
  op.RelPath = rel;
  op.SourcePath = source;
  op.Reason = std::string(reason);
  return op;
}

}  // namespace

// Returns the patterns in file order, or none when the file can't be read.
std::vector<std::string> LoadIgnoreFile(const std::string& root) {
  std::vector<std::string> out;
  auto data = fsutil::ReadFile(pathx::Join({root, ".zolvaneignore"}));
  if (!data.ok()) return out;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // An overlong line ends the reading, and the patterns before it are kept.
    if (line.size() > kIgnoreLineCap) break;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed(strutil::TrimSpace(line));
    // Dropping blank lines is required, not cosmetic: IgnoreMatches calls back() on each pattern,
    // which must not be empty.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    out.push_back(trimmed);
  }
  return out;
}

// Knows three forms. "build/" matches build and what lies below it at the root, not src/build;
// "*.log" matches by the end of the file name at any depth; anything else must equal the whole
// path or the file name. Other wildcards are taken literally.
bool IgnoreMatches(const std::vector<std::string>& patterns, const std::string& rel) {
  const std::string base = pathx::Base(rel);
  for (const std::string& p : patterns) {
    if (p.back() == '/') {
      const std::string name = p.substr(0, p.size() - 1);
      // The slash is put back so that "build/" does not match "builder/x".
      if (rel == name || strutil::HasPrefix(rel, name + "/")) return true;
    } else if (p.size() >= 2 && p[0] == '*' && p[1] == '.') {
      if (strutil::HasSuffix(base, std::string_view(p).substr(1))) return true;
    } else if (rel == p || base == p) {
      return true;
    }
  }
  return false;
}

bool IsSensitiveMigrationPath(const std::string& rel) {
  std::string base = pathx::Base(pathx::Clean(rel));
  // Makes the test case-insensitive, so ".ENV.Local" is caught as ".env.local". The unsigned char
  // parameter matters because tolower is undefined for negative values.
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // These templates must be let through first, as the ".env." prefix test below would catch them.
  if (base == ".env.dist" || base == ".env.sample" || base == ".env.example" ||
      base == ".env.template")
    return false;
  if (base == ".env" || strutil::HasPrefix(base, ".env.")) return true;
  return base == "secrets.json" || base == "credentials.json" || base == ".credentials.json" ||
         base == "config.local.json";
}

// Maps relative path to recorded hash from the first manifest that has a "files" array, even an
// empty one; the two locations are not merged. When a path is listed twice, the later entry wins.
std::map<std::string, std::string> LoadManifestSHAs(const std::string& root) {
  for (const char* name : {".zolvane/ownership.json", "ownership.json"}) {
    auto data = fsutil::ReadFile(pathx::Join({root, name}));
    if (!data.ok()) continue;
    auto doc = json::Decode(*data);
    if (!doc.ok() || !doc->is_object()) continue;
    const json::Value* files = doc->Get("files");
    if (files == nullptr || !files->is_array()) continue;
    std::map<std::string, std::string> out;
    for (const json::Value& f : files->as_array())
      if (f.is_object()) out[f.GetString("relPath")] = f.GetString("sha256");
    // Entries without a path gather under the empty key, which names no file.
    out.erase("");
    return out;
  }
  return {};
}

// Hashes the encoded operations, so the id depends on their order as well as their content, and
// the caller must sort first.
std::string ComputePlanID(const std::vector<Operation>& ops) {
  json::Value list;
  if (!ops.empty()) {
    json::Array a;
    a.reserve(ops.size());
    for (const Operation& op : ops) a.push_back(OperationJSON(op));
    list = json::Value(std::move(a));
  }
  return digest::Sha256Hex(json::Encode(list));
}

Result<Plan> ReconcilePlan(const ctx::Context& ctx, const Discovery& d, const ReconcileRequest& req) {
  const Candidate* cand = nullptr;
  for (const Candidate& c : d.Candidates) {
    if (c.ID == req.CandidateID) {
      cand = &c;
      break;
    }
  }
  if (cand == nullptr)
    return Errorf("migrate: candidate {} not found in discovery",
                  json::Encode(json::Value(req.CandidateID)));
  if (!cand->Exists) return Errorf("{}: {}", ErrCandidateGone(), cand->Path);
  // The candidate's own parent serves as the base, so a candidate that is a link leading out of
  // that folder is refused.
  auto source = ValidatePath(pathx::Dir(pathx::Clean(cand->Path)), cand->Path);
  if (!source.ok()) return Errorf("migrate: source path: {}", source.error());
  std::string target = !req.TargetDir.empty()    ? req.TargetDir
                       : !req.ProjectDir.empty() ? req.ProjectDir
                                                 : d.Host.DefaultProjectDir;
  if (target.empty()) return Error::New("migrate: target dir: empty path");
  if (!pathx::IsAbs(target)) target = pathx::Join({d.Host.DefaultProjectDir, target});
  target = pathx::Clean(target);
  // Checked again after the join, because the default project folder may itself be empty or
  // relative.
  if (!pathx::IsAbs(target)) return Error::New("migrate: target dir: not absolute: " + target);

  const std::vector<std::string> ignore = LoadIgnoreFile(target);
  const std::map<std::string, std::string> manifest = LoadManifestSHAs(target);

  fsutil::WalkOptions opts;
  opts.by_name = true;
  opts.skip_denied = true;
  opts.enter = [](const fsutil::WalkEntry& e) {
    // Depth is the number of slashes in the relative path: "a/b/c" has depth 2.
    return std::count(e.rel.begin(), e.rel.end(), '/') <= kPlanDepthCap;
  };
  auto entries = fsutil::Walk(*source, opts);
  if (!entries.ok()) return Errorf("migrate: walk source: {}", entries.error());

  Plan plan;
  plan.TargetDir = target;
  // Both loops add through here, which keeps the summary and byte total in step with the list.
  auto add = [&plan](Operation op) {
    plan.Summary.Count(op.Op);
    if (op.Op == kOpInstall || op.Op == kOpUpdate) plan.TotalBytes += op.SizeBytes;
    plan.Operations.push_back(std::move(op));
  };
  for (const fsutil::WalkEntry& e : *entries) {
    // Cancellation is checked per entry and abandons the whole plan, not just the rest.
    if (ctx.Done()) return Errorf("migrate: walk source: {}", ctx.Err());
    if (e.IsDir()) continue;
    if (plan.Operations.size() >= kPlanOperationCap) break;
    // The first matching test gives the reason, so an ignored link is reported as ignored. A
    // sensitive file is neither hashed nor given a source path in the plan.
    if (IgnoreMatches(ignore, e.rel)) {
      add(SkipOp(e.rel, e.path, kReasonIgnored));
    } else if (e.type == DT_LNK) {
      add(SkipOp(e.rel, e.path, kReasonSourceLink));
    } else if (IsSensitiveMigrationPath(e.rel)) {
      add(SkipOp(e.rel, "", kReasonSensitive));
    } else {
      auto it = manifest.find(e.rel);
      add(ClassifyOp(e.rel, e.path, pathx::Join({target, e.rel}), it == manifest.end() ? "" : it->second));
    }
  }
  for (const auto& [rel, recorded] : manifest) {
    // The manifest is the target's file, not ours: a path that climbs out of
    // either folder is passed over.
    auto in_source = SafeJoin(*source, rel);
    auto in_target = SafeJoin(target, rel);
    // An entry such as "." joins to the target folder itself, which must not become a delete.
    if (!in_source.ok() || !in_target.ok() || *in_target == target) continue;
    auto src_look = fsutil::LstatIfPresent(*in_source);
    // Only a source confirmed absent makes an orphan; a failed look passes the entry over. Files
    // skipped above still exist in the source, so they don't turn into deletes.
    if (!src_look.ok() || src_look->has_value()) continue;
    auto dst_look = fsutil::LstatIfPresent(*in_target);
    if (!dst_look.ok() || !dst_look->has_value()) continue;
    add(OrphanOp(rel, *in_target, recorded));
  }
  // Orphans were appended after the walked files, so sorting must precede the id.
  std::sort(plan.Operations.begin(), plan.Operations.end(),
            [](const Operation& a, const Operation& b) { return a.RelPath < b.RelPath; });
  plan.PlanID = ComputePlanID(plan.Operations);
  plan.Conflicts = plan.Summary.Conflict;
  return plan;
}

}  // namespace zv::migrate
