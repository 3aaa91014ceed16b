/*
 * Hashes and compares file contents so that a CRLF copy of an LF file still counts as the same
 * file, and stores the hash pairs that later runs need for that. Note gathers pairs in memory,
 * WriteLineEndingHashes merges them into a directory's record, and the readers merge records back
 * into the map that OwnershipHashRecorded searches last. Reading drops whatever it cannot use,
 * while writing reports its failures.
 */
#include "adapters/framework/lineendings.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/framework/abspath.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::framework {

namespace {

constexpr uint32_t kRecordMode = 0600;
constexpr uint32_t kRecordDirMode = 0750;

bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool HasCRLF(std::string_view s) { return s.find("\r\n") != std::string_view::npos; }

// The valid entries of one directory's record merged into out; nothing for a
// record that cannot be used.
void ReadOne(const std::string& dir, LineEndingHashes* out) {
  if (dir.empty()) return;
  Result<std::string> abs = AbsPath(dir);
  if (!abs.ok()) return;
  std::string record = pathx::Join({abs.value(), std::string(kLineEndingHashesFile)});
  // A true value is an error: the record is not read through a link.
  if (fsutil::ValidateNoLinkPath(abs.value(), record, false)) return;
  Result<fsutil::FileInfo> info = fsutil::Lstat(record);
  if (!info.ok() || !info->IsRegular()) return;
  Result<std::string> data = fsutil::ReadFile(record);
  if (!data.ok()) return;
  Result<json::Value> doc = json::Decode(data.value());
  if (!doc.ok() || !doc->is_object()) return;
  const json::Value* version = doc->Get("version");
  int64_t v = 0;
  // A version that is absent, not an integer or not 1 drops the whole record, whereas a bad entry
  // further down drops just itself.
  if (!version || !version->GetInt64(&v) || v != 1) return;
  const json::Value* entries = doc->Get("lf_sha256");
  if (!entries || !entries->is_object()) return;
  for (const auto& [key, value] : entries->as_object()) {
    if (!value.is_string()) continue;
    const std::string& lf = value.as_string();
    // Equal hashes would map a content to itself and say nothing about line endings.
    if (!IsHexDigest(key) || !IsHexDigest(lf) || key == lf) continue;
    (*out)[key] = lf;
  }
}

}  // namespace

// For "a\r\n\r\nb" the runs appended are "a", "\n" and "\nb", which gives "a\n\nb". Just the CR
// directly before an LF goes, so "\r\r\n" becomes "\r\n".
std::pair<std::string, bool> LFNormalized(std::string_view content) {
  size_t pair = content.find("\r\n");
  if (pair == std::string_view::npos) return {std::string(content), false};
  // Whole runs up to each CR of a pair are appended at once: binary assets
  // of megabytes often hold a pair somewhere, and a byte at a time would
  // cost more than hashing them.
  std::string out;
  out.reserve(content.size());
  size_t from = 0;
  while (pair != std::string_view::npos) {
    out.append(content.data() + from, pair - from);
    from = pair + 1;  // the LF of the pair starts the next run
    pair = content.find("\r\n", from);
  }
  out.append(content.data() + from, content.size() - from);
  return {std::move(out), true};
}

bool EqualIgnoringLineEndings(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return LFNormalized(a).first == LFNormalized(b).first;
}

void Note(LineEndingHashes* hashes, std::string_view content, const HashFunc& hash) {
  if (!hashes || !HasCRLF(content)) return;
  (*hashes)[hash(content)] = hash(LFNormalized(content).first);
}

RecordedHash OwnershipHashRecorded(std::string_view content, const HashFunc& hash,
                                   const HashAccept& accept, const LineEndingHashes& hashes,
                                   const std::vector<std::optional<std::string_view>>& alternates) {
  std::string raw = hash(content);
  if (accept(raw)) return {raw, false};
  bool crlf = HasCRLF(content);
  // Without CRLF the raw hash is the LF hash too, so the search of the record below also works for
  // an LF file whose CRLF form was recorded.
  std::string lf_hash = raw;
  if (crlf) {
    lf_hash = hash(LFNormalized(content).first);
    if (accept(lf_hash)) return {lf_hash, true};
  }
  for (const std::optional<std::string_view>& alt : alternates) {
    if (!alt || *alt == content) continue;
    std::string h = hash(*alt);
    // accept runs first, so the two contents are normalised just for an alternate whose hash is
    // recognised. The hash returned is the alternate's, not the content's.
    if (accept(h) && EqualIgnoringLineEndings(*alt, content)) return {h, true};
  }
  if (!hashes.empty()) {
    // std::map iterates keys in byte order, so the first qualifying key is the
    // smallest.
    for (const auto& [key, value] : hashes) {
      if (value == lf_hash && key != raw && accept(key)) return {key, true};
    }
  }
  return {raw, false};
}

LineEndingHashes ReadLineEndingHashes(const std::vector<std::string>& dirs) {
  LineEndingHashes out;
  // ReadOne assigns over keys already present, so the order of dirs decides which value stays.
  for (const std::string& dir : dirs) ReadOne(dir, &out);
  return out;
}

LineEndingHashes ReadLineEndingHashesUnder(const std::string& parent) {
  if (parent.empty()) return {};
  auto names = fsutil::ListDirNames(parent, {.by_name = true, .keep_partial = true});
  if (!names.ok()) return {};
  std::vector<std::string> dirs;
  for (const std::string& name : *names) {
    std::string sub = pathx::Join({parent, name});
    // Lstat does not follow a link, so a link to a folder is left out.
    Result<fsutil::FileInfo> info = fsutil::Lstat(sub);
    if (info.ok() && info->IsDir()) dirs.push_back(std::move(sub));
  }
  return ReadLineEndingHashes(dirs);
}

LineEndingHashes ReadLifecycleLineEndingHashes(const std::string& lifecycle_dir) {
  if (lifecycle_dir.empty()) return {};
  // The siblings are merged in name order, so one sorting after lifecycle_dir could override its
  // entries. The second read puts its own values back on top.
  LineEndingHashes out = ReadLineEndingHashesUnder(pathx::Dir(lifecycle_dir));
  for (auto& [key, value] : ReadLineEndingHashes({lifecycle_dir})) out[key] = value;
  return out;
}

Status WriteLineEndingHashes(const std::string& dir, const LineEndingHashes& entries) {
  if (entries.empty()) return {};
  // Starting from the record on disk keeps the pairs of earlier runs; a record that cannot be used
  // counts as empty.
  LineEndingHashes record = ReadLineEndingHashes({dir});
  bool changed = false;
  for (const auto& [key, value] : entries) {
    auto it = record.find(key);
    if (it != record.end() && it->second == value) continue;
    record[key] = value;
    changed = true;
  }
  if (!changed) return {};

  json::Object hashes;
  for (const auto& [key, value] : record) hashes.Append(key, json::Value(value));
  json::Object doc;
  doc.Append("version", json::Value(1));
  doc.Append("lf_sha256", json::Value(std::move(hashes)));
  json::EncodeOptions opts;
  opts.indent = "  ";
  std::string data = json::Encode(json::Value(std::move(doc)), opts);

  Result<std::string> abs = AbsPath(dir);
  if (!abs.ok()) return Errorf("line-ending record: resolve {}: {}", dir, abs.error());
  std::string path = pathx::Join({abs.value(), std::string(kLineEndingHashesFile)});
  // Checked before MkdirAll, so that no folder is created through a link.
  if (Error err = fsutil::ValidateNoLinkPath(abs.value(), path, false)) {
    return Errorf("line-ending record: {}", err);
  }
  if (Error err = fsutil::MkdirAll(pathx::Dir(path), kRecordDirMode)) {
    return Errorf("line-ending record: mkdir: {}", err);
  }
  data.push_back('\n');
  if (Error err = fsutil::WriteFileAtomic(path, data, kRecordMode)) {
    return Errorf("line-ending record: write: {}", err);
  }
  return {};
}

}  // namespace zv::framework
