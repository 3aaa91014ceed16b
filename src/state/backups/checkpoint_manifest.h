// The checkpoint document checkpoint.json as the engine writes it: its
// canonical encoding, the metadata digest that seals it, the MAC that binds
// it to the archive and the secrets file under the checkpoint's key, the
// restoration block and the receipt shown to callers.
//
// The canonical encoding is the compact JSON of the manifest with members in
// document order and empty optional members left out; the file on disk is the
// same document indented by two spaces with one final line feed. The digest
// leaves out what is known only once the archive and the secrets file are
// closed (archive, secrets, stats.duration_ms, mac), so the manifest embedded
// in the archive carries the same digest as the final file.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/backups/checkpoint.h"

namespace zv::backups {

// A checkpoint's 32-byte data key.
using CheckpointKey = std::array<unsigned char, 32>;

// The platform this build captures on and restores to ("linux", "amd64").
std::string_view CheckpointGOOS();
std::string_view CheckpointGOARCH();

// <checkpoints root>/<id> after validating the id.
Result<std::string> CheckpointDir(std::string_view id);

// Nothing, or a "checkpoint.unsafe_path" error, for a relative path of a
// manifest or an archive: non-empty, "/" separated, clean, no "." or "..".
Error ValidateCheckpointRel(const std::string& rel);

// The manifest as a JSON value in document order; optional members that are
// empty are left out. `canonical` sorts the extensions' members by name.
json::Value CheckpointManifestJSON(const CheckpointManifest& m, bool canonical);
// The canonical bytes (compact) and the bytes of checkpoint.json (indented,
// final line feed). A creation time outside the years 0 to 9999 fails.
Result<std::string> CanonicalCheckpointManifest(const CheckpointManifest& m);
Result<std::string> EncodeCheckpointManifest(const CheckpointManifest& m);

// Lower-case hex SHA-256 of the canonical encoding of a copy without archive
// and secrets, with stats.duration_ms 0 and metadata_sha256 and mac empty.
Result<std::string> MetadataDigest(const CheckpointManifest& m);
// The five lines the MAC covers: domain label, id, metadata digest, archive
// digest, secrets digest (the last two empty when absent).
std::string MacInput(const CheckpointManifest& m);
// HMAC-SHA-256 of macInput under the MAC subkey of key, lower-case hex.
std::string ComputeCheckpointMAC(const CheckpointKey& key, const CheckpointManifest& m);
// Equal lengths, then every byte, without stopping early.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Writes <dir>/checkpoint.json durably and atomically, mode 0600.
Error WriteCheckpointManifestFile(const std::string& dir, const CheckpointManifest& m);

// ---- Restoration block ---------------------------------------------------------

// True for a 2.x version (white space and one leading "v" trimmed).
bool IsV2Version(std::string_view version);
// The one-line command that installs version on goos.
std::string InstallerCommand(std::string_view goos, std::string_view version);
// A new block: cli_version the state version, desktop_version, this build's
// platform; pinned to the state version when it is set. Formerly
// `checkpointRestoration`.
CheckpointRestoration NewCheckpointRestoration(std::string_view state_version,
                                            std::string_view producer_version,
                                            std::string_view desktop_version);
// Pins a block to version; the artifact digest is set only when the running
// version is that version.
void PinRestoration(CheckpointRestoration& r, std::string_view version,
                    std::string_view running_version);
// The block a rollback to this checkpoint uses.
CheckpointRestoration RollbackRestoration(const CheckpointManifest& m);

// The lower-case hex SHA-256 of the running program's executable, or empty.
// Replaceable so tests need not hash the test binary.
using ExecutableHashFn = std::function<std::string()>;
ExecutableHashFn SwapExecutableHash(ExecutableHashFn fn);

// The default source of a rollback to the legacy (v2) state: the newest
// pre-upgrade checkpoint of a legacy (or undetermined) state, refused with
// "rollback.source_not_v2" when a newer pre-upgrade checkpoint captured a
// non-legacy state, and "checkpoint.not_found" when there is none.
Result<CheckpointManifest> LatestPreUpgradeCheckpoint();

// ---- Receipt -----------------------------------------------------------------

struct CheckpointCommands {
  std::string Verify;
  std::string Rollback;
};
// The verify and rollback commands of checkpoint id. Formerly
// `checkpointCommands`.
CheckpointCommands CheckpointCommandsFor(std::string_view id);

// The receipt of a checkpoint in directory dir, as the document callers see;
// `warnings` is left to the caller. Never fails.
json::Value Receipt(const CheckpointManifest& m, const std::string& dir,
                    const std::vector<std::string>& warnings = {});

}  // namespace zv::backups
