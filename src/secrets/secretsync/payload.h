// The mapping between a secret of the local store and the payload sealed
// inside its vault item, in both directions.
//
// BuildPayload turns a local secret into the payload of a new record,
// carrying forward what the previous head held that this engine does not
// own; a secret that cannot be synced stays local-only (LocalOnlyError).
// LocalFromPayload turns a pulled head's payload back into a local secret;
// a payload this engine cannot apply leaves the item unapplied
// (UnappliedError). Both are pure: no I/O, no clock, inputs never changed.
//
// The protocol library owns the payload's outer form (exact keys, lengths,
// the deleted form); this file owns what goes into "meta" and what is read
// back out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/secrets/store.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/profile.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

// The meta "schema" every payload this engine writes carries and reads.
inline constexpr std::string_view kSecretSchema = "zolvane.secret/v1";
// Limits of a live payload: name and value in UTF-16 code units, the whole
// canonical payload in bytes.
inline constexpr size_t kMaxItemName = 4096;
inline constexpr size_t kMaxItemValue = 65536;
inline constexpr size_t kMaxPayloadBytes = 65536;

// One secret of the local store as the engine sees it. Of Meta the mapping
// reads and writes Ref, Creator, CreatedAt, RotatedAt, RotateTTLDays and
// Profile; the other fields stay empty in what LocalFromPayload returns.
struct LocalSecret {
  std::string Value;  // the value bytes exactly as stored
  secrets::Metadata Meta;
};

// A secret that cannot be synced: it stays on this device. Reason is one
// of "invalid_name", "invalid_meta", "oversize". The message is
// "secretsync: secret stays local-only: <reason>".
struct LocalOnlyError {
  std::string Reason;
};
Error LocalOnly(std::string reason);
const LocalOnlyError* AsLocalOnlyError(const Error& err);

// A pulled payload this engine does not apply. Reason is one of
// "tombstone", "policy_item", "unsupported_kind", "unsupported_schema",
// "invalid_name", "unsupported_value_encoding", "invalid_meta". The message
// is "secretsync: pulled item not applied: <reason>".
struct UnappliedError {
  std::string Reason;
};
Error Unapplied(std::string reason);
const UnappliedError* AsUnappliedError(const Error& err);

// What the profile conversion needs to stamp changed fields: this device's
// id, the time of the record that will carry the payload (Unix ms) and the
// wire profile of the revision the record builds on (none: not known, or a
// new item).
struct ProfileStamp {
  std::string Author;
  int64_t AtMS = 0;
  std::optional<zvv1::Profile> Base;
};

// The payload of a new record for secret. previous is the opened payload
// of the item's current head, or nullptr (a new item, or one re-created on
// another id). With no stamp no "profile" key is written.
// Errors: LocalOnlyError ("invalid_name", "invalid_meta", "oversize") for
// what the secret itself causes; "secretsync: build item payload: previous
// head is not a secret item" when previous is live and not a secret; a
// protocol refusal wrapped as "secretsync: build item payload: <err>".
Result<zvv1::ItemPayload> BuildPayload(const zvv1::ItemPayload* previous,
                                       const std::optional<ProfileStamp>& stamp,
                                       const LocalSecret& secret);

// The local secret a pulled payload describes: Value and, of Meta, Ref,
// Creator, CreatedAt, RotatedAt and RotateTTLDays. The profile is added
// afterwards (WithHeadProfile); the payload's sensitivity is not copied.
// Every refusal is an UnappliedError.
Result<LocalSecret> LocalFromPayload(const zvv1::ItemPayload& p);

// The value bytes: the text itself, or its strict padded base64 decoding
// under value_encoding "base64". UnappliedError "invalid_meta" for base64
// that does not decode, "unsupported_value_encoding" for any other
// encoding.
Result<std::string> DecodeItemValue(const zvv1::ItemPayload& p);

// The time under meta key (an integer above 0, Unix ms); the zero time
// when absent; UnappliedError "invalid_meta" otherwise.
Result<secrets::Time> MetaTime(const zvv1::Object& meta, std::string_view key);

// t in Unix ms when t is set and lies within 1 .. 2^53 - 1 ms; else 0.
int64_t PositiveMillis(secrets::Time t);

// The members of a previous head's meta that other writers own and a new
// payload keeps: CarryForwardMeta's, less this engine's own keys and any
// key that normalises to a profile-like name. Values are deep copies.
zvv1::Object CarriedMeta(const zvv1::Object& meta);
// Lower-cased with every "_", "-" and "." removed.
std::string NormalizeMetaKeyName(std::string_view key);
// A copy sharing no mutable part with v.
zvv1::Value CloneJsonValue(const zvv1::Value& v);

// Valid UTF-8 without C0/C1 controls, DEL, U+2028..U+202E or U+2066..U+2069.
bool ValidMetaText(std::string_view s);
// Not empty, no surrounding Unicode white space, no NUL and no "/", and
// valid metadata text.
bool ValidItemName(std::string_view name);

// The kind a payload's meta declares: absent is "secret"; a value that is
// not text, or empty text, is "invalid"; otherwise the text.
std::string PayloadKind(const zvv1::Object& meta);

}  // namespace zv::secretsync
