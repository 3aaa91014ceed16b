// The session summary cache: per transcript path, the summary last computed
// for that exact content (size, modification time and SHA-256 unchanged),
// kept in memory and persisted as <folder>/session-summaries.json (metrics
// only) so that long-lived owners (the desktop bridge, the dashboard) do not
// parse unchanged transcripts again. It also remembers the working
// directories a Codex transcript records. A null cache is valid: the
// listings then read every file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "insight/sessions/sessions.h"

namespace zv::sessions {

inline constexpr int kSummaryCacheVersion = 4;
inline constexpr int64_t kSummaryCacheMaxBytes = 33554432;
inline constexpr size_t kSummaryCacheEntries = 10000;
inline constexpr size_t kSummaryCacheSlack = 11000;

struct CacheIdentity {
  int64_t Size = 0;
  int64_t ModUnixNano = 0;
  std::string Digest;
  bool operator==(const CacheIdentity&) const = default;
};

// The identity of a transcript whose size and time still match the
// listing's information, hashed through one open handle; none when anything
// differs or fails.
std::optional<CacheIdentity> CacheIdentityFor(const std::string& path, const fsutil::FileInfo* info);

class SummaryCache {
 public:
  // Never fails: an unreadable, oversized, malformed or other-version file
  // gives an empty cache that the next flush replaces.
  static std::unique_ptr<SummaryCache> Load(const std::string& folder);

  std::optional<BuiltSummary> Lookup(const std::string& path, const CacheIdentity& id,
                                     bool metrics_only);
  void Store(const std::string& path, const CacheIdentity& id, const BuiltSummary& s);
  std::optional<std::vector<std::string>> CodexCwds(const std::string& path,
                                                    const CacheIdentity& id);
  void StoreCodexCwds(const std::string& path, const CacheIdentity& id,
                      const std::vector<std::string>& cwds);
  // Empties the cache and deletes its file (after a running flush).
  Error Purge();
  // Writes the cache when it changed; the outcome is not reported.
  void Flush() { (void)WriteChanges(); }
  // The same, with the outcome. Formerly `flush`.
  Error WriteChanges();

  const std::string& Path() const { return path_; }
  size_t Size();

  struct Entry {
    CacheIdentity Id;
    bool HasSummary = false;
    SessionMetadata Metadata;
    bool ContentScanned = false;
    SessionContent Content;
    std::vector<CountedResponse> Responses;  // in memory only
    std::string ResponseKeys;                // the keys Responses point into
    bool CwdScanned = false;
    std::vector<std::string> Cwds;
  };

 private:
  explicit SummaryCache(std::string path) : path_(std::move(path)) {}
  void CutLocked();

  std::mutex mu_;
  std::condition_variable flush_done_;
  std::map<std::string, Entry> entries_;
  std::string path_;
  uint64_t generation_ = 0;
  uint64_t persisted_ = 0;
  bool flushing_ = false;
  bool purged_ = false;
};

// The limit newest entries (modification time descending, then path).
std::map<std::string, SummaryCache::Entry> NewestCachedEntries(
    std::map<std::string, SummaryCache::Entry> entries, size_t limit);

}  // namespace zv::sessions
