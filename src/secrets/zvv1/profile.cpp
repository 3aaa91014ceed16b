/*
 * Turns decoded JSON into checked secret profiles, turns profiles back into JSON values, and
 * judges a received profile field by field against the one it builds on. ValidateProfile looks
 * each key up in the table of ProfileKeys, and the row's rule and limit steer ParseProfileValue,
 * whose free text goes through AsProfileText. CheckProfileProvenance works on profiles that are
 * already parsed and compares them through their canonical encoding. CarryForwardMeta reads the
 * same key table, so a new row changes both what a profile may hold and what is dropped from
 * carried meta.
 */
#include "secrets/zvv1/profile.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/strutil/strutil.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {
namespace {

// Code points of a valid UTF-8 string.
std::vector<uint32_t> CodePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, which is why the string must have been validated
    // before. The bytes C3 A9 give n = 2 and (0x03 << 6) | 0x29 = 0xE9.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Covers the control ranges (tab and newline included), the zero-width space, the line and
// paragraph separators, the direction marks, embeddings, overrides and isolates, and the byte
// order mark.
bool Forbidden(uint32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200B || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF;
}

// Does no bounds check: at + n must lie within s, which the UTCTime rule ensures by testing the
// length first.
bool Digits(std::string_view s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// std::stoi throws when it finds no digits, so this may run only on positions that Digits has
// accepted.
int Num(std::string_view s, size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); }

// Expects the 20-byte form already checked, since it reads fixed offsets. Seconds end at 59, so a
// leap second written as :60 is refused.
bool RealUtcTime(std::string_view s) {
  int y = Num(s, 0, 4), mo = Num(s, 5, 2), d = Num(s, 8, 2);
  int h = Num(s, 11, 2), mi = Num(s, 14, 2), se = Num(s, 17, 2);
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year through the 400 rule and 1900 is not. For 2024-02-29 the month has 28 + 1
  // days and the date passes; for 2023 it has 28 and the date fails.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  return d <= days;
}

Value ToValue(const ProfileValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  Array a;
  for (const std::string& e : std::get<std::vector<std::string>>(v)) a.emplace_back(e);
  return a;
}

// Checks only the form of the stamp: "by" is an id and "at" a non-negative integer. Whether they
// fit the record that carries them is decided in CheckProfileProvenance.
Result<ProfileField> ParseProfileField(const ProfileKey& row, const Value& v) {
  const std::string path = "profile." + std::string(row.key);
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, path));
  ZV_TRY_STATUS(ExactKeys(o, {"value", "by", "at", "src"}, path));
  ProfileField f;
  ZV_ASSIGN_OR_RETURN(f.Value_, ParseProfileValue(row.rule, row.limit, Field(o, "value"), path + ".value"));
  ZV_ASSIGN_OR_RETURN(f.By, AsID(Field(o, "by"), path + ".by"));
  ZV_ASSIGN_OR_RETURN(f.At, AsUint(Field(o, "at"), path + ".at"));
  ZV_ASSIGN_OR_RETURN(f.Src, AsEnum(Field(o, "src"), {"local", "import"}, path + ".src"));
  return f;
}

// Brings spellings of one key together: "When-To.Use" and "when_to_use" both become "whentouse".
std::string Squashed(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

const std::vector<ProfileKey>& ProfileKeys() {
  // Built once, on first use. Only the Text rule reads a row's limit; the list, time and address
  // rules use constants of their own in ParseProfileValue, so a new limit for those has to be set
  // there.
  static const std::vector<ProfileKey> keys = [] {
    std::vector<ProfileKey> k = {
        {"description", ProfileRule::Text, 1024},     {"when_to_use", ProfileRule::Text, 1024},
        {"when_not_to_use", ProfileRule::Text, 1024}, {"provider", ProfileRule::Text, 128},
        {"account", ProfileRule::Text, 128},          {"environment", ProfileRule::Text, 128},
        {"owner", ProfileRule::Text, 128},            {"projects", ProfileRule::List, 0},
        {"tags", ProfileRule::List, 0},               {"permissions", ProfileRule::List, 0},
        {"aliases", ProfileRule::List, 0},            {"usage_hosts", ProfileRule::List, 0},
        {"kind", ProfileRule::Kind, 0},               {"sensitivity", ProfileRule::Sensitivity, 0},
        {"expires_at", ProfileRule::UTCTime, 20},     {"rotate_url", ProfileRule::WebAddress, 512},
    };
    std::sort(k.begin(), k.end(), [](const ProfileKey& a, const ProfileKey& b) { return a.key < b.key; });
    return k;
  }();
  return keys;
}

const ProfileKey* FindProfileKey(std::string_view key) {
  // The table is static and never changes after it is built, so the returned pointer stays valid.
  for (const ProfileKey& k : ProfileKeys())
    if (k.key == key) return &k;
  return nullptr;
}

Value ProfileValueJSON(const ProfileValue& v) { return ToValue(v); }

Value ProfileField::JSONValue() const {
  return Object{{"value", ToValue(Value_)}, {"by", By}, {"at", At}, {"src", Src}};
}

Value Profile::JSONValue() const {
  Object o;
  for (const auto& [k, f] : Fields) o.emplace(k, f.JSONValue());
  return o;
}

Result<std::string> AsProfileText(const Value& v, std::string_view path, int limit) {
  // UTF-8 is checked before CodePoints runs, because that function relies on it. The limit counts
  // code points, not bytes, so a two-byte letter uses up one.
  bool ok = v.is_string() && !v.as_string().empty() && strutil::ValidUTF8(v.as_string());
  std::vector<uint32_t> cps;
  if (ok) {
    cps = CodePoints(v.as_string());
    ok = cps.size() <= static_cast<size_t>(limit);
  }
  if (!ok) return BadRequestf("{} must be text of 1..{} code points", path, limit);
  for (uint32_t r : cps)
    if (Forbidden(r)) return BadRequestf("{} contains a forbidden code point", path);
  return v.as_string();
}

Result<ProfileValue> ParseProfileValue(ProfileRule rule, int limit, const Value& v, std::string_view path) {
  switch (rule) {
    case ProfileRule::Text: {
      ZV_ASSIGN_OR_RETURN(std::string s, AsProfileText(v, path, limit));
      return ProfileValue(std::move(s));
    }
    case ProfileRule::List: {
      constexpr size_t kMaxItems = 32;
      ZV_ASSIGN_OR_RETURN(Array arr, AsArray(v, path, kMaxItems));
      if (arr.empty()) return BadRequestf("{} must hold 1..{} items", path, kMaxItems);
      const std::string elem = std::string(path) + "[]";
      std::vector<std::string> out;
      std::set<std::string> seen;
      for (const Value& e : arr) {
        ZV_ASSIGN_OR_RETURN(std::string s, AsProfileText(e, elem, 64));
        if (s.find(',') != std::string::npos) return BadRequestf("{} items must not contain a comma", path);
        // Duplicates are compared byte for byte, so "Prod" and "prod" may stand side by side. The
        // set takes a copy, which leaves s free to be moved into the result.
        if (!seen.insert(s).second) return BadRequestf("{} contains duplicates", path);
        out.push_back(std::move(s));
      }
      return ProfileValue(std::move(out));
    }
    case ProfileRule::Kind: {
      ZV_ASSIGN_OR_RETURN(std::string s, AsEnum(v,
                                                {"api_key", "token", "password", "private_key", "certificate",
                                                 "connection_string", "webhook_secret", "client_secret", "other"},
                                                path));
      return ProfileValue(std::move(s));
    }
    case ProfileRule::Sensitivity: {
      ZV_ASSIGN_OR_RETURN(std::string s, AsEnum(v, {"normal", "high"}, path));
      return ProfileValue(std::move(s));
    }
    case ProfileRule::UTCTime: {
      // Read through the Result itself: moving the text out first makes GCC
      // 12 see the later reads as reads of uninitialised storage.
      auto r = AsProfileText(v, path, 20);
      if (!r.ok()) return r.error();
      const std::string& s = *r;
      // The length test must come first: the short-circuit then keeps every index and Digits call
      // inside the string.
      bool form = s.size() == 20 && Digits(s, 0, 4) && s[4] == '-' && Digits(s, 5, 2) && s[7] == '-' &&
                  Digits(s, 8, 2) && s[10] == 'T' && Digits(s, 11, 2) && s[13] == ':' && Digits(s, 14, 2) &&
                  s[16] == ':' && Digits(s, 17, 2) && s[19] == 'Z';
      if (!form) return BadRequestf("{} must be YYYY-MM-DDTHH:MM:SSZ", path);
      if (!RealUtcTime(s)) return BadRequestf("{} is not a valid UTC time", path);
      return ProfileValue(s);
    }
    case ProfileRule::WebAddress: {
      auto r = AsProfileText(v, path, 512);
      if (!r.ok()) return r.error();
      if (!strutil::HasPrefix(*r, "https://")) return BadRequestf("{} must start with https://", path);
      return ProfileValue(*r);
    }
  }
  // Reached only when rule holds a value outside the enumerators, since each case returns.
  return BadRequestf("{} has an unsupported rule", path);
}

Result<Profile> ValidateProfile(const Value& v) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, "profile"));
  // Object keeps its keys in ascending byte order already.
  for (const auto& [k, _] : o)
    if (!FindProfileKey(k)) return BadRequest("profile has an unknown key");
  Profile p;
  for (const auto& [k, fv] : o) {
    ZV_ASSIGN_OR_RETURN(ProfileField f, ParseProfileField(*FindProfileKey(k), fv));
    p.Fields.emplace(k, std::move(f));
  }
  return p;
}

bool CJSONEqual(const Value& a, const Value& b) {
  auto ea = CJSON(a);
  auto eb = CJSON(b);
  // A value that fails to encode equals nothing, not even itself.
  return ea.ok() && eb.ok() && *ea == *eb;
}

ProvenanceResult CheckProfileProvenance(const Profile* base,
                                        const std::map<std::string, std::string>& base_origins,
                                        const Profile& next, std::string_view local_device,
                                        const SignedRecord& record) {
  // A creating record has nothing to be unchanged from.
  const Profile empty;
  // With base revision 0 the caller's base and origins are ignored, so every field counts as new
  // and must carry the record's own stamp.
  std::map<std::string, std::string> no_origins;
  const std::map<std::string, std::string>* origins = &base_origins;
  if (record.BaseRevision == 0) {
    base = &empty;
    origins = &no_origins;
  }
  ProvenanceResult out;
  // Only the keys of next are visited, so a key that base has and next lacks shows up in no part
  // of the result. Map order makes Rejected ascending.
  for (const auto& [key, field] : next.Fields) {
    bool unchanged = false;
    // Without a known base there is nothing to compare with: the field is accepted and its origin
    // stays "sync".
    if (base) {
      auto b = base->Fields.find(key);
      unchanged = b != base->Fields.end() && CJSONEqual(ToValue(b->second.Value_), ToValue(field.Value_));
      // An unchanged value must keep its old stamp too. If the base holds "x" set by A at 100, a
      // record by B at 200 may repeat that field exactly or bring "y" stamped B and 200, but "x"
      // restamped B and 200 is rejected.
      bool accepted = unchanged ? CJSONEqual(b->second.JSONValue(), field.JSONValue())
                                : field.By == record.Author && field.At == record.TS;
      if (!accepted) {
        out.Rejected.push_back(key);
        continue;
      }
    }
    std::string origin = "sync";
    // The field's own "src" is believed only for fields this device set: an unchanged one needs
    // the same origin stored with the base, a changed one needs a record written by this device.
    // Otherwise the origin is "sync".
    if (!local_device.empty() && field.By == local_device && base) {
      if (unchanged) {
        auto o = origins->find(key);
        if (o != origins->end() && o->second == field.Src) origin = field.Src;
      } else if (record.Author == local_device) {
        origin = field.Src;
      }
    }
    out.Accepted.Fields.emplace(key, field);
    out.Origins.emplace(key, origin);
  }
  return out;
}

Object CarryForwardMeta(const Object* meta) {
  Object out;
  if (!meta) return out;
  static const std::set<std::string> owned = [] {
    std::set<std::string> s;
    for (const ProfileKey& k : ProfileKeys()) s.insert(Squashed(k.key));
    return s;
  }();
  for (const auto& [k, v] : *meta) {
    if (k == "kind" || k == "policy" || k == "profile" || k == "item_ids") continue;
    // Compares squashed spellings, so a member named "Expires-At" is dropped like "expires_at",
    // while the names in the line before are matched exactly.
    if (owned.count(Squashed(k))) continue;
    out.emplace(k, v);
  }
  return out;
}

}  // namespace zv::zvv1
