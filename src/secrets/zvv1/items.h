// Item payloads, item keys, name tags and signed item records.
//
// An item (one secret) travels as a signed record whose envelope holds its
// payload, sealed under a key of its own derived from the vault key and
// bound by associated data to the record's vault, item, base revision,
// epoch, author and tombstone flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

struct ItemPayload : Valuer {
  bool Deleted = false;
  std::string Name;
  std::string Value_;  // the secret value ("value" on the wire)
  Object Meta;
  std::string Sensitivity;
  Value JSONValue() const override;
};

struct ItemContext {
  std::string VaultID;
  std::string ItemID;
  int64_t BaseRevision = 0;
  int64_t KeyEpoch = 0;
  std::string Author;
  bool Tombstone = false;
};

struct ItemNameTag : Valuer {
  int64_t KeyEpoch = 0;
  std::string Tag;
  Value JSONValue() const override;
};

struct SignedRecord : Valuer {
  std::string VaultID;
  std::string ItemID;
  int64_t BaseRevision = 0;
  int64_t KeyEpoch = 0;
  bool Tombstone = false;
  std::string Author;
  int64_t TS = 0;
  std::vector<std::string> Resolves;
  Envelope Env;
  std::string Sig;  // empty: unsigned
  Value JSONValue() const override;
  ItemContext Context() const;
};

struct ItemPutBody : Valuer {
  SignedRecord Record;
  std::optional<ItemNameTag> NameTag;
  Value JSONValue() const override;
};

Result<Bytes> DeriveItemKey(std::string_view vault_key, std::string_view vault_id, std::string_view item_id,
                            int64_t key_epoch);
Result<Value> ItemAAD(const ItemContext& c);
Result<ItemPayload> ParseItemPayload(const Value& v, bool tombstone);
// Seals under a fresh nonce.
Result<Envelope> SealItem(std::string_view vault_key, const ItemContext& c, const ItemPayload& p);
Result<ItemPayload> OpenItem(std::string_view vault_key, const Value& envelope, const ItemContext& c);
Result<std::string> NameTag(std::string_view name_index_key, std::string_view name);
Result<ItemPutBody> NewItemPutBody(const std::optional<ItemNameTag>& tag, const SignedRecord& record);

Result<SignedRecord> SignRecord(std::string_view seed, const SignedRecord& record);
Result<std::string> RecordDigest(const SignedRecord& record);
Result<SignedRecord> ParseRecord(const Value& v);
// A record met outside the change log: its author must be a current device.
Result<SignedRecord> VerifyRecord(const Value& v, const MembershipState& state);

namespace testonly {
Result<Envelope> SealItem(std::string_view vault_key, std::string_view nonce, const ItemContext& c,
                          const ItemPayload& p);
}  // namespace testonly

}  // namespace zv::zvv1
