// The Claude Code and Codex adapters: one design, three differences (id,
// parser version, root).
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "insight/operationalingest/ingest.h"
#include "insight/sessions/locations.h"

namespace zv::operationalingest {

// Lists the session transcripts under the configured root and says how far the list can be relied
// on. An unset or missing root is "absent" and not an error; other failures to resolve it are
// returned.
Result<Discovery> TranscriptAdapter::Discover(const ctx::Context& ctx, const Roots& roots) {
  ZV_TRY_STATUS(ctx.Err());
  const std::string& configured = claude_root_ ? roots.ClaudeHome : roots.CodexSessionsDir;
  Discovery d;
  d.State = "absent";
  if (strutil::TrimSpace(configured).empty()) return d;
  const std::string folder = claude_root_ ? pathx::Join({configured, "projects"}) : configured;
  auto canon = sessions::CanonicalizeSourceRoot(folder);
  if (!canon.ok()) {
    if (fsutil::IsNotExist(canon.error())) return d;
    return canon.error();
  }
  ZV_ASSIGN_OR_RETURN(sessions::RecursiveListing listing, sessions::RecursiveRegularFiles(*canon));
  if (listing.Files) {
    for (const sessions::SourceFile& f : *listing.Files) {
      if (!strutil::HasSuffix(f.Name, ".jsonl")) continue;
      // A returned error means the name is no session ID, and the file is skipped. The 6 is the
      // length of ".jsonl", which the suffix test above guarantees is there to cut.
      if (sessions::ValidateSessionID(f.Name.substr(0, f.Name.size() - 6))) continue;
      auto rel = pathx::Rel(*canon, f.Path);
      if (!rel.ok()) continue;
      // The logical name feeds the session key in Project, so it is relative to the root and uses
      // one separator: a\b.jsonl becomes a/b.jsonl.
      std::string logical = *rel;
      for (char& c : logical)
        if (c == '\\') c = '/';
      d.Sources.push_back({id_, std::move(logical), f.Path});
    }
  }
  // Tested before the count, so a partial listing that found nothing is not reported as "empty".
  if (listing.Partial) {
    d.State = "incomplete";
  } else {
    d.State = d.Sources.empty() ? "empty" : "complete";
  }
  return d;
}

Result<Fingerprint> TranscriptAdapter::Inspect(const ctx::Context& ctx, const Source& src) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Lstat(src.AbsolutePath));
  return ComputeFingerprint(src.AbsolutePath, info);
}

Result<Projected> TranscriptAdapter::Project(const ctx::Context& ctx, const Source& src,
                                             const Checkpoint& from, const Limits& limits) {
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Lstat(src.AbsolutePath));
  // Lstat does not follow links, so a link put in the file's place since discovery is refused
  // here.
  if (!info.IsRegular()) return ErrUnsafeSource();
  // Taken before the lines are read: what is written meanwhile lies past
  // the stored size and counts as appended next time.
  ZV_ASSIGN_OR_RETURN(Fingerprint fp, ComputeFingerprint(src.AbsolutePath, info));
  ZV_ASSIGN_OR_RETURN(Projected p,
                      ProjectJsonlBatch(ctx, src.AbsolutePath, from, limits, id_,
                                        SessionKey(id_, src.Logical), version_));
  // The batch's checkpoint must carry the fingerprint taken before reading; one taken now would
  // cover lines the batch may not have seen.
  p.C.FP = std::move(fp);
  return p;
}

Result<std::unique_ptr<BoundedReader>> TranscriptAdapter::Reopen(const ctx::Context& ctx,
                                                                 const Locator& loc,
                                                                 const ByteRange& range) {
  ZV_TRY_STATUS(ctx.Err());
  return ReopenBoundedFile(loc.AbsolutePath, range.Offset, range.Length);
}

Result<bool> TranscriptAdapter::ConfirmAppended(const ctx::Context& ctx, const Source& src,
                                                const Checkpoint& stored) {
  ZV_TRY_STATUS(ctx.Err());
  // The namespace is spelled out because the bare name would find this method and not the free
  // function.
  return operationalingest::ConfirmAppended(src.AbsolutePath, stored);
}

}  // namespace zv::operationalingest
