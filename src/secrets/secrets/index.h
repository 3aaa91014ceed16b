// The secrets index: index.json, which names every secret with its metadata
// (never its value), and the sequence sidecar beside it, which remembers the
// index's generation and highest sequence number on its own so that a
// number is never reused, even when an older index.json is put back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "secrets/secrets/profile.h"

namespace zv::secrets {

struct StoredValueFingerprint {
  std::string hmac, key_id;
  int64_t len = 0;
  std::string prefix_tag;
  bool operator==(const StoredValueFingerprint&) const = default;
};
struct StoredValueGuard {
  std::vector<StoredValueFingerprint> forms;
  bool operator==(const StoredValueGuard&) const = default;
};

struct IndexEntry {
  std::string ref;
  Time created_at{}, rotated_at{};
  std::string creator;
  int64_t rotate_ttl_days = 0;
  Time exposed_at{};
  Profile profile;
  Source source;
  std::optional<StoredValueFingerprint> value_fingerprint;
  std::optional<StoredValueGuard> guard;
  std::string hint, hint_reason;
  bool no_hint = false;
  std::string pending;  // "", "create", "update", "delete"
  std::string pending_backend;
  int64_t seq = 0;
};

struct DeletedEntry {
  std::string ref;
  int64_t seq = 0;
};

struct IndexDocument {
  std::string generation;
  int64_t seq = 0;
  bool value_guards = false;
  std::vector<IndexEntry> refs;
  std::vector<DeletedEntry> deleted;
};

// The index format this build writes and the newest it reads.
inline constexpr int64_t kIndexSchemaVersion = 1;
inline constexpr int64_t kMaxIndexSeq = INT64_MAX - 1;  // 2^63-2: cannot advance
inline constexpr size_t kMaxTombstones = 1000;

// A missing file is an empty index. A file that is empty, not a JSON
// object, without its refs list, with an entry that has no ref or a ref
// listed twice, or of a newer schemaVersion is refused
// ("secrets: cannot read index <path> (<why>)", wrapping ErrIndexCorrupt).
Result<IndexDocument> LoadIndex(const std::string& path);
// Without the entries whose intent is "create".
Result<IndexDocument> LoadVisibleIndex(const std::string& path);
Error SaveIndex(const std::string& path, const IndexDocument& doc);
std::string EncodeIndex(const IndexDocument& doc);

std::string SidecarPath(const std::string& index_path);
enum class SidecarState { kPresent, kMissing, kDamaged };
struct Sidecar {
  std::string generation;
  int64_t seq = 0;
  SidecarState state = SidecarState::kMissing;
  // Why a file that is there was not taken as a sidecar zv wrote; empty
  // when it is missing or read.
  std::string garbage;
};
Result<Sidecar> ReadSequenceSidecar(const std::string& path);
Error WriteSequenceSidecar(const std::string& path, const std::string& generation, int64_t seq);
Result<std::string> NewIndexGeneration();
Error ValidateSequences(const IndexDocument& doc, const std::string& path);

// One locked write's state.
struct IndexWriteState {
  IndexDocument doc;
  std::string side_generation;
  int64_t side_seq = 0;
  std::string path;
  bool regenerate = false;
  // Set when a sidecar that is there could not be used (why); the commit
  // that replaces it names it once (NoticeReplacedSidecar).
  std::string side_garbage;
};
Result<IndexWriteState> LoadIndexForWrite(const std::string& path);
// The two files a locked write reads, as bytes (nullopt: the file is not
// there), and their decoding: LoadIndexForWrite is the one after the other.
// Apart, they let a reader that saw the same bytes before keep what it
// decoded from them.
struct IndexFiles {
  std::optional<std::string> IndexBytes, SidecarBytes;
  bool operator==(const IndexFiles&) const = default;
};
Result<IndexFiles> ReadIndexFiles(const std::string& path);
Result<IndexWriteState> DecodeIndexFiles(const std::string& path, const IndexFiles& files);
Result<int64_t> NextSeq(IndexWriteState& st);
// The sidecar first, then index.json.
Error CommitIndex(IndexWriteState& st);
// After a commit: the warning line that names a sidecar the commit replaced
// because it could not be used, once (the state forgets it); empty when
// none was.
std::string NoticeReplacedSidecar(IndexWriteState& st);

std::string StoredRefOf(const IndexDocument& doc, const std::string& ref);
int EquivalentRefs(const IndexDocument& doc, const std::string& ref);
std::vector<std::string> SortedRefs(const IndexDocument& doc);
IndexEntry* Find(IndexDocument& doc, const std::string& ref);
const IndexEntry* Find(const IndexDocument& doc, const std::string& ref);
int64_t HighestSeq(const IndexDocument& doc);
void RecordTombstone(IndexDocument& doc, const std::string& ref, int64_t seq);
void RemoveTombstone(IndexDocument& doc, const std::string& ref);
// Puts the entry in place of the one with the same ref, or appends it.
void PutEntry(IndexDocument& doc, IndexEntry entry);
void RemoveEntry(IndexDocument& doc, const std::string& ref);
std::string NFC(const std::string& s);

// Named fault points of a commit, in order.
inline constexpr const char* kCommitFaultAfterSidecar = "secrets.index.after-sidecar";

}  // namespace zv::secrets
