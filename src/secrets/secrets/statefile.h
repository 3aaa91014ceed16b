// The text of the access-control state files (grants, trust pins, the
// caller fingerprint cache): JSON with two-space indentation and no HTML
// escaping, as people read them, and the integrity seal they carry.
//
// The seal is an "integrity" member, "hmac-sha256:" and the hex HMAC of the
// document's compact encoding without that member, under the home's seal
// key, so the files stay readable while a hand edit (a moved expiry, an
// added grant row, a path appended to a pin) no longer matches. A sealed
// grants or trust file also carries a "generation" that the seal key's
// record remembers, so a copy older than the last one zv sealed is refused.
//
// The seal key's record (<home>/secrets/state.key, 0600) holds the key, the
// generations, the secrets ledger's head and the PID namespace the home was
// set up in: what an agent must not be able to undo by deleting or copying
// back one file. A key gone while sealed files remain is a refusal ("the
// seal key is gone; ..."), never a new key. A key file of the earlier form
// (32 raw bytes) is adopted only when every sealed file beside it carries
// its seal, and rewritten in the record form on the first change; files it
// sealed have no generation and count as the first.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::secrets {

std::string EncodeStateFile(const json::Value& doc, bool trailing_newline = false);

inline constexpr std::string_view kIntegrityMember = "integrity";

// "secrets: state file fails its integrity check"
const Error& ErrStateTampered();

inline constexpr std::string_view kGenerationMember = "generation";

// The state key of the home whose secrets folder is `secrets_dir`.
std::string StateKeyPath(const std::string& secrets_dir);

// The document with its seal, the key made first when the home has none.
// With a `name` (the file's base name), the document carries the next
// generation of that file; NoteSealedWrite records it once the file is
// written, so a crash in between leaves the file newer than its record,
// which is accepted.
Result<json::Value> SealStateDocument(const std::string& secrets_dir, json::Value doc, std::string_view name = {});
Error NoteSealedWrite(const std::string& secrets_dir, std::string_view name, const json::Value& sealed);

// Checks the seal of a document read from `path` and takes the members out.
// Refusals wrap ErrStateTampered and name the file and `what` it holds;
// with a `name`, a generation older than the recorded one is refused too.
Error CheckStateDocument(const std::string& secrets_dir, json::Value& doc, const std::string& path,
                         std::string_view what, std::string_view name = {});

// The head of the secrets ledger as its last writer recorded it beside the
// seal key: a ledger that is gone, of another database or shorter than
// this is broken.
struct LedgerHead {
  std::string store_id;
  int64_t count = 0;
};
// The recorded head, and the key that seals the ledger's checkpoint: made
// from the seal key for that one use, so the seal key never leaves this
// file. Both empty for a home without a seal key yet.
struct RecordedLedger {
  std::optional<LedgerHead> head;
  std::string checkpoint_key;
};
Result<RecordedLedger> ReadRecordedLedger(const std::string& secrets_dir);
// Records the head when it is past the recorded one (or, with `replace`,
// whatever it is: the operator's restart of a broken chain). A head of no
// rows with no record yet writes nothing.
Error RecordLedgerHead(const std::string& secrets_dir, const LedgerHead& head, bool replace = false);

// A PID namespace as the seal key's record keeps it: the namespace file's
// device and inode, and the start time of its first process, which a later
// namespace given the same inode number does not share.
struct PIDNamespaceID {
  uint64_t dev = 0, ino = 0;
  uint64_t init_start = 0;
  bool operator==(const PIDNamespaceID&) const = default;
};
// The namespaces a home was set up in: its PID namespace, and the inode of
// its mount namespace (whose /proc zv reads the process tree through) with
// the boot it was taken in, since a restarted system numbers them afresh.
struct HomeNamespaces {
  std::optional<PIDNamespaceID> Pid;
  std::optional<uint64_t> Mount;
  std::string Boot;
};
// None when the home has no seal key yet.
Result<std::optional<HomeNamespaces>> RecordedNamespaces(const std::string& secrets_dir);
// Records what the record lacks of `here`, never replacing what it holds
// but a mount namespace of an earlier boot (the seal key is made first when
// there is none); false when nothing changed.
Result<bool> RecordNamespaces(const std::string& secrets_dir, const HomeNamespaces& here);

}  // namespace zv::secrets
