/*
 * Keeps one summary per transcript path in memory, serves it only while size, modification time
 * and digest all match, and saves the metrics part as JSON. A caller gets an identity from
 * CacheIdentityFor, asks Lookup or CodexCwds with it, and on a miss parses the transcript and
 * hands the result to Store or StoreCodexCwds under the same identity. Each store raises a
 * generation counter; WriteChanges compares it with the persisted one to decide whether to write,
 * and again after writing to see whether more arrived. Entries, counters and flags are guarded by
 * one mutex, which is released during disk work.
 */
#include "insight/sessions/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"

namespace zv::sessions {
namespace {

constexpr const char* kFileName = "session-summaries.json";

// An entry just created by entries_[path] has an empty digest and so is not fresh, which is what
// makes both store methods stamp it with the new identity.
bool Fresh(const SummaryCache::Entry& e, const CacheIdentity& id) {
  return e.Id.Size == id.Size && e.Id.ModUnixNano == id.ModUnixNano && !e.Id.Digest.empty() &&
         e.Id.Digest == id.Digest;
}

// The key names must match those in DecodeUsage: a missing key is accepted there, so a name
// changed on one side reads back as zero without an error.
json::Value UsageJSON(const Usage& u) {
  json::Object o;
  o.Set("InputTokens", u.InputTokens);
  o.Set("OutputTokens", u.OutputTokens);
  o.Set("CacheCreationTokens", u.CacheCreationTokens);
  o.Set("CacheReadTokens", u.CacheReadTokens);
  o.Set("ReasoningOutputTokens", u.ReasoningOutputTokens);
  return json::Value(std::move(o));
}

json::Value MetadataJSON(const SessionMetadata& m) {
  json::Object o;
  o.Set("ID", "");
  o.Set("ProjectID", "");
  o.Set("Source", "");
  o.Set("StartedAt", m.StartedAt);
  o.Set("EndedAt", m.EndedAt);
  o.Set("MessageCount", m.MessageCount);
  o.Set("DurationMs", m.DurationMs);
  o.Set("Usage", UsageJSON(m.Usage));
  o.Set("ToolCalls", m.ToolCalls);
  o.Set("SkillsUsed", m.SkillsUsed);
  o.Set("SubagentSpawns", m.SubagentSpawns);
  return json::Value(std::move(o));
}

// An absent or null value succeeds and leaves *out as it was, so the caller's default stands.
bool Int64Of(const json::Value* v, int64_t* out) {
  if (v == nullptr || v->is_null()) return true;
  return v->GetInt64(out);
}

// Unlike Int64Of, an absent value writes 0 here, because n starts at 0. Numbers outside 32 bits
// fail instead of being truncated.
bool IntOf(const json::Value* v, int* out) {
  int64_t n = 0;
  if (!Int64Of(v, &n) || n < INT32_MIN || n > INT32_MAX) return false;
  *out = static_cast<int>(n);
  return true;
}

bool TextOf(const json::Value* v, std::string* out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->as_string();
  return true;
}

bool DecodeUsage(const json::Value* v, Usage* u) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  return Int64Of(v->Get("InputTokens"), &u->InputTokens) &&
         Int64Of(v->Get("OutputTokens"), &u->OutputTokens) &&
         Int64Of(v->Get("CacheCreationTokens"), &u->CacheCreationTokens) &&
         Int64Of(v->Get("CacheReadTokens"), &u->CacheReadTokens) &&
         Int64Of(v->Get("ReasoningOutputTokens"), &u->ReasoningOutputTokens);
}

// Formerly decodeEntry.
bool DecodeEntry(const json::Value& v, SummaryCache::Entry* e) {
  if (!v.is_object()) return false;
  if (!Int64Of(v.Get("size"), &e->Id.Size) || !Int64Of(v.Get("mod"), &e->Id.ModUnixNano) ||
      !TextOf(v.Get("digest"), &e->Id.Digest))
    return false;
  if (const json::Value* h = v.Get("has_summary"); h != nullptr && !h->is_null()) {
    if (!h->is_bool()) return false;
    e->HasSummary = h->as_bool();
  }
  // An entry without metadata is still valid; it keeps the default figures.
  const json::Value* m = v.Get("metadata");
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_object()) return false;
  SessionMetadata& md = e->Metadata;
  return TextOf(m->Get("StartedAt"), &md.StartedAt) && TextOf(m->Get("EndedAt"), &md.EndedAt) &&
         IntOf(m->Get("MessageCount"), &md.MessageCount) &&
         Int64Of(m->Get("DurationMs"), &md.DurationMs) && DecodeUsage(m->Get("Usage"), &md.Usage) &&
         IntOf(m->Get("ToolCalls"), &md.ToolCalls) && IntOf(m->Get("SkillsUsed"), &md.SkillsUsed) &&
         IntOf(m->Get("SubagentSpawns"), &md.SubagentSpawns);
}

}  // namespace

std::optional<CacheIdentity> CacheIdentityFor(const std::string& path,
                                              const fsutil::FileInfo* info) {
  if (info == nullptr) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fsutil::File f(fd, path);
  auto first = f.Stat();
  // The file must still be the one the listing saw, or the digest would be filed under a size and
  // time that belong to other content.
  if (!first.ok() || first->size != info->size || first->mtime != info->mtime) return std::nullopt;
  digest::Sha256 h;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    h.Update(buf, static_cast<size_t>(n));
  }
  // The second look catches a write during hashing: if size or time moved, the digest may mix old
  // and new bytes, so no identity is given.
  auto second = f.Stat();
  if (!second.ok() || second->size != first->size || second->mtime != first->mtime)
    return std::nullopt;
  return CacheIdentity{first->size, UnixNano(first->mtime), h.HexDigest()};
}

std::map<std::string, SummaryCache::Entry> NewestCachedEntries(
    std::map<std::string, SummaryCache::Entry> entries, size_t limit) {
  if (entries.size() <= limit) return entries;
  std::vector<const std::string*> keys;
  keys.reserve(entries.size());
  // The pointers refer to the map's own keys, which stay in place while the values are moved out
  // below.
  for (const auto& [k, _] : entries) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [&](const std::string* a, const std::string* b) {
    int64_t ma = entries.at(*a).Id.ModUnixNano, mb = entries.at(*b).Id.ModUnixNano;
    if (ma != mb) return ma > mb;
    // Equal times are ordered by path, so the same entries survive a cut each time.
    return *a < *b;
  });
  std::map<std::string, SummaryCache::Entry> out;
  for (size_t i = 0; i < limit; ++i) out.emplace(*keys[i], std::move(entries.at(*keys[i])));
  return out;
}

std::unique_ptr<SummaryCache> SummaryCache::Load(const std::string& folder) {
  std::unique_ptr<SummaryCache> c(new SummaryCache(pathx::Join({folder, kFileName})));
  auto info = fsutil::Lstat(c->path_);
  // Only a regular file within the limit is opened. O_NOFOLLOW below covers a link put in its
  // place after this check.
  if (!info.ok() || !info->IsRegular() || info->size > kSummaryCacheMaxBytes) return c;
  int fd = ::open(c->path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return c;
  fsutil::File f(fd, c->path_);
  // Reading one byte past the limit reveals a file that grew since Lstat: 33554432 bytes pass,
  // 33554433 do not.
  auto data = f.ReadAll(static_cast<size_t>(kSummaryCacheMaxBytes) + 1);
  if (!data.ok() || data->size() > static_cast<size_t>(kSummaryCacheMaxBytes)) return c;
  json::DecodeOptions o;
  o.keep_invalid_utf8 = true;
  auto doc = json::Decode(*data, o);
  if (!doc.ok() || !doc->is_object()) return c;
  int64_t version = 0;
  const json::Value* v = doc->Get("version");
  if (v == nullptr || !v->GetInt64(&version) || version != kSummaryCacheVersion) return c;
  std::map<std::string, Entry> loaded;
  if (const json::Value* es = doc->Get("entries"); es != nullptr && !es->is_null()) {
    if (!es->is_object()) return c;
    for (const auto& [path, value] : es->as_object()) {
      Entry e;
      // One malformed entry discards the whole file, since entries_ is filled only at the end.
      if (!DecodeEntry(value, &e)) return c;
      loaded[path] = std::move(e);
    }
  }
  const size_t in_file = loaded.size();
  // Cutting comes before the Stat calls below, so at most kSummaryCacheEntries paths are looked up
  // on disk.
  loaded = NewestCachedEntries(std::move(loaded), kSummaryCacheEntries);
  for (auto it = loaded.begin(); it != loaded.end();) {
    auto st = fsutil::Stat(it->first);
    // Without a digest an entry could never be fresh, and without its transcript it would never be
    // asked for.
    if (it->second.Id.Digest.empty() || !st.ok() || !st->IsRegular())
      it = loaded.erase(it);
    else
      ++it;
  }
  // Differing from persisted_, which is 0, makes the next flush rewrite the file without the
  // dropped entries. With 12000 in the file, 10000 after the cut and 3 transcripts gone, 9997
  // differs from 12000.
  if (loaded.size() != in_file) c->generation_ = 1;
  c->entries_ = std::move(loaded);
  return c;
}

size_t SummaryCache::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

// The caller holds mu_. Cutting starts only above the slack, so the sort is not repeated for each
// new path: entry 11001 brings the map down to 10000. References into entries_ must not be used
// afterwards.
void SummaryCache::CutLocked() {
  if (entries_.size() > kSummaryCacheSlack)
    entries_ = NewestCachedEntries(std::move(entries_), kSummaryCacheEntries);
}

std::optional<BuiltSummary> SummaryCache::Lookup(const std::string& path, const CacheIdentity& id,
                                                 bool metrics_only) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !it->second.HasSummary || !Fresh(it->second, id)) return std::nullopt;
  const Entry& e = it->second;
  SessionContent content;
  BuiltSummary out;
  if (!metrics_only) {
    // Content is not written to the file, so an entry that came from Load answers metrics-only
    // lookups and misses here until Store runs again.
    if (!e.ContentScanned) return std::nullopt;
    content = e.Content;
    out.Responses = e.Responses;
    out.ResponseKeys = e.ResponseKeys;
  }
  content.SizeBytes = id.Size;
  content.ModifiedAt = UnixNanoRFC3339(id.ModUnixNano);
  out.S = Join(e.Metadata, content);
  out.Path = path;
  return out;
}

void SummaryCache::Store(const std::string& path, const CacheIdentity& id, const BuiltSummary& s) {
  std::lock_guard<std::mutex> l(mu_);
  Entry& e = entries_[path];
  // Only a changed transcript resets the entry; for the same content, working directories stored
  // earlier are kept.
  if (!Fresh(e, id)) {
    e = Entry();
    e.Id = id;
  }
  SessionMetadata md = MetadataOf(s.S);
  // DecodeEntry does not read these three either, so an entry holds the same metadata whether
  // stored or loaded.
  md.ID.clear();
  md.ProjectID.clear();
  md.Source.clear();
  e.HasSummary = true;
  e.ContentScanned = true;
  e.Metadata = std::move(md);
  e.Content = ContentOf(s.S);
  e.Responses = s.Responses;
  e.ResponseKeys = s.ResponseKeys;
  ++generation_;
  purged_ = false;
  CutLocked();
}

std::optional<std::vector<std::string>> SummaryCache::CodexCwds(const std::string& path,
                                                                const CacheIdentity& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !it->second.CwdScanned || !Fresh(it->second, id)) return std::nullopt;
  return it->second.Cwds;
}

void SummaryCache::StoreCodexCwds(const std::string& path, const CacheIdentity& id,
                                  const std::vector<std::string>& cwds) {
  std::lock_guard<std::mutex> l(mu_);
  Entry& e = entries_[path];
  // As in Store, a summary held for the same content survives.
  if (!Fresh(e, id)) {
    e = Entry();
    e.Id = id;
  }
  e.CwdScanned = true;
  e.Cwds = cwds;
  ++generation_;
  purged_ = false;
  CutLocked();
}

Error SummaryCache::WriteChanges() {
  std::unique_lock<std::mutex> l(mu_);
  // A caller that finds a flush running returns at once; its change has raised generation_, so the
  // running flush goes round again for it.
  if (flushing_ || generation_ == persisted_) return {};
  flushing_ = true;
  while (true) {
    CutLocked();
    // The generation and the JSON are taken under one lock, so gen describes exactly what is about
    // to be written.
    const uint64_t gen = generation_;
    const bool purged = purged_;
    json::Object entries;
    if (!purged) {
      for (const auto& [path, e] : entries_) {
        json::Object o;
        o.Set("size", e.Id.Size);
        o.Set("mod", e.Id.ModUnixNano);
        o.Set("digest", e.Id.Digest);
        if (e.HasSummary) o.Set("has_summary", true);
        o.Set("metadata", MetadataJSON(e.HasSummary ? e.Metadata : SessionMetadata{}));
        entries.Append(path, json::Value(std::move(o)));
      }
    }
    l.unlock();
    Error err;
    const std::string folder = pathx::Dir(path_);
    if (purged) {
      auto root = fsutil::Root::Open(folder);
      if (root.ok()) {
        err = root->Remove(kFileName);
        // A file that is already gone counts as purged, as does a missing folder below.
        if (fsutil::IsNotExist(err)) err = {};
      } else if (!fsutil::IsNotExist(root.error())) {
        err = root.error();
      }
    } else {
      json::Object doc;
      doc.Set("version", kSummaryCacheVersion);
      doc.Set("entries", json::Value(std::move(entries)));
      json::EncodeOptions eo;
      eo.keep_invalid_utf8 = true;
      err = fsutil::MkdirAll(folder, 0700);
      if (!err) err = fsutil::WriteFileAtomic(path_, json::Encode(json::Value(std::move(doc)), eo), 0600);
    }
    l.lock();
    // persisted_ stays behind on failure, so the next call tries again.
    if (err) {
      flushing_ = false;
      flush_done_.notify_all();
      return err;
    }
    // If gen was 5 and a Store made it 6 during the write, another round writes the newer state
    // before persisted_ moves.
    if (generation_ != gen) continue;
    persisted_ = gen;
    flushing_ = false;
    flush_done_.notify_all();
    return {};
  }
}

Error SummaryCache::Purge() {
  {
    std::unique_lock<std::mutex> l(mu_);
    entries_.clear();
    ++generation_;
    purged_ = true;
    // A running flush may be writing the old entries; it then sees the raised generation and
    // removes the file in its next round. The lock's scope ends before WriteChanges, which locks
    // mu_ itself.
    flush_done_.wait(l, [&] { return !flushing_; });
  }
  return WriteChanges();
}

}  // namespace zv::sessions
