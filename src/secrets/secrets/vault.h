// The file backend: every secret value of a home in one vault file, in the
// age format, encrypted to the vault's own X25519 key and to each recovery
// recipient. The vault key lives in a second file sealed under the user's
// passphrase with scrypt; a third file, the high-water mark, remembers the
// highest vault sequence this host has seen, so that an older copy put back
// is refused until the user accepts it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/age/age.h"
#include "secrets/secrets/profile.h"
#include "secrets/secrets/store.h"

namespace zv::secrets {

const Error& ErrVaultSequenceMismatch();  // "secrets: vault is not at the sequence named"
const Error& ErrPassphraseEmpty();        // "secrets: passphrase is empty"
const Error& ErrVaultKeyNotOpened();      // "secrets: vault key not opened"
const Error& ErrNotSealedToVault();       // "secrets: file is not sealed to this vault's key"
const Error& ErrSealedUndecryptable();    // "secrets: sealed file cannot be decrypted"
const Error& ErrVaultExists();            // "secrets: vault already exists"
const Error& ErrRecipientExists();        // "secrets: recovery recipient already present"
const Error& ErrNotAgeRecipient();        // "secrets: not an age recipient"
const Error& ErrRecipientIsPrivateKey();  // a secret key given where a recipient belongs
const Error& ErrRecipientNotFound();      // "secrets: recovery recipient not found"
const Error& ErrLastRecipient();          // "secrets: refusing to remove the last recovery recipient"
const Error& ErrRecoveryKeyMismatch();    // "secrets: recovery key does not open this vault"

using PassphrasePrompt = std::function<Result<age::SecretBytes>(const ctx::Context&, PassphrasePurpose)>;

// The vault passphrase, asked at most once for as long as its owner (a
// command run, a store, a window) keeps the cache.
class PassphraseCache {
 public:
  explicit PassphraseCache(PassphrasePrompt prompt = {}) : prompt_(std::move(prompt)) {}
  // The cached passphrase, prompting first when none is; concurrent callers
  // wait for the one prompt.
  Result<age::SecretBytes> Value(const ctx::Context& ctx, PassphrasePurpose purpose);
  void Replace(std::string_view passphrase);
  void Zero();
  // Forgets the cached passphrase only when it is this one.
  void ZeroIf(std::string_view passphrase);
  std::optional<age::SecretBytes> Peek() const;
  bool Cached() const;

 private:
  mutable std::mutex mu_;
  PassphrasePrompt prompt_;
  age::SecretBytes value_;
};

struct RecoveryRecipient {
  std::string Label, PublicKey, Fingerprint;
  Time AddedAt{};
};
// The first 16 hexadecimal digits of the SHA-256 of the recipient text.
std::string RecipientFingerprint(std::string_view public_key);

// Seals other components' small files to the vault key.
class VaultSealer {
 public:
  virtual ~VaultSealer() = default;
  virtual Result<age::SecretBytes> OpenFromVault(const ctx::Context& ctx, std::string_view sealed) = 0;
  virtual Result<std::string> SealToVault(const ctx::Context& ctx, std::string_view plaintext) = 0;
  virtual Error UnlockVault(const ctx::Context& ctx) = 0;
};

// One operation's unlock scope: the vault key is unsealed at most once in it
// while the key file stays the same.
ctx::Context WithVaultUnlock(const ctx::Context& ctx);

struct InitResult {
  age::SecretBytes RecoveryKey;  // the recovery identity's secret-key text
  std::vector<std::string> Moved;
  RecoveryRecipient Recipient;
  Error Err;
};

class AgeFileBackend : public Backend, public BatchBackend, public PassphrasePrimer, public VaultSealer {
 public:
  static Result<std::shared_ptr<AgeFileBackend>> New(std::string_view vault_path, PassphraseCache* passphrase,
                                                     std::chrono::nanoseconds lock_timeout, int work_factor);

  Error Delete(const ctx::Context& ctx, const std::string& ref) override;
  Result<std::string> Get(const ctx::Context& ctx, const std::string& ref) override;
  Result<std::vector<std::string>> List(const ctx::Context& ctx) override;
  size_t MaxValueSize() const override { return 0; }
  Error Set(const ctx::Context& ctx, const std::string& ref, std::string_view value) override;

  Result<std::map<std::string, std::string>> GetMany(const ctx::Context& ctx,
                                                     const std::vector<std::string>& refs) override;
  Error ApplyChanges(const ctx::Context& ctx, const std::vector<BackendChange>& changes) override;
  Error PrimePassphrase(const ctx::Context& ctx, PassphrasePurpose purpose) override;

  Result<age::SecretBytes> OpenFromVault(const ctx::Context& ctx, std::string_view sealed) override;
  Result<std::string> SealToVault(const ctx::Context& ctx, std::string_view plaintext) override;
  Error UnlockVault(const ctx::Context& ctx) override;

  const std::string& VaultPath() const { return vault_path_; }
  const std::string& KeyPath() const { return key_path_; }
  const std::string& MarkPath() const { return mark_path_; }
  Result<int64_t> AcceptRollback(const ctx::Context& ctx, int64_t sequence);

  InitResult InitVault(const ctx::Context& ctx, std::string_view label);
  Result<std::vector<RecoveryRecipient>> RecoveryRecipients(const ctx::Context& ctx);
  Result<RecoveryRecipient> AddRecoveryRecipient(const ctx::Context& ctx, std::string_view label,
                                                 std::string_view public_key);
  Error RemoveRecoveryRecipient(const ctx::Context& ctx, std::string_view fingerprint);
  Error UnlockWithRecovery(const ctx::Context& ctx, std::string_view recovery_key, std::string_view new_passphrase);

  // How many times this backend ran the scrypt unsealing (diagnostics).
  uint64_t Unseals() const { return unseals_.load(); }

  struct Document;
  struct Unsealed;

 private:
  AgeFileBackend() = default;
  Result<bool> PrimeFresh(const ctx::Context& ctx, PassphrasePurpose purpose, bool skip_key_check);
  struct Prepared {
    bool fresh = false;
    std::shared_ptr<const Unsealed> early;
  };
  Result<Prepared> PrepareUnlock(const ctx::Context& ctx);
  Result<age::X25519Identity> VaultIdentity(const ctx::Context& ctx, const Prepared& p);
  Result<age::X25519Identity> Unseal(std::string_view sealed, std::string_view passphrase);
  template <typename F>
  Error WithLock(const ctx::Context& ctx, F&& work);
  Result<Document> DecryptWith(const age::X25519Identity& id);
  Result<int64_t> ReadMark();
  Error WriteMark(int64_t seq);
  Result<Document> Load(const age::X25519Identity& id);
  Error Save(const age::X25519Identity& id, Document& doc);
  Error SealVaultKey(const age::X25519Identity& key, std::string_view passphrase);
  Error Mutate(const ctx::Context& ctx, const std::function<Error(Document&)>& change);
  Result<std::vector<std::string>> BackupStrayInitFiles();

  std::string vault_path_, key_path_, mark_path_;
  PassphraseCache* passphrase_ = nullptr;
  std::chrono::nanoseconds lock_timeout_{};
  int work_factor_ = 0;
  std::atomic<bool> primed_fresh_{false};
  std::atomic<uint64_t> unseals_{0};
};

// Moves a file aside to <path>.bak-<UTC yyyymmdd-hhmmss>; the new path, or
// empty when there was no file.
Result<std::string> BackupStrayVaultFile(const std::string& path);

}  // namespace zv::secrets
