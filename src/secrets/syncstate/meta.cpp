// The closed set of meta keys: counters that only grow, pins that never
// change, short codes and small JSON documents.
#include <fmt/format.h>
#include <charconv>

#include <array>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/store.h"

namespace zv::syncstate {

namespace {

// The kind picks the accessor pair for a key and the checks its writes go through: kInt and
// kMonotonic belong to MetaInt and SetMetaInt, the other four to MetaString and SetMetaString.
enum class metaKind {
  kInt = 0,        // any non-negative integer
  kMonotonic = 1,  // an integer that may not decrease
  kText = 2,
  kPinOnce = 3,    // once stored, may not change
  kShortCode = 4,  // the only kind that may be cleared
  kJSONObject = 5,
};

struct metaKey {
  std::string_view name;
  metaKind kind;
};

// The size is written out, so a new key needs a higher count. Too low a count does not compile;
// too high a count leaves a trailing entry with an empty name and kind kInt, which KindOf("")
// would then find.
constexpr std::array<metaKey, 20> kMetaKeys = {{
    {"cursor", metaKind::kMonotonic},
    {"index_generation", metaKind::kText},
    {"index_seq", metaKind::kInt},
    {"highest_bundle_seq", metaKind::kMonotonic},
    {"trust_anchor", metaKind::kPinOnce},
    {"recovery_sign_pub", metaKind::kText},
    {"last_pull_at", metaKind::kInt},
    {"last_push_at", metaKind::kInt},
    {"last_error", metaKind::kShortCode},
    {"alarm", metaKind::kShortCode},
    {"audit_seq", metaKind::kMonotonic},
    {"audit_head", metaKind::kText},
    {"limits_json", metaKind::kJSONObject},
    {"audit_membership_seq", metaKind::kMonotonic},
    {"needs_rotate_seq", metaKind::kMonotonic},
    {"seal_key_epoch", metaKind::kMonotonic},
    {"replay_from_start", metaKind::kInt},
    {"alarm_verifier_gen", metaKind::kMonotonic},
    {"input_requests", metaKind::kJSONObject},
    {"access_approvals", metaKind::kJSONObject},
}};

// Limit in bytes for SetMetaString, inclusive: 65536 bytes pass and 65537 are refused.
constexpr size_t kMaxMetaText = 65536;

// An unlisted key gives nullopt, which is neither an integer nor a text kind, so the accessors
// below refuse it before they read or change the meta table.
std::optional<metaKind> KindOf(std::string_view key) {
  for (const auto& k : kMetaKeys)
    if (k.name == key) return k.kind;
  return std::nullopt;
}

// An empty optional compares unequal to any kind, so an unknown key yields false here and in
// IsTextKind without a separate test.
bool IsIntKind(std::optional<metaKind> k) {
  return k == metaKind::kInt || k == metaKind::kMonotonic;
}

bool IsTextKind(std::optional<metaKind> k) {
  return k == metaKind::kText || k == metaKind::kPinOnce || k == metaKind::kShortCode ||
         k == metaKind::kJSONObject;
}

// Text that does not parse and valid JSON of another type, such as an array or a number, both give
// false.
bool IsJsonObject(std::string_view text) {
  auto v = json::Decode(text);
  return v.ok() && v->is_object();
}

}  // namespace

// Length is 1 to max bytes. "rate_limit_2" passes, while "Rate-limit" fails at its first letter.
// The outbox applies the same rule to its attempt errors.
bool IsShortCode(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Tells three cases apart: an empty optional when nothing is stored, the number when the whole
// text parses, and an error when the stored text is not a number.
Result<std::optional<int64_t>> Tx::MetaInt(const ctx::Context& ctx, std::string_view key) {
  if (!IsIntKind(KindOf(key)))
    return Errorf("{}: {} is not an integer meta key", ErrInvalidInput(), strutil::Quote(key));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> v,
                      SingleText(ctx, "SELECT v FROM meta WHERE k = ?", {key}));
  if (!v) return std::optional<int64_t>();
  int64_t n = 0;
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer has to be compared as well: "12x" parses as 12 but ends before the x and is refused. A
  // number too large for int64_t is reported through ec.
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || v->empty())
    return Error::New(fmt::format("syncstate: meta {} is not an integer", strutil::Quote(key)));
  return std::optional<int64_t>(n);
}

Error Tx::SetMetaInt(const ctx::Context& ctx, std::string_view key, int64_t value) {
  ZV_TRY_STATUS(WriteCheck());
  auto kind = KindOf(key);
  if (!IsIntKind(kind) || value < 0)
    return Errorf("{}: {} needs a non-negative integer", ErrInvalidInput(), strutil::Quote(key));
  // An equal value is accepted, so writing the same counter again succeeds: with 7 stored, 7 and 9
  // pass and 6 returns ErrRollback. The first write has nothing to compare with.
  if (kind == metaKind::kMonotonic) {
    // Reading through MetaInt means that a stored value that does not parse fails this write
    // instead of being overwritten.
    ZV_ASSIGN_OR_RETURN(std::optional<int64_t> stored, MetaInt(ctx, key));
    if (stored && value < *stored)
      return Errorf("{}: {} would go from {} to {}", ErrRollback(), key, *stored, value);
  }
  return PutMeta(ctx, key, std::to_string(value));
}

Result<std::optional<std::string>> Tx::MetaString(const ctx::Context& ctx, std::string_view key) {
  if (!IsTextKind(KindOf(key)))
    return Errorf("{}: {} is not a text meta key", ErrInvalidInput(), strutil::Quote(key));
  return SingleText(ctx, "SELECT v FROM meta WHERE k = ?", {key});
}

Error Tx::SetMetaString(const ctx::Context& ctx, std::string_view key, std::string_view value) {
  ZV_TRY_STATUS(WriteCheck());
  auto kind = KindOf(key);
  if (!IsTextKind(kind) || value.empty() || value.size() > kMaxMetaText)
    return Errorf("{}: {} needs a non-empty text value", ErrInvalidInput(), strutil::Quote(key));
  // The optional holds a value here, because IsTextKind has already turned away an empty one.
  switch (*kind) {
    case metaKind::kPinOnce: {
      ZV_ASSIGN_OR_RETURN(std::optional<std::string> stored, MetaString(ctx, key));
      // Storing the pinned value again falls through to PutMeta and succeeds; only a different
      // value is a rollback.
      if (stored && *stored != value) return Errorf("{}: {} is already pinned", ErrRollback(), key);
      break;
    }
    case metaKind::kShortCode:
      if (!IsShortCode(value, 64))
        return Errorf("{}: {} takes a short code", ErrInvalidInput(), strutil::Quote(key));
      break;
    case metaKind::kJSONObject:
      if (!IsJsonObject(value))
        return Errorf("{}: {} takes a JSON object", ErrInvalidInput(), strutil::Quote(key));
      break;
    default:
      break;
  }
  return PutMeta(ctx, key, value);
}

// Deleting the row is the way back to "not set", since SetMetaString refuses an empty value.
// Clearing a key that has no row succeeds too.
Error Tx::ClearMeta(const ctx::Context& ctx, std::string_view key) {
  ZV_TRY_STATUS(WriteCheck());
  if (KindOf(key) != metaKind::kShortCode)
    return Errorf("{}: {} cannot be cleared", ErrInvalidInput(), strutil::Quote(key));
  if (Error e = exec(ctx, "DELETE FROM meta WHERE k = ?", {key}))
    return Errorf("syncstate: clear meta: {}", e);
  return {};
}

// Inserts or overwrites with no check of kind, value or write access. Callers must have done
// WriteCheck and the rules of the key's kind first.
Error Tx::PutMeta(const ctx::Context& ctx, std::string_view key, std::string_view value) {
  if (Error e = exec(ctx,
                     "INSERT INTO meta (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = "
                     "excluded.v",
                     {key, value}))
    return Errorf("syncstate: write meta: {}", e);
  return {};
}

}  // namespace zv::syncstate
