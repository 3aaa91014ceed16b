#include "adapters/omp/policy.h"

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "adapters/agentmodel/models.h"
#include "adapters/omp/agentsmd.h"
#include "adapters/omp/guards.h"
#include "adapters/writefamily/ownership.h"
#include "base/errors/error.h"
#include "base/fault/fault.h"
#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"


namespace zv::omp {
namespace {

using strutil::Quote;

struct Look {
  bool exists = false;
  fsutil::FileInfo info;
};

Result<Look> LookNoFollow(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return Look{};
    return info.error();
  }
  return Look{true, *info};
}

// Reads the regular file at path, refusing one that is no longer the file
// first looked at.
Result<std::string> ReadSame(const std::string& path, const fsutil::FileInfo& first) {
  auto now = fsutil::Lstat(path);
  if (!now.ok()) return now.error();
  if (!now->IsRegular() || !fsutil::SameFile(*now, first))
    return Error::New("the file changed while it was read");
  return fsutil::ReadFile(path);
}

// Whether the file at path is still the regular file first looked at and
// holds the bytes read then.
bool StillSame(const std::string& path, const fsutil::FileInfo& first, std::string_view bytes) {
  auto now = fsutil::Lstat(path);
  if (!now.ok() || now->IsSymlink() || !now->IsRegular() || !fsutil::SameFile(*now, first))
    return false;
  auto data = fsutil::ReadFile(path);
  return data.ok() && *data == bytes;
}

Error RemoveFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec)
    return fsutil::NewPathError("remove", path, fsutil::Errno(ec.value()));
  return {};
}

// shared: dest is the project's AGENTS.md, which OpenCode writes too.
Error ApplyMutation(const ctx::Context& ctx, const std::string& anchor, const std::string& dest,
                    uint32_t mode, bool existed, std::string_view data,
                    const fsutil::FileInfo& first, std::string_view firstBytes, bool shared) {
  const std::string dir = pathx::Dir(dest);
  if (Error e = fsutil::ValidateNoLinkPath(anchor, dir, false)) return e;
  if (Error e = fsutil::MkdirAll(dir, 0750))
    return Errorf("omp: create directory for {}: {}", Quote(dest), e);
  if (Error e = shared ? BeforeSharedMutation(ctx, dest, data, mode) : BeforeMutation(ctx, dest))
    return e;
  if (Error e = fsutil::ValidateNoLinkPath(anchor, dest, false)) return e;
  if (existed) {
    if (!StillSame(dest, first, firstBytes))
      return Errorf("omp: destination changed before write {}", Quote(dest));
  } else {
    auto now = LookNoFollow(dest);
    if (!now.ok() || now->exists)
      return Errorf("omp: destination appeared before write {}", Quote(dest));
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(dest, data, mode))
    return Errorf("omp: commit file {}: {}", Quote(dest), e);
  return AfterMutation(ctx, dest, data, mode);
}

}  // namespace

Result<std::unique_ptr<WritePolicy>> WritePolicy::New(const std::string& lifecycle,
                                                      const std::string& anchor,
                                                      const std::string& native,
                                                      const framework::EmitRequest& req) {
  (void)anchor;
  const std::string kit = req.Kit ? req.Kit->Name : "";
  auto loaded = LoadOwnership(lifecycle, kit);
  if (!loaded.ok()) return loaded.error();
  auto siblings = LoadSiblingClaims(lifecycle);
  if (!siblings.ok()) return siblings.error();
  std::unique_ptr<WritePolicy> p(new WritePolicy());
  p->req_ = req;
  p->lifecycle_ = pathx::Clean(lifecycle);
  p->prior_ = ClaimMapOf(*loaded);
  p->siblings_ = std::move(siblings).value();
  p->receipt_ = *loaded;
  p->next_.Version = 1;
  p->next_.Kit = kit;
  p->root_ = pathx::Clean(native);
  return p;
}

void WritePolicy::Preserve(const std::string& dest, std::string message) {
  preserved_.push_back(dest);
  warnings_.push_back(std::move(message));
}

bool WritePolicy::KeepEditedAgentsSection(const std::string& path, std::string_view current) {
  const std::string D = pathx::Clean(path);
  auto it = prior_.find(D);
  if (it == prior_.end() || it->second.Pending || it->second.SectionSHA256.empty()) return false;
  auto section = AgentsMDSectionHash(current, next_.Kit);
  // A section gone or doubled is not an edit to keep: the merge puts the
  // kit's one section back.
  if (!section || *section == it->second.SectionSHA256) return false;
  next_.Claims.push_back(it->second);
  Preserve(D, fmt::format("omp: preserving the edited section of kit {} in {}; remove the "
                          "section to have the kit's text written again",
                          Quote(next_.Kit), Quote(D)));
  return true;
}

OwnershipClaim* WritePolicy::ReceiptClaim(const std::string& path) {
  if (receiptAtStale_) {
    receiptAt_.clear();
    for (size_t i = 0; i < receipt_.Claims.size(); ++i)
      receiptAt_.emplace(pathx::Clean(receipt_.Claims[i].Path), i);
    receiptAtStale_ = false;
  }
  auto it = receiptAt_.find(path);
  return it == receiptAt_.end() ? nullptr : &receipt_.Claims[it->second];
}

void WritePolicy::SetReceiptClaim(const OwnershipClaim& claim) {
  if (OwnershipClaim* c = ReceiptClaim(claim.Path)) {
    *c = claim;
    return;
  }
  receipt_.Claims.push_back(claim);
  receiptAt_.emplace(claim.Path, receipt_.Claims.size() - 1);
}

void WritePolicy::RestoreReceiptClaim(const std::string& path,
                                      const std::optional<OwnershipClaim>& claim) {
  if (claim) {
    SetReceiptClaim(*claim);
    return;
  }
  OwnershipClaim* c = ReceiptClaim(path);
  if (c == nullptr) return;
  receipt_.Claims.erase(receipt_.Claims.begin() + (c - receipt_.Claims.data()));
  receiptAtStale_ = true;
}

namespace {

// A batch is carried out when it holds this many files or bytes (the bytes
// to write and those read for the re-check before the write). The receipt
// is saved once per batch, so these bound both the saves per emission and
// the memory the queue holds.
constexpr size_t kBatchFiles = 1024;
constexpr size_t kBatchBytes = size_t{16} << 20;

// Digests are worked out on up to this many threads besides the caller's,
// once a batch holds enough bytes to be worth starting them.
constexpr unsigned kDigestThreads = 3;
constexpr size_t kDigestThreadBytes = size_t{1} << 20;

}  // namespace

void WritePolicy::Queue(Queued q) {
  queuedPaths_.insert(q.dest);
  queuedBytes_ += q.bytes.size() + q.firstBytes.size();
  queued_.push_back(std::move(q));
}

Error WritePolicy::Settle(const ctx::Context& ctx, const std::string& path) {
  if (queuedPaths_.count(pathx::Clean(path)) == 0) return {};
  return Flush(ctx);
}

void WritePolicy::DigestBatch(std::vector<Queued>& batch) {
  std::vector<Queued*> todo;
  size_t bytes = 0;
  for (Queued& q : batch) {
    if (!q.digestLater) continue;
    todo.push_back(&q);
    bytes += q.bytes.size();
  }
  if (todo.empty()) return;
  parallel::ForEach(todo.size(), bytes >= kDigestThreadBytes ? kDigestThreads + 1 : 1,
                    [&todo](size_t i) { todo[i]->wanted.SHA256 = HashBytes(todo[i]->bytes); });
  for (Queued* q : todo) {
    q->staged.SHA256 = q->wanted.SHA256;
    next_.Claims[q->nextAt].SHA256 = q->wanted.SHA256;
    q->digestLater = false;
  }
}

Error WritePolicy::Flush(const ctx::Context& ctx) {
  if (queued_.empty()) return {};
  std::vector<Queued> batch = std::move(queued_);
  queued_.clear();
  queuedPaths_.clear();
  queuedBytes_ = 0;
  DigestBatch(batch);

  // Stage: every write of the batch is pending in the receipt on disk
  // before the first of them begins.
  bool staged = false;
  for (Queued& q : batch) {
    if (!q.write) continue;
    if (const OwnershipClaim* c = ReceiptClaim(q.dest)) q.before = *c;
    SetReceiptClaim(q.staged);
    staged = true;
  }
  if (staged) {
    Error e = SaveOwnership(ctx, lifecycle_, receipt_);
    receiptAtStale_ = true;
    if (e) return e;
    // A stop here leaves every file of the batch claimed pending and none
    // written.
    if (Error f = fault::Hit(kFaultReceiptSaved)) return f;
  }

  for (size_t i = 0; i < batch.size(); ++i) {
    Queued& q = batch[i];
    Error e = q.write ? ApplyMutation(ctx, q.anchor, q.dest, q.mode, q.existed, q.bytes, q.first,
                                      q.firstBytes, q.staged.Kind == "agents_md")
                      : Error();
    // A stop here leaves a written file whose claim is still pending.
    if (!e && q.write) e = fault::Hit(kFaultWritten);
    if (e) {
      // The files after this one were never reached: their receipt claims
      // go back to what they were, as if each had been staged on its own.
      bool restored = false;
      for (size_t j = i + 1; j < batch.size(); ++j) {
        if (!batch[j].write) continue;
        RestoreReceiptClaim(batch[j].dest, batch[j].before);
        restored = true;
      }
      // A failed restore leaves pending claims on unwritten files, which
      // the next emission settles; the error that stopped the batch is the
      // one to report.
      if (restored) {
        (void)SaveOwnership(ctx, lifecycle_, receipt_);
        receiptAtStale_ = true;
      }
      return e;
    }
    SetReceiptClaim(q.wanted);
  }
  return {};
}

Error WritePolicy::WriteOwned(const ctx::Context& ctx, const std::string& anchor,
                              const std::string& dir, std::string_view rel,
                              const std::string& kind, const std::string& cls,
                              std::string data, uint32_t mode) {
  if (Error e = Decide(ctx, anchor, dir, rel, kind, cls, std::move(data), mode)) {
    // The files decided before a failing one are carried out first, as
    // they would have been had each been written when it was decided.
    if (Error f = Flush(ctx)) return f;
    return e;
  }
  if (queued_.size() >= kBatchFiles || queuedBytes_ >= kBatchBytes) return Flush(ctx);
  return {};
}

Error WritePolicy::Decide(const ctx::Context& ctx, const std::string& anchor,
                          const std::string& dir, std::string_view rel, const std::string& kind,
                          const std::string& cls, std::string data, uint32_t mode) {
  auto dest = SafeDestination(anchor, dir, rel);
  if (!dest.ok()) return dest.error();
  const std::string D = *dest;
  // What is on disk at D is what the decision reads: a write of D still in
  // the batch lands first.
  if (Error e = Settle(ctx, D)) return e;
  std::string bytes = TakeNormalizedContent(std::move(data));
  const bool M = kind == "agents_md";
  const std::string kit = next_.Kit;
  written_.push_back(D);

  auto look = LookNoFollow(D);
  if (!look.ok()) return Errorf("omp: inspect {} destination {}: {}", cls, Quote(D), look.error());
  const OwnershipClaim* P = nullptr;
  if (auto it = prior_.find(D); it != prior_.end()) P = &it->second;
  if (P != nullptr && P->Class != cls)
    return Errorf("omp: ownership class changed for {}", Quote(D));
  const bool exists = look->exists;
  std::string current, C;
  if (exists) {
    if (look->info.IsSymlink() || !look->info.IsRegular())
      return Errorf("omp: refusing {} write over non-regular or linked path {}", cls, Quote(D));
    auto read = ReadSame(D, look->info);
    if (!read.ok()) return Errorf("omp: read {} collision {}: {}", cls, Quote(D), read.error());
    current = std::move(read).value();
    C = HashBytes(current);
  }
  // Only bytes that are there are compared with the bytes to write: a new
  // file's digest is worked out with its batch.
  const bool digestLater = !exists && !M;
  const std::string W = digestLater ? std::string() : HashBytes(bytes);
  OwnershipClaim wanted{D, W, kind, kit, cls, false, "", false, ""};
  if (M) {
    if (auto section = AgentsMDSectionHash(bytes, kit)) wanted.SectionSHA256 = *section;
  }

  bool modelOnly = false;
  if (P != nullptr && !P->Pending && exists && C != P->SHA256) {
    if (auto it = modelDrift_.find(D); it != modelDrift_.end())
      modelOnly = agentmodel::OwnedUnderFields("omp", current, it->second.Model,
                                               it->second.ReasoningEffort, P->SHA256);
  }
  writefamily::OwnedFacts facts;
  if (P != nullptr)
    facts.prior =
        writefamily::PriorState{P->Pending, P->SHA256, P->PreviousSHA256, P->PreviousOwned};
  facts.exists = exists;
  facts.current = C;
  facts.wanted = W;
  facts.sharedSection = M;
  facts.siblingHeld = exists && !M && siblings_.Has(D, C);
  facts.authorized = req_.Force && req_.DestructiveForceAuthorized;
  facts.ownedDespiteDrift = modelOnly;
  const writefamily::OwnedDecision decision = writefamily::DecideOwned(facts);

  using writefamily::OwnedOutcome;
  if (decision.outcome == OwnedOutcome::kIdentical) {
    if (P != nullptr && P->Pending) {
      Queued q;
      q.dest = D;
      q.wanted = wanted;
      Queue(std::move(q));
    }
    next_.Claims.push_back(wanted);
    if (cls == "native" && !M) native_.push_back(D);
    return {};
  }
  if (decision.outcome != OwnedOutcome::kLand) {
    if (decision.released) released_.insert(D);
    if (decision.keepPrior) next_.Claims.push_back(*P);
    std::string message =
        writefamily::OwnedMessage(decision.outcome, "omp: ", kind, Quote(std::string(rel)));
    if (decision.outcome == OwnedOutcome::kDeferred) {
      notices_.push_back(std::move(message));
      yielded_.push_back(D);
    } else {
      Preserve(D, std::move(message));
    }
    return {};
  }

  // Write: stage a pending claim with the pre-image, then the file.
  OwnershipClaim staged = wanted;
  staged.Pending = true;
  staged.PreviousSHA256 = decision.previousSHA256;
  staged.PreviousOwned = decision.previousOwned;
  Queued q;
  q.write = true;
  q.anchor = pathx::Clean(anchor);
  q.dest = D;
  q.mode = mode;
  q.existed = exists;
  q.bytes = std::move(bytes);
  q.first = look->info;
  q.firstBytes = std::move(current);
  q.staged = std::move(staged);
  q.wanted = wanted;
  q.digestLater = digestLater;
  q.nextAt = next_.Claims.size();
  Queue(std::move(q));
  next_.Claims.push_back(wanted);
  if (cls == "native" && !M) native_.push_back(D);
  ++writeCount_;
  return {};
}

Error WritePolicy::WriteSidecar(const ctx::Context& ctx, std::string_view rel,
                                const std::string& kind, uint32_t mode, std::string data) {
  return WriteOwned(ctx, pathx::Dir(lifecycle_), lifecycle_, rel, kind, "sidecar",
                    std::move(data), mode);
}

Error WritePolicy::RemoveStale(const ctx::Context& ctx, const std::string& anchor) {
  if (Error e = Flush(ctx)) return e;
  std::set<std::string> kept;
  for (const OwnershipClaim& c : next_.Claims) kept.insert(pathx::Clean(c.Path));
  const std::string anchorDir = pathx::Clean(anchor);
  const std::string lifecycleParent = pathx::Dir(lifecycle_);
  const std::string kit = next_.Kit;
  for (const auto& [path, S] : prior_) {
    if (kept.count(path) != 0 || released_.count(path) != 0) continue;
    if (siblings_.Has(path, S.SHA256)) continue;
    // A claim read from disk names the file to remove; only a file below
    // this emission's own folders, reached without links, is touched.
    const std::string base = S.Class == "sidecar" ? lifecycleParent : anchorDir;
    if (!fsutil::IsUnderBase(base, path) || path == base ||
        fsutil::ValidateNoLinkPath(base, path, false)) {
      warnings_.push_back(
          fmt::format("omp: preserving stale path {} outside {}", Quote(path), Quote(base)));
      continue;
    }
    auto look = LookNoFollow(path);
    if (!look.ok()) return Errorf("omp: stat stale {}: {}", Quote(path), look.error());
    if (!look->exists) {
      NoteMissingStale(ctx, path);
      continue;
    }
    if (look->info.IsSymlink() || !look->info.IsRegular()) {
      warnings_.push_back(fmt::format("omp: preserving stale non-regular path {}", Quote(path)));
      continue;
    }
    auto read = ReadSame(path, look->info);
    if (!read.ok()) return Errorf("omp: read stale file {}: {}", Quote(path), read.error());
    const std::string& bytes = *read;
    if (S.Kind == "agents_md") {
      std::string rest = StripOMPAgentsMD(bytes, kit);
      if (!rest.empty()) {
        rest += "\n";
        if (Error e = fsutil::ValidateNoLinkPath(base, path, false)) return e;
        if (Error e = BeforeSharedMutation(ctx, path, rest, 0600)) return e;
        if (Error e = fsutil::ValidateNoLinkPath(base, path, false)) return e;
        if (!StillSame(path, look->info, bytes))
          return Errorf("omp: AGENTS.md changed before strip {}", Quote(path));
        if (Error e = fsutil::WriteFileAtomicNoFollow(path, rest, 0600))
          return Errorf("omp: commit AGENTS.md on uninstall: {}", e);
        if (Error e = AfterMutation(ctx, path, rest, 0600)) return e;
      } else {
        if (Error e = BeforeSharedMutation(ctx, path, std::nullopt, 0)) return e;
        if (Error e = RemoveFile(path)) return Errorf("omp: remove empty AGENTS.md: {}", e);
        if (Error e = AfterRemoval(ctx, path)) return e;
      }
      continue;
    }
    const std::string C = HashBytes(bytes);
    if (siblings_.Has(path, C)) continue;
    if (C != S.SHA256) {
      warnings_.push_back(fmt::format("omp: preserving modified stale file {}", Quote(path)));
      continue;
    }
    if (Error e = BeforeMutation(ctx, path)) return e;
    if (Error e = RemoveFile(path))
      return Errorf("omp: remove stale file {}: {}", Quote(path), e);
    if (Error e = AfterRemoval(ctx, path)) return e;
  }
  return {};
}

}  // namespace zv::omp
