// Workspace fingerprints and the fingerprint cache.
//
// A job's fingerprint is the revision its workspace stands on, a digest of
// the uncommitted changes under its owned paths, the digest of every
// declared input and a tree digest of every owned path; any difference
// between two fingerprints means the workspace changed. The engine takes
// one at dispatch, compares fresh ones at acceptance and invalidation, and
// stores one at acceptance, so it runs often: owned trees are hashed through
// a per-owned-path cache in the run directory (.fingerprint-cache/), which
// reads a file again only when its size, times, file number or device
// changed. A file changed within 2 seconds before a walk began is never
// cached (a later write in the same clock tick could keep its look). The
// cache only saves work: a missing, damaged, foreign or oversized cache file
// changes no result.
//
// The git children get the environment without the variables that point
// git at another repository, so a GIT_DIR set around zv cannot make the
// fingerprint describe some other tree. Diff output is hashed as it streams.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors/result.h"
#include "core/orchestrateplan/engine.h"
#include "platform/fsutil/file.h"

namespace zv::orchestrateplan {

inline constexpr size_t kCacheFileLimit = 67108864;

// One cached file: its look when it was hashed, and its digest.
struct CachedFile {
  int64_t Size = 0;
  int64_t MTime = 0;  // nanoseconds since the epoch
  int64_t CTime = 0;
  uint64_t Inode = 0;
  uint64_t Device = 0;
  std::string SHA256;
  // Both times strictly earlier than t minus 2 seconds.
  bool Settled(Time t) const;
  bool SameIdentity(const CachedFile& o) const;
};

// The cache of one owned tree for one walk.
class TreeCache {
 public:
  TreeCache(const Engine& engine, std::string root);
  // The digest of the file at path (rel below the root); *read tells a miss.
  Result<std::string> Hash(const std::string& path, const std::string& rel, Time start, bool* read);
  // The same for a file already looked at (info, not following links);
  // read_file hashes it on a miss.
  Result<std::string> HashLooked(const fsutil::FileInfo& info, const std::string& rel, Time start,
                                 const std::function<Result<std::string>()>& read_file, bool* read);
  // Writes the cache back when it changed; silent on every failure.
  void Save();
  // The cache file's path, empty when the cache lives in memory only.
  const std::string& FilePath() const { return file_; }

 private:
  const Engine* engine_;
  std::string root_;
  std::string file_;
  // Read once, looked up per file; what the walk saw goes to next_ in walk
  // order and is written back only when something changed.
  std::unordered_map<std::string, CachedFile> old_;
  std::vector<std::pair<std::string, CachedFile>> next_;
  bool dirty_ = false;
};

// The name of the cache file of an owned tree's absolute root.
std::string CacheFileName(std::string_view root);

// Progress of one walk on the engine's Progress writer: nothing in the
// first 3 seconds, then at most one line every 15 seconds.
class TreeProgress {
 public:
  TreeProgress(const Engine& engine, std::string owned, Time start);
  void Step(bool read);
  void Done();
  size_t Files() const { return files_; }
  size_t Hashed() const { return hashed_; }

 private:
  const Engine* engine_;
  std::string owned_;
  Time start_;
  std::optional<Time> last_;
  size_t files_ = 0;
  size_t hashed_ = 0;
};

struct TreeHashResult {
  std::string Digest;  // or "missing"
  size_t Files = 0;
  size_t Hashed = 0;   // files whose content was read
};

// The standard output of `git -C dir args...` (5 s limit), none on failure.
std::optional<std::string> GitOutput(const std::string& dir, const std::vector<std::string>& args);
// The digest of that output streamed, or the digest of empty output.
std::string GitOutputDigest(const std::string& dir, const std::vector<std::string>& args);
// The environment of the git children: zv's own without the variables
// that redirect git to another repository.
std::vector<std::string> GitEnvironment();

// The digest of one owned path ("missing" when it does not exist).
Result<TreeHashResult> TreeHash(const Engine& engine, const std::string& cwd,
                                const std::string& owned);

// The job's current fingerprint.
Result<Fingerprint> TakeFingerprint(const Engine& engine, const Job& job);

bool SameFingerprint(const Fingerprint& a, const Fingerprint& b);

// Whether the receipt's artifacts are exactly the job's declared outputs as
// they now stand in the workspace.
Error VerifyArtifacts(const std::vector<Artifact>& artifacts, const Job& job);

// Settles an attempt and its job as blocked: the platform cannot supervise.
void BlockUnsupported(Attempt& attempt, JobState& job, const std::string& reason, Time now);

}  // namespace zv::orchestrateplan
