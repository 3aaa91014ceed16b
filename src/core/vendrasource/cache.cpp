// The registry cache: small answers kept 60 seconds and as the offline
// fallback, and blobs named by their SHA-256. Both stores are bounded and
// trimmed oldest first; nothing here fails an operation (a failure is a miss
// or a skipped write), and every path goes through the link guards of
// cachefs.h.
#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/vendrasource/cachefs.h"
#include "core/vendrasource/client.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"

namespace zv::vendrasource {
namespace {

// MetaPut writes this tag and MetaGet demands an exact match, so changing the text turns every
// stored answer into a miss.
constexpr std::string_view kMetaSchema = "zolvane.vendra-meta/v3";
constexpr int64_t kMaxMetaFile = 8454144;
constexpr auto kFresh = std::chrono::seconds(60);

// Uppercase digits fail. A name that passes has no separator or dot, so the blob calls can join it
// to a path as one component.
bool IsHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The NUL between the parts keeps pairs apart that would otherwise join to the same bytes, such as
// "ab" with "c" and "a" with "bc".
std::string Hash(std::string_view a, std::string_view b) {
  std::string data(a);
  data.push_back('\0');
  data.append(b);
  return digest::Sha256Hex(data);
}

std::string Base64(std::string_view bin) {
  // The macro counts sodium's closing NUL, which the resize below cuts off: 3 bytes give a length
  // of 5 and a text of 4.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium can stop at a character outside the alphabet and still succeed,
  // so end must also have reached the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

int64_t Seconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Entry {
  std::string rel;  // below the store's root
  int64_t size = 0;
  SystemTime mtime;
};

void SortOldestFirst(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.rel < b.rel;
  });
}

// A file already missing counts as removed, so the trims still take its size off the total.
bool Gone(const Error& e) { return !e || fsutil::IsNotExist(e); }

}  // namespace

std::pair<std::string, std::string> Client::MetaKey(const std::string& group, const std::string& path,
                                                   const std::string& fp) const {
  // Host and group choose the folder, path and fp the file in it. This split lets MetaDrop clear a
  // group by emptying one folder, and TrimMeta relies on the same two name forms.
  const std::string dir = pathx::Join({cacheDir_, "meta", Hash(host_, group)});
  return {dir, pathx::Join({dir, Hash(path, fp) + ".json"})};
}

std::optional<response> Client::MetaGet(const std::string& group, const std::string& path, const std::string& fp,
                                        bool allowStale) const {
  Result<std::string> data = ReadCacheFile(cacheDir_, MetaKey(group, path, fp).second, kMaxMetaFile);
  if (!data.ok()) return std::nullopt;
  Result<json::Value> doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object() || doc->GetString("schema") != kMetaSchema) return std::nullopt;
  int64_t storedAt = 0;
  const json::Value* stamp = doc->Get("storedAt");
  if (stamp == nullptr || !stamp->GetInt64(&storedAt)) return std::nullopt;
  if (!allowStale) {
    // storedAt holds whole seconds, so an answer put at 100.9 is stamped 100 and stops being fresh
    // at 160. A negative age, as after the clock is set back, is a miss too; allowStale skips both
    // tests.
    const auto age = now_() - SystemTime(std::chrono::seconds(storedAt));
    if (age < std::chrono::nanoseconds(0) || age >= kFresh) return std::nullopt;
  }
  const json::Value* body = doc->Get("body");
  std::optional<std::string> bytes = body != nullptr && body->is_string() ? Unbase64(body->as_string()) : std::nullopt;
  if (!bytes) return std::nullopt;
  response r;
  r.body = std::move(*bytes);
  if (const json::Value* headers = doc->Get("headers"); headers != nullptr && headers->is_object()) {
    for (const auto& [name, values] : headers->as_object())
      for (const json::Value& v : values.as_array())
        if (v.is_string()) r.header.emplace_back(CanonicalHeader(name), v.as_string());
  }
  r.cached = true;
  r.group = group;
  r.path = path;
  r.fingerprint = fp;
  return r;
}

// Only X-Vendra- headers are kept. Values whose names canonicalize alike gather in one array in
// their order of arrival, and MetaGet turns each back into a header pair of its own.
void Client::MetaPut(const std::string& group, const std::string& path, const std::string& fp,
                     const response& answer) const {
  json::Object headers;
  for (const auto& [k, v] : answer.header) {
    const std::string name = CanonicalHeader(k);
    if (!strutil::HasPrefix(name, "X-Vendra-")) continue;
    json::Value* list = headers.Find(name);
    if (list == nullptr) {
      headers.Set(name, json::Value::MakeArray());
      list = headers.Find(name);
    }
    list->as_array().push_back(v);
  }
  // One reading of the clock serves as storedAt and as the file time, so TrimMeta's order by mtime
  // follows the order of storing.
  const SystemTime now = now_();
  const std::string doc = json::Compact(json::Object{{"schema", kMetaSchema},
                                                     {"storedAt", Seconds(now)},
                                                     {"headers", std::move(headers)},
                                                     {"body", Base64(answer.body)}});
  const auto [dir, file] = MetaKey(group, path, fp);
  if (WriteCacheFile(cacheDir_, dir, file, doc)) return;
  (void)TouchCacheFile(cacheDir_, file, now);
  TrimMeta(file);
}

void Client::MetaDrop(const std::string& group) const {
  const std::string dir = MetaKey(group, "", "").first;
  if (RefuseLinkedPath(cacheDir_, dir)) return;
  Result<fsutil::Root> root = OpenCacheRoot(cacheDir_, dir);
  if (!root.ok()) return;
  Result<std::vector<fsutil::DirEntry>> names = root->ReadDir(".");
  if (names.ok())
    for (const fsutil::DirEntry& e : *names) (void)root->Remove(e.name);
  (void)root->Close();
  // root is anchored at the group folder itself, so the folder's own entry has to be removed
  // through its parent.
  if (Result<fsutil::Root> meta = OpenCacheRoot(cacheDir_, pathx::Dir(dir)); meta.ok())
    (void)meta->Remove(pathx::Base(dir));
}

void Client::TrimMeta(const std::string& spared) const {
  const std::string metaDir = pathx::Join({cacheDir_, "meta"});
  if (RefuseLinkedPath(cacheDir_, metaDir)) return;
  Result<fsutil::Root> root = OpenCacheRoot(cacheDir_, metaDir);
  if (!root.ok()) return;
  Result<std::vector<fsutil::DirEntry>> groups = root->ReadDir(".");
  if (!groups.ok()) return;
  std::vector<Entry> entries;
  int64_t total = 0;
  for (const fsutil::DirEntry& g : *groups) {
    if (!IsHex64(g.name)) continue;
    Result<fsutil::FileInfo> gi = root->Lstat(g.name);
    if (!gi.ok() || !gi->IsDir()) continue;
    Result<std::vector<fsutil::DirEntry>> files = root->ReadDir(g.name);
    if (!files.ok()) continue;
    for (const fsutil::DirEntry& f : *files) {
      // 69 is 64 hex digits plus the 5 characters of ".json". Files of another form are neither
      // counted nor removed.
      if (f.name.size() != 69 || !strutil::HasSuffix(f.name, ".json") || !IsHex64(f.name.substr(0, 64))) continue;
      const std::string rel = g.name + "/" + f.name;
      Result<fsutil::FileInfo> fi = root->Lstat(rel);
      if (!fi.ok() || !fi->IsRegular()) continue;
      entries.push_back({rel, fi->size, fi->mtime});
      total += fi->size;
    }
  }
  int64_t count = static_cast<int64_t>(entries.size());
  if (total <= metaMaxBytes_ && count <= metaMaxEntries_) return;
  SortOldestFirst(entries);
  Result<std::string> rel = pathx::Rel(metaDir, spared);
  const std::string sparedRel = rel.ok() ? *rel : "";
  for (const Entry& e : entries) {
    if (total <= metaMaxBytes_ && count <= metaMaxEntries_) break;
    // The entry just written stays even if it sorts as the oldest, so a limit can still be
    // exceeded after the loop.
    if (e.rel == sparedRel) continue;
    // A file that can't be removed keeps its share of count and total, so the loop goes on to
    // newer entries to get within the limits.
    if (Error err = root->Remove(e.rel); !Gone(err)) continue;
    --count;
    total -= e.size;
    (void)root->Remove(pathx::Dir(e.rel));
  }
}

// Hands err back unchanged in every case. A revoked code drops the cached answers of the release,
// if version is given, and of the identity's release list; blobs are left alone.
Error Client::ForgetIfRevoked(Error err, const std::string& identity, const std::string& version) const {
  if (skillsource::CodeOf(err) != skillsource::kCodeRevoked) return err;
  if (!version.empty()) MetaDrop(ReleaseGroup(identity, version));
  MetaDrop(ReleaseListPath(identity));
  return err;
}

// size is both the read cap and the exact length wanted: for 10, a file of 11 bytes fails in
// ReadCacheFile and one of 9 fails the comparison here. A hit moves the file time to now, so
// TrimBlobs removes the least recently used blobs first.
std::optional<std::string> Client::BlobGet(const std::string& name, int64_t size) const {
  if (!IsHex64(name)) return std::nullopt;
  const std::string path = pathx::Join({cacheDir_, "blobs", "sha256", name});
  Result<std::string> data = ReadCacheFile(cacheDir_, path, size);
  if (!data.ok() || static_cast<int64_t>(data->size()) != size) return std::nullopt;
  (void)TouchCacheFile(cacheDir_, path, now_());
  return *data;
}

void Client::BlobPut(const std::string& name, std::string_view data) const {
  // A blob larger than cacheMax_ is skipped: TrimBlobs spares the blob just written, so this one
  // would keep the store over its limit.
  if (!IsHex64(name) || static_cast<int64_t>(data.size()) > cacheMax_) return;
  const std::string dir = pathx::Join({cacheDir_, "blobs", "sha256"});
  const std::string path = pathx::Join({dir, name});
  if (WriteCacheFile(cacheDir_, dir, path, data)) return;
  (void)TouchCacheFile(cacheDir_, path, now_());
  TrimBlobs(name);
}

void Client::BlobDrop(const std::string& name) const {
  const std::string dir = pathx::Join({cacheDir_, "blobs", "sha256"});
  if (!IsHex64(name) || RefuseLinkedPath(cacheDir_, pathx::Join({dir, name}))) return;
  if (Result<fsutil::Root> root = OpenCacheRoot(cacheDir_, dir); root.ok()) (void)root->Remove(name);
}

void Client::TrimBlobs(const std::string& spared) const {
  const std::string dir = pathx::Join({cacheDir_, "blobs", "sha256"});
  if (RefuseLinkedPath(cacheDir_, dir)) return;
  Result<fsutil::Root> root = OpenCacheRoot(cacheDir_, dir);
  if (!root.ok()) return;
  Result<std::vector<fsutil::DirEntry>> names = root->ReadDir(".");
  if (!names.ok()) return;
  std::vector<Entry> entries;
  int64_t total = 0;
  for (const fsutil::DirEntry& n : *names) {
    if (!IsHex64(n.name)) continue;
    Result<fsutil::FileInfo> fi = root->Lstat(n.name);
    if (!fi.ok() || !fi->IsRegular()) continue;
    entries.push_back({n.name, fi->size, fi->mtime});
    total += fi->size;
  }
  if (total <= cacheMax_) return;
  SortOldestFirst(entries);
  // With cacheMax_ at 100 and blobs of 60, 30 and 40 bytes from oldest to newest, removing the
  // first takes total from 130 to 70 and the loop stops.
  for (const Entry& e : entries) {
    if (total <= cacheMax_) break;
    if (e.rel == spared) continue;
    if (Gone(root->Remove(e.rel))) total -= e.size;
  }
}

}  // namespace zv::vendrasource
