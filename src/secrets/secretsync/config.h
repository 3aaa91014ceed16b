// config.json, the small document in the sync directory that says whether
// sync runs on this home, which vault and device it belongs to, how far
// setup got and which secrets store it was enabled with; and the store
// target, the identity of that secrets store, which every opening compares
// with the store in use.
//
// The file is read strictly (a regular file of at most 64 KiB, no unknown
// members, every rule checked) and only ever replaced whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::secretsync {

inline constexpr std::string_view kConfigName = "config.json";
inline constexpr size_t kMaxConfigBytes = 65536;
inline constexpr int64_t kConfigSchemaVersion = 1;

// How far setup got, in order; only "complete" lets sync be enabled.
inline constexpr std::string_view kSetupSealed = "sealed";
inline constexpr std::string_view kSetupGenesisUploaded = "genesis_uploaded";
inline constexpr std::string_view kSetupBundleUploaded = "bundle_uploaded";
inline constexpr std::string_view kSetupItemsUploaded = "items_uploaded";
inline constexpr std::string_view kSetupComplete = "complete";

// The order number of a setup state (1 to 5), 0 for an unknown one.
int SetupStateOrder(std::string_view state);

// The secrets store sync was enabled with.
struct StoreTarget {
  std::string Backend;          // the secrets store backend ("keychain" or "file")
  std::string IndexPath;        // absolute path of the store's index file
  std::string VaultPath;        // absolute path of the file backend's vault; may be empty
  std::string KeystoreBackend;  // the keystore backend holding the device keys
  std::string IndexGeneration;  // a generation mark of the index; never compared

  // Each refusal wraps ErrInvalidOptions.
  Status Validate() const;
};

struct Config {
  int64_t SchemaVersion = kConfigSchemaVersion;
  bool Enabled = false;
  std::string InstallID;
  std::string VaultOrigin;
  std::string RegistryURL;  // may be empty
  std::string VaultID;
  std::string DeviceID;
  std::string Account;
  std::string EnabledAt;  // RFC 3339; may be empty
  std::string SetupState;
  StoreTarget Target;
  bool AcceptSealed = false;  // this device applies sealed remote writes

  // The rules of the document, in a fixed order; messages name
  // "config.json".
  Status Validate() const;
};

// The store in use is not the one sync was enabled with. Field is the first
// member that differs: "backend", "index_path", "vault_path" or
// "keystore_backend".
struct StoreTargetError {
  std::string Field;
};
// The error value carrying a StoreTargetError (errors::As finds it):
// "secretsync: the secrets store differs from the one sync was enabled
// with (<field>)".
Error StoreTargetErrorValue(std::string field);

// The configuration in dir, or none when there is no config.json.
Result<std::optional<Config>> ReadConfig(const std::string& dir);

// Replaces config.json in dir with cfg after checking it; creates dir
// (mode 0700) when missing. A reader sees the old file or the new one.
Status WriteConfig(const std::string& dir, const Config& cfg);

// Turns the device's applying of sealed remote writes on or off, under the
// sync cycle lock (waited on for 30 seconds). True when the file changed;
// an unchanged value leaves the file as it was.
Result<bool> SetAcceptSealed(const ctx::Context& ctx, const std::string& dir, bool on);

// Validates the target in use, then compares it with the pinned one:
// backends exactly, paths after lexical cleaning, keystore backends
// exactly. The index generation is not compared.
Status CheckStoreTarget(const StoreTarget& pinned, const StoreTarget& in_use);

// Reads at most limit bytes of the file at path, never following a final
// link; a larger file fails with "file too large".
Result<std::string> ReadSmallFile(const std::string& path, size_t limit);

}  // namespace zv::secretsync
