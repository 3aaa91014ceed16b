// The file backend: the device secrets and every vault key of one install
// in keys.age, canonical JSON sealed in the age format to the secrets
// store's file vault, so that unlocking the secrets vault unlocks the keys
// too. Files an older form sealed straight to the vault passphrase (a
// scrypt recipient) are still read, and rewritten sealed to the vault by the
// first read that gets the lock at once, or by the next change.
#include <fcntl.h>

#include <map>
#include <optional>

#include "base/pathx/pathx.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "secrets/keystore/backends.h"
#include "secrets/keystore/encoding.h"
#include "secrets/secrets/age/age.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/readers.h"

namespace zv::keystore {
namespace {

// Both the sealed file and the document inside are capped at this.
constexpr size_t kMaxKeyFileBytes = 1 << 20;
// The largest scrypt work factor (log2 of the cost) a legacy file may ask.
constexpr int kMaxLegacyWorkFactor = 22;

// Removes keys.age inside dir; a file already gone is success.
Error RemoveKeyFile(const std::string& dir) {
  auto root = fsutil::Root::Open(dir);
  Error e = root.ok() ? root->Remove(kKeyFileName) : root.error();
  if (e && !fsutil::IsNotExist(e)) return Errorf("keystore: remove {}: {}", KeyFilePath(dir), e);
  return {};
}

// The decoded content of keys.age.
struct KeyFile {
  std::optional<DeviceSecrets> device;
  std::map<std::string, VaultKeys, std::less<>> vaults;  // each holds at least one key

  bool Empty() const { return !device && vaults.empty(); }
};

// What readContent found: the content and, for a legacy passphrase-sealed
// file, the sealed bytes it was read from.
struct Content {
  KeyFile keys;
  std::optional<std::string> legacy;
};

class FileKeystore : public Keystore, public DeviceAndVaultKeysLoader {
 public:
  FileKeystore(std::string install_id, std::string dir, secrets::VaultSealer* vault,
               secrets::PassphraseCache* passphrase)
      : install_id_(std::move(install_id)),
        dir_(std::move(dir)),
        path_(KeyFilePath(dir_)),
        vault_(vault),
        passphrase_(passphrase) {}

  Error DeleteDevice(const ctx::Context& ctx) override {
    return Mutate(ctx, false, [](KeyFile& kf) -> Error {
      kf.device.reset();
      return {};
    });
  }

  Error DeleteVault(const ctx::Context& ctx, std::string_view vault_id) override {
    if (Error e = ValidateVaultID(vault_id)) return e;
    return Mutate(ctx, false, [&](KeyFile& kf) -> Error {
      auto it = kf.vaults.find(vault_id);
      if (it == kf.vaults.end()) return ErrNoChange();
      kf.vaults.erase(it);
      return {};
    });
  }

  Result<DeviceSecrets> LoadDevice(const ctx::Context& ctx) override {
    auto kf = Read(ctx);
    if (!kf.ok()) return kf.error();
    if (!kf->device) return ErrNoDeviceKeys();
    return *kf->device;
  }

  Result<VaultKeys> LoadVaultKeys(const ctx::Context& ctx, std::string_view vault_id) override {
    if (Error e = ValidateVaultID(vault_id)) return e;
    auto kf = Read(ctx);
    if (!kf.ok()) return kf.error();
    return VaultOf(*kf, vault_id);
  }

  Error SaveDevice(const ctx::Context& ctx, const DeviceSecrets& secrets) override {
    if (Error e = ValidateDevice(secrets.SignSeed, secrets.KxSecret, secrets.LSK)) return e;
    return Mutate(ctx, true, [&](KeyFile& kf) -> Error {
      kf.device = secrets;
      return {};
    });
  }

  Error SaveVaultKey(const ctx::Context& ctx, std::string_view vault_id, int64_t epoch,
                     std::string_view key) override {
    if (Error e = ValidateVaultRef(vault_id, epoch)) return e;
    if (Error e = ValidateKey("vault key", key)) return e;
    return Mutate(ctx, true, [&](KeyFile& kf) -> Error {
      auto vault = kf.vaults.find(vault_id);
      if (vault != kf.vaults.end()) {
        if (auto held = vault->second.find(epoch); held != vault->second.end()) {
          if (SameKey(held->second, key)) return ErrNoChange();
          return Errorf("{}: a different vault key is already stored for epoch {}",
                        ErrStoredKeysMismatch(), epoch);
        }
      } else {
        vault = kf.vaults.emplace(std::string(vault_id), VaultKeys{}).first;
      }
      vault->second.emplace(epoch, std::string(key));
      return {};
    });
  }

  Result<DeviceAndVaultKeys> LoadBothKeys(const ctx::Context& ctx,
                                          std::string_view vault_id) override {
    if (Error e = ValidateVaultID(vault_id)) return e;
    auto kf = Read(ctx);
    if (!kf.ok()) return kf.error();
    if (!kf->device) return ErrNoDeviceKeys();
    return DeviceAndVaultKeys{*kf->device, VaultOf(*kf, vault_id)};
  }

 private:
  static VaultKeys VaultOf(const KeyFile& kf, std::string_view vault_id) {
    auto it = kf.vaults.find(vault_id);
    return it == kf.vaults.end() ? VaultKeys{} : it->second;
  }

  // One read of the file under one unlock scope; a legacy file is then
  // migrated if the lock is free at once, and its keys returned either way.
  Result<KeyFile> Read(const ctx::Context& parent) {
    ctx::Context ctx = secrets::WithVaultUnlock(parent);
    auto content = ReadContent(ctx);
    if (!content.ok()) return content.error();
    if (content->legacy) (void)Migrate(ctx, *content->legacy, content->keys);
    return std::move(content->keys);
  }

  Result<Content> ReadContent(const ctx::Context& ctx) {
    if (ctx.Done()) return ctx.Err();
    auto sealed = ReadSealed();
    if (!sealed.ok()) return sealed.error();
    Content c;
    if (!sealed->has_value()) return c;
    bool legacy = false;
    auto keys = OpenSealed(ctx, **sealed, &legacy);
    if (!keys.ok()) return keys.error();
    c.keys = std::move(keys).value();
    if (legacy) c.legacy = std::move(**sealed);
    return c;
  }

  // The sealed bytes; none when there is no file.
  Result<std::optional<std::string>> ReadSealed() {
    auto info = fsutil::LstatIfPresent(path_);
    if (!info.ok()) return Errorf("keystore: inspect {}: {}", path_, info.error());
    if (!info->has_value()) return std::optional<std::string>();
    if (!(*info)->IsRegular())
      return Errorf("{}: {} is not a regular file", ErrStoredKeysUnreadable(), path_);
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return Errorf("keystore: open {}: {}", path_,
                    fsutil::NewPathError("open", path_, fsutil::Errno(errno)));
    fsutil::File f(fd, path_);
    auto opened = f.Stat();
    if (!opened.ok()) return Errorf("keystore: inspect {}: {}", path_, opened.error());
    if (!fsutil::SameFile(**info, *opened))
      return Errorf("{}: {} changed while it was opened", ErrStoredKeysUnreadable(), path_);
    auto bytes = f.ReadAll(kMaxKeyFileBytes + 1);
    if (!bytes.ok()) return Errorf("keystore: read {}: {}", path_, bytes.error());
    if (bytes->size() > kMaxKeyFileBytes)
      return Errorf("{}: {} is larger than {} bytes", ErrStoredKeysUnreadable(), path_,
                    kMaxKeyFileBytes);
    return std::optional<std::string>(std::move(bytes).value());
  }

  Error Undecryptable() const {
    return Errorf("{}: {} cannot be decrypted", ErrStoredKeysUnreadable(), path_);
  }

  Result<KeyFile> OpenSealed(const ctx::Context& ctx, const std::string& sealed, bool* legacy) {
    auto plain = vault_->OpenFromVault(ctx, sealed);
    if (!plain.ok()) {
      if (errors::Is(plain.error(), secrets::ErrNotSealedToVault())) {
        *legacy = true;
        return OpenPassphraseSealed(ctx, sealed);
      }
      if (errors::Is(plain.error(), secrets::ErrSealedUndecryptable())) return Undecryptable();
      return Errorf("keystore: unlock {}: {}", path_, plain.error());
    }
    if (plain->size() > kMaxKeyFileBytes) return Undecryptable();
    return Decode(plain->View());
  }

  Result<KeyFile> OpenPassphraseSealed(const ctx::Context& ctx, const std::string& sealed) {
    auto pass = passphrase_->Value(ctx, secrets::PassphrasePurpose::kUnlock);
    if (!pass.ok()) return Errorf("keystore: unlock {}: {}", path_, pass.error());
    auto plain = age::Decrypt({age::Identity::Scrypt(pass->View(), kMaxLegacyWorkFactor)}, sealed,
                              kMaxKeyFileBytes);
    if (!plain.ok()) {
      if (errors::Is(plain.error(), age::ErrNoIdentityMatch()))
        return Errorf("{}: {} is not sealed to this vault's key", ErrStoredKeysMismatch(), path_);
      return Undecryptable();
    }
    return Decode(plain->View());
  }

  Result<KeyFile> Decode(std::string_view plaintext) const {
    constexpr std::string_view what = "key file";
    auto object = ParseObject(plaintext, what);
    if (!object.ok()) return object.error();
    WipeTextsOnExit wipe(*object);
    if (Error e = RequireVersion(*object, what)) return e;
    const bool has_device = object->Find("device") != nullptr;
    std::vector<std::string_view> names = {"v", "install_id", "vaults"};
    if (has_device) names.push_back("device");
    if (Error e = ExactKeys(*object, what, names)) return e;
    const zvv1::Value* install = object->Find("install_id");
    if (!install->is_string() || install->as_string() != install_id_)
      return Errorf("{}: {} belongs to a different install", ErrStoredKeysMismatch(), path_);
    KeyFile kf;
    if (has_device) {
      const zvv1::Value* device = object->Find("device");
      if (!device->is_object())
        return Errorf("{}: {} device is not an object", ErrStoredKeysUnreadable(), what);
      auto d = DeviceFromObject(*device, "key file device", {});
      if (!d.ok()) return d.error();
      kf.device = std::move(d).value();
    }
    const zvv1::Value* vaults = object->Find("vaults");
    if (!vaults->is_array())
      return Errorf("{}: {} vaults is not a list", ErrStoredKeysUnreadable(), what);
    for (const zvv1::Value& element : vaults->as_array()) {
      std::string id;
      auto keys = DecodeVaultEntry(element, &id);
      if (!keys.ok()) return keys.error();
      if (!kf.vaults.emplace(std::move(id), std::move(keys).value()).second)
        return Errorf("{}: {} lists a vault twice", ErrStoredKeysUnreadable(), what);
    }
    return kf;
  }

  static Result<VaultKeys> DecodeVaultEntry(const zvv1::Value& element, std::string* vault_id) {
    constexpr std::string_view what = "key file vault", key_what = "key file vault key";
    if (!element.is_object())
      return Errorf("{}: {} is not an object", ErrStoredKeysUnreadable(), what);
    if (Error e = ExactKeys(element, what, {"vault_id", "keys"})) return e;
    const zvv1::Value* id = element.Find("vault_id");
    if (!id->is_string() || ValidateVaultID(id->as_string()))
      return Errorf("{}: {} has an invalid vault id", ErrStoredKeysUnreadable(), what);
    const zvv1::Value* list = element.Find("keys");
    if (!list->is_array() || list->as_array().empty())
      return Errorf("{}: {} has no keys", ErrStoredKeysUnreadable(), what);
    VaultKeys keys;
    for (const zvv1::Value& k : list->as_array()) {
      if (!k.is_object())
        return Errorf("{}: {} key is not an object", ErrStoredKeysUnreadable(), what);
      if (Error e = ExactKeys(k, key_what, {"epoch", "vk"})) return e;
      const zvv1::Value* epoch = k.Find("epoch");
      if (!epoch->is_int() || ValidateVaultRef(id->as_string(), epoch->as_int()))
        return Errorf("{}: {} key has an invalid epoch", ErrStoredKeysUnreadable(), what);
      if (keys.count(epoch->as_int()))
        return Errorf("{}: {} repeats epoch {}", ErrStoredKeysUnreadable(), what, epoch->as_int());
      auto vk = KeyField(k, "vk", key_what);
      if (!vk.ok()) return vk.error();
      keys.emplace(epoch->as_int(), std::move(vk).value());
    }
    *vault_id = id->as_string();
    return keys;
  }

  // The document as canonical JSON, in a buffer that is wiped when dropped.
  Result<age::SecretBytes> Encode(const KeyFile& kf) const {
    zvv1::Array vaults;
    for (const auto& [id, keys] : kf.vaults) {  // the map keeps ids in byte order
      zvv1::Array list;
      for (const auto& [epoch, key] : keys)
        list.push_back(zvv1::Object{{"epoch", epoch}, {"vk", zvv1::B64Encode(key)}});
      vaults.push_back(zvv1::Object{{"keys", std::move(list)}, {"vault_id", id}});
    }
    zvv1::Object doc{{"install_id", install_id_}, {"v", 1}, {"vaults", std::move(vaults)}};
    if (kf.device) doc.emplace("device", DeviceObject(*kf.device));
    zvv1::Value tree(std::move(doc));
    WipeTextsOnExit wipe(tree);
    auto text = zvv1::CJSONString(tree);
    if (!text.ok()) return Errorf("keystore: encode {}: {}", path_, text.error());
    return age::SecretBytes::Adopt(std::move(text).value());
  }

  Error Write(const ctx::Context& ctx, const KeyFile& kf) {
    auto doc = Encode(kf);
    if (!doc.ok()) return doc.error();
    auto sealed = vault_->SealToVault(ctx, doc->View());
    if (!sealed.ok()) return Errorf("keystore: seal {}: {}", path_, sealed.error());
    if (Error e = fsutil::WriteFileAtomicDurable(path_, *sealed, 0600))
      return Errorf("keystore: write {}: {}", path_, e);
    return {};
  }

  // A change: read, edit, then write or (when nothing is left) remove the
  // file, all under the lock. The vault is unlocked first, while no lock is
  // held, so a passphrase prompt keeps no other process waiting; a delete on
  // a device without a key file neither prompts nor unlocks.
  Error Mutate(const ctx::Context& parent, bool create,
               const std::function<Error(KeyFile&)>& edit) {
    ctx::Context ctx = secrets::WithVaultUnlock(parent);
    bool unlock = create;
    if (!unlock) {
      auto info = fsutil::LstatIfPresent(path_);
      unlock = info.ok() && info->has_value();
    }
    if (unlock) {
      if (Error e = vault_->UnlockVault(ctx)) return Errorf("keystore: unlock {}: {}", path_, e);
    }
    return WithDirLockWait(ctx, dir_, kChangeLockWait, [&]() -> Error {
      auto content = ReadContent(ctx);
      if (!content.ok()) return content.error();
      if (Error e = edit(content->keys)) {
        if (!errors::Is(e, ErrNoChange())) return e;
        if (!content->legacy) return {};
      }
      if (content->keys.Empty()) return RemoveKeyFile(dir_);
      return Write(ctx, content->keys);
    });
  }

  // Rewrites a legacy file sealed to the vault, only when the lock is free
  // at once and the file is still the one read; anything else leaves it for
  // a later read.
  Error Migrate(const ctx::Context& ctx, const std::string& legacy, const KeyFile& kf) {
    return WithDirLockWait(ctx, dir_, std::chrono::seconds(0), [&]() -> Error {
      if (ctx.Done()) return ctx.Err();
      auto again = ReadSealed();
      if (!again.ok()) return again.error();
      if (!again->has_value() || **again != legacy) return {};
      return Write(ctx, kf);
    });
  }

  const std::string install_id_, dir_, path_;
  secrets::VaultSealer* const vault_;
  secrets::PassphraseCache* const passphrase_;
};

}  // namespace

std::shared_ptr<Keystore> NewFileKeystore(const std::string& install_id, const std::string& dir,
                                          secrets::VaultSealer* vault,
                                          secrets::PassphraseCache* passphrase) {
  return std::make_shared<FileKeystore>(install_id, dir, vault, passphrase);
}

Error RemoveFileKeystore(const ctx::Context& ctx, const std::string& dir) {
  if (!pathx::IsAbs(dir))
    return Errorf("{}: keystore directory must be an absolute path", ErrInvalidKeystoreConfig());
  const std::string clean = pathx::Clean(dir);
  auto info = fsutil::LstatIfPresent(clean);
  if (!info.ok()) return Errorf("keystore: inspect {}: {}", clean, info.error());
  if (!info->has_value()) return {};
  return WithDirLockWait(ctx, clean, kChangeLockWait, [&] { return RemoveKeyFile(clean); });
}

}  // namespace zv::keystore
