/*
 * Keeps the set of revoked key ids in one JSON file in the cache directory. Both directions run
 * the ids through ValidKeyIDs, so what is returned or written is well formed, sorted and free of
 * duplicates. Persisting is a read, merge and write under a lock file beside the data file, and
 * its read step is LoadRevoked itself. A missing file means no revocations, while other load
 * failures are errors to a reader but an empty start to a writer.
 */
#include "core/vendrasource/revoked.h"

#include <chrono>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "core/vendrasource/cachefs.h"
#include "core/vendrasource/trust.h"
#include "platform/fsutil/errors.h"
#include "platform/lockhome/lockhome.h"

namespace zv::vendrasource {
namespace {

constexpr auto kLockWait = std::chrono::seconds(5);

Error Malformed() { return Error::New("vendrasource: revocations file is malformed"); }

// An absent or null "revoked" member gives an empty list. One item that is not a string fails the
// whole file, whereas a string that is not a key id is dropped by ValidKeyIDs.
Result<std::vector<std::string>> DecodeRevoked(std::string_view data) {
  Result<json::Value> doc = json::Decode(data);
  if (!doc.ok() || !doc->is_object()) return Malformed();
  const json::Value* schema = doc->Get("schema");
  const json::Value* revoked = doc->Get("revoked");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != kRevokedSchema) return Malformed();
  std::vector<std::string> ids;
  if (revoked != nullptr && !revoked->is_null()) {
    if (!revoked->is_array()) return Malformed();
    for (const json::Value& id : revoked->as_array()) {
      if (!id.is_string()) return Malformed();
      ids.push_back(id.as_string());
    }
  }
  return ValidKeyIDs(ids);
}

std::string EncodeRevoked(const std::vector<std::string>& ids) {
  json::Array items(ids.begin(), ids.end());
  return json::Compact(json::Object{{"schema", kRevokedSchema}, {"revoked", std::move(items)}}) + "\n";
}

}  // namespace

Result<std::vector<std::string>> LoadRevoked(const std::string& cacheDir) {
  const std::string path = pathx::Join({cacheDir, kRevokedFile});
  // The link check runs before the file is opened, and also tells a missing file from a real
  // failure.
  if (Status err = RefuseLinkedPath(cacheDir, path)) {
    if (fsutil::IsNotExist(err)) return std::vector<std::string>{};
    return err;
  }
  Result<fsutil::OpenedFile> f = OpenCacheFile(cacheDir, path);
  if (!f.ok()) return Error::Wrapping("vendrasource: open revocations: " + f.error().Message(), {f.error()});
  // Reads one byte past the limit, so a file of exactly 1048576 bytes passes and one of 1048577 is
  // seen to be too large.
  Result<std::string> data = f->file.ReadAll(static_cast<size_t>(kMaxRevokedBytes) + 1);
  if (!data.ok()) return Error::Wrapping("vendrasource: read revocations: " + data.error().Message(), {data.error()});
  if (static_cast<int64_t>(data->size()) > kMaxRevokedBytes)
    return Error::New(fmt::format("vendrasource: revocations file exceeds {} bytes", kMaxRevokedBytes));
  return DecodeRevoked(*data);
}

Status PersistRevoked(const ctx::Context& ctx, const std::string& cacheDir, const std::vector<std::string>& ids) {
  const std::vector<std::string> given = ValidKeyIDs(ids);
  // With no well-formed id there is nothing to add, and neither the directory nor the lock is
  // created.
  if (given.empty()) return {};
  ZV_TRY_STATUS(EnsureCacheDir(cacheDir));
  const std::string lockPath = pathx::Join({cacheDir, std::string(kRevokedFile) + ".lock"});
  // A lock file that does not exist yet is fine; a link in its place is not.
  if (Status err = RefuseLink(lockPath); err && !fsutil::IsNotExist(err)) return err;
  Result<lockhome::Lock> lock = lockhome::AcquirePath(ctx, lockPath, kLockWait);
  // Where locking is unsupported the update goes ahead without it; a timeout or other lock failure
  // stops it.
  if (!lock.ok() && !errors::Is(lock.error(), lockhome::ErrUnsupported()))
    return Error::Wrapping("vendrasource: lock revocations: " + lock.error().Message(), {lock.error()});

  Result<std::vector<std::string>> current = LoadRevoked(cacheDir);
  std::vector<std::string> merged = current.ok() ? *current : std::vector<std::string>{};
  const size_t before = merged.size();
  merged.insert(merged.end(), given.begin(), given.end());
  merged = ValidKeyIDs(merged);
  // Three stored ids and one given that is already among them make four, then three after
  // duplicates go, so nothing is written. After a failed load the file is written regardless.
  if (current.ok() && merged.size() <= before) return {};
  const std::string path = pathx::Join({cacheDir, kRevokedFile});
  if (Status err = WriteCacheFile(cacheDir, cacheDir, path, EncodeRevoked(merged)))
    return Error::Wrapping("vendrasource: write revocations: " + err.Message(), {err});
  return {};
}

}  // namespace zv::vendrasource
