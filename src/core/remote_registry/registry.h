// The remote kit registry's shared values: its error values, the per-user
// kit cache, the runtimes it publishes packages for, and the package
// extractor that every downloaded or handed-over kit archive goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"

namespace zv::remote_registry {

// Largest kit artifact the install side accepts (64 MiB).
inline constexpr int64_t kMaxArtifactBytes = 64LL << 20;

// Marks a package or artifact as invalid; callers test for it with errors::Is.
const Error& ErrInvalidArtifact();  // "invalid remote registry artifact"
// Every refusal of the archive extractor wraps it.
const Error& ErrUnsafeArchive();  // "unsafe kit package archive"

// A signed manifest that does not verify or does not match the request.
const Error& ErrInvalidManifest();  // "invalid remote registry manifest"
// The release needs a newer program than the one running.
const Error& ErrManifestRequiresNewer();  // "remote registry manifest requires newer zv"
// The artifact host answered 408, 429 or 5xx on every attempt.
const Error& ErrKitHostBusy();  // "kit package host is temporarily unavailable"
// No byte of a download arrived within the idle limit.
const Error& ErrNoProgress();  // "download made no progress"
// A remote install found no usable sign-in; carries the login-required ability.
const Error& ErrRemoteLoginRequired();  // "remote install requires login"

// Release metadata patterns.
bool ValidVersion(std::string_view v);         // v?MAJOR.MINOR.PATCH[-pre][+build]
bool ValidSourceCommit(std::string_view c);    // 7-40 lower-case hex, or "dry-run"
bool ValidArtifactDigest(std::string_view d);  // 64 lower-case hex
// Lower-case letters, digits and "-", starting with a letter.
bool ValidChannel(std::string_view c);

// A refusal of the registry.
struct RegistryError {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Code;    // e.g. "version_not_available"
  std::string Message;
};

// A release older than the installed one, offered while no version was
// pinned: the installed one is kept.
struct InstalledVersionNewerError {
  std::string KitID;
  std::string InstalledVersion;
  std::string ResolvedVersion;
};
Error NewInstalledVersionNewerError(InstalledVersionNewerError e);

// Whether the registry is the kit source of a command.
Result<bool> ResolveEffectiveRemote(std::string_view command, bool remote_given, bool remote,
                                    bool local_given, bool local, bool kits_dir_given);

// The one registry runtime that targets share.
Result<std::string> RemoteRuntimeFromTargets(const std::vector<std::string>& targets);

// Key id → 32-byte Ed25519 public key.
using PublicKeys = std::map<std::string, std::string>;
// The keys built into this build (none unless the build carries one) and the
// pair ZOLVANE_REGISTRY_KEY_ID / ZOLVANE_REGISTRY_PUBLIC_KEY (standard base64
// of 32 bytes). Every use of an environment key writes a warning naming it.
PublicKeys PublicKeysFromEnv();
// Where those warnings go (standard error by default); returns the previous.
io::Writer* SetKeyWarningWriter(io::Writer* w);

// $ZOLVANE_HOME/cache/kits, else <user-home>/.zolvane/cache/kits.
Result<std::string> CacheBaseDir();

// The runtime ids packages are published for, in publishing order.
const std::vector<std::string>& SupportedRuntimes();

// The one runtime the registry publishes for that has no install target:
// packages for the Kestrune MCP harness, projected but never installed.
inline constexpr std::string_view kDistributionOnlyRuntime = "kestrune";

// One kit of a resolved source closure.
struct KitDependency {
  std::string KitID;
  std::string Version;
  std::string SHA256;
};

}  // namespace zv::remote_registry
