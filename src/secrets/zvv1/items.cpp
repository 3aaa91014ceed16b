/*
 * Turns a secret into a sealed, signed record and back. Sealing validates the payload, derives a
 * key from the vault key, vault, item and epoch, and encrypts with the item context as associated
 * data; SignRecord then signs the record holding that envelope, and NewItemPutBody may pair it
 * with a name tag. On the way back VerifyRecord checks form, vault, author and signature, and
 * OpenItem decrypts under an ItemContext such as the record's own. The tombstone flag picks the
 * payload form in both directions.
 */
#include "secrets/zvv1/items.h"

#include "secrets/zvv1/crypto_internal.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
namespace {

Result<Envelope> Seal(std::string_view vault_key, std::string_view nonce, const ItemContext& c,
                      const ItemPayload& p) {
  // The round trip through the parser refuses a payload that does not fit the flag, such as a
  // named secret with Tombstone set, before anything is encrypted.
  ZV_ASSIGN_OR_RETURN(ItemPayload parsed, ParseItemPayload(p.JSONValue(), c.Tombstone));
  ZV_ASSIGN_OR_RETURN(Bytes key, DeriveItemKey(vault_key, c.VaultID, c.ItemID, c.KeyEpoch));
  ZV_ASSIGN_OR_RETURN(Bytes plaintext, CJSON(parsed.JSONValue()));
  ZV_ASSIGN_OR_RETURN(Value aad, ItemAAD(c));
  ZV_ASSIGN_OR_RETURN(std::string kid, EpochTag(c.KeyEpoch));
  return SealEnvelopeWithNonce(key, plaintext, aad, kid, nonce);
}

Status Check(const Result<std::string>& r) { return r.ok() ? Status() : r.error(); }

}  // namespace

Value ItemPayload::JSONValue() const {
  if (Deleted) return Object{{"deleted", true}};
  return Object{{"meta", Meta}, {"name", Name}, {"sensitivity", Sensitivity}, {"value", Value_}};
}

Value ItemNameTag::JSONValue() const { return Object{{"key_epoch", KeyEpoch}, {"tag", Tag}}; }

Value SignedRecord::JSONValue() const {
  Array resolves(Resolves.begin(), Resolves.end());
  Object o{{"author", Author},       {"base_revision", BaseRevision}, {"env", Env.JSONValue()},
           {"item_id", ItemID},      {"key_epoch", KeyEpoch},         {"resolves", resolves},
           {"tombstone", Tombstone}, {"ts", TS},                      {"v", 1},
           {"vault_id", VaultID}};
  // An unsigned record has no sig member at all, which is the form SignRecord signs; ParseRecord
  // requires one, so it cannot read that form back.
  if (!Sig.empty()) o.emplace("sig", Sig);
  return o;
}

ItemContext SignedRecord::Context() const {
  // Filled by position: swapping the two ids, or revision and epoch, would still compile but give
  // a context under which the envelope does not open.
  return ItemContext{VaultID, ItemID, BaseRevision, KeyEpoch, Author, Tombstone};
}

Value ItemPutBody::JSONValue() const {
  if (!NameTag) return Record.JSONValue();
  return Object{{"name_tag", NameTag->JSONValue()}, {"record", Record.JSONValue()}};
}

Result<Bytes> DeriveItemKey(std::string_view vault_key, std::string_view vault_id, std::string_view item_id,
                            int64_t key_epoch) {
  if (vault_key.size() != 32) return BadRequest("vault key must be 32 bytes");
  ZV_TRY_STATUS(Check(AsB64(Value(item_id), "item_id", 16)));
  ZV_TRY_STATUS(AsInt(Value(key_epoch), "key_epoch", 1, kMaxSafeInt).error());
  ZV_TRY_STATUS(Check(AsB64(Value(vault_id), "vault_id", 16)));
  ZV_ASSIGN_OR_RETURN(Bytes salt, B64Decode(vault_id));
  ZV_ASSIGN_OR_RETURN(Bytes obj, CJSON(Object{{"item_id", item_id}, {"key_epoch", key_epoch}}));
  // The salt is the 16 decoded bytes of the vault id; the info is the label, whose last byte is a
  // line feed, followed by canonical JSON such as {"item_id":"...","key_epoch":3}. A new epoch
  // therefore gives an item a new key, while a new revision does not.
  return Hkdf32(vault_key, salt, std::string(kLabelItemKey) + obj);
}

// The record's ts and resolves are absent here: changing them does not stop the envelope from
// opening, so it is the record's signature that covers them.
Result<Value> ItemAAD(const ItemContext& c) {
  ZV_TRY_STATUS(Check(AsB64(Value(c.VaultID), "vault_id", 16)));
  ZV_TRY_STATUS(Check(AsB64(Value(c.ItemID), "item_id", 16)));
  ZV_TRY_STATUS(AsInt(Value(c.BaseRevision), "base_revision", 0, kMaxSafeInt).error());
  ZV_TRY_STATUS(AsInt(Value(c.KeyEpoch), "key_epoch", 1, kMaxSafeInt).error());
  ZV_TRY_STATUS(Check(AsB64(Value(c.Author), "author", 16)));
  return Value(Object{{"author", c.Author},
                      {"base_revision", c.BaseRevision},
                      {"ctx", "zvv1/item"},
                      {"item_id", c.ItemID},
                      {"key_epoch", c.KeyEpoch},
                      {"tombstone", c.Tombstone},
                      {"vault_id", c.VaultID}});
}

Result<ItemPayload> ParseItemPayload(const Value& v, bool tombstone) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, "item payload"));
  ItemPayload p;
  if (tombstone) {
    ZV_TRY_STATUS(ExactKeys(o, {"deleted"}, "tombstone payload"));
    const Value& d = Field(o, "deleted");
    if (!d.is_bool() || !d.as_bool()) return BadRequest("tombstone payload must be {\"deleted\":true}");
    p.Deleted = true;
    return p;
  }
  ZV_TRY_STATUS(ExactKeys(o, {"name", "value", "meta", "sensitivity"}, "item payload"));
  ZV_ASSIGN_OR_RETURN(p.Meta, AsObject(Field(o, "meta"), "item payload.meta"));
  // Encodes meta only to learn whether it has a canonical form; the bytes are dropped.
  ZV_TRY_STATUS(CJSON(Value(p.Meta)).error());
  ZV_ASSIGN_OR_RETURN(p.Name, AsString(Field(o, "name"), "item payload.name", 4096, 1));
  ZV_ASSIGN_OR_RETURN(p.Value_, AsString(Field(o, "value"), "item payload.value", 65536, 0));
  ZV_ASSIGN_OR_RETURN(p.Sensitivity,
                      AsEnum(Field(o, "sensitivity"), {"normal", "high"}, "item payload.sensitivity"));
  return p;
}

Result<Envelope> SealItem(std::string_view vault_key, const ItemContext& c, const ItemPayload& p) {
  // The item key stays the same across revisions within an epoch, so each seal needs its own
  // 24-byte nonce.
  return Seal(vault_key, internal::RandomBytes(24), c, p);
}

Result<ItemPayload> OpenItem(std::string_view vault_key, const Value& envelope, const ItemContext& c) {
  // Key, associated data and expected kid are rebuilt from the caller's context and not taken from
  // the envelope, so an envelope copied to another item or revision fails to open.
  ZV_ASSIGN_OR_RETURN(Bytes key, DeriveItemKey(vault_key, c.VaultID, c.ItemID, c.KeyEpoch));
  ZV_ASSIGN_OR_RETURN(Value aad, ItemAAD(c));
  ZV_ASSIGN_OR_RETURN(std::string kid, EpochTag(c.KeyEpoch));
  ZV_ASSIGN_OR_RETURN(Bytes plaintext, OpenEnvelope(key, envelope, aad, kid));
  ZV_ASSIGN_OR_RETURN(Value tree, CJSONParse(plaintext));
  return ParseItemPayload(tree, c.Tombstone);
}

Result<std::string> NameTag(std::string_view name_index_key, std::string_view name) {
  if (name_index_key.size() != 32) return BadRequest("name index key must be 32 bytes");
  if (!ValidUTF8(name)) return BadRequest("name must be valid UTF-8");
  ZV_TRY_STATUS(AsString(Value(name), "name", 4096, 1).error());
  // Canonically equivalent spellings share one tag: é as U+00E9 or as e with U+0301 is the same
  // text after NFC. The length limit applies to the name as given, before this step.
  ZV_ASSIGN_OR_RETURN(std::string nfc, NormalizeNFC(name));
  ZV_ASSIGN_OR_RETURN(Bytes tag, HkdfN(name_index_key, "", std::string(kLabelNameTag) + nfc, 16));
  return B64Encode(tag);
}

Result<ItemPutBody> NewItemPutBody(const std::optional<ItemNameTag>& tag, const SignedRecord& record) {
  ItemPutBody body;
  body.Record = record;
  if (tag) {
    if (record.Tombstone) return BadRequest("a tombstone carries no name_tag");
    // The name index key is derived per epoch, so a tag from epoch 2 beside a record of epoch 3 is
    // refused.
    if (tag->KeyEpoch != record.KeyEpoch) return BadRequest("name_tag.key_epoch must equal record.key_epoch");
    ZV_TRY_STATUS(Check(AsB64(Value(tag->Tag), "name_tag.tag", 16)));
    body.NameTag = *tag;
  }
  return body;
}

Result<SignedRecord> SignRecord(std::string_view seed, const SignedRecord& record) {
  SignedRecord copy = record;
  // Clearing an old Sig keeps it out of the signed JSON, so signing a record again covers the same
  // bytes.
  copy.Sig.clear();
  ZV_ASSIGN_OR_RETURN(copy.Sig, SignDetached(kCtxRecord, copy.JSONValue(), seed));
  return copy;
}

Result<std::string> RecordDigest(const SignedRecord& record) {
  ZV_ASSIGN_OR_RETURN(Bytes input, SigningInput(kCtxRecord, record.JSONValue()));
  return SHA256B64(input);
}

Result<SignedRecord> ParseRecord(const Value& v) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, "record"));
  ZV_TRY_STATUS(CheckVersion(o, "record"));
  ZV_TRY_STATUS(ExactKeys(o,
                          {"v", "vault_id", "item_id", "base_revision", "key_epoch", "tombstone", "author", "ts",
                           "resolves", "env", "sig"},
                          "record"));
  SignedRecord r;
  ZV_ASSIGN_OR_RETURN(r.VaultID, AsB64(Field(o, "vault_id"), "record.vault_id", 16));
  ZV_ASSIGN_OR_RETURN(r.ItemID, AsB64(Field(o, "item_id"), "record.item_id", 16));
  ZV_ASSIGN_OR_RETURN(r.BaseRevision, AsInt(Field(o, "base_revision"), "record.base_revision", 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(r.KeyEpoch, AsInt(Field(o, "key_epoch"), "record.key_epoch", 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(r.Tombstone, AsBool(Field(o, "tombstone"), "record.tombstone"));
  ZV_ASSIGN_OR_RETURN(r.Author, AsB64(Field(o, "author"), "record.author", 16));
  ZV_ASSIGN_OR_RETURN(r.TS, AsInt(Field(o, "ts"), "record.ts", 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(r.Resolves, AsIDList(Field(o, "resolves"), "record.resolves", 256));
  ZV_ASSIGN_OR_RETURN(r.Env, ParseEnvelopeAs(Field(o, "env"), "record.env"));
  ZV_ASSIGN_OR_RETURN(r.Sig, AsB64(Field(o, "sig"), "record.sig", 64));
  // The epoch appears twice, in key_epoch and in the kid; they must agree because OpenItem expects
  // the tag of KeyEpoch as kid.
  ZV_ASSIGN_OR_RETURN(std::string tag, EpochTag(r.KeyEpoch));
  if (r.Env.Kid != tag) return BadRequest("record.env.kid must be the epoch tag");
  return r;
}

Result<SignedRecord> VerifyRecord(const Value& v, const MembershipState& state) {
  ZV_ASSIGN_OR_RETURN(SignedRecord r, ParseRecord(v));
  if (r.VaultID != state.VaultID) return BadRequest("record belongs to another vault");
  // The verifying key comes from the membership state, not from the record; a device missing there
  // is refused even if its signature would verify.
  const DeviceRecord* author = state.FindDevice(r.Author);
  if (!author) return NewErr(kForbidden, "record author is not a current device");
  ZV_TRY_STATUS(VerifyObject(kCtxRecord, v, author->SignPub));
  return r;
}

namespace testonly {
Result<Envelope> SealItem(std::string_view vault_key, std::string_view nonce, const ItemContext& c,
                          const ItemPayload& p) {
  // Shares Seal with the public SealItem, so vectors with a fixed nonce run through the same
  // steps.
  return Seal(vault_key, nonce, c, p);
}
}  // namespace testonly

}  // namespace zv::zvv1
