// The sources of the analytics index: Claude Code's project transcripts,
// Codex's session transcripts and the activity feed, scanned into keyed
// snapshots. A snapshot is one manifest per root (a digest over the sorted
// file tuples) plus the list of files found; the source configuration
// digest binds a generation to the configured paths and to the set of
// registered projects, so a generation built for other paths or another
// registry is never served.
//
// Every keyed identity comes from one identity function, the open store's
// HMAC; every input but the configuration text is bounded to a fixed size
// by hashing its parts first.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "insight/analyticsstore/facts.h"
#include "platform/fsutil/file.h"

namespace zv::analyticsindex {

using Time = std::chrono::system_clock::time_point;

// The parser version every checkpoint of a generation carries; a generation
// of another version is re-derived whole.
inline constexpr int64_t kParserVersion = 13;

// A file the index leaves out, and why: an entry below a transcript root
// that is not a regular file (a link, even a dangling or looping one, a
// named pipe, a device, a socket), or a transcript whose lines with a bad
// token count were skipped.
struct SkippedSource {
  std::string path;
  std::string why;
  bool operator==(const SkippedSource&) const = default;
};

struct Config {
  std::string ZolvaneHome;
  std::string ClaudeProjectsRoot;
  std::string CodexSessionsRoot;
  std::string ActivityEventsFile;  // must be <home>/activity/events.ndjson
  std::chrono::nanoseconds FreshnessTimeout{0};     // 1 ns to 2 s
  std::chrono::nanoseconds SnapshotScanTimeout{0};  // see snapshotScanTimeout
  // Told of every file left out (may be called from several threads at
  // once, and again for the same file by a later scan); none: nobody asks.
  std::function<void(const SkippedSource&)> OnSkipped;

  // The home, both roots and the activity file in normal form.
  Result<Config> Normalize() const;
  // SnapshotScanTimeout when in (0, 30 s], else 5 s.
  // Formerly `snapshotScanTimeout`.
  std::chrono::nanoseconds EffectiveScanTimeout() const;
};

// The reason words of every analytics operation.
namespace reason {
inline constexpr std::string_view kFresh = "fresh";
inline constexpr std::string_view kGenerationMismatch = "generation-mismatch";
inline constexpr std::string_view kInvalidConfig = "invalid-config";
inline constexpr std::string_view kUnsafeSource = "unsafe-source";
inline constexpr std::string_view kIncompleteSource = "incomplete-source";
inline constexpr std::string_view kSnapshotChanged = "snapshot-changed";
inline constexpr std::string_view kTimedOut = "timed-out";
inline constexpr std::string_view kNotReady = "not-ready";
}  // namespace reason

// A refusal that carries its reason: "analyticsindex: <reason>".
struct SourceFailure {
  std::string reason;
};
// Formerly `sourceFailure`.
Error ReasonError(std::string_view reason);
// "analyticsindex: source snapshot changed", recognised by identity.
const Error& ErrSnapshotChanged();

// Any error as a reason word: "timed-out" for an ended context, a carried
// reason, "incomplete-source" for a missing or forbidden path, else
// "not-ready".
std::string FailureReason(const Error& err);

inline constexpr std::string_view kClaudeRoot = "claude-projects";
inline constexpr std::string_view kCodexRoot = "codex-sessions";
inline constexpr std::string_view kActivityRoot = "zolvane-activity";

using IdentityFunc = std::function<Result<std::string>(const ctx::Context&, std::string_view)>;

// Formerly `capturedSource`.
struct CapturedSource {
  std::string root;     // the root kind
  std::string path;     // absolute
  std::string logical;  // relative to the root with "/"; the base name for the feed
  std::string tuple;
  fsutil::FileInfo info;
};

struct Snapshot {
  std::string digest;  // the source configuration digest
  std::vector<analyticsstore::RootManifest> manifests;
  std::vector<CapturedSource> sources;  // NOLINT(readability-identifier-naming)
  std::vector<SkippedSource> skipped;
};

Result<Snapshot> CaptureWithSources(const ctx::Context& ctx, const IdentityFunc& id,
                                    const Config& normalized);
// Formerly `sourceConfigDigest`.
Result<std::string> DigestSourceConfig(const ctx::Context& ctx, const IdentityFunc& id,
                                       const Config& normalized);
Result<std::string> RegistryMembershipDigest(const ctx::Context& ctx, const IdentityFunc& id,
                                             const Config& normalized);

struct Discovery {
  std::string state;  // "absent", "empty", "present"
  std::vector<CapturedSource> sources;  // NOLINT(readability-identifier-naming)
  bool capped = false;
  std::vector<SkippedSource> skipped;  // entries that are not regular files
};
Result<Discovery> DiscoverSources(const ctx::Context& ctx, std::string_view kind,
                                  const std::string& path, bool tree, size_t cap);
// Formerly `scanRoot`.
Result<analyticsstore::RootManifest> ScanRootManifest(
    const ctx::Context& ctx, std::string_view kind, const std::string& path, bool tree, size_t cap,
    const IdentityFunc& id, std::vector<CapturedSource>* sources,
    std::vector<SkippedSource>* skipped = nullptr);

std::string SourceTuple(std::string_view logical, const fsutil::FileInfo& info);
Error ValidateActivityContainment(const std::string& path);
bool Inside(const std::string& base, const std::string& target);

// "analytics-index-identity-v1" NUL domain NUL hex(SHA-256 of the framed
// domain and parts): 93 bytes plus the domain, whatever the parts.
std::string BoundedIdentityInput(std::string_view domain, const std::vector<std::string>& parts);
std::string ProjectIdentityInput(const std::string& dir);
std::string CanonicalProjectDir(const std::string& dir);

struct RootPreview {
  std::string Kind;
  std::string State;  // empty when the root failed
  size_t SourceCount = 0;
  size_t SkippedCount = 0;
  bool Capped = false;
  std::string Reason;
};
struct Preview {
  std::vector<RootPreview> roots;
  bool bounded = false;
  std::string reason;  // the configuration's failure
};
// Looks at the roots without any store: 5 s and 10,000 files per transcript
// root when timeout and cap are 0 or less.
Preview PreviewSources(const ctx::Context& ctx, std::chrono::nanoseconds timeout, size_t cap,
                       const Config& cfg);

// Base64 without padding, standard or URL-safe alphabet.
std::string Base64Raw(std::string_view bytes, bool url = false);

}  // namespace zv::analyticsindex
