// The local name map and the MACs it is keyed by.
#include <sodium.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "base/errors/error.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/macs.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"

namespace zv::syncstate {

namespace {

// Turns a secret's value and metadata into keyed MACs and keeps them, beside an item id and
// sequence numbers, as rows of the local_map table. The MAC half needs no database: 32 key bytes
// become a LocalMACKey, and the overloads that take raw key bytes build one and pass it on. The Tx
// half writes a row only after WriteCheck and ValidateLocalMap, and its reads end in ScanLocalMap.
// Name MACs arrive ready-made in the rows and lookups.
constexpr size_t kLocalStateKeyBytes = 32;
constexpr size_t kLocalOnlyReasonMax = 32;
constexpr std::string_view kLocalMapNoun = "local map row (an item maps to one name)";
// The order is a contract: PutLocalMap binds its seven arguments in it and ScanLocalMap reads
// columns 0 to 6 by position, so a change here must be made in both.
constexpr std::string_view kLocalMapColumns =
    "name_mac, item_id, entry_seq, value_mac, meta_mac, synced_revision, local_only_reason";

// Unix milliseconds of a set time within the protocol's integer range, else 0.
int64_t UnixMs(secrets::Time t) {
  if (t == secrets::Time{}) return 0;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time that truncates below 1 ms or lies above kMaxSafeInt becomes 0, so MetaMAC cannot tell
  // it from an unset one.
  if (ms < 1 || ms > zvv1::kMaxSafeInt) return 0;
  return ms;
}

Error Unfingerprintable() {
  return Errorf("{}: metadata cannot be fingerprinted", ErrInvalidInput());
}

// ValidateDigest and ValidateId yield an error that tests true when set, so a true condition means
// a bad field. The first failure is returned, and its message names the kind of field, not its
// content.
Error ValidateLocalMap(const LocalMapRow& r) {
  if (ValidateDigest(r.NameMAC) || ValidateDigest(r.ValueMAC) || ValidateDigest(r.MetaMAC))
    return Errorf("{}: local map MACs must be base64url HMAC-SHA256 values", ErrInvalidInput());
  if (ValidateId(r.ItemID)) return Errorf("{}: malformed item id", ErrInvalidInput());
  if (r.EntrySeq < 0 || r.SyncedRevision < 0)
    return Errorf("{}: local map sequences out of range", ErrInvalidInput());
  // An empty reason is valid and means there is none.
  if (!r.LocalOnlyReason.empty() && !IsShortCode(r.LocalOnlyReason, kLocalOnlyReasonMax))
    return Errorf("{}: local-only reason must be a short code", ErrInvalidInput());
  return {};
}

// Reads by position in the order of kLocalMapColumns. A NULL reason comes back as an empty string,
// the form PutLocalMap takes.
LocalMapRow ScanLocalMap(const sqlitedb::Stmt& st) {
  return LocalMapRow{st.Text(0),
                     st.Text(1),
                     st.Int(2),
                     st.Text(3),
                     st.Text(4),
                     st.Int(5),
                     st.OptText(6).value_or("")};
}

}  // namespace

// New and Over copy raw bytes between libsodium's struct and keyed_, so a state of another size
// must stop the build instead of being cut short or overrun.
static_assert(sizeof(crypto_auth_hmacsha256_state) == LocalMACKey::kStateBytes &&
              alignof(crypto_auth_hmacsha256_state) <= 8);

// libsodium's init takes a key of any length, so the 32-byte rule has to be enforced here, before
// the key is absorbed.
Result<LocalMACKey> LocalMACKey::New(std::string_view key) {
  if (key.size() != kLocalStateKeyBytes)
    return Errorf("{}: local state key must be {} bytes", ErrInvalidInput(), kLocalStateKeyBytes);
  LocalMACKey k;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  std::memcpy(k.keyed_, &st, sizeof st);
  // This state is as good as the key for making MACs. A plain memset of a local about to die could
  // be optimised away, which sodium_memzero prevents.
  sodium_memzero(&st, sizeof st);
  return k;
}

// The keyed state holds the key's pads.
LocalMACKey::~LocalMACKey() { sodium_memzero(&keyed_, sizeof keyed_); }

std::string LocalMACKey::MAC(std::string_view label,
                             std::initializer_list<std::string_view> parts) const {
  return Over(label, parts.begin(), parts.size());
}

std::string LocalMACKey::MAC(std::string_view label,
                             const std::vector<std::string_view>& parts) const {
  return Over(label, parts.data(), parts.size());
}

// Works on a copy of keyed_, which stays at the point just after the key, so one LocalMACKey
// serves many MACs. The parts run together: {"ab", "c"} and {"a", "bc"} give the same result, so a
// caller that needs the boundary must frame its parts, as ValueMAC does.
std::string LocalMACKey::Over(std::string_view label, const std::string_view* parts,
                              size_t n) const {
  crypto_auth_hmacsha256_state st;
  std::memcpy(&st, keyed_, sizeof st);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()),
                                label.size());
  for (size_t i = 0; i < n; ++i) {
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(parts[i].data()),
                                  parts[i].size());
  }
  crypto_auth_hmacsha256_final(&st, mac);
  sodium_memzero(&st, sizeof st);
  return zvv1::B64Encode(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

// Hashes the key anew on each call; for many MACs under one key, build a LocalMACKey once.
Result<std::string> LocalMac(std::string_view key, std::string_view label,
                             const std::vector<std::string_view>& parts) {
  ZV_ASSIGN_OR_RETURN(LocalMACKey k, LocalMACKey::New(key));
  return k.MAC(label, parts);
}

std::string ValueMAC(const LocalMACKey& key, std::string_view ref, std::string_view value) {
  std::string framed(8, '\0');
  uint64_t n = ref.size();
  // Writes the length big-endian, lowest byte last: a ref of 300 bytes (0x012C) gives six zero
  // bytes, then 01 2C.
  for (int i = 7; i >= 0; --i) {
    framed[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  framed.append(ref);
  // The value goes in as a part of its own, so no second copy of it is built in framed.
  return key.MAC(kValueMACLabel, {framed, value});
}

Result<std::string> ValueMAC(std::string_view key, std::string_view ref, std::string_view value) {
  ZV_ASSIGN_OR_RETURN(LocalMACKey k, LocalMACKey::New(key));
  return ValueMAC(k, ref, value);
}

// The MAC covers the serialized text, so renaming a member or changing how a value is normalized
// changes the result, and meta_mac values already stored no longer match. A negative rotation
// interval counts as 0.
Result<std::string> MetaMAC(const LocalMACKey& key, const secrets::Metadata& md) {
  zvv1::Object o{
      {"ref", md.Ref},
      {"creator", md.Creator},
      {"created_ms", UnixMs(md.CreatedAt)},
      {"rotated_ms", UnixMs(md.RotatedAt)},
      {"rotate_ttl_days", md.RotateTTLDays < 0 ? int64_t{0} : md.RotateTTLDays},
  };
  // A zero profile adds no member at all; writing an empty one instead would change the MAC of
  // each secret without a profile.
  if (!md.Profile.IsZero()) o.emplace("profile", md.Profile.SyncFingerprint());
  auto text = zvv1::CJSONString(zvv1::Value(std::move(o)));
  if (!text.ok()) return Unfingerprintable();
  return key.MAC(kMetaMACLabel, {*text});
}

Result<std::string> MetaMAC(std::string_view key, const secrets::Metadata& md) {
  ZV_ASSIGN_OR_RETURN(LocalMACKey k, LocalMACKey::New(key));
  return MetaMAC(k, md);
}

// Writing a known name_mac replaces the row's other six columns. The conflict clause covers
// name_mac alone, so a clash on another unique column is not absorbed and returns through
// InsertErr.
Error Tx::PutLocalMap(const ctx::Context& ctx, const LocalMapRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_TRY_STATUS(ValidateLocalMap(row));
  sqlitedb::Arg reason;
  if (!row.LocalOnlyReason.empty()) reason = row.LocalOnlyReason;
  Error e = exec(ctx,
                 fmt::format("INSERT INTO local_map ({}) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
                             "(name_mac) DO UPDATE SET item_id = excluded.item_id, entry_seq = "
                             "excluded.entry_seq, value_mac = excluded.value_mac, meta_mac = "
                             "excluded.meta_mac, synced_revision = excluded.synced_revision, "
                             "local_only_reason = excluded.local_only_reason",
                             kLocalMapColumns),
                 {row.NameMAC, row.ItemID, row.EntrySeq, row.ValueMAC, row.MetaMAC,
                  row.SyncedRevision, reason});
  if (e) return InsertErr(kLocalMapNoun, e);
  return {};
}

namespace {

// Keeps three outcomes apart: a failed query passes its error on, no match is an empty optional,
// and a match is scanned into a row.
Result<std::optional<LocalMapRow>> OptionalLocalMap(Result<std::optional<sqlitedb::Stmt>> row) {
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<LocalMapRow>();
  return std::optional<LocalMapRow>(ScanLocalMap(**row));
}

}  // namespace

Result<std::optional<LocalMapRow>> Tx::LocalMapByName(const ctx::Context& ctx,
                                                      std::string_view name_mac) {
  return OptionalLocalMap(QueryRow(
      ctx, conn_, fmt::format("SELECT {} FROM local_map WHERE name_mac = ?", kLocalMapColumns),
      {name_mac}, "syncstate: read local map row"));
}

Result<std::optional<LocalMapRow>> Tx::LocalMapByItem(const ctx::Context& ctx,
                                                      std::string_view item_id) {
  return OptionalLocalMap(QueryRow(
      ctx, conn_, fmt::format("SELECT {} FROM local_map WHERE item_id = ?", kLocalMapColumns),
      {item_id}, "syncstate: read local map row"));
}

Result<std::vector<LocalMapRow>> Tx::LocalMap(const ctx::Context& ctx) {
  std::vector<LocalMapRow> out;
  ZV_TRY_STATUS(QueryEach(
      ctx, conn_, fmt::format("SELECT {} FROM local_map ORDER BY name_mac", kLocalMapColumns), {},
      "syncstate: read local map", [&](const sqlitedb::Stmt& r) {
        out.push_back(ScanLocalMap(r));
        return Error();
      }));
  return out;
}

// A name without a row matches nothing, which SQL does not count as a failure.
Error Tx::DeleteLocalMap(const ctx::Context& ctx, std::string_view name_mac) {
  ZV_TRY_STATUS(WriteCheck());
  if (Error e = exec(ctx, "DELETE FROM local_map WHERE name_mac = ?", {name_mac}))
    return Errorf("syncstate: delete local map row: {}", e);
  return {};
}

}  // namespace zv::syncstate
