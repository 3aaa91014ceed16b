/*
 * Reads, checks and replaces the configuration document of a sync directory, and compares the
 * secrets store in use with the one recorded there. ReadConfig goes from a type and size check
 * through a bounded read and a strict decode to Config::Validate, the same rules WriteConfig
 * applies before it touches the disk. The encoder and the decoder must agree on which members may
 * be absent. ReadConfig and WriteConfig take no lock themselves; a read, change and write, as in
 * SetAcceptSealed, needs the cycle lock around the whole sequence.
 */
#include "secrets/secretsync/config.h"

#include <fcntl.h>

#include <array>
#include <utility>

#include "base/json/json.h"
#include "base/json/prefix.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/readers.h"

namespace zv::secretsync {
namespace {

// The position in this array is the order: SetupStateOrder returns the index plus one, so moving
// an entry changes the numbers its callers see.
constexpr std::array<std::string_view, 5> kSetupStates = {
    kSetupSealed, kSetupGenesisUploaded, kSetupBundleUploaded, kSetupItemsUploaded, kSetupComplete};

constexpr auto kCycleLockWait = std::chrono::seconds(30);

Status RequireAbsoluteDir(const std::string& dir) {
  if (!pathx::IsAbs(dir)) {
    return Errorf("{}: sync directory must be an absolute path", ErrInvalidOptions());
  }
  return {};
}

std::string ConfigPath(const std::string& dir) { return pathx::Join({dir, kConfigName}); }

// Reads the members of one JSON object into fields, refusing members the
// record does not have and leaving out none that it always writes. Any
// fault is reported as false; the caller has the one message for it.
class MemberReader {
 public:
  // Keeps a pointer into v, which must outlive the reader. For a value that is no object the
  // pointer stays null and Done is false.
  explicit MemberReader(const json::Value& v) : obj_(v.is_object() ? &v.as_object() : nullptr) {}

  // A fault clears ok_ for good, so once one member failed, an absent optional one returns false
  // too. On a missing member or a wrong type, out keeps its earlier value.
  bool Text(std::string_view key, std::string* out, bool optional = false) {
    const json::Value* v = Take(key, optional);
    if (v == nullptr) return ok_;
    if (!v->is_string()) return ok_ = false;
    *out = v->as_string();
    return true;
  }
  bool Flag(std::string_view key, bool* out, bool optional = false) {
    const json::Value* v = Take(key, optional);
    if (v == nullptr) return ok_;
    if (!v->is_bool()) return ok_ = false;
    *out = v->as_bool();
    return true;
  }
  bool Integer(std::string_view key, int64_t* out) {
    const json::Value* v = Take(key, false);
    if (v == nullptr) return ok_;
    if (!v->is_number() || !v->GetInt64(out)) return ok_ = false;
    return true;
  }
  const json::Value* Member(std::string_view key) { return Take(key, false); }

  // Every member of the object was read, and nothing failed.
  bool Done() const { return ok_ && obj_ != nullptr && taken_ == obj_->size(); }

 private:
  const json::Value* Take(std::string_view key, bool optional) {
    if (obj_ == nullptr) {
      ok_ = false;
      return nullptr;
    }
    const json::Value* v = obj_->Find(key);
    if (v == nullptr) {
      if (!optional) ok_ = false;
      return nullptr;
    }
    // Counting the members found is how unknown ones are noticed: an object with the 12 known
    // config members and one stray has size 13 but taken_ 12, so Done is false. This holds only
    // while each key is asked for once.
    ++taken_;
    return v;
  }

  const json::Object* obj_;
  size_t taken_ = 0;
  bool ok_ = true;
};

// The results of the single reads can be ignored because the reader remembers a failure until
// Done. On false, t may be partly filled.
bool DecodeStoreTarget(const json::Value& v, StoreTarget* t) {
  MemberReader r(v);
  r.Text("backend", &t->Backend);
  r.Text("index_path", &t->IndexPath);
  // Optional because EncodeStoreTarget leaves the member out when the path is empty; the same goes
  // for index_generation.
  r.Text("vault_path", &t->VaultPath, true);
  r.Text("keystore_backend", &t->KeystoreBackend);
  r.Text("index_generation", &t->IndexGeneration, true);
  return r.Done();
}

bool DecodeConfig(const json::Value& v, Config* c) {
  MemberReader r(v);
  r.Integer("schema_version", &c->SchemaVersion);
  r.Flag("enabled", &c->Enabled);
  r.Text("install_id", &c->InstallID);
  r.Text("vault_origin", &c->VaultOrigin);
  r.Text("registry_url", &c->RegistryURL);
  r.Text("vault_id", &c->VaultID);
  r.Text("device_id", &c->DeviceID);
  r.Text("account", &c->Account);
  r.Text("enabled_at", &c->EnabledAt, true);
  r.Text("setup_state", &c->SetupState);
  const json::Value* target = r.Member("store_target");
  // The target gets a reader of its own, so a stray member inside it is caught there, while the
  // outer reader counts store_target as one member.
  bool target_ok = target != nullptr && DecodeStoreTarget(*target, &c->Target);
  r.Flag("accept_sealed", &c->AcceptSealed, true);
  return target_ok && r.Done();
}

json::Value EncodeStoreTarget(const StoreTarget& t) {
  json::Object o;
  o.Append("backend", t.Backend);
  o.Append("index_path", t.IndexPath);
  if (!t.VaultPath.empty()) o.Append("vault_path", t.VaultPath);
  o.Append("keystore_backend", t.KeystoreBackend);
  if (!t.IndexGeneration.empty()) o.Append("index_generation", t.IndexGeneration);
  return json::Value(std::move(o));
}

std::string EncodeConfig(const Config& c) {
  json::Object o;
  o.Append("schema_version", static_cast<long long>(c.SchemaVersion));
  o.Append("enabled", c.Enabled);
  o.Append("install_id", c.InstallID);
  o.Append("vault_origin", c.VaultOrigin);
  // Written even when empty, since DecodeConfig requires the member to be present.
  o.Append("registry_url", c.RegistryURL);
  o.Append("vault_id", c.VaultID);
  o.Append("device_id", c.DeviceID);
  o.Append("account", c.Account);
  if (!c.EnabledAt.empty()) o.Append("enabled_at", c.EnabledAt);
  o.Append("setup_state", c.SetupState);
  o.Append("store_target", EncodeStoreTarget(c.Target));
  // Absent means false: the decoder then leaves the default of Config in place.
  if (c.AcceptSealed) o.Append("accept_sealed", true);
  return json::Indented(json::Value(std::move(o)));
}

// The sync cycle lock of dir: the same sync.lock every cycle and setup
// resume takes, in the private sync directory.
Result<lockhome::Lock> LockCycle(const ctx::Context& ctx, const std::string& dir) {
  return syncstate::AcquireCycleLock(ctx, dir, kCycleLockWait);
}

}  // namespace

// "bundle_uploaded" is at index 2 and gives 3. Config::Validate relies on 0 to refuse unknown
// states, an absent or empty one included.
int SetupStateOrder(std::string_view state) {
  for (size_t i = 0; i < kSetupStates.size(); ++i) {
    if (kSetupStates[i] == state) return static_cast<int>(i) + 1;
  }
  return 0;
}

Status StoreTarget::Validate() const {
  if (Backend.empty()) return Errorf("{}: store target has no backend", ErrInvalidOptions());
  if (IndexPath.empty() || !pathx::IsAbs(IndexPath)) {
    return Errorf("{}: store target index path must be absolute", ErrInvalidOptions());
  }
  if (!VaultPath.empty() && !pathx::IsAbs(VaultPath)) {
    return Errorf("{}: store target vault path must be absolute", ErrInvalidOptions());
  }
  if (KeystoreBackend.empty()) {
    return Errorf("{}: store target has no keystore backend", ErrInvalidOptions());
  }
  return {};
}

Status Config::Validate() const {
  if (SchemaVersion != kConfigSchemaVersion) {
    return Error::New("secretsync: config.json has an unsupported schema version");
  }
  for (const std::string* id : {&InstallID, &VaultID, &DeviceID}) {
    if (zvv1::ValidateID(*id)) {
      return Error::New("secretsync: config.json holds a malformed identifier");
    }
  }
  if (VaultOrigin.empty() || Account.empty()) {
    return Error::New("secretsync: config.json is missing the vault origin or account");
  }
  if (SetupStateOrder(SetupState) == 0) {
    return Error::New("secretsync: config.json has an unknown setup state");
  }
  // The rule goes one way: a completed setup with sync switched off is valid.
  if (Enabled && SetupState != kSetupComplete) {
    return Error::New("secretsync: config.json is enabled before setup completed");
  }
  // Unlike the refusals above, those of the target wrap ErrInvalidOptions.
  return Target.Validate();
}

Error StoreTargetErrorValue(std::string field) {
  // Built in a statement of its own because field is moved below, and the order in which call
  // arguments are evaluated is not fixed.
  std::string message =
      "secretsync: the secrets store differs from the one sync was enabled with (" + field + ")";
  return Error::Typed(std::move(message), StoreTargetError{std::move(field)});
}

Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  // Non-blocking, so that a pipe put in the file's place cannot stall the
  // read; never through a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  fsutil::File file(fd, path);
  // One byte beyond the limit is asked for to tell a full file from a larger one: with a limit of
  // 65536, a file of 65536 bytes passes and one of 65537 fails.
  ZV_ASSIGN_OR_RETURN(std::string data, file.ReadAll(limit + 1));
  if (data.size() > limit) return Error::New("file too large");
  return data;
}

Result<std::optional<Config>> ReadConfig(const std::string& dir) {
  ZV_TRY_STATUS(RequireAbsoluteDir(dir));
  const std::string path = ConfigPath(dir);
  auto info = fsutil::LstatIfPresent(path);
  if (!info.ok()) return Errorf("secretsync: inspect {}: {}", path, info.error());
  // A missing file is a normal result, not an error; callers must test the optional.
  if (!info->has_value()) return std::optional<Config>();
  // The inspection does not follow links, so a symbolic link at this path is refused as not
  // regular.
  if (!(*info)->IsRegular() || (*info)->size > static_cast<int64_t>(kMaxConfigBytes)) {
    return Error::New("secretsync: " + path + " is not a regular file of a sane size");
  }
  // The file can be exchanged after the inspection, so the read enforces the size limit and the
  // refusal of links once more.
  auto data = ReadSmallFile(path, kMaxConfigBytes);
  if (!data.ok()) return Errorf("secretsync: read {}: {}", path, data.error());

  // The first JSON value is the document; what may follow it is not read.
  size_t end = 0;
  json::DecodeOptions opts;
  // With duplicates let through, it would be unclear which value counts, and the member count in
  // MemberReader could no longer be relied on.
  opts.reject_duplicate_keys = true;
  auto value = json::DecodePrefix(*data, &end, opts);
  Config cfg;
  if (!value.ok() || !DecodeConfig(*value, &cfg)) {
    return Error::New("secretsync: " + path + " does not parse");
  }
  ZV_TRY_STATUS(cfg.Validate());
  return std::optional<Config>(std::move(cfg));
}

Status WriteConfig(const std::string& dir, const Config& cfg) {
  ZV_TRY_STATUS(RequireAbsoluteDir(dir));
  // Checked before the directory is made, so a refused configuration leaves nothing behind.
  ZV_TRY_STATUS(cfg.Validate());
  if (Error err = fsutil::MkdirAll(dir, 0700)) {
    return Errorf("secretsync: create {}: {}", dir, err);
  }
  // The durable replace: a link planted at config.json is refused, the
  // bytes reach the disk before the rename, and the temporary file is
  // removed on every failure.
  if (Error err = fsutil::WriteFileAtomicDurable(ConfigPath(dir), EncodeConfig(cfg), 0600)) {
    return Errorf("secretsync: write {}: {}", kConfigName, err);
  }
  return {};
}

Result<bool> SetAcceptSealed(const ctx::Context& ctx, const std::string& dir, bool on) {
  ZV_TRY_STATUS(RequireAbsoluteDir(dir));
  // Taken before the read, so that a change made by another holder of the lock is not overwritten
  // with older values.
  ZV_ASSIGN_OR_RETURN(lockhome::Lock lock, LockCycle(ctx, dir));
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, ReadConfig(dir));
  // Only a missing file is refused here; a configuration with Enabled false can still be changed.
  if (!cfg) return ErrNotEnabled();
  if (cfg->AcceptSealed == on) return false;
  cfg->AcceptSealed = on;
  ZV_TRY_STATUS(WriteConfig(dir, *cfg));
  return true;
}

Status CheckStoreTarget(const StoreTarget& pinned, const StoreTarget& in_use) {
  // Only the target in use is validated; the pinned one is compared as it stands.
  ZV_TRY_STATUS(in_use.Validate());
  if (pinned.Backend != in_use.Backend) return StoreTargetErrorValue("backend");
  // Cleaning is purely textual: "/a/b/../c" equals "/a/c", but two paths that meet through a
  // symbolic link still differ.
  if (pathx::Clean(pinned.IndexPath) != pathx::Clean(in_use.IndexPath)) {
    return StoreTargetErrorValue("index_path");
  }
  // An empty vault path is left uncleaned, so two targets without one compare as equal.
  auto cleanedVault = [](const std::string& p) { return p.empty() ? p : pathx::Clean(p); };
  if (cleanedVault(pinned.VaultPath) != cleanedVault(in_use.VaultPath)) {
    return StoreTargetErrorValue("vault_path");
  }
  if (pinned.KeystoreBackend != in_use.KeystoreBackend) {
    return StoreTargetErrorValue("keystore_backend");
  }
  return {};
}

}  // namespace zv::secretsync
