// The stale-file reconcile of a forced install. The adapters overwrite what
// the kit still ships but never delete what it no longer ships; for each
// lifecycle folder this compares what the earlier install recorded with
// what this emission wrote, removes earlier files the kit dropped (only
// when inside this run's boundary, reached without links, not another
// installed kit's, and unchanged since written) and carries everything else
// into the new records.
//
// Every forced install reconciles (reconcile.h) after the adapters wrote and
// before the records: per lifecycle folder it compares what the earlier
// install recorded (refreshstate.h: install manifest, native ownership index,
// line-ending record) with what this emission reported, and removes only files
// the kit dropped that are unchanged (SHA-256, CRLF/LF tolerant), reached
// without links, not a sibling kit's, and inside the run's boundary
// (nativeboundary.h: the mutation roots and validation anchors of every route,
// computed once; NativeRuntimePathCheck looks up and resolves the Pi profiles
// once per reconcile, each checked path still resolved through its own links
// at every check). Each removal is captured and registered in the install
// transaction, so a failure restores it; the folder's native index is then
// written from the result (installtxn/nativepaths.h). A native file the
// emitter wrote, or found holding its bytes, keeps the emitter's hash
// (EmitReport::Written) while a look finds it the same file with the same size
// and times; any other is read and hashed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/freshplan.h"
#include "adapters/framework/written.h"
#include "base/errors/result.h"
#include "kits/kitengine/nativeboundary.h"
#include "kits/kitengine/refreshstate.h"

namespace zv::kitengine {

// "stale path kept": a removal-preparation callback returns an error
// matching it (KeepStalePathError) to keep a path and tell the user why.
const Error& ErrStalePathKept();
Error KeepStalePathError(const std::string& reason);

using framework::StaleDecision;

struct StaleVerdict {
  bool remove = false;
  bool removedModified = false;
  bool keep = false;
  std::optional<std::string> keepHash;
  std::string note;
};

struct ForceReconcileOptions {
  // Also remove stale files changed since they were written (a fresh reset).
  bool removeModified = false;
  std::function<void(const std::string&)> noteMissing;
  std::function<Result<StaleDecision>(const std::string& path, const std::string& hash)> decide;
  // The hashes the emission claims for native paths it preserved.
  std::map<std::string, std::string> preservedClaims;
  // The digests the emission knows of files it wrote (or found holding its
  // bytes), each taken instead of reading the file again while the file
  // still looks as it did then; none when null.
  const framework::WrittenFiles* written = nullptr;

  Result<StaleVerdict> RemovesStale(const std::string& path, const std::string& hash,
                                    bool modified) const;
};

struct ManifestCarry {
  std::string relPath;
  std::string sha256;
};

struct ForceRefreshReconcileResult {
  std::vector<std::string> managedManifestPaths;
  std::vector<ManifestCarry> preservedManifestEntries;
  std::vector<std::string> nativePaths;
  std::map<std::string, std::string> nativeHashes;
  std::vector<std::string> preservedNativePaths;
  std::vector<std::string> warnings;
  std::vector<std::string> notices;
  int outsideRootsStale = 0;
  std::vector<std::string> removedPaths;
  std::vector<std::string> removedModified;
};

using StalePathCallback = std::function<Error(const std::string&)>;

// True when current equals a non-empty recorded hash, or when the file's
// bytes (still hashing to current) reach the recorded hash under the
// line-ending rule.
bool MatchesRecordedIgnoringLineEndings(const std::string& path, const std::string& current,
                                        const std::string& recorded,
                                        const framework::LineEndingHashes& line_endings);

// The claim stored under the cleaned path, else one naming the same file.
std::optional<std::string> PreservedNativeClaim(const std::map<std::string, std::string>& claims,
                                                const std::string& path);

Result<ForceRefreshReconcileResult> ReconcileForceRefreshWithOptions(
    const std::vector<std::string>& written, const std::vector<std::string>& preserved,
    const std::vector<std::string>& emitted_native, const ForceRefreshState& state,
    const NativeRuntimeBoundary& boundary, const StalePathCallback& prepare,
    const StalePathCallback& record, const ForceReconcileOptions& options);

// The fault-point hook of the sweep ("mid-sweep"); does nothing unless set.
using ReconcileFaultHook = std::function<Error(std::string_view point)>;
ReconcileFaultHook SetReconcileFaultHook(ReconcileFaultHook hook);

}  // namespace zv::kitengine
