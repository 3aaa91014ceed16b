// The checkpoint's data key and the sealed secrets stream.
//
// Every checkpoint has a 32-byte key of its own, kept outside the checkpoint
// folder in <checkpoints root>/.keys/<id>.key: "ZVCK1", the protection kind,
// a line feed and the protected blob. On this platform the protection is the
// file itself ("owner-file": the key file and its folder are readable by
// their owner only, and a key file of another owner or with wider rights is
// refused). Windows keys ("dpapi-user") are refused here like any kind this
// build does not know.
//
// secrets.bin is the key's sealed stream: the plaintext cut into 1 MiB
// frames, each sealed with AES-256-GCM under a subkey of the data key; the
// checkpoint id, the frame number and a final-frame flag are the associated
// data, so frames cannot be reordered, dropped, repeated or moved between
// checkpoints.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "state/backups/checkpoint_manifest.h"

namespace zv::backups {

// "backups: checkpoint key missing": wrapped by every "checkpoint.key_missing".
const Error& ErrCheckpointKeyMissing();

// Fixed labels: they decide whether existing checkpoints still authenticate.
inline constexpr std::string_view kSecretsSubkeyLabel = "zolvane/checkpoint/secrets/v01";
inline constexpr std::string_view kMACSubkeyLabel = "zolvane/checkpoint/mac/v01";
inline constexpr std::string_view kMACDomainLabel = "zolvane-ckpt-mac-v1";
static_assert(kSecretsSubkeyLabel.size() == 30);
static_assert(kMACSubkeyLabel.size() == 26);
static_assert(kMACDomainLabel.size() == 19);

// The protection kind this build writes.
inline constexpr std::string_view kOwnerFileProtection = "owner-file";

inline constexpr size_t kSecretsFrameSize = 1 << 20;
inline constexpr size_t kSecretsMaxBody = 64u << 20;

// <checkpoints root>/.keys/<id>.key (the id is validated).
Result<std::string> CheckpointKeyPath(std::string_view id);

struct NewCheckpointKeyResult {
  CheckpointKey Key{};
  std::string Protection;
};
// Draws, protects and stores a new key.
Result<NewCheckpointKeyResult> NewCheckpointKey(std::string_view id);
// Reads and unprotects the key; "checkpoint.key_missing" when it is absent,
// malformed or not usable here.
Result<CheckpointKey> LoadCheckpointKey(std::string_view id);
// Deletes the key file; failures are ignored.
void RemoveCheckpointKey(std::string_view id);

// HMAC-SHA-256 of label under key.
CheckpointKey DeriveSubkey(const CheckpointKey& key, std::string_view label);

struct ProtectedCheckpointKey {
  std::string Blob;
  std::string Kind;
};
Result<ProtectedCheckpointKey> ProtectCheckpointKey(const CheckpointKey& key);
Result<CheckpointKey> UnprotectCheckpointKey(std::string_view blob, std::string_view kind);

// The rules of each platform's key protection, apart from the platform call
// itself: on "windows" the kind must be "dpapi-user" and the blob goes to
// the data protection call (a slot this build does not fill); elsewhere the
// kind must be "owner-file" and the blob is the key.
inline constexpr std::string_view kDPAPIUserProtection = "dpapi-user";
using DataProtectionUnprotectFn = std::function<Result<std::string>(std::string_view blob)>;
DataProtectionUnprotectFn SwapDataProtectionUnprotect(DataProtectionUnprotectFn fn);
Result<CheckpointKey> UnprotectCheckpointKeyFor(std::string_view goos, std::string_view blob,
                                                std::string_view kind);

// ---- Byte streams ----------------------------------------------------------------

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error Write(std::string_view data) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into p; 0 only at the end of the stream.
  virtual Result<size_t> Read(char* p, size_t n) = 0;
};

// Reads exactly n bytes unless the stream ends first; the count read.
Result<size_t> ReadFull(ByteSource& src, char* p, size_t n);

// ---- The sealed stream --------------------------------------------------------------

class SecretsWriter final : public ByteSink {
 public:
  static Result<std::unique_ptr<SecretsWriter>> New(const CheckpointKey& key, std::string_view id,
                                                    ByteSink* w);
  ~SecretsWriter() override;
  Error Write(std::string_view data) override;
  // Seals what is pending, possibly nothing, as the final frame; w stays open.
  Error Close();

 private:
  struct Impl;
  explicit SecretsWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class SecretsReader final : public ByteSource {
 public:
  static Result<std::unique_ptr<SecretsReader>> New(const CheckpointKey& key, std::string_view id,
                                                    ByteSource* r);
  ~SecretsReader() override;
  // End of stream only after the final frame was opened and handed out.
  Result<size_t> Read(char* p, size_t n) override;

 private:
  struct Impl;
  explicit SecretsReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::backups
