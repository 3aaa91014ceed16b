// Verifying a checkpoint: the manifest's seal and MAC, the digests and sizes
// of the archive and secrets.bin, then both streams entry by entry against
// the manifest (each entry once, in its stream, with its type, size, link
// target and SHA-256; each database a healthy SQLite file of the recorded
// identity; nothing else). Creation verifies its stage before committing it;
// restore reads the entries through forEachCheckpointEntry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/backups/checkpoint.h"
#include "state/backups/checkpoint_key.h"

namespace zv::backups {

struct CheckpointVerification {
  std::string ID;
  bool OK = false;
  int64_t Entries = 0;  // files and links that passed
  int64_t Bytes = 0;
  int64_t Databases = 0;
  int64_t Secrets = 0;
  std::string KeyStatus;  // "ok", "missing", "none"
  std::vector<std::string> Warnings;
};
json::Value VerificationJSON(const CheckpointVerification& v);

// The manifest seal, the file digests and, with a key, the MAC.
Error VerifyCheckpointAuthority(const std::string& dir, const CheckpointManifest& m,
                                const CheckpointKey* key, CheckpointVerification& result);

// Called for each entry with its content (none for a link); the returned
// step, when any, runs once the entry passed its checks.
using CheckpointEntryVisitor =
    std::function<Result<std::function<Error()>>(ByteSource* data, const CheckpointEntry& entry)>;
// Reads the archive and, with a key and secrets, secrets.bin, checking every
// entry against the manifest and calling visit.
Error ForEachCheckpointEntry(const ctx::Context& ctx, const std::string& dir,
                             const CheckpointManifest& m, const CheckpointKey* key,
                             const CheckpointEntryVisitor& visit);

// The whole verification of a checkpoint folder against a manifest already
// read; result holds what passed so far when it fails.
Error VerifyCheckpointDir(const ctx::Context& ctx, const std::string& dir,
                          const CheckpointManifest& m, const CheckpointKey* key,
                          CheckpointVerification& result);
// Convenience form that drops the partial result.
Result<CheckpointVerification> VerifyCheckpointDir(const ctx::Context& ctx, const std::string& dir,
                                                   const CheckpointManifest& m,
                                                   const CheckpointKey* key);

// Writes a stream into a new file (truncating one that exists) with mode and
// flushes it to disk.
Error CopyToNewFile(const std::string& path, ByteSource& source, uint32_t mode);

// An open file as a byte stream.
class FileSource final : public ByteSource {
 public:
  ~FileSource() override;
  Error Open(const std::string& path);
  Result<size_t> Read(char* p, size_t n) override;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace zv::backups
